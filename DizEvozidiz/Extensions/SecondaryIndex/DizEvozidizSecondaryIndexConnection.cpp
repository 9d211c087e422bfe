/*
 * Builds the secondary index's part for one database connection, giving the base the index, the
 * connection and this file's path for its logs. The part makes one transaction part for each
 * transaction it is asked for.
 */
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.h"

#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"

DizEvozidizSecondaryIndexConnection::DizEvozidizSecondaryIndexConnection(DizEvozidizSecondaryIndexPtr index,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizExtensionPart(std::move(index), connection,
                               "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.cpp") {}

DizEvozidizExtensionTransactionPtr DizEvozidizSecondaryIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizSecondaryIndexTransaction>(transaction);
}
