// A full-text search extension registered in a real store: its construction rules, the FTS4 table
// and statements it makes, a table of queries with their matches and snippets, rows that change,
// lose their text or go, version tags, and the mutation and stop rules of its enumerations.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"
#include "tests/DizEvozidiz/row_index_statement_checks.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

using diztest::LogCapture;
using platform::Value;

// Objects of "notes" are dictionaries with "title" and "body" texts; the handler copies the texts
// present. Counts its calls.
DizEvozidizFullTextSearchPtr makeSearch(std::shared_ptr<std::atomic<int>> calls = nullptr,
                                        std::optional<std::string> tag = std::nullopt,
                                        std::optional<DizFullTextSearchOptions> options = std::nullopt) {
  // Copies title and body into the values only when the object is a dictionary and the entry is a
  // string. A non-dictionary object or a note without text therefore sets no column. calls, when
  // given, counts every run, including those that set nothing.
  auto handler = DizEvozidizFullTextSearchHandler::withObjectBlock(
      [calls](DizFullTextSearchValues& values, const std::string&, const std::string&, const Value& object) {
        if (calls) ++*calls;
        if (!object.isDictionary()) return;
        for (const char* column : {"title", "body"})
          if (object[column].isString()) values[column] = object[column].asString();
      });
  // The order of these columns is the order of the FTS table's columns and of the bound parameters
  // in its statements.
  return DizEvozidizFullTextSearch::make({"title", "body"}, handler, std::move(tag), std::move(options));
}

Value note(const std::string& title, const std::string& body) {
  return Value::dictionary({{"title", title}, {"body", body}});
}

class FullTextSearch : public diztest::ConnectionFixture {
 protected:
  // Null when the named extension is not a full-text search transaction.
  static DizEvozidizFullTextSearchTransaction::Ptr ftsIn(DizEvozidizReadTransaction& t,
                                                         const std::string& name = "fts") {
    return std::dynamic_pointer_cast<DizEvozidizFullTextSearchTransaction>(t.ext(name));
  }
  void registerSearch(const DizEvozidizFullTextSearchPtr& search, const std::string& name = "fts") {
    // Asserting first stops the helper before a null search could be registered.
    ASSERT_TRUE(search);
    ASSERT_TRUE(database->registerExtension(search, name, connection));
  }
  void putNotes(const std::map<std::string, Value>& notes) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (const auto& [key, value] : notes) t.setObject(value, key, "notes");
    }));
  }
  // The enumeration's result is discarded, so a refused or failing query just leaves the set
  // empty.
  std::set<std::string> keysMatching(const std::string& query) {
    std::set<std::string> keys;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      (void)ftsIn(t)->enumerateKeysMatching(query,
                                            [&](const std::string&, const std::string& k, bool&) { keys.insert(k); });
    });
    return keys;
  }
  // options may be null, in which case the default marks and ellipses apply. Each key maps to the
  // snippet handed out for it.
  std::map<std::string, std::string> snippetsMatching(const std::string& query,
                                                      const DizEvozidizFullTextSearchSnippetOptions* options) {
    std::map<std::string, std::string> snippets;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_TRUE(ftsIn(t)->enumerateKeysMatching(
          query, options,
          [&](const std::string& snippet, const std::string&, const std::string& k, bool&) { snippets[k] = snippet; }));
    });
    return snippets;
  }
  // Reads the stored CREATE statement from sqlite_master through the connection's own handle. It
  // gives an empty string when no table of that name exists.
  std::string sqlOfTable(const std::string& table) {
    std::string sql;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(DizInternal(*t.connection()).db, "SELECT sql FROM sqlite_master WHERE name = ?;", -1, &s,
                         nullptr);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on table
      // outliving the step.
      sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    });
    return sql;
  }
  // Rows of the FTS table itself, whatever the store's rows say.
  std::int64_t storedEntries() {
    // -1 stays when the count cannot be read, so a failed read shows up as a mismatch against any
    // count expected in these tests.
    std::int64_t n = -1;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      // fts_fts is the table of the search registered as fts, named as fts_x is for x.
      sqlite3_prepare_v2(DizInternal(*t.connection()).db, "SELECT count(*) FROM \"fts_fts\";", -1, &s, nullptr);
      if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    });
    return n;
  }
};

TEST(FullTextSearchSetup, RefusesColumnsThatCannotBeQuotedAndEmptyHandlers) {
  auto handler = DizEvozidizFullTextSearchHandler::withKeyBlock([](auto&, auto&, auto&) {});
  const struct {
    const char* label;
    std::vector<std::string> columns;
    DizEvozidizFullTextSearchHandler::Ptr handler;
    bool made;
  } cases[] = {
      {"no columns", {}, handler, false},
      {"an empty name", {"title", ""}, handler, false},
      {"a double quote", {"ti\"tle"}, handler, false},
      {"no handler", {"title"}, nullptr, false},
      {"one column", {"title"}, handler, true},
      {"names with spaces and single quotes", {"the title", "it's"}, handler, true},
  };
  // Empty column lists, empty names, names holding a double quote and a null handler give null.
  // Spaces and single quotes are accepted, since column names are written inside double quotes, as
  // the CREATE statement in the table test shows.
  for (const auto& c : cases)
    EXPECT_EQ(DizEvozidizFullTextSearch::make(c.columns, c.handler) != nullptr, c.made) << c.label;
  // A handler cannot be made from a null block.
  EXPECT_FALSE(DizEvozidizFullTextSearchHandler::withObjectBlock(nullptr));
}

TEST(FullTextSearchSetup, HandlersCarryTheirTypeAndInvokeOptions) {
  const struct {
    const char* label;
    DizEvozidizFullTextSearchHandler::Ptr handler;
    std::uint64_t type, options;
  } cases[] = {
      {"key", DizEvozidizFullTextSearchHandler::withKeyBlock([](auto&, auto&, auto&) {}), 0, 0},
      {"object", DizEvozidizFullTextSearchHandler::withObjectBlock([](auto&, auto&, auto&, auto&) {}), 1, 5},
      {"metadata", DizEvozidizFullTextSearchHandler::withMetadataBlock([](auto&, auto&, auto&, auto&) {}), 2, 10},
      {"row", DizEvozidizFullTextSearchHandler::withRowBlock([](auto&, auto&, auto&, auto&, auto&) {}), 3, 15},
      {"row with options",
       DizEvozidizFullTextSearchHandler::withOptionsRowBlock(4, [](auto&, auto&, auto&, auto&, auto&) {}), 3, 4},
  };
  // Type codes are 0 for key, 1 for object, 2 for metadata and 3 for row. The default invoke
  // options follow the same order as 0, 5, 10 and 15, while options given explicitly are kept as
  // given.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.handler) << c.label;
    EXPECT_EQ(c.handler->blockType(), c.type) << c.label;
    EXPECT_EQ(c.handler->blockInvokeOptions(), c.options) << c.label;
  }
}

TEST(FullTextSearchSetup, SnippetOptionsFallBackToTheirDefaults) {
  // A new options object reports the defaults: bold marks, three dots, no column and 15 tokens.
  DizEvozidizFullTextSearchSnippetOptions o;
  EXPECT_EQ(o.startMatchText(), "<b>");
  EXPECT_EQ(o.endMatchText(), "</b>");
  EXPECT_EQ(o.ellipsesText(), "...");
  EXPECT_EQ(o.columnName(), std::nullopt);
  EXPECT_EQ(o.numberOfTokens(), 15);
  o.setStartMatchText("[");
  o.setEndMatchText("]");
  o.setEllipsesText("~");
  o.setNumberOfTokens(-3);
  o.setColumnName("body");
  // A negative token count is stored as given, not replaced by the default.
  EXPECT_EQ(o.numberOfTokens(), -3) << "a negative count stays";
  // A copy carries every option set so far.
  const DizEvozidizFullTextSearchSnippetOptions copy = o;
  EXPECT_EQ(copy.startMatchText(), "[");
  EXPECT_EQ(copy.columnName(), "body");
  o.setStartMatchText(std::nullopt);
  o.setEndMatchText(std::nullopt);
  o.setEllipsesText(std::nullopt);
  o.setNumberOfTokens(0);
  o.setColumnName(std::nullopt);
  // Clearing each option brings back its default; a token count of 0 also reads back as 15.
  EXPECT_EQ(o.startMatchText(), "<b>");
  EXPECT_EQ(o.endMatchText(), "</b>");
  EXPECT_EQ(o.ellipsesText(), "...");
  EXPECT_EQ(o.numberOfTokens(), 15);
  const DizEvozidizFullTextSearchSnippetOptions copyOfNil = o;
  EXPECT_EQ(copyOfNil.columnName(), std::nullopt);
}

TEST_F(FullTextSearch, MakesItsTableAndStatementsFromTheColumnsInOrder) {
  // The tokenize option is appended after the column list as key=value.
  auto search = makeSearch(nullptr, std::nullopt, DizFullTextSearchOptions{{"tokenize", "porter"}});
  registerSearch(search, "x");
  EXPECT_EQ(sqlOfTable("fts_x"), "CREATE VIRTUAL TABLE \"fts_x\" USING fts4(\"title\", \"body\", tokenize=porter)");
  auto c = std::dynamic_pointer_cast<DizEvozidizFullTextSearchConnection>(connection->ext("x"));
  ASSERT_TRUE(c);
  // Insert binds the rowid first, then each column in the order given to make.
  EXPECT_EQ(c->writeSql(DizRowIndexStatement::kInsert),
            "INSERT INTO \"fts_x\" (\"rowid\", \"title\", \"body\") VALUES (?, ?, ?);");
  EXPECT_EQ(c->writeSql(DizRowIndexStatement::kReplace),
            "INSERT OR REPLACE INTO \"fts_x\" (\"rowid\", \"title\", \"body\") VALUES (?, ?, ?);");
  // The five snippet placeholders come before the MATCH text.
  EXPECT_EQ(c->sql(DizFullTextSearchStatement::kQuerySnippet),
            "SELECT \"rowid\", snippet(\"fts_x\", ?, ?, ?, ?, ?) FROM \"fts_x\" WHERE \"fts_x\" MATCH ?;");
  EXPECT_EQ(c->sql(DizFullTextSearchStatement::kRowidQuery),
            "SELECT \"rowid\" FROM \"fts_x\" WHERE \"rowid\" = ? AND \"fts_x\" MATCH ?;");
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    // Statements are fetched inside a read transaction. Insert has the rowid plus two columns, so
    // three parameters.
    EXPECT_EQ(sqlite3_bind_parameter_count(c->writeStatement(DizRowIndexStatement::kInsert).get()), 3);
    // The rowid query with a snippet has five snippet parameters, the rowid and the MATCH text:
    // seven in all.
    EXPECT_EQ(sqlite3_bind_parameter_count(c->statement(DizFullTextSearchStatement::kRowidQuerySnippet).get()), 7);
  });

  auto one = DizEvozidizFullTextSearch::make(
      {"only"}, DizEvozidizFullTextSearchHandler::withKeyBlock([](auto&, auto&, auto&) {}));
  registerSearch(one, "one");
  auto c1 = std::dynamic_pointer_cast<DizEvozidizFullTextSearchConnection>(connection->ext("one"));
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    // With one column the insert binds only the rowid and that column.
    EXPECT_EQ(sqlite3_bind_parameter_count(c1->writeStatement(DizRowIndexStatement::kInsert).get()), 2);
  });
}

TEST_F(FullTextSearch, OptionsThatWouldAddAStatementAreRefused) {
  LogCapture log;
  // The tokenize value closes the option list and appends a DROP TABLE. Creating the table fails
  // and registration is refused.
  EXPECT_FALSE(database->registerExtension(
      makeSearch(nullptr, std::nullopt,
                 DizFullTextSearchOptions{{"tokenize", "simple); DROP TABLE \"database2\"; --"}}),
      "bad", connection));
  EXPECT_TRUE(log->contains("Failed creating FTS table"));
  // No FTS table remains and database2 is still listed in sqlite_master, so the appended statement
  // never ran.
  EXPECT_TRUE(sqlOfTable("fts_bad").empty());
  EXPECT_FALSE(sqlOfTable("database2").empty());
}

// A table that cannot be dropped is named by the statement that failed, as an FTS table, in the
// words of the class that failed: the transaction when a new tag rebuilds it, the extension when it
// is unregistered.
TEST_F(FullTextSearch, DropFailuresNameTheFtsTableAndTheStatement) {
  // A row and a search tagged 1 are stored, then the database is reopened, so the next
  // registration compares its tag with the stored one.
  putNotes({{"a", note("apple", "red")}});
  registerSearch(makeSearch(nullptr, std::string("1")));
  connection.reset();
  closeDatabase(database);
  database = DizEvozidiz::create(path);
  connection = database->newConnection();
  {
    LogCapture log;
    // Refusing the DROP of this virtual table makes the rebuild for tag 2 fail. 23 in the message
    // is SQLITE_AUTH, and the text after it is SQLite's own.
    diztest::RefuseSql refuse(*connection, SQLITE_DROP_VTABLE, "fts_fts");
    EXPECT_FALSE(database->registerExtension(makeSearch(nullptr, std::string("2")), "fts", connection));
    EXPECT_TRUE(
        log->contains("DizEvozidizFullTextSearchTransaction: dropTable - Failed dropping FTS table "
                      "(DROP TABLE IF EXISTS \"fts_fts\";): 23 not authorized"));
  }
  // Registering with tag 1 succeeds, so the unregistration below has a table to drop.
  registerSearch(makeSearch(nullptr, std::string("1")));
  LogCapture log;
  diztest::RefuseSql refuse(*connection, SQLITE_DROP_VTABLE, "fts_fts");
  // Unregistering tries to drop the table; with the refusal still in place, the extension logs the
  // failure under its own name.
  database->unregisterExtensionWithName("fts", connection);
  EXPECT_TRUE(
      log->contains("DizEvozidizFullTextSearch: dropTablesForRegisteredName:withTransaction:wasPersistent: - "
                    "Failed dropping FTS table (DROP TABLE IF EXISTS \"fts_fts\";): 23 not authorized"));
}

// Queries beyond the bounds never reach SQLite, whose FTS4 parser would hold the connection's
// queue far longer than the query is long (seconds for some ten thousand terms).
// Full-text search names its statements in its own words, not in the other row indexes'.
TEST_F(FullTextSearch, StatementFailuresNameTheSearchsUnitsAndStatements) {
  registerSearch(makeSearch());
  // Write failures of the index over notes must be logged with the class and statement names
  // listed here.
  diztest::expectRowIndexWriteFailuresNamed(
      connection, DizEvozidizFullTextSearch::tableNameForRegisteredName("fts"), "notes", note("title", "body"),
      {"DizEvozidizFullTextSearchConnection", "DizEvozidizFullTextSearchTransaction", "insertRowidStatement",
       "setRowidStatement", "removeRowidStatement"});
  // The queries too.
  LogCapture log;
  {
    // Denying reads of the FTS table makes preparing the query fail, so no keys come back.
    diztest::RefuseSql refuse(*connection, SQLITE_READ, DizEvozidizFullTextSearch::tableNameForRegisteredName("fts"));
    EXPECT_TRUE(keysMatching("title").empty());
  }
  const auto messages = log->messages();
  ASSERT_FALSE(messages.empty());
  // rfind at position 0 is a prefix test: the first message must start with this text, whatever
  // SQLite adds after the code.
  EXPECT_EQ(messages.front().rfind(
                "DizEvozidizFullTextSearchConnection: queryStatement: Error creating prepared statement: 23 ", 0),
            0u)
      << messages.front();
}

TEST_F(FullTextSearch, QueriesBeyondTheBoundsAreRefusedWithTheReason) {
  putNotes({{"a", note("apple", "red")}, {"b", note("banana", "yellow")}});
  registerSearch(makeSearch());
  using T = DizEvozidizFullTextSearchTransaction;
  // "apple OR t1 OR t2 ..." with `terms` terms in all, each ending in `suffix`.
  auto appleOr = [](std::size_t terms, const std::string& suffix = "") {
    // appleOr(3) gives apple OR t1 OR t2, which is three terms since the ORs are not counted.
    std::string query = "apple";
    for (std::size_t i = 1; i < terms; ++i) query += " OR t" + std::to_string(i) + suffix;
    return query;
  };
  std::string phrase = "\"apple";
  // apple plus kMaxQueryTerms quoted words makes one term over the limit, because each word of a
  // phrase counts.
  for (std::size_t i = 1; i <= T::kMaxQueryTerms; ++i) phrase += " w" + std::to_string(i);
  phrase += "\"";
  // kMaxQueryTerms + 1 is the count both over-limit term cases must report; the message fixes the
  // limit at 256.
  const std::string tooManyTerms = std::to_string(T::kMaxQueryTerms + 1) + " terms, more than the 256 allowed";
  // Twenty thousand terms also pass the byte bound, and the byte reason is the one expected, so
  // bytes are checked before terms.
  const std::string huge = appleOr(20000);
  // apple, a space and kMaxQueryBytes x's give 6 + 16384 = 16390 bytes. That is one term too long
  // for the byte bound rather than too many terms.
  const std::string longTerm = "apple " + std::string(T::kMaxQueryBytes, 'x');
  const struct {
    const char* label;
    std::string query;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"as many terms as allowed (the ORs are no terms)", appleOr(T::kMaxQueryTerms), std::nullopt},
      {"a prefix", "appl*", std::nullopt},
      {"one term more", appleOr(T::kMaxQueryTerms + 1), tooManyTerms},
      {"every word of a phrase counts", phrase, tooManyTerms},
      {"1,000 prefix terms", appleOr(1000, "*"), "1000 terms, more than the 256 allowed"},
      {"20,000 terms", huge, std::to_string(huge.size()) + " bytes, more than the 16384 allowed"},
      {"one term too long", longTerm, "16390 bytes, more than the 16384 allowed"},
  };
  // Each case runs both the key enumeration and rowidMatches on row a, whose title is apple, so an
  // accepted query finds exactly a.
  for (const auto& c : cases) {
    LogCapture log;
    bool ran = false, matched = false;
    std::set<std::string> keys;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto fts = ftsIn(t);
      ran =
          fts->enumerateKeysMatching(c.query, [&](const std::string&, const std::string& k, bool&) { keys.insert(k); });
      std::int64_t rowid = 0;
      ASSERT_TRUE(t.getRowid(&rowid, "a", "notes"));
      matched = fts->rowidMatches(rowid, c.query);
    });
    EXPECT_EQ(ran, !c.refusal) << c.label;
    // A refused query runs no block and matches nothing. Both methods log the same reason, which
    // queryBoundsFailure also returns on its own.
    if (c.refusal) {
      EXPECT_TRUE(keys.empty()) << c.label;
      EXPECT_FALSE(matched) << c.label;
      EXPECT_TRUE(log->contains("enumerateRowidsMatching:usingBlock: - Query refused: " + *c.refusal)) << c.label;
      EXPECT_TRUE(log->contains("rowid:matches: - Query refused: " + *c.refusal)) << c.label;
      EXPECT_EQ(T::queryBoundsFailure(c.query), c.refusal) << c.label;
    } else {
      EXPECT_EQ(keys, std::set<std::string>{"a"}) << c.label;
      EXPECT_TRUE(matched) << c.label;
      EXPECT_EQ(T::queryBoundsFailure(c.query), std::nullopt) << c.label;
    }
  }
}

// A long search can be stopped while SQLite is still looking for its matches, in a read
// transaction (matches handed out as found) as in a read-write one (matches read first).
TEST_F(FullTextSearch, AnEnumerationStopsWhileSqliteSearchesOnceItsCheckSaysSo) {
  // Ten thousand notes all match fruit, so SQLite has enough work during which the check is asked.
  constexpr int kRows = 10000;
  std::map<std::string, Value> notes;
  for (int i = 0; i < kRows; ++i) notes["n" + std::to_string(i)] = note("fruit", "ripe fruit " + std::to_string(i));
  putNotes(notes);
  registerSearch(makeSearch());
  for (const bool readWrite : {false, true}) {
    const char* label = readWrite ? "read-write" : "read";
    LogCapture log;
    int checks = 0, rows = 0;
    bool ran = true;
    auto search = [&](DizEvozidizReadTransaction& t, bool stop) {
      checks = rows = 0;
      // The third block is the stop check: returning true ends the enumeration, which then returns
      // false.
      ran = ftsIn(t)->enumerateRowidsMatching(
          "fruit", [&](std::int64_t, bool&) { ++rows; },
          [&] {
            ++checks;
            return stop;
          });
    };
    // The same search runs in a read transaction and in a read-write one, since the two hand out
    // matches differently.
    auto runSearch = [&](bool stop) {
      if (readWrite)
        ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) { search(t, stop); }));
      else
        connection->readWithBlock([&](DizEvozidizReadTransaction& t) { search(t, stop); });
    };
    // Stopping at the first check: it runs once and not every row is delivered.
    runSearch(true);
    EXPECT_FALSE(ran) << label;
    EXPECT_EQ(checks, 1) << label;
    EXPECT_LT(rows, kRows) << label;
    if (readWrite) {
      EXPECT_EQ(rows, 0) << label << ": no block runs before all matches are read";
    }
    // A stop asked for is not logged as an SQLite step error.
    EXPECT_FALSE(log->contains("sqlite_step error")) << label << ": a requested stop is no failure";
    // Without a stop every row arrives and the check is asked more than once.
    runSearch(false);
    EXPECT_TRUE(ran) << label;
    EXPECT_EQ(rows, kRows) << label;
    EXPECT_GT(checks, 1) << label << ": asked all along the search";
  }
}

TEST_F(FullTextSearch, QueriesFindTheirRowsWithSnippets) {
  // other is not a dictionary, so it is never indexed. title-only has an empty body, but its title
  // is indexed.
  putNotes({{"greet", note("greeting", "hello world")},
            {"walk", note("morning", "a long walk in the park with the dog")},
            {"dog", note("the dog", "the dog sleeps")},
            {"title-only", note("hello there", "")},
            {"other", Value("not a note")}});
  registerSearch(makeSearch());
  const struct {
    const char* label;
    std::string query;
    std::map<std::string, std::string> snippets;  // key -> default snippet
  } cases[] = {
      {"one word over both columns", "hello", {{"greet", "<b>hello</b> world"}, {"title-only", "<b>hello</b> there"}}},
      {"a word of one row", "park", {{"walk", "a long walk in the <b>park</b> with the dog"}}},
      {"a column filter", "title:dog", {{"dog", "the <b>dog</b>"}}},
      {"a phrase", "\"walk in\"", {{"walk", "a long <b>walk</b> <b>in</b> the park with the dog"}}},
      {"a prefix", "mor*", {{"walk", "<b>morning</b>"}}},
      {"AND of two words", "dog sleeps", {{"dog", "the <b>dog</b> <b>sleeps</b>"}}},
      {"OR",
       "sleeps OR park",
       {{"dog", "the dog <b>sleeps</b>"}, {"walk", "a long walk in the <b>park</b> with the dog"}}},
      {"no match", "cat", {}},
  };
  // Each query must find exactly the keys that have expected snippets. With null options, each
  // snippet uses <b> marks and shows the column that matched.
  for (const auto& c : cases) {
    std::set<std::string> keys;
    for (const auto& [k, s] : c.snippets) keys.insert(k);
    EXPECT_EQ(keysMatching(c.query), keys) << c.label;
    EXPECT_EQ(snippetsMatching(c.query, nullptr), c.snippets) << c.label;
  }
  // The snippet is restricted to title. greet matches hello only in its body, so its snippet is
  // its unmarked title, while title-only gets the bracket marks.
  DizEvozidizFullTextSearchSnippetOptions brackets;
  brackets.setStartMatchText("[");
  brackets.setEndMatchText("]");
  brackets.setColumnName("title");
  EXPECT_EQ(snippetsMatching("hello", &brackets),
            (std::map<std::string, std::string>{{"greet", "greeting"}, {"title-only", "[hello] there"}}));
}

TEST_F(FullTextSearch, ASnippetColumnThatIsNoColumnWarnsAndUsesEveryColumn) {
  putNotes({{"greet", note("x", "hello world")}});
  registerSearch(makeSearch());
  DizEvozidizFullTextSearchSnippetOptions options;
  // nope is not one of the search's columns, so a warning is logged and the snippet falls back to
  // every column, here the body match.
  options.setColumnName("nope");
  LogCapture log;
  EXPECT_EQ(snippetsMatching("hello", &options), (std::map<std::string, std::string>{{"greet", "<b>hello</b> world"}}));
  EXPECT_TRUE(log->contains("Invalid snippet option: columnName(nope) not found"));
}

TEST_F(FullTextSearch, EmptyBadAndLongQueries) {
  putNotes({{"greet", note("hello", "hello world")}});
  registerSearch(makeSearch());
  // hello OR plus 5000 z's makes 5009 bytes: above 4096, under the 16384-byte bound, and only two
  // terms.
  const std::string longQuery = "hello OR " + std::string(5000, 'z');
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto fts = ftsIn(t);
    std::int64_t rowid = 0;
    ASSERT_TRUE(t.getRowid(&rowid, "greet", "notes"));
    int calls = 0;
    // An empty query runs nothing and fails. Both rowidMatches forms refuse it, the snippet form
    // with nullopt.
    EXPECT_FALSE(fts->enumerateRowidsMatching("", [&](std::int64_t, bool&) { ++calls; }));
    EXPECT_FALSE(fts->rowidMatches(rowid, ""));
    EXPECT_EQ(fts->rowidMatches(rowid, "", nullptr), std::nullopt);
    LogCapture log;
    // An unbalanced quote is a syntax error that only SQLite finds. It is logged as a step error
    // and no block runs.
    EXPECT_FALSE(fts->enumerateRowidsMatching("\"unbalanced", [&](std::int64_t, bool&) { ++calls; }));
    EXPECT_TRUE(log->contains("sqlite_step error"));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fts->enumerateRowidsMatching(longQuery, [&](std::int64_t, bool&) { ++calls; }));
    EXPECT_EQ(calls, 1) << "a query above 4096 bytes works as a short one";
    EXPECT_TRUE(fts->rowidMatches(rowid, longQuery));
    EXPECT_FALSE(fts->rowidMatches(rowid, "cat"));
    // The form taking options returns the row's snippet, here with the default marks since the
    // options are null.
    EXPECT_EQ(fts->rowidMatches(rowid, "world", nullptr), "hello <b>world</b>");
    DizEvozidizFullTextSearchSnippetOptions bigMarks;
    bigMarks.setStartMatchText(std::string(5000, '<'));
    // A 5000-character start mark is used in full; the end mark stays the default </b>.
    EXPECT_EQ(fts->rowidMatches(rowid, "world", &bigMarks), "hello " + std::string(5000, '<') + "world</b>");
  });
}

TEST_F(FullTextSearch, UpdatesReplacesAndRemovalsAreReflected) {
  // The search is registered before any note exists, so every entry comes from writes rather than
  // from a rebuild.
  registerSearch(makeSearch());
  putNotes({{"a", note("apple", "red fruit")}, {"b", note("banana", "yellow fruit")}, {"c", note("cherry", "red")}});
  EXPECT_EQ(keysMatching("red"), (std::set<std::string>{"a", "c"}));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(note("apple", "green fruit"), "a", "notes");
    t.replaceObject(note("banana", "red now"), "b", "notes");
    t.removeObjectForKey("c", "notes");
  }));
  // a now says green, b says red and c is gone, so only b matches red.
  EXPECT_EQ(keysMatching("red"), (std::set<std::string>{"b"}));
  EXPECT_EQ(keysMatching("green"), (std::set<std::string>{"a"}));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectsForKeys({"a", "b"}, "notes");
  }));
  EXPECT_TRUE(keysMatching("fruit OR red").empty());
  // Removing the last rows leaves the FTS table itself empty, not merely unmatched.
  EXPECT_EQ(storedEntries(), 0);
  putNotes({{"d", note("date", "sweet")}, {"e", note("elder", "flower")}});
  // Clearing all collections empties the FTS table as well.
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  EXPECT_EQ(storedEntries(), 0);
}

// A row whose handler sets nothing is not indexed; an update after which the handler sets nothing
// must take the row's old text out, or the row keeps matching text it no longer has.
TEST_F(FullTextSearch, AnUpdateThatSetsNoColumnRemovesTheOldEntry) {
  registerSearch(makeSearch());
  putNotes({{"a", note("apple", "red")}, {"plain", Value("no text")}});
  // plain is a string, so the handler sets no column and it gets no entry; the one entry is for a.
  EXPECT_EQ(storedEntries(), 1);
  const struct {
    const char* label;
    std::function<void(DizEvozidizReadWriteTransaction&)> write;
  } cases[] = {
      {"set", [](auto& t) { t.setObject(Value("just a string"), "a", "notes"); }},
      {"replace", [](auto& t) { t.replaceObject(Value(42), "a", "notes"); }},
  };
  // Each case first writes a back with text, then a value without text. The old entry must be gone
  // both by query and by count.
  for (const auto& c : cases) {
    putNotes({{"a", note("apple", "red")}});
    ASSERT_EQ(keysMatching("red"), std::set<std::string>{"a"}) << c.label;
    ASSERT_TRUE(connection->readWriteWithBlock(c.write)) << c.label;
    EXPECT_TRUE(keysMatching("red OR apple").empty()) << c.label;
    EXPECT_EQ(storedEntries(), 0) << c.label;
  }
}

TEST_F(FullTextSearch, TouchesRerunTheHandlerOnlyWithTheirBits) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Only object modifications run this handler.
  auto objectOnly = DizEvozidizFullTextSearchHandler::withOptionsObjectBlock(
      DizBlockInvokeOnObjectModified,
      [calls](DizFullTextSearchValues& values, const std::string&, const std::string&, const Value& object) {
        ++*calls;
        if (object.isDictionary()) values["title"] = object["title"].asString();
      });
  registerSearch(DizEvozidizFullTextSearch::make({"title"}, objectOnly));
  putNotes({{"a", note("apple", "")}});
  *calls = 0;
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.touchObjectForKey("a", "notes");
    t.touchRowForKey("a", "notes");
    t.replaceMetadata(Value("m"), "a", "notes");
  }));
  // None of the three writes above counts as an object modification, so the handler never ran.
  EXPECT_EQ(*calls, 0);
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.replaceObject(note("avocado", ""), "a", "notes"); }));
  // Replacing the object runs the handler once, and the new title becomes searchable.
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(keysMatching("avocado"), std::set<std::string>{"a"});
}

TEST_F(FullTextSearch, RegisteringAgainRebuildsOnlyForAnotherTag) {
  putNotes({{"a", note("apple", "red")}, {"b", note("banana", "yellow")}});
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Reopening drops all registrations, so each call registers the search again and compares its
  // tag with the one stored.
  auto reopenAndRegister = [&](std::optional<std::string> tag) {
    connection.reset();
    closeDatabase(database);
    database = DizEvozidiz::create(path);
    connection = database->newConnection();
    *calls = 0;
    registerSearch(makeSearch(calls, std::move(tag)));
  };
  registerSearch(makeSearch(calls));
  // The first registration indexes both notes, one handler call each.
  EXPECT_EQ(*calls, 2);
  const struct {
    const char* label;
    std::optional<std::string> tag;
    int handlerCalls;
  } cases[] = {
      {"no tag again (nil is \"\")", "", 0},
      {"a new tag", "2", 2},
      {"the same tag", "2", 0},
  };
  // Cases run in order on the same file, each comparing its tag with the one the previous case
  // stored. So 2 after 2 rebuilds nothing, and a rebuild calls the handler once per note.
  for (const auto& c : cases) {
    reopenAndRegister(c.tag);
    EXPECT_EQ(*calls, c.handlerCalls) << c.label;
    EXPECT_EQ(keysMatching("red"), std::set<std::string>{"a"}) << c.label;
  }
  // A tag stored by an older release as a number: its decimal text equal to the tag is no change.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // The string tag is removed and an integer 7 is stored under version, as the older form.
    t.removeValueForKey("versionTag", "fts");
    t.setIntValue(7, "version", "fts");
  }));
  // Tag 7 equals the stored number's decimal text, so no rebuild happens.
  reopenAndRegister("7");
  EXPECT_EQ(*calls, 0);
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // The tag is now stored as the string versionTag, and the integer entry is gone.
    EXPECT_EQ(t.stringValueForKey("versionTag", "fts"), "7");
    EXPECT_FALSE(t.getIntValue(nullptr, "version", "fts"));
  });
}

TEST_F(FullTextSearch, ABlockThatWritesMustStop) {
  registerSearch(makeSearch());
  putNotes({{"a", note("apple", "fruit")}, {"b", note("banana", "fruit")}, {"c", note("cherry", "fruit")}});
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    int seen = 0;
    // Writing inside the enumeration without setting stop throws platform::Exception right after
    // that block.
    EXPECT_THROW((void)ftsIn(t)->enumerateKeysMatching("fruit",
                                                       [&](const std::string&, const std::string& k, bool&) {
                                                         ++seen;
                                                         t.setObject(note(k, "vegetable"), k, "notes");
                                                       }),
                 platform::Exception);
    // One block ran before the throw. The exception is caught here, so the transaction still
    // commits.
    EXPECT_EQ(seen, 1);
    seen = 0;
    // Setting stop in the same block that writes ends the enumeration without a throw, and it
    // returns false.
    EXPECT_FALSE(ftsIn(t)->enumerateKeysMatching("fruit", [&](const std::string&, const std::string& k, bool& stop) {
      ++seen;
      t.setObject(note(k, "vegetable"), k, "notes");
      stop = true;
    }));
    EXPECT_EQ(seen, 1);
  }));
  // Each enumeration rewrote one key. The first rewrite removed that key's fruit text, so the
  // second enumeration found another key: two vegetables in all.
  EXPECT_EQ(keysMatching("vegetable").size(), 2u);
}

}  // namespace
