#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DizEvozidiz/DizVfsShimInternal.h"
#include "support/temp_dir.h"

namespace {

class DizVfsShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(diz_vfs_shim_register(name_.c_str(), nullptr, &shim_), SQLITE_OK);
    path_ = (dir_ / "shim.sqlite").string();
  }
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    if (shim_) {
      EXPECT_EQ(diz_vfs_shim_unregister(&shim_), SQLITE_OK);
    }
  }

  sqlite3* open() {
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, name_.c_str()),
              SQLITE_OK);
    return db_;
  }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  diz_file* mainFile() {
    sqlite3_file* file = nullptr;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    return reinterpret_cast<diz_file*>(file);
  }

  zorvel::test::TempDir dir_;
  std::string name_ = "diz_vfs_shim_test";
  std::string path_;
  diz_vfs* shim_ = nullptr;
  sqlite3* db_ = nullptr;
};

TEST(DizVfsShim, RegistrationRejectsBadArguments) {
  diz_vfs* shim = reinterpret_cast<diz_vfs*>(1);
  EXPECT_EQ(diz_vfs_shim_register(nullptr, nullptr, &shim), SQLITE_MISUSE);
  EXPECT_EQ(shim, nullptr);
  shim = reinterpret_cast<diz_vfs*>(1);
  EXPECT_EQ(diz_vfs_shim_register("x", "no-such-vfs", &shim), SQLITE_NOTFOUND);
  EXPECT_EQ(shim, nullptr);
  EXPECT_EQ(diz_vfs_shim_unregister(nullptr), SQLITE_MISUSE);
  EXPECT_EQ(diz_vfs_shim_unregister(&shim), SQLITE_MISUSE);
  EXPECT_EQ(diz_vfs_shim_last_opened_wal(nullptr), nullptr);
}

TEST(DizVfsShim, VersionOneVfsGivesAVersionOneShim) {
  sqlite3_vfs v1 = *sqlite3_vfs_find(nullptr);
  v1.iVersion = 1;
  v1.zName = "diz_test_v1";
  ASSERT_EQ(sqlite3_vfs_register(&v1, 0), SQLITE_OK);
  diz_vfs* shim = nullptr;
  ASSERT_EQ(diz_vfs_shim_register("diz_test_v1_shim", "diz_test_v1", &shim), SQLITE_OK);
  EXPECT_EQ(shim->base.iVersion, 1);
  EXPECT_EQ(shim->base.xCurrentTimeInt64, nullptr);
  EXPECT_EQ(shim->base.xSetSystemCall, nullptr);
  EXPECT_EQ(sqlite3_vfs_find("diz_test_v1_shim"), &shim->base);
  EXPECT_EQ(diz_vfs_shim_unregister(&shim), SQLITE_OK);
  EXPECT_EQ(shim, nullptr);
  EXPECT_EQ(sqlite3_vfs_find("diz_test_v1_shim"), nullptr);
  sqlite3_vfs_unregister(&v1);
}

TEST_F(DizVfsShimTest, RemembersTheLastOpenedWalUntilItCloses) {
  open();
  EXPECT_EQ(diz_vfs_shim_last_opened_wal(shim_), nullptr);
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x);"), SQLITE_OK);
  diz_file* wal = diz_vfs_shim_last_opened_wal(shim_);
  ASSERT_NE(wal, nullptr);
  EXPECT_TRUE(wal->is_wal);
  EXPECT_EQ(std::string(wal->filename), path_ + "-wal");
  EXPECT_FALSE(mainFile()->is_wal);
  sqlite3_close(db_);
  db_ = nullptr;
  EXPECT_EQ(diz_vfs_shim_last_opened_wal(shim_), nullptr);
}

// What a connection does: arm the hook on its main and WAL files before a read transaction; the
// first successful read reports the lock once, and the hook disarms itself.
struct LockReport {
  int reports = 0;
  bool waiting = false;
};

void reportReadLock(diz_file* file) {
  auto* report = static_cast<LockReport*>(file->hook_context);
  if (report->waiting) {
    report->waiting = false;
    ++report->reports;
  }
  file->read_hook = nullptr;
}

TEST_F(DizVfsShimTest, ReadHookReportsOncePerArmedTransaction) {
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"), SQLITE_OK);
  diz_file* files[] = {mainFile(), diz_vfs_shim_last_opened_wal(shim_)};
  ASSERT_NE(files[1], nullptr);
  LockReport report;
  for (diz_file* f : files) f->hook_context = &report;
  // Another handle commits before each read transaction, so the reader must read the new pages.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);

  for (int transaction = 1; transaction <= 3; ++transaction) {
    ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr), SQLITE_OK);
    report.waiting = true;
    for (diz_file* f : files) f->read_hook = reportReadLock;
    ASSERT_EQ(exec("BEGIN; SELECT count(*) FROM t; SELECT * FROM t; COMMIT;"), SQLITE_OK);
    for (diz_file* f : files) f->read_hook = nullptr;  // ends with the transaction
    EXPECT_EQ(report.reports, transaction);
  }
  // Unarmed reads call nothing.
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES (3);", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(exec("SELECT * FROM t;"), SQLITE_OK);
  EXPECT_EQ(report.reports, 3);
  sqlite3_close(writer);
}

struct FaultPlan {
  diz_io_op op;
  int code;
  int hits = 0;
};

int injectFault(void* context, diz_file*, diz_io_op op) {
  auto* plan = static_cast<FaultPlan*>(context);
  if (op != plan->op) return SQLITE_OK;
  ++plan->hits;
  return plan->code;
}

TEST_F(DizVfsShimTest, FaultHookFailsTheChosenOperation) {
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x);"), SQLITE_OK);
  FaultPlan plan{diz_io_op::write, SQLITE_IOERR_WRITE};
  diz_vfs_shim_set_fault_hook(shim_, injectFault, &plan);
  EXPECT_NE(exec("INSERT INTO t VALUES (1);"), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_errcode(db_), SQLITE_IOERR_WRITE);
  EXPECT_GT(plan.hits, 0);
  diz_vfs_shim_set_fault_hook(shim_, nullptr, nullptr);
  EXPECT_EQ(exec("INSERT INTO t VALUES (2);"), SQLITE_OK);
}

TEST_F(DizVfsShimTest, FailedReadDoesNotCallTheHook) {
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"), SQLITE_OK);
  sqlite3_close(db_);
  db_ = nullptr;
  open();  // a fresh handle has nothing cached and must read
  LockReport report;
  report.waiting = true;
  diz_file* main = mainFile();
  main->hook_context = &report;
  main->read_hook = reportReadLock;
  FaultPlan plan{diz_io_op::read, SQLITE_IOERR_READ};
  diz_vfs_shim_set_fault_hook(shim_, injectFault, &plan);
  EXPECT_NE(exec("SELECT * FROM t;"), SQLITE_OK);
  EXPECT_GT(plan.hits, 0);
  EXPECT_EQ(report.reports, 0);
  diz_vfs_shim_set_fault_hook(shim_, nullptr, nullptr);
  main->read_hook = nullptr;
}

TEST_F(DizVfsShimTest, FailedCloseStillForgetsTheWal) {
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x);"), SQLITE_OK);
  ASSERT_NE(diz_vfs_shim_last_opened_wal(shim_), nullptr);
  FaultPlan plan{diz_io_op::close, SQLITE_IOERR_CLOSE};
  diz_vfs_shim_set_fault_hook(shim_, injectFault, &plan);
  sqlite3_close(db_);
  db_ = nullptr;
  diz_vfs_shim_set_fault_hook(shim_, nullptr, nullptr);
  EXPECT_GT(plan.hits, 0);
  EXPECT_EQ(diz_vfs_shim_last_opened_wal(shim_), nullptr);
}

}  // namespace

namespace {

// What the WAL header hook heard: each header, what the WAL held at its start then, and the size
// of the database file read through the handle's own database file.
struct HeadersHeard {
  std::vector<std::string> headers;
  std::vector<std::string> walStartBefore;
  std::vector<sqlite3_int64> databaseSizes;
  std::string walPath;
};

int hearHeader(void* context, diz_file* wal, diz_file* database, const unsigned char* header) {
  auto* heard = static_cast<HeadersHeard*>(context);
  heard->headers.emplace_back(reinterpret_cast<const char*>(header), 32);
  std::ifstream in(heard->walPath, std::ios::binary);
  std::string start(32, '\0');
  in.read(start.data(), 32);
  start.resize(std::size_t(in.gcount()));
  heard->walStartBefore.push_back(start);
  sqlite3_int64 size = -1;
  if (wal && wal->is_wal && database && !database->is_wal)
    database->real_file->pMethods->xFileSize(database->real_file, &size);
  heard->databaseSizes.push_back(size);
  return SQLITE_OK;
}

}  // namespace

// A new generation of the WAL begins with its header, written alone at its start (the first commit
// into an empty WAL, or the first after every frame was checkpointed): the hook hears each one
// before it is written, with the handle's database file, and hears nothing of the frames.
TEST_F(DizVfsShimTest, TheWalHeaderHookHearsEachNewGenerationBeforeItsHeaderIsWritten) {
  HeadersHeard heard;
  heard.walPath = path_ + "-wal";
  diz_vfs_shim_set_wal_header_hook(shim_, &hearHeader, &heard);
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"), SQLITE_OK);
  ASSERT_EQ(heard.headers.size(), 1u);
  EXPECT_TRUE(heard.walStartBefore[0].empty()) << "the header was written before the hook ran";
  EXPECT_GE(heard.databaseSizes[0], 0) << "the hook had no database file";
  ASSERT_EQ(exec("INSERT INTO t VALUES (2);"), SQLITE_OK);
  EXPECT_EQ(heard.headers.size(), 1u) << "a commit of the same generation";
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t VALUES (3);"), SQLITE_OK);
  ASSERT_EQ(heard.headers.size(), 2u) << "the WAL did not begin again";
  EXPECT_EQ(heard.walStartBefore[1], heard.headers[0]) << "the new header was written before the hook ran";
  EXPECT_NE(heard.headers[1].substr(16, 8), heard.headers[0].substr(16, 8)) << "the same salts";
  std::ifstream in(path_ + "-wal", std::ios::binary);
  std::string written(32, '\0');
  in.read(written.data(), 32);
  EXPECT_EQ(written, heard.headers[1]);
  EXPECT_GT(heard.databaseSizes[1], heard.databaseSizes[0]) << "the checkpoint grew the file";
  diz_vfs_shim_set_wal_header_hook(shim_, nullptr, nullptr);
}

namespace {

// What the file hooks heard: each write of the database file (offset and length), each truncation
// (its size), and each emptying of the WAL, with the WAL's size at that moment.
struct FileEventsHeard {
  std::string walPath;
  std::vector<std::pair<sqlite3_int64, int>> writes;
  std::vector<sqlite3_int64> truncations;
  std::vector<std::uintmax_t> walSizesWhenEmptied;
};

void hearWrite(void* context, diz_file* database, const void* buffer, int amount, sqlite3_int64 offset) {
  auto* heard = static_cast<FileEventsHeard*>(context);
  EXPECT_TRUE(database && database->is_main_db);
  if (buffer)
    heard->writes.emplace_back(offset, amount);
  else
    heard->truncations.push_back(offset);
}

int hearEmptied(void* context) {
  auto* heard = static_cast<FileEventsHeard*>(context);
  std::ifstream wal(heard->walPath, std::ios::binary | std::ios::ate);
  heard->walSizesWhenEmptied.push_back(wal ? std::uintmax_t(wal.tellg()) : 0);
  return SQLITE_OK;
}

}  // namespace

// A checkpoint's writes to the database file are heard once they are made (whole pages), and so is
// a change of its size; a WAL about to be emptied (a truncating checkpoint) or removed (the last
// handle closes) is heard before it is, while its frames are there still. Writes to the WAL are no
// writes of the database file.
TEST_F(DizVfsShimTest, TheFileHooksHearTheDatabaseFilesWritesAndTheWalsEmptying) {
  FileEventsHeard heard;
  heard.walPath = path_ + "-wal";
  diz_vfs_shim_set_file_hooks(shim_, &hearWrite, &hearEmptied, &heard);
  open();
  ASSERT_EQ(exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t (x);"), SQLITE_OK);
  heard.writes.clear();
  ASSERT_EQ(exec("INSERT INTO t VALUES (zeroblob(20000));"), SQLITE_OK);
  EXPECT_TRUE(heard.writes.empty()) << "a commit to the WAL was heard as a write of the file";
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(PASSIVE);"), SQLITE_OK);
  ASSERT_FALSE(heard.writes.empty()) << "the checkpoint's writes were not heard";
  for (const auto& [offset, amount] : heard.writes) {
    EXPECT_EQ(amount, 4096);
    EXPECT_EQ(offset % 4096, 0);
  }
  EXPECT_TRUE(heard.walSizesWhenEmptied.empty());
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(TRUNCATE);"), SQLITE_OK);
  ASSERT_EQ(heard.walSizesWhenEmptied.size(), 1u) << "the WAL's emptying was not heard";
  EXPECT_GT(heard.walSizesWhenEmptied[0], 32u) << "heard after the WAL was emptied";
  ASSERT_EQ(exec("INSERT INTO t VALUES (1); DELETE FROM t; VACUUM;"), SQLITE_OK);
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(TRUNCATE);"), SQLITE_OK);
  EXPECT_FALSE(heard.truncations.empty()) << "the file's new size was not heard";
  sqlite3_close(db_);
  db_ = nullptr;
  EXPECT_EQ(heard.walSizesWhenEmptied.size(), 3u) << "the WAL's removal was not heard";
  diz_vfs_shim_set_file_hooks(shim_, nullptr, nullptr, nullptr);
}

// What the checkpoint lock hook heard: each time the lock was taken or let go, the counts of the WAL
// index's checkpoint then (frames copied into the file, and to be copied).
struct CheckpointLocksHeard {
  struct Heard {
    bool taken;
    std::uint32_t backfilled;
    std::uint32_t attempted;
  };
  std::vector<Heard> heard;
  bool mapped = true;
};

void hearCheckpointLock(void* context, diz_file* database, bool taken) {
  auto& heard = *static_cast<CheckpointLocksHeard*>(context);
  const volatile std::uint8_t* index = static_cast<const volatile std::uint8_t*>(database->shm_index);
  if (!index) {
    heard.mapped = false;
    return;
  }
  auto word = [&](std::size_t at) {
    std::uint8_t bytes[4];
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = index[at + i];
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  };
  heard.heard.push_back({taken, word(96), word(128)});
}

// Every checkpoint takes the lock and lets it go, with the shared memory's first region mapped: the
// counts it finds when it begins are those the last one left, and it leaves them at the frames it
// copied. Nothing else (commits, reads) takes the lock.
TEST_F(DizVfsShimTest, TheCheckpointLockHookHearsEachCheckpointWithTheWalIndexMapped) {
  CheckpointLocksHeard heard;
  diz_vfs_shim_set_checkpoint_lock_hook(shim_, &hearCheckpointLock, &heard);
  open();
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x);"), SQLITE_OK);
  ASSERT_EQ(exec("INSERT INTO t VALUES (zeroblob(20000)); SELECT count(*) FROM t;"), SQLITE_OK);
  EXPECT_TRUE(heard.heard.empty()) << "a commit or a read took the checkpoint lock";
  int frames = 0;
  int copied = 0;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied), SQLITE_OK);
  ASSERT_GT(copied, 0);
  ASSERT_EQ(heard.heard.size(), 2u);
  EXPECT_TRUE(heard.mapped);
  EXPECT_TRUE(heard.heard[0].taken);
  EXPECT_EQ(heard.heard[0].backfilled, 0u);
  EXPECT_FALSE(heard.heard[1].taken);
  EXPECT_EQ(heard.heard[1].backfilled, std::uint32_t(copied));
  EXPECT_EQ(heard.heard[1].attempted, std::uint32_t(copied));
  // A second handle's checkpoint, outside the shim, is not heard; its counts show at the next one.
  ASSERT_EQ(exec("INSERT INTO t VALUES (zeroblob(20000));"), SQLITE_OK);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  int otherCopied = 0;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, &otherCopied), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_GT(otherCopied, 0);
  EXPECT_EQ(heard.heard.size(), 2u);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(heard.heard.size(), 4u);
  EXPECT_TRUE(heard.heard[2].taken);
  EXPECT_EQ(heard.heard[2].backfilled, std::uint32_t(otherCopied));
  diz_vfs_shim_set_checkpoint_lock_hook(shim_, nullptr, nullptr);
}
