/*
 * Low-level helpers for the crash kit. They read possibly invalid memory through process_vm_readv,
 * so an unmapped address fails instead of faulting, and they also cover hex encoding and decoding,
 * symbol lookup, debug logging, monotonic timing and delayed scheduling. BBXPendingAlarms builds
 * on the scheduling helpers and records each alarm it sets in a shared, mutex-guarded map until
 * that alarm's block starts, so count reports how many are outstanding. The application helpers
 * read the main bundle's NSExtension entry, open URLs through GIO and pass activities through to
 * HBRActivity.
 */
#include "crashreporting/BBXHelpers.h"

#include <dlfcn.h>
#include <errno.h>
#include <gio/gio.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/services/bundle.h"
#include "platform/system/console.h"
#include "sdkhost/HBRConstants.h"

bool BBXReadMemory(const void* source, void* destination, std::size_t length) {
  // An absent source, a null destination or a zero length fails at once without a system call.
  if (BBXPointerIsAbsent(source) || !destination || length == 0) return false;
  iovec local{destination, length};
  iovec remote{const_cast<void*>(source), length};
  for (;;) {
    // Reading this process's own memory through the cross-process call makes an unmapped source
    // return an error instead of raising a fault.
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // EINTR retries. Any other error, or a short read, fails, so true means all length bytes were
    // copied.
    return got >= 0 && static_cast<std::size_t>(got) == length;
  }
}

bool BBXReadString(const char* address, const char** out, std::size_t maximum) {
  if (BBXPointerIsAbsent(address) || !out) return false;
  // Reads one byte at a time, so a string that runs into an unmapped page stops there. With
  // maximum 0, or with no NUL among the first maximum bytes, the answer is false and out is left
  // untouched.
  for (std::size_t i = 0; i < maximum; ++i) {
    char byte = 0;
    if (!BBXReadMemory(address + i, &byte, 1)) return false;
    if (byte == '\0') {
      *out = address;
      return true;
    }
  }
  return false;
}

std::uint8_t BBXHexValue(char character) {
  if (character >= '0' && character <= '9') return static_cast<std::uint8_t>(character - '0');
  if (character >= 'a' && character <= 'f') return static_cast<std::uint8_t>(character - 'a' + 10);
  if (character >= 'A' && character <= 'F') return static_cast<std::uint8_t>(character - 'A' + 10);
  // 255 marks a non-hex character, and callers test for values above 15.
  return 255;
}

std::string BBXHexDecodeString(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Walks whole pairs only, so an odd trailing digit is dropped: "abc" yields the single byte
  // 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::uint8_t high = BBXHexValue(text[i]);
    const std::uint8_t low = BBXHexValue(text[i + 1]);
    // Stops at the first invalid pair and keeps what came before it: "ff0g" yields one byte, 0xff.
    if (high > 15 || low > 15) break;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

std::string BBXHexEncodeString(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (char c : text) {
    // The cast to unsigned char stops bytes above 0x7f from indexing with a negative value. The
    // high nibble comes first in lowercase, so 0xab gives "ab".
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

bool BBXFileUnlinkIfExists(const char* path) {
  if (BBXPointerIsAbsent(path)) return false;
  // A file that is already missing counts as success; any other unlink failure answers false.
  return unlink(path) == 0 || errno == ENOENT;
}

void BBXDladdrBlock(const void* address, platform::FunctionRef<void(const char*, const char*)> block) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) {
    // When no containing object is found, both arguments are null, so block must handle nulls.
    // Otherwise a missing symbol or file name arrives as "unknown".
    block(nullptr, nullptr);
    return;
  }
  block(info.dli_sname ? info.dli_sname : "unknown", info.dli_fname ? info.dli_fname : "unknown");
}

void BBXDebugLog(const std::string& message) {
  if (HBRDebugEnabled()) platform::consoleLog(message);
}

void BBXDispatchAfter(const platform::DispatchQueuePtr& queue, platform::DispatchBlock block, double seconds) {
  // A null queue silently drops the block.
  if (queue) queue->after(seconds, std::move(block));
}

std::uint64_t BBXProfilingStart() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds on the monotonic clock, which wall-clock changes do not affect.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double BBXProfileEndTime(std::uint64_t mark) {
  const std::uint64_t now = BBXProfilingStart();
  // Milliseconds since mark, or 0 when the clock has not moved past it: a mark 2,500,000 ns
  // earlier gives 2.5.
  return now > mark ? static_cast<double>(now - mark) / 1'000'000.0 : 0.0;
}

void BBXProfileBlock(const char* name, platform::FunctionRef<void()> block) {
  const std::uint64_t mark = BBXProfilingStart();
  block();
  // Written straight to stderr whatever the debug setting, unlike BBXDebugLog.
  std::fprintf(stderr, "[Profile] %s: %f ms\n", name ? name : "(null)", BBXProfileEndTime(mark));
}

std::shared_ptr<platform::Alarm> BBXAddOperationAfterDelay(const platform::OperationQueuePtr& queue,
                                                           std::function<void()> block, double seconds,
                                                           const std::shared_ptr<platform::Clock>& clock) {
  // A null clock means the system clock.
  const std::shared_ptr<platform::Clock>& on = clock ? clock : platform::Clock::system();
  // The alarm fires on the global dispatch queue and only then hands block to queue; a queue that
  // is null at that point drops it.
  return on->runAt(on->now().addingTimeInterval(seconds), platform::DispatchQueue::global(),
                   [queue, block = std::move(block)] {
                     if (queue) queue->addOperationWithBlock(block);
                   });
}

BBXPendingAlarms::BBXPendingAlarms(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::Clock::system()) {}

void BBXPendingAlarms::keep(const std::function<std::shared_ptr<platform::Alarm>(std::function<void()>)>& set) {
  // The callback holds the state weakly, so an alarm that fires after this object is gone does
  // nothing.
  std::weak_ptr<State> weak = state_;
  platform::MutexLock lock(state_->mutex);
  // Numbers only increase, so each alarm gets its own key even after earlier ones are forgotten.
  const std::uint64_t number = ++state_->last;
  // Held while the alarm is set, so that a block due at once forgets it only once it is kept.
  state_->alarms[number] = set([weak, number] {
    auto state = weak.lock();
    if (!state) return;
    platform::MutexLock lock(state->mutex);
    state->alarms.erase(number);
  });
}

void BBXPendingAlarms::dispatchAfter(const platform::DispatchQueuePtr& queue, platform::DispatchBlock block,
                                     double seconds) {
  keep([&](std::function<void()> forget) {
    return clock_->runAt(clock_->now().addingTimeInterval(seconds), queue,
                         [forget = std::move(forget), block = std::move(block)] {
                           // forget runs before block, so count no longer includes an alarm whose
                           // block is already running.
                           forget();
                           block();
                         });
  });
}

void BBXPendingAlarms::addOperationAfterDelay(const platform::OperationQueuePtr& queue, std::function<void()> block,
                                              double seconds) {
  // Same bookkeeping, but forget is wrapped into the operation, so it runs when the operation
  // starts on queue rather than when the alarm fires.
  keep([&](std::function<void()> forget) {
    return BBXAddOperationAfterDelay(
        queue,
        [forget = std::move(forget), block = std::move(block)] {
          forget();
          block();
        },
        seconds, clock_);
  });
}

std::size_t BBXPendingAlarms::count() const {
  platform::MutexLock lock(state_->mutex);
  // Alarms that were set and whose blocks have not yet started.
  return state_->alarms.size();
}

void BBXApplicationOpenURL(const std::string& url, const std::function<void(bool opened)>& completion) {
  GError* error = nullptr;
  // Opens the URL in the desktop's default handler for its scheme, passing no launch context.
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!opened) {
    platform::consoleLog("[Blackbox] Unable to open " + url + ": " + (error ? error->message : "no application"));
    if (error) g_error_free(error);
  }
  // Completion runs synchronously for both outcomes, after any error has been freed.
  if (completion) completion(opened);
}

std::optional<std::string> BBXApplicationExtensionPointIdentifier() {
  const platform::BundlePtr bundle = platform::Bundle::main();
  if (!bundle) return std::nullopt;
  const platform::Value& extension = bundle->objectForInfoDictionaryKey("NSExtension");
  // No NSExtension key means an ordinary application and is answered without a warning; only a
  // present but malformed entry is warned about.
  if (extension.isNil()) return std::nullopt;
  if (!extension.isDictionary()) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const platform::Value& identifier = extension["NSExtensionPointIdentifier"];
  if (!identifier.isString()) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return identifier.asString();
}

// True only when NSExtension is a dictionary holding a string NSExtensionPointIdentifier.
bool BBXApplicationIsExtension() { return BBXApplicationExtensionPointIdentifier().has_value(); }

std::unique_ptr<HBRActivity> BBXApplicationBeginActivity(std::uint64_t options, const std::string& reason) {
  return HBRActivity::begin(reason, options);
}

void BBXApplicationEndActivity(std::unique_ptr<HBRActivity> token) {
  // A null token is ignored.
  if (token) token->end();
}

void BBXApplicationActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block) {
  HBRActivity::perform(reason, options, block);
}
