#pragma once

// Small functions the crash kit shares between its crash-time code and its report pipeline:
// memory reads that cannot fault, hexadecimal helpers, file removal, symbol look-up, timing marks,
// delayed work, opening an address with the desktop's default application, and the application's
// extension point. The host facts the kit needs (escaped bundle identifier, versions, hex encoding of bytes,
// UUIDs) are the SDK host's own functions (sdkhost/HBRHost.h), used directly.
//
// On Linux the checked read is process_vm_readv on this process: the kernel answers EFAULT for an
// unmapped or unreadable source instead of raising SIGSEGV. Any pointer below 4,096 is absent.
//
// Failure: answered by the results (false, nullopt). Threads: any thread; BBXReadMemory,
// BBXReadString, BBXHexValue and BBXFileUnlinkIfExists are async-signal-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"
#include "platform/services/operation_queue.h"
#include "platform/system/function_ref.h"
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

// Runs `block` on `queue` after `seconds`.
void BBXDispatchAfter(const platform::DispatchQueuePtr& queue, platform::DispatchBlock block, double seconds);
// After `seconds`, from the default global queue, adds `block` to `queue` as an operation.
void BBXAddOperationAfterDelay(const platform::OperationQueuePtr& queue, std::function<void()> block, double seconds);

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
