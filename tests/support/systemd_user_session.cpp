/*
 * Runs a real systemd user manager for tests in a private mount namespace and talks to it over its
 * session bus through GIO. start() checks for the tools it needs, makes the folder tree under the
 * temporary root and opens the journal socket, whose thread collects the manager's log entries. It
 * then spawns unshare with the namespace script and the manager's environment, and polls until the
 * bus socket exists and the systemd1 name has an owner. stop() sends SIGCONT and SIGTERM, falls
 * back to SIGKILL after 15 seconds, and removes the control groups. Every property reader goes
 * through withProperty, which opens a fresh connection, resolves the unit with GetUnit, reads the
 * property with Properties.Get and closes the connection again.
 */
#include "support/systemd_user_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "support/context_thread.h"

namespace zorvel::test {

namespace {

// start() checks that this path is executable before it spawns anything; the script below execs
// the manager by the same path written out.
constexpr const char* kManager = "/lib/systemd/systemd";
// Only checked for being readable, before any process is started.
constexpr const char* kBusSocketUnit = "/usr/lib/systemd/user/dbus.socket";
// Run inside the namespace with the empty folder as $1, a control group's name as $2 and the
// journal socket as $3: the manager moves into control groups of its own below the test's (where
// they can be made), so that two managers of tests that run at once never manage each other's
// processes, and logs to the journal socket (a user manager logs to the console otherwise).
constexpr const char* kNamespaceScript =
    "v1=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup); v2=$(sed -n 's/^0:://p' /proc/self/cgroup);"
    " if [ -d /sys/fs/cgroup/unified ]; then unified=/sys/fs/cgroup/unified; else unified=/sys/fs/cgroup; fi;"
    " for group in ${v1:+/sys/fs/cgroup/systemd$v1/$2} ${v2:+$unified$v2/$2}; do"
    "   mkdir \"$group\" 2>/dev/null && echo $$ >\"$group/cgroup.procs\" 2>/dev/null; done;"
    " mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&"
    " mkdir /run/systemd/journal && ln -s \"$3\" /run/systemd/journal/socket &&"
    " { [ ! -d /usr/share/dbus-1/services ] || mount --bind \"$1\" /usr/share/dbus-1/services; } &&"
    " exec /lib/systemd/systemd --user --log-target=journal";

// An entry of the journal's native protocol: "NAME=value" lines, or for a value that holds a
// newline the name, a newline, its length (64 bits, little-endian), the value and a newline. None
// when the bytes are not one.
std::optional<SystemdUserSession::JournalEntry> parseJournalEntry(std::string_view bytes) {
  // A name that comes twice in one datagram keeps its last value, since each field is assigned
  // into the map.
  SystemdUserSession::JournalEntry entry;
  while (!bytes.empty()) {
    // Whichever of '=' and newline comes first decides the form: '=' means a plain "NAME=value"
    // line, a newline means the length-prefixed form. For "MESSAGE=hi\n", `end` is 7 and the byte
    // there is '='.
    const std::size_t end = bytes.find_first_of("=\n");
    // Trailing bytes with neither character make the whole datagram invalid, not just that field.
    if (end == std::string_view::npos) return std::nullopt;
    std::string name(bytes.substr(0, end));
    if (bytes[end] == '=') {
      const std::size_t newline = bytes.find('\n', end);
      // A plain line must end in a newline, the last line too.
      if (newline == std::string_view::npos) return std::nullopt;
      entry[name] = std::string(bytes.substr(end + 1, newline - end - 1));
      bytes.remove_prefix(newline + 1);
      continue;
    }
    // The length form needs at least the newline after the name and eight length bytes.
    if (bytes.size() < end + 1 + 8) return std::nullopt;
    std::uint64_t length = 0;
    // Byte i is shifted left by 8*i, so the bytes 05 00 00 00 00 00 00 00 give a length of 5.
    for (int i = 0; i < 8; ++i)
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[end + 1 + i])) << (8 * i);
    // `start` skips the name, its newline and the eight length bytes, which is end + 1 + 8.
    const std::size_t start = end + 9;
    // The value must be followed by a newline. With name "MESSAGE" (end 7) and length 5, the value
    // is bytes 16 to 20, the newline is byte 21, and 22 bytes are consumed.
    if (bytes.size() < start + length + 1 || bytes[start + length] != '\n') return std::nullopt;
    entry[name] = std::string(bytes.substr(start, length));
    bytes.remove_prefix(start + length + 1);
  }
  // An empty datagram gives an empty entry, which the caller keeps.
  return entry;
}

// The control groups the script above makes for a manager, by the test's own.
std::vector<std::filesystem::path> controlGroups(const std::string& name) {
  // The paths follow the same rule as the namespace script, so they name the groups that script
  // tried to make; whether those groups exist is not checked here.
  std::vector<std::filesystem::path> groups;
  std::ifstream in("/proc/self/cgroup");
  const std::filesystem::path unified =
      std::filesystem::exists("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
  for (std::string line; std::getline(in, line);) {
    // A cgroup v2 line "0::/path" gives <unified>/path/<name>, with <unified> chosen the same way
    // the script chooses it.
    if (line.starts_with("0::")) {
      groups.push_back(unified.string() + line.substr(3) + "/" + name);
    } else if (const auto at = line.find(":name=systemd:"); at != std::string::npos) {
      groups.push_back("/sys/fs/cgroup/systemd" + line.substr(at + 14) + "/" + name);
    }
  }
  return groups;
}

// Removes a control group and those below it, deepest first (each once empty of processes).
void removeControlGroup(const std::filesystem::path& group) {
  // Errors are collected and never thrown: a group that does not exist, or a folder that cannot be
  // removed, is simply left alone.
  std::error_code error;
  std::vector<std::filesystem::path> folders;
  // The iterator lists each folder before the folders inside it, so the list is parent-first; an
  // error ends the walk, and what was gathered so far is still removed.
  for (std::filesystem::recursive_directory_iterator it(group, error), end; !error && it != end; it.increment(error)) {
    // Symbolic links are not followed into or removed.
    if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
  }
  // Walking the list backwards removes children before their parents. rmdir fails on a group that
  // still holds processes, and that failure is ignored.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
  ::rmdir(group.c_str());
}

// The last lines of a file, for a reason.
std::string tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string text;
  // The loop starts five lines from the end, or at 0 for shorter files: 3 lines start at 0, 8
  // lines start at 3. Each line is indented on its own line so it can be appended to a reason.
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) text += "\n  " + lines[i];
  return text;
}

// The last messages of the manager's journal, for a reason.
std::string tail(const std::vector<SystemdUserSession::JournalEntry>& entries) {
  std::string text;
  for (std::size_t i = entries.size() > 5 ? entries.size() - 5 : 0; i < entries.size(); ++i) {
    // An entry without a MESSAGE adds no text but still counts among the last five.
    const auto message = entries[i].find("MESSAGE");
    if (message != entries[i].end()) text += "\n  " + message->second;
  }
  return text;
}

// Whether the manager owns its name on the bus at `address` now.
bool managerAnswers(const std::string& address) {
  // Any failure, whether connecting or the call itself (2 second timeout), counts as the name not
  // being owned.
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(address, &error);
  if (!connection) {
    g_error_free(error);
    return false;
  }
  // NameHasOwner is answered by the bus daemon, not by the manager, so it shows only that the
  // manager has claimed its name.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.systemd1"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // Stays FALSE when the call failed.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

// A property's value (a reference), or null.
GVariant* property(GDBusConnection* connection, const std::string& path, const char* interface, const char* name) {
  // Errors are dropped and give null; the timeout is 5 seconds.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.systemd1", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unwraps the variant that Get answers with; the caller owns the returned reference and must
  // unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// GetUnit answers only for a loaded unit; an error such as NoSuchUnit, or no answer at all, gives
// none.
std::optional<std::string> unitPath(GDBusConnection* connection, const std::string& unit) {
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "GetUnit", g_variant_new("(s)", unit.c_str()),
                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // "&o" borrows the string from the reply, so it is copied before the reply is unreffed.
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

// Calls `read` with a property's value on a connection of its own; none without one.
template <class T, class Read>
std::optional<T> withProperty(const SystemdUserSession& session, const std::optional<std::string>& unit,
                              const char* interface, const char* name, Read read) {
  // Each read uses its own connection, so readers share no bus state.
  GDBusConnection* connection = session.connect();
  if (!connection) return std::nullopt;
  std::optional<T> result;
  // With no unit given, the property is read from the manager's own object.
  std::optional<std::string> path =
      unit ? unitPath(connection, *unit) : std::optional<std::string>("/org/freedesktop/systemd1");
  if (path) {
    if (GVariant* value = property(connection, *path, interface, name)) {
      // `read` runs only when a value came back; otherwise the result stays none. The caller's
      // lambda assumes the property's type.
      result = read(value);
      g_variant_unref(value);
    }
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return result;
}

}  // namespace

// The journal socket the manager logs to: a datagram socket bound at a path of the session's,
// drained by a thread of its own from the start on (a manager whose socket is full waits seconds on
// each entry). An entry too large for a datagram comes as a memory file passed with one. The socket
// is the thread's; the entries are under the mutex.
class SystemdUserSession::JournalSocket {
 public:
  // A failed socket(), an over-long path or a failed bind() returns before the thread starts, and
  // isBound() reports that.
  explicit JournalSocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for its terminating NUL, so a path of exactly its size is refused
    // too.
    if (fd_ < 0 || path.string().size() >= sizeof address.sun_path) return;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // The thread is started last, once the socket is bound; declaring thread_ as the last member
    // keeps every other member made before it.
    thread_ = std::thread([this] { drain(); });
  }
  // The thread sees stopping_ within one 100 ms poll, and it is joined before the descriptor is
  // closed, so it never polls a closed socket.
  ~JournalSocket() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  bool isBound() const { return thread_.joinable(); }
  const std::filesystem::path& path() const { return path_; }
  std::vector<JournalEntry> entries() const {
    platform::MutexLock lock(mutex_);
    return entries_;
  }

 private:
  void drain() {
    std::string bytes;
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      // The 100 ms timeout lets the loop check stopping_ at least ten times a second; timeouts and
      // poll errors just loop.
      if (::poll(&ready, 1, 100) != 1) continue;
      // The buffer is grown back to 256 KiB for every datagram, because the previous one was
      // resized down to what it received.
      bytes.assign(256 * 1024, '\0');
      iovec piece{bytes.data(), bytes.size()};
      // Room for exactly one passed descriptor.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr header{};
      header.msg_iov = &piece;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC makes any passed descriptor close-on-exec, so processes spawned by the
      // test do not inherit it.
      const ssize_t got = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
      if (got < 0) continue;
      // The string is cut to the bytes actually received.
      bytes.resize(static_cast<std::size_t>(got));
      // With a passed descriptor, the datagram's body is replaced by the memory file's contents.
      // These are read from offset 0 in 64 KiB pieces, each at an offset equal to the bytes read
      // so far, until pread returns 0 or fails.
      if (cmsghdr* passed = CMSG_FIRSTHDR(&header); passed && passed->cmsg_type == SCM_RIGHTS) {
        int memory = -1;
        std::memcpy(&memory, CMSG_DATA(passed), sizeof memory);
        bytes.clear();
        char buffer[65536];
        for (ssize_t n; (n = ::pread(memory, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;)
          bytes.append(buffer, static_cast<std::size_t>(n));
        ::close(memory);
      }
      // A datagram that does not parse is dropped without notice.
      if (std::optional<JournalEntry> entry = parseJournalEntry(bytes)) {
        platform::MutexLock lock(mutex_);
        entries_.push_back(std::move(*entry));
      }
    }
  }

  const std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stopping_ = false;
  mutable platform::Mutex mutex_;
  std::vector<JournalEntry> entries_ ZORVEL_GUARDED_BY(mutex_);
  std::thread thread_;  // last: it starts once the rest is made
};

// Only the temporary root is made here; no process starts until start().
SystemdUserSession::SystemdUserSession() = default;

char** SystemdUserSession::managerEnvironment() const {
  // Starts from the test's own environment and removes the session bus and display variables, so
  // neither the manager nor its services inherit them.
  gchar** environment = g_get_environ();
  for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
    environment = g_environ_unsetenv(environment, variable);
  const std::vector<std::pair<const char*, std::filesystem::path>> folders = {{"HOME", root_ / "home"},
                                                                              {"XDG_CONFIG_HOME", configHome()},
                                                                              {"XDG_DATA_HOME", dataHome()},
                                                                              {"XDG_DATA_DIRS", root_ / "shared"},
                                                                              {"XDG_RUNTIME_DIR", root_ / "runtime"}};
  // TRUE overwrites any value the test's environment had for these five variables.
  for (const auto& [name, folder] : folders) environment = g_environ_setenv(environment, name, folder.c_str(), TRUE);
  return environment;
}

// After stop(), member destruction joins the journal thread.
SystemdUserSession::~SystemdUserSession() { stop(); }

// The runtime folder is the manager's XDG_RUNTIME_DIR, and its socket-activated bus listens at
// <runtime>/bus.
std::string SystemdUserSession::busAddress() const { return "unix:path=" + (root_ / "runtime" / "bus").string(); }

// `reason` must not be null. The checks run before any folder or process is made, and each failure
// returns with the reason set.
bool SystemdUserSession::start(std::string* reason) {
  if (access(kManager, X_OK) != 0) {
    *reason = std::string("no systemd at ") + kManager;
    return false;
  }
  if (access(kBusSocketUnit, R_OK) != 0) {
    *reason = std::string("no session bus for the user manager (") + kBusSocketUnit + ", package dbus-user-session)";
    return false;
  }
  gchar* unshare = g_find_program_in_path("unshare");
  if (!unshare) {
    *reason = "no unshare (package util-linux)";
    return false;
  }
  // The folders are made on every start, and existing ones are kept with their contents, so units
  // and stamps outlive a restart.
  for (const char* folder : {"home", "config/systemd/user", "data", "shared", "empty", "runtime"})
    std::filesystem::create_directories(root_ / folder);
  // The runtime folder is made owner-only, as XDG runtime directories are required to be.
  chmod((root_ / "runtime").c_str(), 0700);
  // The socket is made on the first start only and then kept, so journal() still holds the entries
  // of earlier runs.
  if (!journal_) journal_ = std::make_unique<JournalSocket>(root_ / "journal.socket");
  if (!journal_->isBound()) {
    *reason = "no journal socket could be made at " + journal_->path().string() + ": " + std::strerror(errno);
    return false;
  }

  const std::string empty = (root_ / "empty").string();
  std::vector<std::string> arguments = {unshare};
  g_free(unshare);
  // Without root, unshare maps the user to root in a new user namespace, which is what makes the
  // mounts possible.
  if (geteuid() != 0) arguments.push_back("--map-root-user");
  // "sh" becomes the script's $0, so the empty folder, the group name and the socket path that
  // follow are $1 to $3.
  for (const char* argument : {"--mount", "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh"})
    arguments.push_back(argument);
  arguments.push_back(empty);
  static int sessions = 0;
  // The pid keeps names apart across test processes and the counter keeps them apart within one
  // process; the second session of pid 4242 is "zorvel-test-4242-2".
  controlGroup_ = "zorvel-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
  arguments.push_back(controlGroup_);
  arguments.push_back(journal_->path().string());
  std::vector<char*> argv;
  // argv points into `arguments`, so `arguments` must live until the spawn is done.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  gchar** environment = managerEnvironment();

  // The log is opened for appending, so the output of every start collects in one file.
  const std::filesystem::path log = root_ / "manager.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error is duplicated from the log descriptor, so both streams go to manager.log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH; argv[0] is the full path that g_find_program_in_path found.
  // Failure comes back as an error number, not through errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  g_strfreev(environment);
  if (spawned != 0) {
    *reason = "unshare did not start: " + std::string(std::strerror(spawned));
    return false;
  }
  pid_ = pid;

  // The manager gets 20 seconds, polled every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that already ended is reaped here, and pid_ is cleared so stop() will not signal a
    // reused pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *reason = "the namespace or the manager could not be made (exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "):" + tail(log) + tail(journal());
      return false;
    }
    // Checking for the socket file first avoids a connection attempt before the bus exists; an
    // owned name means the manager reached its bus.
    if (std::filesystem::exists(root_ / "runtime" / "bus") && managerAnswers(busAddress())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process is reaped and its control groups removed before the reason is written.
  stop();
  *reason = "the manager did not answer on its bus within 20 seconds:" + tail(log) + tail(journal());
  return false;
}

void SystemdUserSession::pause() {
  // Once the script has exec'd, pid_ is the manager process itself; this does nothing when no
  // manager runs.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void SystemdUserSession::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void SystemdUserSession::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a paused manager takes its SIGTERM only once it runs
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  // waitpid answers 0 while the child runs; the child's pid or an error ends the wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // After 15 seconds the manager is killed and then waited for without a timeout.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // The groups are removed only after the manager has ended, because rmdir fails on a group that
  // still holds processes.
  for (const auto& group : controlGroups(controlGroup_)) removeControlGroup(group);
}

GDBusConnection* SystemdUserSession::connect() const {
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(busAddress(), &error);
  // The error is dropped, so the caller only sees a null connection.
  if (error) g_error_free(error);
  return connection;
}

std::optional<std::string> SystemdUserSession::managerString(const char* name) const {
  // The lambda assumes the property holds a string.
  return withProperty<std::string>(*this, std::nullopt, "org.freedesktop.systemd1.Manager", name,
                                   [](GVariant* value) { return std::string(g_variant_get_string(value, nullptr)); });
}

std::optional<std::uint32_t> SystemdUserSession::managerUint32(const char* name) const {
  return withProperty<std::uint32_t>(*this, std::nullopt, "org.freedesktop.systemd1.Manager", name,
                                     [](GVariant* value) { return g_variant_get_uint32(value); });
}

std::optional<std::string> SystemdUserSession::unitString(const std::string& unit, const char* interface,
                                                          const char* name) const {
  return withProperty<std::string>(*this, unit, interface, name,
                                   [](GVariant* value) { return std::string(g_variant_get_string(value, nullptr)); });
}

std::optional<std::uint64_t> SystemdUserSession::unitUint64(const std::string& unit, const char* interface,
                                                            const char* name) const {
  return withProperty<std::uint64_t>(*this, unit, interface, name,
                                     [](GVariant* value) { return g_variant_get_uint64(value); });
}

std::optional<std::vector<std::string>> SystemdUserSession::execStart(const std::string& service) const {
  // ExecStart holds an array of (path, argv, ...) tuples. Only the first command is read; an empty
  // array gives an empty vector.
  return withProperty<std::vector<std::string>>(*this, service, "org.freedesktop.systemd1.Service", "ExecStart",
                                                [](GVariant* value) {
                                                  std::vector<std::string> argv;
                                                  GVariantIter commands;
                                                  g_variant_iter_init(&commands, value);
                                                  GVariant* command = g_variant_iter_next_value(&commands);
                                                  if (!command) return argv;
                                                  // Element 1 of the tuple is the argument list, whose
                                                  // first entry is the program name as written in the
                                                  // unit.
                                                  GVariant* arguments = g_variant_get_child_value(command, 1);
                                                  gsize count = 0;
                                                  // g_variant_get_strv borrows the strings, so only
                                                  // the array itself is freed.
                                                  const gchar** strings = g_variant_get_strv(arguments, &count);
                                                  for (gsize i = 0; i < count; ++i) argv.emplace_back(strings[i]);
                                                  g_free(strings);
                                                  g_variant_unref(arguments);
                                                  g_variant_unref(command);
                                                  return argv;
                                                });
}

std::optional<std::string> SystemdUserSession::unitText(const std::string& unit, const char* interface,
                                                        const char* name) const {
  return withProperty<std::string>(*this, unit, interface, name, [](GVariant* value) {
    // FALSE leaves out type annotations, so a string prints as 'oneshot' and not with its type.
    gchar* text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    return result;
  });
}

bool SystemdUserSession::reload() const {
  GDBusConnection* connection = connect();
  if (!connection) return false;
  // Reload answers only once the manager has read its units again, hence the 25 second timeout; a
  // null reply type accepts whatever it answers.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                "org.freedesktop.systemd1.Manager", "Reload", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  // Null after an error or a timeout.
  return reply != nullptr;
}

std::vector<SystemdUserSession::JournalEntry> SystemdUserSession::journal() const {
  // Empty before the first start().
  return journal_ ? journal_->entries() : std::vector<JournalEntry>{};
}

// `status` and `reason` must not be null; `status` is set only when the program ran.
std::optional<std::string> SystemdUserSession::verify(const std::vector<std::filesystem::path>& files, int* status,
                                                      std::string* reason) const {
  gchar* analyze = g_find_program_in_path("systemd-analyze");
  if (!analyze) {
    *reason = "no systemd-analyze";
    return std::nullopt;
  }
  std::vector<std::string> arguments = {analyze, "--user", "verify"};
  g_free(analyze);
  for (const auto& file : files) arguments.push_back(file.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The manager's environment makes systemd-analyze look in the same unit folders as the manager.
  gchar** environment = managerEnvironment();
  gchar* output = nullptr;
  gchar* errors = nullptr;
  gint waitStatus = 0;
  GError* error = nullptr;
  // G_SPAWN_DEFAULT does not search PATH, so the full path that g_find_program_in_path found is
  // used.
  const bool ran = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &output, &errors,
                                &waitStatus, &error);
  g_strfreev(environment);
  if (!ran) {
    *reason = std::string("systemd-analyze did not run: ") + (error ? error->message : "unknown reason");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  *status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  // Standard error comes first and standard output after it; a missing stream counts as empty.
  std::string text = std::string(errors ? errors : "") + (output ? output : "");
  g_free(output);
  g_free(errors);
  return text;
}

}  // namespace zorvel::test
