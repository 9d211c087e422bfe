/*
 * Runs a shared thread array of frames through symbolication, demangling and serialization.
 * Symbolication resolves each frame through the resolver, choosing per frame whether its address
 * is a return address; demangling rewrites symbol from rawSymbol, which symbolication sets.
 * Serialization writes a "threads" section of arrays of frame hashes, deletes a file it could not
 * complete, and sets succeeded_ only after a full write and close. The first two stop between
 * frames when cancelled.
 */
#include "crashreporting/BBXSymbolication.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashreporting/BBXFile.h"
#include "platform/system/console.h"

namespace {

constexpr char kBlockInvoke[] = "_block_invoke";
// The last "_block_invoke" of a block's name must leave room for "__Z" and a name before it.
constexpr std::size_t kMinimumBlockInvokePosition = 5;

// Any failed write stops the rest through short-circuiting; raw_symbol is left out when equal to
// symbol and written as null when absent, and file and line appear only together.
bool writeFrame(BBXFile* file, const BBXStackFrame& frame) {
  bool ok = BBXFileWriteHashStart(file) &&
            BBXFileWriteHashEntryString(file, "symbol", frame.symbol ? frame.symbol->c_str() : nullptr);
  if (ok && !(frame.rawSymbol && frame.rawSymbol == frame.symbol)) {
    ok = BBXFileWriteHashEntryString(file, "raw_symbol", frame.rawSymbol ? frame.rawSymbol->c_str() : nullptr);
  }
  ok = ok && BBXFileWriteHashEntryUint64(file, "offset", frame.offset) &&
       BBXFileWriteHashEntryString(file, "library", frame.library ? frame.library->c_str() : nullptr);
  if (ok && frame.fileName) {
    ok = BBXFileWriteHashEntryString(file, "file", frame.fileName->c_str()) &&
         BBXFileWriteHashEntryUint64(file, "line", frame.lineNumber);
  }
  return ok && BBXFileWriteHashEnd(file);
}

// Returns at the first failed write, leaving a partial file that main then deletes.
bool writeThreads(BBXFile* file, const BBXThreadArray& threads) {
  if (!BBXFileWriteSectionStart(file, "threads") || !BBXFileWriteArrayStart(file)) return false;
  for (const auto& thread : threads) {
    if (!BBXFileWriteArrayStart(file)) return false;
    for (const BBXStackFrame& frame : thread) {
      if (!writeFrame(file, frame)) return false;
    }
    if (!BBXFileWriteArrayEnd(file)) return false;
  }
  return BBXFileWriteArrayEnd(file) && BBXFileWriteSectionEnd(file);
}

}  // namespace

// --- Operations -------------------------------------------------------------------------------------

void BBXThreadArrayOperation::enumerateFramesWithBlock(platform::FunctionRef<void(BBXStackFrame& frame)> block) {
  if (!threadArray_) return;
  for (auto& thread : *threadArray_) {
    for (BBXStackFrame& frame : thread) {
      // Only the inner loop is left, but every later thread breaks at its first frame, so no block
      // runs after cancellation.
      if (isCancelled()) break;
      block(frame);
    }
  }
}

void BBXSymbolicationOperation::main() {
  if (!symbolResolver_ || !threadArray()) return;
  const BBXSymbolResolver& resolver = *symbolResolver_;
  for (auto& thread : *threadArray()) {
    // A thread's first address is where it stopped; the others are return addresses, except the
    // one a signal handler interrupted, found just above the signal return trampoline.
    bool precise = true;
    for (BBXStackFrame& frame : thread) {
      if (isCancelled()) break;
      const bool trampoline = resolver.isSignalTrampoline(frame.address);
      (void)resolver.updateStackFrame(frame, !(precise || trampoline));
      // With frames A, T, B, C and T the trampoline: A, T and B are looked up as they are, and C
      // as a return address.
      precise = trampoline;
    }
  }
}

void BBXDemangleOperation::main() {
  enumerateFramesWithBlock([](BBXStackFrame& frame) {
    // Working from rawSymbol makes a second run give the same result; a failed demangle leaves
    // symbol unchanged.
    if (!frame.rawSymbol) return;
    if (std::optional<std::string> demangled = demangleSymbol(frame.rawSymbol->c_str())) frame.symbol = *demangled;
  });
}

std::optional<std::string> BBXDemangleOperation::demangleSymbol(const char* name) {
  if (!name) return std::nullopt;
  if (std::strncmp(name, "__Z", 3) == 0) return demangleBlockInvokeCppSymbol(name);
  if (std::strncmp(name, "_Z", 2) == 0) return demangleCppSymbol(name);
  // Names with neither prefix, such as C functions, keep their names.
  return std::nullopt;
}

std::optional<std::string> BBXDemangleOperation::demangleCppSymbol(const char* name) {
  if (!name) return std::nullopt;
  int status = 0;
  // The result is allocated with malloc and freed on both paths; a non-zero status means the name
  // did not demangle.
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !demangled) {
    std::free(demangled);
    return std::nullopt;
  }
  std::string result(demangled);
  std::free(demangled);
  return result;
}

std::optional<std::string> BBXDemangleOperation::demangleBlockInvokeCppSymbol(const char* name) {
  if (!name) return std::nullopt;
  const std::string_view text(name);
  const std::size_t position = text.rfind(kBlockInvoke);
  if (position == std::string_view::npos || position < kMinimumBlockInvokePosition) return std::nullopt;
  // "__Z3foov_block_invoke_2" finds the marker at 8, demangles "_Z3foov" to "foo()" and returns
  // "foo()_block_invoke_2".
  const std::string function(text.substr(1, position - 1));
  std::optional<std::string> demangled = demangleCppSymbol(function.c_str());
  if (!demangled) return std::nullopt;
  return *demangled + std::string(text.substr(position));
}

std::string BBXSerializeSymbolicatedFramesOperation::outputPath() const {
  // The lock lets another thread set the path while the operation reads it.
  platform::MutexLock lock(mutex_);
  return outputPath_;
}

void BBXSerializeSymbolicatedFramesOperation::setOutputPath(std::string path) {
  platform::MutexLock lock(mutex_);
  outputPath_ = std::move(path);
}

void BBXSerializeSymbolicatedFramesOperation::main() {
  const std::string path = outputPath();
  BBXFile file;
  // An empty path logs the same failure without opening anything.
  if (path.empty() || !BBXFileInitWithPathMode(&file, path.c_str(), false, true)) {
    platform::consoleLog("[Blackbox:Crash:Symbolication] Failed to create output file");
    return;
  }
  // A missing thread array counts as a failed write, so the empty file is deleted as well.
  const bool written = threadArray() && writeThreads(&file, *threadArray());
  const bool closed = BBXFileClose(&file);
  if (!written || !closed) {
    // A file cut short would travel in the package as if it were whole.
    platform::consoleLog("[Blackbox:Crash:Symbolication] Failed to write output file " + path);
    unlink(path.c_str());
    return;
  }
  // Set only here, after a complete write and a successful close.
  succeeded_.store(true);
}
