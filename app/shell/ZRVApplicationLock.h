#pragma once

// ZRVApplicationLock: the running application's hold on its data folder, so that one Zorvel
// application at a time works on one data folder, whichever session (and session bus) each runs
// in: the open editor, its draft and the edit a run left open are the application's own, and a
// second application on the same folder would take them for its own.
//
// It is an exclusive lock (flock) on "Zorvel.lock" in the data folder, held from the moment it is
// taken for as long as the object lives; the kernel lets it go when the process ends in any way,
// kill -9 included. The descriptor is closed on exec, so no program started from the application
// holds it on. Only the application takes it: the notifier, SQLite's shell and the store's other
// processes never ask for it, and it is no lock on the data file (SQLite's locks there are left to
// the store).
//
// The file is made where it is missing (empty; it holds nothing), and opened read-only where it
// cannot be written: a lock needs no write. Its name is no data file's, nor one of the names kept
// beside the data file.
//
// Threads: any; an object is used by one thread at a time.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class ZRVApplicationLock {
 public:
  static constexpr std::string_view kFileName = "Zorvel.lock";

  // What take() found.
  struct Attempt {
    // The lock, held; null when it was not taken.
    std::unique_ptr<ZRVApplicationLock> lock;
    // Another open file (another process, as a rule) holds it now.
    bool heldElsewhere = false;
    // Why it could not be asked for (the file could not be made or opened, the file system keeps no
    // locks); empty when it was taken or is held elsewhere.
    std::string failure;
  };

  // The lock's file in the data folder `folder`.
  static std::filesystem::path fileIn(const std::filesystem::path& folder);
  // Takes the lock of the data folder `folder` (which must exist) without waiting.
  [[nodiscard]] static Attempt take(const std::filesystem::path& folder);

  ~ZRVApplicationLock();
  ZRVApplicationLock(const ZRVApplicationLock&) = delete;
  ZRVApplicationLock& operator=(const ZRVApplicationLock&) = delete;

 private:
  explicit ZRVApplicationLock(int fd) : fd_(fd) {}
  int fd_;
};
