// Custom keys with compaction, and logs in A/B files, against a crash context of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXUserLogging.h"
#include "platform/system/thread_safety.h"
#include "support/file_text.h"
#include "tests/support/german_locale.h"
#include "tests/support/killed_writer.h"
#include "tests/support/temp_dir.h"

namespace {

void drainLoggingQueue() {
  // Queues an empty task with sync, so that once this returns the writes queued before it have
  // run. Tests call it before reading any record file.
  BBXLoggingQueue()->sync([] {});
}

// An initialised context whose record files live in `folder`.
class TestContext {
 public:
  // Points user keys, internal keys, A/B logs and the SDK log at files in folder, then installs
  // the context so that every BBXUserLogging call goes to them. maxCustomKeys fills the user
  // storage's fourth field: with 64 the 64th write compacts, and with 2 a compaction keeps two
  // keys.
  explicit TestContext(const std::string& folder, std::uint32_t maxCustomKeys = 64) {
    for (const char* name :
         {"user_incremental_kv.bbxrecord", "user_compacted_kv.bbxrecord", "internal_incremental_kv.bbxrecord",
          "internal_compacted_kv.bbxrecord", "log_a.bbxrecord", "log_b.bbxrecord", "sdk.log"}) {
      paths_.push_back(folder + "/" + name);
    }
    // The c_str() pointers are taken only after all seven push_backs, so no reallocation has moved
    // the strings under them. paths_ must not grow afterwards.
    readOnly_.logPath = paths_[6].c_str();
    BBXUserLoggingStorage& storage = readOnly_.logging;
    storage.userKVStorage = {paths_[0].c_str(), paths_[1].c_str(), 0, maxCustomKeys};
    storage.internalKVStorage = {paths_[2].c_str(), paths_[3].c_str(), 0, kBBXMaxInternalKVCount};
    // The 100 is the size at which the A log counts as full, as the size test shows when its
    // second line passes it.
    storage.logStorage = {paths_[4].c_str(), paths_[5].c_str(), 100, 0, true, nullptr};
    // Messages longer than 10 bytes are cut to 10, with a console warning.
    readOnly_.logBufferSize = 10;
    writable_.logFd = -1;
    writable_.logLevel = 1;
    BBXUserLoggingInit(&storage, &writable_.logging);
    // initialized is set only after BBXUserLoggingInit, so nothing is recorded against half-set
    // storage.
    readOnly_.initialized = true;
    bbx_detail::installContextForTesting(&readOnly_, &writable_);
  }
  ~TestContext() {
    // Draining first lets writes still queued run against this context and its files before it is
    // uninstalled.
    drainLoggingQueue();
    bbx_detail::installContextForTesting(nullptr, nullptr);
    if (writable_.logFd >= 0) close(writable_.logFd);
  }
  BBXUserLoggingKVStorage* userStorage() { return &readOnly_.logging.userKVStorage; }
  std::map<std::string, std::string> userKeys() {
    drainLoggingQueue();
    // .value() throws when the compacted set cannot be read, failing the test rather than
    // returning an empty map.
    return BBXUserLoggingGetCompactedKVEntries(userStorage(), true).value();
  }
  std::string sdkLog() const { return zorvel::test::readFileText(paths_[6]); }

  // Public, so tests can switch initialized off or give the error storage its own files.
  BBXReadOnlyContext readOnly_{};
  BBXWritableContext writable_{};

 private:
  std::vector<std::string> paths_;
};

TEST(BBXUserLoggingKeys, AKeyValueLineIsHexEncoded) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  BBXUserLoggingRecordUserKeyValue("k", "v");
  // A null value is stored as a JSON null.
  BBXUserLoggingRecordUserKeyValue("gone", nullptr);
  drainLoggingQueue();
  EXPECT_EQ(zorvel::test::readFileText(dir.file("user_incremental_kv.bbxrecord")),
            "{\"kv\":{\"key\":\"6b\",\"value\":\"76\"}}\n{\"kv\":{\"key\":\"676f6e65\",\"value\":null}}\n");
}

TEST(BBXUserLoggingKeys, TheLatestValueWinsAndNilRemoves) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  BBXUserLoggingRecordUserKeyValue("name", "first");
  BBXUserLoggingRecordUserKeyValue("quote\"key", "line\nbreak");
  BBXUserLoggingRecordUserKeyValue("name", "second");
  BBXUserLoggingRecordUserKeyValue("removed", "x");
  BBXUserLoggingRecordUserKeyValue("removed", nullptr);
  // Address 8 as a key is refused and noted in the SDK log. As a value, its pair is left out of
  // the set.
  BBXUserLoggingRecordUserKeyValue(reinterpret_cast<const char*>(8), "bad key");
  BBXUserLoggingRecordUserKeyValue("clamped", reinterpret_cast<const char*>(8));
  const std::map<std::string, std::string> expected = {{"name", "second"}, {"quote\"key", "line\nbreak"}};
  EXPECT_EQ(context.userKeys(), expected);
  // Undecoded, the set holds the stored (hex) form.
  EXPECT_EQ(BBXUserLoggingGetCompactedKVEntries(context.userStorage(), false).value().count("6e616d65"), 1u);
  EXPECT_NE(context.sdkLog().find("User provided bad key"), std::string::npos);
}

TEST(BBXUserLoggingKeys, The64thWriteCompactsKeepingTheLatestValueOfEveryKey) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  std::map<std::string, std::string> expected;
  // Sixty-three writes over key0..key9 leave each key with its last value, for example key3 with
  // value53 and key9 with value59.
  for (int n = 0; n < 63; ++n) {
    const std::string key = "key" + std::to_string(n % 10);
    const std::string value = "value" + std::to_string(n);
    BBXUserLoggingRecordUserKeyValue(key.c_str(), value.c_str());
    expected[key] = value;
  }
  drainLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(dir.file("user_compacted_kv.bbxrecord"))) << "compacted before the 64th write";
  // The 64th write, here a removal, triggers the compaction.
  BBXUserLoggingRecordUserKeyValue("key3", nullptr);
  expected.erase("key3");
  drainLoggingQueue();
  EXPECT_TRUE(std::filesystem::exists(dir.file("user_compacted_kv.bbxrecord")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("user_incremental_kv.bbxrecord")));
  // After compaction the incremental file is gone and no .tmp is left over from the rewrite.
  EXPECT_FALSE(std::filesystem::exists(dir.file("user_compacted_kv.bbxrecord.tmp")));
  EXPECT_EQ(context.userKeys(), expected);
  const auto lines = BBXFileReadSections(dir.file("user_compacted_kv.bbxrecord").c_str(), false);
  ASSERT_TRUE(lines);
  // One line per live key: nine here, with key3 removed.
  EXPECT_EQ(lines->size(), expected.size());
  // Writes after the compaction go to a new incremental file and win over the compacted set.
  BBXUserLoggingRecordUserKeyValue("key0", "later");
  expected["key0"] = "later";
  EXPECT_EQ(context.userKeys(), expected);
}

#if defined(ZORVEL_THREAD_ASSERTIONS)
// The writers that skip the queue are refused anywhere else, where checked builds catch them.
TEST(BBXUserLoggingKeysDeathTest, TheUncheckedWritersRunOnlyOnTheLoggingQueue) {
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  EXPECT_DEATH(BBXUserLoggingCompactKVEntries(context.userStorage()),
               "Threading rule broken: BBXUserLoggingCompactKVEntries: only on the logging queue");
  std::uint32_t counter = 0;
  EXPECT_DEATH(BBXUserLoggingWriteKeyValue("k", "v", context.userStorage(), &counter),
               "Threading rule broken: BBXUserLoggingWriteKeyValue: only on the logging queue");
}
#endif

TEST(BBXUserLoggingKeys, CompactionKeepsAtMostTheMaximumNumberOfKeys) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string(), 2);
  BBXUserLoggingRecordUserKeyValue("a", "1");
  BBXUserLoggingRecordUserKeyValue("b", "2");
  BBXUserLoggingRecordUserKeyValue("c", "3");
  // Compaction is run on the logging queue itself, where it is allowed to run. Three keys against
  // a maximum of 2 are cut to two.
  BBXLoggingQueue()->sync([&] { BBXUserLoggingCompactKVEntries(context.userStorage()); });
  EXPECT_EQ(context.userKeys().size(), 2u);
  EXPECT_NE(context.sdkLog().find("Truncating KV set, which is above max 2"), std::string::npos);
}

TEST(BBXUserLoggingKeys, NothingIsRecordedBeforeInitialisation) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  // Cleared after construction, so the record call below writes nothing and reading finds an empty
  // set.
  context.readOnly_.initialized = false;
  BBXUserLoggingRecordUserKeyValue("k", "v");
  drainLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(dir.file("user_incremental_kv.bbxrecord")));
  EXPECT_TRUE(BBXUserLoggingGetCompactedKVEntries(context.userStorage(), true).value().empty());
  // A storage pointer of 8 gives an empty optional rather than a set.
  EXPECT_FALSE(BBXUserLoggingGetCompactedKVEntries(reinterpret_cast<BBXUserLoggingKVStorage*>(8), true));
}

// Writer side of the kill test: sets "k<n mod 20>" to "<n>", reporting each n once recorded.
TEST(BBXUserLoggingKeysKill, ChildWriter) {
  const char* folder = std::getenv("BBX_KV_KILL_FOLDER");
  if (!folder) GTEST_SKIP() << "only runs as the writer process of the kill test";
  // The pipe descriptor on which each n is reported once its record call has returned.
  const int fd = std::atoi(std::getenv("BBX_KV_KILL_FD"));
  TestContext context(folder);
  for (long n = std::atol(std::getenv("BBX_KV_KILL_START"));; ++n) {
    const std::string key = "k" + std::to_string(n % 20);
    const std::string value = std::to_string(n);
    BBXUserLoggingRecordUserKeyValue(key.c_str(), value.c_str());
    const std::string report = std::to_string(n) + "\n";
    // A short report write ends the child with status 3 through _Exit, which skips destructors and
    // atexit handlers.
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) std::_Exit(3);
  }
}

TEST(BBXUserLoggingKeysKill, NoKeyIsLostWhenTheProcessIsKilled) {
  const char* roundsText = std::getenv("BBX_KV_KILL_ROUNDS");
  const int rounds = roundsText ? std::atoi(roundsText) : 4;
  zorvel::test::TempDir dir;
  // A fixed seed gives the same kill delays on every run.
  std::mt19937 random(1931);
  long start = 0;  // each round continues the numbering of the last
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const zorvel::test::KilledWriter writer = zorvel::test::runAndKillWriter(
        "BBXUserLoggingKeysKill.ChildWriter",
        {{"BBX_KV_KILL_FOLDER", dir.path().string()}, {"BBX_KV_KILL_START", std::to_string(start)}}, "BBX_KV_KILL_FD",
        std::uniform_int_distribution<int>(30, 300)(random));
    ASSERT_TRUE(writer.killed);
    const long last = writer.lastReported;
    ASSERT_GE(last, start);
    // A fresh context on the same folder reads back whatever the killed child left behind.
    TestContext reader(dir.path().string());
    const std::map<std::string, std::string> keys = reader.userKeys();
    // Every key written so far holds its last reported value, or the one written after it.
    for (long n = std::max(0L, last - 19); n <= last; ++n) {
      const std::string key = "k" + std::to_string(n % 20);
      ASSERT_EQ(keys.count(key), 1u) << key << " lost after write " << last;
      const long value = std::atol(keys.at(key).c_str());
      EXPECT_TRUE(value == n || value == n + 20) << key << " = " << value << ", last reported " << last;
    }
    start = last + 2;  // skip the write that may have been cut off
  }
}

TEST(BBXUserLoggingLogs, MessagesAreCutToTheBufferSizeAndSwitchFilesBySize) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // "0123456789-12" is 13 bytes against the 10-byte buffer, so the console warns and the record
  // keeps only the first 10.
  BBXLog("%s-%d", "0123456789", 12);
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  drainLoggingQueue();
  EXPECT_NE(console.find("Attempted to write 13 bytes, but 10 is the maximum size of the log"), std::string::npos)
      << console;
  auto lines = BBXFileReadSections(dir.file("log_a.bbxrecord").c_str(), false);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(BBXHexDecodeString((*lines)[0]["log"]["msg"].get<std::string>()), "0123456789");
  EXPECT_GT((*lines)[0]["log"]["time"].get<std::uint64_t>(), 1'600'000'000'000u);

  // The A file passes 100 bytes with its second line: the third goes to B.
  BBXLog("second");
  BBXLog("third");
  drainLoggingQueue();
  EXPECT_EQ(BBXFileReadSections(dir.file("log_a.bbxrecord").c_str(), false)->size(), 2u);
  EXPECT_EQ(BBXFileReadSections(dir.file("log_b.bbxrecord").c_str(), false)->size(), 1u);
}

// On a desktop whose numbers have a decimal comma too: the log goes with the report, whose readers
// take numbers with a decimal point.
TEST(BBXUserLoggingLogs, NumbersAreLoggedWithADecimalPointInAnyLocale) {
  zorvel::test::TempDir dir;
  // Builds the German locale inside the temp folder. An empty failure() means it can be used.
  const zorvel::test::GermanLocale german(dir.path() / "locale");
  ASSERT_EQ(german.failure(), "");
  TestContext context(dir.path().string());
  for (const char* language : {"C", zorvel::test::GermanLocale::kName}) {
    // Sets the process locale for this pass of the loop, so the same format is logged once under
    // each locale.
    const zorvel::test::ProcessLocale desktop(language);
    ASSERT_TRUE(desktop.isSet());
    BBXLog("%.2f|%g", 1.5, 0.25);
  }
  drainLoggingQueue();
  auto lines = BBXFileReadSections(dir.file("log_a.bbxrecord").c_str(), false);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(BBXHexDecodeString((*lines)[0]["log"]["msg"].get<std::string>()), "1.50|0.25") << "C";
  EXPECT_EQ(BBXHexDecodeString((*lines)[1]["log"]["msg"].get<std::string>()), "1.50|0.25") << "German";
}

TEST(BBXUserLoggingLogs, ABFilesSwitchByCountDeletingTheOlderFile) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  const std::string a = dir.file("errors_a.bbxrecord");
  const std::string b = dir.file("errors_b.bbxrecord");
  { std::ofstream(b) << "{\"old\":[]}\n"; }
  std::uint32_t count = 0;
  // Each file takes two entries; count is the shared entry counter, and current names the file
  // being written.
  BBXUserLoggingABStorage storage{a.c_str(), b.c_str(), 0, 2, false, &count};
  const char* current = storage.aPath;
  auto writeOne = [&] {
    BBXUserLoggingWriteAndCheckABFiles(&storage, &current, [](BBXFile* file) {
      ASSERT_TRUE(BBXFileWriteSectionStart(file, "error") && BBXFileWriteHashStart(file) && BBXFileWriteHashEnd(file) &&
                  BBXFileWriteSectionEnd(file));
    });
    drainLoggingQueue();
  };
  writeOne();
  EXPECT_EQ(current, storage.aPath);
  writeOne();
  EXPECT_EQ(current, storage.bPath) << "the A file is full after 2 entries";
  EXPECT_FALSE(std::filesystem::exists(b)) << "the older B file is deleted first";
  writeOne();
  EXPECT_EQ(BBXFileReadSections(a.c_str(), false)->size(), 2u);
  EXPECT_EQ(BBXFileReadSections(b.c_str(), false)->size(), 1u);

  BBXUserLoggingABStorage disabled{a.c_str(), b.c_str(), 0, 0, false, &count};
  const char* disabledCurrent = disabled.aPath;
  // With a maximum of 0 nothing is written, so the writer callback must never run.
  BBXUserLoggingWriteAndCheckABFiles(&disabled, &disabledCurrent, [](BBXFile*) { FAIL() << "a maximum of 0 writes"; });
}

TEST(BBXUserLoggingLogs, AMessageBeforeInitialisationOnlyWarnsOnTheConsole) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  context.readOnly_.initialized = false;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  BBXLog("early");
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  drainLoggingQueue();
  // The console warning carries the message itself, since it cannot go to a file.
  EXPECT_NE(console.find("cannot be recorded. The message was: \nearly"), std::string::npos) << console;
  EXPECT_FALSE(std::filesystem::exists(dir.file("log_a.bbxrecord")));
}

}  // namespace

namespace {

TEST(BBXUserLoggingErrors, AnErrorLineCarriesItsStackAndHexEncodedPairs) {
  zorvel::test::TempDir dir;
  TestContext context(dir.path().string());
  const std::string a = dir.file("errors_a.bbxrecord");
  const std::string b = dir.file("errors_b.bbxrecord");
  // maxEntries starts at 0, which turns error reporting off until it is set to 8 below.
  context.readOnly_.logging.errorStorage = {a.c_str(), b.c_str(), 0, 0, false, &context.writable_.logging.errorCount};
  // The current error file must be set before any error is recorded.
  context.writable_.logging.currentErrorPath = a.c_str();
  BBXUserLoggingRecordError("domain", -3, {}, {});
  drainLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(a)) << "error reporting off writes nothing";

  context.readOnly_.logging.errorStorage.maxEntries = 8;
  BBXUserLoggingRecordError("my\"domain", -3, {{"reason", "bad\nthing"}}, {});
  drainLoggingQueue();
  const auto lines = BBXFileReadSections(a.c_str(), false);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  const nlohmann::json& error = (*lines)[0]["error"];
  EXPECT_EQ(BBXHexDecodeString(error["domain"].get<std::string>()), "my\"domain");
  EXPECT_EQ(error["code"], -3);
  // The line carries a stack of more than one frame from the recording call.
  EXPECT_GT(error["stacktrace"].size(), 1u);
  ASSERT_EQ(error["info"].size(), 1u);
  // Info pairs are stored as [key, value] arrays, with the value hex-encoded.
  EXPECT_EQ(BBXHexDecodeString(error["info"][0][1].get<std::string>()), "bad\nthing");
  EXPECT_FALSE(error.contains("extra_info")) << "an empty dictionary is left out";
}

}  // namespace
