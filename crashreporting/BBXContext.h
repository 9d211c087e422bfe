#pragma once

// The crash kit's process-wide crash context: everything crash-time code needs, prepared once at
// start in guarded memory (BBXAllocator) because a signal handler may not allocate or lock.
//
// Decisions the crash kit's later pieces follow (Linux):
// - Crash-time code treats any pointer below 4,096 as absent and reads memory of uncertain
//   validity only through BBXReadMemory (process_vm_readv on this process: it answers failure
//   instead of faulting). It calls only async-signal-safe functions: no allocation, no lock.
// - Record files are written with BBXFile only. Text that the user or the application supplies is
//   hex-encoded; every other string (thread and queue names, image paths) goes through the
//   writer's plain-string entries, which escape it as JSON, so no text can break a line.
// - Only the first crash of a run is recorded (BBXContextMarkAndCheckIfCrashed).
// - The read-only part of the context is write-protected once initialisation has finished; paths
//   in it are copied there with BBXContextCopyString.
// - The run metadata's operating-system version code is the SDK host's (major and minor).
// - The kit's identifier, which names its queues, is kBBXKitBundleIdentifier.
// - Loaded images (BBXBinaryImage.h): the ELF loader's list at start, the kit's own dlopen and
//   dlclose for later changes, and the dynamic linker's link map (read with checked reads) at crash
//   time for anything the table missed. The GNU build-id stands for an image's UUID.
// - Unwinding (BBXUnwind.h, BBXDwarf.h, BBXCompactUnwind.h): an image's compact-unwind table
//   first, then its call-frame information, then the frame-pointer chain, with a stack scan on the
//   first step; GCC's extra call-frame opcodes are run; a precise pc (a fault site) is looked up as
//   it is, a return address at pc - 1. Nothing produces compact-unwind tables on Linux, so real
//   walks start with the call-frame information.
// - Other threads at crash time (BBXProcess.h) are read by signalling each one (a real-time
//   capture signal) rather than by a ptrace helper; the reason is in that header.
// - Signals (BBXSignal.h) are named by identity; the kit's handlers stay installed while a crash
//   is recorded, so a second crash ends the process with status 1 (and a line on standard error
//   naming both signals); afterwards the old handlers come back and the signal is raised again
//   unless it is a fault that recurs by itself.
// - Every thread has an alternate signal stack once the kit has started, so that a stack overflow
//   is recorded wherever it happens: the kit defines (and programs export) pthread_create, whose
//   start routine gives each later thread one; threads already running are asked through the
//   capture signal (BBXSignal.h says what remains unseen).
// - The handler checks (BBXSignalCheckHandlers, BBXExceptionCheckHandlers) run two seconds after
//   the controller's start and warn on the console when another library took the handlers back.
// - Symbolication (BBXSymbolResolver.h) looks a return address up at address - 1 and a thread's
//   first address as it is; names come from dladdr, else the image's own symbol table (local
//   functions), and source files and lines from DWARF, both read with elfutils from the image's
//   file or its separate debug file, found by build-id under /usr/lib/debug.
// - Record files are read (BBXFileReadSections) only when they are regular files, not through a
//   symbolic link, and only up to 32 MiB.
// - No Mach exception server and no web-view script errors: neither exists here.
// - The context is larger than the original layout (BBXContext.cpp says why): signal actions in
//   the read-only part, the capture slots and wider image slots in the writable part.
//
// Failure: any step that fails logs to "sdk.log" and leaves the rest running.
// Threads: BBXContextInitialize once, on the caller's thread (which gets the alternate signal stack) (it waits for its
// set-up blocks at most 5 seconds, and when they finish in time the context is initialised when it returns; else once
// the last one finishes); everything else on any thread, also in a signal handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"

inline constexpr char kBBXKitBundleIdentifier[] = "org.zorvel.blackbox";
inline constexpr char kBBXGenerator[] = "Blackbox Mac SDK/3.8.6";
inline constexpr char kBBXBuildVersion[] = "124";
inline constexpr char kBBXDisplayVersion[] = "3.8.6";

// What the controller hands the context (read once by BBXContextInitialize).
struct BBXContextInitData {
  const char* apiKey = nullptr;
  bool firstInstall = false;
  const char* customBundleId = nullptr;
  const char* reportPath = nullptr;  // the run's report folder; required
  const char* sessionId = nullptr;
  const char* installId = nullptr;
  const char* betaToken = nullptr;
  bool errorReportingEnabled = false;
  bool customExceptionsEnabled = false;
  std::uint32_t maxCustomExceptions = 0;
  std::uint32_t errorLogBufferSize = 0;
  std::uint32_t logBufferSize = 0;
  std::uint32_t maxCustomKeys = 0;
  // Called on the crashing thread once a crash is recorded, with the target; null: nothing.
  // It runs inside the signal or terminate handler: it must not wait for other threads.
  void (*crashCallback)(void* target) = nullptr;
  void* crashCallbackTarget = nullptr;
};

// False for an absent init data or report path; true otherwise, also when parts failed.
[[nodiscard]] bool BBXContextInitialize(const BBXContextInitData* initData);
bool BBXContextIsInitialized();
// False when not initialised; true when a crash was already marked; otherwise marks it.
bool BBXContextMarkAndCheckIfCrashed();

// Copies `text` with its NUL into the read-only region (null for null).
const char* BBXContextCopyString(const char* text);

// The kit's serial queues ("<kit identifier>.logging", ".binary-images", ".exception").
platform::DispatchQueuePtr BBXLoggingQueue();
platform::DispatchQueuePtr BBXBinaryImagesQueue();
platform::DispatchQueuePtr BBXExceptionQueue();
// Whether the calling thread runs a block of that queue; for the threading assertions of the
// work that must run there.
bool BBXIsOnLoggingQueue();
bool BBXIsOnBinaryImagesQueue();

// Writes "metadata.bbxrecord" into the report folder (a step of initialisation).
void BBXContextRecordMetadata(const BBXContextInitData* initData);

struct BBXFile;
// Writes the "storage" section: free and total bytes of the file system holding the Documents
// folder (an empty object when unknown). Async-signal-safe.
[[nodiscard]] bool BBXHostRecordStorage(BBXFile* file);

std::size_t BBXHostGetPageSize();
// The operating system's version code (the SDK host's: from major and minor).
std::uint32_t BBXHostGetOSVersionCode();
// Whether a tracer (debugger) is attached to this process.
bool BBXProcessDebuggerAttached();
