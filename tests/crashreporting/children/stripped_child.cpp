// A program installed the way a distribution ships one: stripped of its symbol table and debug
// information, which live in a separate debug file (the build writes it beside the program as
// "<program>.debug"; the test files it under a build-id folder). It crashes in a static function
// on one run and symbolicates the stored report on the next.
//   build-id                           prints its own build-id
//   crash <report folder>              starts the crash kit; static functions call each other down to
//                                      a write through a null pointer
//   attach-crash <report folder>       the same, once a debugger has attached
//   process <report folder> <folder>   symbolicates the report, looking debug files up under <folder>
// Usage: stripped_child <mode> <arguments>

#include <cstdio>
#include <string>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXProcessReportOperation.h"
#include "crashreporting/BBXSymbolResolver.h"
#include "tests/crashreporting/crash_child_support.h"

static volatile int* volatile gNullTarget = nullptr;

__attribute__((noinline)) static void writeThroughNull(int value) {
  *gNullTarget = value;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) static void passOn(int value) {
  writeThroughNull(value + 1);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) static void startCrash(int value) {
  passOn(value * 2);
  asm volatile("" ::: "memory");
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build-id" && argc == 2) {
    const auto images = BBXBinaryImageLoadedImages();
    if (images.empty()) return 5;
    std::printf("%s\n", images.front().uuidString.c_str());
    return 0;
  }
  if ((mode == "crash" || mode == "attach-crash") && argc == 3) {
    BBXContextInitData init;
    init.reportPath = argv[2];
    init.sessionId = "stripped-run";
    if (!BBXContextInitialize(&init)) return 3;
    if (mode == "attach-crash") zorvel::test::waitToBeTraced();
    startCrash(argc);
    return 4;
  }
  if (mode == "process" && argc == 4) {
    auto report = BBXInternalReport::make(argv[2], "stripped-run");
    if (!report) return 5;
    BBXProcessReportOperation::make(report, BBXSymbolResolver::make({argv[3]}))->start();
    return 0;
  }
  return 2;
}
