#pragma once

// Private files: a program's own files under the user's folders, which another program of the same
// user (or a damaged file system, an interrupted copy) may have replaced with something else: a
// symbolic or hard link to a file of the user's, a FIFO that never delivers, a link to a device
// that never ends, a folder, a sparse file of gigabytes. Everything here reads and writes such a
// file only when it is a regular file with one name, never through a link, never waiting on a
// FIFO, never past a size limit, and creates files and folders readable by the user alone.
//
// - BoundedFileReader: opens a file for reading (O_NOFOLLOW, O_NONBLOCK so that a FIFO does not
//   wait for a writer) and hands its bytes out in chunks of at most kBoundedFileChunkSize, so that
//   memory stays flat whatever the size. It refuses, at once and without reading a byte, anything
//   but a regular file with one name of at most the limit; a file that grows past the limit while
//   it is read is refused too (status TooLarge).
// - openFileForWriting: open(2) without following a link, kept only when the item is a regular
//   file with one name (what the open created, or a file of the program's own); async-signal-safe.
// - replaceRegularFile / writePrivateFileAtomically: a rename that replaces only a regular file
//   with one name (never a link, folder or FIFO someone put in the file's place), and an atomic
//   write of a new private file through it.
// - createPrivateDirectory: folders made with mode 0700 whatever the umask.
//
// Failure: answered by the status or result (with errno set, or an error in "NSPOSIXErrorDomain",
// as noted); nothing throws and nothing is logged here: callers say what they refused.
//
// Threads: no shared state; any thread. A BoundedFileReader belongs to one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/system/function_ref.h"

namespace platform {

inline constexpr std::size_t kBoundedFileChunkSize = 64 * 1024;

// What was found at a path, or how reading it ended.
enum class PrivateFileStatus {
  Ok,          // a regular file with one name: open, or read to its end within the limit
  Missing,     // nothing there
  Directory,   // a folder
  Link,        // a symbolic link, or a regular file with more than one name (a hard link)
  NotRegular,  // a FIFO, socket or device
  TooLarge,    // more bytes than the limit
  Failed,      // anything else: permissions, a read error, or the consumer stopped the reading
};

// "a regular file", "missing", "a folder", "a link", "not a regular file", "larger than the
// limit", "unreadable".
const char* describePrivateFileStatus(PrivateFileStatus status);

class BoundedFileReader {
 public:
  // Opens `path` (see above); status() says what was found.
  BoundedFileReader(const std::filesystem::path& path, std::uint64_t limit);
  // Takes a descriptor open for reading of a file the caller made itself (it is closed by the
  // reader), read from its current position.
  BoundedFileReader(int fileDescriptor, std::uint64_t limit);
  ~BoundedFileReader();
  BoundedFileReader(const BoundedFileReader&) = delete;
  BoundedFileReader& operator=(const BoundedFileReader&) = delete;

  // Ok while the file is open and has not failed; after read(), how the reading ended.
  PrivateFileStatus status() const { return status_; }
  // The file's size when it was opened (0 unless status() was Ok then).
  std::uint64_t size() const { return size_; }

  // Hands the file's bytes to `consume` in order, in chunks of at most kBoundedFileChunkSize,
  // until its end; `consume` answers false to stop (Failed). Answers Ok when every byte within the
  // limit was handed out; TooLarge when there were more; the status at open when it was not Ok.
  // Reads once: the descriptor is closed afterwards.
  PrivateFileStatus read(FunctionRef<bool(const std::uint8_t* bytes, std::size_t length)> consume);

 private:
  void close();

  int fd_ = -1;
  std::uint64_t limit_ = 0;
  std::uint64_t size_ = 0;
  PrivateFileStatus status_ = PrivateFileStatus::Failed;
};

// The whole file, read through a BoundedFileReader; nullopt otherwise, with `status` saying why.
std::optional<Bytes> readBoundedFile(const std::filesystem::path& path, std::uint64_t limit,
                                     PrivateFileStatus* status = nullptr);

// What lstat(2) finds at the path itself, without opening it (Ok: a regular file with one name).
PrivateFileStatus privateFileStatusAtPath(const std::filesystem::path& path);

// open(2) with O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK added to `flags` (an access mode, O_WRONLY or
// O_RDWR, with any of O_CREAT, O_EXCL, O_APPEND, O_TRUNC); a file it creates gets `mode` (less the
// umask, so never more than `mode`). The descriptor is kept only when the item is a regular file
// with one name: otherwise -1, errno ELOOP for a symbolic or hard link (the link's target is never
// opened), EISDIR for a folder, ENXIO for a FIFO, socket or device. O_TRUNC takes effect only after
// that check, so a file it refuses is never cut. Async-signal-safe: open, fstat, ftruncate, close.
int openFileForWriting(const char* path, int flags, mode_t mode);

// rename(2) of `from` over `to`, only when nothing is at `to` or a regular file with one name is:
// a link (never followed), folder, FIFO or device there fails with EEXIST and stays.
[[nodiscard]] bool replaceRegularFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                      ErrorPtr* error = nullptr);

// Writes `contents` to a new hidden file beside `path` (created exclusively with `mode`), syncs it
// and renames it over `path` with replaceRegularFile; on failure nothing new is left behind and
// `path` is as it was.
[[nodiscard]] bool writePrivateFileAtomically(const std::filesystem::path& path, const Bytes& contents,
                                              mode_t mode = 0600, ErrorPtr* error = nullptr);

// Creates the folder and its missing parents, each with mode 0700 whatever the umask, and sets
// 0700 on the folder itself when it was already there, and on every folder between `privateRoot`
// (included) and it: a tree an older version made readable by others becomes private. A symbolic
// link down to `privateRoot` (included) is followed as a parent, never having its target's mode
// changed; one below it, or in the folder's own place, is refused (ELOOP): nothing is made through
// it. Fails (ENOTDIR) when the folder, or a parent, is not a folder. `privateRoot` empty: only the
// folder itself is private.
[[nodiscard]] bool createPrivateDirectory(const std::filesystem::path& path,
                                          const std::filesystem::path& privateRoot = {}, ErrorPtr* error = nullptr);

}  // namespace platform
