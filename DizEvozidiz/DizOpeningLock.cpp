// The lock one opening of a database file at a time holds, and the checkpoints it holds off while it
// learns a file other processes hold (see DizOpeningLockInternal.h).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizOpeningLockInternal.h"
#include "DizEvozidiz/DizVfsShimInternal.h"
#include "platform/system/date.h"
#include "platform/system/text.h"
#include "platform/system/this_thread.h"

DizOpeningLock DizOpeningLock::take(const std::string& databasePath) {
  DizOpeningLock lock;
  const std::string path = pathFor(databasePath);
  const std::string name = platform::lastPathComponent(databasePath);
  // Read-only is enough for the lock, and lets an opening in a folder it may read but whose lock
  // file another user made take it all the same.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that is missing fails the opening anyway; one that cannot be written holds no WAL
    // another store writes.
    if (errno != ENOENT && errno != EACCES && errno != EROFS && errno != EPERM)
      DIZ_DB_LOG_WARN("%@: The opening lock %@ could not be opened: %s (name=%@)", path, std::strerror(errno), name);
    return lock;
  }
  const std::uint64_t began = platform::monotonicNanoseconds();
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock.fd_ = fd;
      if (told)
        DIZ_DB_LOG_WARN("%@: The other opening of the database file has ended; this one goes on (name=%@)", name);
      return lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      DIZ_DB_LOG_WARN("%@: The opening lock %@ could not be taken: %s (name=%@)", path, std::strerror(errno), name);
      ::close(fd);
      return lock;
    }
    const double waited = double(platform::monotonicNanoseconds() - began) / 1e9;
    if (waited >= kWaitSeconds) {
      DIZ_DB_LOG_ERROR(
          "%@: Another process has been opening the database file for %d seconds; this opening goes on without "
          "waiting for it (name=%@)",
          int(kWaitSeconds), name);
      ::close(fd);
      return lock;
    }
    // Most openings take milliseconds; a large file's first learning of its pages, seconds.
    if (!told && waited >= kTellAfterSeconds) {
      told = true;
      DIZ_DB_LOG_WARN("%@: Another process is opening the database file; this opening waits for it (name=%@)", name);
    }
    platform::sleepFor(0.005);
  }
}

DizOpeningLock& DizOpeningLock::operator=(DizOpeningLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DizOpeningLock::release() {
  if (fd_ < 0) return;
  // Unlocked first: a process forked meanwhile holds a copy of the descriptor, whose closing alone
  // would leave the lock in place.
  static_cast<void>(::flock(fd_, LOCK_UN));
  ::close(fd_);
  fd_ = -1;
}

namespace {
// SQLite's checkpoint lock among the WAL index's locks.
constexpr int kCheckpointLock = 1;
}  // namespace

DizCheckpointsHeldOff::DizCheckpointsHeldOff(sqlite3_file* file, const std::string& databasePath, double waitSeconds,
                                             bool tell) {
  diz_file* shim = file ? diz_vfs_shim_file_of(file) : nullptr;
  // A handle without the WAL index mapped (a file opened read-only as it is) shares no checkpoint.
  if (!shim || !shim->shm_index || !shim->real_file || !shim->real_file->pMethods ||
      shim->real_file->pMethods->iVersion < 2 || !shim->real_file->pMethods->xShmLock)
    return;
  sqlite3_file* real = shim->real_file;
  const std::uint64_t began = platform::monotonicNanoseconds();
  for (;;) {
    const int rc = real->pMethods->xShmLock(real, kCheckpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc == SQLITE_OK) {
      held_ = real;
      return;
    }
    if (rc != SQLITE_BUSY || double(platform::monotonicNanoseconds() - began) / 1e9 >= waitSeconds) {
      if (tell)
        DIZ_DB_LOG_WARN(
            "%@: The checkpoints of the other processes on the database file could not be held off while the start "
            "read it (%d); it is read beside them (name=%@)",
            rc, platform::lastPathComponent(databasePath));
      return;
    }
    platform::sleepFor(0.002);
  }
}

DizCheckpointsHeldOff::~DizCheckpointsHeldOff() {
  if (held_)
    static_cast<void>(held_->pMethods->xShmLock(held_, kCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE));
}
