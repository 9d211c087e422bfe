#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"

#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.h"

DizEvozidizExtensionTransactionPtr DizEvozidizRTreeIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizRTreeIndexTransaction>(transaction);
}
