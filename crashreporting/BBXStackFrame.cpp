/*
 * Builds frames from an address or a symbol and renders one frame as a single braced line,
 * choosing the shape by whether a source file is known.
 */
#include "crashreporting/BBXStackFrame.h"

#include <cinttypes>
#include <cstdio>

BBXStackFrame BBXStackFrame::stackFrameWithAddress(std::uint64_t address) {
  BBXStackFrame frame;
  frame.address = address;
  return frame;
}

BBXStackFrame BBXStackFrame::stackFrameWithSymbol(std::string symbol) {
  BBXStackFrame frame;
  // Copied before the move into symbol, which leaves the argument unspecified.
  frame.rawSymbol = symbol;
  frame.symbol = std::move(symbol);
  return frame;
}

std::string BBXStackFrame::description() const {
  const std::string name = symbol.value_or("(null)");
  char head[64];
  if (fileName) {
    std::snprintf(head, sizeof head, "{[0x%" PRIx64 "] ", address);
    return std::string(head) + *fileName + " - " + name + ":" + std::to_string(lineNumber) + "}";
  }
  std::snprintf(head, sizeof head, "{[0x%" PRIx64 " + %" PRIu32 "] ", address, lineNumber);
  return std::string(head) + name + "}";
}
