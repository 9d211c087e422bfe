// A program that starts the crash kit, sets a few threads waiting in system calls (one of them on
// a dispatch queue, two of them named), and then crashes the way its first argument says:
//   segv      a null write at the end of a chain of three functions
//   abort     abort()
//   overflow  endless recursion in a block on a global dispatch queue (a worker thread)
//   throw     an uncaught `throw "boom"`
//   test-exception  the facade's test exception (Blackbox::throwException), uncaught
//   kill      kill(getpid(), SIGSEGV) (exits with status 42 if it is still alive a second later)
//   second    a null write, and a second one on another thread while the first is being recorded
//   abort-crashing-callback  abort(), with a crash callback that makes a null write once the
//                            abort is recorded (inside the kit's handler)
//   thread-overflow        endless recursion on a plain std::thread started after the kit
//   glib-overflow          the same on a GLib thread (g_thread_new) started after the kit
//   early-thread-overflow  the same on a std::thread that was running before the kit started
//   check-handlers         replaces the SIGSEGV handler and the terminate handler after the kit
//                          started, runs the kit's handler checks and exits 0 (without the waiting
//                          threads)
// A mode prefixed with "attach-" waits, once the kit has started, for a debugger to attach first.
// Usage: crash_child <mode> <report folder>

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXException.h"
#include "crashreporting/BBXSignal.h"
#include "crashreporting/Blackbox.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"
#include "tests/crashreporting/crash_child_support.h"

namespace {

int gPipe[2];
std::atomic<int> gReady{0};

void startWaitingThreads() {
  if (pipe(gPipe) != 0) _exit(5);
  std::thread([] {
    pthread_setname_np(pthread_self(), "bbx-reader");
    gReady.fetch_add(1);
    char byte;
    (void)!read(gPipe[0], &byte, 1);  // blocked in read(2) until the end
  }).detach();
  std::thread([] {
    pthread_setname_np(pthread_self(), "bbx-sleeper");
    gReady.fetch_add(1);
    for (;;) sleep(100);
  }).detach();
  std::thread([] {
    static platform::Mutex mutex;
    static platform::ConditionVariable never;
    gReady.fetch_add(1);
    platform::MutexLock lock(mutex);
    for (;;) never.wait(mutex);  // blocked in futex(2)
  }).detach();
  static platform::DispatchQueuePtr queue = platform::DispatchQueue::createSerial("org.zorvel.test.waiting");
  queue->async([] {
    gReady.fetch_add(1);
    char byte;
    (void)!read(gPipe[0], &byte, 1);
  });
  while (gReady.load() < 4) usleep(1000);
  usleep(20'000);  // let them reach their system calls
}

}  // namespace

extern "C" {
__attribute__((noinline)) void crashStep3(volatile int* target) {
  *target = 3;
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void crashStep2(volatile int* target) {
  crashStep3(target);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void crashStep1(volatile int* target) {
  crashStep2(target);
  asm volatile("" ::: "memory");
}
// Recurses until the stack runs out (the depth never reaches the bound the compiler cannot see past).
__attribute__((noinline)) int recurseForever(volatile int* depth) {
  volatile char frame[64];
  frame[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  if (*depth < 0) return 0;
  const int result = recurseForever(depth) + frame[0];
  asm volatile("" ::: "memory");
  return result;
}
// Handlers another library could install after the kit.
void foreignSegvHandler(int) { _exit(9); }
void foreignTerminate() { _exit(9); }
}

namespace {

std::atomic<bool> gOverflowNow{false};

void overflowWhenTold() {
  while (!gOverflowNow.load()) usleep(1000);
  volatile int depth = 0;
  recurseForever(&depth);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  // Started before the kit: it has no alternate stack until the kit's start gives it one.
  if (mode == "early-thread-overflow") std::thread(overflowWhenTold).detach();
  BBXContextInitData init;
  init.reportPath = argv[2];
  if (mode == "abort-crashing-callback") {
    init.crashCallback = [](void* target) { *static_cast<volatile int*>(target) = 1; };
    init.crashCallbackTarget = nullptr;  // written through: a fault
  }
  if (!BBXContextInitialize(&init)) return 3;
  if (mode == "check-handlers") {
    struct sigaction foreign {};
    foreign.sa_handler = foreignSegvHandler;
    sigaction(SIGSEGV, &foreign, nullptr);
    std::set_terminate(foreignTerminate);
    BBXSignalCheckHandlers();
    BBXExceptionCheckHandlers();
    return 0;
  }
  startWaitingThreads();
  if (mode.rfind("attach-", 0) == 0) {
    mode.erase(0, 7);
    zorvel::test::waitToBeTraced();
  }
  volatile int* null = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc - 3));

  if (mode == "segv") {
    crashStep1(null);
  } else if (mode == "abort" || mode == "abort-crashing-callback") {
    abort();
  } else if (mode == "overflow") {
    platform::DispatchQueue::global()->async([] {
      volatile int depth = 0;
      recurseForever(&depth);
    });
    sleep(30);
  } else if (mode == "throw") {
    throw "boom";
  } else if (mode == "test-exception") {
    Blackbox::sharedInstance()->throwException();
  } else if (mode == "kill") {
    kill(getpid(), SIGSEGV);
    sleep(1);
    _exit(42);
  } else if (mode == "second") {
    std::thread([null] {
      // Not answering the capture signal keeps the first recording waiting for this thread.
      sigset_t capture;
      sigemptyset(&capture);
      for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&capture, s);
      pthread_sigmask(SIG_BLOCK, &capture, nullptr);
      usleep(300'000);
      *null = 2;
    }).detach();
    usleep(50'000);
    crashStep1(null);
  } else if (mode == "thread-overflow") {
    gOverflowNow.store(true);
    std::thread(overflowWhenTold).join();
  } else if (mode == "glib-overflow") {
    gOverflowNow.store(true);
    g_thread_join(g_thread_new(
        "bbx-glib",
        [](gpointer) -> gpointer {
          overflowWhenTold();
          return nullptr;
        },
        nullptr));
  } else if (mode == "early-thread-overflow") {
    gOverflowNow.store(true);
    sleep(30);
  }
  return 4;
}
