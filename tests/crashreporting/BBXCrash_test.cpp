// The moment of the crash, in real crashing children: the signal record with every thread (also
// threads blocked in system calls), the exception record of an uncaught throw, the process ending
// by its own signal, the second-crash rule, and the crashed thread's frames beside gdb's backtrace
// of the same child stopped at its signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSignal.h"
#include "tests/crashreporting/crash_child_support.h"
#include "tests/support/temp_dir.h"

namespace {

// The folder is held through a unique_ptr so the run can be moved out of runCrash with its folder
// still alive; the folder goes when the CrashRun is destroyed.
struct CrashRun {
  std::unique_ptr<zorvel::test::TempDir> dir = std::make_unique<zorvel::test::TempDir>("bbx-crash");
  // The folder the child writes its records into, passed to it as its second argument.
  std::filesystem::path report;
  // As filled by waitpid, or -1 when no pipe could be made and nothing ran.
  int status = 0;
  std::string console;  // what the child wrote on standard error

  // A missing or unreadable record file gives an empty list, so callers check emptiness instead of
  // handling a failure.
  std::vector<nlohmann::json> sections(const char* name) const {
    return BBXFileReadSections((report / name).c_str(), false).value_or(std::vector<nlohmann::json>{});
  }
};

// Runs the crash child in `mode`, in a folder of its own, and waits for its end.
CrashRun runCrash(const std::string& mode) {
  CrashRun run;
  run.report = *run.dir / "report";
  std::filesystem::create_directory(run.report);
  // The pipe carries the child's standard error back to the parent.
  int fds[2];
  if (pipe(fds) != 0) {
    run.status = -1;
    return run;
  }
  const pid_t child = fork();
  // In the child: the read end is closed and standard error redirected into the pipe before the
  // crash child is run in the run's own folder.
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    zorvel::test::execInFolder(BBX_CRASH_CHILD, {mode, run.report.string()}, run.dir->path());
  }
  // The parent closes its write end, so read sees end of file once the child's copy closes at its
  // exit.
  close(fds[1]);
  char buffer[4096];
  // Reads until end of file or an error, appending each chunk to console.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    run.console.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  // Waiting only after the pipe is drained, so a child writing more than the pipe holds never
  // blocks while the parent waits.
  waitpid(child, &run.status, 0);
  return run;
}

std::vector<std::string> sectionNames(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> names;
  // Each record line is an object with one key, the section's name.
  for (const auto& line : lines) names.push_back(line.begin().key());
  return names;
}

// Returns the first line holding `name`, or nullptr when none does.
const nlohmann::json* section(const std::vector<nlohmann::json>& lines, const std::string& name) {
  for (const auto& line : lines) {
    if (line.contains(name)) return &line[name];
  }
  return nullptr;
}

// The common shape of a crash record whose first line is `first`.
void expectCrashSections(const std::vector<nlohmann::json>& lines, const std::string& first, const char* label) {
  const std::vector<std::string> expected = {first,          "threads",       "runtime", "dispatch_queue_names",
                                             "thread_names", "process_stats", "storage"};
  // A fatal assertion in a helper returns only from the helper, so callers check `lines`
  // themselves before indexing it.
  ASSERT_EQ(sectionNames(lines), expected) << label;
  const nlohmann::json& threads = *section(lines, "threads");
  const nlohmann::json& names = *section(lines, "thread_names");
  const nlohmann::json& queues = *section(lines, "dispatch_queue_names");
  // At least six threads: main, three waiting threads, a queue worker, and more.
  ASSERT_GE(threads.size(), 6u) << label << ": main, three waiting threads, a queue worker, ...";
  // The name and queue lists run parallel to the threads, one entry per thread by index.
  EXPECT_EQ(names.size(), threads.size()) << label;
  EXPECT_EQ(queues.size(), threads.size()) << label;
  int crashed = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const nlohmann::json& thread = threads[i];
    if (thread["crashed"] == true) ++crashed;
    // Every thread answered, also those blocked in read(2), nanosleep(2) and futex(2).
    EXPECT_TRUE(thread["registers"].contains("rip")) << label << ": thread " << i << " " << names[i];
    EXPECT_GE(thread["stacktrace"].size(), 2u) << label << ": thread " << i << " " << names[i];
  }
  // Exactly one thread carries the crashed mark.
  EXPECT_EQ(crashed, 1) << label;
  std::vector<std::string> nameList = names.get<std::vector<std::string>>();
  EXPECT_NE(std::find(nameList.begin(), nameList.end(), "bbx-reader"), nameList.end()) << label;
  EXPECT_NE(std::find(nameList.begin(), nameList.end(), "bbx-sleeper"), nameList.end()) << label;
  bool sawQueue = false;
  // The queue name appears on at least one thread.
  for (const auto& queue : queues) sawQueue = sawQueue || queue == "org.zorvel.test.waiting";
  EXPECT_TRUE(sawQueue) << label << ": the thread running the queue's block names it";
  const nlohmann::json& runtime = *section(lines, "runtime");
  // The runtime section carries an empty selector for these crashes.
  EXPECT_EQ(runtime["objc_selector"], "") << label;
  const nlohmann::json& stats = *section(lines, "process_stats");
  // Both sizes come from the crashing process and cannot be zero for a live one.
  EXPECT_GT(stats["resident"].get<std::uint64_t>(), 0u) << label;
  EXPECT_GT(stats["virtual"].get<std::uint64_t>(), 0u) << label;
}

const nlohmann::json& crashedThread(const std::vector<nlohmann::json>& lines) {
  // A static null is returned when no thread is marked, so the reference stays valid; contains on
  // a null is false, so callers' checks fail instead of reading through it.
  static const nlohmann::json none;
  for (const auto& thread : *section(lines, "threads")) {
    if (thread["crashed"] == true) return thread;
  }
  return none;
}

class CrashChild : public testing::Test {
 protected:
  void SetUp() override {
    // Skipped, not failed, under a sanitizer.
    if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  }
};

TEST_F(CrashChild, EachCrashIsRecordedAndEndsTheProcessByItsOwnSignal) {
  struct Case {
    const char* mode;
    int signal;
    const char* name;
    const char* codeName;  // null: JSON null
  };
  // kill and overflow end by SIGSEGV like a real segv; only the SIGABRT cases carry a code name,
  // ABORT.
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", nullptr},     {"abort", SIGABRT, "SIGABRT", "ABORT"},
      {"overflow", SIGSEGV, "SIGSEGV", nullptr}, {"kill", SIGSEGV, "SIGSEGV", nullptr},
      {"throw", SIGABRT, "SIGABRT", "ABORT"},
  };
  for (const Case& c : cases) {
    const CrashRun run = runCrash(c.mode);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.mode << ": status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), c.signal) << c.mode;
    const auto lines = run.sections("signal.bbxrecord");
    expectCrashSections(lines, "signal", c.mode);
    // expectCrashSections may have stopped at a failed assertion; with no lines, lines[0] would be
    // out of range.
    if (lines.empty()) continue;
    const nlohmann::json& signal = lines[0]["signal"];
    EXPECT_EQ(signal["number"], c.signal) << c.mode;
    EXPECT_EQ(signal["name"], c.name) << c.mode;
    if (c.codeName) {
      EXPECT_EQ(signal["code_name"], c.codeName) << c.mode;
    } else {
      EXPECT_TRUE(signal["code_name"].is_null()) << c.mode;
    }
    // A real clock time in seconds, not zero.
    EXPECT_GT(signal["time"].get<std::uint64_t>(), 1'600'000'000u) << c.mode;
  }
}

TEST_F(CrashChild, ASignalSentWithKillIsRecordedAndThenEndsTheProcess) {
  const CrashRun run = runCrash("kill");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "the child lived on after being recorded (status " << run.status << ")";
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  const auto lines = run.sections("signal.bbxrecord");
  ASSERT_FALSE(lines.empty());
  // Linux sets si_code to SI_USER (0) for kill and to negative values such as SI_TKILL for tgkill;
  // a fault raised by the hardware gives a positive code.
  EXPECT_LE(lines[0]["signal"]["code"].get<int>(), 0) << "sent, not a fault";
}

TEST_F(CrashChild, AStackOverflowOnAWorkerThreadIsRecordedWithItsRepeats) {
  const CrashRun run = runCrash("overflow");
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.status;
  const auto lines = run.sections("signal.bbxrecord");
  ASSERT_FALSE(lines.empty()) << "the worker's own alternate stack took the handler";
  const nlohmann::json& thread = crashedThread(lines);
  ASSERT_TRUE(thread.contains("repeated_pc"));
  EXPECT_GE(thread["repeat_count"].get<std::uint64_t>(), 10u);
  const auto stack = thread["stacktrace"].get<std::vector<std::uint64_t>>();
  const auto repeated = thread["repeated_pc"].get<std::uint64_t>();
  // The repeated pc appears exactly 10 times in the written frames.
  EXPECT_EQ(std::count(stack.begin(), stack.end(), repeated), 10) << "the first 10 repeats only";
  EXPECT_LT(stack.size(), 100u) << "the recursion's frames are not all written";
}

TEST_F(CrashChild, AnUncaughtThrowWritesTheExceptionRecord) {
  struct Case {
    const char* mode;
    std::string name;
    std::string reason;
  };
  // The thrown C string is recorded under its type's name, "const char *".
  const Case cases[] = {
      {"throw", "const char *", "boom"},
      // A named exception is recorded by its name and reason.
      {"test-exception", "BlackboxTestException", "This is an Objective-C exception using for testing."},
  };
  for (const Case& c : cases) {
    const CrashRun run = runCrash(c.mode);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << c.mode << ": " << run.status;
    const auto lines = run.sections("exception.bbxrecord");
    expectCrashSections(lines, "exception", c.mode);
    ASSERT_FALSE(lines.empty()) << c.mode;
    const nlohmann::json& exception = lines[0]["exception"];
    EXPECT_EQ(exception["type"], "c++") << c.mode;
    // Name and reason are stored hex-encoded, so the expected text is encoded the same way before
    // comparing.
    EXPECT_EQ(exception["name"], BBXHexEncodeString(c.name)) << c.mode;
    EXPECT_EQ(exception["reason"], BBXHexEncodeString(c.reason)) << c.mode;
    EXPECT_FALSE(exception.contains("frames")) << c.mode;
  }
}

// The status alone would say nothing: the child says on standard error which signal ended it
// while which crash was being recorded.
TEST_F(CrashChild, ASecondCrashWhileRecordingEndsTheProcessWithStatusOneAndSaysWhy) {
  struct Case {
    const char* mode;
    const char* label;
    const char* first;  // the signal recorded
    const char* told;
  };
  const Case cases[] = {
      {"second", "another thread faults while the first fault is recorded", "SIGSEGV",
       "[Blackbox] SIGSEGV (signal 11) arrived while the crash of SIGSEGV (signal 11) was being recorded: only the "
       "first is recorded, and the process ends with status 1\n"},
      {"abort-crashing-callback", "the crash callback faults in the handler of an abort", "SIGABRT",
       "[Blackbox] SIGSEGV (signal 11) arrived while the crash of SIGABRT (signal 6) was being recorded: only the "
       "first is recorded, and the process ends with status 1\n"},
  };
  for (const Case& c : cases) {
    const CrashRun run = runCrash(c.mode);
    // Exits with status 1 rather than dying by a signal.
    ASSERT_TRUE(WIFEXITED(run.status)) << c.label << ": status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << c.label;
    EXPECT_NE(run.console.find(c.told), std::string::npos) << c.label << "\n" << run.console;
    const auto lines = run.sections("signal.bbxrecord");
    ASSERT_FALSE(lines.empty()) << c.label;
    // Only one line carries a signal section: the second signal was not written.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.contains("signal"); }), 1)
        << c.label << ": recorded once";
    EXPECT_EQ(lines[0]["signal"]["name"], c.first) << c.label;
  }
}

TEST_F(CrashChild, AStackOverflowOnAnyThreadIsRecorded) {
  struct Case {
    const char* mode;
    const char* label;
  };
  // Three threads that differ in how and when they were started; each needs an alternate stack for
  // the handler to run after an overflow.
  const Case cases[] = {
      {"thread-overflow", "a plain std::thread started after the kit"},
      {"glib-overflow", "a GLib thread started after the kit"},
      {"early-thread-overflow", "a std::thread that was running before the kit started"},
  };
  for (const Case& c : cases) {
    const CrashRun run = runCrash(c.mode);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.label << ": status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV) << c.label;
    const auto lines = run.sections("signal.bbxrecord");
    ASSERT_FALSE(lines.empty()) << c.label << ": the thread had no alternate stack for the handler";
    EXPECT_EQ(lines[0]["signal"]["name"], "SIGSEGV") << c.label;
    const nlohmann::json& thread = crashedThread(lines);
    ASSERT_TRUE(thread.contains("repeated_pc")) << c.label;
    EXPECT_GE(thread["repeat_count"].get<std::uint64_t>(), 10u) << c.label;
  }
}

TEST_F(CrashChild, HandlersReplacedAfterStartAreReportedByTheChecks) {
  const CrashRun run = runCrash("check-handlers");
  const std::string& console = run.console;
  const int status = run.status;
  // The check-handlers child must finish normally with status 0 after printing its warnings.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << console;
  EXPECT_NE(console.find("[Blackbox] The signal SIGSEGV has a non-Blackbox handler (foreignSegvHandler).  This will "
                         "interfere with reporting."),
            std::string::npos)
      << console;
  // The warning names the replaced terminate handler; the text after the opening quote varies and
  // is not compared.
  EXPECT_NE(console.find("[Blackbox:Crash] Warning: std::get_terminate is 'foreignTerminate' in '"), std::string::npos)
      << console;
  // None of these six signals may be named in a warning.
  for (const char* kept : {"SIGABRT", "SIGBUS", "SIGFPE", "SIGILL", "SIGSYS", "SIGTRAP"}) {
    EXPECT_EQ(console.find(std::string("The signal ") + kept + " has"), std::string::npos)
        << kept << " still has the kit's handler\n"
        << console;
  }
}

// An application whose handlers are replaced right after crash reporting starts hears of it from the
// controller's checks two seconds later; one that keeps them hears nothing.
TEST_F(CrashChild, TheControllersChecksTwoSecondsAfterStartReportReplacedHandlers) {
  struct Case {
    const char* mode;
    bool warned;
  };
  // "replace" swaps the handlers right after start, "keep" leaves them.
  for (const Case& c : {Case{"replace", true}, Case{"keep", false}}) {
    zorvel::test::TempDir dir("bbx-check");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      dup2(fds[1], STDERR_FILENO);
      // The check child runs with the temp folder as both its argument and working folder.
      zorvel::test::execInFolder(BBX_HANDLER_CHECK_CHILD, {c.mode, dir.path().string()}, dir.path());
    }
    close(fds[1]);
    std::string console;
    char buffer[4096];
    // Drained to end of file before waitpid, as in runCrash.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      console.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child must exit 0 after the controller's check has run.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.mode << ": status " << status << "\n" << console;
    EXPECT_EQ(console.find("[Blackbox] The signal SIGSEGV has a non-Blackbox handler (foreignSegvHandler)") !=
                  std::string::npos,
              c.warned)
        << c.mode << "\n"
        << console;
    EXPECT_EQ(console.find("std::get_terminate is 'foreignTerminate'") != std::string::npos, c.warned) << c.mode << "\n"
                                                                                                       << console;
    std::size_t named = 0;
    // Counts every occurrence, starting each search one past the last hit.
    for (std::size_t at = console.find("non-Blackbox handler"); at != std::string::npos;
         at = console.find("non-Blackbox handler", at + 1)) {
      ++named;
    }
    // When warned, one occurrence: only SIGSEGV is named.
    EXPECT_EQ(named, c.warned ? 1u : 0u) << c.mode << ": only the replaced signal is named\n" << console;
  }
}

// The crash child with gdb attached once the kit has started (the kit installs no handlers under a
// debugger): gdb stops at the signal before the kit's handler sees it.
class CrashChildUnderGdb : public CrashChild {
 protected:
  void SetUp() override {
    CrashChild::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that call, so the skip is checked here before
    // gdb is looked for.
    if (IsSkipped()) return;
    if (auto why = zorvel::test::gdbUnavailable()) {
      // On CI, a missing gdb fails the test instead of skipping it.
      if (zorvel::test::runningOnCI()) GTEST_FAIL() << *why << ": CI must compare the unwinder with gdb";
      GTEST_SKIP() << *why;
    }
  }

  // Crashes the child in `mode` under gdb; the crashed thread's recorded frames must be those of
  // gdb's backtrace (at least four of them), one for one.
  static void expectRecordedFramesAreGdbs(const std::string& mode, const char* signalName, int signal,
                                          zorvel::test::GdbRun& gdb) {
    const CrashRun run = runCrashUnderGdb(mode, signalName, &gdb);
    ASSERT_EQ(gdb.terminatingSignal, signal) << gdb.output;
    const auto lines = run.sections("signal.bbxrecord");
    ASSERT_FALSE(lines.empty()) << gdb.output;
    const auto ours = crashedThread(lines)["stacktrace"].get<std::vector<std::uint64_t>>();
    ASSERT_GE(gdb.frames.size(), 4u) << gdb.output;
    // Same number of frames as gdb, then each pc compared in order, innermost first.
    ASSERT_EQ(ours.size(), gdb.frames.size()) << gdb.output;
    for (std::size_t i = 0; i < gdb.frames.size(); ++i) {
      EXPECT_EQ(ours[i], gdb.frames[i].pc) << "frame " << i << " " << gdb.frames[i].function;
    }
  }

  // The child is started in its "attach-" mode and gdb attaches once it is ready; frames, output
  // and the terminating signal end up in `gdb`.
  static CrashRun runCrashUnderGdb(const std::string& mode, const char* signal, zorvel::test::GdbRun* gdb) {
    CrashRun run;
    run.report = *run.dir / "report";
    std::filesystem::create_directory(run.report);
    *gdb = zorvel::test::attachGdbWhenReady(BBX_CRASH_CHILD, {"attach-" + mode, run.report.string()}, run.dir->path(),
                                            signal);
    return run;
  }
};

TEST_F(CrashChildUnderGdb, TheCrashedThreadsFramesMatchGdbsBacktrace) {
  zorvel::test::GdbRun gdb;
  // Stops here if the helper failed, before gdb.frames[0] is read.
  ASSERT_NO_FATAL_FAILURE(expectRecordedFramesAreGdbs("segv", "SIGSEGV", SIGSEGV, gdb));
  // The innermost frame is the function that faulted in the segv child.
  EXPECT_EQ(gdb.frames[0].function, "crashStep3");
}

TEST_F(CrashChildUnderGdb, AnAbortsFramesMatchGdbsBacktrace) {
  // gdb stops where abort() raised the signal: the frames the handler then records from the
  // signal's registers.
  zorvel::test::GdbRun gdb;
  ASSERT_NO_FATAL_FAILURE(expectRecordedFramesAreGdbs("abort", "SIGABRT", SIGABRT, gdb));
  EXPECT_TRUE(std::any_of(gdb.frames.begin(), gdb.frames.end(), [](const auto& f) { return f.function == "abort"; }))
      << gdb.output;
}

TEST(SignalNames, AreGivenByIdentityNotNumber) {
  struct Case {
    int signal;
    const char* name;
    const char* codeName;
  };
  // SIGUSR2 and SIGKILL are not crash signals and get UNKNOWN; only SIGABRT has a code name.
  const Case cases[] = {
      {SIGABRT, "SIGABRT", "ABORT"}, {SIGBUS, "SIGBUS", nullptr},   {SIGFPE, "SIGFPE", nullptr},
      {SIGILL, "SIGILL", nullptr},   {SIGSEGV, "SIGSEGV", nullptr}, {SIGSYS, "SIGSYS", nullptr},
      {SIGTRAP, "SIGTRAP", nullptr}, {SIGUSR2, "UNKNOWN", nullptr}, {SIGKILL, "UNKNOWN", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(BBXSignalNameForSignal(c.signal), c.name) << c.signal;
    if (c.codeName) {
      EXPECT_STREQ(BBXSignalCodeNameForSignal(c.signal), c.codeName);
    } else {
      EXPECT_EQ(BBXSignalCodeNameForSignal(c.signal), nullptr) << c.signal;
    }
  }
  // Raw numbers use Linux x86 numbering.
  EXPECT_EQ(BBXSignalNameForSignal(7), std::string("SIGBUS")) << "Linux numbers SIGBUS 7";
  // 31 is SIGSYS in that numbering.
  EXPECT_EQ(BBXSignalNameForSignal(31), std::string("SIGSYS"));
  EXPECT_EQ(BBXSignalNameForSignal(12), std::string("UNKNOWN")) << "12 is SIGUSR2 here";
}

}  // namespace
