#pragma once

// DizEvozidizRTreeIndexConnection: an R-tree index's part of one database connection: the write
// statements, query cache and handler dictionary every queried row index keeps
// (DizEvozidizQueryIndexConnection.h).
//
// Threads: everything runs on the database connection's queue, except the query-cache accessors
// (see DizEvozidizQueryIndexConnection.h).

#include <memory>

#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndex.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexConnection.h"

class DizEvozidizRTreeIndexConnection;
using DizEvozidizRTreeIndexConnectionPtr = std::shared_ptr<DizEvozidizRTreeIndexConnection>;

class DizEvozidizRTreeIndexConnection : public DizEvozidizQueryIndexConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizRTreeIndexConnection, DizEvozidizQueryIndexConnection)

 public:
  static DizEvozidizRTreeIndexConnectionPtr make(DizEvozidizRTreeIndexPtr index, DizEvozidizConnection* connection);

  const DizEvozidizRTreeIndexPtr& rTreeIndex() const { return index_; }

 protected:
  DizEvozidizRTreeIndexConnection(DizEvozidizRTreeIndexPtr index, DizEvozidizConnection* connection);
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;

 private:
  const DizEvozidizRTreeIndexPtr index_;
};
