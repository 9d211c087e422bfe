/*
 * Builds an R-tree index's per-connection part. The constructor hands the index and the database
 * connection to the shared extension-part base, and each transaction on this connection gets its
 * own R-tree transaction part.
 */
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"

#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.h"

DizEvozidizRTreeIndexConnection::DizEvozidizRTreeIndexConnection(DizEvozidizRTreeIndexPtr index,
                                                                 DizEvozidizConnection* connection)
    : DizEvozidizExtensionPart(std::move(index), connection,
                               "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.cpp") {}

DizEvozidizExtensionTransactionPtr DizEvozidizRTreeIndexConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  // Makes the transaction part for this connection and the given read transaction through the
  // base's newPart, and returns it as a generic extension transaction pointer.
  return newPart<DizEvozidizRTreeIndexTransaction>(transaction);
}
