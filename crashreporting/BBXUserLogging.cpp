/*
 * Records user and internal key/value pairs, log messages and errors into the kit's files, running
 * every file write on the logging queue. Key/values are appended to an incremental file; when a
 * counter reaches the storage's maxIncrementalCount, a compaction is queued. Compaction merges the
 * compacted and incremental files, truncates the result to maxCount, replaces the compacted file
 * and then deletes the incremental one. Logs and errors each write to the current one of two files
 * (A and B); a queued check deletes the other file and switches to it once the size or entry limit
 * is passed. BBXUserLoggingInit must set the current paths and counters first, and nothing is
 * written to these files before the context is initialized.
 */
#include "crashreporting/BBXUserLogging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"
#include "platform/system/decimal_text.h"
#include "platform/system/thread_safety.h"

namespace {

// Reads the "kv" lines of one file into `entries` (null removes when `nullRemoves`).
void applyKVFile(const char* path, bool decode, bool isCompacted, std::map<std::string, std::string>& entries) {
  // Each element is one parsed line; a missing or unreadable file leaves entries unchanged.
  const auto sections = BBXFileReadSections(path, true);
  if (!sections) return;
  for (const nlohmann::json& line : *sections) {
    const auto kv = line.find("kv");
    // Lines without a "kv" object belong to other sections and are skipped silently.
    if (kv == line.end() || !kv->is_object()) continue;
    const auto key = kv->find("key");
    const auto value = kv->find("value");
    // Only a string key with a string or null value is applied; anything else is logged and
    // dropped.
    if (key == kv->end() || !key->is_string() || value == kv->end() || !(value->is_string() || value->is_null())) {
      if (isCompacted) {
        BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] compacted key/value contains a nil and must be dropped\n");
      } else {
        BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] incremental key/value contains a nil and must be dropped\n");
      }
      continue;
    }
    const std::string storedKey = key->get<std::string>();
    // Keys and values are stored hex-encoded; with decode false the map keeps the stored form,
    // which BBXUserLoggingCompactKVEntries writes back unchanged.
    const std::string mapKey = decode ? BBXHexDecodeString(storedKey) : storedKey;
    // A null value deletes the key, whether it came from the compacted file or an earlier line.
    // Later lines win: a key set to "1", then null, then "2" ends as "2".
    if (value->is_null()) {
      entries.erase(mapKey);
    } else {
      const std::string storedValue = value->get<std::string>();
      entries[mapKey] = decode ? BBXHexDecodeString(storedValue) : storedValue;
    }
  }
}

bool writeKVLine(BBXFile* file, const char* key, std::size_t keyLength, const char* value, std::size_t valueLength,
                 bool valueIsHex) {
  bool ok = BBXFileWriteSectionStart(file, "kv") && BBXFileWriteHashStart(file);
  if (!ok) return false;
  if (valueIsHex) {
    // Already hex-encoded: written as they are.
    ok = BBXFileWriteHashEntryStringView(file, "key", std::string_view(key, keyLength)) &&
         BBXFileWriteHashEntryStringView(file, "value", std::string_view(value, valueLength));
  } else {
    // A null value pointer is written as JSON null, which applyKVFile treats as removing the key.
    ok = BBXFileWriteHashEntryHexEncodedBytes(file, "key", key, keyLength) &&
         (value ? BBXFileWriteHashEntryHexEncodedBytes(file, "value", value, valueLength)
                : BBXFileWriteHashEntryNull(file, "value"));
  }
  return ok && BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
}

// Acquire loads make fields written before a release store of these pointers visible once a
// pointer is seen as non-null.
BBXReadOnlyContext* readOnlyContext() { return bbx_detail::gReadOnlyContext.load(std::memory_order_acquire); }
BBXWritableContext* writableContext() { return bbx_detail::gWritableContext.load(std::memory_order_acquire); }

}  // namespace

namespace bbx_detail {

// Compacted first, then incremental, so incremental lines override or delete compacted keys.
std::map<std::string, std::string> readKVEntries(const BBXUserLoggingKVStorage* storage, bool decode) {
  std::map<std::string, std::string> entries;
  applyKVFile(storage->compactedPath, decode, true, entries);
  applyKVFile(storage->incrementalPath, decode, false, entries);
  return entries;
}

}  // namespace bbx_detail

// The current paths set here are what BBXUserLoggingWriteAndCheckABFiles opens, so this must run
// before any recording.
void BBXUserLoggingInit(BBXUserLoggingStorage* storage, BBXUserLoggingWritableState* state) {
  if (!storage || !state) return;
  state->currentLogPath = storage->logStorage.aPath;
  state->currentErrorPath = storage->errorStorage.aPath;
  state->currentCustomExceptionPath = storage->customExceptionStorage.aPath;
  state->userKVCount = 0;
  state->internalKVCount = 0;
  state->errorCount = 0;
  state->customExceptionCount = 0;
  storage->userKVStorage.maxIncrementalCount = kBBXMaxIncrementalKVCount;
  storage->internalKVStorage.maxIncrementalCount = kBBXMaxIncrementalKVCount;
}

// Both key/value entry points share BBXUserLoggingRecordKeyValue and differ only in the storage
// and counter they take from the published contexts.
void BBXUserLoggingRecordUserKeyValue(const char* key, const char* value) {
  BBXReadOnlyContext* readOnly = readOnlyContext();
  BBXWritableContext* writable = writableContext();
  if (!readOnly || !writable) return;
  BBXUserLoggingRecordKeyValue(key, value, &readOnly->logging.userKVStorage, &writable->logging.userKVCount);
}

void BBXUserLoggingRecordInternalKeyValue(const char* key, const char* value) {
  BBXReadOnlyContext* readOnly = readOnlyContext();
  BBXWritableContext* writable = writableContext();
  if (!readOnly || !writable) return;
  BBXUserLoggingRecordKeyValue(key, value, &readOnly->logging.internalKVStorage, &writable->logging.internalKVCount);
}

void BBXUserLoggingRecordKeyValue(const char* key, const char* value, BBXUserLoggingKVStorage* storage,
                                  std::uint32_t* counter) {
  // A missing key ends the call, while a bad value pointer becomes nullptr, which records the key
  // as deleted.
  if (BBXPointerIsAbsent(key)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] User provided bad key\n");
    return;
  }
  if (value && BBXPointerIsAbsent(value)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Bad value pointer being clamped to nil\n");
    value = nullptr;
  }
  if (!BBXContextIsInitialized()) return;
  // sync makes the write finish before returning, so the key and value captured by reference stay
  // valid throughout.
  BBXLoggingQueue()->sync([&] { BBXUserLoggingWriteKeyValue(key, value, storage, counter); });
}

void BBXUserLoggingWriteKeyValue(const char* key, const char* value, BBXUserLoggingKVStorage* storage,
                                 std::uint32_t* counter) {
  ZORVEL_ASSERT_THREAD(BBXIsOnLoggingQueue(), "BBXUserLoggingWriteKeyValue: only on the logging queue");
  if (BBXPointerIsAbsent(storage) || BBXPointerIsAbsent(counter) || BBXPointerIsAbsent(key)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Bad parameters\n");
    return;
  }
  BBXFile file;
  // Each entry opens and closes the incremental file, so no file stays open between entries.
  if (!BBXFileInit(&file, storage->incrementalPath, true)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to open k-v file\n");
    return;
  }
  const bool written = writeKVLine(&file, key, strlen(key), value, value ? strlen(value) : 0, false);
  const bool closed = BBXFileClose(&file);
  if (!written || !closed) BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to write k-v entry\n");
  *counter += 1;
  // With a limit of N, every Nth write resets the counter and queues one compaction, which runs
  // after this write returns.
  if (*counter >= storage->maxIncrementalCount) {
    *counter = 0;
    // Only the pointer is captured, so the storage must stay alive until the queued compaction
    // runs.
    const BBXUserLoggingKVStorage* compacting = storage;
    BBXLoggingQueue()->async([compacting] { BBXUserLoggingCompactKVEntries(compacting); });
  }
}

std::optional<std::map<std::string, std::string>> BBXUserLoggingGetCompactedKVEntries(
    const BBXUserLoggingKVStorage* storage, bool decode) {
  if (BBXPointerIsAbsent(storage)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] storage invalid\n");
    return std::nullopt;
  }
  // Before initialization this answers an empty map without reading the files; nullopt is kept for
  // a bad storage pointer.
  if (!BBXContextIsInitialized()) return std::map<std::string, std::string>{};
  return bbx_detail::readKVEntries(storage, decode);
}

void BBXUserLoggingCompactKVEntries(const BBXUserLoggingKVStorage* storage) {
  ZORVEL_ASSERT_THREAD(BBXIsOnLoggingQueue(), "BBXUserLoggingCompactKVEntries: only on the logging queue");
  if (BBXPointerIsAbsent(storage)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: storage invalid\n");
    return;
  }
  // Read without decoding, so keys and values stay hex-encoded and can be written back as they
  // are.
  std::map<std::string, std::string> entries = bbx_detail::readKVEntries(storage, false);
  // std::map orders by stored key, so truncation keeps the first maxCount keys in hex order, not
  // the most recent ones. For example, maxCount 2 with keys "61", "62" and "63" keeps "61" and
  // "62".
  if (entries.size() > storage->maxCount) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Truncating KV set, which is above max %d\n",
                static_cast<int>(storage->maxCount));
    entries.erase(std::next(entries.begin(), storage->maxCount), entries.end());
  }
  // The merged set goes to a file beside the compacted one and replaces it whole: until the rename
  // the old compacted and incremental files still hold every key. The temporary file is a new
  // one: whatever is in its place (a file an interrupted compaction left, or a link someone put
  // there) goes first, as a name only, and is never opened.
  const std::string temporary = std::string(storage->compactedPath) + ".tmp";
  (void)BBXFileUnlinkIfExists(temporary.c_str());
  BBXFile file;
  // A failure here leaves the compacted and incremental files untouched.
  if (!BBXFileInitNew(&file, temporary.c_str(), true)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to open compacted k-v file\n");
    return;
  }
  bool ok = true;
  for (const auto& [key, value] : entries) {
    // writeKVLine is evaluated before && ok, so every entry is attempted even after one fails, and
    // ok keeps any failure.
    ok = writeKVLine(&file, key.data(), key.size(), value.data(), value.size(), true) && ok;
  }
  // Synced before the rename so the replacement holds its data when it takes the compacted name;
  // the close still runs after an earlier failure.
  ok = BBXFileSync(&file) && ok;
  ok = BBXFileClose(&file) && ok;
  // The rename replaces only the kit's own compacted file (or nothing): a link, folder or FIFO in
  // its place stays, and the incremental file keeps every key meanwhile.
  platform::ErrorPtr error;
  // Any failure removes the temporary file and returns before the incremental file is deleted, so
  // no key is lost and the next compaction merges again.
  if (!ok || !platform::replaceRegularFile(temporary, storage->compactedPath, &error)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to replace the compacted KV store %s\n",
                error ? error->description().c_str() : strerror(errno));
    (void)BBXFileUnlinkIfExists(temporary.c_str());
    return;
  }
  // The incremental file goes only after the compacted file holds the merged set; if removal
  // fails, its lines are applied again on the next read.
  if (!BBXFileUnlinkIfExists(storage->incrementalPath)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to remove incremental KV store after compaction %s\n",
                strerror(errno));
  }
}

void BBXUserLoggingWriteAndCheckABFiles(const BBXUserLoggingABStorage* storage, const char** currentPath,
                                        platform::FunctionRef<void(BBXFile*)> write) {
  if (BBXPointerIsAbsent(storage) || BBXPointerIsAbsent(currentPath) || BBXPointerIsAbsent(*currentPath) || !write) {
    return;
  }
  // A limit of 0 in the active mode (size or entries) means nothing is written to this store.
  if ((storage->restrictBySize ? storage->maxSize : storage->maxEntries) == 0) return;
  // The write and the count run synchronously on the logging queue, and the size check is queued
  // to run after them.
  BBXLoggingQueue()->sync([&] {
    BBXFile file;
    if (!BBXFileInit(&file, *currentPath, true)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to open log file\n");
      return;
    }
    write(&file);
    std::uint64_t size = 0;
    // A failed close skips both counting and the swap check; the offset reported at close is
    // passed on as the file size.
    if (!BBXFileCloseWithOffset(&file, &size)) return;
    // In entry mode each successful write counts one entry; in size mode the size alone decides.
    if (!storage->restrictBySize && !BBXPointerIsAbsent(storage->entryCount)) *storage->entryCount += 1;
    // Pointers are captured by value because the check runs after this call returns, so the
    // storage and path slot must outlive it.
    BBXLoggingQueue()->async(
        [storage, currentPath, size] { BBXUserLoggingCheckAndSwapABFiles(storage, currentPath, size); });
  });
}

void BBXUserLoggingCheckAndSwapABFiles(const BBXUserLoggingABStorage* storage, const char** currentPath,
                                       std::uint64_t fileSize) {
  ZORVEL_ASSERT_THREAD(BBXIsOnLoggingQueue(), "BBXUserLoggingCheckAndSwapABFiles: only on the logging queue");
  if (BBXPointerIsAbsent(storage) || BBXPointerIsAbsent(currentPath)) return;
  if (storage->restrictBySize) {
    // Size mode swaps only once the file is larger than maxSize: with maxSize 1000, a file of 1000
    // bytes stays and one of 1001 bytes swaps.
    if (fileSize <= storage->maxSize) return;
  } else {
    if (BBXPointerIsAbsent(storage->entryCount)) {
      BBX_SDK_LOG(kBBXLogLevelError,
                  "ERROR [%s:%d] Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    // Entry mode swaps when the count reaches maxEntries, then restarts the count for the new
    // file.
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
  }
  // This compares pointers, not strings: only the exact aPath pointer counts as A, and any other
  // value switches to A. The other file is deleted before it becomes current, so it holds only new
  // entries while the previous file keeps the latest history.
  const char* other = *currentPath == storage->aPath ? storage->bPath : storage->aPath;
  (void)BBXFileUnlinkIfExists(other);
  *currentPath = other;
}

void BBXUserLoggingRecordLogMessage(const std::string& message) {
  BBXReadOnlyContext* readOnly = readOnlyContext();
  BBXWritableContext* writable = writableContext();
  // Before initialization the message goes only to the console.
  if (!BBXContextIsInitialized() || !readOnly || !writable) {
    platform::consoleLog(
        "[Blackbox:Crash] WARNING: BBXLog has been used before (or concurrently with) Blackbox initialization and "
        "cannot be recorded. The message was: \n" +
        message);
    return;
  }
  std::string text = message;
  // Longer messages are cut by bytes to logBufferSize: with a limit of 4096, a 5000-byte message
  // keeps its first 4096 bytes.
  const std::uint32_t maximum = readOnly->logBufferSize;
  if (text.size() > maximum) {
    platform::consoleLog("WARNING: Attempted to write " + std::to_string(text.size()) + " bytes, but " +
                         std::to_string(maximum) + " is the maximum size of the log. Truncating to " +
                         std::to_string(maximum) + " bytes.\n");
    text.resize(maximum);
  }
  timeval now{};
  // If the clock cannot be read, the message is dropped.
  if (gettimeofday(&now, nullptr) != 0) return;
  // Milliseconds since the epoch: 1 s and 500000 µs give 1500.
  const std::uint64_t milliseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_usec) / 1000u;
  BBXUserLoggingWriteAndCheckABFiles(
      &readOnly->logging.logStorage, &writable->logging.currentLogPath, [&](BBXFile* file) {
        const bool ok = BBXFileWriteSectionStart(file, "log") && BBXFileWriteHashStart(file) &&
                        BBXFileWriteHashEntryHexEncodedBytes(file, "msg", text.data(), text.size()) &&
                        BBXFileWriteHashEntryUint64(file, "time", milliseconds) && BBXFileWriteHashEnd(file) &&
                        BBXFileWriteSectionEnd(file);
        if (!ok) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write log\n");
      });
}

// An empty map writes nothing, not even its key, so "info" and "extra_info" appear only when
// non-empty. Each pair is written as a two-element array of hex-encoded name and value.
static bool writePairs(BBXFile* file, const char* key, const std::map<std::string, std::string>& pairs) {
  if (pairs.empty()) return true;
  bool ok = BBXFileWriteHashKey(file, key) && BBXFileWriteArrayStart(file);
  for (const auto& [name, value] : pairs) {
    ok = ok && BBXFileWriteArrayStart(file) && BBXFileWriteArrayEntryHexEncodedString(file, name.c_str()) &&
         BBXFileWriteArrayEntryHexEncodedString(file, value.c_str()) && BBXFileWriteArrayEnd(file);
  }
  return ok && BBXFileWriteArrayEnd(file);
}

void BBXUserLoggingRecordError(const std::string& domain, std::int64_t code,
                               const std::map<std::string, std::string>& info,
                               const std::map<std::string, std::string>& extraInfo) {
  BBXReadOnlyContext* readOnly = readOnlyContext();
  BBXWritableContext* writable = writableContext();
  if (!BBXContextIsInitialized() || !readOnly || !writable) return;
  void* frames[128];
  // backtrace fills at most 128 return addresses of the calling thread, and they are written as
  // raw numbers.
  const int frameCount = backtrace(frames, 128);
  // Errors carry whole seconds, while log messages carry milliseconds.
  const auto seconds = static_cast<std::uint64_t>(time(nullptr));
  BBXUserLoggingWriteAndCheckABFiles(
      &readOnly->logging.errorStorage, &writable->logging.currentErrorPath, [&](BBXFile* file) {
        bool ok = BBXFileWriteSectionStart(file, "error") && BBXFileWriteHashStart(file) &&
                  BBXFileWriteHashEntryHexEncodedBytes(file, "domain", domain.data(), domain.size()) &&
                  BBXFileWriteHashEntryInt64(file, "code", code) &&
                  BBXFileWriteHashEntryUint64(file, "time", seconds) && BBXFileWriteHashKey(file, "stacktrace") &&
                  BBXFileWriteArrayStart(file);
        // The loop stops at the first entry that fails to write.
        for (int i = 0; ok && i < frameCount; ++i) {
          ok = BBXFileWriteArrayEntryUint64(file, reinterpret_cast<std::uintptr_t>(frames[i]));
        }
        ok = ok && BBXFileWriteArrayEnd(file) && writePairs(file, "info", info) &&
             writePairs(file, "extra_info", extraInfo) && BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
        if (!ok) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write error\n");
      });
}

static std::string formatMessage(const char* format, va_list arguments) {
  // The log goes with the report: its numbers have a decimal point, whatever the locale.
  const platform::CNumericScope numbers;
  va_list copy;
  // The sizing call consumes a va_list, so it gets a copy and the original is kept for the real
  // formatting.
  va_copy(copy, arguments);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a formatting error (negative length) gives an empty string.
  if (length <= 0) return {};
  // One extra byte holds the NUL that vsnprintf writes, and the resize below drops it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// BBXLog only records the message.
void BBXLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatMessage(format, arguments);
  va_end(arguments);
  BBXUserLoggingRecordLogMessage(message);
}

// BBXNSLog prints the formatted text to the console, then records it the same way BBXLog does.
void BBXNSLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatMessage(format, arguments);
  va_end(arguments);
  platform::consoleLog(message);
  BBXUserLoggingRecordLogMessage(message);
}
