// A program that crashes inside a known C++ function on one run and processes the stored report
// on the next, as the application does at its next start: the images it finds loaded are the
// crashed run's, so its frames resolve. Linked with its symbols exported.
//   crash <report folder>    starts the crash kit and crashes: ns::f3(int) calls, as its first
//                            instruction (5 bytes long), a function that writes through a null
//                            pointer, so the caller's frame is 5 bytes into ns::f3(int)
//   abort <report folder>    starts the crash kit and calls bbxCallsAbortAtTheEnd, whose last
//                            instruction is a call to abort(): its return address lies past the
//                            function's end, in the alignment padding before the next function
//   process <report folder>  symbolicates the report in the folder
// Usage: symbolicate_child <mode> <report folder>

#include <string>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXProcessReportOperation.h"

extern "C" {
volatile int* volatile gBBXNullTarget = nullptr;
__attribute__((noinline)) void bbxSymbolicateCrashHere() { *gBBXNullTarget = 1; }
}

namespace ns {
// Nothing before the call: its return address is the function's start plus the call's 5 bytes.
__attribute__((naked, noinline)) void f3(int) {
  asm volatile(
      "call bbxSymbolicateCrashHere@PLT\n\t"
      "ud2");
}
}  // namespace ns

// A function that ends with its call to abort() (9 bytes), padded to 16 bytes before the next one.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl bbxCallsAbortAtTheEnd
  .type bbxCallsAbortAtTheEnd, @function
bbxCallsAbortAtTheEnd:
  .cfi_startproc
  subq $8, %rsp
  .cfi_def_cfa_offset 16
  call abort@PLT
  .cfi_endproc
  .size bbxCallsAbortAtTheEnd, .-bbxCallsAbortAtTheEnd
  .p2align 4
  .globl bbxAfterTheAbortCaller
  .type bbxAfterTheAbortCaller, @function
bbxAfterTheAbortCaller:
  ret
  .size bbxAfterTheAbortCaller, .-bbxAfterTheAbortCaller
  .popsection
)");
extern "C" [[noreturn]] void bbxCallsAbortAtTheEnd();

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "crash" || mode == "abort") {
    BBXContextInitData init;
    init.reportPath = argv[2];
    init.sessionId = "symbolicate-run";
    if (!BBXContextInitialize(&init)) return 3;
    if (mode == "abort") bbxCallsAbortAtTheEnd();
    ns::f3(argc);
    return 4;
  }
  if (mode == "process") {
    auto report = BBXInternalReport::make(argv[2], "symbolicate-run");
    if (!report) return 5;
    BBXProcessReportOperation::make(report)->start();
    return 0;
  }
  return 2;
}
