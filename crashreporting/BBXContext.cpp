/*
 * Sets up the crash reporter's process-wide context once: one guarded allocator block is split
 * into two signal stacks, a writable context and a read-only context, and the contexts are
 * published through atomic globals. Set-up blocks run on the global queue to fill in host facts,
 * user logging storage and binary images and to write the metadata record, while the signal and
 * exception handlers are installed on the calling thread. Strings kept in the context are copied
 * into the read-only region, which is why the allocator global must be stored before any copy. The
 * context is marked initialised, and its read-only region protected, when the set-up group
 * finishes, either within five seconds or later through the group's notify. The file also provides
 * the kit's serial queues, host queries and the metadata and storage record sections.
 */
#include "crashreporting/BBXContext.h"

#include <errno.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXException.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "crashreporting/BBXSignal.h"
#include "platform/system/console.h"
#include "sdkhost/HBRHost.h"

namespace {

// What the context asks of its guarded block: two 256 KiB stacks and the writable context, and
// the read-only context with the paths and settings copied beside it. The writable context is
// larger than the 20,584 bytes of the kit's original layout: an ELF image slot holds the unwinder's
// table bounds too, and the other threads' registers are kept there at crash time.
constexpr std::size_t kSignalStackSize = 0x40000;
constexpr std::size_t kWritableContextBytes = 262'144;
// Two 0x40000 stacks plus the writable context: 262,144 + 262,144 + 262,144 = 786,432 bytes.
constexpr std::size_t kWritableBytes = 2 * kSignalStackSize + kWritableContextBytes;
constexpr std::size_t kReadOnlyContextBytes = 2'048;  // the saved signal actions make it larger than 680
// 16,384 bytes are left for the strings copied by BBXContextCopyString, beside the 2,048-byte
// context: 18,432 in all.
constexpr std::size_t kReadOnlyBytes = 16'384 + kReadOnlyContextBytes;
// If either context outgrows its slot, the build fails here instead of overrunning the
// neighbouring allocation.
static_assert(sizeof(BBXReadOnlyContext) <= kReadOnlyContextBytes);
static_assert(sizeof(BBXWritableContext) <= kWritableContextBytes);

// How long BBXContextInitialize waits for its set-up group before returning without marking the
// context initialised.
constexpr double kInitializationTimeoutSeconds = 5;

std::string joinPath(const char* folder, const char* name) { return std::string(folder) + "/" + name; }

std::string documentsFolder() {
  // An unset or empty HOME falls back to "/", which gives "//Documents".
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/") + "/Documents";
}

// The first "model name" of /proc/cpuinfo.
std::optional<std::string> processorName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 only tests for the prefix, so lines that merely contain "model name"
    // further in are skipped.
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    // A "model name" line without a colon ends the search, and the result is nullopt.
    if (colon == std::string::npos) break;
    // Only spaces are skipped; if nothing follows the colon, the result is an empty string, not
    // nullopt.
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

// Each storage's files live in the report folder, and their paths are copied into the read-only
// region. Error and custom exception counters point into the writable context, so both contexts
// must already exist. BBXUserLoggingInit runs last, after every storage is filled in.
void setUpUserLogging(BBXReadOnlyContext* readOnly, BBXWritableContext* writable, const char* reportPath,
                      const BBXContextInitData& init) {
  BBXUserLoggingStorage& storage = readOnly->logging;
  // A failed copy yields nullptr for that path; it is not checked here.
  auto path = [reportPath](const char* name) { return BBXContextCopyString(joinPath(reportPath, name).c_str()); };
  storage.userKVStorage = {path("user_incremental_kv.bbxrecord"), path("user_compacted_kv.bbxrecord"), 0,
                           init.maxCustomKeys};
  storage.internalKVStorage = {path("internal_incremental_kv.bbxrecord"), path("internal_compacted_kv.bbxrecord"), 0,
                               kBBXMaxInternalKVCount};
  storage.logStorage = {path("log_a.bbxrecord"), path("log_b.bbxrecord"), init.logBufferSize, 0, true, nullptr};
  storage.errorStorage = {path("errors_a.bbxrecord"),
                          path("errors_b.bbxrecord"),
                          0,
                          init.errorReportingEnabled ? init.maxCustomExceptions : 0,
                          false,
                          &writable->logging.errorCount};
  storage.customExceptionStorage = {
      path("custom_exception_a.bbxrecord"),   path("custom_exception_b.bbxrecord"), 0, init.maxCustomExceptions, false,
      &writable->logging.customExceptionCount};
  readOnly->logBufferSize = init.logBufferSize;
  BBXUserLoggingInit(&storage, &writable->logging);
}

}  // namespace

namespace bbx_detail {

// BBXContextInitialize publishes the read-only context after the writable one, so a reader that
// sees it also finds the writable pointer set.
std::atomic<BBXReadOnlyContext*> gReadOnlyContext{nullptr};
std::atomic<BBXWritableContext*> gWritableContext{nullptr};
std::atomic<BBXAllocator*> gAllocator{nullptr};

// Stores the pointers directly, without an allocator and without setting the initialised flag.
void installContextForTesting(BBXReadOnlyContext* readOnly, BBXWritableContext* writable) {
  gReadOnlyContext.store(readOnly, std::memory_order_seq_cst);
  gWritableContext.store(writable, std::memory_order_seq_cst);
}

}  // namespace bbx_detail

using bbx_detail::gReadOnlyContext;
using bbx_detail::gWritableContext;

bool BBXContextIsInitialized() {
  const BBXReadOnlyContext* readOnly = gReadOnlyContext.load(std::memory_order_acquire);
  // True only once a context is published and its flag has been set by the set-up's finish step.
  return readOnly && __atomic_load_n(&readOnly->initialized, __ATOMIC_SEQ_CST);
}

bool BBXContextMarkAndCheckIfCrashed() {
  BBXWritableContext* writable = gWritableContext.load(std::memory_order_acquire);
  if (!BBXContextIsInitialized() || !writable) return false;
  // exchange returns the earlier value, so the first caller gets false and every later one true.
  // Before initialisation nothing is marked and the result is false.
  return writable->crashOccurred.exchange(true, std::memory_order_seq_cst);
}

const char* BBXContextCopyString(const char* text) {
  if (!text) return nullptr;
  // The length counts the terminator: "abc" takes 4 bytes.
  const std::size_t length = strlen(text) + 1;
  auto* copy = static_cast<char*>(
      BBXAllocatorSafeAllocate(bbx_detail::gAllocator.load(), length, static_cast<int>(BBXAllocatorRegion::ReadOnly)));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  return copy;
}

// Marks each queue with its own key (the key's address is also the value), so code can ask
// whether it runs there.
static char gLoggingQueueKey;
static char gBinaryImagesQueueKey;

// The queue's name is the kit's bundle identifier plus the suffix. Only queues given a key can
// later be recognised by BBXIs…Queue.
static platform::DispatchQueuePtr kitQueue(const char* suffix, char* key = nullptr) {
  auto queue = platform::DispatchQueue::createSerial(std::string(kBBXKitBundleIdentifier) + suffix);
  if (key) queue->setSpecific(key, key);
  return queue;
}

// The kit's queues are never destroyed: the dynamic linker's hooks (a library's finaliser calling
// dlclose) and threads still running reach them while the process exits.
platform::DispatchQueuePtr BBXLoggingQueue() {
  // The queue is created on the first call; a function-local static is initialised once, even
  // under concurrent calls.
  static const auto* queue = new platform::DispatchQueuePtr(kitQueue(".logging", &gLoggingQueueKey));
  return *queue;
}

platform::DispatchQueuePtr BBXBinaryImagesQueue() {
  static const auto* queue = new platform::DispatchQueuePtr(kitQueue(".binary-images", &gBinaryImagesQueueKey));
  return *queue;
}

// Only the logging queue carries this key, so a non-null value means the caller is running on it.
bool BBXIsOnLoggingQueue() { return platform::DispatchQueue::getSpecificCurrent(&gLoggingQueueKey) != nullptr; }

bool BBXIsOnBinaryImagesQueue() {
  return platform::DispatchQueue::getSpecificCurrent(&gBinaryImagesQueueKey) != nullptr;
}

platform::DispatchQueuePtr BBXExceptionQueue() {
  static const auto* queue = new platform::DispatchQueuePtr(kitQueue(".exception"));
  return *queue;
}

std::size_t BBXHostGetPageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] sysconf failed while trying to get the page size\n");
    // A fallback used when sysconf fails or returns a non-positive size.
    return 4096;
  }
  return static_cast<std::size_t>(size);
}

std::uint32_t BBXHostGetOSVersionCode() { return HBRHostGetOSVersionCode(); }

bool BBXProcessDebuggerAttached() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "TracerPid:" is 10 characters long; atol skips the following whitespace, and a non-zero pid
    // means a tracer is attached. If the line is missing, the result is false and a warning is
    // logged.
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  }
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to read the tracer of this process\n");
  return false;
}

[[nodiscard]] static bool writeHost(BBXFile* file) {
  utsname names{};
  const bool named = uname(&names) == 0;
  const std::optional<std::string> model = HBRHostGetModel();
  const std::optional<std::string> cpu = processorName();
  const std::optional<std::string> build = HBRHostGetOSBuildVersion();
  // A value that cannot be read is written as "(failed)", so the section keeps the same keys. The
  // chain stops at the first write that fails.
  return BBXFileWriteSectionStart(file, "host") && BBXFileWriteHashStart(file) &&
         BBXFileWriteHashEntryString(file, "model", model ? model->c_str() : "(failed)") &&
         BBXFileWriteHashEntryString(file, "machine", named ? names.machine : "(failed)") &&
         BBXFileWriteHashEntryString(file, "cpu", cpu ? cpu->c_str() : "(failed)") &&
         BBXFileWriteHashEntryString(file, "os_build_version", build ? build->c_str() : "(failed)") &&
         BBXFileWriteHashEntryString(file, "os_display_version", HBRHostGetOSDisplayVersion().c_str()) &&
         BBXFileWriteHashEntryString(file, "platform", "linux") &&
         BBXFileWriteHashEntryString(file, "locale", HBRHostGetLocaleIdentifier().c_str()) &&
         BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
}

void BBXContextRecordMetadata(const BBXContextInitData* init) {
  // With no init data or no report path, no file is touched.
  if (BBXPointerIsAbsent(init) || BBXPointerIsAbsent(init->reportPath)) return;
  const std::string path = joinPath(init->reportPath, "metadata.bbxrecord");
  if (!BBXFileUnlinkIfExists(path.c_str())) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to unlink existing metadata file %s\n", strerror(errno));
  }
  BBXFile file;
  if (!BBXFileInitNew(&file, path.c_str(), false)) {  // written once: a new file
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to open metadata file %s\n", strerror(errno));
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to record context metadata\n");
    return;
  }
  // started_at is the current time in whole seconds since the epoch.
  const bool identity = BBXFileWriteSectionStart(&file, "identity") && BBXFileWriteHashStart(&file) &&
                        BBXFileWriteHashEntryString(&file, "generator", kBBXGenerator) &&
                        BBXFileWriteHashEntryString(&file, "build_version", kBBXBuildVersion) &&
                        BBXFileWriteHashEntryString(&file, "display_version", kBBXDisplayVersion) &&
                        BBXFileWriteHashEntryString(&file, "api_key", init->apiKey) &&
                        BBXFileWriteHashEntryUint64(&file, "started_at", static_cast<std::uint64_t>(time(nullptr))) &&
                        BBXFileWriteHashEntryString(&file, "session_id", init->sessionId) &&
                        BBXFileWriteHashEntryString(&file, "install_id", init->installId) &&
                        BBXFileWriteHashEntryString(&file, "beta_token", init->betaToken) &&
                        BBXFileWriteHashEntryBoolean(&file, "absolute_log_timestamps", true) &&
                        BBXFileWriteHashEnd(&file) && BBXFileWriteSectionEnd(&file);
  // Each section's failure is only logged; the later sections are still attempted in the same
  // file.
  if (!identity) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write out identity metadata\n");
  if (!writeHost(&file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write out host metadata\n");
  const std::string bundle = HBRApplicationEscapedBundleIdentifier();
  const std::optional<std::string> build = HBRApplicationBuildVersion();
  const std::optional<std::string> display = HBRApplicationDisplayVersion();
  const bool application = BBXFileWriteSectionStart(&file, "application") && BBXFileWriteHashStart(&file) &&
                           BBXFileWriteHashEntryString(&file, "bundle_id", bundle.c_str()) &&
                           BBXFileWriteHashEntryString(&file, "custom_bundle_id", init->customBundleId) &&
                           BBXFileWriteHashEntryStringView(&file, "build_version", build) &&
                           BBXFileWriteHashEntryStringView(&file, "display_version", display) &&
                           BBXFileWriteHashEntryNull(&file, "extension_id") && BBXFileWriteHashEnd(&file) &&
                           BBXFileWriteSectionEnd(&file);
  if (!application) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write out application metadata\n");
  if (!BBXBinaryImageRecordMainExecutable(&file)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write out executable metadata\n");
  }
  if (!BBXFileClose(&file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to record context metadata\n");
}

bool BBXHostRecordStorage(BBXFile* file) {
  const BBXReadOnlyContext* readOnly = gReadOnlyContext.load(std::memory_order_acquire);
  struct statfs status {};
  // The free space is measured on the documents folder's file system; that path is set by an
  // asynchronous set-up block, so early calls may find it absent.
  const bool known = readOnly && !BBXPointerIsAbsent(readOnly->host.documentsPath) &&
                     statfs(readOnly->host.documentsPath, &status) == 0;
  bool ok = BBXFileWriteSectionStart(file, "storage") && BBXFileWriteHashStart(file);
  if (ok && known) {
    const auto block = static_cast<std::uint64_t>(status.f_bsize);
    // Both figures are in bytes: a block size of 4,096 and 1,000 available blocks give 4,096,000
    // as "free".
    ok = BBXFileWriteHashEntryUint64(file, "free", block * static_cast<std::uint64_t>(status.f_bavail)) &&
         BBXFileWriteHashEntryUint64(file, "total", block * static_cast<std::uint64_t>(status.f_blocks));
  }
  // When the path is unknown or statfs fails, the section is still written, with an empty hash.
  return ok && BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
}

bool BBXContextInitialize(const BBXContextInitData* init) {
  if (BBXPointerIsAbsent(init) || BBXPointerIsAbsent(init->reportPath)) return false;
  // Once a read-only context is published, later calls return true without setting anything up
  // again.
  if (gReadOnlyContext.load()) return true;  // once per process
  (void)BBXLoggingQueue();
  (void)BBXBinaryImagesQueue();
  (void)BBXExceptionQueue();

  // Both region sizes must match the allocations below: three writable pieces and one read-only
  // context.
  BBXAllocator* allocator = BBXAllocatorCreate(kWritableBytes, kReadOnlyBytes);
  bbx_detail::gAllocator.store(allocator);
  auto* readOnly = static_cast<BBXReadOnlyContext*>(
      BBXAllocatorSafeAllocate(allocator, kReadOnlyContextBytes, static_cast<int>(BBXAllocatorRegion::ReadOnly)));
  void* signalStack =
      BBXAllocatorSafeAllocate(allocator, kSignalStackSize, static_cast<int>(BBXAllocatorRegion::Writable));
  void* machStack =
      BBXAllocatorSafeAllocate(allocator, kSignalStackSize, static_cast<int>(BBXAllocatorRegion::Writable));
  auto* writableBytes =
      BBXAllocatorSafeAllocate(allocator, kWritableContextBytes, static_cast<int>(BBXAllocatorRegion::Writable));
  // Nothing has been published yet, so a failed allocation leaves the globals other than the
  // allocator unchanged.
  if (!readOnly || !signalStack || !machStack || !writableBytes) return false;
  memset(static_cast<void*>(readOnly), 0, kReadOnlyContextBytes);
  memset(signalStack, 0, kSignalStackSize);
  memset(machStack, 0, kSignalStackSize);
  // The regions are zeroed before use, so every field not set below starts as 0 or null.
  memset(writableBytes, 0, kWritableContextBytes);
  auto* writable = new (writableBytes) BBXWritableContext{};
  // -1 stands for no log file open yet.
  writable->logFd.store(-1);
  writable->logLevel = kBBXLogLevelDebug;
  writable->crashOccurred.store(false);
  readOnly->initialized = false;
  readOnly->signalStack = signalStack;
  readOnly->machExceptionStack = machStack;
  // Makes the fields above visible before the pointers are published.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  const std::string logPath = joinPath(init->reportPath, "sdk.log");
  // A failed unlink is only reported on the console; initialisation goes on.
  if (!BBXFileUnlinkIfExists(logPath.c_str())) {
    platform::consoleLog(std::string("[Blackbox:Crash] Unable to write initialize SDK write paths ") + strerror(errno));
  }
  // This copy needs the allocator global stored above, because BBXContextCopyString takes its
  // memory from it.
  readOnly->logPath = BBXContextCopyString(logPath.c_str());
  readOnly->debuggerAttached = BBXProcessDebuggerAttached();
  readOnly->firstInstall = init->firstInstall;
  readOnly->crashCallback = init->crashCallback;
  readOnly->crashCallbackTarget = init->crashCallbackTarget;
  readOnly->binaryImagePath = BBXContextCopyString(joinPath(init->reportPath, "binary_images.bbxrecord").c_str());
  readOnly->signal.path = BBXContextCopyString(joinPath(init->reportPath, "signal.bbxrecord").c_str());
  readOnly->exception.path = BBXContextCopyString(joinPath(init->reportPath, "exception.bbxrecord").c_str());
  // 0 when custom exceptions are disabled.
  readOnly->exception.maxCustomExceptions = init->customExceptionsEnabled ? init->maxCustomExceptions : 0;
  gWritableContext.store(writable, std::memory_order_seq_cst);
  gReadOnlyContext.store(readOnly, std::memory_order_seq_cst);

  // The set-up blocks write disjoint parts of the context; they copy what they need of `init`.
  const BBXContextInitData initCopy = *init;
  // An owned copy, because the blocks may run after the caller's init data is gone.
  const std::string reportPath = init->reportPath;
  auto group = platform::DispatchGroup::create();
  const platform::DispatchQueuePtr global = platform::DispatchQueue::global();
  group->async(global, [readOnly] {
    readOnly->host.pageSize = BBXHostGetPageSize();
    readOnly->host.documentsPath = BBXContextCopyString(documentsFolder().c_str());
  });
  // The lambda captures by value, so the copies of the report path and the init data outlive this
  // call.
  group->async(global, [readOnly, writable, reportPath, initCopy] {
    setUpUserLogging(readOnly, writable, reportPath.c_str(), initCopy);
  });
  // Uses the path copied in the read-only region above.
  group->async(global, [readOnly] { BBXBinaryImageInit(readOnly->binaryImagePath); });
  // With a debugger attached, no signal or exception handler is installed; the rest of the set-up
  // still runs.
  if (readOnly->debuggerAttached) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Debugger present - not installing handlers\n");
  } else {
    // On this thread: it takes the context's alternate signal stack.
    BBXSignalInitialize();
    // Runs on this thread after the signal handlers.
    BBXExceptionInitialize();
  }
  // The metadata record keeps its own copies of the strings it writes.
  auto apiKey = std::make_shared<std::string>(init->apiKey ? init->apiKey : "");
  auto sessionId = std::make_shared<std::string>(init->sessionId ? init->sessionId : "");
  auto installId = std::make_shared<std::string>(init->installId ? init->installId : "");
  // Absent values stay null here; the three values above get empty placeholders, which the block
  // turns back into nulls.
  auto betaToken = init->betaToken ? std::make_shared<std::string>(init->betaToken) : nullptr;
  auto customBundleId = init->customBundleId ? std::make_shared<std::string>(init->customBundleId) : nullptr;
  group->async(global, [=] {
    // Points the copied init data at strings owned by the shared pointers, which the lambda keeps
    // alive until it has run.
    BBXContextInitData data = initCopy;
    data.reportPath = reportPath.c_str();
    data.apiKey = initCopy.apiKey ? apiKey->c_str() : nullptr;
    data.sessionId = initCopy.sessionId ? sessionId->c_str() : nullptr;
    data.installId = initCopy.installId ? installId->c_str() : nullptr;
    data.betaToken = betaToken ? betaToken->c_str() : nullptr;
    data.customBundleId = customBundleId ? customBundleId->c_str() : nullptr;
    BBXContextRecordMetadata(&data);
  });
  // The context counts as initialised once every set-up block has run: here, when they finish in
  // time, so that keys and logs recorded as soon as this returns are kept; else when the last one
  // finishes. Whichever comes first marks it and protects the read-only region.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [readOnly, allocator, finished] {
    // exchange lets only the first of the two callers (the timely path or the notify) do the work.
    if (finished->exchange(true)) return;
    __atomic_store_n(&readOnly->initialized, true, __ATOMIC_SEQ_CST);
    // A failed protection is only logged; the context still counts as initialised.
    if (!BBXAllocatorProtect(allocator)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Memory protection failed\n");
    }
  };
  // Runs finish once every block has completed, even when that happens after this function has
  // returned.
  group->notify(global, finish);
  // On time, the context is marked before returning. On a timeout, true is returned anyway, and
  // the notify marks the context later.
  if (group->wait(kInitializationTimeoutSeconds)) {
    finish();
  } else {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Delayed initialization\n");
  }
  return true;
}
