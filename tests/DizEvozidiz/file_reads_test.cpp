// What the store reads of its data file, counted in bytes read by this process. A store that ended
// cleanly and that nothing wrote since trusts what it recorded of the file at rest: neither its
// opening nor its first commit reads the file whole. A program that only opens the file (a backup
// tool, a file indexer, a `sqlite3` shell that writes nothing) costs the next commit no read of the
// file either; one that writes it is still heard.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "support/temp_dir.h"
#include "transaction_test_support.h"

namespace {

namespace fs = std::filesystem;

// The bytes this process has read through read(2) and its kin so far (every thread's).
std::uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value)
    if (field == "rchar:") return value;
  ADD_FAILURE() << "/proc/self/io names no rchar";
  return 0;
}

// The bytes read while `work` runs.
template <class Work>
std::uint64_t bytesReadBy(Work&& work) {
  const std::uint64_t before = bytesReadSoFar();
  work();
  return bytesReadSoFar() - before;
}

constexpr int kRows = 4000;
constexpr std::size_t kRowBytes = 4000;

void fill(const fs::path& path, const DizEvozidizOptions& options) {
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  const std::string row(kRowBytes, 'r');
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (int i = 0; i < kRows; ++i) t.setObject(platform::Value(row), "r" + std::to_string(i), "rows");
  }));
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
}

void commitOne(const DizEvozidizConnection::Ptr& connection, int n) {
  diztest::StoreFixture::put(connection, "typed" + std::to_string(n), platform::Value("v"), "rows");
}

}  // namespace

TEST(DizFileReads, NoOpeningNorCommitReadsTheFileWholeWhereNothingWroteIt) {
  const struct {
    const char* label;
    bool multiProcess;
  } cases[] = {
      {"alone on the file", false},
      {"with other processes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    fill(path, options);
    ASSERT_FALSE(fs::exists(path.string() + "-wal")) << "the store did not end cleanly";
    const std::uint64_t fileBytes = fs::file_size(path);
    ASSERT_GT(fileBytes, 15u * 1000 * 1000);
    // Far less than the file: a page here and there, the record of the file at rest (8 bytes a page).
    const std::uint64_t most = fileBytes / 4;

    DizEvozidiz::Ptr database;
    DizEvozidizConnection::Ptr connection;
    const std::uint64_t opening = bytesReadBy([&] {
      database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      connection = database->newConnection();
      // A read waits for the start-up, which learns the file.
      EXPECT_TRUE(diztest::StoreFixture::get(connection, "r7", "rows").isString());
    });
    ASSERT_TRUE(database);
    EXPECT_LT(opening, most) << "the opening read the file whole (" << fileBytes << " bytes)";
    // The checkpoint pass the start-up queues has run (with two workers in the pool it may otherwise
    // run after the first commits and copy them: the store's own write, after which the next program
    // to close the file after opening it for writing is compared with the file once).
    DizInternal(*database).checkpointQueue()->sync([] {});
    EXPECT_LT(bytesReadBy([&] { commitOne(connection, 0); }), most)
        << "the first commit after a clean start read the file whole";
    EXPECT_LT(bytesReadBy([&] { commitOne(connection, 1); }), most) << "a later commit read the file whole";

    const struct {
      const char* label;
      int flags;
    } openers[] = {
        {"a reader that reads 100 bytes", O_RDONLY},
        {"a program that opens it for writing and writes nothing", O_RDWR},
    };
    int n = 2;
    for (const auto& opener : openers) {
      SCOPED_TRACE(opener.label);
      for (int round = 0; round < 3; ++round, ++n) {
        const int fd = ::open(path.c_str(), opener.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char header[100];
        EXPECT_EQ(::pread(fd, header, sizeof header, 0), ssize_t(sizeof header));
        ::close(fd);
        EXPECT_LT(bytesReadBy([&] { commitOne(connection, n); }), most)
            << "the commit after another program's open read the file whole";
      }
    }
    EXPECT_FALSE(database->hasMetDamage());
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_FALSE(fs::exists(path.string() + ".0.corrupt")) << "an open was taken for a copy written over";
  }
}
