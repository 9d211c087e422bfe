#pragma once

// Small functions the crash kit shares between its crash-time code and its report pipeline:
// memory reads that cannot fault, hexadecimal helpers, file removal, symbol look-up, timing marks,
// delayed work (and the alarms an owner keeps for it), opening an address with the desktop's
// default application, and the application's extension point. The host facts the kit needs
// (escaped bundle identifier, versions, hex encoding of bytes, UUIDs) are the SDK host's own
// functions (sdkhost/HBRHost.h), used directly.
//
// On Linux the checked read is process_vm_readv on this process: the kernel answers EFAULT for an
// unmapped or unreadable source instead of raising SIGSEGV. Any pointer below 4,096 is absent.
//
// Delayed work that waits for a date (the kits' retries) goes by a platform::Clock
// (platform/dispatch/clock.h): the system clock in use, a hand-moved one in tests. Such a clock
// cancels an alarm whose last reference goes, so its owner keeps it (BBXPendingAlarms) and the
// work dies with the owner; the waits that are only a pause (the checks two seconds after start)
// run on the queue's own timer (BBXDispatchAfter).
//
// Failure: answered by the results (false, nullopt). Threads: any thread; BBXReadMemory,
// BBXReadString, BBXHexValue and BBXFileUnlinkIfExists are async-signal-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/operation_queue.h"
#include "platform/system/function_ref.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRActivity.h"

// The application's activation, as the application posts it on the default notification centre:
// the crash kit records whether the application was in the background (inactive) and checks for a
// newer test build when it comes to the front.
inline constexpr char kBBXApplicationDidBecomeActiveNotification[] = "NSApplicationDidBecomeActiveNotification";
inline constexpr char kBBXApplicationWillResignActiveNotification[] = "NSApplicationWillResignActiveNotification";

// Copies `length` bytes at `source` into `destination`; false for an absent source, a zero length
// or any part of the source that cannot be read.
[[nodiscard]] bool BBXReadMemory(const void* source, void* destination, std::size_t length);
// Checks that a NUL-terminated string at `address` is readable within `maximum` bytes (NUL
// included), one byte at a time; on success sets `out` to `address`.
[[nodiscard]] bool BBXReadString(const char* address, const char** out, std::size_t maximum);

// The value of one hexadecimal digit (either case), 255 for any other character.
std::uint8_t BBXHexValue(char character);
// Decodes pairs of hexadecimal digits up to the first pair holding a non-digit (or a lone last
// digit); the bytes form the result.
std::string BBXHexDecodeString(std::string_view text);
// The lowercase hexadecimal form of the text's bytes.
std::string BBXHexEncodeString(std::string_view text);

// unlink(2); true when it succeeded or the file did not exist.
[[nodiscard]] bool BBXFileUnlinkIfExists(const char* path);

// Calls `block` with the symbol name and image path the dynamic linker reports for `address`,
// each "unknown" when missing; both null when the address is in no loaded image.
void BBXDladdrBlock(const void* address, platform::FunctionRef<void(const char* symbol, const char* image)> block);

// Writes the message to the console when the SDK host's debug switch is on (HBRDebugEnabled).
void BBXDebugLog(const std::string& message);

// Runs `block` on `queue` after `seconds` (the queue's monotonic timer).
void BBXDispatchAfter(const platform::DispatchQueuePtr& queue, platform::DispatchBlock block, double seconds);
// Once `seconds` have passed on `clock` (null: the system clock), from the default global queue,
// adds `block` to `queue` as an operation. Keep the alarm until then: releasing it cancels the
// operation that has not been added yet.
[[nodiscard]] std::shared_ptr<platform::Alarm> BBXAddOperationAfterDelay(
    const platform::OperationQueuePtr& queue, std::function<void()> block, double seconds,
    const std::shared_ptr<platform::Clock>& clock = nullptr);

// The alarms of one owner's delayed work, each kept until its block has started; releasing the set
// (with its owner) cancels those still waiting. Blocks given here are to hold their owner weakly,
// so that no wait keeps an owner alive. Threads: any thread.
class BBXPendingAlarms {
 public:
  explicit BBXPendingAlarms(std::shared_ptr<platform::Clock> clock = nullptr);  // null: the system clock
  BBXPendingAlarms(const BBXPendingAlarms&) = delete;
  BBXPendingAlarms& operator=(const BBXPendingAlarms&) = delete;

  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }
  // Runs `block` on `queue` once `seconds` have passed on the clock.
  void dispatchAfter(const platform::DispatchQueuePtr& queue, platform::DispatchBlock block, double seconds);
  // BBXAddOperationAfterDelay on the clock.
  void addOperationAfterDelay(const platform::OperationQueuePtr& queue, std::function<void()> block, double seconds);
  // How many blocks still wait.
  std::size_t count() const;

 private:
  struct State {
    mutable platform::Mutex mutex;
    std::uint64_t last ZORVEL_GUARDED_BY(mutex) = 0;
    std::map<std::uint64_t, std::shared_ptr<platform::Alarm>> alarms ZORVEL_GUARDED_BY(mutex);
  };
  // Sets an alarm with `set`, whose block is to begin with the forgetting block it is handed.
  void keep(const std::function<std::shared_ptr<platform::Alarm>(std::function<void()> forget)>& set);

  const std::shared_ptr<platform::Clock> clock_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Opens `url` with the desktop's default application for it (GIO's default handler for the URI's
// scheme, as the desktop's settings say); `completion`, when given, hears whether it was launched,
// on the calling thread before the call returns. A failure is logged on the console.
void BBXApplicationOpenURL(const std::string& url, const std::function<void(bool opened)>& completion = {});

// Activities: keep the system from sleeping or shutting down while the work runs (the SDK host's
// HBRActivity: a logind inhibitor lock where logind answers, else nothing). Options as the kits
// give them (kHBRActivity...); ending a null token does nothing.
std::unique_ptr<HBRActivity> BBXApplicationBeginActivity(std::uint64_t options, const std::string& reason);
void BBXApplicationEndActivity(std::unique_ptr<HBRActivity> token);
void BBXApplicationActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block);

// The "NSExtensionPointIdentifier" string of the main bundle's "NSExtension" information entry:
// nullopt without the entry, and (with a warning in the kit's log) when either is mal-formed.
std::optional<std::string> BBXApplicationExtensionPointIdentifier();
// Whether the application is an extension of another (it has an extension point).
bool BBXApplicationIsExtension();

// A monotonic mark in nanoseconds, and the milliseconds since one.
std::uint64_t BBXProfilingStart();
double BBXProfileEndTime(std::uint64_t mark);
// Runs `block` and prints "[Profile] <name>: <ms> ms" to standard error.
void BBXProfileBlock(const char* name, platform::FunctionRef<void()> block);
