#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.h"

#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"

DizEvozidizExtensionTransactionPtr DizEvozidizSecondaryIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizSecondaryIndexTransaction>(transaction);
}
