#pragma once

// Symbolication of a stored report: each crash record's threads (lists of addresses) become frames
// with a symbol, an offset into it, a library and, where debug information says, a source file and
// line, found by matching each address's image (by GNU build-id, which stands for the image's UUID)
// with the same image loaded in this process (BBXSymbolResolver.h says how an address is looked
// up). Only images also loaded here resolve: this program and the system libraries it shares with
// the crashed one. A thread's first address is where the thread stopped and is looked up as it
// is; every later one is a return address, looked up at address - 1, except the address just
// above the signal return trampoline, where a signal handler interrupted the thread.
//
// The steps, each an operation run synchronously on the caller's thread over one thread array:
//   BBXSymbolicationOperation                 resolves every frame with a BBXSymbolResolver;
//   BBXDemangleOperation                      demangles each frame's raw symbol: "_Z" names with
//                                             the C++ ABI demangler; "__Z" names are blocks inside
//                                             C++ functions: "__Z3foov_block_invoke_2" is
//                                             "foo()_block_invoke_2" (the last "_block_invoke" must
//                                             start at position 5 or later);
//   BBXSerializeSymbolicatedFramesOperation   writes "<record>.symbolicated": one "threads" line, an
//                                             array per thread of {"symbol", "raw_symbol" (left out
//                                             when equal to "symbol"), "offset", "library", and
//                                             "file" and "line" when the file is known}.
// An unresolved frame is written with null symbol, raw symbol and library and offset 0. A
// cancelled operation abandons the rest of the thread it is in (the next thread is still visited).
//
// Failure: BBXSymbolResolver answers false for what it cannot resolve; an output file that cannot
// be created logs "[Blackbox:Crash:Symbolication] Failed to create output file"; nothing throws.
//
// Threads: operations run one at a time on the calling thread (the reports controller's work);
// a thread array and a resolver are used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXStackFrame.h"
#include "crashreporting/BBXSymbolResolver.h"
#include "platform/services/operation_queue.h"
#include "platform/system/function_ref.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// Threads, each a list of frames in recorded order.
using BBXThreadArray = std::vector<std::vector<BBXStackFrame>>;
using BBXThreadArrayPtr = std::shared_ptr<BBXThreadArray>;

class BBXThreadArrayOperation : public platform::Operation {
  ZORVEL_CLASS(BBXThreadArrayOperation, platform::Operation)

 public:
  const BBXThreadArrayPtr& threadArray() const { return threadArray_; }
  void setThreadArray(BBXThreadArrayPtr threadArray) { threadArray_ = std::move(threadArray); }
  // Every frame of every thread in order; once cancelled, the rest of the current thread is skipped.
  void enumerateFramesWithBlock(platform::FunctionRef<void(BBXStackFrame& frame)> block);

 private:
  BBXThreadArrayPtr threadArray_;
};

class BBXSymbolicationOperation final : public BBXThreadArrayOperation {
  ZORVEL_CLASS(BBXSymbolicationOperation, BBXThreadArrayOperation)

 public:
  void setSymbolResolver(BBXSymbolResolverPtr resolver) { symbolResolver_ = std::move(resolver); }
  const BBXSymbolResolverPtr& symbolResolver() const { return symbolResolver_; }
  void main() override;

 private:
  BBXSymbolResolverPtr symbolResolver_;
};

class BBXDemangleOperation final : public BBXThreadArrayOperation {
  ZORVEL_CLASS(BBXDemangleOperation, BBXThreadArrayOperation)

 public:
  void main() override;

  // The rules above; nullopt for a null name, any other name, or a failed demangle.
  static std::optional<std::string> demangleSymbol(const char* name);
  static std::optional<std::string> demangleCppSymbol(const char* name);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* name);
};

class BBXSerializeSymbolicatedFramesOperation final : public BBXThreadArrayOperation {
  ZORVEL_CLASS(BBXSerializeSymbolicatedFramesOperation, BBXThreadArrayOperation)

 public:
  std::string outputPath() const;
  void setOutputPath(std::string path);
  void main() override;
  // Whether main() wrote the file completely.
  bool succeeded() const { return succeeded_.load(); }

 private:
  mutable platform::Mutex mutex_;
  std::string outputPath_ ZORVEL_GUARDED_BY(mutex_);
  std::atomic<bool> succeeded_{false};
};
