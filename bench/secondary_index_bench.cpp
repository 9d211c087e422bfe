// Secondary index queries on 100,000 indexed rows beside the same SQL run directly on the index
// table through a plain SQLite handle (a prepared statement, bound and reset per query), in the
// same run:
//   Lookup: the rowids of rows with one score ("WHERE score = ?", one or two rows).
//   Count:  rows with one state ("WHERE state = ?", about 20,000 of 100,000), COUNT(*).
// Goal: each at least 0.8x the direct SQL.

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"
#include "bench/support/compare.h"
#include "bench/support/store_support.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;
using zorvel::bench::passThrough;
using zorvel::test::TempDir;

constexpr int kRows = 100000;

// Objects are 16 bytes: state (int64), score (int64).
struct Store {
  // The store lives in a temporary folder, and the direct SQLite handle in BM_DirectSql opens the
  // same store.sqlite file inside it.
  TempDir dir{"zorvel-store-bench"};
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  bool ok = false;

  Store() {
    database = DizEvozidiz::create(dir.file("store.sqlite"), passThrough());
    connection = database->newConnection();
    DizEvozidizSecondaryIndexSetup setup;
    if (!setup.addColumn("state", DizSecondaryIndexTypeInteger) ||
        !setup.addColumn("score", DizSecondaryIndexTypeInteger))
      throw std::logic_error("the benchmark's index columns were refused");
    auto handler = DizEvozidizSecondaryIndexHandler::withObjectBlock(
        [](DizEvozidizReadTransaction&, DizSecondaryIndexValues& values, const std::string&, const std::string&,
           const Value& object) {
          std::int64_t fields[2] = {0, 0};
          // An object shorter than the 16 bytes read below returns without setting either column,
          // so the handler never reads past its data.
          if (object.asData().size() < sizeof fields) return;
          std::memcpy(fields, object.asData().data(), sizeof fields);
          values["state"] = fields[0];
          values["score"] = fields[1];
        });
    // A refused column throws above, but a failed registration only clears ok, and both benchmarks
    // then skip with an error instead of running.
    ok = database->registerExtension(DizEvozidizSecondaryIndex::make(setup, handler), "events_index", connection);
    std::mt19937_64 rng(3);
    zorvel::bench::requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < kRows; ++i) {
        // State falls in 0..4, so one value matches about 20,000 of 100,000 rows. Score is drawn
        // from 0..99,999 for 100,000 rows, so one value matches about one row.
        std::int64_t fields[2] = {static_cast<std::int64_t>(rng() % 5), static_cast<std::int64_t>(rng() % kRows)};
        platform::Bytes bytes(sizeof fields);
        std::memcpy(bytes.data(), fields, sizeof fields);
        t.setObject(Value(std::move(bytes)), "key-" + std::to_string(i), "events");
      }
    }));
  }
};

// A single store is built lazily by whichever benchmark runs first, so the index and direct SQL
// sides read the same data.
std::unique_ptr<Store> store;
Store& theStore() {
  if (!store) store = std::make_unique<Store>();
  return *store;
}

// range(0): 0 lookup, 1 count.
void BM_Index(benchmark::State& state) {
  Store& s = theStore();
  if (!s.ok) return state.SkipWithError("registering the index failed");
  const bool count = state.range(0) == 1;
  // BM_DirectSql also uses seed 9 and draws once per iteration, so both sides query the same
  // sequence of values.
  std::mt19937 rng(9);
  bool failed = false;
  // Every timed iteration runs inside this one read transaction; the direct side matches it with
  // its own BEGIN and COMMIT.
  s.connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // If the extension is missing, or is not a secondary-index transaction, the cast yields null
    // and the benchmark is marked failed.
    auto index = std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(t.ext("events_index"));
    if (!index) {
      failed = true;
      return;
    }
    std::int64_t sink = 0;
    for (auto _ : state) {
      if (count) {
        std::uint64_t n = 0;
        // A failed query marks the run failed but the loop goes on, so the iteration count stays
        // what the framework asked for.
        if (!index->getNumberOfRows(&n,
                                    DizEvozidizQuery::queryWithFormat("WHERE state = ?", static_cast<int>(rng() % 5))))
          failed = true;
        sink += static_cast<std::int64_t>(n);
      } else {
        auto q = DizEvozidizQuery::queryWithFormat("WHERE score = ?", static_cast<int>(rng() % kRows));
        // Summing the rowids makes the lookup do the same work as the direct side's step loop; the
        // stop flag is left unset, so every match is visited.
        if (!index->enumerateRowidsMatchingQuery(q, [&](std::int64_t rowid, bool&) { sink += rowid; })) failed = true;
      }
    }
    // Keeping sink observable stops the compiler from discarding the queries whose results feed
    // it.
    benchmark::DoNotOptimize(sink);
  });
  if (failed) state.SkipWithError("a query failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Index)->ArgName("count")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DirectSql(benchmark::State& state) {
  Store& s = theStore();
  if (!s.ok) return state.SkipWithError("registering the index failed");
  const bool count = state.range(0) == 1;
  sqlite3* db = nullptr;
  // SQLite may return a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open_v2(s.dir.file("store.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("the direct handle did not open");
  }
  // The count query yields one row per step and the lookup yields one row per match; either way
  // column 0 is summed into sink.
  const char* sql = count ? "SELECT COUNT(*) AS NumberOfRows FROM \"secondaryIndex_events_index\" WHERE state = ?;"
                          : "SELECT \"rowid\" FROM \"secondaryIndex_events_index\" WHERE score = ?;";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("the direct statement did not prepare");
  }
  std::mt19937 rng(9);
  std::int64_t sink = 0;
  // One read transaction, as the index's; a step that ends in anything but SQLITE_DONE fails the
  // baseline, as a failed query fails the index's side.
  bool failed = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK;
  for (auto _ : state) {
    // Both values are cast to int as on the index side, so identical numbers are bound.
    sqlite3_bind_int64(stmt, 1, count ? static_cast<int>(rng() % 5) : static_cast<int>(rng() % kRows));
    int status;
    while ((status = sqlite3_step(stmt)) == SQLITE_ROW) sink += sqlite3_column_int64(stmt, 0);
    if (status != SQLITE_DONE) failed = true;
    sqlite3_clear_bindings(stmt);
    // Resetting after each run lets the prepared statement be stepped again with the next binding.
    sqlite3_reset(stmt);
  }
  // COMMIT only ends the read transaction, so its result is not checked.
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  benchmark::DoNotOptimize(sink);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (failed) return state.SkipWithError("a direct query failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSql)->ArgName("count")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int result = zorvel::bench::runAndCompare(
      argc, argv,
      {{"BM_Index/count:0", "BM_DirectSql/count:0", 0.8}, {"BM_Index/count:1", "BM_DirectSql/count:1", 0.8}});
  // The shared store is released only after every benchmark and comparison has finished with it.
  store.reset();
  return result;
}
