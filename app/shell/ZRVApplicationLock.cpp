#include "app/shell/ZRVApplicationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::filesystem::path ZRVApplicationLock::fileIn(const std::filesystem::path& folder) { return folder / kFileName; }

ZRVApplicationLock::Attempt ZRVApplicationLock::take(const std::filesystem::path& folder) {
  const std::filesystem::path file = fileIn(folder);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A folder or file that cannot be written: the file as it is, if it is there.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, false, "\"" + file.string() + "\" cannot be opened: " + std::strerror(errno)};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return {nullptr, true, {}};
    return {nullptr, false, "\"" + file.string() + "\" cannot be locked: " + std::strerror(code)};
  }
  return {std::unique_ptr<ZRVApplicationLock>(new ZRVApplicationLock(fd)), false, {}};
}

ZRVApplicationLock::~ZRVApplicationLock() {
  // Closing the last descriptor of the open file lets the lock go.
  ::close(fd_);
}
