#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "DizEvozidiz/DizFolderWatchInternal.h"

std::unique_ptr<DizFolderWatch> DizFolderWatch::start(const std::string& folder, std::uint32_t events,
                                                      Handler handler) {
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd < 0 || stopFd < 0 || ::inotify_add_watch(inotifyFd, folder.c_str(), events) < 0) {
    const int error = errno;
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<DizFolderWatch>(new DizFolderWatch(inotifyFd, stopFd, std::move(handler)));
}

DizFolderWatch::DizFolderWatch(int inotifyFd, int stopFd, Handler handler)
    : inotifyFd_(inotifyFd), stopFd_(stopFd), handler_(std::move(handler)) {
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

void DizFolderWatch::run() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
    if (length <= 0) continue;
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
