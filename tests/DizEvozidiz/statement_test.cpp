/*
 * Tests DizEvozidizRunForRowids, which appends a "rowid" IN clause to a statement prefix and runs
 * it over the rowids in chunks no larger than the handle's host parameter limit. It calls a row
 * callback for each result row and a failure callback with whether preparing failed, the status
 * and the statement text. Its return value counts the statements stepped. The fixture caps
 * parameters at 3 and has a trigger that aborts any delete of rowid 5.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizStatementInternal.h"

namespace {

// An in-memory database whose table "t" holds the rowids 1 to 10 and refuses to lose rowid 5.
class RunForRowids : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE t (v INTEGER);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
                           " INSERT INTO t (rowid, v) SELECT i, i * 10 FROM n;"
                           "CREATE TRIGGER keep5 BEFORE DELETE ON t WHEN old.rowid = 5"
                           " BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Three host parameters at most: ten rowids need four statements.
    sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, 3);
  }
  void TearDown() override { sqlite3_close(db_); }

  // Reads the rowids still in t, in ascending order.
  std::vector<std::int64_t> remaining() {
    std::vector<std::int64_t> rowids;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rowid FROM t ORDER BY rowid;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return rowids;
  }

  // Records the failure callback's arguments for comparison.
  struct Failure {
    bool preparing;
    int status;
  };

  sqlite3* db_ = nullptr;
};

TEST_F(RunForRowids, ReadsEveryRowAcrossChunksOfTheParameterLimit) {
  // Ten rowids at three per statement give four statements (3, 3, 3, 1). Rowid 42 matches nothing,
  // but its chunk is still stepped.
  const std::vector<std::int64_t> wanted{1, 2, 3, 4, 6, 7, 8, 9, 10, 42};  // 42 does not exist
  std::vector<std::int64_t> values;
  std::vector<Failure> failures;
  const std::size_t stepped = DizEvozidizRunForRowids(
      db_, "SELECT v FROM t", wanted, [&](sqlite3_stmt* s) { values.push_back(sqlite3_column_int64(s, 0)); },
      [&](bool preparing, int status, const std::string&) {
        failures.push_back({preparing, status});
      });
  EXPECT_EQ(stepped, 4u);
  EXPECT_TRUE(failures.empty());
  // Sorted because the order of rows across chunks is not asserted.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::int64_t>{10, 20, 30, 40, 60, 70, 80, 90, 100}));
}

TEST_F(RunForRowids, AChunkThatFailsWhileSteppingIsReportedAndTheOthersStillRun) {
  std::vector<Failure> failures;
  std::string failedStatement;
  // Chunks are {1,2,3}, {4,5,6}, {7,8,9} and {10}. The second aborts on rowid 5 while stepping; it
  // still counts as stepped, so the total is 4.
  const std::size_t stepped = DizEvozidizRunForRowids(db_, "DELETE FROM t", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
                                                      [&](bool preparing, int status, const std::string& statement) {
                                                        failures.push_back({preparing, status});
                                                        failedStatement = statement;
                                                      });
  EXPECT_EQ(stepped, 4u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_FALSE(failures[0].preparing);
  EXPECT_EQ(failures[0].status, SQLITE_CONSTRAINT);
  EXPECT_EQ(failedStatement, "DELETE FROM t WHERE \"rowid\" IN (?, ?, ?);");
  // The chunk {4, 5, 6} was undone as a whole; every other chunk went through.
  EXPECT_EQ(remaining(), (std::vector<std::int64_t>{4, 5, 6}));
}

TEST_F(RunForRowids, AStatementThatCannotBePreparedEndsTheRunAndNoRowsOrEmptyListsRunNothing) {
  struct Row {
    const char* label;
    std::string prefix;
    std::vector<std::int64_t> rowids;
    std::size_t stepped;
    std::vector<bool> failuresPreparing;
  };
  // The missing table fails at prepare: one report, nothing stepped, although its four rowids span
  // two chunks. An empty list prepares and reports nothing.
  const Row rows[] = {
      {"no such table", "DELETE FROM missing", {1, 2, 3, 4}, 0, {true}},
      {"empty list", "DELETE FROM t", {}, 0, {}},
      {"one rowid", "DELETE FROM t", {7}, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<bool> preparing;
    EXPECT_EQ(DizEvozidizRunForRowids(db_, row.prefix, row.rowids, {},
                                      [&](bool p, int, const std::string&) { preparing.push_back(p); }),
              row.stepped);
    EXPECT_EQ(preparing, row.failuresPreparing);
  }
  // Ten rows minus rowid 7 leaves 9.
  EXPECT_EQ(remaining().size(), 9u);  // only rowid 7 went
}

}  // namespace
