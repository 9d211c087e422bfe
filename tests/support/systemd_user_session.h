#pragma once

// The real systemd user manager for tests: `systemd --user` in a mount namespace of its own, with
// folders of the test's own, and its socket-activated session bus. The namespace is made by
// `unshare -m` (root, or a user namespace where root is not to be had): a tmpfs over /run/systemd
// with an empty "system" folder in it (the manager refuses to start without /run/systemd/system),
// and an empty folder over /usr/share/dbus-1/services, so that the session bus starts none of the
// machine's services (a notification daemon of the machine's would take the test's place). The
// manager gets HOME, XDG_CONFIG_HOME (its units: <configHome>/systemd/user), XDG_DATA_HOME (its
// timers' stamps), XDG_DATA_DIRS and XDG_RUNTIME_DIR (its session bus: <runtime>/bus) under one
// temporary folder, which outlives stop() and start(), as a home folder outlives a reboot. Where
// control groups can be made, the manager gets its own below the test's (removed by stop()), so
// that managers of tests run at once keep apart. The manager logs to a journal socket of the test's
// own (/run/systemd/journal/socket in the namespace), which a thread of the session reads from
// the start on and keeps (journal()), across stop() and start(); the manager's services find no
// journal stream there, as in a session without a journal daemon (their output goes nowhere).
//
// Failure: start() answers false with the reason (no unshare, no permission for the namespace, no
// systemd or no user bus unit on the machine, a manager that did not come up) for the test to skip
// with.
//
// Threads: one thread at a time; journal() from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zorvel::test {

class SystemdUserSession {
 public:
  SystemdUserSession();
  ~SystemdUserSession();  // stops the manager
  SystemdUserSession(const SystemdUserSession&) = delete;
  SystemdUserSession& operator=(const SystemdUserSession&) = delete;

  // Starts the manager and waits (up to 20 seconds) until it answers on its session bus; false,
  // with `reason`, when it cannot.
  [[nodiscard]] bool start(std::string* reason);
  // Stops it as a logout or a shutdown does (SIGTERM: the manager stops every unit, its bus too,
  // and ends) and waits for it to end.
  void stop();
  bool isRunning() const { return pid_ > 0; }
  // The manager stops (SIGSTOP) and runs on (SIGCONT), as a manager that hangs: its bus goes on,
  // and calls to it wait for it in its queue.
  void pause();
  void resume();

  // "unix:path=<runtime>/bus".
  std::string busAddress() const;
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path unitFolder() const { return configHome() / "systemd" / "user"; }
  std::filesystem::path stampFolder() const { return dataHome() / "systemd" / "timers"; }

  // A connection of its own to the session bus (null when it cannot be had); the caller unrefs it.
  GDBusConnection* connect() const;

  // The manager's answers, on a connection of their own: a property of the manager
  // (org.freedesktop.systemd1.Manager), and one of a unit of the given interface
  // (org.freedesktop.systemd1.Unit, .Timer, .Service); none when there is no such unit loaded or
  // no answer.
  std::optional<std::string> managerString(const char* property) const;
  std::optional<std::uint32_t> managerUint32(const char* property) const;
  std::optional<std::string> unitString(const std::string& unit, const char* interface, const char* property) const;
  std::optional<std::uint64_t> unitUint64(const std::string& unit, const char* interface, const char* property) const;
  // The command line of a service's ExecStart= as the manager read it.
  std::optional<std::vector<std::string>> execStart(const std::string& service) const;
  // Any property of a unit as GVariant text without type annotations (g_variant_print), e.g.
  // 'oneshot', true, ['timers.target'].
  std::optional<std::string> unitText(const std::string& unit, const char* interface, const char* property) const;
  // The manager's Reload (`systemctl --user daemon-reload`), waited for; false when it failed.
  [[nodiscard]] bool reload() const;

  // An entry the manager logged: its fields (PRIORITY, MESSAGE, USER_UNIT, CONFIG_FILE...).
  using JournalEntry = std::map<std::string, std::string>;
  // What the manager logged so far, oldest first (what it sent up to now; its entries come a moment
  // after what they tell of).
  std::vector<JournalEntry> journal() const;
  // `systemd-analyze --user verify` of unit files as this manager finds them (its folders); its
  // output, standard error and standard output, and in `status` its exit status. None (with
  // `reason`) where it cannot run here.
  std::optional<std::string> verify(const std::vector<std::filesystem::path>& files, int* status,
                                    std::string* reason) const;

 private:
  class JournalSocket;
  // The environment the manager runs with (its folders): a string vector the caller frees
  // (g_strfreev).
  char** managerEnvironment() const;

  TempDir root_{"zorvel-systemd"};
  pid_t pid_ = -1;
  std::string controlGroup_;  // the name of the manager's control groups
  std::unique_ptr<JournalSocket> journal_;
};

}  // namespace zorvel::test
