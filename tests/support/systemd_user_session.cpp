#include "support/systemd_user_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/context_thread.h"

namespace zorvel::test {

namespace {

constexpr const char* kManager = "/lib/systemd/systemd";
constexpr const char* kBusSocketUnit = "/usr/lib/systemd/user/dbus.socket";
// Run inside the namespace with the empty folder as $1 and a control group's name as $2: the
// manager moves into control groups of its own below the test's (where they can be made), so that
// two managers of tests that run at once never manage each other's processes.
constexpr const char* kNamespaceScript =
    "v1=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup); v2=$(sed -n 's/^0:://p' /proc/self/cgroup);"
    " if [ -d /sys/fs/cgroup/unified ]; then unified=/sys/fs/cgroup/unified; else unified=/sys/fs/cgroup; fi;"
    " for group in ${v1:+/sys/fs/cgroup/systemd$v1/$2} ${v2:+$unified$v2/$2}; do"
    "   mkdir \"$group\" 2>/dev/null && echo $$ >\"$group/cgroup.procs\" 2>/dev/null; done;"
    " mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&"
    " { [ ! -d /usr/share/dbus-1/services ] || mount --bind \"$1\" /usr/share/dbus-1/services; } &&"
    " exec /lib/systemd/systemd --user";

// The control groups the script above makes for a manager, by the test's own.
std::vector<std::filesystem::path> controlGroups(const std::string& name) {
  std::vector<std::filesystem::path> groups;
  std::ifstream in("/proc/self/cgroup");
  const std::filesystem::path unified =
      std::filesystem::exists("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
  for (std::string line; std::getline(in, line);) {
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
  std::error_code error;
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::recursive_directory_iterator it(group, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
  ::rmdir(group.c_str());
}

// The last lines of a file, for a reason.
std::string tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string text;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) text += "\n  " + lines[i];
  return text;
}

// Whether the manager owns its name on the bus at `address` now.
bool managerAnswers(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(address, &error);
  if (!connection) {
    g_error_free(error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.systemd1"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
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
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.systemd1", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> unitPath(GDBusConnection* connection, const std::string& unit) {
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "GetUnit", g_variant_new("(s)", unit.c_str()),
                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

// Calls `read` with a property's value on a connection of its own; none without one.
template <class T, class Read>
std::optional<T> withProperty(const SystemdUserSession& session, const std::optional<std::string>& unit,
                              const char* interface, const char* name, Read read) {
  GDBusConnection* connection = session.connect();
  if (!connection) return std::nullopt;
  std::optional<T> result;
  std::optional<std::string> path =
      unit ? unitPath(connection, *unit) : std::optional<std::string>("/org/freedesktop/systemd1");
  if (path) {
    if (GVariant* value = property(connection, *path, interface, name)) {
      result = read(value);
      g_variant_unref(value);
    }
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return result;
}

}  // namespace

SystemdUserSession::SystemdUserSession() = default;

SystemdUserSession::~SystemdUserSession() { stop(); }

std::string SystemdUserSession::busAddress() const { return "unix:path=" + (root_ / "runtime" / "bus").string(); }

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
  for (const char* folder : {"home", "config/systemd/user", "data", "shared", "empty", "runtime"})
    std::filesystem::create_directories(root_ / folder);
  chmod((root_ / "runtime").c_str(), 0700);

  const std::string empty = (root_ / "empty").string();
  std::vector<std::string> arguments = {unshare};
  g_free(unshare);
  if (geteuid() != 0) arguments.push_back("--map-root-user");
  for (const char* argument : {"--mount", "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh"})
    arguments.push_back(argument);
  arguments.push_back(empty);
  static int sessions = 0;
  controlGroup_ = "zorvel-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
  arguments.push_back(controlGroup_);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  gchar** environment = g_get_environ();
  for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
    environment = g_environ_unsetenv(environment, variable);
  const std::vector<std::pair<const char*, std::filesystem::path>> folders = {{"HOME", root_ / "home"},
                                                                              {"XDG_CONFIG_HOME", configHome()},
                                                                              {"XDG_DATA_HOME", dataHome()},
                                                                              {"XDG_DATA_DIRS", root_ / "shared"},
                                                                              {"XDG_RUNTIME_DIR", root_ / "runtime"}};
  for (const auto& [name, folder] : folders) environment = g_environ_setenv(environment, name, folder.c_str(), TRUE);

  const std::filesystem::path log = root_ / "manager.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  g_strfreev(environment);
  if (spawned != 0) {
    *reason = "unshare did not start: " + std::string(std::strerror(spawned));
    return false;
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *reason = "the namespace or the manager could not be made (exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "):" + tail(log);
      return false;
    }
    if (std::filesystem::exists(root_ / "runtime" / "bus") && managerAnswers(busAddress())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  *reason = "the manager did not answer on its bus within 20 seconds:" + tail(log);
  return false;
}

void SystemdUserSession::pause() {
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
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  for (const auto& group : controlGroups(controlGroup_)) removeControlGroup(group);
}

GDBusConnection* SystemdUserSession::connect() const {
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(busAddress(), &error);
  if (error) g_error_free(error);
  return connection;
}

std::optional<std::string> SystemdUserSession::managerString(const char* name) const {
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
  return withProperty<std::vector<std::string>>(*this, service, "org.freedesktop.systemd1.Service", "ExecStart",
                                                [](GVariant* value) {
                                                  std::vector<std::string> argv;
                                                  GVariantIter commands;
                                                  g_variant_iter_init(&commands, value);
                                                  GVariant* command = g_variant_iter_next_value(&commands);
                                                  if (!command) return argv;
                                                  GVariant* arguments = g_variant_get_child_value(command, 1);
                                                  gsize count = 0;
                                                  const gchar** strings = g_variant_get_strv(arguments, &count);
                                                  for (gsize i = 0; i < count; ++i) argv.emplace_back(strings[i]);
                                                  g_free(strings);
                                                  g_variant_unref(arguments);
                                                  g_variant_unref(command);
                                                  return argv;
                                                });
}

}  // namespace zorvel::test
