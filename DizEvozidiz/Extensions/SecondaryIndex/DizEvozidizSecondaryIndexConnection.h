#pragma once

// DizEvozidizSecondaryIndexConnection: a secondary index's part of one database connection: the write
// statements, query cache and handler dictionary every queried row index keeps
// (DizEvozidizQueryIndexConnection.h).
//
// Threads: everything runs on the database connection's queue, except the query-cache accessors
// (see DizEvozidizQueryIndexConnection.h).

#include <memory>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexConnection.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.h"

class DizEvozidizSecondaryIndexConnection
    : public DizEvozidizExtensionPart<DizEvozidizSecondaryIndexConnection, DizEvozidizQueryIndexConnection,
                                      DizEvozidizSecondaryIndex> {
  DIZ_EXTENSION_CLASS(DizEvozidizSecondaryIndexConnection, DizEvozidizQueryIndexConnection)

 public:
  const DizEvozidizSecondaryIndexPtr& secondaryIndex() const { return owner(); }

 protected:
  DizEvozidizSecondaryIndexConnection(DizEvozidizSecondaryIndexPtr index, DizEvozidizConnection* connection);
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;
};
