#pragma once

// ZRVUserNotificationStore: what the notification transport keeps of its two lists between runs,
// in one file in the application's data folder, shared with the notifier program that shows a
// notification while the application is closed (zorvel-notifier, started by a systemd user timer).
//
// Files, all beside each other:
//   Notifications.json          the lists: {"version": 1, "scheduled": [...], "delivered": [...]},
//                               each entry a notification's properties (the delivery date as
//                               seconds since 2001-01-01 UTC, kept exactly), a delivered one also
//                               "desktop": {"id": ..., "service": "..."} where the application
//                               showed it (Lists::onDesktop; a malformed one is left out), and "missedSince"
//                               while notifications that came due after that date may still have
//                               to be shown (see Lists), and "damagedWhileClosed" while the user has
//                               not been told of a damaged lists file. Replaced whole and atomically
//                               on every write.
//   Notifications.json.shown    what the notifier showed while the application was closed:
//                               {"version": 1, "shown": [...]}, entries as in the lists. It
//                               outlives a damaged lists file, so that what was shown is not shown
//                               again; the application drops what its delivery mark covers.
//                               Replaced whole and atomically; no file when empty.
//   Notifications.json.lock     held exclusively (flock) around every read-modify-write, by the
//                               application and by the notifier alike
//   Notifications.json.running  held exclusively by the running application for as long as its
//                               transport lives; the notifier shows nothing while it is held (the
//                               running application delivers), and the kernel lets it go when the
//                               application ends in any way. It also holds the application's
//                               delivery mark (DeliveryMark): one line of kMarkSize bytes, written
//                               in place, so that it is kept where no file can be replaced (a
//                               full disk).
//
// Failures: a missing file reads as two empty lists. A file that is not one of ours (not JSON, a
// wrong shape) is moved aside to "Notifications.json.corrupt", logged, and read as empty lists
// (origin DamagedFile): the next write starts afresh without losing the damaged copy. A damaged
// record of shown notifications is logged and read as empty. A file that cannot be read or
// written gives an error that names it.
//
// Threads: an object is used by one thread at a time; the locks order the processes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/notifications/ZRVUserNotification.h"
#include "platform/runtime/error.h"

class ZRVUserNotificationStore {
 public:
  using Notifications = std::vector<ZRVUserNotificationPtr>;
  // Where a delivered notification is on the desktop: the id the notification service answered,
  // and which running service answered it (ZRVUserNotificationTransportFreedesktop), which alone
  // knows the id.
  struct OnDesktop {
    std::uint32_t id = 0;
    std::string service;
    bool operator==(const OnDesktop&) const = default;
  };
  struct Lists {
    Notifications scheduled;
    Notifications delivered;  // oldest first; every entry flagged delivered
    // By identifier: where the delivered notifications the application showed are on the desktop.
    std::map<std::string, OnDesktop> onDesktop;
    // Set when the lists were lost (see the transport): notifications that came due after this
    // date may have been shown to no one, and the application has not yet scheduled them again.
    std::optional<platform::Date> missedSince;
    // Where read() found the lists.
    enum class Origin { File, NoFile, DamagedFile };
    Origin origin = Origin::File;
    // The lists file was found damaged while the application was closed and set aside, and the
    // user has not been told yet (see the transport): kept with the lists until then.
    struct DamagedWhileClosed {
      std::filesystem::path aside;          // where it was set aside
      std::optional<platform::Date> since;  // the notifications due after this may have been missed
      platform::Date foundAt;               // the start that found it so
      std::optional<std::uint64_t> missed;  // how many of those were scheduled again (none: not known)
      bool operator==(const DamagedWhileClosed&) const = default;
    };
    std::optional<DamagedWhileClosed> damagedWhileClosed;
  };

  // What the running application keeps in its running lock's file.
  struct DeliveryMark {
    // Every notification that came due up to this date was shown (or handed to the notification
    // service) by the application.
    platform::Date deliveredUntil;
    // The lists file lags behind the application's lists: its last write failed.
    bool listsBehind = false;
  };

  static constexpr std::string_view kFileName = "Notifications.json";
  // The length of the delivery mark's line.
  static constexpr std::size_t kMarkSize = 48;

  // An exclusive lock on a file, released when the object goes (or the process ends).
  class FileLock {
   public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int fd() const { return fd_; }

   private:
    int fd_;
  };

  // The store of the lists file in `folder` (not created here).
  static ZRVUserNotificationStore inFolder(const std::filesystem::path& folder);
  explicit ZRVUserNotificationStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  // Where read() sets a damaged lists file aside ("Notifications.json.corrupt").
  std::filesystem::path damagedCopyFile() const;

  // Waits for the read-modify-write lock; null, with `error`, when its file cannot be opened.
  [[nodiscard]] std::unique_ptr<FileLock> lock(platform::ErrorPtr* error = nullptr) const;
  // Takes the running application's lock without waiting; null when another process (or another
  // transport of this one) holds it, or when its file cannot be opened (then with `error`). The
  // file is made long enough for the delivery mark, so that writing the mark later takes no room.
  [[nodiscard]] std::unique_ptr<FileLock> claimRunning(platform::ErrorPtr* error = nullptr) const;
  // Whether a running application holds its lock now.
  bool isApplicationRunning() const;

  // The lists (see above for a missing or damaged file); none, with `error`, when the file is
  // there and cannot be read. Call with the lock held when the lists are written back afterwards.
  [[nodiscard]] std::optional<Lists> read(platform::ErrorPtr* error = nullptr) const;
  // Writes the lists (their origin aside).
  [[nodiscard]] bool write(const Lists& lists, platform::ErrorPtr* error = nullptr) const;
  // The events (their uuids) the lists file schedules a notification of: they were there. Only
  // reads (without the lock): a missing, unreadable or damaged file schedules none.
  std::set<std::string> scheduledEvents() const;

  // The notifications the notifier showed (see above; empty when there is no record, or a damaged
  // one); none, with `error`, when the record is there and cannot be read. Under the lock.
  [[nodiscard]] std::optional<Notifications> readShown(platform::ErrorPtr* error = nullptr) const;
  // Replaces the record (removes it when `shown` is empty). Under the lock.
  [[nodiscard]] bool writeShown(const Notifications& shown, platform::ErrorPtr* error = nullptr) const;

  // The delivery mark in the running lock's file (held by this process); none when no run has
  // left one.
  std::optional<DeliveryMark> readMark(const FileLock& running) const;
  // Writes the mark in place over the one before.
  [[nodiscard]] bool writeMark(const FileLock& running, const DeliveryMark& mark,
                               platform::ErrorPtr* error = nullptr) const;

 private:
  std::filesystem::path file_;
};
