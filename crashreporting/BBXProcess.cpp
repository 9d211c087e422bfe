/*
 * Records, at crash time, every thread of the process and a few process-wide facts into the crash
 * record. BBXHandler lists the threads under /proc/self/task, claims the shared capture area of
 * the writable context by turning its busy flag from 0 to 1, marks each other thread's slot as
 * asked and signals it; captureHandler, running on that thread, fills its slot and waits until
 * released. The recorder then writes the threads, runtime, dispatch_queue_names, thread_names,
 * process_stats and storage sections, releases every slot, clears busy, and only then runs the
 * application's crash callback. Slot i always belongs to tids[i], so every section lists the
 * threads in the same order.
 */
#include "crashreporting/BBXProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXSDKLog.h"
#include "crashreporting/BBXSignal.h"
#include "crashreporting/BBXUnwind.h"
#include "platform/dispatch/dispatch.h"

namespace {

// The handler captures only from the asked state, so a signal that arrives when its slot is idle
// or released leaves the slot untouched; the recorder's own slot is idle.
constexpr int kSlotIdle = 0, kSlotAsked = 1, kSlotCaptured = 2, kSlotReleased = 3;
// One budget shared by all signalled threads, polled in 1 ms steps: at most 1000 polls in all, not
// per thread.
constexpr long kCaptureWaitNanos = 1'000'000'000;   // for all threads together
// Bounds how long a captured thread can be held if it is never released.
constexpr long kReleaseWaitNanos = 10'000'000'000;  // a captured thread waits at most this long
// The unwinder's repeat count at which a frame's program counter starts being skipped as
// recursion.
constexpr std::uint32_t kRepeatLimit = 10;

// The kernel thread id: the number that names the thread's entry under /proc/self/task and that
// tgkill takes.
pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// nanosleep is async-signal-safe, so both the handler and the recorder use this as their poll
// step.
void sleepMillisecond() {
  timespec pause{0, 1'000'000};
  nanosleep(&pause, nullptr);
}

// Null when no writable context has been set; every caller checks for that and then captures
// nothing.
BBXWritableContext* writableContext() { return bbx_detail::gWritableContext.load(std::memory_order_acquire); }

// Copies at most size - 1 characters and always terminates; null text gives an empty string. With
// size 4 and "queue" the result is "que".
void copyText(char* out, std::size_t size, const char* text) {
  std::size_t i = 0;
  for (; text && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

// Runs on a thread the recorder signalled: records its registers and waits to be released.
void captureHandler(int, siginfo_t*, void* context) {
  // Restored at the end so the interrupted code finds its errno unchanged.
  const int savedErrno = errno;
  BBXWritableContext* writable = writableContext();
  // busy set means a recording is under way; otherwise the signal is the start's request to
  // install an alternate stack.
  if (writable && writable->capture.busy.load(std::memory_order_acquire)) {
    const pid_t self = currentTid();
    for (BBXThreadCaptureSlot& slot : writable->capture.slots) {
      if (slot.tid.load(std::memory_order_acquire) != self) continue;
      // A matching slot in any state but asked is left as it is.
      if (slot.state.load(std::memory_order_acquire) != kSlotAsked) break;
      // The registers are those of the point where this thread was interrupted, taken from the
      // handler's ucontext.
      BBXMachineContextFromUContext(static_cast<const ucontext_t*>(context), &slot.registers);
      const char* label = platform::DispatchQueue::currentQueueLabelSignalSafe();
      slot.hasQueueLabel = label != nullptr;
      copyText(slot.queueLabel, sizeof slot.queueLabel, label);
      // The release store makes the registers and label visible before the recorder's acquire load
      // sees captured.
      slot.state.store(kSlotCaptured, std::memory_order_release);
      // Released, or asked again by a later recording (this signal is then pending and comes back).
      for (long waited = 0; slot.state.load(std::memory_order_acquire) == kSlotCaptured && waited < kReleaseWaitNanos;
           waited += 1'000'000) {
        // Each step adds 1,000,000 ns, so the thread waits at most 10,000 sleeps; it leaves early
        // once its state is no longer captured.
        sleepMillisecond();
      }
      break;
    }
  } else {
    // Not a capture: the kit's start asks every running thread to take an alternate stack.
    BBXSignalSafeInstallAlternateStack(context);
  }
  errno = savedErrno;
}

// The threads of this process, from /proc/self/task (at most `capacity`).
int listThreads(pid_t* tids, int capacity) {
  // A raw getdents64 on a plain descriptor lists the directory without opendir's allocation,
  // keeping this usable inside a signal handler.
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  // Aligned so the dirent64 records can be read in place.
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    // Zero is the end of the directory, negative an error; either way the threads found so far are
    // kept.
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      pid_t tid = 0;
      // Only names made of digits count, so "." and ".." are skipped; "1234" gives tid 1234.
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      // Entries beyond capacity are still walked but not stored.
      if (number && count < capacity) tids[count++] = tid;
      at += entry->d_reclen;
    }
  }
  close(fd);
  // Zero when the directory cannot be opened; the caller then records only itself.
  return count;
}

// Reads a small /proc file into `buffer` (NUL-terminated); the length, or -1.
long readSmallFile(const char* path, char* buffer, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t used = 0;
  // Stops at end of file, a read error or one byte short of size, leaving room for the terminator;
  // EINTR retries. With size 64 at most 63 bytes are kept.
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  buffer[used] = '\0';
  // -1 only when open fails; a failed read still returns what was read before it.
  return static_cast<long>(used);
}

// "/proc/self/task/<tid>/comm" in `out`.
void taskPath(char* out, pid_t tid, const char* leaf) {
  // Digits come out lowest first and are copied back reversed: tid 42 with leaf "comm" gives
  // "/proc/self/task/42/comm".
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid > 0);
  char* p = out;
  for (const char* c = "/proc/self/task/"; *c; ++c) *p++ = *c;
  while (n > 0) *p++ = digits[--n];
  *p++ = '/';
  for (const char* c = leaf; *c; ++c) *p++ = *c;
  *p = '\0';
}

// A thread's name: its comm, without the line end; empty for a thread that carries only the
// name it inherited from the process (the main thread's).
void threadName(pid_t tid, pid_t mainTid, const char* processName, char* out, std::size_t size) {
  char path[64];
  taskPath(path, tid, "comm");
  // An unreadable comm yields an empty name.
  if (readSmallFile(path, out, size) < 0) {
    out[0] = '\0';
    return;
  }
  // comm ends in a newline; everything from the first newline on is cut.
  for (char* c = out; *c; ++c) {
    if (*c == '\n') *c = '\0';
  }
  // mainTid is the process id, which is the main thread's id, so only other threads are blanked
  // when they still carry the process's name.
  if (tid != mainTid && std::strcmp(out, processName) == 0) out[0] = '\0';
}

// Registers named in the record's order.
bool writeRegisters(BBXFile* file, const BBXThreadState& s) {
  const struct {
    const char* name;
    std::uint64_t value;
  } registers[] = {{"rax", s.rax}, {"rbx", s.rbx}, {"rcx", s.rcx}, {"rdx", s.rdx}, {"rdi", s.rdi}, {"rsi", s.rsi},
                   {"rbp", s.rbp}, {"rsp", s.rsp}, {"r8", s.r8},   {"r9", s.r9},   {"r10", s.r10}, {"r11", s.r11},
                   {"r12", s.r12}, {"r13", s.r13}, {"r14", s.r14}, {"r15", s.r15}, {"rip", s.rip}, {"rflags", s.rflags},
                   {"cs", s.cs},   {"fs", s.fs},   {"gs", s.gs}};
  // Each write runs only while every earlier one succeeded; the first failure skips the rest and
  // returns false.
  bool ok = BBXFileWriteHashKey(file, "registers") && BBXFileWriteHashStart(file);
  for (const auto& r : registers) ok = ok && BBXFileWriteHashEntryUint64(file, r.name, r.value);
  return ok && BBXFileWriteHashEnd(file);
}

// One thread's object of the "threads" array.
bool writeThread(BBXFile* file, const BBXMachineContext* registers, bool returnAddressFirst, bool crashed) {
  bool ok = BBXFileWriteHashStart(file);
  // Without registers the entry keeps its shape, an empty registers object and stacktrace array,
  // so every thread has the same keys.
  if (!registers) {
    ok = ok && BBXFileWriteHashKey(file, "registers") && BBXFileWriteHashStart(file) && BBXFileWriteHashEnd(file) &&
         BBXFileWriteHashKey(file, "stacktrace") && BBXFileWriteArrayStart(file) && BBXFileWriteArrayEnd(file);
    return ok && BBXFileWriteHashEntryBoolean(file, "crashed", crashed) && BBXFileWriteHashEnd(file);
  }
  ok = ok && writeRegisters(file, registers->threadState);
  BBXUnwindContext cursor;
  ok = ok && BBXFileWriteHashKey(file, "stacktrace") && BBXFileWriteArrayStart(file);
  BBXWritableContext* writable = writableContext();
  // Saved so the level can be restored after skipping; with no writable context nothing is
  // changed.
  const std::int32_t logLevel = writable ? writable->logLevel : kBBXLogLevelDebug;
  std::uint64_t repeatedPC = 0;
  std::uint32_t repeatCount = 0;
  bool suppressing = false;
  // returnAddressFirst is true only for the crashing thread when its registers were taken here
  // rather than from its signal.
  if (ok && BBXUnwindInit(&cursor, registers, returnAddressFirst)) {
    while (ok && BBXUnwindNextFrame(&cursor)) {
      const std::uint64_t pc = BBXUnwindGetPC(&cursor);
      const std::uint32_t repeats = BBXUnwindGetRepeatCount(&cursor);
      // Suppression starts at most once per thread. When a frame at pc P reports 10 or more
      // repeats, P and every further frame at P are skipped, repeatCount keeps the latest count,
      // and the first frame with another pc ends skipping and is written.
      if (!suppressing && repeatedPC == 0 && repeats >= kRepeatLimit) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Possible infinite recursion - suppressing logging\n");
        if (writable) writable->logLevel = kBBXLogLevelWarn;
        repeatedPC = pc;
        repeatCount = repeats;
        suppressing = true;
      }
      if (suppressing && pc == repeatedPC) {
        repeatCount = repeats;
        continue;
      }
      if (suppressing) {
        suppressing = false;
        if (writable) writable->logLevel = logLevel;
      }
      // Only frames that were not skipped reach the record.
      ok = BBXFileWriteArrayEntryUint64(file, pc);
    }
  } else {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] unable to init unwind context\n");
  }
  // Restores the level even when the walk ended while skipping.
  if (writable) writable->logLevel = logLevel;
  ok = ok && BBXFileWriteArrayEnd(file) && BBXFileWriteHashEntryBoolean(file, "crashed", crashed);
  // repeated_pc and repeat_count appear only on a thread where suppression began.
  if (ok && repeatedPC != 0) {
    ok = BBXFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC) &&
         BBXFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
  }
  return ok && BBXFileWriteHashEnd(file);
}

// The value after `key` in /proc/meminfo text, in bytes (the file counts KiB); 0 when missing.
std::uint64_t meminfoBytes(const char* text, const char* key) {
  const std::size_t keyLength = std::strlen(key);
  for (const char* line = text; line && *line;) {
    // The key must be followed directly by a colon, so "Active" does not match "Active(anon)".
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      std::uint64_t value = 0;
      for (const char* c = line + keyLength + 1; *c && *c != '\n'; ++c) {
        if (*c >= '0' && *c <= '9') value = value * 10 + static_cast<std::uint64_t>(*c - '0');
      }
      // Every digit on the line is kept and the kB unit has none: "MemFree: 1024 kB" gives
      // 1,048,576 bytes.
      return value * 1024;
    }
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

bool writeProcessStats(BBXFile* file) {
  char meminfo[4096];
  char statm[256];
  rusage usage{};
  // A missing source leaves the section out and returns true, so the caller logs nothing further.
  if (readSmallFile("/proc/meminfo", meminfo, sizeof meminfo) <= 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Failed to get vm statistics\n");
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to get process memory usage\n");
    return true;
  }
  if (readSmallFile("/proc/self/statm", statm, sizeof statm) <= 0 || getrusage(RUSAGE_SELF, &usage) != 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Failed to get task info\n");
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to get process stats\n");
    return true;
  }
  std::uint64_t pages[2] = {};  // size and resident, in pages
  const char* c = statm;
  // The first two fields of statm: "2000 500 ..." with 4096-byte pages yields virtual 8,192,000
  // and resident 2,048,000 bytes.
  for (int i = 0; i < 2; ++i) {
    while (*c == ' ') ++c;
    while (*c >= '0' && *c <= '9') pages[i] = pages[i] * 10 + static_cast<std::uint64_t>(*c++ - '0');
  }
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t freeBytes = meminfoBytes(meminfo, "MemFree");
  // Seconds and microseconds into microseconds: 2 s and 500 us give 2,000,500.
  auto micros = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  return BBXFileWriteSectionStart(file, "process_stats") && BBXFileWriteHashStart(file) &&
         BBXFileWriteHashEntryUint64(file, "active", meminfoBytes(meminfo, "Active")) &&
         BBXFileWriteHashEntryUint64(file, "inactive", meminfoBytes(meminfo, "Inactive")) &&
         BBXFileWriteHashEntryUint64(file, "wired", meminfoBytes(meminfo, "Unevictable")) &&
         BBXFileWriteHashEntryUint64(file, "freeMem", freeBytes) &&
         BBXFileWriteHashEntryUint64(file, "free_mem", freeBytes) &&
         BBXFileWriteHashEntryUint64(file, "virtual", pages[0] * page) &&
         BBXFileWriteHashEntryUint64(file, "resident", pages[1] * page) &&
         BBXFileWriteHashEntryUint64(file, "user_time", micros(usage.ru_utime)) &&
         BBXFileWriteHashEntryUint64(file, "sys_time", micros(usage.ru_stime)) && BBXFileWriteHashEnd(file) &&
         BBXFileWriteSectionEnd(file);
}

}  // namespace

// SIGRTMIN is read at run time in glibc, so this is a function rather than a constant.
int BBXCaptureSignal() { return SIGRTMIN + 6; }

bool BBXProcessInstallCaptureHandler() {
  struct sigaction action {};
  action.sa_sigaction = captureHandler;
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one; SA_RESTART lets a
  // system call the signal interrupted resume after release.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(BBXCaptureSignal(), &action, nullptr) == 0;
}

void BBXHandler(BBXFile* file, const BBXMachineContext* machineContext) {
  BBXWritableContext* writable = writableContext();
  BBXMachineContext own{};
  // With no machine context the recorder's own registers are taken here, and the unwinder is told
  // so for this thread alone.
  const bool returnAddressFirst = BBXPointerIsAbsent(machineContext);
  if (returnAddressFirst) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Faking current thread\n");
    BBXCaptureCurrentRegisters(&own);
    machineContext = &own;
  }
  const pid_t self = currentTid();
  const pid_t process = getpid();
  pid_t tids[kBBXMaxCapturedThreads];
  // Capped at the number of slots, so every index i below is a valid slot.
  int count = listThreads(tids, kBBXMaxCapturedThreads);
  if (count == 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to get task threads\n");
    tids[0] = self;
    count = 1;
  }

  // Suspend the others: each answers the capture signal into its slot.
  int expected = 0;
  // Claims the capture area by changing busy from 0 to 1; if another recording holds it, every
  // other thread is written without registers.
  const bool capturing = writable && writable->capture.busy.compare_exchange_strong(expected, 1);
  BBXThreadCapture* capture = capturing ? &writable->capture : nullptr;
  if (capture) {
    for (int i = 0; i < count; ++i) {
      // State is stored before the tid's release store, so a handler that finds its tid also sees
      // asked.
      capture->slots[i].state.store(tids[i] == self ? kSlotIdle : kSlotAsked, std::memory_order_relaxed);
      capture->slots[i].tid.store(tids[i], std::memory_order_release);
    }
    for (int i = 0; i < count; ++i) {
      // A thread the signal never reaches simply stays asked and is written without registers.
      if (tids[i] != self) syscall(SYS_tgkill, process, tids[i], BBXCaptureSignal());
    }
    // Ends as soon as every other thread is captured, or after the shared one-second budget.
    for (long waited = 0; waited < kCaptureWaitNanos; waited += 1'000'000) {
      bool all = true;
      for (int i = 0; i < count && all; ++i) {
        all = tids[i] == self || capture->slots[i].state.load(std::memory_order_acquire) == kSlotCaptured;
      }
      if (all) break;
      sleepMillisecond();
    }
  }

  bool ok = BBXFileWriteSectionStart(file, "threads") && BBXFileWriteArrayStart(file);
  for (int i = 0; ok && i < count; ++i) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] recording thread %d data\n", i);
    const bool crashed = tids[i] == self;
    const BBXMachineContext* registers = nullptr;
    if (crashed) {
      registers = machineContext;
    } else if (capture && capture->slots[i].state.load(std::memory_order_acquire) == kSlotCaptured) {
      registers = &capture->slots[i].registers;
    } else {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] unable to get thread state");
    }
    ok = writeThread(file, registers, crashed && returnAddressFirst, crashed);
  }
  ok = ok && BBXFileWriteArrayEnd(file) && BBXFileWriteSectionEnd(file);
  // A failed threads section is only logged; the later sections are still written.
  if (!ok) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write the threads section\n");
  BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] completed recording all thread data\n");

  // No Objective-C runtime and no crash-annotation sections exist here: the section keeps its
  // shape with an empty selector and no entries.
  if (!(BBXFileWriteSectionStart(file, "runtime") && BBXFileWriteHashStart(file) &&
        BBXFileWriteHashEntryString(file, "objc_selector", "") && BBXFileWriteHashKey(file, "crash_info_entries") &&
        BBXFileWriteArrayStart(file) && BBXFileWriteArrayEnd(file) && BBXFileWriteHashEnd(file) &&
        BBXFileWriteSectionEnd(file))) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write the runtime section\n");
  }

  // ok starts afresh, so each section succeeds or fails on its own.
  ok = BBXFileWriteSectionStart(file, "dispatch_queue_names") && BBXFileWriteArrayStart(file);
  for (int i = 0; ok && i < count; ++i) {
    if (tids[i] == self) {
      const char* label = platform::DispatchQueue::currentQueueLabelSignalSafe();
      // The crashing thread's label is read now, on this thread.
      ok = BBXFileWriteArrayEntryString(file, label ? label : "");
    } else if (capture && capture->slots[i].state.load(std::memory_order_acquire) == kSlotCaptured) {
      ok = BBXFileWriteArrayEntryString(file, capture->slots[i].queueLabel);
    } else {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] unable to get thread info\n");
      // A thread that did not answer gets a null entry, keeping the array aligned with the
      // threads.
      ok = BBXFileWriteArrayEntryString(file, nullptr);
    }
  }
  ok = ok && BBXFileWriteArrayEnd(file) && BBXFileWriteSectionEnd(file);

  char processName[64];
  // The process's name, with its newline cut, is what marks a thread's name as merely inherited.
  if (readSmallFile("/proc/self/comm", processName, sizeof processName) < 0) processName[0] = '\0';
  for (char* c = processName; *c; ++c) {
    if (*c == '\n') *c = '\0';
  }
  ok = BBXFileWriteSectionStart(file, "thread_names") && BBXFileWriteArrayStart(file);
  for (int i = 0; ok && i < count; ++i) {
    char name[64];
    threadName(tids[i], process, processName, name, sizeof name);
    ok = BBXFileWriteArrayEntryString(file, name);
  }
  ok = ok && BBXFileWriteArrayEnd(file) && BBXFileWriteSectionEnd(file);

  // Failures of these two sections are logged and recording goes on.
  if (!writeProcessStats(file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write process stats\n");
  if (!BBXHostRecordStorage(file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write storage\n");

  // Resume the others.
  if (capture) {
    // Every slot is released, including unanswered ones, so a late handler finds released and
    // returns without waiting; only then is busy cleared.
    for (int i = 0; i < count; ++i) capture->slots[i].state.store(kSlotReleased, std::memory_order_release);
    capture->busy.store(0, std::memory_order_release);
  }

  // The application's crash callback, last: whatever it does, the record is complete.
  const BBXReadOnlyContext* readOnly = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  // Runs after the other threads are released and every section is written, so the record is
  // complete whatever the callback does.
  if (readOnly && readOnly->crashCallback) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Performing syncrhonous crash callback - hold onto your butts\n");
    readOnly->crashCallback(readOnly->crashCallbackTarget);
  }
}
