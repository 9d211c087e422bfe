// Peak resident memory of one large read-write transaction: 1,000,000 rows of 24 bytes inserted in
// one transaction by the store and by raw SQLite running the store's statements on a file with the
// store's schema. Each side runs in a fresh process of this program (so that neither inherits the
// other's heap), which measures its resident size once everything but the transaction is set up,
// then the peak reached by the end of the commit. The figure is the growth per row; the store's
// overhead is its growth beyond raw SQLite's.
//
// Output: one line per side, then a RATIO line with the goal. Exit status 1 when a side failed.

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "bench/support/raw_sqlite.h"
#include "bench/support/store_support.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr int kRows = 1000000;
constexpr std::size_t kPayloadBytes = 24;
constexpr double kGoalBytesPerRow = 120;
constexpr const char* kCollection = "bench";
constexpr std::string_view kChildFlag = "--memory-side=";

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); throws when it is missing.
std::uint64_t statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) != 0 || line.size() <= field.size() || line[field.size()] != ':') continue;
    return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
}

// Starts the peak (VmHWM) again from the present resident size.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) throw std::runtime_error("cannot reset the peak resident size through /proc/self/clear_refs");
}

platform::Bytes payloadFor(int n) {
  platform::Bytes payload(kPayloadBytes, 0x5a);
  for (std::size_t b = 0; b < sizeof(n); ++b) payload[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return payload;
}

// Runs `transaction` between the two measurements; returns the growth of the peak in bytes.
template <class Transaction>
std::uint64_t peakGrowth(Transaction&& transaction) {
  const std::uint64_t before = statusBytes("VmRSS");
  resetPeak();
  transaction();
  const std::uint64_t peak = statusBytes("VmHWM");
  return peak > before ? peak - before : 0;
}

std::uint64_t measureStore(const std::string& path, const std::vector<std::string>& keys) {
  auto database = DizEvozidiz::create(path, zorvel::bench::passThrough());
  if (!database) throw std::runtime_error("cannot create the store at " + path);
  auto connection = database->newConnection();
  // A first small commit: the connection's handle, statements and caches exist before the figure.
  zorvel::bench::requireSuccess(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value(payloadFor(-1)), "warm-up", "other"); }));
  zorvel::bench::deliverMainQueue();
  std::uint64_t rows = 0;
  const std::uint64_t growth = peakGrowth([&] {
    zorvel::bench::requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < kRows; ++i) t.setObject(platform::Value(payloadFor(i)), keys[i], kCollection);
    }));
  });
  zorvel::bench::deliverMainQueue();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { rows = t.numberOfKeysInCollection(kCollection); });
  if (rows != kRows) throw std::runtime_error("the store holds " + std::to_string(rows) + " rows");
  return growth;
}

std::uint64_t measureRaw(const std::string& path, const std::vector<std::string>& keys) {
  {
    auto database = DizEvozidiz::create(path, zorvel::bench::passThrough());  // the store's schema
    if (!database) throw std::runtime_error("cannot create the store at " + path);
  }
  zorvel::bench::RawSqlite db(path);
  db.exec("PRAGMA journal_mode = WAL;");
  auto getRowid = db.prepare(R"(SELECT "rowid" FROM "database2" WHERE "collection" = ? AND "key" = ?;)");
  auto insert = db.prepare(R"(INSERT INTO "database2" ("collection", "key", "data", "metadata") VALUES (?, ?, ?, ?);)");
  auto setCounter = db.prepare(R"(INSERT OR REPLACE INTO "diz2" ("extension", "key", "data") VALUES (?, ?, ?);)");
  auto count = db.prepare(R"(SELECT count(*) FROM "database2" WHERE "collection" = ?;)");
  count.bind(1, kCollection);
  count.step();  // the statements and the schema are loaded before the figure
  count.reset();
  const std::uint64_t growth = peakGrowth([&] {
    db.exec("BEGIN TRANSACTION;");
    for (int i = 0; i < kRows; ++i) {
      getRowid.bind(1, kCollection).bind(2, keys[i]);
      if (getRowid.step()) throw std::runtime_error("a key is there twice");
      getRowid.reset();
      insert.bind(1, kCollection).bind(2, keys[i]).bind(3, payloadFor(i)).bindNull(4).run();
    }
    setCounter.bind(1, "").bind(2, "snapshot").bind(3, std::int64_t{1}).run();
    db.exec("COMMIT TRANSACTION;");
  });
  count.bind(1, kCollection);
  if (!count.step() || count.columnInt64(0) != kRows) throw std::runtime_error("raw SQLite lost rows");
  count.reset();
  return growth;
}

// The child's side: prints the growth in bytes on standard output.
int runSide(std::string_view side) {
  try {
    zorvel::test::TempDir dir{"zorvel-memory-bench"};
    const auto keys = zorvel::bench::makeKeys(kRows);
    const std::string path = dir.file("memory.sqlite");
    const std::uint64_t growth = side == "store" ? measureStore(path, keys) : measureRaw(path, keys);
    std::printf("%llu\n", static_cast<unsigned long long>(growth));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(side.size()), side.data(), e.what());
    return 1;
  }
}

// Runs this program again for one side; false when it failed.
bool measureInChild(const char* self, const std::string& side, double& bytesPerRow) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string flag = std::string(kChildFlag) + side;
  char* args[] = {const_cast<char*>(self), const_cast<char*>(flag.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return false;
  }
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) return false;
  bytesPerRow = static_cast<double>(std::strtoull(output.c_str(), nullptr, 10)) / kRows;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kChildFlag.size()) == kChildFlag) return runSide(arg.substr(kChildFlag.size()));
  }
  // Other arguments (the benchmark library's flags that the suite passes to every program) mean
  // nothing here.
  double store = 0;
  double raw = 0;
  const bool storeMeasured = measureInChild(argv[0], "store", store);
  const bool rawMeasured = measureInChild(argv[0], "raw", raw);
  if (storeMeasured)
    std::printf("Store: peak resident memory grew %.0f bytes per row over a %d-row transaction\n", store, kRows);
  if (rawMeasured)
    std::printf("Raw SQLite: peak resident memory grew %.0f bytes per row over a %d-row transaction\n", raw, kRows);
  std::printf("RATIO store peak resident memory per row over raw SQLite's, %d-row transaction: ", kRows);
  if (!storeMeasured || !rawMeasured) {
    std::printf("FAILED (%s did not measure)\n", storeMeasured ? "raw SQLite" : "the store");
    return 1;
  }
  const double overhead = store - raw;
  std::printf("%.0f bytes per row (goal <= %.0f bytes: %s)\n", overhead, kGoalBytesPerRow,
              overhead <= kGoalBytesPerRow ? "met" : "not met");
  return 0;
}
