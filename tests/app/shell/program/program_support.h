#pragma once

// Running the zorvel program under test: a child process with a data folder and a bus of its own
// choosing, its interface read through its debug D-Bus interface (a JSON dump of its windows), and
// real input sent through the X server with xdotool.
//
// Threads: the test's main thread; nothing here needs a main loop (the stand-in services run on
// threads of their own).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tests/support/sanitizers.h"

namespace zorvel::test {

// How much longer the program takes to answer in this build: a sanitizer slows it several times.
inline constexpr double kProgramSlowdown = kUnderSanitizer ? 3 : 1;

// The address of the test's session bus ("" when it has none).
inline std::string sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? address : "";
}

// The program's environment for one instance: folders of its own under `root` (made here), its
// debug interface on, no cloud account and no report endpoints.
inline std::map<std::string, std::string> programEnvironment(const std::filesystem::path& root) {
  for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(root / sub);
  return {{"ZORVEL_DEBUG_INTERFACE", "1"},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"ZORVEL_CLOUD_DATABASE", ""},
          {"BlackboxReportsEndpoint", ""},
          {"SettingsEndpoint", ""}};
}

// Polls `condition` every 50 ms for up to `seconds` (times the build's slowdown).
inline bool pollUntil(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * kProgramSlowdown);
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs a command (argument vector), waits for it and answers its exit status (-1 when it could not
// start).
inline int runCommand(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
  if (!process) {
    g_clear_error(&error);
    return -1;
  }
  g_subprocess_wait(process, nullptr, nullptr);
  const int status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  g_object_unref(process);
  return status;
}

// Real input through the X server.
inline bool clickAt(double x, double y) {
  return runCommand({"xdotool", "mousemove", std::to_string(std::lround(x)), std::to_string(std::lround(y)), "click",
                     "1"}) == 0;
}
inline bool typeText(const std::string& text) { return runCommand({"xdotool", "type", "--delay", "15", text}) == 0; }
inline bool pressKeys(const std::string& keys) { return runCommand({"xdotool", "key", keys}) == 0; }

// Saves the whole screen as `name`.png in $ZORVEL_TEST_ARTIFACTS (for a person to look at, never
// compared); answers the path, empty when it could not.
inline std::string saveScreen(const std::string& name) {
  const char* folder = std::getenv("ZORVEL_TEST_ARTIFACTS");
  const std::string path = std::string(folder ? folder : ".") + "/" + name + ".png";
  return runCommand({"import", "-window", "root", path}) == 0 ? path : std::string();
}

// The first node (depth first) for which `match` is true.
inline std::optional<nlohmann::json> findNode(const nlohmann::json& node,
                                              const std::function<bool(const nlohmann::json&)>& match) {
  if (node.is_object() && match(node)) return node;
  if (node.is_object() && node.contains("children"))
    for (const auto& child : node["children"])
      if (auto found = findNode(child, match)) return found;
  if (node.is_array())
    for (const auto& child : node)
      if (auto found = findNode(child, match)) return found;
  return std::nullopt;
}
inline std::optional<nlohmann::json> nodeWithId(const nlohmann::json& tree, const std::string& id) {
  return findNode(tree["windows"], [&](const nlohmann::json& n) {
    return n.value("id", "") == id && n.value("visible", false) && n.contains("geometry");
  });
}
inline std::optional<nlohmann::json> nodeWithText(const nlohmann::json& tree, const std::string& text,
                                                  const std::string& type = {}) {
  return findNode(tree["windows"], [&](const nlohmann::json& n) {
    return n.value("text", "") == text && (type.empty() || n.value("type", "") == type) && n.value("visible", false) &&
           n.contains("geometry");
  });
}
// The banner in the panel of the program's notice (or question) that shows `text` (its title, or
// its message: a label's whole text as shown or as told), shown; none while there is none.
inline std::optional<nlohmann::json> bannerHolding(const nlohmann::json& tree, const std::string& text) {
  return findNode(tree["windows"], [&](const nlohmann::json& n) {
    return n.value("id", "") == "noticeBanner" && n.value("visible", false) && n.contains("geometry") &&
           findNode(n, [&](const nlohmann::json& c) {
             return (c.value("text", "") == text || c.value("fullText", "") == text) && c.value("visible", false);
           });
  });
}
// The banner's button labelled `answer`.
inline std::optional<nlohmann::json> bannerButton(const nlohmann::json& banner, const std::string& answer = "OK") {
  return findNode(banner, [&](const nlohmann::json& n) {
    return n.value("id", "") == "noticeButton" && n.value("text", "") == answer && n.value("visible", false) &&
           n.contains("geometry");
  });
}
// The program's notices not answered yet whose title is `title` (see ZRVDebugInterface.h).
inline std::vector<nlohmann::json> unansweredNotices(const nlohmann::json& tree, const std::string& title) {
  std::vector<nlohmann::json> found;
  for (const auto& notice : tree.value("notices", nlohmann::json::array()))
    if (notice.value("title", "") == title) found.push_back(notice);
  return found;
}
inline bool clickNode(const nlohmann::json& node) {
  const auto& g = node["geometry"];
  return clickAt(g["x"].get<double>() + g["width"].get<double>() / 2,
                 g["y"].get<double>() + g["height"].get<double>() / 2);
}

// One run of the program.
// Gives a process started with its output in `log` a file of its own: GLib opens the file without
// truncating it, so a second process writing to the same path wrote over the first from its start
// and a failure printed the first one's tail as the second's. An earlier run's log is kept beside
// it as "<name>.<n>.log" (printed too).
inline void setAsideEarlierLog(const std::filesystem::path& log) {
  std::error_code error;
  if (!std::filesystem::exists(log, error)) return;
  for (int n = 1;; ++n) {
    const auto earlier = log.parent_path() / (log.stem().string() + "." + std::to_string(n) + log.extension().string());
    if (std::filesystem::exists(earlier, error)) continue;
    std::filesystem::rename(log, earlier, error);
    return;
  }
}

class ZorvelProcess {
 public:
  // Starts the program with the environment changed by `environment` (an empty value unsets),
  // through `wrapper` when given (a command that runs the program named after it).
  ZorvelProcess(const std::map<std::string, std::string>& environment, const std::filesystem::path& log,
                const std::vector<std::string>& wrapper = {}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    for (const auto& [name, value] : environment) {
      if (value.empty())
        g_subprocess_launcher_unsetenv(launcher, name.c_str());
      else
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    setAsideEarlierLog(log);
    g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, nullptr);
    GError* error = nullptr;
    std::vector<const char*> argv;
    for (const auto& part : wrapper) argv.push_back(part.c_str());
    argv.push_back(ZORVEL_PROGRAM);
    argv.push_back(nullptr);
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    if (!process_) {
      ADD_FAILURE() << "zorvel did not start: " << error->message;
      g_clear_error(&error);
    }
    g_object_unref(launcher);
  }
  ~ZorvelProcess() {
    if (process_) {
      if (running()) {
        g_subprocess_send_signal(process_, SIGTERM);
        if (!waitForExit(5)) g_subprocess_force_exit(process_);
      }
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  ZorvelProcess(const ZorvelProcess&) = delete;
  ZorvelProcess& operator=(const ZorvelProcess&) = delete;

  bool running() const { return process_ && !exited(); }
  // Asks it to end, as the session's end does (SIGTERM).
  void terminate() {
    if (running()) g_subprocess_send_signal(process_, SIGTERM);
  }
  // Ends it at once, as a power cut or `kill -9` does (SIGKILL): nothing of it runs any more.
  void kill() {
    if (running()) g_subprocess_force_exit(process_);
  }
  // Sends it a signal.
  void signal(int number) {
    if (running()) g_subprocess_send_signal(process_, number);
  }
  // Its process id ("" once it has exited).
  std::string pid() const {
    const char* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? id : "";
  }
  bool waitForExit(double seconds) {
    return pollUntil([&] { return exited(); }, seconds);
  }
  // Every thread's stack as gdb reads it from the running process: printed when it stops
  // answering, to say where it waits.
  std::string stacks() const {
    const std::string id = pid();
    if (id.empty()) return "(it has ended)";
    const char* argv[] = {"gdb", "-nx", "-batch", "-p", id.c_str(), "-ex", "thread apply all bt", nullptr};
    GError* error = nullptr;
    GSubprocess* gdb = g_subprocess_newv(
        argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE), &error);
    if (!gdb) {
      std::string message = error->message;
      g_clear_error(&error);
      return "(no gdb: " + message + ")";
    }
    char* out = nullptr;
    g_subprocess_communicate_utf8(gdb, nullptr, nullptr, &out, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    g_object_unref(gdb);
    return text;
  }
  // The exit status once it has exited normally (-1 otherwise).
  int exitStatus() const {
    return exited() && g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
  }

 private:
  // GLib's worker thread reaps the child and forgets its pid then.
  bool exited() const { return g_subprocess_get_identifier(process_) == nullptr; }
  GSubprocess* process_ = nullptr;
};

// A helper program running beside the test (a desktop service), stopped at the end.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    setAsideEarlierLog(log);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (!process_) {
      ADD_FAILURE() << argv[0] << " did not start: " << error->message;
      g_clear_error(&error);
    }
    g_object_unref(launcher);
  }
  // Asks it to end, and ends it when it has not within five seconds (xfce4-panel now and then
  // does not end on SIGTERM).
  ~BackgroundProcess() {
    if (!process_) return;
    if (running()) {
      g_subprocess_send_signal(process_, SIGTERM);
      if (!pollUntil([&] { return !running(); }, 5)) g_subprocess_force_exit(process_);
    }
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running() const { return process_ && g_subprocess_get_identifier(process_) != nullptr; }
  // Sends it a signal (SIGSTOP and SIGCONT hold it as a busy machine would); false when it has ended.
  bool signal(int number) {
    if (!running()) return false;
    g_subprocess_send_signal(process_, number);
    return true;
  }

 private:
  GSubprocess* process_ = nullptr;
};

// The program's debug interface on a bus.
class DebugClient {
 public:
  explicit DebugClient(const std::string& address) {
    GError* error = nullptr;
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << "no bus at " << address << ": " << error->message;
      g_clear_error(&error);
    }
  }
  ~DebugClient() {
    if (connection_) g_object_unref(connection_);
  }
  DebugClient(const DebugClient&) = delete;
  DebugClient& operator=(const DebugClient&) = delete;

  // The program's dump, or null when it does not answer (yet).
  nlohmann::json tree() const {
    if (!connection_) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.zorvel.Zorvel", "/org/zorvel/Zorvel/Debug",
                                                  "org.zorvel.Zorvel.Debug", "WidgetTree", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return nullptr;
    }
    const char* json = nullptr;
    g_variant_get(reply, "(&s)", &json);
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    g_variant_unref(reply);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
  }
  // Waits until the dump satisfies `condition`; answers the dump that did (null after `seconds`).
  nlohmann::json waitFor(const std::function<bool(const nlohmann::json&)>& condition, double seconds = 10) const {
    nlohmann::json found;
    pollUntil(
        [&] {
          nlohmann::json t = tree();
          if (t.is_null() || !condition(t)) return false;
          found = std::move(t);
          return true;
        },
        seconds);
    return found;
  }
  // As waitFor, and then until the nodes named by `ids` keep their geometry over two dumps a
  // quarter of a second apart: a panel that is still sliding or growing moves what a click aims at.
  nlohmann::json waitForSettled(const std::function<bool(const nlohmann::json&)>& condition,
                                const std::vector<std::string>& ids, double seconds = 10) const {
    auto geometries = [&](const nlohmann::json& t) {
      nlohmann::json all = nlohmann::json::array();
      for (const auto& id : ids) {
        auto node = nodeWithId(t, id);
        all.push_back(node && node->contains("geometry") ? (*node)["geometry"] : nlohmann::json(nullptr));
      }
      return all;
    };
    nlohmann::json found;
    nlohmann::json previous;
    pollUntil(
        [&] {
          nlohmann::json t = tree();
          if (t.is_null() || !condition(t)) {
            previous = nullptr;
            return false;
          }
          nlohmann::json now = geometries(t);
          const bool settled = !previous.is_null() && previous == now;
          previous = std::move(now);
          if (!settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return false;
          }
          found = std::move(t);
          return true;
        },
        seconds);
    return found;
  }
  bool flag(const char* name) const {
    nlohmann::json t = tree();
    return t.is_object() && t.value(name, false);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Clicks the button `answer` of the banner in the panel that shows `text` (see bannerHolding), once
// the banner and the panel rest where they are: a banner just put in is laid out only at the next
// frame, and the panel may still slide or grow. False when there is none.
inline bool clickBannerButton(const DebugClient& client, const std::string& text, const std::string& answer = "OK") {
  const nlohmann::json t = client.waitForSettled(
      [&](const nlohmann::json& t) {
        auto banner = bannerHolding(t, text);
        return banner && bannerButton(*banner, answer);
      },
      {"panel", "noticeBanner", "noticeButton"});
  if (t.is_null()) return false;
  return clickNode(*bannerButton(*bannerHolding(t, text), answer));
}

// The base of the program tests' fixtures: a test needs a display and a session bus; what its
// processes write goes under `dir` (their logs at log(name)), and a failed test prints the end of
// every log there.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display: the program's tests run under run_with_display.sh";
    ASSERT_FALSE(sessionBus().empty());
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::deque<std::string> tail;
      for (std::string line; std::getline(in, line);) {
        tail.push_back(line);
        if (tail.size() > 80) tail.pop_front();
      }
      std::cerr << "---- " << entry.path().filename().string() << " (last " << tail.size() << " lines)\n";
      for (const auto& line : tail) std::cerr << line << "\n";
    }
  }
  std::filesystem::path log(const std::string& name) const { return dir.path() / (name + ".log"); }

  TempDir dir;
};

}  // namespace zorvel::test
