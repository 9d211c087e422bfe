#pragma once

// The SQL layer the store's extensions stand on: each extension lists its statements once, a
// cache per database connection prepares them on first use, and a handle binds, steps and resets
// one statement for one use.
//
// An extension writes its list as STATEMENT(enumerator, getter, sql) entries and declares it with
// DIZ_STATEMENT_LIST, which makes the enum the cache is keyed by (the list's lines end in
// backslashes, as a macro's do):
//
//   #define DIZ_THING_STATEMENTS(STATEMENT)
//     STATEMENT(kGet, "getStatement", "SELECT \"data\" FROM {table} WHERE \"rowid\" = ?;")
//     STATEMENT(kRemoveAll, "removeAllStatement", "DELETE FROM {table};")
//   DIZ_STATEMENT_LIST(DizThingStatement, DIZ_THING_STATEMENTS)
//
// A text may name placeholders in braces ("{table}"); the cache replaces each with the value the
// connection gives it when it is made (quoted table names, column lists). The getter is the name the
// extension's design gives the statement; with the source unit of the extension that makes the
// cache (its log file), it is what a failure to prepare the statement is logged with. A list that
// several extensions share can have its getters replaced per cache.
//
// Failure: a statement that cannot be prepared is logged, in the unit the cache was made with, as
// "<unit>: <getter>: Error creating prepared statement: <code> <message>" and handed out as an empty
// handle (false); it is tried again on the next use. A step that fails, or a step after a failed
// bind, is an error result with SQLite's code and message, never a row or the end.
//
// Threads: a cache belongs to one database connection and is used only on that connection's
// queue (debug builds assert it when a statement is handed out). A handle is used on the queue of
// the connection its statement belongs to, and does not outlive its cache.
// The destructor may run anywhere: it only finalizes what the cache prepared. A statement asked
// for again while an earlier use of it is still open is prepared afresh for that use alone.

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DizEvozidizConnection;
namespace diz_detail {
class StatementCacheBase;
}

// What one sqlite3_step said: a row, the end, or a failure (every other status: busy, I/O error,
// corruption, a constraint...). A failure is never taken for "no row".
enum class DizStep { Row, Done, Error };
inline DizStep DizStepKind(int status) {
  if (status == SQLITE_ROW) return DizStep::Row;
  if (status == SQLITE_DONE) return DizStep::Done;
  return DizStep::Error;
}

// The outcome of one step: its kind, SQLite's status (SQLITE_ROW, SQLITE_DONE or the failure's
// extended code) and, for a failure, SQLite's message.
struct [[nodiscard]] DizStepResult {
  DizStep kind = DizStep::Error;
  int code = SQLITE_MISUSE;
  std::string message;

  bool isRow() const { return kind == DizStep::Row; }
  bool isDone() const { return kind == DizStep::Done; }
  bool isError() const { return kind == DizStep::Error; }
};

// One use of one prepared statement. Binding never copies: a text or blob must stay valid until
// the handle is reset or goes. When the handle goes (or reset() is called) a cached statement is
// reset and its bindings cleared, so the next use starts clean; a statement the handle owns (made
// with DizEvozidizStatementHandle::prepare) is finalized instead.
class DizEvozidizStatementHandle {
 public:
  enum class Ownership { kBorrowed, kOwned };

  // An empty handle: what a statement that could not be prepared is handed out as.
  DizEvozidizStatementHandle() = default;
  // Uses `statement`: a borrowed one is reset at the end, an owned one finalized.
  DizEvozidizStatementHandle(sqlite3_stmt* statement, Ownership ownership)
      : statement_(statement), owned_(ownership == Ownership::kOwned) {}
  ~DizEvozidizStatementHandle() { finish(); }
  DizEvozidizStatementHandle(DizEvozidizStatementHandle&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)),
        owned_(other.owned_),
        inUse_(std::exchange(other.inUse_, nullptr)),
        bindFailure_(other.bindFailure_),
        bindFailureIndex_(other.bindFailureIndex_) {}
  DizEvozidizStatementHandle& operator=(DizEvozidizStatementHandle&& other) noexcept;
  DizEvozidizStatementHandle(const DizEvozidizStatementHandle&) = delete;
  DizEvozidizStatementHandle& operator=(const DizEvozidizStatementHandle&) = delete;

  // A statement for `sql` on `db`, used once and finalized with the handle: for SQL made per call
  // (IN lists, queries the caller writes). Empty when preparing failed, logged as a cache's failures
  // are, in the unit `logFile` with `name`; a null `logFile` logs nothing (the caller says what
  // failed in words of its own). Only the first statement of `sql` is prepared; `rest`, when given,
  // receives the text after it.
  [[nodiscard]] static DizEvozidizStatementHandle prepare(sqlite3* db, std::string_view sql, const char* logFile,
                                                          std::string_view name, std::string_view* rest = nullptr);

  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  // Parameters are numbered from 1. A bind that fails makes the next step() an error. Temporaries
  // are refused at compile time: the statement would read them after they are gone.
  DizEvozidizStatementHandle& bindText(int index, std::string_view text);  // "" for empty, never NULL
  DizEvozidizStatementHandle& bindText(int index, const char* text) { return bindText(index, std::string_view(text)); }
  DizEvozidizStatementHandle& bindText(int index, std::string&& text) = delete;
  DizEvozidizStatementHandle& bindBlob(int index, std::span<const std::uint8_t> bytes);  // zero-length for empty
  DizEvozidizStatementHandle& bindBlob(int index, std::vector<std::uint8_t>&& bytes) = delete;
  DizEvozidizStatementHandle& bindBlob(int index, const void* bytes, std::size_t size);
  DizEvozidizStatementHandle& bindInt64(int index, std::int64_t value);
  DizEvozidizStatementHandle& bindDouble(int index, double value);
  DizEvozidizStatementHandle& bindNull(int index);
  // NULL for nullopt, else as bindText.
  DizEvozidizStatementHandle& bindOptionalText(int index, const std::optional<std::string>& text);
  DizEvozidizStatementHandle& bindOptionalText(int index, std::optional<std::string>&& text) = delete;

  // Steps once. An empty handle, or one whose bind failed, reports an error without stepping.
  [[nodiscard]] DizStepResult step();
  // Steps a statement that returns no rows: Done, or the error (a row is an error too).
  [[nodiscard]] DizStepResult run();

  // Columns of the current row, numbered from 0. Texts and bytes are valid until the next step or
  // reset; NULL reads as empty or 0.
  std::string_view columnText(int column) const;
  std::span<const std::uint8_t> columnBytes(int column) const;
  std::int64_t columnInt64(int column) const { return sqlite3_column_int64(statement_, column); }
  double columnDouble(int column) const { return sqlite3_column_double(statement_, column); }
  int columnType(int column) const { return sqlite3_column_type(statement_, column); }

  // Resets the statement and clears its bindings for another use in the same scope.
  void reset();
  // Hands an owned statement over, reset, to a caller that keeps it and finalizes it; the handle is
  // then empty. Null for an empty or a borrowing handle (whose statement is not its to give).
  [[nodiscard]] sqlite3_stmt* detach();

 private:
  friend class diz_detail::StatementCacheBase;

  void finish();
  void noteBind(int status, int index);

  sqlite3_stmt* statement_ = nullptr;
  bool owned_ = false;
  // The cache's mark that its statement is handed out, cleared when this use ends.
  bool* inUse_ = nullptr;
  int bindFailure_ = SQLITE_OK;
  int bindFailureIndex_ = 0;
};

// One entry of an extension's statement list: the statement's getter and its SQL.
struct DizStatementText {
  const char* getter;
  const char* sql;
};

// The texts of the list whose enum is `Enum` (DIZ_STATEMENT_LIST specializes it).
template <class Enum>
struct DizStatementList;

#define DIZ_STATEMENT_ENUMERATOR(name, getter, sql) name,
#define DIZ_STATEMENT_TEXT(name, getter, sql) DizStatementText{getter, sql},
#define DIZ_STATEMENT_LIST(Enum, LIST)                                       \
  enum class Enum : unsigned { LIST(DIZ_STATEMENT_ENUMERATOR) };             \
  template <>                                                                \
  struct DizStatementList<Enum> {                                            \
    static constexpr DizStatementText kTexts[] = {LIST(DIZ_STATEMENT_TEXT)}; \
  };

namespace diz_detail {

// What every statement cache does, whatever its list.
class StatementCacheBase {
 public:
  // (placeholder without braces, value) pairs.
  using Substitutions = std::vector<std::pair<std::string, std::string>>;

  ~StatementCacheBase();
  StatementCacheBase(const StatementCacheBase&) = delete;
  StatementCacheBase& operator=(const StatementCacheBase&) = delete;

  // Finalizes every prepared statement; they are prepared again on their next use. One still in use
  // (a flush from inside an enumeration) stays until a later clear() or the cache goes.
  void clear();
  // How many statements are prepared now.
  std::size_t preparedCount() const;

 protected:
  StatementCacheBase(DizEvozidizConnection* owner, std::span<const DizStatementText> texts, const char* logFile,
                     Substitutions substitutions, std::span<const char* const> getters);
  DizEvozidizStatementHandle use(std::size_t which);
  std::string sql(std::size_t which) const;
  const char* getter(std::size_t which) const { return getters_.empty() ? texts_[which].getter : getters_[which]; }

 private:
  DizEvozidizConnection* const owner_;
  const std::span<const DizStatementText> texts_;
  const char* const logFile_;
  const Substitutions substitutions_;
  const std::span<const char* const> getters_;
  std::vector<sqlite3_stmt*> statements_;
  // Whether each statement is handed out now: a second use meanwhile (a nested read) gets a
  // statement of its own instead of resetting the first under it.
  std::unique_ptr<bool[]> inUse_;
};

}  // namespace diz_detail

// The prepared statements of one list on one database connection (see the banner).
template <class Enum>
class DizEvozidizStatementCache : public diz_detail::StatementCacheBase {
 public:
  static constexpr std::size_t kCount = std::size(DizStatementList<Enum>::kTexts);
  // Getters that replace the list's, one per entry in the list's order.
  using Getters = std::array<const char*, kCount>;

  // `owner` is the connection whose handle the statements are prepared on; it outlives the cache's
  // uses (not its destructor). `logFile` is the source unit of the extension whose statements these
  // are (a literal: the cache keeps the pointer). `substitutions` fill the texts' placeholders.
  // `getters`, when given, replace the list's getter names; they must outlive the cache.
  DizEvozidizStatementCache(DizEvozidizConnection* owner, const char* logFile, Substitutions substitutions = {},
                            const Getters* getters = nullptr)
      : StatementCacheBase(owner, DizStatementList<Enum>::kTexts, logFile, std::move(substitutions),
                           getters ? std::span<const char* const>(*getters) : std::span<const char* const>()) {}

  // The statement `which` for one use; empty (logged) when it cannot be prepared.
  DizEvozidizStatementHandle use(Enum which) { return StatementCacheBase::use(static_cast<std::size_t>(which)); }
  // The SQL text of `which` with its placeholders filled (prepared or not).
  std::string sql(Enum which) const { return StatementCacheBase::sql(static_cast<std::size_t>(which)); }
  // The name `which` is logged with.
  const char* getter(Enum which) const { return StatementCacheBase::getter(static_cast<std::size_t>(which)); }
};
