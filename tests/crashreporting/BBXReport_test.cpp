// Stored reports: the record reader against damaged files, a report's identity and facts from its
// metadata, which reports need submission or are crashes, and the delegate's report with its
// custom keys and setters.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXReport.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Truncates any earlier file so each case starts from exactly the given bytes. Binary mode keeps
// embedded NUL and high bytes as written, which the NUL and invalid UTF-8 cases depend on.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One JSON object per line, with identity first. Later tests expect these values back: started_at
// 1700000000 as dateCreated, os_display_version as OSVersion, os_build_version as OSBuildVersion,
// build_version as bundleVersion and display_version as bundleShortVersionString.
const std::string kMetadata =
    "{\"identity\":{\"generator\":\"g\",\"api_key\":\"KEY\",\"started_at\":1700000000,\"session_id\":\"RUN-7\"}}\n"
    "{\"host\":{\"os_build_version\":\"6.1.0\",\"os_display_version\":\"12.0.0\"}}\n"
    "{\"application\":{\"build_version\":\"42\",\"display_version\":\"1.2\"}}\n"
    "{\"executable\":{\"architecture\":\"x86_64\"}}\n";

// The expectations show that each complete, parseable line becomes one section and every other
// line is dropped. A cut-off last line, blank lines and a garbage line between good ones are
// skipped. A file with no good line at all yields nullopt.
TEST(BBXRecordReader, DamagedFilesGiveTheirCompleteLinesOrNothing) {
  zorvel::test::TempDir dir("bbx-reader");
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file
    std::size_t sections;                // 0: nullopt
  };
  // Counts come from whole lines only. The mid-key case has two complete objects before the
  // partial third, so 2. The 100000 open brackets form one unparseable line, and only the object
  // after it counts, so 1. The NUL case gives its length 13 explicitly, since a C string would end
  // at the first NUL.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"only line breaks", "\n\n\n", 0},
      {"garbage", "garbage\x01\x02\n}{\n", 0},
      {"NUL bytes", std::string("\0\0\0{\"a\":1}\0\n", 13), 0},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\xfe\"}\n", 0},
      {"last line cut short", "{\"a\":{\"b\":1}}\n{\"c\":{\"d\":[1,2", 1},
      {"cut short in the middle of a key", "{\"a\":1}\n{\"b\":2}\n{\"lo", 2},
      {"garbage between good lines", "{\"a\":1}\nnot json\n\n{\"b\":2}\n", 2},
      {"no final line break", "{\"a\":1}", 1},
      {"deeply nested", std::string(100000, '[') + "\n{\"a\":1}\n", 1},
  };
  // Every case reuses one path, so the remove stops a file left by the previous case from
  // appearing in the missing-file case.
  for (const Case& c : cases) {
    const fs::path path = dir / "record.bbxrecord";
    fs::remove(path);
    if (c.content) writeText(path, *c.content);
    // Only the read is captured, so the message check sees nothing but what this call printed.
    testing::internal::CaptureStderr();
    const auto sections = BBXInternalReport::readBBXFileAtPath(path.string());
    const std::string console = testing::internal::GetCapturedStderr();
    if (c.sections == 0) {
      EXPECT_FALSE(sections) << c.label;
      // The skip message is required only when a file exists; the missing-file case asserts
      // nothing about stderr.
      if (c.content) {
        EXPECT_NE(console.find("[Blackbox:Crash] Skipping record file without readable sections " + path.string()),
                  std::string::npos)
            << c.label;
      }
    } else {
      ASSERT_TRUE(sections) << c.label;
      EXPECT_EQ(sections->size(), c.sections) << c.label;
    }
  }
}

// A folder becomes a report only when the first line of metadata.bbxrecord is an object whose
// identity object holds a non-empty string session_id, and that string becomes the identifier. An
// identity on a later line does not count, and every rejection logs the unreadable-identifier
// message with the folder path.
TEST(BBXInternalReport, AFolderIsAReportOnlyWhenItsMetadataNamesTheRun) {
  struct Case {
    const char* label;
    std::optional<std::string> metadata;
    const char* identifier;  // null: no report
  };
  const Case cases[] = {
      {"complete metadata", kMetadata, "RUN-7"},
      {"identity alone", "{\"identity\":{\"session_id\":\"R\"}}\n", "R"},
      {"no metadata record", std::nullopt, nullptr},
      {"empty metadata record", "", nullptr},
      {"garbage metadata record", "\x7f\x45\x4c\x46 garbage", nullptr},
      {"first line is not an object", "42\n{\"identity\":{\"session_id\":\"R\"}}\n", nullptr},
      {"identity is not an object", "{\"identity\":\"R\"}\n", nullptr},
      {"identifier is a number", "{\"identity\":{\"session_id\":7}}\n", nullptr},
      {"identifier is empty", "{\"identity\":{\"session_id\":\"\"}}\n", nullptr},
      {"identity is not the first line", "{\"host\":{}}\n{\"identity\":{\"session_id\":\"R\"}}\n", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one case's metadata from leaking into the next.
    zorvel::test::TempDir dir("bbx-report");
    if (c.metadata) writeText(dir / "metadata.bbxrecord", *c.metadata);
    testing::internal::CaptureStderr();
    const BBXInternalReportPtr report = BBXInternalReport::reportWithPath(dir.path().string());
    const std::string console = testing::internal::GetCapturedStderr();
    if (!c.identifier) {
      EXPECT_EQ(report, nullptr) << c.label;
      EXPECT_NE(console.find("[Blackbox:Crash] Unable to read identifier at path " + dir.path().string()),
                std::string::npos)
          << c.label;
      continue;
    }
    ASSERT_NE(report, nullptr) << c.label;
    EXPECT_EQ(report->identifier(), c.identifier) << c.label;
    EXPECT_EQ(report->path(), dir.path().string()) << c.label;
    // directoryName is expected to be the last component of the folder path, independent of the
    // identifier.
    EXPECT_EQ(report->directoryName(), dir.path().filename().string()) << c.label;
  }
  // make returns null for an empty path or an empty identifier, matching reportWithPath's refusal
  // of an empty session_id.
  EXPECT_EQ(BBXInternalReport::make("", "R"), nullptr);
  EXPECT_EQ(BBXInternalReport::make("/tmp/x", ""), nullptr);
}

// needsToBeSubmitted is true once any crash, error or custom exception record is present, but
// key-value files alone do not count. isCrash is true only for signal, Mach exception or exception
// records. crashedOnDate takes the time from the Mach exception record over the signal record, so
// 1700000200 beats 1700000100.
TEST(BBXInternalReport, FactsComeFromTheMetadataAndTheCrashRecords) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::string>> files;
    bool needsSubmission;
    bool isCrash;
    std::optional<double> crashedOn;  // seconds since 1970
  };
  const std::string signal = "{\"signal\":{\"number\":11,\"time\":1700000100}}\n{\"threads\":[]}\n";
  const std::string mach = "{\"mach_exception\":{\"time\":1700000200}}\n";
  // The uncaught-exception record carries time 5 yet expects no crash date, so only Mach exception
  // and signal records supply one. An empty custom exception file still sets needsSubmission, so
  // its presence alone counts. A garbage signal record or a string time still marks a crash but
  // gives no date.
  const Case cases[] = {
      {"no crash", {}, false, false, std::nullopt},
      {"signal", {{"signal.bbxrecord", signal}}, true, true, 1700000100},
      {"Mach exception first",
       {{"signal.bbxrecord", signal}, {"mach_exception.bbxrecord", mach}},
       true,
       true,
       1700000200},
      {"uncaught exception", {{"exception.bbxrecord", "{\"exception\":{\"time\":5}}\n"}}, true, true, std::nullopt},
      {"logged errors only", {{"errors_b.bbxrecord", "{\"error\":{}}\n"}}, true, false, std::nullopt},
      {"custom exception only", {{"custom_exception_a.bbxrecord", ""}}, true, false, std::nullopt},
      {"garbage signal record", {{"signal.bbxrecord", "\x01\x02garbage"}}, true, true, std::nullopt},
      {"time of the wrong kind",
       {{"signal.bbxrecord", "{\"signal\":{\"time\":\"noon\"}}\n"}},
       true,
       true,
       std::nullopt},
      {"key-value files alone", {{"user_incremental_kv.bbxrecord", ""}}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    zorvel::test::TempDir dir("bbx-report");
    writeText(dir / "metadata.bbxrecord", kMetadata);
    for (const auto& [name, text] : c.files) writeText(dir / name, text);
    // Capture spans the fact reads because damaged records may log while being read; the output is
    // discarded once crashedOnDate has run.
    testing::internal::CaptureStderr();
    const BBXInternalReportPtr report = BBXInternalReport::reportWithPath(dir.path().string());
    ASSERT_NE(report, nullptr) << c.label;
    EXPECT_EQ(report->needsToBeSubmitted(), c.needsSubmission) << c.label;
    EXPECT_EQ(report->isCrash(), c.isCrash) << c.label;
    const auto crashedOn = report->crashedOnDate();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(crashedOn.has_value(), c.crashedOn.has_value()) << c.label;
    if (crashedOn) {
      EXPECT_EQ(crashedOn->timeIntervalSince1970(), *c.crashedOn) << c.label;
    }

    // The metadata facts are identical in every case, because each folder gets kMetadata and the
    // crash files do not affect them.
    EXPECT_EQ(report->APIKey(), "KEY") << c.label;
    ASSERT_TRUE(report->dateCreated()) << c.label;
    EXPECT_EQ(report->dateCreated()->timeIntervalSince1970(), 1700000000.0) << c.label;
    EXPECT_EQ(report->OSVersion(), "12.0.0") << c.label;
    EXPECT_EQ(report->OSBuildVersion(), "6.1.0") << c.label;
    EXPECT_EQ(report->bundleVersion(), "42") << c.label;
    EXPECT_EQ(report->bundleShortVersionString(), "1.2") << c.label;
    // Even an empty user_incremental_kv file, as in the last case, leaves customKeys without a
    // value.
    EXPECT_FALSE(report->customKeys()) << c.label;
  }

  zorvel::test::TempDir dir("bbx-report");
  // This report's folder is empty. Path queries still work, and APIKey is absent because no
  // metadata record exists.
  auto report = BBXInternalReport::make(dir.path().string(), "R");
  EXPECT_EQ(report->metadataPath(), (dir / "metadata.bbxrecord").string());
  EXPECT_EQ(report->binaryImagePath(), (dir / "binary_images.bbxrecord").string());
  std::vector<std::string> names;
  report->enumerateSymbolicatableFilesInContent(
      [&](const std::string& path) { names.push_back(fs::path(path).filename().string()); });
  // The three crash record names are listed in this fixed order even though none of the files
  // exists here.
  EXPECT_EQ(names, (std::vector<std::string>{"mach_exception.bbxrecord", "exception.bbxrecord", "signal.bbxrecord"}));
  EXPECT_FALSE(report->APIKey()) << "no metadata record";
  // After setPath, content files resolve under the new folder: pathForContentFile joins the new
  // path and the file name.
  report->setPath("/elsewhere/R");
  EXPECT_EQ(report->pathForContentFile("signal.bbxrecord"), "/elsewhere/R/signal.bbxrecord");
}

// One thread switches the path between a and b, where b is never created, while all four threads
// read. The facts must stay those of folder a, and directoryName must always be exactly one of the
// two names.
TEST(BBXInternalReport, FactsAndMovesFromSeveralThreadsAgree) {
  zorvel::test::TempDir dir("bbx-report");
  fs::create_directory(dir / "a");
  writeText(dir / "a" / "metadata.bbxrecord", kMetadata);
  const BBXInternalReportPtr report = BBXInternalReport::reportWithPath((dir / "a").string());
  ASSERT_NE(report, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing the shared pointer by value keeps the report alive in every thread. Capturing dir
    // by reference holds because all threads are joined before dir goes away.
    threads.emplace_back([report, t, &dir] {
      for (int i = 0; i < 200; ++i) {
        // Odd i selects a and even i selects b, so the first move already points at the missing
        // folder.
        if (t == 0) report->setPath((dir / (i % 2 ? "a" : "b")).string());
        EXPECT_EQ(report->bundleVersion(), "42");
        EXPECT_EQ(report->OSVersion(), "12.0.0");
        const std::string name = report->directoryName();
        EXPECT_TRUE(name == "a" || name == "b") << name;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// A crash context of the test's own, with the given key limits (the report's setters need one).
class TestContext {
 public:
  // Builds a context with the given user key limit and the internal limit kBBXMaxInternalKVCount,
  // marks it initialized and installs it globally. While it is installed, the report setters have
  // a context to write through. A logFd of -1 means no log descriptor is open yet.
  explicit TestContext(const fs::path& folder, std::uint32_t maxCustomKeys = 8) : log_((folder / "sdk.log").string()) {
    // logPath points into log_, so log_ must live as long as the context stays installed.
    readOnly_.logPath = log_.c_str();
    readOnly_.logging.userKVStorage.maxCount = maxCustomKeys;
    readOnly_.logging.internalKVStorage.maxCount = kBBXMaxInternalKVCount;
    writable_.logFd = -1;
    writable_.logLevel = 1;
    readOnly_.initialized = true;
    bbx_detail::installContextForTesting(&readOnly_, &writable_);
  }
  // Drains the logging queue before uninstalling, so queued writes finish while the context is
  // still present. It then closes any log descriptor opened in the meantime.
  ~TestContext() {
    BBXLoggingQueue()->sync([] {});
    bbx_detail::installContextForTesting(nullptr, nullptr);
    if (writable_.logFd >= 0) close(writable_.logFd);
  }

 private:
  std::string log_;
  BBXReadOnlyContext readOnly_{};
  BBXWritableContext writable_{};
};

// A read-only report reads the merged keys but ignores its setters. A writable report writes
// custom keys into the user records, and user id and email into the internal records.
TEST(BBXReport, StoredCustomKeysAreReadAndOnlyAWritableReportTakesNewOnes) {
  zorvel::test::TempDir dir("bbx-report");
  writeText(dir / "metadata.bbxrecord", kMetadata);
  // "k1" => "v1" compacted, then "k2" => "v2" and "k1" removed incrementally (hex-encoded as stored).
  writeText(dir / "user_compacted_kv.bbxrecord",
            "{\"kv\":{\"key\":\"6b31\",\"value\":\"7631\"}}\n{\"kv\":{\"key\":\"6b33\",\"value\":\"7633\"}}\n");
  writeText(
      dir / "user_incremental_kv.bbxrecord",
      "{\"kv\":{\"key\":\"6b32\",\"value\":\"7632\"}}\n{\"kv\":{\"key\":\"6b31\",\"value\":null}}\n{\"kv\":{\"ke");
  writeText(dir / "errors_a.bbxrecord", "{\"error\":{}}\n");
  TestContext context(dir.path());

  // Passing true as the second argument gives a read-only report, which isReadOnly confirms.
  const BBXReportPtr readOnly = BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()), true);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_TRUE(readOnly->isReadOnly());
  // Incremental entries apply over the compacted ones. A null value removes k1, k2 is added and k3
  // is kept from the compacted file. The cut-off last incremental line is ignored.
  const std::map<std::string, std::string> stored = {{"k2", "v2"}, {"k3", "v3"}};
  EXPECT_EQ(readOnly->customKeys(), stored);
  EXPECT_EQ(readOnly->identifier(), "RUN-7");
  EXPECT_EQ(readOnly->bundleVersion(), "42");
  EXPECT_EQ(readOnly->bundleShortVersionString(), "1.2");
  EXPECT_EQ(readOnly->OSVersion(), "12.0.0");
  EXPECT_EQ(readOnly->OSBuildVersion(), "6.1.0");
  EXPECT_FALSE(readOnly->isCrash());
  EXPECT_FALSE(readOnly->crashedOnDate());

  // Setter writes go through the logging queue, so the sync must come before checking that no
  // internal record appeared.
  readOnly->setObjectValue(platform::Value("ignored"), "k4");
  readOnly->setUserIdentifier("ignored");
  BBXLoggingQueue()->sync([] {});
  EXPECT_FALSE(fs::exists(dir / "internal_incremental_kv.bbxrecord"));
  // A new report re-reads the folder, so equality shows nothing changed on disk.
  EXPECT_EQ(BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()))->customKeys(), stored)
      << "a read-only report writes nothing";

  const BBXReportPtr writable = BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()));
  EXPECT_FALSE(writable->isReadOnly());
  // Values come back as strings. The integer 12 reads as "12", the embedded quote survives intact,
  // and an empty Value removes k3.
  writable->setObjectValue(platform::Value("quoted \" value"), "k4");
  writable->setObjectValue(platform::Value(12), "k5");
  writable->setObjectValue(platform::Value(), "k3");
  writable->setUserIdentifier("user-1");
  writable->setUserEmail("a@example.org");
  const std::map<std::string, std::string> updated = {{"k2", "v2"}, {"k4", "quoted \" value"}, {"k5", "12"}};
  EXPECT_EQ(writable->customKeys(), updated);
  EXPECT_EQ(BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()))->customKeys(), updated)
      << "written into the stored report";
  const std::string incremental = (dir / "internal_incremental_kv.bbxrecord").string();
  const std::string compacted = (dir / "internal_compacted_kv.bbxrecord").string();
  // Builds a storage over the internal incremental and compacted files so readKVEntries can read
  // them back. The user id and email appear only there, under namespaced keys, and not among
  // customKeys.
  BBXUserLoggingKVStorage internal{incremental.c_str(), compacted.c_str(), kBBXMaxIncrementalKVCount, 32};
  const auto internalKeys = bbx_detail::readKVEntries(&internal, true);
  EXPECT_EQ(internalKeys, (std::map<std::string, std::string>{{"org.zorvel.blackbox.user-email", "a@example.org"},
                                                              {"org.zorvel.blackbox.user-id", "user-1"}}));
}

// Four threads each write 25 distinct keys, interleaved with reads. After the queue drains, the
// compacted file must exist and all 100 keys must survive, for example t3-24 holding "24".
TEST(BBXReport, WritersOnSeveralThreadsLoseNoKeyAcrossACompaction) {
  zorvel::test::TempDir dir("bbx-report");
  writeText(dir / "metadata.bbxrecord", kMetadata);
  // A limit of 200 lets all 100 distinct keys fit, so a missing key can only come from a lost
  // write and not from the cap.
  TestContext context(dir.path(), 200);
  const BBXReportPtr report = BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()));
  constexpr int kThreads = 4, kKeysEach = 25;  // 100 writes: the 64th compacts
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([report, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        report->setObjectValue(platform::Value(i), "t" + std::to_string(t) + "-" + std::to_string(i));
        (void)report->customKeys();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The sync ensures every queued write and the compaction have finished before the files are
  // checked.
  BBXLoggingQueue()->sync([] {});
  EXPECT_TRUE(fs::exists(dir / "user_compacted_kv.bbxrecord"));
  const auto keys = BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()))->customKeys();
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kKeysEach));
  EXPECT_EQ(keys.at("t3-24"), "24");
}

// With no context installed, the setters create no record files and leave customKeys empty. make
// on null returns null.
TEST(BBXReport, WithoutACrashContextTheSettersDoNothing) {
  zorvel::test::TempDir dir("bbx-report");
  writeText(dir / "metadata.bbxrecord", kMetadata);
  const BBXReportPtr report = BBXReport::make(BBXInternalReport::reportWithPath(dir.path().string()));
  report->setObjectValue(platform::Value("v"), "k");
  report->setUserName("name");
  EXPECT_FALSE(fs::exists(dir / "user_incremental_kv.bbxrecord"));
  EXPECT_FALSE(fs::exists(dir / "internal_incremental_kv.bbxrecord"));
  EXPECT_TRUE(report->customKeys().empty());
  EXPECT_EQ(BBXReport::make(nullptr), nullptr);
}

}  // namespace
