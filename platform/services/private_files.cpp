/*
 * Reads, writes and creates files and folders only when what is at the path is a regular file with
 * one name, or a folder, and never follows a link as the last step. Every check goes through
 * privateStatusOf on an fstat or lstat result, so the open-then-fstat paths judge the item they
 * actually hold, not a name that may change between calls. BoundedFileReader opens, checks type
 * and size, and closes itself on any refusal; read() then hands chunks to a consumer and closes.
 * writePrivateFileAtomically chains openFileForWriting, a write loop, fsync and
 * replaceRegularFile, removing its temporary on every failure.
 */
#include "platform/services/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system/crypto.h"

namespace platform {

namespace {

// Order matters: a folder is tested first because it usually has two or more names and would
// otherwise fall into the st_nlink test as a link. S_ISLNK can only match an lstat result, since
// fstat on a descriptor sees what was opened. A regular file with st_nlink 2, for example one with
// a hard link beside it, answers Link.
PrivateFileStatus privateStatusOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return PrivateFileStatus::Directory;
  if (S_ISLNK(info.st_mode)) return PrivateFileStatus::Link;
  if (!S_ISREG(info.st_mode)) return PrivateFileStatus::NotRegular;
  if (info.st_nlink > 1) return PrivateFileStatus::Link;
  return PrivateFileStatus::Ok;
}

// Always answers false so callers can write `return failPrivately(...)`; with a null `error` only
// the false reports the failure.
bool failPrivately(ErrorPtr* error, int code, std::string_view operation, const std::filesystem::path& path) {
  if (error) *error = posixError(code, operation, path.string());
  return false;
}

// close(2) that leaves errno as it was.
void closeKeepingErrno(int fd) {
  // Used after a failing fstat or ftruncate, so the caller sees that call's errno rather than one
  // from close.
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

// Failed, and any value outside the enumeration, fall through the switch to "unreadable".
const char* describePrivateFileStatus(PrivateFileStatus status) {
  switch (status) {
    case PrivateFileStatus::Ok:
      return "a regular file";
    case PrivateFileStatus::Missing:
      return "missing";
    case PrivateFileStatus::Directory:
      return "a folder";
    case PrivateFileStatus::Link:
      return "a link";
    case PrivateFileStatus::NotRegular:
      return "not a regular file";
    case PrivateFileStatus::TooLarge:
      return "larger than the limit";
    case PrivateFileStatus::Failed:
      break;
  }
  return "unreadable";
}

BoundedFileReader::BoundedFileReader(const std::filesystem::path& path, std::uint64_t limit) : limit_(limit) {
  // No link is followed, and a FIFO opens at once instead of waiting for a writer: its type is
  // checked before a byte is read.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // errno is mapped: ENOENT to Missing, ELOOP (O_NOFOLLOW met a symbolic link) to Link, ENXIO to
  // NotRegular, anything else such as EACCES to Failed; fd_ stays negative.
  if (fd_ < 0) {
    status_ = errno == ENOENT  ? PrivateFileStatus::Missing
              : errno == ELOOP ? PrivateFileStatus::Link
              : errno == ENXIO ? PrivateFileStatus::NotRegular
                               : PrivateFileStatus::Failed;
    return;
  }
  struct stat info {};
  status_ = ::fstat(fd_, &info) == 0 ? privateStatusOf(info) : PrivateFileStatus::Failed;
  // The limit is compared with the size at open: limit 1000 with st_size 1001 gives TooLarge
  // before a byte is read, while exactly 1000 is Ok.
  if (status_ == PrivateFileStatus::Ok && static_cast<std::uint64_t>(info.st_size) > limit_)
    status_ = PrivateFileStatus::TooLarge;
  // Any refusal closes the descriptor at once, so a reader that is not Ok never holds a file and
  // size_ stays 0.
  if (status_ == PrivateFileStatus::Ok) {
    size_ = static_cast<std::uint64_t>(info.st_size);
  } else {
    close();
  }
}

BoundedFileReader::BoundedFileReader(int fileDescriptor, std::uint64_t limit) : fd_(fileDescriptor), limit_(limit) {
  struct stat info {};
  // A negative descriptor is Failed without calling fstat.
  status_ = fd_ >= 0 && ::fstat(fd_, &info) == 0 ? privateStatusOf(info) : PrivateFileStatus::Failed;
  if (status_ == PrivateFileStatus::Ok) {
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    size_ = static_cast<std::uint64_t>(info.st_size);
    // Only the bytes after the current position count against the limit: st_size 100 at position
    // 30 gives 70; a position past the end gives 0; a failing lseek (-1) keeps the whole st_size.
    if (position > 0) size_ = size_ > static_cast<std::uint64_t>(position) ? size_ - position : 0;
    if (size_ > limit_) status_ = PrivateFileStatus::TooLarge;
  }
  if (status_ != PrivateFileStatus::Ok) close();
}

BoundedFileReader::~BoundedFileReader() { close(); }

// Setting fd_ to -1 makes a second call, such as the destructor after read(), close nothing twice.
void BoundedFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PrivateFileStatus BoundedFileReader::read(FunctionRef<bool(const std::uint8_t* bytes, std::size_t length)> consume) {
  // A refused or already-read reader answers its stored status without calling consume; after a
  // read that ended Ok, fd_ is -1, so a second read() answers Ok and hands out nothing.
  if (status_ != PrivateFileStatus::Ok || fd_ < 0) return status_;
  // One buffer is reused for every chunk, so memory does not grow with the file.
  std::vector<std::uint8_t> chunk(kBoundedFileChunkSize);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    // An interrupted read is retried rather than counted as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      status_ = PrivateFileStatus::Failed;
      break;
    }
    if (got == 0) break;
    // The check comes before consume, so the chunk that would cross the limit is never handed out,
    // though earlier chunks were: with limit 100000 and a growing file, one 65536-byte chunk is
    // consumed, then a second 65536 makes 131072 > 100000 and ends TooLarge.
    if (total + static_cast<std::uint64_t>(got) > limit_) {
      // It grew past the limit while being read.
      status_ = PrivateFileStatus::TooLarge;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    if (!consume(chunk.data(), static_cast<std::size_t>(got))) {
      status_ = PrivateFileStatus::Failed;
      break;
    }
  }
  // Every ending closes the descriptor, which is why the reader reads only once.
  close();
  return status_;
}

std::optional<Bytes> readBoundedFile(const std::filesystem::path& path, std::uint64_t limit,
                                     PrivateFileStatus* status) {
  BoundedFileReader reader(path, limit);
  Bytes contents;
  // The size at open is only a reservation hint; a refused reader reserves nothing, and read()
  // answers its status without calling the lambda.
  if (reader.status() == PrivateFileStatus::Ok) contents.reserve(static_cast<std::size_t>(reader.size()));
  const PrivateFileStatus result = reader.read([&contents](const std::uint8_t* bytes, std::size_t length) {
    contents.insert(contents.end(), bytes, bytes + length);
    return true;
  });
  if (status) *status = result;
  if (result != PrivateFileStatus::Ok) return std::nullopt;
  return contents;
}

PrivateFileStatus privateFileStatusAtPath(const std::filesystem::path& path) {
  struct stat info {};
  // lstat examines the name itself, so a symbolic link answers Link rather than its target's kind;
  // any failure other than ENOENT, such as EACCES or ENOTDIR, is Failed.
  if (::lstat(path.c_str(), &info) == 0) return privateStatusOf(info);
  return errno == ENOENT ? PrivateFileStatus::Missing : PrivateFileStatus::Failed;
}

int openFileForWriting(const char* path, int flags, mode_t mode) {
  // O_TRUNC is kept out of the open and applied with ftruncate only after the type check, so a
  // FIFO, device or hard-linked file at the path is never cut.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path, (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  const PrivateFileStatus status = privateStatusOf(info);
  if (status != PrivateFileStatus::Ok) {
    ::close(fd);
    // errno is set after close so it describes the refusal: Directory gives EISDIR, Link ELOOP
    // (here a hard link, O_NOFOLLOW having refused symbolic ones), anything else ENXIO.
    errno = status == PrivateFileStatus::Directory ? EISDIR : status == PrivateFileStatus::Link ? ELOOP : ENXIO;
    return -1;
  }
  // Whatever the umask: a file of the program's own is readable by the user alone (the call
  // fails harmlessly on a file of another owner, which the open already refused to create).
  if ((flags & O_CREAT) != 0) static_cast<void>(::fchmod(fd, mode));
  if (truncate && ::ftruncate(fd, 0) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

bool replaceRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, ErrorPtr* error) {
  const PrivateFileStatus existing = privateFileStatusAtPath(to);
  // With nothing there, RENAME_NOREPLACE fails rather than overwrite an item put in place since
  // the lstat; EINVAL or ENOSYS mean the flag or call is unsupported, and the plain rename below
  // is used instead.
  if (existing == PrivateFileStatus::Missing) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return failPrivately(error, errno, "Cannot replace", to);
  } else if (existing != PrivateFileStatus::Ok) {
    // A folder, link, FIFO, device, or an entry lstat could not read, is refused with EEXIST
    // before any rename and left as it was.
    return failPrivately(error, EEXIST, "Cannot replace what is not a regular file:", to);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return failPrivately(error, errno, "Cannot replace", to);
  return true;
}

bool writePrivateFileAtomically(const std::filesystem::path& path, const Bytes& contents, mode_t mode,
                                ErrorPtr* error) {
  // A bare file name has an empty parent, so the temporary and the folder sync use the current
  // folder.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary sits in the same folder, so the final rename stays within one file system; the
  // leading dot hides it and the random suffix keeps concurrent writers apart.
  const std::filesystem::path temporary =
      folder / ("." + path.filename().string() + ".tmp-" + UUID::random().lowercaseHexString());
  // O_EXCL refuses any item already at the temporary name, a planted link included.
  const int fd = openFileForWriting(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return failPrivately(error, errno, "Cannot create", temporary);
  std::size_t written = 0;
  int code = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 becomes EIO so the loop cannot spin forever.
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename so the name never points at unwritten contents; a close
  // error also counts, but only when nothing failed earlier.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return failPrivately(error, code, "Cannot write", temporary);
  }
  // replaceRegularFile has already filled `error`; only the temporary is removed.
  if (!replaceRegularFile(temporary, path, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself is made durable; a failure here does not undo the write.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

bool createPrivateDirectory(const std::filesystem::path& path, const std::filesystem::path& privateRoot,
                            ErrorPtr* error) {
  // An empty path is refused with ENOENT before anything is made.
  if (path.empty()) return failPrivately(error, ENOENT, "Cannot create folder", path);
  // lexically_normal keeps a trailing separator as an empty file name: "a/b/" stays "a/b/", and
  // parent_path gives "a/b", so comparisons with partial below match.
  auto normal = [](const std::filesystem::path& folder) {
    std::filesystem::path normalised = folder.lexically_normal();
    return normalised.has_filename() ? normalised : normalised.parent_path();  // no trailing "/"
  };
  const std::filesystem::path target = normal(path);
  // An empty root is the target itself, so only the last folder has its mode corrected. Root and
  // path are compared lexically, so they must be written alike (both absolute or both relative)
  // for the root to be found.
  const std::filesystem::path root = privateRoot.empty() ? target : normal(privateRoot);
  bool inPrivate = false;
  std::filesystem::path partial;
  // For path "/home/u/.cache/app/data" and root "/home/u/.cache": "/", "/home" and "/home/u" are
  // left as found; "/home/u/.cache" sets inPrivate and may be a link to a folder; "app" and "data"
  // lie below it, so a link there is refused and their mode is forced to 0700.
  for (const auto& component : target) {
    if (component.empty()) continue;
    partial /= component;
    const bool below = inPrivate;  // strictly below the private root
    if (partial == root) inPrivate = true;
    const bool last = partial == target;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // Exactly 0700, whatever the umask took away.
      if (::chmod(partial.c_str(), 0700) != 0) return failPrivately(error, errno, "Cannot set the mode of", partial);
      continue;
    }
    // EEXIST is the only mkdir failure that goes on: the item is then examined with lstat, so a
    // link is seen as a link.
    if (errno != EEXIST) return failPrivately(error, errno, "Cannot create folder", partial);
    struct stat info {};
    if (::lstat(partial.c_str(), &info) != 0) return failPrivately(error, errno, "Cannot create folder", partial);
    if (S_ISLNK(info.st_mode)) {
      // A parent down to the private root may be a link (a cache folder moved to another disk); a
      // folder below the root may not, nor the folder itself: the program never makes such links.
      struct stat followed {};
      if (last || below) return failPrivately(error, ELOOP, "Cannot create folder in place of a link:", partial);
      // A link at or above the root must lead to a folder; its target's mode is never changed.
      if (::stat(partial.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode))
        return failPrivately(error, ENOTDIR, "Cannot create folder", partial);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return failPrivately(error, ENOTDIR, "Cannot create folder", partial);
    // 07777 includes the setuid, setgid and sticky bits; a folder above the root keeps its mode,
    // and one already exactly 0700 is not touched.
    if ((inPrivate || last) && (info.st_mode & 07777) != 0700 && ::chmod(partial.c_str(), 0700) != 0)
      return failPrivately(error, errno, "Cannot set the mode of", partial);
  }
  return true;
}

}  // namespace platform
