#pragma once

// DizEvozidizCrossProcessNotification: tells other processes that share a database file that this
// process has committed, and tells this process when another one has. It keeps nothing in the
// database. After every read-write transaction that went through at least one row hook it posts the
// channel; every process listening on the same channel hears the post, ignores its own, and for a
// post of another process posts DizEvozidizModifiedExternallyNotification on the default
// notification centre (object: the registered database), on the main queue.
//
// The channel: a folder named
//   "org.zorvel.DizEvozidiz.DizEvozidizModifiedExternally.<identifier>"
// in the user's runtime folder ($XDG_RUNTIME_DIR; without it, "zorvel-runtime-<uid>" in the
// temporary folder, made private to the user). Characters of the identifier other than letters,
// digits, '.', '-' and '_' are written as %XX. A post writes and closes the file named by the
// poster's process identifier (its "state"), in that folder; listeners watch the folder with
// inotify and read the poster from the name of the file that was closed, so two posts at once
// never hide each other's sender. Processes that are to hear each other use the same identifier.
//
// Failure: a channel that cannot be opened (no runtime folder, a folder owned by someone else or
// open to others, an identifier too long for a file name, no inotify) leaves the process not
// listening, which is logged; posts then go nowhere. A failed post is logged and otherwise
// unnoticed: the commit stands. Lost inotify events (a queue overflow) are announced as one
// external change from process 0, so a listener may refresh without need but never misses one.
//
// Threads: the extension's methods may be called from any thread. Listening runs a thread of its
// own per started extension, which only queues the handler on the main queue; the handler holds the
// extension weakly. Posts are made on the committing connection's queue right after the commit.
// The connection and transaction parts run on their database connection's queue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// Posted on the main queue when another process committed to a database registered with this
// extension; object: that database (null once it is gone). No user info.
inline constexpr std::string_view DizEvozidizModifiedExternallyNotification =
    "DizEvozidizModifiedExternallyNotification";

class DizEvozidizCrossProcessNotification;
using DizEvozidizCrossProcessNotificationPtr = std::shared_ptr<DizEvozidizCrossProcessNotification>;

class DizEvozidizCrossProcessNotification : public DizEvozidizExtension {
  DIZ_EXTENSION_CLASS(DizEvozidizCrossProcessNotification, DizEvozidizExtension)

 public:
  // The channel name's prefix, the same in every process that shares notifications.
  static constexpr std::string_view kChannelPrefix = "org.zorvel.DizEvozidiz.DizEvozidizModifiedExternally.";

  static DizEvozidizCrossProcessNotificationPtr make(std::string identifier);
  ~DizEvozidizCrossProcessNotification() override;

  std::string identifier() const;
  // Takes effect at the next start().
  void setIdentifier(std::string identifier);
  // kChannelPrefix followed by the identifier.
  std::string channel() const;
  // The folder the channel lives in, as start() would open it; empty when there is none.
  static std::string channelFolder(std::string_view channel);

  // This process's identifier as the channel carries it (read once per process).
  static std::uint64_t processIdentifier();

  // Stops, then opens the channel and listens (logging "register: <channel>"). False when the
  // channel could not be opened (logged): the process is then not listening.
  [[nodiscard]] bool start();
  // Stops listening; nothing when not listening.
  void stop();
  bool isListening() const;
  // Stamps the channel with this process's identifier and posts it. False (logged) when there is
  // no channel or the post failed; a commit whose post fails logs that it went unannounced.
  [[nodiscard]] bool notifyChanged();

  // ---- Store calls ----
  // The store keeps no tables or values for it, so there is nothing to drop.
  bool isPersistent() const override { return false; }
  static void dropTablesForRegisteredName(const std::string&, DizEvozidizReadWriteTransaction&, bool) {}
  static std::vector<std::string> previousClassNames() { return {}; }
  // Starts listening.
  void didRegisterExtension() override;
  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override;

 protected:
  explicit DizEvozidizCrossProcessNotification(std::string identifier);

 private:
  class Channel;  // the folder and its watcher (DizEvozidizCrossProcessNotification.cpp)
  // Runs on the main queue for a post of process `poster`.
  void handlePost(std::uint64_t poster);

  mutable platform::Mutex mutex_;
  std::string identifier_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<Channel> channel_ ZORVEL_GUARDED_BY(mutex_);
};

class DizEvozidizCrossProcessNotificationTransaction;

// The extension's part of one database connection: holds the extension and nothing else; it has
// no changesets and no memory to flush.
class DizEvozidizCrossProcessNotificationConnection
    : public DizEvozidizExtensionConnectionWith<DizEvozidizCrossProcessNotificationConnection,
                                                DizEvozidizCrossProcessNotification,
                                                DizEvozidizCrossProcessNotificationTransaction> {
  DIZ_EXTENSION_CLASS(DizEvozidizCrossProcessNotificationConnection, DizEvozidizExtensionConnection)

 public:
  const DizEvozidizCrossProcessNotificationPtr& parent() const { return owner(); }

 protected:
  using DizEvozidizExtensionConnectionWith::DizEvozidizExtensionConnectionWith;
};

// The extension's part of one transaction: notes whether any row hook ran, and posts the channel
// after a commit that changed something. A rolled-back transaction posts nothing.
// Threads: the connection's queue, inside its transaction.
class DizEvozidizCrossProcessNotificationTransaction
    : public DizEvozidizExtensionPart<DizEvozidizCrossProcessNotificationTransaction, DizEvozidizExtensionTransaction,
                                      DizEvozidizCrossProcessNotificationConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizCrossProcessNotificationTransaction, DizEvozidizExtensionTransaction)

 public:
  bool anyChange() const { return anyChange_; }

  bool createIfNeeded() override { return true; }
  bool prepareIfNeeded() override { return true; }
  void didCommitTransaction() override;
  void didRollbackTransaction() override;

  DIZ_ROW_DID_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

 protected:
  using DizEvozidizExtensionPart::DizEvozidizExtensionPart;

 private:
  bool anyChange_ = false;
};
