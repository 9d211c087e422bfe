/*
 * Tests a statement cache keyed by a list of statements, run on a store connection inside
 * read-write transactions. It checks that placeholders in the listed text are filled, that each
 * kind of value binds as it is, that every use starts cleared and from the first row, and that a
 * nested use of the same statement runs apart from the outer one. It also checks that failures
 * carry SQLite's code and message, how prepare failures are logged, and when statements are
 * finalized. Live statements are counted by walking the handle's statement list with
 * sqlite3_next_stmt.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "sql_refusal_support.h"
#include "transaction_test_support.h"

// Each entry gives the enumerator, the getter name used in failure logs, and SQL with a {table}
// placeholder. kBroken's text is not valid SQL, so preparing it always fails, which the failure
// and logging cases rely on.
#define CACHE_TEST_STATEMENTS(STATEMENT)                                                          \
  STATEMENT(kInsert, "insertStatement", "INSERT INTO {table} (\"id\", \"v\") VALUES (?, ?);")     \
  STATEMENT(kRead, "readStatement", "SELECT typeof(\"v\"), \"v\" FROM {table} WHERE \"id\" = ?;") \
  STATEMENT(kAll, "allStatement", "SELECT \"id\" FROM {table} ORDER BY \"id\";")                  \
  STATEMENT(kBroken, "brokenStatement", "SELECT FROM {table} WHERE;")
// CacheTestStatement is the key type of Cache; one entry per row of the list, so Cache::kCount is
// 4.
DIZ_STATEMENT_LIST(CacheTestStatement, CACHE_TEST_STATEMENTS)

namespace {

using Cache = DizEvozidizStatementCache<CacheTestStatement>;

// A store connection with a table whose name needs quoting; the cases run on the connection's
// queue, inside a read-write transaction, as an extension's statements do.
class StatementCache : public diztest::StoreTest {
 protected:
  void SetUp() override {
    diztest::StoreTest::SetUp();
    write([&](DizEvozidizReadWriteTransaction&) {
      // The table name holds a space and double quotes, so it is written quoted with each inner
      // quote doubled. makeCache fills {table} with the same name through quotedIdentifier, so
      // every cached statement names this table.
      ASSERT_EQ(sqlite3_exec(db(), "CREATE TABLE \"cache \"\"test\"\"\" (\"id\" INTEGER PRIMARY KEY, \"v\");", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
    });
  }

  sqlite3* db() { return DizInternal(*connection).db; }
  // The logging test expects "DizEvozidizThingConnection" from this unit path. With null getters
  // the list's getter names are used in failure messages.
  std::unique_ptr<Cache> makeCache(const Cache::Getters* getters = nullptr) {
    return std::make_unique<Cache>(connection.get(), "DizEvozidiz/Extensions/Thing/DizEvozidizThingConnection.cpp",
                                   Cache::Substitutions{{"table", DizEvozidiz::quotedIdentifier("cache \"test\"")}},
                                   getters);
  }
  // How many statements on the handle have the text of `which`.
  int liveStatements(const Cache& cache, CacheTestStatement which) {
    // Matches by exact text, so statements prepared separately for nested uses count too; that
    // lets the nested test check that they are finalized.
    const std::string sql = cache.sql(which);
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s; s = sqlite3_next_stmt(db(), s))
      n += sql == sqlite3_sql(s);
    return n;
  }
  void inTransaction(const std::function<void()>& body) {
    write([&](DizEvozidizReadWriteTransaction&) { body(); });
  }
};

// Binding never copies, so a temporary would be read after it is gone: refused at compile time.
template <class T>
concept BindsAsText = requires(DizEvozidizStatementHandle& h, T&& value) {
  h.bindText(1, std::forward<T>(value));
};
template <class T>
concept BindsAsOptionalText = requires(DizEvozidizStatementHandle& h, T&& value) {
  h.bindOptionalText(1, std::forward<T>(value));
};
template <class T>
concept BindsAsBlob = requires(DizEvozidizStatementHandle& h, T&& value) {
  h.bindBlob(1, std::forward<T>(value));
};
// References, views and pointers bind, but a std::string rvalue must not, since binding keeps no
// copy of the bytes.
static_assert(BindsAsText<const std::string&> && BindsAsText<std::string_view> && BindsAsText<const char*>);
static_assert(!BindsAsText<std::string>);
static_assert(BindsAsOptionalText<const std::optional<std::string>&>);
// Optional text accepts only an lvalue optional, not a temporary one and not a plain string.
static_assert(!BindsAsOptionalText<std::optional<std::string>> && !BindsAsOptionalText<const std::string&>);
static_assert(BindsAsBlob<const std::vector<std::uint8_t>&> && !BindsAsBlob<std::vector<std::uint8_t>>);

TEST_F(StatementCache, FillsPlaceholdersInTheListedText) {
  auto cache = makeCache();
  EXPECT_EQ(cache->sql(CacheTestStatement::kAll), "SELECT \"id\" FROM \"cache \"\"test\"\"\" ORDER BY \"id\";");
  EXPECT_EQ(Cache::kCount, 4u);
  // A value that holds placeholders is not filled again.
  const Cache tricky(connection.get(), "Thing.cpp", {{"table", "\"{id}{table}\""}, {"id", "no"}});
  EXPECT_EQ(tricky.sql(CacheTestStatement::kRead),
            "SELECT typeof(\"v\"), \"v\" FROM \"{id}{table}\" WHERE \"id\" = ?;");
}

TEST_F(StatementCache, BindsEachKindOfValueAsItIs) {
  // Built with an explicit length of 3; a bind that measured the text up to its first NUL would
  // store only "a".
  const std::string textWithNul("a\0b", 3);
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  struct Case {
    const char* label;
    std::function<void(DizEvozidizStatementHandle&)> bind;
    const char* type;
    std::string text;  // the value's bytes as SQLite reads them back
  };
  // Every case binds column 2 with one kind of value, then reads back typeof("v") and the value;
  // each case gets its own id (1 to 7), so the reads never see another case's row.
  const Case cases[] = {
      {"text with a NUL keeps its length", [&](auto& h) { h.bindText(2, textWithNul); }, "text", textWithNul},
      {"empty text is text, not NULL", [](auto& h) { h.bindText(2, ""); }, "text", ""},
      {"blob", [&](auto& h) { h.bindBlob(2, bytes); }, "blob", std::string("\x00\x01\xff", 3)},
      {"empty blob is a blob, not NULL", [](auto& h) { h.bindBlob(2, std::span<const std::uint8_t>()); }, "blob", ""},
      {"largest int64", [](auto& h) { h.bindInt64(2, std::numeric_limits<std::int64_t>::max()); }, "integer",
       "9223372036854775807"},
      {"double", [](auto& h) { h.bindDouble(2, -2.5); }, "real", "-2.5"},
      {"null", [](auto& h) { h.bindNull(2); }, "null", ""},
  };
  inTransaction([&] {
    auto cache = makeCache();
    std::int64_t id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      ++id;
      {
        // Scoped so this use ends before the read of the same row begins.
        auto insert = cache->use(CacheTestStatement::kInsert);
        ASSERT_TRUE(insert);
        insert.bindInt64(1, id);
        c.bind(insert);
        // run() expects the statement to finish without a row; for an insert that is SQLITE_DONE.
        const DizStepResult result = insert.run();
        EXPECT_TRUE(result.isDone()) << result.message;
        EXPECT_EQ(result.code, SQLITE_DONE);
      }
      auto read = cache->use(CacheTestStatement::kRead);
      read.bindInt64(1, id);
      const DizStepResult row = read.step();
      ASSERT_TRUE(row.isRow()) << row.message;
      EXPECT_EQ(read.columnText(0), c.type);
      // Compared as a std::string so the embedded NUL and the blob's zero byte count; a NULL reads
      // back as empty text.
      EXPECT_EQ(std::string(read.columnText(1)), c.text);
      EXPECT_TRUE(read.step().isDone());
    }
  });
}

TEST_F(StatementCache, ASecondUseStartsWithNoBindingsAndFromTheFirstRow) {
  inTransaction([&] {
    auto cache = makeCache();
    {
      auto insert = cache->use(CacheTestStatement::kInsert);
      // Binds a value for column 2 that a later use must not inherit.
      insert.bindInt64(1, 1).bindText(2, "stale");
      ASSERT_TRUE(insert.run().isDone());
    }
    {
      // Only the id bound: the value the last use bound must not come back.
      auto insert = cache->use(CacheTestStatement::kInsert);
      insert.bindInt64(1, 2);
      ASSERT_TRUE(insert.run().isDone());
      // reset() within one use clears too.
      insert.reset();
      insert.bindInt64(1, 3);
      ASSERT_TRUE(insert.run().isDone());
    }
    for (const std::int64_t id : {2, 3}) {
      auto read = cache->use(CacheTestStatement::kRead);
      read.bindInt64(1, id);
      ASSERT_TRUE(read.step().isRow());
      // typeof "null" for both ids shows that "stale" was cleared by the new use and by reset().
      EXPECT_EQ(read.columnText(0), "null") << id;
    }
    {
      auto all = cache->use(CacheTestStatement::kAll);
      ASSERT_TRUE(all.step().isRow());
      // Only the first of the rows 1, 2 and 3 is read before the handle goes out of scope.
      EXPECT_EQ(all.columnInt64(0), 1);
      // Left mid-way: the next use must not go on from row 2.
    }
    auto all = cache->use(CacheTestStatement::kAll);
    ASSERT_TRUE(all.step().isRow());
    EXPECT_EQ(all.columnInt64(0), 1);
  });
}

TEST_F(StatementCache, ANestedUseOfTheSameStatementLeavesTheOuterOneAlone) {
  inTransaction([&] {
    auto cache = makeCache();
    for (const std::int64_t id : {1, 2, 3}) {
      auto insert = cache->use(CacheTestStatement::kInsert);
      insert.bindInt64(1, id).bindInt64(2, id);
      ASSERT_TRUE(insert.run().isDone());
    }
    std::vector<std::int64_t> outer;
    auto all = cache->use(CacheTestStatement::kAll);
    DizStepResult result = all.step();
    // Bounded: an outer statement reset under it would start over for ever.
    for (; result.isRow() && outer.size() < 10; result = all.step()) {
      outer.push_back(all.columnInt64(0));
      // The same statement is asked for while the outer use is still stepping; it must step apart
      // from the outer one, or the outer loop would start over.
      auto inner = cache->use(CacheTestStatement::kAll);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(inner.step().isRow());
      EXPECT_EQ(inner.columnInt64(0), 1);
    }
    EXPECT_TRUE(result.isDone()) << result.message;
    // The outer use saw each row once, so the inner uses neither reset nor advanced it.
    EXPECT_EQ(outer, (std::vector<std::int64_t>{1, 2, 3}));
    // The nested uses' own statements are gone; the cached one is the only one left.
    EXPECT_EQ(liveStatements(*cache, CacheTestStatement::kAll), 1);
  });
}

TEST_F(StatementCache, FailuresAreErrorsWithSQLitesCodeAndMessage) {
  struct Case {
    const char* label;
    std::function<DizStepResult(Cache&)> act;
    int code;
    std::string inMessage;
  };
  const Case cases[] = {
      {"constraint violation",
       [](Cache& cache) {
         auto insert = cache.use(CacheTestStatement::kInsert);
         insert.bindInt64(1, 7);
         // Id 7 was inserted before the cases run, so this collides on the primary key. The
         // extended code is checked, while SQLite's message reads "UNIQUE".
         return insert.run();
       },
       SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed"},
      {"parameter out of range: not stepped",
       [](Cache& cache) {
         auto insert = cache.use(CacheTestStatement::kInsert);
         // The insert has two parameters, so binding index 3 fails with SQLITE_RANGE. run()
         // reports that failure instead of stepping, so id 8 is never written.
         insert.bindInt64(1, 8).bindText(3, "nowhere");
         return insert.run();
       },
       SQLITE_RANGE, "parameter 3"},
      {"statement that cannot be prepared",
       [](Cache& cache) {
         auto broken = cache.use(CacheTestStatement::kBroken);
         EXPECT_FALSE(broken);
         // An empty handle is falsy, and stepping it is a misuse rather than a crash.
         return broken.step();
       },
       SQLITE_MISUSE, "no prepared statement"},
      {"a row where none was expected",
       [](Cache& cache) {
         auto all = cache.use(CacheTestStatement::kAll);
         // The SELECT produces row 7 on its first step, and run() treats any row as a misuse.
         return all.run();
       },
       SQLITE_MISUSE, "returned a row"},
  };
  inTransaction([&] {
    auto cache = makeCache();
    {
      auto insert = cache->use(CacheTestStatement::kInsert);
      insert.bindInt64(1, 7);
      ASSERT_TRUE(insert.run().isDone());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const DizStepResult result = c.act(*cache);
      EXPECT_TRUE(result.isError());
      EXPECT_EQ(result.code, c.code);
      EXPECT_NE(result.message.find(c.inMessage), std::string::npos) << result.message;
    }
    // Nothing of the failed inserts was written.
    auto read = cache->use(CacheTestStatement::kRead);
    // No row for id 8 confirms the failed ranged insert wrote nothing.
    read.bindInt64(1, 8);
    EXPECT_TRUE(read.step().isDone());
  });
}

// A statement that cannot be prepared is logged in the unit of the extension that made the cache,
// with the statement's getter: the list's, or the one the cache was given in its place.
TEST_F(StatementCache, AFailureToPrepareNamesTheExtensionsUnitAndTheStatementsGetter) {
  // Replaces the list's getter names position for position, so kBroken logs as brokenRowStatement.
  static constexpr Cache::Getters kOwnGetters = {"insertRowStatement", "readRowStatement", "allRowsStatement",
                                                 "brokenRowStatement"};
  struct Case {
    const char* label;
    const Cache::Getters* getters;
    std::function<void(Cache&)> act;
    std::string expected;
  };
  // Code 1 is SQLITE_ERROR, the syntax error from preparing kBroken.
  const std::string failure = ": Error creating prepared statement: 1 ";
  const Case cases[] = {
      {"the list's getter", nullptr, [](Cache& cache) { EXPECT_FALSE(cache.use(CacheTestStatement::kBroken)); },
       "DizEvozidizThingConnection: brokenStatement" + failure},
      {"a getter of the cache's own", &kOwnGetters,
       [](Cache& cache) { EXPECT_FALSE(cache.use(CacheTestStatement::kBroken)); },
       "DizEvozidizThingConnection: brokenRowStatement" + failure},
      {"a second use while the first is open", nullptr,
       [this](Cache& cache) {
         auto all = cache.use(CacheTestStatement::kAll);
         ASSERT_TRUE(all);
         // The table goes under the open statement: the second use's own statement cannot be made.
         diztest::RefuseSql refuse(*connection, SQLITE_READ, "cache \"test\"");
         EXPECT_FALSE(cache.use(CacheTestStatement::kAll));
       },
       "DizEvozidizThingConnection: allStatement: Error creating prepared statement: 23 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture for each case, so exactly one message is expected from each.
    diztest::LogCapture log;
    inTransaction([&] {
      auto cache = makeCache(c.getters);
      c.act(*cache);
    });
    const auto messages = log->messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind at position 0 is a prefix check; the rest of the message after the code is not
    // compared.
    EXPECT_EQ(messages[0].rfind(c.expected, 0), 0u) << messages[0];
  }
  // A one-use statement names the unit and name it is given, or is left to its caller to report.
  diztest::LogCapture log;
  inTransaction([&] {
    // A one-use prepare logs under the unit it is given. With a null unit it logs nothing, so only
    // one message is expected.
    EXPECT_FALSE(DizEvozidizStatementHandle::prepare(db(), "SELECT FROM;", "DizEvozidiz/Extensions/Thing/Other.cpp",
                                                     "removeThings"));
    EXPECT_FALSE(DizEvozidizStatementHandle::prepare(db(), "SELECT FROM;", nullptr, "reportedByTheCaller"));
  });
  const auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Other: removeThings" + failure, 0), 0u) << messages[0];
}

TEST_F(StatementCache, LeavesNoStatementBehindWhenClearedOrGoneButSparesOneInUse) {
  inTransaction([&] {
    auto cache = makeCache();
    for (const auto which : {CacheTestStatement::kInsert, CacheTestStatement::kRead, CacheTestStatement::kAll}) {
      auto handle = cache->use(which);
      ASSERT_TRUE(handle);
    }
    // Three distinct statements were used once each, and each stays prepared after its handle is
    // released.
    EXPECT_EQ(cache->preparedCount(), 3u);
    EXPECT_EQ(liveStatements(*cache, CacheTestStatement::kRead), 1);

    cache->clear();
    EXPECT_EQ(cache->preparedCount(), 0u);
    EXPECT_EQ(liveStatements(*cache, CacheTestStatement::kRead), 0);

    // Prepared again on the next use, and finalized with the cache.
    ASSERT_TRUE(cache->use(CacheTestStatement::kRead));
    EXPECT_EQ(liveStatements(*cache, CacheTestStatement::kRead), 1);
    const std::string readSql = cache->sql(CacheTestStatement::kRead);
    const std::string allSql = cache->sql(CacheTestStatement::kAll);
    // Destroying the cache finalizes its statements, so neither text is left on the handle.
    cache.reset();
    for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s; s = sqlite3_next_stmt(db(), s)) {
      EXPECT_NE(sqlite3_sql(s), readSql);
      EXPECT_NE(sqlite3_sql(s), allSql);
    }
    auto cache2 = makeCache();

    // A statement still in use when the cache is cleared (a flush from inside an enumeration)
    // goes on working and is finalized by a later clear.
    {
      for (const std::int64_t id : {1, 2}) {
        auto insert = cache2->use(CacheTestStatement::kInsert);
        insert.bindInt64(1, id);
        ASSERT_TRUE(insert.run().isDone());
      }
      auto all = cache2->use(CacheTestStatement::kAll);
      ASSERT_TRUE(all.step().isRow());
      // Clearing while the kAll handle is mid-step spares that statement, so the count stays 1 and
      // stepping goes on to row 2.
      cache2->clear();
      EXPECT_EQ(cache2->preparedCount(), 1u);
      ASSERT_TRUE(all.step().isRow());
      EXPECT_EQ(all.columnInt64(0), 2);
      EXPECT_TRUE(all.step().isDone());
    }
    // With the handle gone, this clear finalizes the statement the last clear spared.
    cache2->clear();
    EXPECT_EQ(cache2->preparedCount(), 0u);

    // A one-use statement is finalized with its handle.
    const std::string once = "SELECT 42;";
    {
      // Not taken from a cache; finalized when this handle leaves the scope.
      auto handle = DizEvozidizStatementHandle::prepare(db(), once, nullptr, "once");
      ASSERT_TRUE(handle.step().isRow());
      EXPECT_EQ(handle.columnInt64(0), 42);
    }
    for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s; s = sqlite3_next_stmt(db(), s))
      EXPECT_NE(sqlite3_sql(s), once);
  });
}

}  // namespace
