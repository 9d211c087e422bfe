// The internal log "sdk.log": its formatting, its level filter, and whole messages from threads
// that log at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXSDKLog.h"
#include "support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

// A context of its own whose log is "<folder>/sdk.log".
class SDKLogTest : public testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_.file("sdk.log");
    // logFd starts at -1; the log opens the file on first write and keeps the descriptor in
    // writable_, which TearDown closes.
    readOnly_.logPath = logPath_.c_str();
    writable_.logFd = -1;
    writable_.logLevel = kBBXLogLevelDebug;
    // Installs this fixture's contexts as the ones BBXSDKFileLog reads; TearDown removes them
    // before closing the descriptor.
    bbx_detail::installContextForTesting(&readOnly_, &writable_);
  }
  void TearDown() override {
    bbx_detail::installContextForTesting(nullptr, nullptr);
    if (writable_.logFd >= 0) close(writable_.logFd);
  }
  std::string logged() const { return zorvel::test::readFileText(logPath_); }

  zorvel::test::TempDir dir_;
  std::string logPath_;
  BBXReadOnlyContext readOnly_{};
  BBXWritableContext writable_{};
};

TEST_F(SDKLogTest, FormatsTheDirectivesItKnowsAndCopiesTheOthers) {
  // %zu is not a known directive, so it is copied as text and takes no argument; the null string
  // is written as (null).
  BBXSDKFileLog(kBBXLogLevelWarn, "WARN  [%s:%d] x %s %zu\n", "f", 7, static_cast<const char*>(nullptr));
  EXPECT_EQ(logged(), "WARN  [f:7] x (null) %zu\n");
}

TEST_F(SDKLogTest, NumbersAndPointers) {
  struct Case {
    const char* label;
    void (*log)();
    const char* expected;
  };
  const Case cases[] = {
      {"negative signed", [] { BBXSDKFileLog(kBBXLogLevelInfo, "%d", -2147483647 - 1); }, "-2147483648"},
      {"unsigned", [] { BBXSDKFileLog(kBBXLogLevelInfo, "%u", 4294967295u); }, "4294967295"},
      {"hexadecimal", [] { BBXSDKFileLog(kBBXLogLevelInfo, "%x", 0xbeefu); }, "beef"},
      {"pointer", [] { BBXSDKFileLog(kBBXLogLevelInfo, "%p", reinterpret_cast<void*>(0x1f00)); }, "0x1f00"},
      {"unknown directives take no argument", [] { BBXSDKFileLog(kBBXLogLevelInfo, "%llx %f %s", "s"); }, "%llx %f s"},
      {"percent at the end", [] { BBXSDKFileLog(kBBXLogLevelInfo, "100%"); }, "100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Truncating through the descriptor the log keeps open empties the file, so each case reads
    // only its own output.
    if (writable_.logFd.load() >= 0) {
      ASSERT_EQ(ftruncate(writable_.logFd.load(), 0), 0);
    }
    c.log();
    EXPECT_EQ(logged(), c.expected);
  }
}

TEST_F(SDKLogTest, TextOfAnyLengthIsWrittenWhole) {
  struct Case {
    const char* label;
    std::size_t length;
  };
  const Case cases[] = {
      {"empty text", 0}, {"one byte", 1}, {"just under a kilobyte", 1000}, {"several kilobytes", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (writable_.logFd.load() >= 0) {
      ASSERT_EQ(ftruncate(writable_.logFd.load(), 0), 0);
    }
    std::string text(c.length, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // The %u after the text checks that the following argument is still read correctly after a
    // long string.
    BBXSDKFileLog(kBBXLogLevelInfo, "<%s|%u>", text.c_str(), 4294967295u);
    EXPECT_EQ(logged(), "<" + text + "|4294967295>");
  }
}

// 4 threads times 200 messages must give 800 lines, each with the prefix at its start and the
// ending inside it; split or interleaved writes would break one of these.
TEST_F(SDKLogTest, MessagesOfThreadsThatLogAtOnceStayWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) {
        BBXSDKFileLog(kBBXLogLevelInfo, "INFO  [%s:%d] thread %d message %d of a line\n", "writer", t, t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(logged());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.rfind("INFO  [writer:", 0), 0u) << line;
    EXPECT_NE(line.find(" of a line"), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kMessages);
}

TEST_F(SDKLogTest, MessagesBelowTheLevelAreDropped) {
  // With the level at Warn, Debug is below it and dropped while Error passes.
  writable_.logLevel = kBBXLogLevelWarn;
  BBX_SDK_LOG(kBBXLogLevelDebug, "DEBUG [%s:%d] dropped\n");
  BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] kept\n");
  const std::string text = logged();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.rfind("ERROR [", 0), 0u) << text;
  EXPECT_NE(text.find("] kept\n"), std::string::npos) << text;
}

// Without a context, and then with a context but a null path, nothing is written and the file is
// never created.
TEST_F(SDKLogTest, NothingIsWrittenWithoutAContextOrPath) {
  bbx_detail::installContextForTesting(nullptr, nullptr);
  BBXSDKFileLog(kBBXLogLevelError, "no context\n");
  readOnly_.logPath = nullptr;
  bbx_detail::installContextForTesting(&readOnly_, &writable_);
  BBXSDKFileLog(kBBXLogLevelError, "no path\n");
  EXPECT_FALSE(std::filesystem::exists(logPath_));
}

}  // namespace
