#pragma once

// DizEvozidizRTreeIndexConnection: an R-tree index's part of one database connection: the write
// statements, query cache and handler dictionary every queried row index keeps
// (DizEvozidizQueryIndexConnection.h).
//
// Threads: everything runs on the database connection's queue, except the query-cache accessors
// (see DizEvozidizQueryIndexConnection.h).

#include <memory>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndex.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexConnection.h"

class DizEvozidizRTreeIndexConnection
    : public DizEvozidizExtensionPart<DizEvozidizRTreeIndexConnection, DizEvozidizQueryIndexConnection,
                                      DizEvozidizRTreeIndex> {
  DIZ_EXTENSION_CLASS(DizEvozidizRTreeIndexConnection, DizEvozidizQueryIndexConnection)

 public:
  const DizEvozidizRTreeIndexPtr& rTreeIndex() const { return owner(); }

 protected:
  DizEvozidizRTreeIndexConnection(DizEvozidizRTreeIndexPtr index, DizEvozidizConnection* connection);
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;
};
