#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizFolderWatchInternal.h is internal to the store and its extensions"
#endif

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// A watch on one folder: inotify's word of the events asked for is waited for on a thread, which
// hands each batch read to the handler. One thread serves every watch of the process (started with
// the first, and made again in a forked child): a thread of each watch's own would cost every
// opening of a store a thread's start and join. A handler therefore returns promptly and never
// waits for another watch. A batch with `overflowed` set lost events (a full queue): any name may
// have been touched. drain() hands what inotify holds at that moment to the handler on the calling
// thread instead: a caller that must know of every change made before some moment asks it then (the
// kernel queues an event before the call that made the change returns). The handler runs for one
// batch at a time, on whichever thread, never two at once.
//
// When the thread's wait fails (anything but an interrupted call), the failure is logged, `ended`
// is called once on the thread with errno's value, and the watch hears nothing from then on
// (isRunning() false); a watch started later gets a thread anew. Once the destructor returns, the
// handler is never called again (one running on the thread is waited for); the watch must not be
// destroyed on that thread while its own handler runs, nor from that handler.
class DizFolderWatchThread;

class DizFolderWatch {
 public:
  struct Event {
    std::uint32_t mask = 0;
    std::string name;     // empty for an event of the folder itself, or of the file watched
    bool ofFile = false;  // an event of the file watched (watchFile)
  };
  struct Batch {
    std::vector<Event> events;
    bool overflowed = false;
  };
  using Handler = std::function<void(const Batch&)>;
  using Ended = std::function<void(int error)>;
  // Given, the watch waits on a thread of its own, by `wait`, for inotify's descriptor or the stop
  // (poll(2)'s contract; a test gives one that fails).
  using Wait = std::function<int(pollfd* fds, nfds_t count)>;

  // Null, with errno telling why, when the folder cannot be watched. `events` is an inotify mask.
  static std::unique_ptr<DizFolderWatch> start(const std::string& folder, std::uint32_t events, Handler handler,
                                               Ended ended = {}, Wait wait = {});

  ~DizFolderWatch();
  DizFolderWatch(const DizFolderWatch&) = delete;
  DizFolderWatch& operator=(const DizFolderWatch&) = delete;

  // Any thread but the handler's: hands every event inotify holds now to the handler, on this thread
  // (after a batch the thread is handling meanwhile), then calls `whileHeld` before any later event
  // is handled. What the handler learns and `whileHeld` sets are thus ordered with every event. Does
  // nothing but call `whileHeld` once the thread ended on a failure (nothing is heard then).
  void drain(const std::function<void()>& whileHeld = {});
  // Whether the watch still hears its folder (false once its thread ended on a failure).
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  // Also hears the file the folder names `name` by, for `events` (an inotify mask), whichever file
  // that is: its events come with `ofFile` set, before any later one. Put at that name (created or
  // moved there), another file is heard from the event on, and the one it took the place of no
  // more; none while no file has the name. Where the file cannot be watched on its own (no watch
  // left), the folder is asked for `events` too and those naming the file come with `ofFile` set,
  // as do the folder's events naming it from then on. False, with errno set, where neither can be;
  // where neither can be for a file put at the name later, the watch ends as for a failed wait
  // (`ended` told, on whichever thread reads the event). Any thread but the handler's.
  bool watchFile(const std::string& name, std::uint32_t events) ZORVEL_EXCLUDES(handling_);

 private:
  friend class DizFolderWatchThread;

  DizFolderWatch(std::string folder, int inotifyFd, int folderWd, std::uint32_t folderEvents, int stopFd,
                 Handler handler, Ended ended, Wait wait);
  // The thread of its own, given a wait: waits until stopped, or until the wait fails.
  void run();
  // Reads and hands to the handler every event waiting, until none is left.
  void handleWaiting() ZORVEL_REQUIRES(handling_);
  // The wait for the events failed with `error`: nothing is heard from now on, and `ended` is told.
  void endAfterFailedWait(int error) ZORVEL_EXCLUDES(handling_);
  // Watches whatever file has the name watched now, in place of the one watched before (none where
  // no file has it); falls back on the folder's events where it cannot. False, errno set, where
  // neither can be.
  bool watchFileAtName() ZORVEL_REQUIRES(handling_);

  const std::string folder_;
  const int inotifyFd_;
  const int folderWd_;
  const std::uint32_t folderEvents_;
  const int stopFd_;  // -1 on the shared thread
  const Handler handler_;
  const Ended ended_;
  const Wait wait_;
  std::atomic<bool> running_{true};
  // Held while events are read and handled, by the thread or a drain.
  platform::Mutex handling_;
  // The file watched (watchFile): its name in the folder, the events asked for, the inotify watch
  // of the file that has the name now (-1: none), and whether the folder is asked for them instead.
  std::string fileName_ ZORVEL_GUARDED_BY(handling_);
  std::uint32_t fileEvents_ ZORVEL_GUARDED_BY(handling_) = 0;
  int fileWd_ ZORVEL_GUARDED_BY(handling_) = -1;
  bool fileByName_ ZORVEL_GUARDED_BY(handling_) = false;
  // The shared thread serving the watch and its number there (null where it has a thread of its own).
  DizFolderWatchThread* shared_ = nullptr;
  std::uint64_t sharedId_ = 0;
  std::thread thread_;
};
