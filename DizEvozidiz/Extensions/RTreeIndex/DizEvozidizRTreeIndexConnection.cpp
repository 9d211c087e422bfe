#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"

#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.h"

DizEvozidizRTreeIndexConnection::DizEvozidizRTreeIndexConnection(DizEvozidizRTreeIndexPtr index,
                                                                 DizEvozidizConnection* connection)
    : DizEvozidizQueryIndexConnection(index, connection), index_(std::move(index)) {}

DizEvozidizRTreeIndexConnectionPtr DizEvozidizRTreeIndexConnection::make(DizEvozidizRTreeIndexPtr index,
                                                                         DizEvozidizConnection* connection) {
  return platform::make<DizEvozidizRTreeIndexConnection>(std::move(index), connection);
}

DizEvozidizExtensionTransactionPtr DizEvozidizRTreeIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return DizEvozidizRTreeIndexTransaction::make(
      std::static_pointer_cast<DizEvozidizRTreeIndexConnection>(shared_from_this()), &transaction);
}
