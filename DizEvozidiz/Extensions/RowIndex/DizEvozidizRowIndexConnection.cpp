/*
 * Gives each row index connection its write statement cache, built from the index's column names.
 * It also manages the mutation stack that query enumerations watch. The stack is made when the
 * first read-write transaction starts and is cleared after each commit or rollback.
 */
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

namespace {

// The placeholders of the write statements (see the header).
DizRowIndexStatementCache::Substitutions writeSubstitutions(const DizEvozidizRowIndex& index) {
  // For columns a and b this gives columns ", qa, qb" and parameters ", ?, ?", where qa is a's
  // quoted form. kInsert then has one placeholder for the rowid plus one per column, three in all.
  std::string columns, parameters;
  for (const auto& c : index.columnNames()) {
    columns += ", " + DizEvozidiz::quotedIdentifier(c);
    parameters += ", ?";
  }
  return {{"table", DizEvozidiz::quotedIdentifier(index.tableName())},
          {"columns", std::move(columns)},
          {"parameters", std::move(parameters)}};
}

}  // namespace

DizEvozidizRowIndexConnection::DizEvozidizRowIndexConnection(DizEvozidizRowIndexPtr index,
                                                             DizEvozidizConnection* connection, const char* logFile,
                                                             const DizRowIndexStatementCache::Getters* getters)
    : DizEvozidizExtensionConnection(index, connection),
      index_(std::move(index)),
      statements_(connection, logFile, writeSubstitutions(*index_), getters) {}

DizEvozidizRowIndexConnection::~DizEvozidizRowIndexConnection() = default;

const std::string& DizEvozidizRowIndexConnection::quotedTableName() {
  // Quoted on the first call through the index's virtual tableName, then kept.
  if (quotedTableName_.empty()) quotedTableName_ = DizEvozidiz::quotedIdentifier(index_->tableName());
  return quotedTableName_;
}

DizEvozidizExtensionTransactionPtr DizEvozidizRowIndexConnection::newReadTransaction(
    DizEvozidizReadTransaction& transaction) {
  return makeTransaction(transaction);
}

DizEvozidizExtensionTransactionPtr DizEvozidizRowIndexConnection::newReadWriteTransaction(
    DizEvozidizReadWriteTransaction& transaction) {
  prepareForReadWriteTransaction();
  return makeTransaction(transaction);
}

void DizEvozidizRowIndexConnection::_flushMemoryWithFlags(unsigned flags) {
  // Only the statements bit empties the cache; each statement is prepared again on its next use.
  if (flags & DizFlushMemoryStatements) statements_.clear();
}

void DizEvozidizRowIndexConnection::prepareForReadWriteTransaction() {
  // Made once, then reused by every later read-write transaction on this connection.
  if (!mutationStack_) mutationStack_ = std::make_shared<DizMutationStack_Bool>();
}

void DizEvozidizRowIndexConnection::postCommitCleanup() {
  if (mutationStack_) mutationStack_->clear();
}

void DizEvozidizRowIndexConnection::postRollbackCleanup() {
  if (mutationStack_) mutationStack_->clear();
}
