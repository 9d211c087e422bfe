#pragma once

// Process state capture at crash time: every thread of the process with its registers and unwound
// stack, the runtime section, each thread's dispatch queue label and name, and process statistics,
// written after a crash's own line by BBXHandler, the common crash-time recorder.
//
// How other threads are read (Linux): the recorder lists the threads under /proc/self/task and
// sends each one the capture signal (kBBXCaptureSignal, a real-time signal) with tgkill. The kit's
// capture handler, running on that thread, copies its registers (the signal's ucontext) and its
// dispatch queue label into the thread's slot of the crash context and waits there until the
// recorder releases it: that is how other threads are suspended. A thread that blocks the capture
// signal, or does not answer within one second in all, is written without registers (an empty
// "registers" object and "stacktrace" array). Threads blocked in system calls answer like any
// other (the signal interrupts the call; it restarts on release). Signalling was chosen over a
// ptrace helper: it needs no second process, no Yama exception and no ptrace permission, which
// containers and hardened kernels often refuse.
//
// Everything here is async-signal-safe: no allocation, no lock, memory read with the checked read,
// files through open/read/getdents64 and the record writer.
//
// Failure: unreadable data yields empty strings, nulls or empty objects; nothing faults.
// Threads: BBXHandler runs on the crashing thread (in its signal handler or terminate handler);
// one capture at a time (a second recorder finds the capture busy and records only itself).

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "crashreporting/BBXMachineContext.h"

struct BBXFile;

inline constexpr int kBBXMaxCapturedThreads = 256;
// The capture signal: the sixth real-time signal above glibc's reserved ones.
int BBXCaptureSignal();

struct BBXThreadCaptureSlot {
  std::atomic<pid_t> tid;
  std::atomic<int> state;  // 0 idle, 1 asked, 2 captured, 3 released
  BBXMachineContext registers;
  char queueLabel[128];
  bool hasQueueLabel;
};

struct BBXThreadCapture {
  std::atomic<int> busy;
  BBXThreadCaptureSlot slots[kBBXMaxCapturedThreads];
};

// Installs the capture handler (SA_SIGINFO | SA_ONSTACK | SA_RESTART). Not async-signal-safe.
[[nodiscard]] bool BBXProcessInstallCaptureHandler();

// Writes the sections "threads", "runtime", "dispatch_queue_names", "thread_names",
// "process_stats" and "storage" into `file`. `machineContext` is the crashing thread's registers
// from its signal (null: the current thread's own, taken here). The crashing thread is the calling
// one.
void BBXHandler(BBXFile* file, const BBXMachineContext* machineContext);
