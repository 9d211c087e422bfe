/*
 * Builds one connection's part of the full-text search extension. The constructor gives the
 * row-index base its write-statement names and sets up the query cache with the quoted table name
 * for {table}. makeTransaction creates one transaction part per read transaction, and a statement
 * flush also clears the query statements.
 */
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"

namespace {

// The file name used in this connection part's log lines.
constexpr const char* kFullTextSearchConnectionLogFile =
    "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.cpp";
// The row index's write statements as full-text search names them.
constexpr DizRowIndexStatementCache::Getters kFullTextSearchWriteGetters = {
    "insertRowidStatement", "setRowidStatement", "removeRowidStatement", "removeAllStatement"};

}  // namespace

DizEvozidizFullTextSearchConnection::DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizExtensionPart(std::move(fullTextSearch), connection, kFullTextSearchConnectionLogFile,
                               &kFullTextSearchWriteGetters),
      queries_(connection, kFullTextSearchConnectionLogFile,
               {{"table", DizEvozidiz::quotedIdentifier(owner()->tableName())}}) {
  // Room for one text per column is made here once, because the same dictionary is reused for
  // every row.
  blockDict_.reserve(owner()->columnNames().size());
}

DizEvozidizExtensionTransactionPtr DizEvozidizFullTextSearchConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  // Each transaction part shares this connection, so its statements and dictionary are reused.
  return newPart<DizEvozidizFullTextSearchTransaction>(transaction);
}

// ---- Statements ----

void DizEvozidizFullTextSearchConnection::_flushMemoryWithFlags(unsigned flags) {
  // The base finalizes the row index's write statements first.
  DizEvozidizRowIndexConnection::_flushMemoryWithFlags(flags);
  // The query statements are cleared only when the flush covers statements; other flushes keep
  // them prepared.
  if (flags & DizFlushMemoryStatements) queries_.clear();
}
