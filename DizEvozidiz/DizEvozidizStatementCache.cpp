/*
 * Prepares, binds, steps and releases SQLite statements for the store's extensions. prepareLogged
 * is the one place that prepares and logs a failure. A handle holds either an owned statement,
 * finalized when the handle finishes, or a statement borrowed from a cache, which is reset and
 * cleared instead. The first failed bind is kept and turned into the result of step(). The cache
 * fills each text's brace placeholders, prepares each statement lazily into its slot, and lends it
 * out with an in-use flag that the handle clears. A request made while that flag is set gets a
 * separately prepared owned statement.
 */
#include "DizEvozidiz/DizEvozidizStatementCache.h"

#include <algorithm>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"

namespace {

// Prepares the first statement of `sql`; a failure is logged in the unit `logFile` (nothing when it
// is null) with `name`.
sqlite3_stmt* prepareLogged(sqlite3* db, std::string_view sql, const char* logFile, std::string_view name,
                            std::string_view* rest = nullptr) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // The size excludes the NUL, so SQLite reads only the view's bytes. `tail` points just past the
  // first statement.
  const int status = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rest) *rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
  // Text that is empty or holds only a comment prepares as SQLITE_OK with a null statement. It is
  // treated as a failure and logged with status 0.
  if (status == SQLITE_OK && statement) return statement;
  if (logFile)
    DIZ_LOG_IN(kDizLogFlagError, logFile, "%@: %@: Error creating prepared statement: %d %s", std::string(name), status,
               db ? sqlite3_errmsg(db) : "no database handle");
  sqlite3_finalize(statement);
  return nullptr;
}

}  // namespace

// ---- DizEvozidizStatementHandle ----

DizEvozidizStatementHandle& DizEvozidizStatementHandle::operator=(DizEvozidizStatementHandle&& other) noexcept {
  // Without this guard, a self-move would finish, and so release, the statement it is about to
  // take.
  if (this != &other) {
    finish();
    // The source is emptied, so its destructor neither resets nor finalizes the statement, nor
    // clears the cache's mark.
    statement_ = std::exchange(other.statement_, nullptr);
    owned_ = other.owned_;
    inUse_ = std::exchange(other.inUse_, nullptr);
    bindFailure_ = other.bindFailure_;
    bindFailureIndex_ = other.bindFailureIndex_;
  }
  return *this;
}

DizEvozidizStatementHandle DizEvozidizStatementHandle::prepare(sqlite3* db, std::string_view sql, const char* logFile,
                                                               std::string_view name, std::string_view* rest) {
  sqlite3_stmt* statement = prepareLogged(db, sql, logFile, name, rest);
  return statement ? DizEvozidizStatementHandle(statement, Ownership::kOwned) : DizEvozidizStatementHandle();
}

// Owned statements are finalized. Borrowed ones are only reset and cleared of bindings, so that
// the cache's next use of the slot starts clean.
void DizEvozidizStatementHandle::finish() {
  if (statement_) {
    if (owned_) {
      sqlite3_finalize(statement_);
    } else {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    statement_ = nullptr;
  }
  // The mark is cleared after the statement is released, so the cache can lend the statement
  // again. The exchange means a second finish() clears nothing.
  if (inUse_) *std::exchange(inUse_, nullptr) = false;
  bindFailure_ = SQLITE_OK;
  bindFailureIndex_ = 0;
}

void DizEvozidizStatementHandle::reset() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bindFailure_ = SQLITE_OK;
  bindFailureIndex_ = 0;
}

sqlite3_stmt* DizEvozidizStatementHandle::detach() {
  // A borrowed statement stays in the cache's slot, and the cache finalizes it, so it is never
  // handed out.
  if (!statement_ || !owned_) return nullptr;
  reset();
  return std::exchange(statement_, nullptr);
}

void DizEvozidizStatementHandle::noteBind(int status, int index) {
  // Only the first failure is kept. If parameters 2 and 3 both fail to bind, step() reports
  // parameter 2.
  if (status != SQLITE_OK && bindFailure_ == SQLITE_OK) {
    bindFailure_ = status;
    bindFailureIndex_ = index;
  }
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindText(int index, std::string_view text) {
  // On an empty handle, binds are skipped. step() then reports the missing statement.
  if (!statement_) return *this;
  // A null pointer would bind NULL: an empty text is bound as "".
  noteBind(
      sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
      index);
  return *this;
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindBlob(int index, const void* bytes, std::size_t size) {
  if (!statement_) return *this;
  // A null pointer would bind NULL: an empty blob is bound as zero bytes.
  noteBind(sqlite3_bind_blob64(statement_, index, size == 0 || !bytes ? "" : bytes, size, SQLITE_STATIC), index);
  return *this;
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindBlob(int index, std::span<const std::uint8_t> bytes) {
  return bindBlob(index, bytes.data(), bytes.size());
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindInt64(int index, std::int64_t value) {
  if (statement_) noteBind(sqlite3_bind_int64(statement_, index, value), index);
  return *this;
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindDouble(int index, double value) {
  if (statement_) noteBind(sqlite3_bind_double(statement_, index, value), index);
  return *this;
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindNull(int index) {
  if (statement_) noteBind(sqlite3_bind_null(statement_, index), index);
  return *this;
}

DizEvozidizStatementHandle& DizEvozidizStatementHandle::bindOptionalText(int index,
                                                                         const std::optional<std::string>& text) {
  return text ? bindText(index, *text) : bindNull(index);
}

DizStepResult DizEvozidizStatementHandle::step() {
  if (!statement_) return {DizStep::Error, SQLITE_MISUSE, "no prepared statement"};
  // After a failed bind, the statement is not stepped, so it never runs with a parameter left
  // unbound.
  if (bindFailure_ != SQLITE_OK)
    return {DizStep::Error, bindFailure_,
            "binding parameter " + std::to_string(bindFailureIndex_) + " failed: " + sqlite3_errstr(bindFailure_)};
  const int status = sqlite3_step(statement_);
  const DizStep kind = DizStepKind(status);
  if (kind != DizStep::Error) return {kind, status, {}};
  // The extended code and message are read from the connection right after the failing step,
  // before another call on it can replace them.
  sqlite3* db = sqlite3_db_handle(statement_);
  return {kind, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

DizStepResult DizEvozidizStatementHandle::run() {
  DizStepResult result = step();
  // The statement stays on that row until reset() or the end of the handle.
  if (result.isRow()) return {DizStep::Error, SQLITE_MISUSE, "the statement returned a row"};
  return result;
}

std::string_view DizEvozidizStatementHandle::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // A NULL column gives a null pointer and reads as an empty view.
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::span<const std::uint8_t> DizEvozidizStatementHandle::columnBytes(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// ---- The cache ----

namespace diz_detail {

StatementCacheBase::StatementCacheBase(DizEvozidizConnection* owner, std::span<const DizStatementText> texts,
                                       const char* logFile, Substitutions substitutions,
                                       std::span<const char* const> getters)
    : owner_(owner),
      texts_(texts),
      logFile_(logFile),
      substitutions_(std::move(substitutions)),
      getters_(getters),
      statements_(texts.size(), nullptr),
      inUse_(std::make_unique<bool[]>(texts.size())) {}

StatementCacheBase::~StatementCacheBase() {
  // Finalizes statements that are still lent out as well. This is why a handle must not outlive
  // its cache.
  for (sqlite3_stmt* statement : statements_)
    if (statement) sqlite3_finalize(statement);
}

void StatementCacheBase::clear() {
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    // A lent statement is left alone, because its handle will still reset it when that use ends.
    if (!statements_[i] || inUse_[i]) continue;
    sqlite3_finalize(statements_[i]);
    statements_[i] = nullptr;
  }
}

std::size_t StatementCacheBase::preparedCount() const {
  std::size_t n = 0;
  for (const auto* statement : statements_) n += statement != nullptr;
  return n;
}

// For example, "DELETE FROM {table};" with ("table", "\"t\"") finds open=12 and close=18 and
// appends "DELETE FROM \"t\"". It then continues from 19 and appends the ";" left over.
std::string StatementCacheBase::sql(std::size_t which) const {
  // One pass over the text: a value is never searched for placeholders itself (a quoted name may
  // hold braces).
  const std::string_view text = texts_[which].sql;
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t open = text.find('{', from);
    // With no '{' left, close stays npos and the loop stops. A '{' with no '}' after it also stops
    // the loop, and the rest is copied unchanged.
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // This is a linear search: if a name appears twice among the substitutions, the first pair
    // wins.
    const auto found = std::find_if(substitutions_.begin(), substitutions_.end(),
                                    [&](const auto& substitution) { return substitution.first == name; });
    out.append(text.substr(from, open - from));
    if (found != substitutions_.end())
      out.append(found->second);
    else
      out.append(text.substr(open, close - open + 1));
    from = close + 1;
  }
  if (from < text.size()) out.append(text.substr(from));
  return out;
}

DizEvozidizStatementHandle StatementCacheBase::use(std::size_t which) {
  auto& connection = DizInternal(*owner_);
  connection.assertOnConnectionQueue();
  // While the cached statement is lent out, a nested use gets its own statement, finalized at the
  // end of that use. The outer use's statement and bindings are left untouched.
  if (inUse_[which]) return DizEvozidizStatementHandle::prepare(connection.db, sql(which), logFile_, getter(which));
  sqlite3_stmt*& statement = statements_[which];
  // Statements are prepared on first use. A failure leaves the slot null, so the next use tries
  // again.
  if (!statement) statement = prepareLogged(connection.db, sql(which), logFile_, getter(which));
  if (!statement) return {};
  DizEvozidizStatementHandle handle(statement, DizEvozidizStatementHandle::Ownership::kBorrowed);
  inUse_[which] = true;
  // The handle points at this slot's flag, and its finish() clears it. The array is never
  // reallocated, so the pointer stays valid for the cache's lifetime.
  handle.inUse_ = &inUse_[which];
  return handle;
}

}  // namespace diz_detail
