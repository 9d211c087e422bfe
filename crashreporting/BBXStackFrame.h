#pragma once

// One frame of a stack, the one type for it in the crash kit: the frames of a stored report's
// threads as symbolication resolves them (BBXSymbolication.h) and the frames an exception is
// recorded with (BBXException.h).
//
// Threads: a plain value; used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>

struct BBXStackFrame {
  std::uint64_t address = 0;
  std::optional<std::string> symbol;
  std::optional<std::string> rawSymbol;  // the name before demangling
  std::optional<std::string> library;    // the image's file name
  std::optional<std::string> fileName;   // the source file, when debug information names it
  std::uint32_t lineNumber = 0;
  std::uint64_t offset = 0;  // address minus the symbol's start

  static BBXStackFrame stackFrameWithAddress(std::uint64_t address);
  // Sets symbol and raw symbol.
  static BBXStackFrame stackFrameWithSymbol(std::string symbol);
  // "{[0x<address>] <file> - <symbol>:<line>}" with a file name, else "{[0x<address> + <line>] <symbol>}".
  std::string description() const;
};
