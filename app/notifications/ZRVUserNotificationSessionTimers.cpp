#include "app/notifications/ZRVUserNotificationSessionTimers.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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
#include <thread>
#include <utility>

#include "app/ZRVClock.h"
#include "app/ZRVLogManager.h"
#include "app/notifications/ZRVGLibHandles.h"
#include "platform/services/files.h"
#include "platform/system/decimal_text.h"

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

// Appends text to a Description= value, which the manager shows as it is after expanding its
// specifiers: '%' doubled, '\' and '"' escaped (the title stands in quotes), and control characters
// and bytes that are no UTF-8 written as C escapes, so that nothing in it ends the line, continues it
// on the next, or is refused as no UTF-8.
void appendDescribed(std::string_view text, std::string* out) {
  const auto escapeByte = [&](unsigned char c) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    *out += escaped;
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c == '\\' || c == '"') {
        *out += '\\';
        *out += static_cast<char>(c);
      } else if (c == '%') {
        *out += "%%";
      } else if (c == '\n') {
        *out += "\\n";
      } else if (c == '\t') {
        *out += "\\t";
      } else if (c == '\r') {
        *out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        escapeByte(c);
      } else {
        *out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    const gunichar character = g_utf8_get_char_validated(p, end - p);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
      escapeByte(c);
      ++p;
      continue;
    }
    const char* const next = g_utf8_next_char(p);
    for (const char* byte = p; byte < next; ++byte) {
      if (character <= 0x9f) {
        escapeByte(static_cast<unsigned char>(*byte));  // a C1 control character
      } else {
        *out += *byte;
      }
    }
    p = next;
  }
}

// Why a call to the manager failed: it answered with an error, it did not answer (in time, or at
// all), or no one has its name on the bus.
enum class ManagerFailure { Refused, Silent, Absent };

ManagerFailure managerFailureOf(const GError* error) {
  if (!error) return ManagerFailure::Silent;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return ManagerFailure::Absent;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return ManagerFailure::Silent;
  return ManagerFailure::Refused;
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

std::string ZRVUserNotificationSessionTimers::description(const ZRVUserNotification& notification) {
  std::string text = "Zorvel: \"";
  appendDescribed(notification.title().value_or(""), &text);
  text += '"';
  if (notification.body() && !notification.body()->empty()) {
    text += ", ";
    appendDescribed(*notification.body(), &text);
  }
  return text;
}

std::string ZRVUserNotificationSessionTimers::timerUnitText(const ZRVUserNotification& notification) const {
  return "# Zorvel's: shows a notification at its time while Zorvel is closed. Zorvel removes it\n"
         "# once the notification is shown, changed or deleted.\n"
         "[Unit]\n"
         "Description=" +
         description(notification) +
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
  // The notifier reads it with a decimal point, as the manager hands it over.
  const std::string wait = platform::generalDecimalText(setup_.serviceWait);
  std::string text =
      "# Zorvel's: shows a notification at its time while Zorvel is closed (see its timer).\n"
      "[Unit]\n"
      "Description=" +
      description(notification) +
      "\n"
      // A unit's setting, not a service's: the manager ignores it under [Service].
      "CollectMode=inactive-or-failed\n\n"
      "[Service]\n"
      "Type=oneshot\n";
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

std::filesystem::path ZRVUserNotificationSessionTimers::stampOf(const std::string& timerUnit) const {
  if (setup_.stampFolder.empty()) return {};
  return setup_.stampFolder / ("stamp-" + timerUnit);
}

bool ZRVUserNotificationSessionTimers::update(const Notifications& pending) {
  owesRetry_ = false;
  if (!setup_.connection) return false;
  if (setup_.unitFolder.empty()) {
    if (!unusableLogged_)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no unit folder (neither HOME nor XDG_CONFIG_HOME is set): notifications due while Zorvel "
             "is closed are shown late at its next start",
             kTimersClassName);
    unusableLogged_ = true;
    return false;
  }
  if (!isRunnablePath(setup_.notifier)) {
    if (!unusableLogged_)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - systemd cannot run the notifier from %{public}@ (a quote, a backslash or a control "
             "character in its path): notifications due while Zorvel is closed are shown late at its next start",
             kTimersClassName, setup_.notifier.string());
    unusableLogged_ = true;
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
  std::erase_if(unsettled_, [&](const std::string& unit) { return !wanted.contains(unit); });

  const std::vector<std::string> files = timerFiles();
  const auto hasFile = [&](const std::string& unit) {
    return std::find(files.begin(), files.end(), unit) != files.end();
  };
  std::vector<std::string> stale;    // stopped, disabled, deleted
  std::vector<std::string> toStop;   // stale, rewritten, or loaded without a file
  std::vector<std::string> toWrite;  // missing, not what they would be now, or not settled
  for (const auto& unit : files) {
    if (!wanted.contains(unit)) stale.push_back(unit);
  }
  for (const auto& [unit, texts] : wanted) {
    // An earlier run may have ended (or its manager stopped) between writing a timer and enabling
    // it: a timer not linked for timers.target is written and enabled again, or the manager would
    // not start it after a reboot.
    std::error_code linkError;
    if (!unsettled_.contains(unit) && readText(setup_.unitFolder / unit) == texts.timer &&
        readText(setup_.unitFolder / serviceUnitOf(unit)) == texts.service &&
        std::filesystem::is_symlink(setup_.unitFolder / (std::string(kWantedBy) + ".wants") / unit, linkError))
      continue;
    toWrite.push_back(unit);
    if (hasFile(unit)) toStop.push_back(unit);
  }
  toStop.insert(toStop.end(), stale.begin(), stale.end());
  bool orphans = false;  // loaded without a file: the manager forgets them at its reload
  for (const auto& entry : *loaded) {
    if (!wanted.contains(entry.unit) && !hasFile(entry.unit)) {
      toStop.push_back(entry.unit);
      orphans = true;
    }
  }

  // A refusal is logged and the update goes on; a manager that does not answer (or a cancel) ends it.
  bool complete = true;
  const auto goesOn = [&](Answer answer) {
    if (answer == Answer::Given) return true;
    complete = false;
    return answer == Answer::Refused;
  };
  for (const auto& unit : toStop) {
    if (!goesOn(stop(unit))) return false;
  }
  if (!stale.empty()) {
    Answer disabled = call("DisableUnitFiles", g_variant_new("(@asb)", unitNames(stale), FALSE), "(a(sss))",
                           setup_.callTimeoutMs, "disabling the timers " + joined(stale));
    if (disabled == Answer::Gone) {
      // A notifier, its timer fired meanwhile, took its files away first: the manager disabled
      // none, so those still there are disabled on their own.
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Info,
             "%{public}@ - some of the timers %{public}@ were taken away already, by their notifiers", kTimersClassName,
             joined(stale));
      disabled = Answer::Given;
      for (const auto& unit : stale) {
        std::error_code ignored;
        if (!std::filesystem::exists(setup_.unitFolder / unit, ignored)) continue;
        const Answer each = call("DisableUnitFiles", g_variant_new("(@asb)", unitNames({unit}), FALSE), "(a(sss))",
                                 setup_.callTimeoutMs, "disabling the timer " + unit);
        if (each != Answer::Given && each != Answer::Gone) disabled = each;
        if (each == Answer::Silent || each == Answer::Absent || each == Answer::Cancelled) break;
      }
    }
    if (!goesOn(disabled)) return false;
    for (const auto& unit : stale) {
      if (!removeFiles(unit)) complete = false;
    }
  }

  std::vector<std::string> written;
  std::set<std::string> started;
  // On the application's clock, which the timers' calendar times are of too.
  const double now = ZRVClock::now().timeIntervalSince1970();
  std::timespec writtenAt{};
  writtenAt.tv_sec = static_cast<std::time_t>(std::floor(now));
  writtenAt.tv_nsec = static_cast<long>((now - std::floor(now)) * 1e9);
  // Runs the rest: the stamps of the timers written and not started are made whatever comes of it.
  const bool settled = [&] {
    if (!toWrite.empty()) {
      std::error_code folderError;
      std::filesystem::create_directories(setup_.unitFolder, folderError);
      const platform::FileManager& fileManager = platform::FileManager::defaultManager();
      for (const auto& unit : toWrite) {
        const Wanted& texts = wanted.at(unit);
        // Rewritten, it is a new timer to the manager, which makes its stamp when it starts it.
        std::error_code ignored;
        if (hasFile(unit) && !stampOf(unit).empty()) std::filesystem::remove(stampOf(unit), ignored);
        platform::ErrorPtr error;
        if (fileManager.writeFileAtomically(setup_.unitFolder / serviceUnitOf(unit),
                                            platform::Bytes(texts.service.begin(), texts.service.end()), &error) &&
            fileManager.writeFileAtomically(setup_.unitFolder / unit,
                                            platform::Bytes(texts.timer.begin(), texts.timer.end()), &error)) {
          written.push_back(unit);
          unsettled_.insert(unit);
        } else {
          ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
                 "%{public}@ - the timer %{public}@ was not written into %{public}@: %{public}@", kTimersClassName,
                 unit, setup_.unitFolder.string(),
                 error ? error->localizedDescription() : std::string("unknown reason"));
          complete = false;
          owesRetry_ = true;
        }
      }
      if (!written.empty() &&
          !goesOn(call("EnableUnitFiles", g_variant_new("(@asbb)", unitNames(written), FALSE, TRUE), "(ba(sss))",
                       setup_.callTimeoutMs,
                       "enabling the timers " + joined(written) + " in " + setup_.unitFolder.string())))
        return false;
    }
    if ((!stale.empty() || !toWrite.empty() || orphans) &&
        !goesOn(call("Reload", nullptr, "()", kReloadTimeoutMs, "reloading its units")))
      return false;
    // Written again by the next update unless every step before its start went through.
    const bool prepared = complete;
    // The manager answers a start with a job it runs later; it makes the timer's stamp only then.
    std::map<std::string, std::string> startJobs;  // job -> unit
    for (const auto& entry : wanted) {
      const std::string& unit = entry.first;
      const bool isWritten = std::find(written.begin(), written.end(), unit) != written.end();
      const bool isActive = std::any_of(loaded->begin(), loaded->end(),
                                        [&](const Loaded& each) { return each.unit == unit && each.active; });
      const bool isPending = std::find(toWrite.begin(), toWrite.end(), unit) != toWrite.end();
      if (!isWritten && (isActive || isPending)) continue;  // running, or its file failed
      GVariant* rawReply = nullptr;
      const Answer answer = call("StartUnit", g_variant_new("(ss)", unit.c_str(), "replace"), "(o)",
                                 setup_.callTimeoutMs, "starting the timer " + unit, &rawReply);
      if (answer == Answer::Given && rawReply) {
        ZRVGVariantPtr reply(rawReply);
        const gchar* job = nullptr;
        g_variant_get(reply.get(), "(&o)", &job);
        startJobs[job] = unit;
      }
      if (!goesOn(answer)) return false;
    }
    if (startJobs.empty()) return true;
    std::set<std::string> waiting;
    for (const auto& entry : startJobs) waiting.insert(entry.first);
    std::string units;
    for (const auto& entry : startJobs) units += (units.empty() ? "" : ", ") + entry.second;
    const Answer ran = waitForJobs(waiting, "starting the timers " + units);
    if (ran == Answer::Given) {
      for (const auto& entry : startJobs) {
        started.insert(entry.second);
        if (prepared) unsettled_.erase(entry.second);
      }
    }
    return goesOn(ran);
  }();
  stampUnstarted(written, started, writtenAt);
  return settled && complete;
}

void ZRVUserNotificationSessionTimers::stampUnstarted(const std::vector<std::string>& written,
                                                      const std::set<std::string>& started,
                                                      const std::timespec& writtenAt) {
  for (const auto& unit : written) {
    const std::filesystem::path stamp = stampOf(unit);
    if (started.contains(unit) || stamp.empty()) continue;
    std::error_code error;
    std::filesystem::create_directories(setup_.stampFolder, error);
    const int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::timespec times[2] = {writtenAt, writtenAt};
    if (fd < 0 || ::futimens(fd, times) != 0)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the stamp %{public}@ was not made: %{public}@", kTimersClassName, stamp.string(),
             std::string(std::strerror(errno)));
    if (fd >= 0) ::close(fd);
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
  bool complete = stop(*unit) == Answer::Given;
  const Answer disabled = call("DisableUnitFiles", g_variant_new("(@asb)", unitNames({*unit}), FALSE), "(a(sss))",
                               setup_.callTimeoutMs, "disabling the timer " + *unit);
  if (disabled == Answer::Gone) {
    // Zorvel, bringing the timers up to date as the notification ran, took it away first.
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Info,
           "%{public}@ - the timer %{public}@ was taken away already, by Zorvel as it brought the timers up to date",
           kTimersClassName, *unit);
  } else if (disabled != Answer::Given) {
    complete = false;
  }
  if (!removeFiles(*unit)) complete = false;
  return complete;
}

bool ZRVUserNotificationSessionTimers::removeFiles(const std::string& timerUnit) {
  bool removed = true;
  for (const auto& file : {setup_.unitFolder / timerUnit, setup_.unitFolder / serviceUnitOf(timerUnit),
                           setup_.unitFolder / (std::string(kWantedBy) + ".wants") / timerUnit, stampOf(timerUnit)}) {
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
  GVariant* rawReply = nullptr;
  if (call("ListUnits", nullptr, "(a(ssssssouso))", setup_.callTimeoutMs, "listing its units", &rawReply) !=
      Answer::Given)
    return std::nullopt;
  ZRVGVariantPtr reply(rawReply);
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

ZRVUserNotificationSessionTimers::Answer ZRVUserNotificationSessionTimers::call(const char* method,
                                                                                GVariant* parameters,
                                                                                const char* replyType, int timeoutMs,
                                                                                const std::string& what,
                                                                                GVariant** reply) {
  // A silence is counted from the first call left unanswered, not from its time-out.
  const auto sent = std::chrono::steady_clock::now();
  GError* rawError = nullptr;
  ZRVGVariantPtr answer(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, setup_.cancellable, &rawError));
  ZRVGErrorPtr error(rawError);
  if (answer) {
    if (silentSince_) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *silentSince_).count();
      char after[32];
      std::snprintf(after, sizeof after, "%.0f", seconds);
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Info,
             "%{public}@ - the user's systemd manager answers again (after %{public}@ s without an answer): the "
             "timers are brought up to date",
             kTimersClassName, std::string(after));
      silentSince_.reset();
    }
    if (reply) *reply = answer.release();
    return Answer::Given;
  }
  if (isCancelled()) return Answer::Cancelled;
  if (error && g_dbus_error_is_remote_error(error.get())) {
    gchar* remote = g_dbus_error_get_remote_error(error.get());
    const bool unknown = remote && std::string_view(remote) == "org.freedesktop.systemd1.NoSuchUnit";
    g_free(remote);
    // A unit the manager does not know is stopped already.
    if (unknown && std::string_view(method) == "StopUnit") return Answer::Given;
    // A unit file that is gone was taken away meanwhile (the caller says by whom).
    if (unknown && std::string_view(method) == "DisableUnitFiles") return Answer::Gone;
  }
  const ManagerFailure failure = managerFailureOf(error.get());
  if (failure == ManagerFailure::Refused) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the user's systemd manager refused %{public}@: %{public}@", kTimersClassName, what,
           errorText(error));
    return Answer::Refused;
  }
  const bool absent = failure == ManagerFailure::Absent;
  owesRetry_ = true;
  if (!silentSince_ || silentAbsent_ != absent) {
    if (!silentSince_) silentSince_ = sent;
    silentAbsent_ = absent;
    char waited[32];
    std::snprintf(waited, sizeof waited, "%g", timeoutMs / 1000.0);
    if (absent) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no user systemd manager on the bus (%{public}@): the timers are made once it comes; "
             "until then notifications due while Zorvel is closed are shown late at its next start",
             kTimersClassName, errorText(error));
    } else {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the user's systemd manager is not answering (%{public}@: %{public}@, waited %{public}@ "
             "s): the timers are tried again by themselves; until it answers, notifications due while Zorvel is "
             "closed are shown late at its next start",
             kTimersClassName, what, errorText(error), std::string(waited));
    }
  }
  return absent ? Answer::Absent : Answer::Silent;
}

ZRVUserNotificationSessionTimers::Answer ZRVUserNotificationSessionTimers::stop(const std::string& unit) {
  GVariant* rawReply = nullptr;
  const Answer answer = call("StopUnit", g_variant_new("(ss)", unit.c_str(), "replace"), "(o)", setup_.callTimeoutMs,
                             "stopping the timer " + unit, &rawReply);
  if (answer != Answer::Given || !rawReply) return answer;  // no reply: the unit was not loaded
  ZRVGVariantPtr reply(rawReply);
  const gchar* rawJob = nullptr;
  g_variant_get(reply.get(), "(&o)", &rawJob);
  // The manager runs the job when it is idle, after calls already waiting. Were the files taken
  // away and the manager reloaded first, the timer would still run with its service gone, and the
  // manager would mark it failed (the session "degraded"). So the stop is waited for.
  return waitForJobs({rawJob}, "stopping the timer " + unit);
}

ZRVUserNotificationSessionTimers::Answer ZRVUserNotificationSessionTimers::waitForJobs(
    const std::set<std::string>& jobs, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(setup_.callTimeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the user's systemd manager did not finish %{public}@ within %{public}@ ms: the timers "
             "are tried again by themselves",
             kTimersClassName, what, std::to_string(setup_.callTimeoutMs));
      owesRetry_ = true;
      return Answer::Silent;
    }
    GVariant* rawJobs = nullptr;
    const Answer listed =
        call("ListJobs", nullptr, "(a(usssoo))", static_cast<int>(left), "listing its jobs while " + what, &rawJobs);
    if (listed != Answer::Given) return listed;
    ZRVGVariantPtr queued(rawJobs);
    GVariantIter* iter = nullptr;
    g_variant_get(queued.get(), "(a(usssoo))", &iter);
    bool waiting = false;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(u&s&s&s&o&o)", nullptr, nullptr, nullptr, nullptr, &path, nullptr)) {
      if (jobs.contains(path)) waiting = true;
    }
    g_variant_iter_free(iter);
    if (!waiting) return Answer::Given;
    if (isCancelled()) return Answer::Cancelled;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
