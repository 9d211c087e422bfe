#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizFolderWatchInternal.h is internal to the store and its extensions"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A watch on one folder: a thread of its own waits for inotify's word of the events asked for and
// hands each batch read to the handler, on that thread. A batch with `overflowed` set lost events
// (a full queue): any name may have been touched. Destroying the watch stops the thread (joined);
// it must not be destroyed on that thread.
class DizFolderWatch {
 public:
  struct Event {
    std::uint32_t mask = 0;
    std::string name;  // empty for an event of the folder itself
  };
  struct Batch {
    std::vector<Event> events;
    bool overflowed = false;
  };
  using Handler = std::function<void(const Batch&)>;

  // Null, with errno telling why, when the folder cannot be watched. `events` is an inotify mask.
  static std::unique_ptr<DizFolderWatch> start(const std::string& folder, std::uint32_t events, Handler handler);

  ~DizFolderWatch();
  DizFolderWatch(const DizFolderWatch&) = delete;
  DizFolderWatch& operator=(const DizFolderWatch&) = delete;

 private:
  DizFolderWatch(int inotifyFd, int stopFd, Handler handler);
  void run();

  const int inotifyFd_;
  const int stopFd_;
  const Handler handler_;
  std::thread thread_;
};
