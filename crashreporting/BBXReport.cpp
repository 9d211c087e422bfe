/*
 * Gives the delegate-facing report its lazily cached facts and its key-value writers. make() fixes
 * the four key-value file paths from the stored report and creates an empty fact cache. Each
 * getter takes mutex_, fills its slot from the stored report or from the user key-value files on
 * first use, and returns a copy after that. The setters build a storage description from those
 * paths and the crash context's entry limit, then append through recordKeyValue under the same
 * lock. setObjectValue also clears the cached custom keys, so the next read goes back to the
 * files.
 */
#include "crashreporting/BBXReport.h"

#include <fcntl.h>
#include <unistd.h>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXUserLogging.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"

namespace {

// A stored report's record file may end in a line cut short by the crash: the next entry appended
// would join that fragment and be lost with it, so the fragment gets its line break first.
void terminateCutOffLine(const std::string& path) {
  // Not there yet: nothing to end. A link or FIFO in its place is never opened (the write of the
  // entry refuses it too, and says so in the kit's log).
  const int fd = platform::openFileForWriting(path.c_str(), O_RDWR | O_APPEND, 0600);
  // A missing file or a refused open leaves nothing to terminate.
  if (fd < 0) return;
  // Starting from '\n' means an empty file, a failed seek and a failed read all count as already
  // terminated, so nothing is written in those cases.
  char last = '\n';
  const off_t size = lseek(fd, 0, SEEK_END);
  // Example: a 10-byte file whose byte at offset 9 is 'x' gets one '\n' appended through O_APPEND,
  // making 11 bytes. If offset 9 is already '\n', the file is left alone.
  if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
    if (write(fd, "\n", 1) != 1) platform::consoleLog("[Blackbox:Crash] Unable to end the last line of " + path);
  }
  close(fd);
}

// Records one entry into a stored report's key-value files, and waits for a compaction the write
// may have queued: the storage description lives on the caller's stack.
void recordKeyValue(const char* key, const char* value, BBXUserLoggingKVStorage storage, std::uint32_t* counter) {
  // The path is copied into an owned string, so the lambda does not capture a pointer into the
  // caller's string.
  const std::string incremental = storage.incrementalPath;
  // Running on the logging queue orders the termination before the append below and before
  // anything that append queues.
  BBXLoggingQueue()->sync([&incremental] { terminateCutOffLine(incremental); });
  BBXUserLoggingRecordKeyValue(key, value, &storage, counter);
  // An empty synchronous block returns only after everything queued before it has run, including a
  // queued compaction. This happens while storage and the strings its pointers refer to are still
  // alive.
  BBXLoggingQueue()->sync([] {});
}

}  // namespace

// For the optional slots, empty means not yet read. The fetched flags instead mark metadata and
// the crash date as read even when the stored report had no value.
struct BBXReport::Facts {
  bool fetchedMetadata = false;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> bundleShortVersionString;
  std::optional<platform::Date> dateCreated;
  std::optional<std::string> OSVersion;
  std::optional<std::string> OSBuildVersion;
  std::optional<bool> isCrash;
  bool fetchedCrashDate = false;
  std::optional<platform::Date> crashedOnDate;
  std::optional<std::map<std::string, std::string>> customKeys;
};

BBXReport::BBXReport() = default;
BBXReport::~BBXReport() = default;

std::shared_ptr<BBXReport> BBXReport::make(BBXInternalReportPtr internalReport, bool prefetchData) {
  if (!internalReport) return nullptr;
  auto report = platform::make<BBXReport>();
  report->internalReport_ = std::move(internalReport);
  // A prefetched report is read-only: its facts are filled once below, and every setter returns
  // without writing.
  report->readOnly_ = prefetchData;
  const BBXInternalReport& stored = *report->internalReport_;
  report->userIncrementalPath_ = stored.pathForContentFile(kBBXUserIncrementalKVFile);
  report->userCompactedPath_ = stored.pathForContentFile(kBBXUserCompactedKVFile);
  report->internalIncrementalPath_ = stored.pathForContentFile(kBBXInternalIncrementalKVFile);
  report->internalCompactedPath_ = stored.pathForContentFile(kBBXInternalCompactedKVFile);
  {
    // facts_ is guarded by mutex_, so even this first assignment takes the lock.
    platform::MutexLock lock(report->mutex_);
    report->facts_ = std::make_unique<Facts>();
  }
  if (prefetchData) report->fetchAll();
  return report;
}

void BBXReport::fetchAll() {
  customKeys();
  // bundleVersion goes through metadataFacts(), which fills the short version, creation date and
  // both OS fields in the same pass.
  bundleVersion();
  crashedOnDate();
  isCrash();
}

std::map<std::string, std::string> BBXReport::customKeys() {
  platform::MutexLock lock(mutex_);
  // The slot is empty after construction or after setObjectValue reset it, so a read after a write
  // sees the new entry.
  if (!facts_->customKeys) {
    BBXUserLoggingKVStorage storage{userIncrementalPath_.c_str(), userCompactedPath_.c_str(), kBBXMaxIncrementalKVCount,
                                    0};
    facts_->customKeys = bbx_detail::readKVEntries(&storage, true);
  }
  return *facts_->customKeys;
}

BBXReport::Facts& BBXReport::metadataFacts() {
  // This is called only with mutex_ held. All five fields are read in one pass and the flag is
  // then set, so a field the report lacks stays nullopt without being read again.
  if (!facts_->fetchedMetadata) {
    BBXInternalReport& stored = *internalReport_;
    facts_->bundleVersion = stored.bundleVersion();
    facts_->bundleShortVersionString = stored.bundleShortVersionString();
    facts_->dateCreated = stored.dateCreated();
    facts_->OSVersion = stored.OSVersion();
    facts_->OSBuildVersion = stored.OSBuildVersion();
    facts_->fetchedMetadata = true;
  }
  return *facts_;
}

std::optional<std::string> BBXReport::bundleVersion() {
  platform::MutexLock lock(mutex_);
  return metadataFacts().bundleVersion;
}

std::optional<std::string> BBXReport::bundleShortVersionString() {
  platform::MutexLock lock(mutex_);
  return metadataFacts().bundleShortVersionString;
}

std::optional<platform::Date> BBXReport::dateCreated() {
  platform::MutexLock lock(mutex_);
  return metadataFacts().dateCreated;
}

std::optional<std::string> BBXReport::OSVersion() {
  platform::MutexLock lock(mutex_);
  return metadataFacts().OSVersion;
}

std::optional<std::string> BBXReport::OSBuildVersion() {
  platform::MutexLock lock(mutex_);
  return metadataFacts().OSBuildVersion;
}

std::optional<platform::Date> BBXReport::crashedOnDate() {
  platform::MutexLock lock(mutex_);
  // The flag, not the optional, marks the read, so a report without a crash date answers nullopt
  // on later calls without asking the stored report again.
  if (!facts_->fetchedCrashDate) {
    facts_->crashedOnDate = internalReport_->crashedOnDate();
    facts_->fetchedCrashDate = true;
  }
  return facts_->crashedOnDate;
}

bool BBXReport::isCrash() {
  platform::MutexLock lock(mutex_);
  // Here the optional itself is the marker, so a false answer is cached just as a true one is.
  if (!facts_->isCrash) facts_->isCrash = internalReport_->isCrash();
  return *facts_->isCrash;
}

void BBXReport::setObjectValue(const platform::Value& value, const std::string& key) {
  // The call is dropped silently unless the report is writable and the crash context is
  // initialised and published.
  if (readOnly_ || !BBXContextIsInitialized()) return;
  const BBXReadOnlyContext* context = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  if (!context) return;
  std::optional<std::string> text;
  // A nil value leaves text empty, so a null value is passed for the key.
  if (value.isString()) {
    text = value.asString();
  } else if (!value.isNil()) {
    text = value.description();
  }
  // The storage is built before the lock with the context's user limit. Its path pointers refer to
  // members that make() set and nothing changes afterwards.
  BBXUserLoggingKVStorage storage{userIncrementalPath_.c_str(), userCompactedPath_.c_str(), kBBXMaxIncrementalKVCount,
                                  context->logging.userKVStorage.maxCount};
  platform::MutexLock lock(mutex_);
  // Holding mutex_ serialises userCounter_ and the write with other writes and with readers of
  // facts_.
  recordKeyValue(key.c_str(), text ? text->c_str() : nullptr, storage, &userCounter_);
  facts_->customKeys.reset();  // read again on the next question
}

void BBXReport::recordInternal(const char* key, const std::optional<std::string>& value) {
  if (readOnly_ || !BBXContextIsInitialized()) return;
  const BBXReadOnlyContext* context = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  if (!context) return;
  // This follows the same flow as setObjectValue, but into the internal files with the internal
  // limit and counter. The custom-key cache is not reset, since these keys go to other files.
  BBXUserLoggingKVStorage storage{internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(),
                                  kBBXMaxIncrementalKVCount, context->logging.internalKVStorage.maxCount};
  platform::MutexLock lock(mutex_);
  recordKeyValue(key, value ? value->c_str() : nullptr, storage, &internalCounter_);
}

void BBXReport::setUserIdentifier(const std::optional<std::string>& value) {
  // An absent value is passed on as a null value, as nil is in setObjectValue.
  recordInternal(kBBXInternalKeyUserID, value);
}
void BBXReport::setUserName(const std::optional<std::string>& value) { recordInternal(kBBXInternalKeyUserName, value); }
void BBXReport::setUserEmail(const std::optional<std::string>& value) {
  recordInternal(kBBXInternalKeyUserEmail, value);
}
