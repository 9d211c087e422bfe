#pragma once

// A check that the store's row indexes (secondary index, R-tree index, full-text search) share: how
// a failing write of the index's table is named. A write statement that cannot be prepared is
// logged in the unit of the index's connection with the statement's getter, one that fails when it
// runs in the unit of the index's transaction with the same getter, and either fails the read-write
// transaction. The statements are refused through SQLite's authorizer: before their first use they
// cannot be prepared, afterwards their next step fails (setting an authorizer expires them).
//
// Failure: through gtest expectations, in the calling test.
// Threads: the test's thread.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace diztest {

struct RowIndexStatementNames {
  std::string connectionUnit;   // e.g. "DizEvozidizSecondaryIndexConnection"
  std::string transactionUnit;  // e.g. "DizEvozidizSecondaryIndexTransaction"
  // The getters of the statements that write a new row, rewrite an existing one and remove one (an
  // index that writes every row with the same statement names it twice).
  std::string insert, update, remove;
};

// `connection` has the index registered over `table` and has not written to it yet; `value`, stored
// under keys of `collection`, gives the index an entry.
inline void expectRowIndexWriteFailuresNamed(const DizEvozidizConnection::Ptr& connection, const std::string& table,
                                             const std::string& collection, const platform::Value& value,
                                             const RowIndexStatementNames& names) {
  using RW = DizEvozidizReadWriteTransaction;
  auto write = [&](const std::function<void(RW&)>& body) { return connection->readWriteWithBlock(body); };
  auto put = [&](const std::string& key) { return write([&](RW& t) { t.setObject(value, key, collection); }); };
  auto remove = [&](const std::string& key) { return write([&](RW& t) { t.removeObjectForKey(key, collection); }); };
  const std::string unprepared = ": Error creating prepared statement: 23 not authorized";
  auto failedStep = [&](const std::string& getter) {
    return names.transactionUnit + ": Error executing '" + getter + "': 23 not authorized";
  };
  struct Case {
    const char* label;
    int refused;  // 0: nothing is refused, the step only sets up the next
    std::function<bool()> step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a new row, insert not yet prepared", SQLITE_INSERT, [&] { return put("a"); },
       names.connectionUnit + ": " + names.insert + unprepared},
      {"", 0, [&] { return put("a"); }, ""},
      {"an updated row, update not yet prepared (unless new rows use it)", SQLITE_INSERT, [&] { return put("a"); },
       names.update == names.insert ? failedStep(names.update)
                                    : names.connectionUnit + ": " + names.update + unprepared},
      {"a removed row, remove not yet prepared", SQLITE_DELETE, [&] { return remove("a"); },
       names.connectionUnit + ": " + names.remove + unprepared},
      {"a new row, insert failing when it runs", SQLITE_INSERT, [&] { return put("b"); }, failedStep(names.insert)},
      {"", 0, [&] { return remove("a") && put("a"); }, ""},
      {"a removed row, remove failing when it runs", SQLITE_DELETE, [&] { return remove("a"); },
       failedStep(names.remove)},
  };
  for (const Case& c : cases) {
    if (!c.refused) {
      ASSERT_TRUE(c.step()) << "setting up after: " << c.label;
      continue;
    }
    SCOPED_TRACE(c.label);
    LogCapture log;
    {
      RefuseSql refuse(*connection, c.refused, table);
      EXPECT_FALSE(c.step()) << "the transaction committed without the index's write";
    }
    const auto messages = log->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), c.message);
  }
}

}  // namespace diztest
