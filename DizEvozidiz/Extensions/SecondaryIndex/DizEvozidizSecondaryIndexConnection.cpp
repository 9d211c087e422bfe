#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.h"

#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"

DizEvozidizSecondaryIndexConnection::DizEvozidizSecondaryIndexConnection(DizEvozidizSecondaryIndexPtr index,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizQueryIndexConnection(index, connection), index_(std::move(index)) {}

DizEvozidizSecondaryIndexConnectionPtr DizEvozidizSecondaryIndexConnection::make(DizEvozidizSecondaryIndexPtr index,
                                                                                 DizEvozidizConnection* connection) {
  return platform::make<DizEvozidizSecondaryIndexConnection>(std::move(index), connection);
}

DizEvozidizExtensionTransactionPtr DizEvozidizSecondaryIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return DizEvozidizSecondaryIndexTransaction::make(
      std::static_pointer_cast<DizEvozidizSecondaryIndexConnection>(shared_from_this()), &transaction);
}
