/*
 * Records C++ exceptions that reach std::terminate, and exception reports passed in by callers, as
 * one "exception" line in a record file. BBXExceptionInitialize clears the old exception file and
 * installs BBXTerminateHandler, keeping the handler it replaced in gPreviousTerminate. On
 * terminate, the handler first puts that earlier handler back. It then rethrows the active
 * exception in BBXCatchAndRecordActiveException to choose a name and reason, which
 * BBXExceptionRecord writes through writeExceptionLine, and finally calls the earlier handler and
 * aborts. Types 1 and 2 go to the exception file on the exception queue; other types go to the
 * user-logging files only once the context is initialised.
 */
#include "crashreporting/BBXException.h"

#include <cxxabi.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXProcess.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/runtime/error.h"
#include "platform/system/console.h"

namespace {

std::atomic<std::terminate_handler> gPreviousTerminate{nullptr};

// A null name gives "unknown". If demangling fails, the raw mangled name is returned, so a name is
// always present.
std::string demangle(const char* name) {
  if (!name) return "unknown";
  int status = 0;
  // __cxa_demangle returns malloc'd memory, so the unique_ptr frees it with std::free on every
  // return path.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// Emits {"exception":{"type","name","reason","time","frames":[...]}} and its newline. The steps
// are chained with &&, so the first failed write stops all later ones and leaves a cut-off line,
// which the reader skips. A null name or reason is written as an empty hex string, not as null.
bool writeExceptionLine(BBXFile* file, int type, const char* name, const char* reason,
                        const std::vector<BBXStackFrame>& frames) {
  bool ok = BBXFileWriteSectionStart(file, "exception") && BBXFileWriteHashStart(file) &&
            BBXFileWriteHashEntryString(file, "type", BBXExceptionTypeName(type)) &&
            BBXFileWriteHashEntryHexEncodedString(file, "name", name ? name : "") &&
            BBXFileWriteHashEntryHexEncodedString(file, "reason", reason ? reason : "") &&
            BBXFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(time(nullptr)));
  // The "frames" key is left out entirely when no frames are given.
  if (ok && !frames.empty()) {
    ok = BBXFileWriteHashKey(file, "frames") && BBXFileWriteArrayStart(file);
    for (const BBXStackFrame& frame : frames) {
      ok = ok && BBXFileWriteHashStart(file) && BBXFileWriteHashEntryUint64(file, "pc", frame.address);
      // Symbol, library and file are optional per frame and are omitted when absent; pc, offset
      // and line are always written.
      if (frame.symbol) ok = ok && BBXFileWriteHashEntryHexEncodedString(file, "symbol", frame.symbol->c_str());
      ok = ok && BBXFileWriteHashEntryUint64(file, "offset", frame.offset);
      if (frame.library) ok = ok && BBXFileWriteHashEntryHexEncodedString(file, "library", frame.library->c_str());
      if (frame.fileName) ok = ok && BBXFileWriteHashEntryHexEncodedString(file, "file", frame.fileName->c_str());
      ok = ok && BBXFileWriteHashEntryUint64(file, "line", frame.lineNumber) && BBXFileWriteHashEnd(file);
    }
    ok = ok && BBXFileWriteArrayEnd(file);
  }
  return ok && BBXFileWriteHashEnd(file) && BBXFileWriteSectionEnd(file);
}

}  // namespace

// Maps the BBXExceptionType values to their names, for example 2 gives "c++" and 7 gives
// "unknown".
const char* BBXExceptionTypeName(int type) {
  switch (type) {
    case 1:
      return "objective-c";
    case 2:
      return "c++";
    case 3:
      return "javascript";
    case 4:
      return "custom";
    default:
      return "unknown";
  }
}

// Without a read-only context nothing happens, not even installing the handler.
void BBXExceptionInitialize() {
  const BBXReadOnlyContext* readOnly = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  if (!readOnly) return;
  // A failed removal is only logged; installing the handler goes ahead.
  if (!BBXFileUnlinkIfExists(readOnly->exception.path)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to reset the exception file %s\n", strerror(errno));
  }
  // set_terminate returns the handler it replaces. When Initialize runs twice, that handler is
  // already ours.
  const std::terminate_handler previous = std::set_terminate(BBXTerminateHandler);
  // Storing our own handler would make BBXTerminateHandler call itself, so that case becomes
  // nullptr.
  gPreviousTerminate.store(previous == BBXTerminateHandler ? nullptr : previous);
  BBXWritableContext* writable = bbx_detail::gWritableContext.load(std::memory_order_acquire);
  if (writable) writable->logging.customExceptionCount = 0;
}

// attemptDelivery is only logged here. Recording needs both contexts; without either one, nothing
// is written.
void BBXExceptionRecord(int type, const char* name, const char* reason, const std::vector<BBXStackFrame>& frames,
                        bool attemptDelivery) {
  const BBXReadOnlyContext* readOnly = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  BBXWritableContext* writable = bbx_detail::gWritableContext.load(std::memory_order_acquire);
  if (!readOnly || !writable) return;
  // Only types 1 and 2 count as fatal; 3, 4 and unknown values take the non-fatal path.
  const bool fatal = type == 1 || type == 2;
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Recording an exception structure (%d, %d)\n", attemptDelivery ? 1 : 0,
              fatal ? 1 : 0);
  if (fatal) {
    // The queue runs a sync block on the calling thread, so the crashed thread is this one.
    BBXExceptionQueue()->sync([&] {
      BBXFile file;
      // Opens in append mode and unbuffered, so each write reaches the file at once.
      if (!BBXFileInit(&file, readOnly->exception.path, false)) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to open exception file\n");
        return;
      }
      if (!writeExceptionLine(&file, type, name, reason, frames)) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write the exception line\n");
      }
      // The exception line is followed by BBXHandler's output in the same file, and this happens
      // even when that line failed.
      BBXHandler(&file, nullptr);
      if (!BBXFileClose(&file)) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to close exception file\n");
    });
  } else if (BBXContextIsInitialized()) {
    BBXUserLoggingWriteAndCheckABFiles(
        &readOnly->logging.customExceptionStorage, &writable->logging.currentCustomExceptionPath, [&](BBXFile* file) {
          if (!writeExceptionLine(file, type, name, reason, frames)) {
            BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to write the exception line\n");
          }
        });
  }
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Finished recording an exception structure\n");
}

// type is the type_info of the exception being handled, as returned by
// __cxa_current_exception_type; null means there is none.
void BBXCatchAndRecordActiveException(std::type_info* type) {
  if (!type) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] no active exception\n");
    return;
  }
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Recording exception of type '%s'\n", type->name());
  const std::exception_ptr active = std::current_exception();
  if (!active) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] no active exception\n");
    return;
  }
  const int cxx = static_cast<int>(BBXExceptionType::CPlusPlus);
  // Rethrowing is the only way to reach the object and learn its kind. Clauses are tried in order,
  // so bad_alloc gets its fixed name before the generic std::exception clause could match it.
  try {
    std::rethrow_exception(active);
  } catch (const char* text) {
    BBXExceptionRecord(cxx, "const char *", text, {}, false);
  } catch (const std::string& text) {
    BBXExceptionRecord(cxx, "std::string", text.c_str(), {}, false);
  } catch (const std::bad_alloc& e) {
    BBXExceptionRecord(cxx, "std::bad_alloc", e.what(), {}, false);
  } catch (const platform::Exception& e) {
    BBXExceptionRecord(cxx, e.name().c_str(), e.reason().c_str(), {}, false);
  } catch (const std::exception& e) {
    BBXExceptionRecord(cxx, demangle(typeid(e).name()).c_str(), e.what(), {}, false);
  } catch (...) {
    BBXExceptionRecord(cxx, demangle(type->name()).c_str(), "", {}, false);
  }
}

// Never returns: it either calls std::abort or runs the earlier handler, which is expected to end
// the process.
void BBXTerminateHandler() {
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] C++ terminate handler invoked\n");
  std::terminate_handler previous = gPreviousTerminate.load();
  if (previous == BBXTerminateHandler) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: original handler was set recursively\n");
    previous = nullptr;
  }
  // The earlier handler goes back in before recording, so a second terminate raised while
  // recording reaches that handler instead of re-entering this one.
  if (previous) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] restoring pre-existing handler\n");
    // set_terminate returning the same handler means it was already restored, so this is a
    // re-entry; aborting stops a loop.
    if (std::set_terminate(previous) == previous) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] handler has already been restored, aborting\n");
      std::abort();
    }
  }
  BBXCatchAndRecordActiveException(abi::__cxa_current_exception_type());
  if (previous) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] invoking pre-existing handler\n");
    // If the earlier handler returns, control falls through to the abort below.
    previous();
  }
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] aborting\n");
  std::abort();
}

void BBXExceptionCheckHandlers() {
  const BBXReadOnlyContext* readOnly = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  // No check is made under a debugger or before the context exists.
  if (!readOnly || readOnly->debuggerAttached) return;
  const std::terminate_handler current = std::get_terminate();
  if (current == BBXTerminateHandler) return;
  // Resolves the current handler's address to a symbol and image so the warning says which handler
  // replaced ours.
  BBXDladdrBlock(reinterpret_cast<const void*>(current), [](const char* symbol, const char* image) {
    platform::consoleLog(std::string("[Blackbox:Crash] Warning: std::get_terminate is '") +
                         (symbol ? symbol : "unknown") + "' in '" + (image ? image : "unknown") + "'");
  });
}
