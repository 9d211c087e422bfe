#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"

DizEvozidizFullTextSearchConnection::DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizExtensionPart(std::move(fullTextSearch), connection),
      queries_(connection, {{"table", DizEvozidiz::quotedIdentifier(owner()->tableName())}}) {
  blockDict_.reserve(owner()->columnNames().size());
}

DizEvozidizExtensionTransactionPtr DizEvozidizFullTextSearchConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizFullTextSearchTransaction>(transaction);
}

// ---- Statements ----

void DizEvozidizFullTextSearchConnection::_flushMemoryWithFlags(unsigned flags) {
  DizEvozidizRowIndexConnection::_flushMemoryWithFlags(flags);
  if (flags & DizFlushMemoryStatements) queries_.clear();
}
