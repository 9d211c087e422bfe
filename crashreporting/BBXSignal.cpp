#include "crashreporting/BBXSignal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXMachineContext.h"
#include "crashreporting/BBXProcess.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/dispatch/dispatch.h"

namespace {

constexpr std::size_t kThreadStackSize = 128 * 1024;
constexpr std::size_t kContextStackSize = 0x40000;

const int kSignals[kBBXHandledSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

BBXReadOnlyContext* readOnlyContext() { return bbx_detail::gReadOnlyContext.load(std::memory_order_acquire); }

// A thread's own alternate stack, unmapped when the thread ends.
struct ThreadStack {
  void* mapping = nullptr;
  ~ThreadStack() {
    if (!mapping) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, kThreadStackSize + static_cast<std::size_t>(getpagesize()));
  }
};

void workerThreadHook() { BBXSignalInstallAlternateStackForCurrentThread(); }

// Set once the kit's handlers are in place: from then on every thread gets an alternate stack.
std::atomic<bool> gEveryThreadGetsAStack{false};
// How many threads have answered the stack request of BBXSignalInitialize (see below).
std::atomic<int> gStackAnswers{0};
// A thread handles the request before it runs on, so the wait only lets the start count the
// answers; it is short, because a thread that blocks the capture signal never answers.
constexpr long kStackAnswerWaitNanos = 100'000'000;  // for all threads together

// The signals a thread must not block for the kit to see its faults: a fault whose signal is
// blocked ends the process at once (the kernel resets the action to the default one).
const int kFaultSignals[] = {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

void unblockFaultSignals() {
  sigset_t faults;
  sigemptyset(&faults);
  for (int signal : kFaultSignals) sigaddset(&faults, signal);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// A thread created with the kit's pthread_create starts here.
struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* startThreadWithAlternateStack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  if (gEveryThreadGetsAStack.load(std::memory_order_acquire)) {
    BBXSignalInstallAlternateStackForCurrentThread();
    unblockFaultSignals();
  }
  return start.routine(start.argument);
}

// The threads of this process other than the caller, from /proc/self/task (at most `capacity`).
int listOtherThreads(pid_t* tids, int capacity) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  alignas(8) char buffer[4096];
  for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      char* end = nullptr;
      const long tid = strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && tid != self && count < capacity)
        tids[count++] = static_cast<pid_t>(tid);
      at += entry->d_reclen;
    }
  }
  close(fd);
  return count;
}

// Asks every thread already running to take an alternate stack (BBXSignalSafeInstallAlternateStack
// in its capture handler) and waits until all have answered, at most 0.1 seconds: a thread that
// blocks the capture signal answers only once it unblocks it.
void giveRunningThreadsAStack() {
  pid_t tids[kBBXMaxCapturedThreads];
  const int count = listOtherThreads(tids, kBBXMaxCapturedThreads);
  const int before = gStackAnswers.load(std::memory_order_acquire);
  int asked = 0;
  for (int i = 0; i < count; ++i) {
    if (syscall(SYS_tgkill, getpid(), tids[i], BBXCaptureSignal()) == 0) ++asked;
  }
  for (long waited = 0; waited < kStackAnswerWaitNanos; waited += 1'000'000) {
    if (gStackAnswers.load(std::memory_order_acquire) - before >= asked) return;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] %d threads did not take an alternate stack\n",
              asked - (gStackAnswers.load(std::memory_order_acquire) - before));
}

// The signal whose crash is being recorded (0 until the first arrives): a second one names it.
std::atomic<int> gSignalBeingRecorded{0};

// One line on standard error when a second crash ends the process while the first is recorded:
// "sdk.log" is the only other place that says why, and a process ending with a bare status 1 is
// otherwise read as a program that failed quietly. Async-signal-safe: one write(2) of a line
// gathered on the stack.
void tellCrashWhileRecording(int signal, int recording) {
  char line[192];
  std::size_t used = 0;
  auto put = [&](const char* text) {
    while (*text != '\0' && used < sizeof line - 1) line[used++] = *text++;
  };
  auto putSignal = [&](int which) {
    put(BBXSignalNameForSignal(which));
    put(" (signal ");
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(which); count == 0 || value != 0; value /= 10)
      digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0 && used < sizeof line - 1) line[used++] = digits[--count];
    put(")");
  };
  put("[Blackbox] ");
  putSignal(signal);
  if (recording != 0) {
    put(" arrived while the crash of ");
    putSignal(recording);
    put(" was being recorded");
  } else {
    put(" arrived while a crash was being recorded");
  }
  put(": only the first is recorded, and the process ends with status 1");
  line[used++] = '\n';
  for (const char* at = line; used > 0;) {
    const ssize_t written = write(STDERR_FILENO, at, used);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    at += written;
    used -= static_cast<std::size_t>(written);
  }
}

bool isFault(int signal, const siginfo_t* info) {
  return info && info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
}

void writeSignalLine(BBXFile* file, int signal, const siginfo_t* info, int savedErrno) {
  bool ok = BBXFileWriteSectionStart(file, "signal") && BBXFileWriteHashStart(file);
  if (!BBXPointerIsAbsent(info)) {
    ok = ok && BBXFileWriteHashEntryUint64(file, "number", static_cast<std::uint64_t>(info->si_signo)) &&
         BBXFileWriteHashEntryInt64(file, "code", info->si_code) &&
         BBXFileWriteHashEntryUint64(file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr)) &&
         BBXFileWriteHashEntryString(file, "name", BBXSignalNameForSignal(info->si_signo)) &&
         BBXFileWriteHashEntryString(file, "code_name", BBXSignalCodeNameForSignal(info->si_signo));
  } else {
    ok = ok && BBXFileWriteHashEntryUint64(file, "number", static_cast<std::uint64_t>(signal)) &&
         BBXFileWriteHashEntryString(file, "name", BBXSignalNameForSignal(signal)) &&
         BBXFileWriteHashEntryString(file, "code_name", BBXSignalCodeNameForSignal(signal));
  }
  ok = ok && BBXFileWriteHashEntryInt64(file, "errno", savedErrno) &&
       BBXFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(time(nullptr))) &&
       BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
  if (!ok) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write the signal line\n");
}

}  // namespace

int BBXSignalAtIndex(int index) { return index >= 0 && index < kBBXHandledSignalCount ? kSignals[index] : 0; }

const char* BBXSignalNameForSignal(int signal) {
  switch (signal) {
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGSYS:
      return "SIGSYS";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "UNKNOWN";
  }
}

const char* BBXSignalCodeNameForSignal(int signal) { return signal == SIGABRT ? "ABORT" : nullptr; }

void BBXSignalSafeInstallAlternateStack(void* context) {
  // What a handler sets with sigaltstack and pthread_sigmask is undone when it returns: the kernel
  // puts back the stack and mask saved in the signal's context. The new ones go into that context.
  auto* saved = static_cast<ucontext_t*>(context);
  if (BBXPointerIsAbsent(saved)) return;
  for (int signal : kFaultSignals) sigdelset(&saved->uc_sigmask, signal);
  if (!(saved->uc_stack.ss_flags & SS_DISABLE)) {
    gStackAnswers.fetch_add(1, std::memory_order_acq_rel);
    return;  // has one
  }
  const std::size_t guard = static_cast<std::size_t>(getpagesize());
  void* mapping = mmap(nullptr, kThreadStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping != MAP_FAILED) {
    mprotect(mapping, guard, PROT_NONE);
    saved->uc_stack.ss_sp = static_cast<char*>(mapping) + guard;
    saved->uc_stack.ss_size = kThreadStackSize;
    saved->uc_stack.ss_flags = 0;
  } else {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %d\n", errno);
  }
  gStackAnswers.fetch_add(1, std::memory_order_acq_rel);
}

void BBXSignalInstallAlternateStackForCurrentThread() {
  thread_local ThreadStack own;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one
  const std::size_t guard = static_cast<std::size_t>(getpagesize());
  void* mapping = mmap(nullptr, kThreadStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", strerror(errno));
    return;
  }
  mprotect(mapping, guard, PROT_NONE);  // an overflow of the signal stack faults instead of writing on
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kThreadStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", strerror(errno));
    munmap(mapping, kThreadStackSize + guard);
    return;
  }
  own.mapping = mapping;
}

void BBXSignalInitialize() {
  BBXReadOnlyContext* readOnly = readOnlyContext();
  if (!readOnly) return;
  if (!BBXFileUnlinkIfExists(readOnly->signal.path)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to reset the signal log file %s\n", strerror(errno));
  }
  // The calling thread takes the context's stack; workers take their own.
  stack_t stack{};
  stack.ss_sp = readOnly->signalStack;
  stack.ss_size = kContextStackSize;
  if (sigaltstack(&stack, &readOnly->signal.previousStack) != 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", strerror(errno));
    readOnly->signal.previousStack = stack_t{};
  }
  platform::DispatchQueue::setWorkerThreadHook(workerThreadHook);
  if (!BBXProcessInstallCaptureHandler()) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", BBXCaptureSignal(),
                strerror(errno));
  }
  for (int i = 0; i < kBBXHandledSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = BBXSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (sigaction(kSignals[i], &action, &previous) != 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", kSignals[i],
                  strerror(errno));
      continue;
    }
    readOnly->signal.previousActions[i] = previous;
    readOnly->signal.hasPreviousAction[i] = true;
  }
  // Threads started from now on take a stack as they start; those running already are asked.
  gEveryThreadGetsAStack.store(true, std::memory_order_release);
  giveRunningThreadsAStack();
}

bool BBXSignalSafeInstallPreexistingHandlers() {
  const BBXReadOnlyContext* readOnly = readOnlyContext();
  if (!readOnly) return false;
  bool ok = true;
  for (int i = 0; i < kBBXHandledSignalCount; ++i) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    const struct sigaction* action =
        readOnly->signal.hasPreviousAction[i] ? &readOnly->signal.previousActions[i] : &fallback;
    if (sigaction(kSignals[i], action, nullptr) != 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", i, strerror(errno));
      ok = false;
    }
  }
  return ok;
}

void BBXSignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  errno = 0;
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Signal: %d\n", signal);
  // The check comes before the unmasking: a pending capture signal must not hold a second crash.
  const BBXReadOnlyContext* readOnly = readOnlyContext();
  int recording = 0;  // left 0 by the first signal; a later one reads the first's
  gSignalBeingRecorded.compare_exchange_strong(recording, signal, std::memory_order_acq_rel);
  if (readOnly && BBXContextMarkAndCheckIfCrashed()) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: aborting signal handler because crash has already occurred");
    tellCrashWhileRecording(signal, recording);
    _exit(1);
  }
  sigset_t none;
  sigemptyset(&none);
  if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to unmask signals - we risk infinite recursion here\n");
  }
  BBXFile file;
  if (readOnly && BBXFileInit(&file, readOnly->signal.path, false)) {
    writeSignalLine(&file, signal, BBXPointerIsAbsent(info) ? nullptr : info, savedErrno);
    BBXMachineContext registers{};
    const bool haveContext = !BBXPointerIsAbsent(context);
    if (haveContext) BBXMachineContextFromUContext(static_cast<const ucontext_t*>(context), &registers);
    BBXHandler(&file, haveContext ? &registers : nullptr);
    if (!BBXFileClose(&file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to close signal file\n");
  } else {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to open signal file\n");
  }
  if (!BBXSignalSafeInstallPreexistingHandlers()) {
    // Without the old handlers the kit's would catch the repeat: fall back to the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
  }
  errno = savedErrno;
  if (isFault(signal, BBXPointerIsAbsent(info) ? nullptr : info)) return;  // the instruction faults again
  // Sent, raised or not repeating by itself: raise it again on this thread.
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}

void BBXSignalCheckHandlers() {
  const BBXReadOnlyContext* readOnly = readOnlyContext();
  if (!readOnly || readOnly->debuggerAttached) return;  // the kit installed none
  for (int i = 0; i < kBBXHandledSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) {
      std::fprintf(stderr, "Unable to read signal handler\n");
      continue;
    }
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == BBXSignalHandler) continue;
    auto warn = [&](const char* symbol) {
      std::fprintf(stderr,
                   "[Blackbox] The signal %s has a non-Blackbox handler (%s).  This will interfere with reporting.\n",
                   BBXSignalNameForSignal(kSignals[i]), symbol ? symbol : "unknown");
    };
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      warn(current.sa_handler == SIG_DFL ? "SIG_DFL" : "SIG_IGN");  // no symbol to look up
      continue;
    }
    const void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                          : reinterpret_cast<const void*>(current.sa_handler);
    BBXDladdrBlock(handler, [&](const char* symbol, const char*) { warn(symbol); });
  }
}

// The kit's pthread_create: the system's, with a start that gives the new thread an alternate
// signal stack first once the kit has started. Calls made in this program and in the libraries it
// loads (the C++ runtime's std::thread, GLib) bind here, since the program exports the name. The
// next one is a sanitizer's interceptor when a sanitizer runtime is linked into the program (this
// definition replaces the runtime's weak one, and the runtime must still see every thread), else
// the one found with RTLD_NEXT (the system's, or a sanitizer's shared runtime's).
namespace {

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

ThreadCreate nextThreadCreate() {
  for (const char* interceptor : {"__interceptor_pthread_create", "___interceptor_pthread_create"}) {
    if (void* found = dlsym(RTLD_DEFAULT, interceptor)) return reinterpret_cast<ThreadCreate>(found);
  }
  return reinterpret_cast<ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  static const ThreadCreate next = nextThreadCreate();
  if (!next) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (!start) return EAGAIN;
  const int result = next(thread, attributes, startThreadWithAlternateStack, start);
  if (result != 0) delete start;
  return result;
}
