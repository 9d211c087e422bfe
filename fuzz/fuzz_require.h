#pragma once

// The fuzz targets' check of what must hold for every input: a broken expectation stops the run
// (a trap, which libFuzzer reports with the input), naming the expectation and its line.

#include <cstdio>

#define FUZZ_REQUIRE(condition)                                                          \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "broken expectation at line %d: %s\n", __LINE__, #condition); \
      __builtin_trap();                                                                  \
    }                                                                                    \
  } while (false)
