#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizFolderWatchInternal.h"

std::unique_ptr<DizFolderWatch> DizFolderWatch::start(const std::string& folder, std::uint32_t events, Handler handler,
                                                      Ended ended, Wait wait) {
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd < 0 || stopFd < 0 || ::inotify_add_watch(inotifyFd, folder.c_str(), events) < 0) {
    const int error = errno;
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    errno = error;
    return nullptr;
  }
  if (!wait) wait = [](pollfd* fds, nfds_t count) { return ::poll(fds, count, -1); };
  return std::unique_ptr<DizFolderWatch>(
      new DizFolderWatch(folder, inotifyFd, stopFd, std::move(handler), std::move(ended), std::move(wait)));
}

DizFolderWatch::DizFolderWatch(std::string folder, int inotifyFd, int stopFd, Handler handler, Ended ended, Wait wait)
    : folder_(std::move(folder)),
      inotifyFd_(inotifyFd),
      stopFd_(stopFd),
      handler_(std::move(handler)),
      ended_(std::move(ended)),
      wait_(std::move(wait)) {
  // The thread reads only what the object owns and is joined before any of it goes.
  thread_ = std::thread([this] { run(); });
}

DizFolderWatch::~DizFolderWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void DizFolderWatch::drain(const std::function<void()>& whileHeld) {
  platform::MutexLock lock(handling_);
  if (running_.load(std::memory_order_acquire)) handleWaiting();
  if (whileHeld) whileHeld();
}

void DizFolderWatch::handleWaiting() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return;  // nothing left (EAGAIN), or nothing that can be read
    Batch batch;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) batch.overflowed = true;
      // The name is padded with NULs up to its length.
      batch.events.push_back({event->mask, event->len > 0 ? std::string(event->name) : std::string()});
    }
    handler_(batch);
  }
}

void DizFolderWatch::run() {
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (wait_(fds, 2) < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      {
        // No drain hands events on after this: what they are waiting for is not heard any more.
        platform::MutexLock lock(handling_);
        running_.store(false, std::memory_order_release);
      }
      DIZ_DB_LOG_ERROR("%@: The watch on the folder %@ stopped: waiting for its events failed: %s", folder_,
                       std::strerror(error));
      if (ended_) ended_(error);
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      platform::MutexLock lock(handling_);
      handleWaiting();
    }
  }
}
