/*
 * Writes log lines to rolling files in one directory and keeps that directory within its limits.
 * LGLogFileManagerDefault names, lists, sorts and creates the files, and deletes the oldest ones
 * past a count or byte quota. LGLogFileInfo caches each file's attributes and marks archived files
 * with an extended attribute. LGFileLogger, running on its logger queue, picks or creates the
 * current file and appends each formatted line through one descriptor. It rolls to a new file when
 * the current one grows past the size limit, reaches its age, or is deleted or renamed on disk,
 * changes that an inotify thread reports and hands back to the logger queue.
 */
#include "logging/file_logger.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "logging/fd_write_internal.h"
#include "platform/runtime/format.h"
#include "platform/system/console.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"
#include "platform/system/text.h"

using platform::Date;
using platform::ErrorPtr;
using platform::FileManager;

namespace {

// Wraps an errno value as a POSIX-domain error whose description reads "operation: strerror text"
// and whose file-path entry holds the path.
ErrorPtr posixError(int code, std::string_view operation, const std::string& path) {
  platform::ValueDictionary info;
  info.set(std::string(platform::kFilePathErrorKey), path);
  info.set(std::string(platform::kLocalizedDescriptionKey), platform::format("%@: %s", operation, std::strerror(code)));
  return platform::Error::make(std::string(platform::kPOSIXErrorDomain), code, platform::Value(std::move(info)));
}

// --- Watching open files for deletion and renaming -----------------------------------------------

// One inotify descriptor and one thread for the process, made on first use and kept to the end.
// Callbacks run on that thread and must only queue work.
class FileWatcher {
 public:
  static FileWatcher* shared() {
    // Built once through a static local's thread-safe initialization; if inotify_init1 fails,
    // shared() returns null from then on and callers do not watch.
    static FileWatcher* watcher = [] {
      auto* made = new FileWatcher;
      if (made->fd_ < 0) return static_cast<FileWatcher*>(nullptr);
      // The reading thread is detached and the watcher is never freed.
      std::thread([made] { made->run(); }).detach();
      return made;
    }();
    return watcher;
  }

  // A token for remove(); 0 when the path cannot be watched.
  std::uint64_t add(const std::string& path, std::function<void()> onChange) {
    platform::MutexLock lock(mutex_);
    // Only attribute changes, moves and deletion of the file itself are watched; the kernel gives
    // one descriptor per watched inode, so several tokens can share a wd.
    int wd = inotify_add_watch(fd_, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (wd < 0) return 0;
    // Tokens start at 1, which keeps 0 free to mean that nothing is watched.
    std::uint64_t token = ++lastToken_;
    watches_[wd][token] = std::move(onChange);
    tokens_[token] = wd;
    return token;
  }

  void remove(std::uint64_t token) {
    platform::MutexLock lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return;
    int wd = it->second;
    tokens_.erase(it);
    auto watch = watches_.find(wd);
    if (watch == watches_.end()) return;
    watch->second.erase(token);
    // The kernel watch is removed only with its last token, so other watchers of the same file
    // keep theirs.
    if (watch->second.empty()) {
      watches_.erase(watch);
      inotify_rm_watch(fd_, wd);
    }
  }

 private:
  FileWatcher() : fd_(inotify_init1(IN_CLOEXEC)) {}

  void run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // Blocks until events arrive; each event is followed by len bytes of name.
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        // An interrupted read is retried; an error or end of file ends the thread.
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // Advancing before handling lets the continue below move on to the next event.
        p += sizeof(inotify_event) + event->len;
        std::vector<std::function<void()>> calls;
        {
          platform::MutexLock lock(mutex_);
          auto watch = watches_.find(event->wd);
          if (watch == watches_.end()) continue;
          // Callbacks are copied under the lock and run after it is released, so a callback may
          // call add or remove without deadlocking.
          for (auto& [token, call] : watch->second) calls.push_back(call);
          if (event->mask & IN_IGNORED) {  // the watch is gone with its file
            // The kernel has dropped the watch, so its tokens go too; a later remove of one of
            // them finds nothing and returns.
            for (auto& [token, call] : watch->second) tokens_.erase(token);
            watches_.erase(watch);
          }
        }
        for (auto& call : calls) call();
      }
    }
  }

  const int fd_;
  platform::Mutex mutex_;
  std::uint64_t lastToken_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::map<int, std::map<std::uint64_t, std::function<void()>>> watches_ ZORVEL_GUARDED_BY(mutex_);
  std::map<std::uint64_t, int> tokens_ ZORVEL_GUARDED_BY(mutex_);
};

// The failures of file loggers are reported on standard error, ten at most per process.
std::atomic<int> gReportedFailures{0};

}  // namespace

// A registered inotify watch of the current file.
struct LGFileLogger::Watch {
  std::uint64_t token = 0;
  ~Watch() {
    // A token of 0 was never registered and needs no removal.
    if (token) FileWatcher::shared()->remove(token);
  }
};

// --- File info -----------------------------------------------------------------------------------

std::shared_ptr<LGLogFileInfo> LGLogFileInfo::logFileWithPath(std::string filePath) {
  return std::make_shared<LGLogFileInfo>(std::move(filePath));
}

LGLogFileInfo::LGLogFileInfo(std::string filePath) : filePath_(std::move(filePath)) {}

const std::string& LGLogFileInfo::fileName() {
  // Derived once and cached until a rename clears it.
  if (!fileName_) fileName_ = platform::lastPathComponent(filePath_);
  return *fileName_;
}

const std::optional<platform::FileAttributes>& LGLogFileInfo::fileAttributes() {
  // Read once and cached, a failed read included, until reset() or fileSize() asks for a fresh
  // read.
  if (!attributesRead_) {
    attributes_ = FileManager::defaultManager().attributesOfItem(filePath_);
    attributesRead_ = true;
  }
  return attributes_;
}

Date LGLogFileInfo::creationDate() {
  const auto& attributes = fileAttributes();
  return attributes ? attributes->creationDate : Date();
}

Date LGLogFileInfo::modificationDate() {
  const auto& attributes = fileAttributes();
  return attributes ? attributes->modificationDate : Date();
}

std::uint64_t LGLogFileInfo::fileSize() {
  // A cached size of zero, or a failed read, is read again because a new file is empty when first
  // seen and then grows; a nonzero cached size is returned as it stood.
  if (attributesRead_ && (!attributes_ || attributes_->size == 0)) attributesRead_ = false;  // read 0 again
  const auto& attributes = fileAttributes();
  return attributes ? attributes->size : 0;
}

// Measured from creation, not from the last modification.
double LGLogFileInfo::age(Date now) { return now.timeIntervalSince(creationDate()); }

bool LGLogFileInfo::isArchived() const { return hasExtendedAttributeWithName(LGLogFileArchivedAttributeName); }

void LGLogFileInfo::setIsArchived(bool archived) {
  // A file system without extended attributes cannot mark the file; isArchived answers what it holds.
  if (archived)
    static_cast<void>(addExtendedAttributeWithName(LGLogFileArchivedAttributeName));
  else
    static_cast<void>(removeExtendedAttributeWithName(LGLogFileArchivedAttributeName));
}

bool LGLogFileInfo::hasExtendedAttributeWithName(std::string_view name) const {
  return FileManager::defaultManager().hasExtendedAttribute(filePath_, name);
}

bool LGLogFileInfo::addExtendedAttributeWithName(std::string_view name) {
  if (FileManager::defaultManager().setExtendedAttribute(filePath_, name, {})) return true;
  platform::consoleLog(
      platform::format("LGLogFileInfo: setxattr(%@, %@): error = %s", name, filePath_, std::strerror(errno)));
  return false;
}

bool LGLogFileInfo::removeExtendedAttributeWithName(std::string_view name) {
  ErrorPtr error;
  if (FileManager::defaultManager().removeExtendedAttribute(filePath_, name, &error)) return true;
  if (error && error->code() == ENODATA) return true;  // it was not there
  platform::consoleLog(platform::format("LGLogFileInfo: removexattr(%@, %@): error = %s", name, fileName(),
                                        std::strerror(error ? static_cast<int>(error->code()) : EIO)));
  return false;
}

bool LGLogFileInfo::renameFile(std::string_view newFileName, ErrorPtr* error) {
  // Renaming to the current name succeeds without touching the disk.
  if (newFileName == fileName()) return true;
  std::string newPath = platform::appendingPathComponent(platform::deletingLastPathComponent(filePath_), newFileName);
  // One rename(2): the destination is replaced atomically, and on failure both files stay as
  // they were.
  if (std::rename(filePath_.c_str(), newPath.c_str()) != 0) {
    int code = errno;
    platform::consoleLog(
        platform::format("LGLogFileInfo: Error renaming file (%@): %s", fileName(), std::strerror(code)));
    if (error) *error = posixError(code, "Cannot rename", filePath_);
    return false;
  }
  // After success the path, the cached name and the attributes all refer to the new file.
  filePath_ = std::move(newPath);
  fileName_.reset();
  reset();
  return true;
}

void LGLogFileInfo::reset() {
  attributesRead_ = false;
  attributes_.reset();
}

// Newer first: true when a was created after b.
bool LGLogFileInfo::reverseCompareByCreationDate(LGLogFileInfo& a, LGLogFileInfo& b) {
  return a.creationDate() > b.creationDate();
}

bool LGLogFileInfo::reverseCompareByModificationDate(LGLogFileInfo& a, LGLogFileInfo& b) {
  return a.modificationDate() > b.modificationDate();
}

std::string LGLogFileInfo::description() {
  auto dateText = [](Date date) { return platform::Value(date.description()); };
  const auto& attributes = fileAttributes();
  platform::ValueDictionary d;
  d.set("filePath", filePath_);
  d.set("fileName", fileName());
  d.set("fileAttributes",
        attributes ? platform::Value(platform::format("%llu bytes", attributes->size)) : platform::Value(""));
  d.set("creationDate", attributes ? dateText(attributes->creationDate) : platform::Value(""));
  d.set("modificationDate", attributes ? dateText(attributes->modificationDate) : platform::Value(""));
  d.set("fileSize", fileSize());
  d.set("age", age());
  d.set("isArchived", isArchived());
  return platform::Value(std::move(d)).description();
}

// --- The default file manager --------------------------------------------------------------------

namespace {

// "yyyy-MM-dd HH-mm" in UTC: the date part of log file names. One per thread.
platform::DateFormatter& fileNameDateFormatter() {
  // Each thread has its own formatter; the fixed POSIX locale and GMT keep names the same whatever
  // the user's locale or time zone.
  thread_local platform::DateFormatter formatter("yyyy'-'MM'-'dd' 'HH'-'mm'", "en_US_POSIX", "GMT");
  return formatter;
}

}  // namespace

LGLogFileManagerDefault::LGLogFileManagerDefault(std::optional<std::string> logsDirectory,
                                                 std::shared_ptr<platform::Clock> clock)
    : logsDirectory_(logsDirectory ? std::move(*logsDirectory) : defaultLogsDirectory()),
      clock_(clock ? std::move(clock) : platform::Clock::system()) {}

std::string LGLogFileManagerDefault::defaultLogsDirectory() {
  FileManager& files = FileManager::defaultManager();
  std::string base = files.stateDirectory();
  // An empty or root state directory falls back to the temporary directory; the result is
  // base/Logs/<process name>.
  if (base.empty() || base == "/") base = files.temporaryDirectory();
  return platform::appendingPathComponent(platform::appendingPathComponent(base, "Logs"),
                                          platform::ProcessInfo::processName());
}

const std::string& LGLogFileManagerDefault::applicationName() {
  static const std::string name = platform::ProcessInfo::processName();
  return name;
}

std::string LGLogFileManagerDefault::logsDirectory() {
  ErrorPtr error;
  // Each call tries to create the directory; a failure is only logged, and the path is returned
  // either way.
  if (!FileManager::defaultManager().createDirectory(logsDirectory_, true, &error))
    platform::consoleLog(platform::format("LGFileLogManagerDefault: Error creating logsDirectory: %@", error));
  return logsDirectory_;
}

bool LGLogFileManagerDefault::isLogFile(std::string_view fileName) const {
  const std::string& app = applicationName();
  // The name must be the app name, a space, date and time, an optional number, then .log.
  if (!fileName.starts_with(app) || !fileName.ends_with(".log")) return false;
  if (fileName.size() < app.size() + 4) return false;
  std::string_view middle = fileName.substr(app.size(), fileName.size() - app.size() - 4);
  // The middle must be at least as long as " yyyy-MM-dd HH-mm", which is 17 UTF-16 units.
  if (platform::utf16Length(middle) < 17) return false;
  std::vector<std::string_view> pieces;
  // Splits on every space. The middle's leading space yields an empty first piece, so " yyyy-MM-dd
  // HH-mm" gives 3 pieces and " yyyy-MM-dd HH-mm 2" gives 4.
  for (std::size_t start = 0;;) {
    std::size_t blank = middle.find(' ', start);
    pieces.push_back(middle.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (pieces.size() != 3 && pieces.size() != 4) return false;
  // Only the date and time pieces are checked, by parsing them with the file-name formatter.
  std::string dateText = std::string(pieces[1]) + " " + std::string(pieces[2]);
  return fileNameDateFormatter().dateFromString(dateText).has_value();
}

std::vector<std::string> LGLogFileManagerDefault::unsortedLogFileNames() {
  std::vector<std::string> names;
  auto entries = FileManager::defaultManager().contentsOfDirectory(logsDirectory());
  // An unreadable directory gives an empty list.
  if (!entries) return names;
  for (std::string& name : *entries)
    if (isLogFile(name)) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> LGLogFileManagerDefault::unsortedLogFilePaths() {
  std::vector<std::string> paths;
  for (const std::string& name : unsortedLogFileNames())
    paths.push_back(platform::appendingPathComponent(logsDirectory_, name));
  return paths;
}

std::vector<LGLogFileInfoPtr> LGLogFileManagerDefault::unsortedLogFileInfos() {
  std::vector<LGLogFileInfoPtr> infos;
  for (std::string& path : unsortedLogFilePaths()) infos.push_back(LGLogFileInfo::logFileWithPath(std::move(path)));
  return infos;
}

namespace {

// The order a log file's name gives: its date, then its number (none counts as 1). File systems
// stamp creation times with a coarse clock, so files made in quick succession can share one.
std::pair<std::string, unsigned long> nameOrder(std::string_view fileName, std::string_view app) {
  // Skips the app name and its space and drops ".log". For the middle "yyyy-MM-dd HH-mm 3", third
  // is the second space, giving the date-time text and 3; without a number third is npos, the
  // whole middle is the text and the number stays 1.
  std::string_view middle = fileName.substr(app.size() + 1, fileName.size() - app.size() - 1 - 4);
  std::size_t third = middle.find(' ', middle.find(' ') + 1);
  unsigned long number = 1;
  if (third != std::string_view::npos)
    number = std::strtoul(std::string(middle.substr(third + 1)).c_str(), nullptr, 10);
  return {std::string(middle.substr(0, third)), number};
}

}  // namespace

std::vector<LGLogFileInfoPtr> LGLogFileManagerDefault::sortedLogFileInfos() {
  std::vector<LGLogFileInfoPtr> infos = unsortedLogFileInfos();
  const std::string& app = applicationName();
  // Newest creation date first. When neither date is later, the name order decides in descending
  // order, so "stem 2.log" sorts before "stem.log".
  std::stable_sort(infos.begin(), infos.end(), [&app](const LGLogFileInfoPtr& a, const LGLogFileInfoPtr& b) {
    if (LGLogFileInfo::reverseCompareByCreationDate(*a, *b)) return true;
    if (LGLogFileInfo::reverseCompareByCreationDate(*b, *a)) return false;
    return nameOrder(a->fileName(), app) > nameOrder(b->fileName(), app);
  });
  return infos;
}

std::vector<std::string> LGLogFileManagerDefault::sortedLogFilePaths() {
  std::vector<std::string> paths;
  for (const auto& info : sortedLogFileInfos()) paths.push_back(info->filePath());
  return paths;
}

std::vector<std::string> LGLogFileManagerDefault::sortedLogFileNames() {
  std::vector<std::string> names;
  for (const auto& info : sortedLogFileInfos()) names.push_back(info->fileName());
  return names;
}

std::string LGLogFileManagerDefault::newLogFileName() const {
  // Names come from the clock's current minute, so files created within one minute share a stem
  // and createNewLogFile numbers them.
  return platform::format("%@ %@.log", applicationName(), fileNameDateFormatter().stringFromDate(clock_->now()));
}

std::optional<std::string> LGLogFileManagerDefault::createNewLogFile(ErrorPtr* error) {
  const std::string directory = logsDirectory();
  const std::string name = newLogFileName();
  const std::string stem = name.substr(0, name.size() - 4);  // without ".log"
  // Attempt 1 uses the plain name and attempt n uses the stem followed by " n"; the loop ends only
  // by creating a file or by an error other than EEXIST.
  for (unsigned long attempt = 1;; ++attempt) {
    std::string fileName = attempt == 1 ? name : platform::format("%@ %lu.log", stem, attempt);
    std::string path = platform::appendingPathComponent(directory, fileName);
    // O_EXCL: a name another writer took meanwhile is never truncated, only skipped.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (error) *error = posixError(errno, "Cannot create the log file", path);
      return std::nullopt;
    }
    ::close(fd);
    // Pruning runs after each new file, which is by then the newest and counts against the limits.
    deleteOldLogFiles();
    return path;
  }
}

void LGLogFileManagerDefault::deleteOldLogFiles() {
  // infos is newest first, so everything from firstToDelete on is older than what is kept.
  std::vector<LGLogFileInfoPtr> infos = sortedLogFileInfos();
  const std::uint64_t quota = logFilesDiskQuota();
  const std::uint64_t maximum = maximumNumberOfLogFiles();
  std::size_t firstToDelete = infos.size();
  bool found = false;
  // Quota example: sizes 40, 50 and 30 with quota 100 sum to 40, 90 and 120; the third exceeds the
  // quota, so deletion starts at index 2. A quota of 0 sets no limit.
  if (quota > 0) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < infos.size(); ++i) {
      total += infos[i]->fileSize();
      if (total > quota) {
        firstToDelete = i;
        found = true;
        break;
      }
    }
  }
  if (maximum > 0) {
    // The count limit keeps at most maximum files; with both limits set the stricter one wins, and
    // with neither set firstToDelete stays at the end and nothing is removed.
    std::size_t byCount = static_cast<std::size_t>(std::min<std::uint64_t>(maximum, SIZE_MAX));
    firstToDelete = found ? std::min(firstToDelete, byCount) : byCount;
  }
  // The newest file, while it is not archived, is the one being written.
  if (firstToDelete == 0 && !infos.empty() && !infos[0]->isArchived()) firstToDelete = 1;
  for (std::size_t i = firstToDelete; i < infos.size(); ++i)
    static_cast<void>(FileManager::defaultManager().removeItem(infos[i]->filePath()));  // tried again next time
}

void LGLogFileManagerDefault::setMaximumNumberOfLogFiles(std::uint64_t count) {
  // exchange returns the old value, so pruning is queued only on a real change.
  if (maximumNumberOfLogFiles_.exchange(count) != count) limitChanged();
}

void LGLogFileManagerDefault::setLogFilesDiskQuota(std::uint64_t bytes) {
  if (logFilesDiskQuota_.exchange(bytes) != bytes) limitChanged();
}

void LGLogFileManagerDefault::limitChanged() {
  // Captured weakly: a manager destroyed before the block runs is neither pruned nor kept alive.
  std::weak_ptr<LGLogFileManager> weak = weak_from_this();
  LGLog::loggingQueue()->async([weak] {
    if (auto self = std::static_pointer_cast<LGLogFileManagerDefault>(weak.lock())) self->deleteOldLogFiles();
  });
}

// --- The default line formatter ------------------------------------------------------------------

LGLogFileFormatterDefault::LGLogFileFormatterDefault(std::shared_ptr<platform::DateFormatter> dateFormatter)
    : cachePerSecond_(!dateFormatter),
      dateFormatter_(dateFormatter ? std::move(dateFormatter)
                                   : std::make_shared<platform::DateFormatter>("yyyy/MM/dd HH:mm:ss:SSS")) {}

// With the default formatter, the text up to the second is cached per whole second and the
// milliseconds are appended by hand; a formatter passed in always formats the full timestamp.
std::optional<std::string> LGLogFileFormatterDefault::formatLogMessage(const LGLogMessagePtr& message) {
  const double seconds = message->timestamp().timeIntervalSinceReferenceDate();
  std::string line;
  if (cachePerSecond_) {
    const double whole = std::floor(seconds);
    std::string prefix;
    {
      platform::MutexLock lock(cacheLock_);
      // An empty prefix means a miss: another second, or nothing cached yet.
      if (whole == cachedSecond_) prefix = cachedPrefix_;
    }
    if (prefix.empty()) {
      std::string text = dateFormatter_->stringFromDate(Date(whole));
      // Locales whose digits are not ASCII are formatted each time.
      if (text.ends_with("000")) {
        // A whole-second date formats with 000 milliseconds; dropping those three characters
        // leaves the prefix shared by every message in that second.
        prefix = text.substr(0, text.size() - 3);
        platform::MutexLock lock(cacheLock_);
        cachedSecond_ = whole;
        cachedPrefix_ = prefix;
      }
    }
    if (!prefix.empty()) {
      // Example: 12.3456 seconds gives whole 12 and millis 345, written as "345"; the clamp keeps
      // rounding within three digits.
      int millis = std::clamp(static_cast<int>((seconds - whole) * 1000), 0, 999);
      char digits[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                        static_cast<char>('0' + millis % 10), 0};
      line.reserve(prefix.size() + 5 + message->message().size());
      line += prefix;
      line += digits;
    }
  }
  // Taken when caching is off or no prefix could be used.
  if (line.empty()) line = dateFormatter_->stringFromDate(message->timestamp());
  // Two spaces separate the timestamp from the message; no newline is added here.
  line += "  ";
  line += message->message();
  return line;
}

// --- The file logger -----------------------------------------------------------------------------

LGFileLogger::LGFileLogger(std::shared_ptr<LGLogFileManager> logFileManager)
    : manager_(logFileManager ? std::move(logFileManager) : std::make_shared<LGLogFileManagerDefault>()),
      clock_([this] {
        // The default manager's clock is used when there is one, so age checks and roll timers
        // follow the clock that names files.
        auto* defaultManager = dynamic_cast<LGLogFileManagerDefault*>(manager_.get());
        return defaultManager ? defaultManager->clock() : platform::Clock::system();
      }()) {
  initLogFormatter(std::make_shared<LGLogFileFormatterDefault>());
}

// The file is synced to disk before it is closed.
LGFileLogger::~LGFileLogger() { closeCurrentFile(true); }

std::string LGFileLogger::loggerName() { return std::string(LGLogFrameworkLabel) + ".fileLogger"; }

bool LGFileLogger::respondsTo(LGLoggerMethod method) const {
  // Adding willRemoveLogger makes removal of the logger roll the file.
  return method == LGLoggerMethod::WillRemoveLogger || LGAbstractLogger::respondsTo(method);
}

std::uint64_t LGFileLogger::maximumFileSize() {
  // Read and written on the logging queue: the getter waits for it and the setter does not. A
  // lower limit can roll the open file at once.
  return syncThroughLoggingQueue([this] { return maximumFileSize_; });
}

void LGFileLogger::setMaximumFileSize(std::uint64_t bytes) {
  asyncThroughLoggingQueue([this, bytes] {
    maximumFileSize_ = bytes;
    maybeRollLogFileDueToSize();
  });
}

double LGFileLogger::rollingFrequency() {
  return syncThroughLoggingQueue([this] { return rollingFrequency_; });
}

void LGFileLogger::setRollingFrequency(double seconds) {
  // A new frequency is checked against the current file at once, and the roll timer is
  // rescheduled.
  asyncThroughLoggingQueue([this, seconds] {
    rollingFrequency_ = seconds;
    maybeRollLogFileDueToAge();
  });
}

void LGFileLogger::rollLogFile(std::function<void()> completion) {
  // The roll runs on the logger's queue; the completion, when given, goes to the global queue
  // afterwards.
  onLoggerQueue([this, completion = std::move(completion)] {
    rollLogFileNow();
    if (completion) platform::DispatchQueue::global()->async(completion);
  });
}

void LGFileLogger::willRemoveLogger() { rollLogFileNow(); }

LGLogFileInfoPtr LGFileLogger::currentLogFileInfo() {
  // Once chosen, the file stays current until a roll or a failed open clears it.
  if (currentLogFileInfo_) return currentLogFileInfo_;
  std::vector<LGLogFileInfoPtr> infos = manager_->sortedLogFileInfos();
  if (!infos.empty()) {
    const LGLogFileInfoPtr& newest = infos.front();
    // The newest unarchived file is reused unless it is full or too old, or reuse is turned off; a
    // full or old file is first cut back to its last whole line and archived.
    if (!newest->isArchived()) {
      bool full = maximumFileSize_ > 0 && newest->fileSize() >= maximumFileSize_;
      bool old = rollingFrequency_ > 0 && newest->age(clock_->now()) >= rollingFrequency_;
      if (full || old) {
        cutHalfLastLine(newest->filePath());
        newest->setIsArchived(true);
        if (manager_->respondsToArchiveCalls()) manager_->didArchiveLogFile(newest->filePath());
      } else if (!doNotReuseLogFiles()) {
        currentLogFileInfo_ = newest;
      }
    }
  }
  // With no reusable file a new one is created; a failure is reported and gives null.
  if (!currentLogFileInfo_) {
    ErrorPtr error;
    auto path = manager_->createNewLogFile(&error);
    if (!path) {
      reportFailure(error ? error->localizedDescription() : std::string("no log file could be made"));
      return nullptr;
    }
    currentLogFileInfo_ = LGLogFileInfo::logFileWithPath(std::move(*path));
  }
  return currentLogFileInfo_;
}

int LGFileLogger::currentLogFileHandle(ErrorPtr* error) {
  if (fd_ >= 0) return fd_;
  // A file chosen but gone before it could be opened is given up, and another one chosen.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LGLogFileInfoPtr info = currentLogFileInfo();
    if (!info) return -1;
    // O_APPEND makes each write land at the file's current end.
    int fd = ::open(info->filePath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      if (error) *error = posixError(code, "Cannot open the log file", info->filePath());
      // Any failed open forgets the chosen file; only ENOENT tries once more, which makes
      // currentLogFileInfo choose or create another.
      currentLogFileInfo_.reset();
      if (code == ENOENT) continue;
      return -1;
    }
    struct stat status;
    // offset_ counts bytes in this file, starting from its size at open, and is what the size
    // limit is checked against.
    offset_ = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // A reopened file may end in a half-written line; it is cut only when the logger adds newlines
    // itself.
    if (offset_ > 0 && appendNewline_.load(std::memory_order_relaxed))
      offset_ = cutHalfLastLine(fd, offset_, info->filePath());
    fd_ = fd;
    scheduleTimerToRollLogFileDueToAge();
    if (FileWatcher* watcher = FileWatcher::shared()) {
      std::weak_ptr<LGFileLogger> weak = std::static_pointer_cast<LGFileLogger>(shared_from_this());
      platform::DispatchQueuePtr queue = loggerQueue();
      watch_ = std::make_shared<Watch>();
      // The inotify thread only queues; the check runs on the logger queue, and the weak reference
      // lets a destroyed logger skip it.
      watch_->token = watcher->add(info->filePath(), [weak, queue] {
        queue->async([weak] {
          if (auto self = weak.lock()) self->fileChangedOnDisk();
        });
      });
    }
    return fd_;
  }
  return -1;
}

std::uint64_t LGFileLogger::cutHalfLastLine(int fd, std::uint64_t size, const std::string& path) {
  // Back from the end to the last newline; everything after it is the start of a line whose
  // write a killed process did not finish. A file without any newline holds only the start of
  // its first line.
  char buffer[4096];
  std::uint64_t keep = 0;
  // Reads 4096-byte blocks backwards until a newline turns up. Example: size 10 with the last
  // newline at byte 6 gives keep 7, so bytes 7 to 9 are cut; with no newline, keep stays 0 and the
  // file is emptied.
  for (std::uint64_t end = size; end > 0 && keep == 0;) {
    const std::uint64_t length = std::min<std::uint64_t>(end, sizeof buffer);
    const std::uint64_t start = end - length;
    if (::pread(fd, buffer, length, static_cast<off_t>(start)) != static_cast<ssize_t>(length)) {
      reportFailure(posixError(errno, "Cannot read the end of the log file", path)->localizedDescription());
      return size;  // left as it is
    }
    for (std::uint64_t i = length; i > 0 && keep == 0; --i)
      if (buffer[i - 1] == '\n') keep = start + i;
    end = start;
  }
  // A file that already ends in a newline is left alone.
  if (keep == size) return size;
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    reportFailure(posixError(errno, "Cannot cut the half line", path)->localizedDescription());
    return size;
  }
  return keep;
}

void LGFileLogger::cutHalfLastLine(const std::string& path) {
  // Lines end in a newline only when the logger adds one, so otherwise there is nothing to cut.
  if (!appendNewline_.load(std::memory_order_relaxed)) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;  // gone: nothing to cut
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_size > 0)
    (void)cutHalfLastLine(fd, static_cast<std::uint64_t>(status.st_size), path);
  ::close(fd);
}

void LGFileLogger::fileChangedOnDisk() {
  if (fd_ < 0 || !currentLogFileInfo_) return;
  struct stat open;
  struct stat named;
  // No links left means the open file was deleted.
  bool deleted = ::fstat(fd_, &open) != 0 || open.st_nlink == 0;
  // The path no longer names the open inode, so the file was renamed or replaced.
  bool moved = ::stat(currentLogFileInfo_->filePath().c_str(), &named) != 0 || named.st_ino != open.st_ino ||
               named.st_dev != open.st_dev;
  // Either way the descriptor now writes outside the named log file, so the logger rolls, and the
  // next message opens a fresh file.
  if (deleted || moved) rollLogFileNow();
}

void LGFileLogger::scheduleTimerToRollLogFileDueToAge() {
  // Any earlier timer is cancelled so that at most one is pending.
  if (rollingTimer_) {
    rollingTimer_->cancel();
    rollingTimer_.reset();
  }
  if (!currentLogFileInfo_ || !(rollingFrequency_ > 0)) return;
  // Due at creation plus the frequency: a file created at T with frequency 86400 rolls at T +
  // 86400 seconds.
  Date due = currentLogFileInfo_->creationDate().addingTimeInterval(rollingFrequency_);
  std::weak_ptr<LGFileLogger> weak = std::static_pointer_cast<LGFileLogger>(shared_from_this());
  rollingTimer_ = clock_->runAt(due, loggerQueue(), [weak] {
    if (auto self = weak.lock()) self->maybeRollLogFileDueToAge();
  });
}

void LGFileLogger::maybeRollLogFileDueToAge() {
  // When there is no file, or it is not yet old enough, the timer is scheduled again instead.
  if (rollingFrequency_ > 0 && currentLogFileInfo_ && currentLogFileInfo_->age(clock_->now()) >= rollingFrequency_)
    rollLogFileNow();
  else
    scheduleTimerToRollLogFileDueToAge();
}

void LGFileLogger::maybeRollLogFileDueToSize() {
  // Checked against the bytes this logger counted, not against a fresh stat.
  if (fd_ >= 0 && maximumFileSize_ > 0 && offset_ >= maximumFileSize_) rollLogFileNow();
}

void LGFileLogger::closeCurrentFile(bool syncToDisk) {
  // The watch and the timer go before the descriptor, so neither acts on a file that is no longer
  // open.
  watch_.reset();
  if (rollingTimer_) {
    rollingTimer_->cancel();
    rollingTimer_.reset();
  }
  if (fd_ < 0) return;
  if (syncToDisk) ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
  offset_ = 0;
}

void LGFileLogger::rollLogFileNow() {
  // Nothing open means nothing to roll; a chosen file, if any, stays current.
  if (fd_ < 0) return;
  closeCurrentFile(true);
  // The file is closed, archived and forgotten, so the next write picks or creates another.
  LGLogFileInfoPtr info = std::move(currentLogFileInfo_);
  currentLogFileInfo_.reset();
  info->setIsArchived(true);
  if (manager_->respondsToArchiveCalls()) manager_->didRollAndArchiveLogFile(info->filePath());
}

void LGFileLogger::reportFailure(const std::string& what) {
  // The counter is shared by all file loggers in the process: reports 1 to 10 print, the tenth
  // adds a notice, and later ones are dropped.
  int count = gReportedFailures.fetch_add(1) + 1;
  if (count > 10) return;
  platform::consoleLog(platform::format("LGFileLogger.logMessage: %@", what));
  if (count == 10)
    platform::consoleLog("LGFileLogger.logMessage: Too many exceptions -- will not log any more of them.");
}

void LGFileLogger::logMessage(const LGLogMessagePtr& message) {
  LineText line;
  if (!lineTextFor(message, line)) return;
  const std::string& text = *line.text;
  // A newline is added unless the text already ends in one; a custom formatter's line gets one
  // only when appendNewline_ is set.
  const bool appendNewline =
      !line.endsWithNewline() && (!line.custom || appendNewline_.load(std::memory_order_relaxed));

  ErrorPtr error;
  int fd = currentLogFileHandle(&error);
  if (fd < 0) {
    reportFailure(error ? error->localizedDescription() : std::string("no log file"));
    return;
  }
  static char newline = '\n';
  // Text and newline go out in one vectored write; the newline piece is empty when no newline is
  // wanted.
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, appendNewline ? 1u : 0u}};
  if (!LGWriteFully(fd, pieces, 2)) {
    reportFailure(
        posixError(errno, "Cannot write the log file", currentLogFileInfo_->filePath())->localizedDescription());
    return;
  }
  // Counted after a complete write, then checked against the size limit.
  offset_ += text.size() + (appendNewline ? 1 : 0);
  maybeRollLogFileDueToSize();
}
