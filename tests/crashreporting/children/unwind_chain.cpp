// A chain of five functions that ends in a null write, for the unwinder tests: built once at -O0
// and once at -O2 without frame pointers. Its SIGSEGV handler unwinds the crashed thread from the
// signal's registers with the crash kit's unwinder, writes one program counter per line (hex) to
// the file named by its second argument, and returns with the default action back, so the fault
// recurs and ends the process by SIGSEGV. Before the crash it waits for gdb to attach (see
// attachGdbWhenReady), which stops at the first fault and prints the backtrace to compare.
//
// Usage: unwind_chain <report folder> <output file>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXUnwind.h"
#include "tests/crashreporting/crash_child_support.h"

namespace {

int gOutput = -1;

void writeHex(int fd, std::uint64_t value) {
  char buffer[20];
  int at = sizeof buffer;
  buffer[--at] = '\n';
  do {
    buffer[--at] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  (void)!write(fd, buffer + at, sizeof buffer - static_cast<std::size_t>(at));
}

void onSegv(int, siginfo_t*, void* context) {
  BBXMachineContext registers{};
  BBXMachineContextFromUContext(static_cast<const ucontext_t*>(context), &registers);
  BBXUnwindContext cursor;
  if (BBXUnwindInit(&cursor, &registers, false)) {
    while (BBXUnwindNextFrame(&cursor)) writeHex(gOutput, BBXUnwindGetPC(&cursor));
  }
  close(gOutput);
  signal(SIGSEGV, SIG_DFL);
}

}  // namespace

extern "C" {

__attribute__((noinline)) void chain5(volatile int* target) {
  *target = 5;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int chain4(volatile int* target, int n) {
  chain5(target);
  asm volatile("" ::: "memory");
  return n + 4;
}

__attribute__((noinline)) int chain3(volatile int* target, int n) {
  volatile char scratch[96];
  for (int i = 0; i < 96; ++i) scratch[i] = static_cast<char>(n + i);
  const int result = chain4(target, n + scratch[7]);
  asm volatile("" ::: "memory");
  return result + 3;
}

__attribute__((noinline)) int chain2(volatile int* target, int n) {
  if (n > 1000) return n;  // an early return: the epilogue's call-frame rules are remembered and restored
  const int result = chain3(target, n + 2);
  asm volatile("" ::: "memory");
  return result * 2;
}

__attribute__((noinline)) int chain1(volatile int* target, int n) {
  const int result = chain2(target, n + 1);
  asm volatile("" ::: "memory");
  return result - 1;
}
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  BBXContextInitData init;
  init.reportPath = argv[1];
  if (!BBXContextInitialize(&init)) return 3;
  gOutput = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (gOutput < 0) return 4;
  struct sigaction action {};
  action.sa_sigaction = onSegv;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
  zorvel::test::waitToBeTraced();
  volatile int* target = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc - 3));  // null
  return chain1(target, argc);
}
