#include "app/notifications/ZRVUserNotificationSessionTimers.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "app/ZRVLogManager.h"
#include "app/notifications/ZRVGLibHandles.h"
#include "platform/services/files.h"

namespace {

constexpr std::string_view kTimersClassName = "ZRVUserNotificationSessionTimers";
constexpr std::string_view kTimerSuffix = ".timer";
constexpr std::string_view kServiceSuffix = ".service";
// The target the timers are wanted by, so that the manager starts them again when it starts.
constexpr std::string_view kWantedBy = "timers.target";

// FNV-1a: a short name for a store that stays the same from build to build.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// What a unit name may carry of an identifier: letters, digits, '-' and '_'.
bool isUnitNameSafe(std::string_view text) {
  return !text.empty() && text.size() <= 100 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string serviceUnitOf(std::string_view timerUnit) {
  return std::string(timerUnit.substr(0, timerUnit.size() - kTimerSuffix.size())) + std::string(kServiceSuffix);
}

// A value in double quotes as a unit file reads it back: '%' is a specifier's start, '\' and '"'
// the quoting's, and in a command's arguments (not its program) '$' a variable's (doubled: literal).
std::string quoted(std::string_view text, bool argument) {
  std::string result = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      result += '\\';
      result += static_cast<char>(c);
    } else if (c == '%') {
      result += "%%";
    } else if (c == '$' && argument) {
      result += "$$";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      result += escaped;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result + "\"";
}

// Whether systemd runs a program from this path: it refuses quotes, backslashes and control
// characters in a command's program, however they are quoted.
bool isRunnablePath(const std::filesystem::path& program) {
  const std::string text = program.string();
  return program.is_absolute() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
           return c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f;
         });
}

std::string errorText(const ZRVGErrorPtr& error) { return error ? error->message : "no answer"; }

std::filesystem::path xdgFolder(const char* variable, const char* fallback, const char* below) {
  const char* base = std::getenv(variable);
  if (base && *base == '/') return std::filesystem::path(base) / below;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / fallback / below;
  return {};
}

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::error_code exists;
  if (!std::filesystem::exists(file, exists)) return std::nullopt;
  std::optional<platform::Bytes> bytes = platform::FileManager::defaultManager().readFile(file);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

GVariant* unitNames(const std::vector<std::string>& units) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& unit : units) g_variant_builder_add(&names, "s", unit.c_str());
  return g_variant_builder_end(&names);
}

std::string joined(const std::vector<std::string>& units) {
  std::string text;
  for (const auto& unit : units) text += (text.empty() ? "" : ", ") + unit;
  return text;
}

}  // namespace

ZRVUserNotificationSessionTimers::ZRVUserNotificationSessionTimers(Setup setup) : setup_(std::move(setup)) {
  if (setup_.connection) g_object_ref(setup_.connection);
  if (setup_.cancellable) g_object_ref(setup_.cancellable);
  if (setup_.unitFolder.empty()) setup_.unitFolder = userUnitFolder();
  if (setup_.stampFolder.empty()) setup_.stampFolder = userStampFolder();
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", fnv1a(setup_.storeFile.string()));
  prefix_ = std::string(kUnitPrefix) + hash + "-";
}

ZRVUserNotificationSessionTimers::~ZRVUserNotificationSessionTimers() {
  if (setup_.connection) g_object_unref(setup_.connection);
  if (setup_.cancellable) g_object_unref(setup_.cancellable);
}

bool ZRVUserNotificationSessionTimers::isCancelled() const {
  return setup_.cancellable && g_cancellable_is_cancelled(setup_.cancellable);
}

std::filesystem::path ZRVUserNotificationSessionTimers::userUnitFolder() {
  return xdgFolder("XDG_CONFIG_HOME", ".config", "systemd/user");
}

std::filesystem::path ZRVUserNotificationSessionTimers::userStampFolder() {
  return xdgFolder("XDG_DATA_HOME", ".local/share", "systemd/timers");
}

std::optional<std::string> ZRVUserNotificationSessionTimers::timerUnitName(
    const ZRVUserNotification& notification) const {
  if (!notification.identifier()) return std::nullopt;
  return timerUnitName(*notification.identifier());
}

std::optional<std::string> ZRVUserNotificationSessionTimers::timerUnitName(std::string_view identifier) const {
  if (!isUnitNameSafe(identifier)) return std::nullopt;
  return prefix_ + std::string(identifier) + std::string(kTimerSuffix);
}

std::string ZRVUserNotificationSessionTimers::calendarSpecification(platform::Date date) {
  const auto seconds = static_cast<std::time_t>(std::ceil(date.timeIntervalSince1970()));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string ZRVUserNotificationSessionTimers::timerUnitText(const ZRVUserNotification& notification) const {
  const std::string identifier = notification.identifier().value_or("");
  return "# Zorvel's: shows a notification at its time while Zorvel is closed. Zorvel removes it\n"
         "# once the notification is shown, changed or deleted.\n"
         "[Unit]\n"
         "Description=Zorvel notification " +
         identifier +
         "\n\n"
         "[Timer]\n"
         "OnCalendar=" +
         calendarSpecification(notification.delivery().value_or(platform::Date::fromTimeIntervalSince1970(0))) +
         "\n"
         "AccuracySec=1s\n"
         "Persistent=true\n"
         "RemainAfterElapse=false\n\n"
         "[Install]\n"
         "WantedBy=" +
         std::string(kWantedBy) + "\n";
}

std::string ZRVUserNotificationSessionTimers::serviceUnitText(const ZRVUserNotification& notification) const {
  const std::string identifier = notification.identifier().value_or("");
  char wait[32];
  std::snprintf(wait, sizeof wait, "%g", setup_.serviceWait);
  std::string text =
      "# Zorvel's: shows a notification at its time while Zorvel is closed (see its timer).\n"
      "[Unit]\n"
      "Description=Zorvel notification " +
      identifier +
      "\n\n"
      "[Service]\n"
      "Type=oneshot\n"
      "CollectMode=inactive-or-failed\n";
  if (setup_.busAddress)
    text += "Environment=" + quoted("DBUS_SESSION_BUS_ADDRESS=" + *setup_.busAddress, false) + "\n";
  text += "ExecStart=-" + quoted(setup_.notifier.string(), false) + " \"--state\" " +
          quoted(setup_.storeFile.string(), true) + " \"--identifier\" " + quoted(identifier, true) +
          " \"--wait-for-service\" \"" + wait + "\"\n";
  return text;
}

std::vector<std::string> ZRVUserNotificationSessionTimers::timerFiles() const {
  std::set<std::string> units;
  for (const auto& folder : {setup_.unitFolder, setup_.unitFolder / (std::string(kWantedBy) + ".wants")}) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix_) && name.ends_with(kTimerSuffix)) units.insert(name);
    }
  }
  return {units.begin(), units.end()};
}

bool ZRVUserNotificationSessionTimers::update(const Notifications& pending) {
  if (!setup_.connection) return false;
  if (setup_.unitFolder.empty()) {
    if (!unreachableLogged_)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no unit folder (neither HOME nor XDG_CONFIG_HOME is set): notifications due while Zorvel "
             "is closed are shown late at its next start",
             kTimersClassName);
    unreachableLogged_ = true;
    return false;
  }
  if (!isRunnablePath(setup_.notifier)) {
    if (!unreachableLogged_)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - systemd cannot run the notifier from %{public}@ (a quote, a backslash or a control "
             "character in its path): notifications due while Zorvel is closed are shown late at its next start",
             kTimersClassName, setup_.notifier.string());
    unreachableLogged_ = true;
    return false;
  }
  std::optional<std::vector<Loaded>> loaded = listTimers();
  if (!loaded) return false;

  struct Wanted {
    std::string timer;
    std::string service;
  };
  std::map<std::string, Wanted> wanted;
  for (const auto& notification : pending) {
    if (!notification->delivery()) continue;
    std::optional<std::string> unit = timerUnitName(*notification);
    if (!unit) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no timer for notification %{public}@: not a unit name", kTimersClassName,
             notification->identifier().value_or("(none)"));
      continue;
    }
    wanted.try_emplace(*unit, Wanted{timerUnitText(*notification), serviceUnitText(*notification)});
  }

  const std::vector<std::string> files = timerFiles();
  std::vector<std::string> stale;    // stopped, disabled, deleted
  std::vector<std::string> toStop;   // stale, rewritten, or loaded without a file
  std::vector<std::string> toWrite;  // missing or not what they would be now
  for (const auto& unit : files) {
    if (!wanted.contains(unit)) stale.push_back(unit);
  }
  for (const auto& [unit, texts] : wanted) {
    if (readText(setup_.unitFolder / unit) == texts.timer &&
        readText(setup_.unitFolder / serviceUnitOf(unit)) == texts.service)
      continue;
    toWrite.push_back(unit);
    if (std::find(files.begin(), files.end(), unit) != files.end()) toStop.push_back(unit);
  }
  toStop.insert(toStop.end(), stale.begin(), stale.end());
  bool orphans = false;  // loaded without a file: the manager forgets them at its reload
  for (const auto& entry : *loaded) {
    if (!wanted.contains(entry.unit) && std::find(files.begin(), files.end(), entry.unit) == files.end()) {
      toStop.push_back(entry.unit);
      orphans = true;
    }
  }

  bool complete = true;
  for (const auto& unit : toStop) {
    if (!stop(unit)) complete = false;
    if (isCancelled()) return false;
  }
  if (!stale.empty()) {
    if (!call("DisableUnitFiles", g_variant_new("(@asb)", unitNames(stale), FALSE), "(a(sss))", kCallTimeoutMs,
              "the timers " + joined(stale) + " were not disabled"))
      complete = false;
    for (const auto& unit : stale) {
      if (!removeFiles(unit)) complete = false;
    }
    if (isCancelled()) return false;
  }
  std::vector<std::string> written;
  if (!toWrite.empty()) {
    std::error_code folderError;
    std::filesystem::create_directories(setup_.unitFolder, folderError);
    const platform::FileManager& fileManager = platform::FileManager::defaultManager();
    for (const auto& unit : toWrite) {
      const Wanted& texts = wanted.at(unit);
      platform::ErrorPtr error;
      if (fileManager.writeFileAtomically(setup_.unitFolder / serviceUnitOf(unit),
                                          platform::Bytes(texts.service.begin(), texts.service.end()), &error) &&
          fileManager.writeFileAtomically(setup_.unitFolder / unit,
                                          platform::Bytes(texts.timer.begin(), texts.timer.end()), &error)) {
        written.push_back(unit);
        stampIfNew(unit);
      } else {
        ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
               "%{public}@ - the timer %{public}@ was not written into %{public}@: %{public}@", kTimersClassName, unit,
               setup_.unitFolder.string(), error ? error->localizedDescription() : std::string("unknown reason"));
        complete = false;
      }
    }
    if (!written.empty() &&
        !call("EnableUnitFiles", g_variant_new("(@asbb)", unitNames(written), FALSE, TRUE), "(ba(sss))", kCallTimeoutMs,
              "the timers " + joined(written) + " in " + setup_.unitFolder.string() + " were not enabled"))
      complete = false;
    if (isCancelled()) return false;
  }
  if ((!stale.empty() || !toWrite.empty() || orphans) &&
      !call("Reload", nullptr, "()", kReloadTimeoutMs, "the manager did not reload its units"))
    complete = false;
  if (isCancelled()) return false;

  for (const auto& entry : wanted) {
    const std::string& unit = entry.first;
    const bool isWritten = std::find(written.begin(), written.end(), unit) != written.end();
    const bool isActive = std::any_of(loaded->begin(), loaded->end(),
                                      [&](const Loaded& each) { return each.unit == unit && each.active; });
    const bool isPending = std::find(toWrite.begin(), toWrite.end(), unit) != toWrite.end();
    if (!isWritten && (isActive || isPending)) continue;  // running, or its file failed
    if (!call("StartUnit", g_variant_new("(ss)", unit.c_str(), "replace"), "(o)", kCallTimeoutMs,
              "the timer " + unit + " was not started"))
      complete = false;
    if (isCancelled()) return false;
  }
  return complete;
}

void ZRVUserNotificationSessionTimers::stampIfNew(const std::string& timerUnit) {
  if (setup_.stampFolder.empty()) return;
  const std::filesystem::path stamp = setup_.stampFolder / ("stamp-" + timerUnit);
  std::error_code error;
  if (std::filesystem::exists(stamp, error)) return;
  std::filesystem::create_directories(setup_.stampFolder, error);
  const int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
  } else {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the stamp %{public}@ was not made: %{public}@", kTimersClassName, stamp.string(),
           std::string(std::strerror(errno)));
  }
}

bool ZRVUserNotificationSessionTimers::retire(std::string_view identifier) {
  const std::optional<std::string> unit = timerUnitName(identifier);
  if (!unit || setup_.unitFolder.empty()) return true;
  const std::vector<std::string> files = timerFiles();
  std::error_code ignored;
  if (std::find(files.begin(), files.end(), *unit) == files.end() &&
      !std::filesystem::exists(setup_.unitFolder / serviceUnitOf(*unit), ignored))
    return true;
  // No Reload: the notifier runs in the service whose file goes, and the manager would forget how
  // the service's run is judged ("-": its failure does not count) before it ends. The manager
  // forgets the units at its next reload, or when it starts again.
  bool complete = stop(*unit);
  if (!call("DisableUnitFiles", g_variant_new("(@asb)", unitNames({*unit}), FALSE), "(a(sss))", kCallTimeoutMs,
            "the timer " + *unit + " was not disabled"))
    complete = false;
  if (!removeFiles(*unit)) complete = false;
  return complete;
}

bool ZRVUserNotificationSessionTimers::removeFiles(const std::string& timerUnit) {
  bool removed = true;
  for (const auto& file : {setup_.unitFolder / timerUnit, setup_.unitFolder / serviceUnitOf(timerUnit),
                           setup_.unitFolder / (std::string(kWantedBy) + ".wants") / timerUnit,
                           setup_.stampFolder / ("stamp-" + timerUnit)}) {
    if (file.empty()) continue;
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - %{public}@ was not removed: %{public}@", kTimersClassName, file.string(), error.message());
      removed = false;
    }
  }
  return removed;
}

std::optional<std::vector<ZRVUserNotificationSessionTimers::Loaded>> ZRVUserNotificationSessionTimers::listTimers() {
  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), "ListUnits", nullptr, G_VARIANT_TYPE("(a(ssssssouso))"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, setup_.cancellable, &rawError));
  ZRVGErrorPtr error(rawError);
  if (!reply) {
    if (!unreachableLogged_ && !isCancelled()) {
      unreachableLogged_ = true;
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no user systemd manager (%{public}@): notifications due while Zorvel is closed are shown "
             "late at its next start",
             kTimersClassName, errorText(error));
    }
    return std::nullopt;
  }
  unreachableLogged_ = false;
  std::vector<Loaded> timers;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(ssssssouso))", &iter);
  const gchar* name = nullptr;
  const gchar* activeState = nullptr;
  while (g_variant_iter_next(iter, "(&ss&s&sssouso)", &name, nullptr, nullptr, &activeState, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr)) {
    const std::string_view unit(name);
    if (unit.starts_with(prefix_) && unit.ends_with(kTimerSuffix))
      timers.push_back({std::string(unit), std::string_view(activeState) == "active"});
  }
  g_variant_iter_free(iter);
  return timers;
}

bool ZRVUserNotificationSessionTimers::call(const char* method, GVariant* parameters, const char* replyType,
                                            int timeoutMs, const std::string& what) {
  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, setup_.cancellable, &rawError));
  ZRVGErrorPtr error(rawError);
  if (reply) return true;
  if (isCancelled()) return false;
  ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error, "%{public}@ - %{public}@: %{public}@", kTimersClassName,
         what, errorText(error));
  return false;
}

bool ZRVUserNotificationSessionTimers::stop(const std::string& unit) {
  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), "StopUnit", g_variant_new("(ss)", unit.c_str(), "replace"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, setup_.cancellable, &rawError));
  ZRVGErrorPtr error(rawError);
  if (reply) return true;
  if (isCancelled()) return false;
  // A unit the manager does not know is stopped already.
  gchar* remote = error ? g_dbus_error_get_remote_error(error.get()) : nullptr;
  const bool unknown = remote && std::string_view(remote) == "org.freedesktop.systemd1.NoSuchUnit";
  g_free(remote);
  if (unknown) return true;
  ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
         "%{public}@ - the timer %{public}@ was not stopped: %{public}@", kTimersClassName, unit, errorText(error));
  return false;
}
