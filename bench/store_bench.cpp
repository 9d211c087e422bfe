// The store's transactions against raw SQLite doing the same work, measured in the same run:
// bulk insert in one read-write transaction, random reads by key with caches off (cold) and on
// (warm), and single-row read-write transactions at full sync and with synchronous=OFF; and the
// store's commit that begins a new generation of its WAL against one that does not; on a 200 MB
// store, a commit after another program opened the file against one without, and the first commit
// after a clean start against a later one. The fair baselines run the store's own SQL with
// prepared statements on a file with the store's schema: a rowid lookup, then an insert or an update
// by rowid, and the commit counter's row. The upsert baseline is kept for context. Real time: the
// store works on its own queues.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "bench/support/compare.h"
#include "bench/support/raw_sqlite.h"
#include "bench/support/store_support.h"
#include "tests/support/database_closing.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;
using zorvel::bench::RawSqlite;
using zorvel::bench::runGuarded;

constexpr int kBulkRows = 100000;
constexpr int kReadRows = 10000;
constexpr int kReadsPerTransaction = 1000;
constexpr int kWarmKeys = 1000;
constexpr const char* kCollection = "bench";

using zorvel::bench::deliverMainQueue;
using zorvel::bench::makeKeys;
using zorvel::bench::passThrough;
using zorvel::test::TempDir;

std::shared_ptr<DizEvozidiz> makeStore(const std::string& path, std::int64_t synchronous = 2) {
  // The store's own account of a failed call reaches standard error.
  static const bool logging = (zorvel::bench::logStoreTroubleToStandardError(), true);
  static_cast<void>(logging);
  DizEvozidizOptions options;
  options.pragmaSynchronous = synchronous;
  auto database = DizEvozidiz::create(path, passThrough(), options);
  if (!database) throw std::runtime_error("cannot create the store at " + path);
  return database;
}

const platform::Bytes kPayload(24, 0x5a);

// kPayload with a counter in front. SQLite skips rewriting a row whose bytes do not change, and a
// commit that dirtied no page neither writes nor syncs the WAL: repeated writes of one payload would
// measure an empty commit.
platform::Bytes payloadFor(std::size_t n) {
  platform::Bytes payload = kPayload;
  for (std::size_t b = 0; b < sizeof(n); ++b) payload[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return payload;
}

// Creates the store's file with its schema and closes it.
const std::string& madeByStore(const std::string& path) {
  makeStore(path);
  return path;
}

// Raw SQLite on a file with the store's schema (made by the store itself) in WAL mode, running the
// store's statements. `synchronous` is the store's option of the same name (2: SQLite's own FULL).
class RawStore {
 public:
  explicit RawStore(const std::string& path, std::int64_t synchronous = 2) : db_(madeByStore(path)) {
    db_.exec("PRAGMA journal_mode = WAL;");
    if (synchronous == 0) db_.exec("PRAGMA synchronous = OFF;");
    if (synchronous == 1) db_.exec("PRAGMA synchronous = NORMAL;");
    getRowid_ = db_.prepare(R"(SELECT "rowid" FROM "database2" WHERE "collection" = ? AND "key" = ?;)");
    insert_ = db_.prepare(R"(INSERT INTO "database2" ("collection", "key", "data", "metadata") VALUES (?, ?, ?, ?);)");
    update_ = db_.prepare(R"(UPDATE "database2" SET "data" = ?, "metadata" = ? WHERE "rowid" = ?;)");
    setCounter_ = db_.prepare(R"(INSERT INTO "diz2" ("extension", "key", "data") VALUES (?, ?, ?)
                                 ON CONFLICT ("extension", "key") DO UPDATE SET "data" = excluded."data";)");
    upsert_ = db_.prepare(R"(INSERT INTO "database2" ("collection", "key", "data", "metadata") VALUES (?, ?, ?, ?)
                             ON CONFLICT ("collection", "key") DO UPDATE SET "data" = excluded."data",
                             "metadata" = excluded."metadata";)");
    select_ = db_.prepare(R"(SELECT "rowid", "data" FROM "database2" WHERE "collection" = ? AND "key" = ?;)");
  }

  void exec(const char* sql) { db_.exec(sql); }

  // The store's setObject: rowid lookup, then update by rowid or insert.
  void put(const std::string& key, const platform::Bytes& payload = kPayload) {
    getRowid_.bind(1, kCollection).bind(2, key);
    const bool found = getRowid_.step();
    const std::int64_t rowid = found ? getRowid_.columnInt64(0) : 0;
    getRowid_.reset();
    if (found) {
      update_.bind(1, payload).bindNull(2).bind(3, rowid).run();
    } else {
      insert_.bind(1, kCollection).bind(2, key).bind(3, payload).bindNull(4).run();
    }
  }
  // The commit counter's row, written once per committing transaction.
  void writeCounter() { setCounter_.bind(1, "").bind(2, "snapshot").bind(3, ++counter_).run(); }

  void upsert(const std::string& key) { upsert_.bind(1, kCollection).bind(2, key).bind(3, kPayload).bindNull(4).run(); }
  platform::Bytes get(const std::string& key) {
    select_.bind(1, kCollection).bind(2, key);
    platform::Bytes result;
    if (select_.step()) {
      const auto bytes = select_.columnBlob(1);
      result.assign(bytes.begin(), bytes.end());
    }
    select_.reset();
    return result;
  }

 private:
  RawSqlite db_;
  RawSqlite::Statement getRowid_, insert_, update_, setCounter_, upsert_, select_;
  std::int64_t counter_ = 0;
};

// ---- Bulk insert ----

void BM_StoreBulkInsert(benchmark::State& state) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    auto database = makeStore(dir.file("store.sqlite"));
    auto connection = database->newConnection();
    const auto keys = makeKeys(kBulkRows);
    const Value object(kPayload);
    for (auto _ : state) {
      zorvel::bench::requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        for (const std::string& key : keys) t.setObject(object, key, kCollection);
      }));
      state.PauseTiming();
      zorvel::bench::requireSuccess(connection->readWriteWithBlock(
          [](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
      deliverMainQueue();
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}
BENCHMARK(BM_StoreBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// `upsert`: one statement a row instead of the store's rowid lookup and insert, for context only.
void runRawBulk(benchmark::State& state, bool upsert) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    RawStore raw(dir.file("raw.sqlite"));
    const auto keys = makeKeys(kBulkRows);
    for (auto _ : state) {
      raw.exec("BEGIN TRANSACTION;");
      for (const std::string& key : keys) upsert ? raw.upsert(key) : raw.put(key);
      if (!upsert) raw.writeCounter();
      raw.exec("COMMIT TRANSACTION;");
      state.PauseTiming();
      raw.exec("DELETE FROM \"database2\";");
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

void BM_RawBulkInsert(benchmark::State& state) { runRawBulk(state, false); }
BENCHMARK(BM_RawBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawBulkUpsert(benchmark::State& state) { runRawBulk(state, true); }
BENCHMARK(BM_RawBulkUpsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Random reads ----

std::vector<int> randomOrder(int count, int range) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, range - 1);
  std::vector<int> order(count);
  for (int& i : order) i = pick(random);
  return order;
}

void runStoreReads(benchmark::State& state, bool caches, int keyRange) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    auto database = makeStore(dir.file("store.sqlite"));
    auto connection = database->newConnection();
    const auto keys = makeKeys(kReadRows);
    zorvel::bench::requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (const std::string& key : keys) t.setObject(Value(kPayload), key, kCollection);
    }));
    connection->setObjectCacheEnabled(caches);
    connection->setMetadataCacheEnabled(caches);
    if (caches) connection->setObjectCacheLimit(0);
    const auto order = randomOrder(kReadsPerTransaction, keyRange);
    for (auto _ : state) {
      connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
        for (int i : order) benchmark::DoNotOptimize(t.objectForKey(keys[i], kCollection));
      });
    }
  });
  state.SetItemsProcessed(state.iterations() * kReadsPerTransaction);
}

void runRawReads(benchmark::State& state, int keyRange) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    RawStore raw(dir.file("raw.sqlite"));
    const auto keys = makeKeys(kReadRows);
    raw.exec("BEGIN TRANSACTION;");
    for (const std::string& key : keys) raw.put(key);
    raw.exec("COMMIT TRANSACTION;");
    const auto order = randomOrder(kReadsPerTransaction, keyRange);
    for (auto _ : state) {
      raw.exec("BEGIN TRANSACTION;");
      for (int i : order) benchmark::DoNotOptimize(raw.get(keys[i]));
      raw.exec("COMMIT TRANSACTION;");
    }
  });
  state.SetItemsProcessed(state.iterations() * kReadsPerTransaction);
}

void BM_StoreReadCold(benchmark::State& state) { runStoreReads(state, false, kReadRows); }
BENCHMARK(BM_StoreReadCold)->UseRealTime();
void BM_RawReadCold(benchmark::State& state) { runRawReads(state, kReadRows); }
BENCHMARK(BM_RawReadCold)->UseRealTime();
void BM_StoreReadWarm(benchmark::State& state) { runStoreReads(state, true, kWarmKeys); }
BENCHMARK(BM_StoreReadWarm)->UseRealTime();
void BM_RawReadWarm(benchmark::State& state) { runRawReads(state, kWarmKeys); }
BENCHMARK(BM_RawReadWarm)->UseRealTime();

// ---- Single-row read-write transactions ----

// How many commits' notifications may wait for the main loop before it runs (outside the timing).
constexpr std::size_t kDeliverEvery = 256;

// Argument: the synchronous option (2: full sync, SQLite's default; 0: OFF).
void BM_StoreSingleRowWrite(benchmark::State& state) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    auto database = makeStore(dir.file("store.sqlite"), state.range(0));
    auto connection = database->newConnection();
    const auto keys = makeKeys(kWarmKeys);
    std::size_t i = 0;
    for (auto _ : state) {
      const Value object(payloadFor(i));
      platform::ErrorPtr error;
      zorvel::bench::requireSuccess(
          connection->readWriteWithBlock(
              [&](DizEvozidizReadWriteTransaction& t) { t.setObject(object, keys[i % keys.size()], kCollection); },
              &error),
          error);
      if (++i % kDeliverEvery == 0) {
        state.PauseTiming();
        deliverMainQueue();
        state.ResumeTiming();
      }
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSingleRowWrite)->Arg(2)->Arg(0)->UseRealTime();

// Both sides write the row and the commit counter in one transaction, with the same synchronous
// setting on the writing handle. Raw SQLite checkpoints by itself every thousand WAL pages; the store
// checkpoints whenever a commit leaves its WAL a quarter of the truncation size full, so that the WAL
// stays small: that pass, and its syncs at full sync, are part of the store's figure.
void BM_RawSingleRowWrite(benchmark::State& state) {
  runGuarded(state, [&] {
    TempDir dir{"zorvel-store-bench"};
    RawStore raw(dir.file("raw.sqlite"), state.range(0));
    const auto keys = makeKeys(kWarmKeys);
    std::size_t i = 0;
    for (auto _ : state) {
      const platform::Bytes payload = payloadFor(i);
      raw.exec("BEGIN TRANSACTION;");
      raw.put(keys[i % keys.size()], payload);
      raw.writeCounter();
      raw.exec("COMMIT TRANSACTION;");
      ++i;
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSingleRowWrite)->Arg(2)->Arg(0)->UseRealTime();

// ---- A commit that begins a new generation of the WAL, on a 100 MB store ----
// Before a new generation's header reaches the WAL the store records beside the file what the file
// held then (the WAL's base), a digest of every page. Each iteration makes a single-row update of a
// store of about 100 MB, with synchronous=OFF so that what the record costs is not hidden behind
// syncs. Argument 1: before it (outside the timing) the store's checkpoint copies the whole WAL into
// the file, as it does between writers, so that the update begins a new generation (checked); 0:
// none does (checked), and the update adds to the WAL's generation. Goal: a commit that begins a
// generation takes at most twice as long as one that does not.

constexpr int kLargeStoreRows = 25000;
constexpr std::size_t kLargeStoreRowBytes = 4000;

// A store file of `rows` rows of kLargeStoreRowBytes each in `dir`, made and closed cleanly.
std::string filledStoreFile(TempDir& dir, const std::string& name, int rows) {
  const std::string file = dir.file(name);
  auto database = makeStore(file, 0);
  auto connection = database->newConnection();
  const std::vector<std::string> keys = makeKeys(rows);
  const platform::Bytes row(kLargeStoreRowBytes, 0x6b);
  platform::ErrorPtr error;
  zorvel::bench::requireSuccess(connection->readWriteWithBlock(
                                    [&](DizEvozidizReadWriteTransaction& t) {
                                      for (const std::string& key : keys) t.setObject(Value(row), key, kCollection);
                                    },
                                    &error),
                                error);
  if (!zorvel::test::releaseUntilClosed(
          database->databasePath(),
          [&] {
            connection.reset();
            database.reset();
          },
          30))
    throw std::runtime_error("the store " + name + " did not close");
  return file;
}

// The file of a store of about 100 MB, made once.
const std::string& largeStoreFile() {
  static TempDir dir{"zorvel-store-bench"};
  static const std::string path = filledStoreFile(dir, "large.sqlite", kLargeStoreRows);
  return path;
}

// The salts of the WAL's current generation (the WAL carries no lock: it may be read directly).
std::string walGeneration(const std::string& path) {
  std::ifstream wal(path + "-wal", std::ios::binary);
  std::string header(32, '\0');
  wal.read(header.data(), std::streamsize(header.size()));
  return wal ? header.substr(16, 8) : std::string();
}

void commitBeginningWalGeneration(benchmark::State& state, bool multiProcess) {
  runGuarded(state, [&] {
    const bool beginsGeneration = state.range(0) != 0;
    DizEvozidizOptions options;
    options.pragmaSynchronous = 0;
    options.aggressiveWALTruncationSize = std::uint64_t(1) << 40;  // the store never checkpoints by itself
    options.enableMultiProcessSupport = multiProcess;
    const std::string& path = largeStoreFile();
    auto database = DizEvozidiz::create(path, passThrough(), options);
    if (!database) throw std::runtime_error("cannot open the large store");
    auto connection = database->newConnection();
    const auto keys = makeKeys(kLargeStoreRows);
    std::size_t i = 0;
    auto write = [&] {
      const Value object(payloadFor(i));
      const std::string& key = keys[(i * 7919) % keys.size()];
      platform::ErrorPtr error;
      zorvel::bench::requireSuccess(
          connection->readWriteWithBlock(
              [&](DizEvozidizReadWriteTransaction& t) { t.setObject(object, key, kCollection); }, &error),
          error);
      ++i;
    };
    write();  // the run's first generation (the whole file read for its record), outside the timing
    for (auto _ : state) {
      state.PauseTiming();
      if (beginsGeneration) {
        DizInternal(*database).asyncCheckpoint(0);
        DizInternal(*database).checkpointQueue()->sync([] {});
      }
      if (i % kDeliverEvery == 0) deliverMainQueue();
      const std::string before = walGeneration(path);
      state.ResumeTiming();
      write();
      state.PauseTiming();
      if ((walGeneration(path) != before) != beginsGeneration)
        throw std::runtime_error(beginsGeneration ? "the commit did not begin a new generation of the WAL"
                                                  : "the commit began a new generation of the WAL");
      state.ResumeTiming();
    }
    connection.reset();
    database.reset();
    deliverMainQueue();
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCommitBeginningWalGeneration(benchmark::State& state) { commitBeginningWalGeneration(state, false); }
BENCHMARK(BM_StoreCommitBeginningWalGeneration)->Arg(1)->Arg(0)->UseRealTime();

// The same with multi-process support (the application's setting), where other processes'
// checkpoints are not heard: a commit after a checkpoint checks the file against the record of the
// WAL's base only where the folder's watch heard another program, and the new generation takes the
// file's pages from the one before and the WAL's frames. Goal: within twice a commit that begins no
// generation.
void BM_StoreCommitBeginningWalGenerationMultiProcess(benchmark::State& state) {
  commitBeginningWalGeneration(state, true);
}
BENCHMARK(BM_StoreCommitBeginningWalGenerationMultiProcess)->Arg(1)->Arg(0)->UseRealTime();

// ---- Commits on a 200 MB store beside a program that opens its file, and after a clean start ----
// A reader (a backup tool, a file indexer, a `sqlite3` shell) opens the data file, reads 100 bytes
// and closes it before each commit; the store's watch on the folder hears the open. Argument 1: the
// reader opens the file before the commit (outside the timing); 0: nobody does. Goal: a commit
// after a reader's open takes at most twice as long as one without, alone on the file and with
// multi-process support. Single-row updates with synchronous=OFF, so that what the open costs is
// not hidden behind syncs.

constexpr int kHugeStoreRows = 50000;

// The file of a store of about 200 MB, made once and closed cleanly.
const std::string& hugeStoreFile() {
  static TempDir dir{"zorvel-store-bench"};
  static const std::string path = filledStoreFile(dir, "huge.sqlite", kHugeStoreRows);
  return path;
}

DizEvozidizOptions hugeStoreOptions(bool multiProcess) {
  DizEvozidizOptions options;
  options.pragmaSynchronous = 0;
  options.enableMultiProcessSupport = multiProcess;
  return options;
}

// One single-row update of the huge store through `connection`.
void updateHugeStore(const DizEvozidizConnection::Ptr& connection, std::size_t n) {
  static const std::vector<std::string> keys = makeKeys(kHugeStoreRows);
  const Value object(payloadFor(n));
  platform::ErrorPtr error;
  zorvel::bench::requireSuccess(
      connection->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) { t.setObject(object, keys[(n * 7919) % keys.size()], kCollection); },
          &error),
      error);
}

// What another program does that only reads: opens the file, reads its first 100 bytes, closes it.
void openAndReadAsAReader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char header[100];
  const bool read = fd >= 0 && ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
  if (fd >= 0) ::close(fd);
  if (!read) throw std::runtime_error("the reader could not read " + path);
}

// Lets go of the huge store and waits until it has closed (its last checkpoint done), so that the
// next opening finds it as a clean end left it.
void closeHugeStore(DizEvozidizConnection::Ptr& connection, std::shared_ptr<DizEvozidiz>& database) {
  const std::string path = database->databasePath();
  if (!zorvel::test::releaseUntilClosed(
          path,
          [&] {
            connection.reset();
            database.reset();
          },
          30))
    throw std::runtime_error("the huge store did not close");
}

// The store must not have taken the reader for a program that wrote over its file.
void requireFileUntold(const std::shared_ptr<DizEvozidiz>& database) {
  if (database->hasMetDamage() || DizInternal(*database).fileRewrittenFound())
    throw std::runtime_error("a reader's open was taken for another program's writing");
}

void commitAfterReadersOpen(benchmark::State& state, bool multiProcess) {
  runGuarded(state, [&] {
    const bool readerOpens = state.range(0) != 0;
    const std::string& path = hugeStoreFile();
    auto database = DizEvozidiz::create(path, passThrough(), hugeStoreOptions(multiProcess));
    if (!database) throw std::runtime_error("cannot open the huge store");
    auto connection = database->newConnection();
    std::size_t n = 0;
    updateHugeStore(connection, n++);  // the run's first commit, outside the timing
    for (auto _ : state) {
      state.PauseTiming();
      if (readerOpens) openAndReadAsAReader(path);
      if (n % kDeliverEvery == 0) deliverMainQueue();
      state.ResumeTiming();
      updateHugeStore(connection, n++);
    }
    requireFileUntold(database);
    closeHugeStore(connection, database);
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCommitAfterReadersOpen(benchmark::State& state) { commitAfterReadersOpen(state, false); }
BENCHMARK(BM_StoreCommitAfterReadersOpen)->Arg(1)->Arg(0)->UseRealTime();

void BM_StoreCommitAfterReadersOpenMultiProcess(benchmark::State& state) { commitAfterReadersOpen(state, true); }
BENCHMARK(BM_StoreCommitAfterReadersOpenMultiProcess)->Arg(1)->Arg(0)->UseRealTime();

// The first commit after a clean start on the 200 MB store (argument 1) against a later one (0):
// each iteration opens the store that the last one closed cleanly (outside the timing: the opening
// and its start-up are database_manager_bench's), and nothing else writes the file meanwhile. The
// commit timed is the first of a connection made for it, which reads a row first, as the
// application reads its list before anything is saved (outside the timing); with 0, another
// connection has committed once before. Both thus pay what a connection's first write costs (its
// statements prepared), and the ratio shows what the first commit after a start costs beyond. With
// multi-process support, as the application opens its store. Goal: the first commit takes at most
// twice as long as a later one.
void BM_StoreFirstCommitAfterCleanStart(benchmark::State& state) {
  runGuarded(state, [&] {
    const bool first = state.range(0) != 0;
    const std::string& path = hugeStoreFile();
    std::size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto database = DizEvozidiz::create(path, passThrough(), hugeStoreOptions(true));
      if (!database) throw std::runtime_error("cannot open the huge store");
      if (!first) {
        DizEvozidizConnection::Ptr before = database->newConnection();
        updateHugeStore(before, n++);
      }
      DizEvozidizConnection::Ptr connection = database->newConnection();
      bool found = false;
      connection->readWithBlock(
          [&](DizEvozidizReadTransaction& t) { found = t.hasObjectForKey(makeKeys(1).front(), kCollection); });
      if (!found) throw std::runtime_error("the huge store's first row is not read");
      state.ResumeTiming();
      updateHugeStore(connection, n++);
      state.PauseTiming();
      requireFileUntold(database);
      closeHugeStore(connection, database);
      if (std::filesystem::exists(path + "-wal")) throw std::runtime_error("the store did not end cleanly");
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreFirstCommitAfterCleanStart)->Arg(1)->Arg(0)->UseRealTime();

// ---- A start on a sound file whose last run left commits in its WAL ----
// The store opens it (checking its WAL for commits SQLite would drop, reading the start-up
// snapshot) and reads a row; the baseline opens it with SQLite alone and reads the row. The
// salvage's page reader runs only on a damaged copy set aside, never on such a start: the ratio
// stays what the WAL check and the start-up always cost. Copying the files in and closing the
// store (which checkpoints) are outside the timing.

constexpr int kStartRows = 2000;

// A sound file of kStartRows rows whose last 500 commits are in its WAL, made once as a power cut
// leaves it: the store's file, WAL and the WAL's record, copied while the store holds them and
// nothing writes, so that the start reads a WAL its record vouches for.
const std::string& startFiles() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string file = (dir / "start.sqlite").string();
    const std::string kept = (dir / "kept.sqlite").string();
    auto database = makeStore(file);
    auto connection = database->newConnection();
    const std::vector<std::string> keys = makeKeys(kStartRows);
    bool committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < kStartRows - 500; ++i) t.setObject(Value(payloadFor(std::size_t(i))), keys[i], kCollection);
    });
    if (!committed || !database->checkpointAndEmptyWal(10)) throw std::runtime_error("cannot write the start rows");
    // A reader from before the WAL's commits keeps every checkpoint off the file meanwhile.
    sqlite3* reader = nullptr;
    if (sqlite3_open(file.c_str(), &reader) != SQLITE_OK ||
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot hold a reader on " + file);
    for (int i = kStartRows - 500; i < kStartRows && committed; ++i)
      committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(Value(payloadFor(std::size_t(i))), "wal" + std::to_string(i), kCollection);
      });
    if (!committed) throw std::runtime_error("cannot write the WAL's rows");
    for (const char* suffix : {"", "-wal", "-walbase"}) std::filesystem::copy_file(file + suffix, kept + suffix);
    sqlite3_close(reader);
    connection.reset();
    database.reset();
    deliverMainQueue();
    return kept;
  }();
  return path;
}

// A fresh copy of the start files, to be opened once.
std::string startCopy(const TempDir& dir, std::size_t n) {
  const std::string copy = (dir / ("copy" + std::to_string(n) + ".sqlite")).string();
  for (const char* suffix : {"", "-wal", "-walbase"}) std::filesystem::copy_file(startFiles() + suffix, copy + suffix);
  return copy;
}

void BM_StoreStartWithWal(benchmark::State& state) {
  runGuarded(state, [&] {
    TempDir dir;
    std::size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::string path = startCopy(dir, n++);
      state.ResumeTiming();
      auto database = makeStore(path);
      auto connection = database->newConnection();
      bool found = false;
      connection->readWithBlock(
          [&](DizEvozidizReadTransaction& t) { found = t.hasObjectForKey("wal1999", kCollection); });
      if (!found) throw std::runtime_error("the WAL's last commit is not read");
      state.PauseTiming();
      connection.reset();
      database.reset();
      deliverMainQueue();
      state.ResumeTiming();
    }
  });
}
BENCHMARK(BM_StoreStartWithWal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStartWithWal(benchmark::State& state) {
  runGuarded(state, [&] {
    TempDir dir;
    std::size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::string path = startCopy(dir, n++);
      state.ResumeTiming();
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT rowid FROM database2 WHERE collection = 'bench' AND key = 'wal1999';", -1, &s,
                         nullptr);
      const bool found = sqlite3_step(s) == SQLITE_ROW;
      sqlite3_finalize(s);
      state.PauseTiming();
      sqlite3_close(db);
      state.ResumeTiming();
      if (!found) throw std::runtime_error("the WAL's last commit is not read");
    }
  });
}
BENCHMARK(BM_RawStartWithWal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

ZORVEL_BENCH_MAIN(
    {{"BM_StoreBulkInsert/real_time", "BM_RawBulkInsert/real_time", 0.8},
     {"BM_StoreBulkInsert/real_time", "BM_RawBulkUpsert/real_time", 0},
     {"BM_StoreReadCold/real_time", "BM_RawReadCold/real_time", 0.8},
     {"BM_StoreReadWarm/real_time", "BM_RawReadWarm/real_time", 20},
     {"BM_StoreSingleRowWrite/2/real_time", "BM_RawSingleRowWrite/2/real_time", 0.9},
     {"BM_StoreSingleRowWrite/0/real_time", "BM_RawSingleRowWrite/0/real_time", 0.6},
     {"BM_StoreStartWithWal/real_time", "BM_RawStartWithWal/real_time", 0},
     {"BM_StoreCommitBeginningWalGeneration/1/real_time", "BM_StoreCommitBeginningWalGeneration/0/real_time", 0.5},
     {"BM_StoreCommitBeginningWalGenerationMultiProcess/1/real_time",
      "BM_StoreCommitBeginningWalGenerationMultiProcess/0/real_time", 0.5},
     {"BM_StoreCommitAfterReadersOpen/1/real_time", "BM_StoreCommitAfterReadersOpen/0/real_time", 0.5},
     {"BM_StoreCommitAfterReadersOpenMultiProcess/1/real_time",
      "BM_StoreCommitAfterReadersOpenMultiProcess/0/real_time", 0.5},
     {"BM_StoreFirstCommitAfterCleanStart/1/real_time", "BM_StoreFirstCommitAfterCleanStart/0/real_time", 0.5}})
