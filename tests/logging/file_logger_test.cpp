/*
 * Tests the default log file manager and the file logger against files in temporary folders, with
 * a manual clock standing in for time so that file names and age-based rolling follow the test.
 * The manager's side covers naming, recognising log files, deleting old files by count and disk
 * quota, the archived mark and renaming. The logger's side covers the line format, rolling by size
 * and age, reusing or archiving the newest file, and cutting half lines. Work the hub queues is
 * awaited with flushLog or a getter before files are inspected. The kill test runs ChildWriter in
 * a child process through runAndKillWriter, kills it, and checks that every reported line survives
 * whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "logging/file_logger.h"
#include "logging/log_test_support.h"
#include "platform/services/files.h"
#include "platform/system/calendar.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"
#include "platform/system/text.h"
#include "support/file_text.h"
#include "support/killed_writer.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using logtest::HubTest;
using logtest::waitUntil;
using platform::Date;
using platform::FileManager;
using testing::ElementsAre;

namespace {

// A clock moved by hand: alarms fire (their blocks are queued) when it passes their date.
using zorvel::test::ManualClock;

// 2017-05-01 12:30:15 UTC.
Date mayDay() {
  // A UTC calendar makes the instant the same whatever the local time zone.
  platform::Calendar utc("UTC");
  platform::DateComponents parts;
  parts.year = 2017;
  parts.month = 5;
  parts.day = 1;
  parts.hour = 12;
  parts.minute = 30;
  parts.second = 15;
  return *utc.dateFromComponents(parts);
}

std::string app() { return LGLogFileManagerDefault::applicationName(); }

// Replaces the file with `size` bytes of 'x'; the rename test later reads such a file back as
// "xxx".
void writeBytes(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

class FileLoggerTest : public HubTest {
 protected:
  // Starts at the real time and moves only through advanceBy.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date::now());
  zorvel::test::TempDir dir_;
  // Every file name and file age in this folder is taken from clock_, not from the system clock.
  std::shared_ptr<LGLogFileManagerDefault> manager_ =
      std::make_shared<LGLogFileManagerDefault>((dir_ / "Logs").string(), clock_);

  // Files of the given sizes, oldest first, made one simulated minute apart.
  std::vector<std::string> makeFiles(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> paths;
    for (std::size_t size : sizes) {
      auto path = manager_->createNewLogFile();
      EXPECT_TRUE(path);
      writeBytes(*path, size);
      paths.push_back(*path);
      // A minute later, each file gets its own minute in its name, so sortedLogFilePaths, which
      // lists newest first, gives them in the reverse of this vector's order.
      clock_->advanceBy(60);
    }
    return paths;
  }
  static void log(const std::string& text) {
    LGLog::logMessage(false, text, LGLogLevelAll, LGLogFlagInfo, 0, "/x/File.m", "f", 1);
  }
};

}  // namespace

TEST_F(FileLoggerTest, FileNamesCarryTheMinuteAndANumberWhenTaken) {
  auto clock = std::make_shared<ManualClock>(mayDay());
  LGLogFileManagerDefault manager((dir_ / "Named").string(), clock);
  // Only a name is produced and nothing is created, so the first file made still takes the plain
  // name.
  EXPECT_EQ(manager.newLogFileName(), app() + " 2017-05-01 12-30.log");
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(platform::lastPathComponent(manager.createNewLogFile().value()));
  EXPECT_THAT(made, ElementsAre(app() + " 2017-05-01 12-30.log", app() + " 2017-05-01 12-30 2.log",
                                app() + " 2017-05-01 12-30 3.log"));
  // In the next minute, the name needs no number again.
  clock->advanceBy(60);
  EXPECT_EQ(manager.newLogFileName(), app() + " 2017-05-01 12-31.log");
}

TEST_F(FileLoggerTest, ConcurrentWritersNeverGetTheSameNewFile) {
  auto clock = std::make_shared<ManualClock>(mayDay());
  // Two managers share one folder and one clock, so all 80 files fall in the same minute and only
  // the numbering keeps them apart.
  auto first = std::make_shared<LGLogFileManagerDefault>((dir_ / "Shared").string(), clock);
  auto second = std::make_shared<LGLogFileManagerDefault>((dir_ / "Shared").string(), clock);
  for (const auto& manager : {first, second}) {
    // Limits of 0 delete nothing, so every created path is still there to be counted.
    manager->setMaximumNumberOfLogFiles(0);
    manager->setLogFilesDiskQuota(0);
  }
  // Lets any deletions queued by the limit setters finish before the writers start.
  LGLog::flushLog();
  std::vector<std::string> made[2];
  std::thread writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = std::thread([&, w] {
      for (int i = 0; i < 40; ++i) made[w].push_back((w == 0 ? first : second)->createNewLogFile().value());
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<std::string> all(made[0].begin(), made[0].end());
  all.insert(made[1].begin(), made[1].end());
  // 80 distinct paths means no name was handed to both managers.
  EXPECT_EQ(all.size(), 80u);
}

TEST_F(FileLoggerTest, OnlyNamesOfTheApplicationWithADateAreLogFiles) {
  struct Case {
    std::string name;
    bool isLog;
  };
  // The rejected names have month 13, words instead of a date, a .txt extension, another
  // application's name, a date without a time, or a word after the number.
  const Case cases[] = {
      {app() + " 2017-05-01 12-30.log", true},  {app() + " 2017-05-01 12-30 2.log", true},
      {app() + " 2017-13-01 12-30.log", false}, {app() + " yesterday at noon.log", false},
      {app() + " 2017-05-01 12-30.txt", false}, {"other 2017-05-01 12-30.log", false},
      {app() + " 2017-05-01.log", false},       {app() + " 2017-05-01 12-30 2 x.log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_->isLogFile(c.name), c.isLog) << c.name;
  // A file that is not a log file is never counted nor deleted.
  manager_->logsDirectory();
  writeBytes((dir_ / "Logs" / (app() + " not a date at all.log")).string(), 10);
  makeFiles({10, 10});
  // With room for only one, the older of the two log files goes, while the non-log file in the
  // same folder stays.
  manager_->setMaximumNumberOfLogFiles(1);
  manager_->deleteOldLogFiles();
  EXPECT_EQ(manager_->sortedLogFilePaths().size(), 1u);
  EXPECT_TRUE(FileManager::defaultManager().fileExists(dir_ / "Logs" / (app() + " not a date at all.log")));
}

TEST_F(FileLoggerTest, OldFilesGoByQuotaAndCountNewestKept) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // oldest first
    std::uint64_t maximum, quota;
    bool archiveNewest;
    std::size_t kept;  // the newest ones
  };
  // Worked example: a 250000-byte quota over four 100000-byte files keeps the newest two (200000
  // bytes), since three would need 300000; a 150000 quota keeps only one. A lone file over the
  // quota is kept only while it is unarchived.
  const Case cases[] = {
      {"quota 250 kB keeps the two newest", {100000, 100000, 100000, 100000}, 0, 250000, true, 2},
      {"maximum 3", {10, 10, 10, 10, 10}, 3, 0, true, 3},
      {"both limits, count decides", {100000, 100000, 100000}, 2, 20 * 1024 * 1024, true, 2},
      {"both limits, quota decides", {100000, 100000, 100000}, 5, 150000, true, 1},
      {"no limits", {500000, 500000, 500000}, 0, 0, true, 3},
      {"lone file over quota, being written", {300000}, 0, 100, false, 1},
      {"lone archived file over quota", {300000}, 0, 100, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvel::test::TempDir dir;
    auto manager = std::make_shared<LGLogFileManagerDefault>(dir.path().string(), clock_);
    // No limits while the files are made, so none is deleted before the limits under test are set.
    manager->setMaximumNumberOfLogFiles(0);
    manager->setLogFilesDiskQuota(0);
    std::vector<std::string> paths;
    for (std::size_t size : c.sizes) {
      paths.push_back(manager->createNewLogFile().value());
      writeBytes(paths.back(), size);
      clock_->advanceBy(60);
    }
    // A newest file left unarchived counts as the file being written.
    if (c.archiveNewest) LGLogFileInfo(paths.back()).setIsArchived(true);
    manager->setMaximumNumberOfLogFiles(c.maximum);
    manager->setLogFilesDiskQuota(c.quota);
    manager->deleteOldLogFiles();
    // The newest `kept` paths, reversed because sortedLogFilePaths lists the newest first.
    std::vector<std::string> expected(paths.end() - static_cast<std::ptrdiff_t>(c.kept), paths.end());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(manager->sortedLogFilePaths(), expected);
    LGLog::flushLog();  // the limit changes queued deletions; let them finish inside this folder's life
  }
}

// Five archived files of 100000 bytes: making the sixth leaves it and the four newest, so only the
// oldest is deleted.
TEST_F(FileLoggerTest, ASixthFileOfFiveHundredKilobyteFilesDeletesTheOldest) {
  auto paths = makeFiles({100000, 100000, 100000, 100000, 100000});
  for (const auto& p : paths) LGLogFileInfo(p).setIsArchived(true);
  auto sixth = manager_->createNewLogFile().value();
  std::vector<std::string> expected{sixth, paths[4], paths[3], paths[2], paths[1]};
  EXPECT_EQ(manager_->sortedLogFilePaths(), expected);
}

TEST_F(FileLoggerTest, LimitChangesDeleteOnTheLoggingQueue) {
  auto paths = makeFiles({10, 10, 10});
  manager_->setMaximumNumberOfLogFiles(1);
  LGLog::flushLog();  // the deletion was queued on the global logging queue before this
  EXPECT_EQ(manager_->sortedLogFilePaths(), std::vector<std::string>{paths[2]});
}

// The default folder is <state directory>/Logs/<process name>.
TEST_F(FileLoggerTest, LogsDirectoryDefaultsUnderTheStateHome) {
  std::string folder = LGLogFileManagerDefault::defaultLogsDirectory();
  EXPECT_EQ(platform::lastPathComponent(folder), platform::ProcessInfo::processName());
  EXPECT_EQ(platform::lastPathComponent(platform::deletingLastPathComponent(folder)), "Logs");
  EXPECT_EQ(platform::deletingLastPathComponent(platform::deletingLastPathComponent(folder)),
            FileManager::defaultManager().stateDirectory());
}

TEST_F(FileLoggerTest, WritesFormattedLinesAndRollsBySize) {
  auto logger = platform::make<LGFileLogger>(manager_);
  logger->setMaximumFileSize(100);
  LGLog::addLogger(logger);
  // 42 bytes a line: the third line of a file passes 100 bytes and rolls it.
  for (int i = 0; i < 6; ++i) log("message number " + std::to_string(i));
  LGLog::removeLogger(logger);
  LGLog::flushLog();
  // Returns only after the logger's queued work, so both files are finished before they are read.
  logger->maximumFileSize();
  auto infos = manager_->sortedLogFileInfos();
  ASSERT_EQ(infos.size(), 2u);
  std::string all;
  // Reads oldest first, so the joined text keeps the logging order the regex checks.
  for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
    // Removing the logger archives the file it was writing as well.
    EXPECT_TRUE((*it)->isArchived()) << (*it)->fileName();
    std::string text = zorvel::test::readFileText((*it)->filePath());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    all += text;
  }
  // Each line is a timestamp with milliseconds, two spaces, and then the message.
  EXPECT_THAT(all, testing::MatchesRegex("([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
                                         "message number [0-9]\n){6}"));
}

TEST_F(FileLoggerTest, AgeRollsTheIdleFileWhenTheClockPassesIt) {
  auto logger = platform::make<LGFileLogger>(manager_);
  LGLog::addLogger(logger);
  log("before");
  auto first = manager_->sortedLogFilePaths();
  ASSERT_EQ(first.size(), 1u);
  // The one pending alarm is the age roll of the file just made.
  EXPECT_EQ(clock_->pendingAlarms(), 1u);
  // Five seconds short of 24 hours the file is still current; ten seconds later the alarm has
  // passed and the file is archived.
  clock_->advanceBy(24 * 60 * 60 - 5);
  logger->rollingFrequency();  // waits for anything queued on the logger
  EXPECT_FALSE(LGLogFileInfo(first[0]).isArchived());
  clock_->advanceBy(10);
  logger->rollingFrequency();
  EXPECT_TRUE(LGLogFileInfo(first[0]).isArchived());
  log("after");
  auto now = manager_->sortedLogFilePaths();
  ASSERT_EQ(now.size(), 2u);
  // The newer file is listed first, and only that file holds the later message.
  EXPECT_THAT(zorvel::test::readFileText(now[0]), testing::HasSubstr("after"));
  EXPECT_THAT(zorvel::test::readFileText(first[0]), testing::Not(testing::HasSubstr("after")));
}

TEST_F(FileLoggerTest, ShorterRollingFrequencyRollsAtOnce) {
  auto logger = platform::make<LGFileLogger>(manager_);
  LGLog::addLogger(logger);
  log("one");
  clock_->advanceBy(120);
  // The file is already 120 seconds old, so a 60-second frequency rolls it at once instead of at a
  // later alarm.
  logger->setRollingFrequency(60);
  EXPECT_EQ(logger->rollingFrequency(), 60);
  EXPECT_TRUE(manager_->sortedLogFileInfos().front()->isArchived());
}

TEST_F(FileLoggerTest, DeletingOrRenamingTheCurrentFileStartsANewOne) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "deleted");
    zorvel::test::TempDir dir;
    // A fresh folder for each pass, so the rename case starts without the file from the delete
    // case.
    auto manager = std::make_shared<LGLogFileManagerDefault>(dir.path().string(), clock_);
    auto logger = platform::make<LGFileLogger>(manager);
    LGLog::addLogger(logger);
    log("first");
    auto first = manager->sortedLogFilePaths();
    ASSERT_EQ(first.size(), 1u);
    // moved.txt is not a log file name, so the renamed file drops out of sortedLogFilePaths.
    std::string moved = (dir / "moved.txt").string();
    if (rename)
      ASSERT_EQ(std::rename(first[0].c_str(), moved.c_str()), 0);
    else
      ASSERT_EQ(::unlink(first[0].c_str()), 0);
    // The watch reports the change on the logger's queue; the next message then makes a file.
    ASSERT_TRUE(waitUntil([&] {
      // Logs on every poll, because a new file is made only when a message arrives after the
      // change has been seen.
      log("probe");
      return !manager->sortedLogFilePaths().empty();
    }));
    auto now = manager->sortedLogFilePaths();
    EXPECT_THAT(zorvel::test::readFileText(now[0]), testing::HasSubstr("probe"));
    if (rename) {
      EXPECT_THAT(zorvel::test::readFileText(moved), testing::HasSubstr("first"));
    }
    // Removed and flushed before this pass's folder is deleted.
    LGLog::removeLogger(logger);
    LGLog::flushLog();
  }
}

TEST_F(FileLoggerTest, ReusesTheNewestUnarchivedFileUnlessToldNotTo) {
  // One unarchived file of 20 bytes, which is the newest in the folder.
  auto paths = makeFiles({20});
  for (bool doNotReuse : {false, true}) {
    SCOPED_TRACE(doNotReuse);
    auto logger = platform::make<LGFileLogger>(manager_);
    // The first pass continues that file; the second pass, told not to reuse files, must start a
    // new one.
    logger->setDoNotReuseLogFiles(doNotReuse);
    LGLog::addLogger(logger);
    log(doNotReuse ? "fresh" : "continued");
    LGLog::removeAllLoggers();  // rolls (archives) the file
    LGLog::flushLog();
    logger->maximumFileSize();
    // As after a crash: the file was never archived.
    LGLogFileInfo(paths[0]).setIsArchived(false);
  }
  auto now = manager_->sortedLogFilePaths();
  ASSERT_EQ(now.size(), 2u);
  // The reused file is the older of the two, so it is listed second.
  EXPECT_EQ(now[1], paths[0]);
  EXPECT_THAT(zorvel::test::readFileText(paths[0]), testing::HasSubstr("continued"));
  EXPECT_THAT(zorvel::test::readFileText(now[0]), testing::HasSubstr("fresh"));
}

TEST_F(FileLoggerTest, AFullOrOldNewestFileIsArchivedNotContinued) {
  auto paths = makeFiles({200});
  auto logger = platform::make<LGFileLogger>(manager_);
  // The newest file, at 200 bytes, is already over the 100-byte maximum, so the logger archives it
  // and writes to a new file.
  logger->setMaximumFileSize(100);
  LGLog::addLogger(logger);
  log("new");
  auto now = manager_->sortedLogFilePaths();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(LGLogFileInfo(paths[0]).isArchived());
  EXPECT_THAT(zorvel::test::readFileText(now[0]), testing::HasSubstr("new"));
}

// A killed writer can leave the start of its last line; the logger taking the file over cuts it,
// whether it continues the file or archives it, unless lines are not meant to end in newlines.
TEST_F(FileLoggerTest, AHalfLastLineLeftByAKilledWriterIsCutWhenTheFileIsTakenOver) {
  struct Case {
    const char* label;
    std::string before;
    bool full;            // the file is at its maximum size, so it is archived, not continued
    bool appendNewlines;  // lines end in newlines
    std::string kept;     // what stays of `before`
  };
  // 300 bytes, so the full case has whole lines of its own before the half line.
  const std::string big(300, 'z');
  const Case cases[] = {
      {"half line cut, file continued", "one\ntwo\nthr", false, true, "one\ntwo\n"},
      {"whole lines kept", "one\ntwo\n", false, true, "one\ntwo\n"},
      {"no newline at all, all of it is half a line", "thr", false, true, ""},
      {"newline far back, beyond one read", "one\n" + std::string(9000, 'h'), false, true, "one\n"},
      {"half line cut, full file archived", big + "\n" + "thr", true, true, big + "\n"},
      {"lines without newlines are left alone", "one two thr", false, false, "one two thr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto manager = std::make_shared<LGLogFileManagerDefault>((dir_ / c.label).string(), clock_);
    const std::string path = manager->createNewLogFile().value();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.before;
    }
    // A minute later, any file the logger makes gets a different minute in its name.
    clock_->advanceBy(60);
    auto logger = platform::make<LGFileLogger>(manager);
    // A maximum equal to the file's size makes the file full; 0, used for the other cases, lets
    // them continue the file.
    logger->setMaximumFileSize(c.full ? c.before.size() : 0);
    logger->setAutomaticallyAppendNewlineForCustomFormatters(c.appendNewlines);
    LGLog::addLogger(logger);
    log("next");
    LGLog::flushLog();
    const std::string text = zorvel::test::readFileText(path);
    // A full file is archived with only the cut applied; a continued file holds the kept text
    // followed by the new line.
    if (c.full) {
      EXPECT_EQ(text, c.kept);
      EXPECT_TRUE(LGLogFileInfo(path).isArchived());
    } else {
      ASSERT_EQ(text.substr(0, c.kept.size()), c.kept);
      EXPECT_THAT(text.substr(c.kept.size()),
                  testing::MatchesRegex(c.appendNewlines ? "[0-9]{4}/[^\n]*  next\n" : "[0-9]{4}/[^\n]*  next"));
    }
    LGLog::removeAllLoggers();
    LGLog::flushLog();
  }
}

TEST_F(FileLoggerTest, RenameReplacesAtomicallyAndKeepsThePathOnFailure) {
  manager_->logsDirectory();
  std::string a = (dir_ / "Logs" / "a.log").string(), b = (dir_ / "Logs" / "b.log").string();
  writeBytes(a, 3);
  writeBytes(b, 5);
  // Renaming onto b.log replaces it: the info now points at b with a's 3 bytes, and a is gone.
  LGLogFileInfo info(a);
  EXPECT_TRUE(info.renameFile("b.log"));
  EXPECT_EQ(info.filePath(), b);
  EXPECT_EQ(info.fileSize(), 3u);
  EXPECT_FALSE(FileManager::defaultManager().fileExists(a));

  // A missing source fails with ENOENT and reports it on stderr; the info keeps its own path and
  // b.log is left as it was.
  LGLogFileInfo gone((dir_ / "Logs" / "missing.log").string());
  platform::ErrorPtr error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gone.renameFile("b.log", &error));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("LGLogFileInfo: Error renaming file"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
  EXPECT_EQ(gone.filePath(), (dir_ / "Logs" / "missing.log").string());
  EXPECT_EQ(zorvel::test::readFileText(b), "xxx");  // the destination was not touched
}

TEST_F(FileLoggerTest, ArchivedMarkIsAnExtendedAttribute) {
  auto path = makeFiles({1})[0];
  LGLogFileInfo info(path);
  EXPECT_FALSE(info.isArchived());
  info.setIsArchived(true);
  // The mark lives on the file itself as the extended attribute LGLog.log.archived, so a new
  // LGLogFileInfo reads it too.
  EXPECT_TRUE(FileManager::defaultManager().hasExtendedAttribute(path, "LGLog.log.archived"));
  EXPECT_TRUE(LGLogFileInfo(path).isArchived());
  info.setIsArchived(false);
  info.setIsArchived(false);  // removing a missing mark is not an error
  EXPECT_FALSE(info.isArchived());
}

// Child side of the kill test: logs "line <n>" synchronously, reporting each n once logged.
TEST(LGFileLoggerKill, ChildWriter) {
  const char* folder = std::getenv("LG_KILL_TEST_FOLDER");
  // Skipped in a normal run; the kill test starts it with the folder and a report descriptor in
  // its environment.
  if (!folder) GTEST_SKIP() << "only runs as the writer process of the kill test";
  const int fd = std::atoi(std::getenv("LG_KILL_TEST_FD"));
  auto manager = std::make_shared<LGLogFileManagerDefault>(std::string(folder));
  // No count or quota limit, so no file the parent will count is ever deleted.
  manager->setMaximumNumberOfLogFiles(0);
  manager->setLogFilesDiskQuota(0);
  auto logger = platform::make<LGFileLogger>(manager);
  // A 4096-byte maximum spreads each round's lines over many files.
  logger->setMaximumFileSize(4096);
  LGLog::addLogger(logger);
  for (long n = 1;; ++n) {
    LGLog::logMessage(false, "line " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 97), '.'),
                      LGLogLevelAll, LGLogFlagInfo, 0, "/x/File.m", "f", 1);
    // A number is reported only after logMessage has returned, so every reported line must be
    // found in the files.
    const std::string report = std::to_string(n) + "\n";
    // A report that cannot be written in full ends the writer with status 3.
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) std::_Exit(3);
  }
}

TEST(LGFileLoggerKill, EveryLoggedLineSurvivesASigkillWhole) {
  zorvel::test::TempDir dir;
  // The fixed seed repeats the same kill delays on every run.
  std::mt19937 random(1807);
  long previousRounds = 0;
  for (int round = 0; round < 4; ++round) {
    // Each round kills a new writer in the same folder, so files from earlier rounds stay and are
    // checked again.
    const zorvel::test::KilledWriter writer =
        zorvel::test::runAndKillWriter("LGFileLoggerKill.ChildWriter", {{"LG_KILL_TEST_FOLDER", dir.path().string()}},
                                       "LG_KILL_TEST_FD", std::uniform_int_distribution<int>(20, 400)(random));
    ASSERT_TRUE(writer.killed) << "writer ended on its own in round " << round;
    const long lastReported = writer.lastReported;
    ASSERT_GT(lastReported, 0);

    // Every file holds whole lines, and every reported line of this round is there. The kill may
    // stop the write of the next line at a page boundary: only that line may be there in part, at
    // the end of one file, and the next writer cuts it (a fragment of an earlier round is an error).
    const auto line =
        testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  line [0-9]+ [.]*");
    // Only line lastReported + 1 may have been cut mid-write.
    const long next = lastReported + 1;
    const std::string nextAfterTime = "  line " + std::to_string(next) + " " + std::string(next % 97, '.') + "\n";
    // A sample timestamp, used only for its length, to skip the timestamp at the start of a half
    // line.
    const std::size_t timeLength = std::string("2026/12/12 01:12:14:000").size();
    long linesInFiles = 0;
    int halfLines = 0;
    const std::vector<std::string> entries =
        FileManager::defaultManager().contentsOfDirectory(dir.path()).value_or(std::vector<std::string>{});
    for (const std::string& name : entries) {
      std::string text = zorvel::test::readFileText((dir / name).string());
      // A file without a final newline ends in a half line. That text is cut off, and what follows
      // its timestamp must be a prefix of the next line.
      if (!text.empty() && text.back() != '\n') {
        ++halfLines;
        const std::size_t start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        const std::string half = text.substr(start);
        text.resize(start);
        // A fragment no longer than a timestamp leaves nothing to compare.
        const std::string afterTime = half.size() > timeLength ? half.substr(timeLength) : std::string();
        EXPECT_EQ(nextAfterTime.substr(0, afterTime.size()), afterTime)
            << name << " ends in half a line that is not the start of line " << next;
      }
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l);) {
        ASSERT_THAT(l, line) << name;
        ++linesInFiles;
      }
    }
    // More than one half line means a fragment from an earlier round was never cut.
    EXPECT_LE(halfLines, 1) << "half lines of earlier rounds were kept";
    // Lines accumulate over rounds: this round must add at least its reported lines to what the
    // folder held after the last round.
    EXPECT_GE(linesInFiles, previousRounds + lastReported);
    previousRounds = linesInFiles;
  }
}
