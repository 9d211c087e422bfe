/*
 * Lets processes that share a store tell each other of commits through a per-user folder named
 * after the channel. Each write transaction notes whether any row hook ran, and after its commit
 * notifyChanged writes this process's file in that folder, named by its process id. Every
 * listening process watches the folder with inotify, so each closed write yields the poster's id.
 * A process drops its own posts and turns the rest into DizEvozidizModifiedExternallyNotification
 * on the main queue. start() must have opened the channel before posts are sent or heard; stop()
 * and the destructor close it.
 */
#include "DizEvozidiz/Extensions/CrossProcessNotification/DizEvozidizCrossProcessNotification.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizFolderWatchInternal.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"
#include "platform/services/notification_center.h"
#include "platform/system/console.h"
#include "platform/system/process.h"
#include "platform/system/text.h"

namespace {

constexpr const char* kLogFile =
    "DizEvozidiz/Extensions/CrossProcessNotification/DizEvozidizCrossProcessNotification.cpp";

// A folder that is ours alone: a real folder (no link), owned by this user, closed to others.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // lstat reports a link itself rather than its target, so a link to a folder fails S_ISDIR;
  // (st_mode & 077) == 0 means group and others have no permission bits at all.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The user's runtime folder, or a private one in the temporary folder; empty when neither can be had.
std::string runtimeFolder() {
  auto runtime = platform::ProcessInfo::environmentValue("XDG_RUNTIME_DIR");
  // Only an absolute runtime path is taken; an empty or relative value falls back to the temporary
  // folder.
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') return *runtime;
  std::string base = platform::ProcessInfo::environmentValue("TMPDIR").value_or("");
  if (base.empty() || base[0] != '/') base = "/tmp";
  // For example, with effective user 1000 and no usable TMPDIR, this gives
  // /tmp/zorvel-runtime-1000.
  std::string folder = base + "/zorvel-runtime-" + std::to_string(::geteuid());
  // EEXIST is accepted because the folder outlives each run; the existing folder's owner and mode
  // are judged by the check below, not by this mkdir.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else's folder, or one others may write to, must not carry our posts.
  return isPrivateFolder(folder) ? folder : std::string();
}

// The poster named by a file of the channel; nullopt for any other name.
std::optional<std::uint64_t> posterOf(std::string_view name) {
  std::uint64_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // from_chars stops at the first non-digit, so the end check rejects names such as "123.tmp", and
  // a number too big for 64 bits is an error; "123" yields 123.
  if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

}  // namespace

// ---- The channel ----

// The channel's folder and, while listening, an inotify watch on it served by a thread of its own.
// Destroying it stops the thread (joined); it must not be destroyed on that thread, which never
// holds it.
class DizEvozidizCrossProcessNotification::Channel {
 public:
  using Handler = std::function<void(std::uint64_t poster)>;

  // Null (logged) when the folder or the watch cannot be had.
  static std::shared_ptr<Channel> open(const std::string& channel, Handler handler) {
    // Empty when there is no private runtime folder, or when the encoded channel name is longer
    // than NAME_MAX.
    std::string folder = channelFolder(channel);
    if (folder.empty()) {
      DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: No private runtime folder for the channel %@", channel);
      return nullptr;
    }
    // The folder may already exist from an earlier listener or another process of this user; its
    // owner and mode are checked next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: Cannot make the channel folder %@: %s", folder, std::strerror(errno));
      return nullptr;
    }
    if (!isPrivateFolder(folder)) {
      DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: The channel folder %@ is not this user's alone", folder);
      return nullptr;
    }
    // IN_ONLYDIR and IN_DONT_FOLLOW make the watch fail if the path is no longer a real folder.
    // Only IN_CLOSE_WRITE is watched, so a post is seen once its writer closes the file, not while
    // it is half written.
    auto watch = DizFolderWatch::start(folder, IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW,
                                       [handler = std::move(handler)](const DizFolderWatch::Batch& batch) {
                                         for (const auto& event : batch.events) {
                                           // An overflow means events were lost and their posters
                                           // are unknown, so it is reported as poster 0. That way
                                           // the listener still hears that something changed.
                                           if (event.mask & IN_Q_OVERFLOW) {
                                             handler(0);
                                           } else if (event.mask & IN_CLOSE_WRITE) {
                                             // Files whose names are not plain decimal numbers are
                                             // ignored.
                                             if (auto poster = posterOf(event.name)) handler(*poster);
                                           }
                                         }
                                       });
    if (!watch) {
      DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: Cannot watch the channel folder %@: %s", folder,
                 std::strerror(errno));
      return nullptr;
    }
    return std::shared_ptr<Channel>(new Channel(std::move(folder), std::move(watch)));
  }

  ~Channel() {
    // The watch is released first, so its thread has stopped delivering before this process's file
    // is removed.
    watch_.reset();
    // This process's file goes with its listening, so the folder does not fill up with the files of
    // processes long gone (a later post makes it again).
    ::unlink((folder_ + "/" + std::to_string(processIdentifier())).c_str());
  }

  // Writes and closes this process's file of the channel.
  bool post(std::uint64_t poster) const {
    std::string path = folder_ + "/" + std::to_string(poster);
    // O_NOFOLLOW refuses a link placed at the path. O_TRUNC lets every post rewrite the same file,
    // so repeated posts keep one file per poster. Mode 0600 keeps it to this user.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: Cannot post the channel %@: %s", path, std::strerror(errno));
      return false;
    }
    std::string state = std::to_string(poster) + "\n";
    // A short write fails the post, and so does a failing close below.
    bool ok = ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
    if (::close(fd) != 0) ok = false;
    if (!ok) DIZ_LOG_IN(kDizLogFlagError, kLogFile, "%@: Cannot post the channel %@: %s", path, std::strerror(errno));
    return ok;
  }

 private:
  Channel(std::string folder, std::unique_ptr<DizFolderWatch> watch)
      : folder_(std::move(folder)), watch_(std::move(watch)) {}

  // Fixed for the channel's life; a changed identifier only takes effect through a new Channel
  // made by start().
  const std::string folder_;
  std::unique_ptr<DizFolderWatch> watch_;
};

// ---- Extension ----

DizEvozidizCrossProcessNotification::DizEvozidizCrossProcessNotification(std::string identifier)
    : identifier_(std::move(identifier)) {}

DizEvozidizCrossProcessNotificationPtr DizEvozidizCrossProcessNotification::make(std::string identifier) {
  return platform::make<DizEvozidizCrossProcessNotification>(std::move(identifier));
}

DizEvozidizCrossProcessNotification::~DizEvozidizCrossProcessNotification() {
  platform::consoleLog("DEALLOC!");
  // Releasing the channel stops its watcher's thread and removes this process's file from the
  // folder.
  stop();
}

std::string DizEvozidizCrossProcessNotification::identifier() const {
  platform::MutexLock lock(mutex_);
  return identifier_;
}

void DizEvozidizCrossProcessNotification::setIdentifier(std::string identifier) {
  platform::MutexLock lock(mutex_);
  // The open channel is not changed; the new identifier names the channel at the next start().
  identifier_ = std::move(identifier);
}

std::string DizEvozidizCrossProcessNotification::channel() const { return std::string(kChannelPrefix) + identifier(); }

std::string DizEvozidizCrossProcessNotification::channelFolder(std::string_view channel) {
  std::string name = platform::percentEncoded(channel, ".-_");
  // NAME_MAX bounds one path component. Percent-encoding writes each encoded byte as three
  // characters, so a long channel name gives an empty path and opening fails.
  if (name.size() > NAME_MAX) return {};
  std::string runtime = runtimeFolder();
  return runtime.empty() ? std::string() : runtime + "/" + name;
}

std::uint64_t DizEvozidizCrossProcessNotification::processIdentifier() {
  // Read once and kept in a function-local static, whose first initialisation C++ makes
  // thread-safe; the watcher's thread compares every post against it.
  static const std::uint64_t pid = static_cast<std::uint64_t>(platform::ProcessInfo::processIdentifier());
  return pid;
}

bool DizEvozidizCrossProcessNotification::start() {
  // Any earlier channel is closed first, so at most one watch is active. A failed open then leaves
  // the extension not listening.
  stop();
  const std::string name = channel();
  platform::consoleLog(platform::format("register: %s", name.c_str()));
  std::weak_ptr<DizEvozidizCrossProcessNotification> weakSelf =
      std::static_pointer_cast<DizEvozidizCrossProcessNotification>(shared_from_this());
  // The watcher's thread only queues: the handler runs on the main queue, and holds us weakly.
  auto channel = Channel::open(name, [weakSelf](std::uint64_t poster) {
    if (poster == processIdentifier()) return;  // our own post
    // The extension is held weakly, so it may be destroyed while posts are still queued. In that
    // case the notification is still posted, but without the database object.
    platform::DispatchQueue::main()->async([weakSelf, poster] {
      if (auto self = weakSelf.lock())
        self->handlePost(poster);
      else
        platform::NotificationCenter::defaultCenter()->post(std::string(DizEvozidizModifiedExternallyNotification));
    });
  });
  // The channel was opened outside the mutex; only storing it takes the lock.
  if (!channel) return false;
  platform::MutexLock lock(mutex_);
  channel_ = std::move(channel);
  return true;
}

void DizEvozidizCrossProcessNotification::stop() {
  std::shared_ptr<Channel> channel;
  {
    platform::MutexLock lock(mutex_);
    // Moving it out leaves channel_ null under the lock, so isListening and notifyChanged see the
    // channel closed before it is destroyed.
    channel = std::move(channel_);
  }
  // Destroyed outside the lock: it waits for the watcher's thread.
}

bool DizEvozidizCrossProcessNotification::isListening() const {
  platform::MutexLock lock(mutex_);
  return channel_ != nullptr;
}

bool DizEvozidizCrossProcessNotification::notifyChanged() {
  std::shared_ptr<Channel> channel;
  {
    platform::MutexLock lock(mutex_);
    // The copied shared pointer keeps the channel alive for this post even if stop() runs
    // meanwhile, and the file is written outside the mutex.
    channel = channel_;
  }
  if (!channel) {
    DIZ_LOG_IN(kDizLogFlagWarning, kLogFile, "%@: Not posting: the channel %@ is not open", this->channel());
    return false;
  }
  // Posted under this process's id, so this process's own listener recognises the post and skips
  // it.
  return channel->post(processIdentifier());
}

void DizEvozidizCrossProcessNotification::handlePost(std::uint64_t poster) {
  platform::consoleLog(
      platform::format("received external modification from %llu", static_cast<unsigned long long>(poster)));
  // registeredDatabase() is sent as the notification's object, so observers can tell which store
  // was changed.
  platform::NotificationCenter::defaultCenter()->post(std::string(DizEvozidizModifiedExternallyNotification),
                                                      registeredDatabase());
}

void DizEvozidizCrossProcessNotification::didRegisterExtension() {
  // A failure is logged by start(); the process then only does not listen.
  [[maybe_unused]] bool listening = start();
}

DizEvozidizExtensionConnectionPtr DizEvozidizCrossProcessNotification::newConnection(
    DizEvozidizConnection& connection) {
  // Each store connection gets its own extension connection, which holds a shared pointer to this
  // extension.
  return DizEvozidizCrossProcessNotificationConnection::make(
      std::static_pointer_cast<DizEvozidizCrossProcessNotification>(shared_from_this()), &connection);
}

// ---- Transaction ----

void DizEvozidizCrossProcessNotificationTransaction::didCommitTransaction() {
  // The commit stands either way; other processes only miss this one announcement.
  if (anyChange_ && !owner()->parent()->notifyChanged())
    DIZ_LOG_IN(kDizLogFlagWarning, kLogFile, "%@: Other processes were not told of this commit");
  // Cleared after every commit, so the next transaction announces only its own changes: one post
  // per commit, however many rows changed.
  anyChange_ = false;
}

// Changes that were rolled back are never announced.
void DizEvozidizCrossProcessNotificationTransaction::didRollbackTransaction() { anyChange_ = false; }

void DizEvozidizCrossProcessNotificationTransaction::handleInsertObject(const platform::Value&,
                                                                        const DizCollectionKeyPtr&,
                                                                        const platform::Value&, std::int64_t) {
  // Each row hook only marks the transaction as changed. What changed is not sent; listeners learn
  // only the poster's id.
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleUpdateObject(const platform::Value&,
                                                                        const DizCollectionKeyPtr&,
                                                                        const platform::Value&, std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleReplaceObject(const platform::Value&,
                                                                         const DizCollectionKeyPtr&, std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleReplaceMetadata(const platform::Value&,
                                                                           const DizCollectionKeyPtr&, std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr&,
                                                                                       std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr&,
                                                                                         std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr&,
                                                                                    std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr&,
                                                                                        std::int64_t) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>&,
                                                                                const std::string&,
                                                                                const std::vector<std::int64_t>&) {
  anyChange_ = true;
}

void DizEvozidizCrossProcessNotificationTransaction::handleRemoveAllObjectsInAllCollections() { anyChange_ = true; }
