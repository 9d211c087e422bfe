// The full-text search extension beside the same FTS4 statements run directly on SQLite, measured in
// the same run:
//   Indexing: 100,000 short documents (five words each) written in one read-write transaction of
//             the store, which stores each row and indexes its text; the baseline runs the store's
//             own SQL on a file with the store's schema (rowid lookup, row insert, the extension's
//             FTS insert, the commit counter) in one SQL transaction. Each side starts from emptied
//             tables and a checkpointed WAL: the baseline checkpoints as it deletes, the store in the
//             background, which the untimed part waits for (so that neither side's timed writes run
//             beside the other's clean-up).
//   Queries:  1,000 one-word MATCH queries over those documents per iteration, every matching rowid
//             read; the baseline steps the extension's query statement on a plain handle.
// Goal: each at least 0.8x the direct SQL. Real time: the store works on its own queues.

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"
#include "bench/support/compare.h"
#include "bench/support/raw_sqlite.h"
#include "bench/support/store_support.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;
using zorvel::bench::RawSqlite;
using zorvel::bench::requireSuccess;
using zorvel::bench::runGuarded;
using zorvel::test::TempDir;

constexpr int kDocuments = 100000;
constexpr int kWords = 2000;
constexpr int kQueriesPerIteration = 1000;
constexpr const char* kCollection = "docs";

std::string word(std::uint64_t n) { return "w" + std::to_string(n % kWords); }

struct Corpus {
  std::vector<std::string> keys;
  std::vector<platform::Bytes> texts;
  std::vector<std::string> queries;
  Corpus() {
    std::mt19937_64 rng(17);
    for (int i = 0; i < kDocuments; ++i) {
      keys.push_back("doc-" + std::to_string(i));
      std::string text;
      for (int w = 0; w < 5; ++w) text += (w ? " " : "") + word(rng());
      texts.emplace_back(text.begin(), text.end());
    }
    for (int q = 0; q < kQueriesPerIteration; ++q) queries.push_back(word(rng()));
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

DizEvozidizFullTextSearchPtr makeSearch() {
  return DizEvozidizFullTextSearch::make(
      {"text"}, DizEvozidizFullTextSearchHandler::withObjectBlock(
                    [](DizFullTextSearchValues& values, const std::string&, const std::string&, const Value& object) {
                      const platform::Bytes& b = object.asData();
                      values["text"].assign(b.begin(), b.end());
                    }));
}

struct Store {
  TempDir dir{"zorvel-fts-bench"};
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  explicit Store(const std::string& file = "store.sqlite") {
    database = DizEvozidiz::create(dir.file(file), zorvel::bench::passThrough());
    if (!database) throw std::runtime_error("cannot create the store");
    connection = database->newConnection();
    requireSuccess(database->registerExtension(makeSearch(), "fts", connection));
  }
  // Returns once every frame of the WAL is checkpointed: the store's background checkpoint has
  // run, or a plain handle did the work (waiting while the store's checkpoint holds the lock).
  void settle(const std::string& file = "store.sqlite") {
    RawSqlite db(dir.file(file));
    for (;;) {
      int frames = -1, checkpointed = -1;
      const int status =
          sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &checkpointed);
      if (status == SQLITE_OK && frames == checkpointed) return;
      if (status != SQLITE_OK && status != SQLITE_BUSY) throw std::runtime_error("cannot checkpoint the store");
      usleep(1000);
    }
  }
  void fill() {
    const Corpus& c = corpus();
    requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < kDocuments; ++i) t.setObject(Value(c.texts[i]), c.keys[i], kCollection);
    }));
  }
};

// ---- Indexing ----

void BM_StoreIndexing(benchmark::State& state) {
  runGuarded(state, [&] {
    Store store;
    store.settle();
    for (auto _ : state) {
      store.fill();
      state.PauseTiming();
      requireSuccess(store.connection->readWriteWithBlock(
          [](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
      zorvel::bench::deliverMainQueue();
      store.settle();
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_StoreIndexing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DirectIndexing(benchmark::State& state) {
  runGuarded(state, [&] {
    // The store's schema and FTS table, made by the store (which stays idle from here on).
    Store made("direct.sqlite");
    RawSqlite db(made.dir.file("direct.sqlite"));
    db.exec("PRAGMA journal_mode = WAL;");
    auto getRowid = db.prepare(R"(SELECT "rowid" FROM "database2" WHERE "collection" = ? AND "key" = ?;)");
    auto insert =
        db.prepare(R"(INSERT INTO "database2" ("collection", "key", "data", "metadata") VALUES (?, ?, ?, ?);)");
    auto index = db.prepare(R"(INSERT INTO "fts_fts" ("rowid", "text") VALUES (?, ?);)");
    auto counter = db.prepare(R"(INSERT OR REPLACE INTO "diz2" ("extension", "key", "data") VALUES (?, ?, ?);)");
    const Corpus& c = corpus();
    std::int64_t commits = 1000;
    for (auto _ : state) {
      db.exec("BEGIN TRANSACTION;");
      for (int i = 0; i < kDocuments; ++i) {
        getRowid.bind(1, kCollection).bind(2, c.keys[i]);
        if (getRowid.step()) throw std::runtime_error("a document is already stored");
        getRowid.reset();
        insert.bind(1, kCollection).bind(2, c.keys[i]).bind(3, c.texts[i]).bindNull(4).run();
        const std::string_view text(reinterpret_cast<const char*>(c.texts[i].data()), c.texts[i].size());
        index.bind(1, db.lastInsertRowid()).bind(2, text).run();
      }
      counter.bind(1, "").bind(2, "snapshot").bind(3, ++commits).run();
      db.exec("COMMIT TRANSACTION;");
      state.PauseTiming();
      db.exec("DELETE FROM \"database2\"; DELETE FROM \"fts_fts\";");
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_DirectIndexing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- Queries ----

std::unique_ptr<Store> filled;
Store& filledStore() {
  if (!filled) {
    filled = std::make_unique<Store>();
    filled->fill();
  }
  return *filled;
}

void BM_StoreQueries(benchmark::State& state) {
  runGuarded(state, [&] {
    Store& s = filledStore();
    const Corpus& c = corpus();
    std::int64_t sink = 0, matches = 0;
    bool failed = false;
    s.connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto fts = std::dynamic_pointer_cast<DizEvozidizFullTextSearchTransaction>(t.ext("fts"));
      if (!fts) throw std::runtime_error("no full-text search in the transaction");
      for (auto _ : state) {
        for (const std::string& q : c.queries) {
          if (!fts->enumerateRowidsMatching(q, [&](std::int64_t rowid, bool&) {
                sink += rowid;
                ++matches;
              }))
            failed = true;
        }
      }
    });
    if (failed || matches == 0) throw std::runtime_error("a query failed or nothing matched");
    benchmark::DoNotOptimize(sink);
  });
  state.SetItemsProcessed(state.iterations() * kQueriesPerIteration);
}
BENCHMARK(BM_StoreQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectQueries(benchmark::State& state) {
  runGuarded(state, [&] {
    Store& s = filledStore();
    RawSqlite db(s.dir.file("store.sqlite"));
    auto query = db.prepare(R"(SELECT "rowid" FROM "fts_fts" WHERE "fts_fts" MATCH ?;)");
    const Corpus& c = corpus();
    std::int64_t sink = 0, matches = 0;
    db.exec("BEGIN;");
    for (auto _ : state) {
      for (const std::string& q : c.queries) {
        query.bind(1, q);
        while (query.step()) {
          sink += query.columnInt64(0);
          ++matches;
        }
        query.reset();
      }
    }
    db.exec("COMMIT;");
    if (matches == 0) throw std::runtime_error("nothing matched");
    benchmark::DoNotOptimize(sink);
  });
  state.SetItemsProcessed(state.iterations() * kQueriesPerIteration);
}
BENCHMARK(BM_DirectQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int result = zorvel::bench::runAndCompare(
      argc, argv,
      {{"BM_StoreIndexing/iterations:2/real_time", "BM_DirectIndexing/iterations:2/real_time", 0.8},
       {"BM_StoreQueries/real_time", "BM_DirectQueries/real_time", 0.8}});
  filled.reset();
  return result;
}
