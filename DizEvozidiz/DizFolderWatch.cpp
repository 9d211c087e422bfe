#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizFolderWatchInternal.h"

// The thread that serves every watch without a wait of its own: it waits on an epoll set of their
// inotify descriptors and hands each one's events to its handler. Never destroyed: one whose wait
// failed ends its thread and is left (a later watch gets a new one), and one of the parent in a
// forked child (which has no thread) is forgotten.
class DizFolderWatchThread {
 public:
  // The thread serving new watches, made where there is none; null, with errno set, where it
  // cannot be made.
  static DizFolderWatchThread* current() {
    // A forked child keeps only the thread that forked: the parent's serving thread is not there.
    [[maybe_unused]] static const int forkHandler =
        ::pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });
    platform::MutexLock lock(madeMutex);
    if (forked.exchange(false, std::memory_order_relaxed)) made = nullptr;
    if (made && !made->hasEnded()) return made;
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return nullptr;
    if (made) left.push_back(made);  // kept where it can be reached, as it is never freed
    made = new DizFolderWatchThread(epollFd);
    return made;
  }

  // Adds `watch`, whose inotify descriptor is `fd`; false, with errno set, where it cannot be.
  bool add(DizFolderWatch& watch, int fd) {
    platform::MutexLock lock(mutex_);
    const std::uint64_t id = nextId_++;
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (ended_) {
      errno = EIO;
      return false;
    }
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watches_.emplace(id, &watch);
    watch.shared_ = this;
    watch.sharedId_ = id;
    return true;
  }

  // Takes `watch` away: once this returns, the thread never calls into it again (events it is
  // handling for it right now are waited for). Not on the thread while it handles that watch.
  void remove(DizFolderWatch& watch, int fd) {
    platform::MutexLock lock(mutex_);
    watches_.erase(watch.sharedId_);
    static_cast<void>(::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr));
    while (handlingId_ == watch.sharedId_) handled_.wait(mutex_);
  }

 private:
  explicit DizFolderWatchThread(int epollFd) : epollFd_(epollFd) {
    // It reads only what this object owns, which is never freed.
    std::thread([this] { run(); }).detach();
  }

  bool hasEnded() {
    platform::MutexLock lock(mutex_);
    return ended_;
  }

  // The watch numbered `id` is being handled (null where it has gone): until done() it stays.
  DizFolderWatch* take(std::uint64_t id) {
    platform::MutexLock lock(mutex_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return nullptr;
    handlingId_ = id;
    return found->second;
  }
  void done() {
    {
      platform::MutexLock lock(mutex_);
      handlingId_ = 0;
    }
    handled_.notifyAll();
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      const int ready = ::epoll_wait(epollFd_, events, 16, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return endEveryWatch(errno);
      for (int i = 0; i < ready; ++i) {
        DizFolderWatch* watch = take(events[i].data.u64);
        if (!watch) continue;
        {
          platform::MutexLock lock(watch->handling_);
          watch->handleWaiting();
        }
        done();
      }
    }
  }

  // The wait failed: every watch it served hears nothing any more and is told, and new watches go
  // to a thread made anew.
  void endEveryWatch(int error) {
    std::vector<std::uint64_t> ids;
    {
      platform::MutexLock lock(mutex_);
      ended_ = true;
      for (const auto& [id, watch] : watches_) ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
      if (DizFolderWatch* watch = take(id)) watch->endAfterFailedWait(error);
      done();
    }
  }

  static inline platform::Mutex madeMutex;
  static inline DizFolderWatchThread* made ZORVEL_GUARDED_BY(madeMutex) = nullptr;
  static inline std::vector<DizFolderWatchThread*> left ZORVEL_GUARDED_BY(madeMutex);
  static inline std::atomic<bool> forked{false};

  const int epollFd_;
  platform::Mutex mutex_;
  std::unordered_map<std::uint64_t, DizFolderWatch*> watches_ ZORVEL_GUARDED_BY(mutex_);
  std::uint64_t nextId_ ZORVEL_GUARDED_BY(mutex_) = 1;
  // The watch the thread is handling now (0: none), which remove() waits for.
  std::uint64_t handlingId_ ZORVEL_GUARDED_BY(mutex_) = 0;
  platform::ConditionVariable handled_;
  bool ended_ ZORVEL_GUARDED_BY(mutex_) = false;
};

std::unique_ptr<DizFolderWatch> DizFolderWatch::start(const std::string& folder, std::uint32_t events, Handler handler,
                                                      Ended ended, Wait wait) {
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int stopFd = wait ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  const int folderWd = inotifyFd < 0 ? -1 : ::inotify_add_watch(inotifyFd, folder.c_str(), events);
  if (inotifyFd < 0 || (wait && stopFd < 0) || folderWd < 0) {
    const int error = errno;
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    errno = error;
    return nullptr;
  }
  std::unique_ptr<DizFolderWatch> watch(new DizFolderWatch(folder, inotifyFd, folderWd, events, stopFd,
                                                           std::move(handler), std::move(ended), std::move(wait)));
  if (watch->wait_) {
    // The thread reads only what the object owns and is joined before any of it goes.
    watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
    return watch;
  }
  DizFolderWatchThread* thread = DizFolderWatchThread::current();
  if (!thread || !thread->add(*watch, inotifyFd)) return nullptr;  // errno says why; the destructor closes
  return watch;
}

DizFolderWatch::DizFolderWatch(std::string folder, int inotifyFd, int folderWd, std::uint32_t folderEvents, int stopFd,
                               Handler handler, Ended ended, Wait wait)
    : folder_(std::move(folder)),
      inotifyFd_(inotifyFd),
      folderWd_(folderWd),
      folderEvents_(folderEvents),
      stopFd_(stopFd),
      handler_(std::move(handler)),
      ended_(std::move(ended)),
      wait_(std::move(wait)) {}

DizFolderWatch::~DizFolderWatch() {
  const int error = errno;  // a failed start() says why through errno
  if (shared_) shared_->remove(*this, inotifyFd_);
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  errno = error;
}

void DizFolderWatch::drain(const std::function<void()>& whileHeld) {
  platform::MutexLock lock(handling_);
  if (running_.load(std::memory_order_acquire)) handleWaiting();
  if (whileHeld) whileHeld();
}

bool DizFolderWatch::watchFile(const std::string& name, std::uint32_t events) {
  platform::MutexLock lock(handling_);
  fileName_ = name;
  fileEvents_ = events;
  return watchFileAtName();
}

bool DizFolderWatch::watchFileAtName() {
  if (fileName_.empty() || fileByName_) return true;
  const std::string path = folder_ + "/" + fileName_;
  // IN_DONT_FOLLOW: a link put at the name is heard as the folder's entry, never the file it names.
  const int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), fileEvents_ | IN_DONT_FOLLOW);
  const int error = errno;
  // The file watched before (where another took its name) is heard no more.
  if (fileWd_ >= 0 && fileWd_ != wd) static_cast<void>(::inotify_rm_watch(inotifyFd_, fileWd_));
  fileWd_ = wd;
  if (wd >= 0 || error == ENOENT) return true;  // none has the name now: heard once one is put there
  // The file cannot be watched on its own: the folder's events name it instead.
  if (::inotify_add_watch(inotifyFd_, folder_.c_str(), folderEvents_ | fileEvents_) < 0) return false;
  fileByName_ = true;
  return true;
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
      std::string name = event->len > 0 ? std::string(event->name) : std::string();
      const bool namesFile = !fileName_.empty() && event->wd == folderWd_ && name == fileName_;
      // A watch taken away (the file's, replaced) says so last: nothing of it follows.
      if (event->mask & IN_IGNORED && event->wd != folderWd_) continue;
      const bool ofFile = (fileWd_ >= 0 && event->wd == fileWd_) || (fileByName_ && namesFile);
      // Another file put at the name (or lost events, which may have put one) is heard from here on.
      if ((namesFile && (event->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))) ||
          (event->mask & IN_Q_OVERFLOW))
        if (!watchFileAtName() && running_.exchange(false, std::memory_order_acq_rel)) {
          // The file at the name cannot be heard: the watch ends as for a failed wait, and says so.
          const int error = errno;
          DIZ_DB_LOG_ERROR("%@: The file %@ in the watched folder %@ cannot be heard: %s", fileName_, folder_,
                           std::strerror(error));
          if (ended_) ended_(error);
        }
      batch.events.push_back({event->mask, std::move(name), ofFile});
    }
    handler_(batch);
  }
}

void DizFolderWatch::endAfterFailedWait(int error) {
  {
    // No drain hands events on after this: what they are waiting for is not heard any more.
    platform::MutexLock lock(handling_);
    // (Ended already where the file at the name could not be heard: told once.)
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  }
  DIZ_DB_LOG_ERROR("%@: The watch on the folder %@ stopped: waiting for its events failed: %s", folder_,
                   std::strerror(error));
  if (ended_) ended_(error);
}

void DizFolderWatch::run() {
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (wait_(fds, 2) < 0) {
      if (errno == EINTR) continue;
      return endAfterFailedWait(errno);
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      platform::MutexLock lock(handling_);
      handleWaiting();
    }
  }
}
