/*
 * Stands in for the systemd user manager on a test bus, serving StartUnit, StopUnit, Reload,
 * EnableUnitFiles, DisableUnitFiles, ListUnits and ListJobs of org.freedesktop.systemd1.Manager
 * for timer units read from unit files under the config folder. Every call enters through
 * State::onMethod, which may hold it (stall), delay it (setAnswerDelay) or pass it to answer(),
 * which dispatches to the handlers. A start or stop may itself become a waiting job that a timeout
 * source runs later. Units, stamps, failures, counters and jobs live in State under one mutex
 * shared by the bus thread and the test's calls. Timers never fire on their own: the test calls
 * elapse() or restart() with a date, which picks the due timers and runs their services
 * synchronously through run().
 */
#include "support/systemd_user_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/system/locks.h"
#include "support/context_thread.h"

namespace zorvel::test {

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";
// The target whose .wants folder restart() starts timers from.
constexpr const char* kTimersTarget = "timers.target";

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartUnit">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="s" name="mode"/>
      <arg direction="out" type="o" name="job"/>
    </method>
    <method name="StopUnit">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="s" name="mode"/>
      <arg direction="out" type="o" name="job"/>
    </method>
    <method name="Reload"/>
    <method name="EnableUnitFiles">
      <arg direction="in" type="as" name="files"/>
      <arg direction="in" type="b" name="runtime"/>
      <arg direction="in" type="b" name="force"/>
      <arg direction="out" type="b" name="carries_install_info"/>
      <arg direction="out" type="a(sss)" name="changes"/>
    </method>
    <method name="DisableUnitFiles">
      <arg direction="in" type="as" name="files"/>
      <arg direction="in" type="b" name="runtime"/>
      <arg direction="out" type="a(sss)" name="changes"/>
    </method>
    <method name="ListUnits">
      <arg direction="out" type="a(ssssssouso)" name="units"/>
    </method>
    <method name="ListJobs">
      <arg direction="out" type="a(usssoo)" name="jobs"/>
    </method>
  </interface>
</node>)xml";

// "YYYY-MM-DD HH:MM:SS UTC" as a date; false for any other text.
bool parseCalendar(const std::string& text, platform::Date* date) {
  std::tm utc{};
  char zone[8] = {};
  // All seven fields must match, and the zone word must be exactly "UTC"; anything after it is
  // ignored. %7s keeps the zone within its eight-byte buffer.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %7s", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, zone) != 7 ||
      std::string(zone) != "UTC")
    return false;
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whatever
  // the local zone is.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  *date = platform::Date::fromTimeIntervalSince1970(static_cast<double>(timegm(&utc)));
  return true;
}

bool parseBoolean(const std::string& text, bool* value) {
  // Four spellings each for true and false. Any other text returns false and leaves `value`
  // untouched.
  if (text == "yes" || text == "true" || text == "1" || text == "on") {
    *value = true;
  } else if (text == "no" || text == "false" || text == "0" || text == "off") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

bool parseSpan(const std::string& text, std::uint64_t* usec) {
  std::size_t used = 0;
  unsigned long long number = 0;
  try {
    // `used` counts the characters that form the number; whatever follows is taken as the unit.
    number = std::stoull(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  const std::string unit = text.substr(used);
  // No suffix means seconds. Worked values: "30" and "30s" give 30,000,000 µs, "500ms" gives
  // 500,000, and "2min" gives 120,000,000. "5 min" is refused because its unit " min" keeps the
  // space.
  const std::map<std::string, std::uint64_t> units = {
      {"us", 1}, {"ms", 1000}, {"s", 1000000}, {"", 1000000}, {"min", 60000000}};
  auto found = units.find(unit);
  if (found == units.end()) return false;
  *usec = number * found->second;
  return true;
}

// The specifiers of a value: "%%" is '%'; any other is refused (none is written by the program).
bool expandSpecifiers(const std::string& text, std::string* result) {
  // Examples: "100%%" becomes "100%", while "%n" or a trailing '%' refuses the value.
  result->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *result += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      *result += '%';
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Splits a value into words as systemd does: quotes ('"' or '\'') and C escapes.
bool splitWords(const std::string& text, std::vector<std::string>* words) {
  words->clear();
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only spaces left, so an empty or blank value gives no words and succeeds.
    if (i == text.size()) return true;
    // Example: `A="x y" B` gives the words `A=x y` and `B`. Quoted and unquoted parts next to each
    // other join into one word, so a"b c"d becomes `ab cd`.
    std::string word;
    // The open quote character, or 0 outside quotes. Inside quotes, spaces and the other quote
    // character are kept as text.
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (!quote && std::isspace(static_cast<unsigned char>(c))) break;
      if (c == '\\') {
        // A backslash at the very end refuses the value.
        if (++i == text.size()) return false;
        const char e = text[i];
        if (e == 'n') {
          word += '\n';
        } else if (e == 't') {
          word += '\t';
        } else if (e == '\\' || e == '"' || e == '\'' || e == ' ') {
          // Escapes are read the same way inside and outside quotes.
          word += e;
        } else if (e == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          // Two hex digits become one byte. Adding 2 to i, plus the loop's ++i, lands just after
          // them.
          word += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          return false;
        }
      } else if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        word += c;
      }
    }
    // An unclosed quote refuses the whole value.
    if (quote) return false;
    words->push_back(std::move(word));
  }
}

// "$$" in a command's word is '$'; a variable is refused (the program writes none).
bool expandDollars(std::string* word) {
  // Example: "$$HOME" becomes "$HOME", while "$HOME" is refused. On refusal `word` is left
  // unchanged, since it is only replaced on success.
  std::string result;
  for (std::size_t i = 0; i < word->size(); ++i) {
    if ((*word)[i] != '$') {
      result += (*word)[i];
    } else if (i + 1 < word->size() && (*word)[i + 1] == '$') {
      result += '$';
      ++i;
    } else {
      return false;
    }
  }
  *word = std::move(result);
  return true;
}

using Sections = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// The sections of a unit file; none with `error` when it cannot be read or is not one.
std::optional<Sections> readUnitFile(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "Unit " + file.filename().string() + " not found.";
    return std::nullopt;
  }
  Sections sections;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with '#' or ';' are comments. Nothing is trimmed, so a line "Key = v" gives
    // the key "Key ", which no reader below matches.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // "[Unit]" names the section "Unit". Every later line belongs to it until the next header.
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    // A key before any section header, or a line without '=', refuses the whole file.
    if (section.empty() || equals == std::string::npos) {
      *error = file.filename().string() + ": not a unit file line: " + line;
      return std::nullopt;
    }
    // A section repeated in the file is merged into one entry list, in file order. The map itself
    // orders sections by name.
    sections[section].emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return sections;
}

// The timer and its service as loaded from the folder; none with `error` for a unit systemd would
// not load.
std::optional<SystemdUserManager::Timer> loadTimer(const std::filesystem::path& folder, const std::string& unit,
                                                   std::string* error) {
  SystemdUserManager::Timer timer;
  timer.unit = unit;
  // Drops the six characters of ".timer", so "backup.timer" triggers "backup.service". startLocked
  // only passes names with that suffix.
  timer.service = unit.substr(0, unit.size() - 6) + ".service";
  std::optional<Sections> timerFile = readUnitFile(folder / unit, error);
  if (!timerFile) return std::nullopt;
  auto refuse = [&](const std::string& text) {
    *error = text;
    return std::nullopt;
  };
  // Sections come in name order (Install, Timer, Unit). Any key not handled below refuses the
  // unit, and a repeated OnCalendar keeps the last value.
  for (const auto& [section, entries] : *timerFile) {
    for (const auto& [key, value] : entries) {
      bool ok = true;
      if (section == "Unit" && key == "Description") {
        ok = expandSpecifiers(value, &timer.description);
      } else if (section == "Timer" && key == "OnCalendar") {
        timer.calendar = value;
        ok = parseCalendar(value, &timer.elapses);
      } else if (section == "Timer" && key == "AccuracySec") {
        ok = parseSpan(value, &timer.accuracyUSec);
      } else if (section == "Timer" && key == "Persistent") {
        ok = parseBoolean(value, &timer.persistent);
      } else if (section == "Timer" && key == "RemainAfterElapse") {
        ok = parseBoolean(value, &timer.remainAfterElapse);
      } else if (section == "Install" && key == "WantedBy") {
        timer.wantedBy.push_back(value);
      } else {
        ok = false;
      }
      if (!ok) return refuse(unit + ": cannot read " + section + "." + key + "=" + value);
    }
  }
  // A timer file with no OnCalendar is refused.
  if (timer.calendar.empty()) return refuse(unit + ": Timer unit lacks value setting.");
  std::optional<Sections> serviceFile = readUnitFile(folder / timer.service, error);
  // The error from readUnitFile is replaced by this message, whether the service file is missing
  // or malformed.
  if (!serviceFile) return refuse("Refusing to start, unit " + timer.service + " to trigger not loaded.");
  for (const auto& [section, entries] : *serviceFile) {
    for (const auto& [key, value] : entries) {
      std::string expanded;
      bool ok = expandSpecifiers(value, &expanded);
      // A value whose specifiers are refused skips every branch and is refused below. Description
      // is accepted and ignored.
      if (!ok) {
      } else if (section == "Unit" && key == "Description") {
      } else if (section == "Unit" && key == "CollectMode") {
        timer.collectMode = expanded;
      } else if (section == "Service" && key == "Type") {
        timer.serviceType = expanded;
      } else if (section == "Service" && key == "Environment") {
        std::vector<std::string> words;
        ok = splitWords(expanded, &words);
        for (const auto& word : words) {
          // Every word must look like NAME=VALUE. Several Environment lines add up.
          if (word.find('=') == std::string::npos) ok = false;
          timer.environment.push_back(word);
        }
      } else if (section == "Service" && key == "ExecStart") {
        // A leading '-' marks failures to be ignored and is removed before splitting. The program
        // must be an absolute path. A later ExecStart replaces an earlier one, since splitWords
        // clears the vector.
        timer.ignoreFailure = expanded.starts_with("-");
        ok = splitWords(timer.ignoreFailure ? expanded.substr(1) : expanded, &timer.execStart) &&
             !timer.execStart.empty() && timer.execStart[0].starts_with("/");
        // The program is taken as it is, and refused with a quote or a backslash in it.
        ok = ok && timer.execStart[0].find_first_of("\"'\\") == std::string::npos;
        // Only the arguments go through expandDollars; the program keeps any '$' as written.
        for (std::size_t i = 1; i < timer.execStart.size(); ++i) ok = ok && expandDollars(&timer.execStart[i]);
      } else {
        ok = false;
      }
      if (!ok) return refuse(timer.service + ": cannot read " + section + "." + key + "=" + value);
    }
  }
  // A service without ExecStart is refused.
  if (timer.execStart.empty()) return refuse(timer.service + ": Service has no ExecStart= setting.");
  return timer;
}

// Example: job 3 gives "/org/freedesktop/systemd1/job/3".
std::string jobPath(std::size_t job) { return "/org/freedesktop/systemd1/job/" + std::to_string(job); }

}  // namespace

struct SystemdUserManager::State {
  struct Unit {
    Timer timer;
    bool active = false;
    // Cleared by stop(), and when elapse() fires the unit.
    std::optional<platform::Date> next;  // while active

    void stop() {
      active = false;
      next.reset();
    }
  };

  // Held by pointer so returnToTheBus() can replace it with a fresh service.
  std::unique_ptr<BusService> service = std::make_unique<BusService>();
  // address, folders and now are set once by the constructor, before the service starts.
  std::string address;
  Folders folders;
  std::function<platform::Date()> now;

  mutable platform::Mutex mutex;
  // Loaded timers by name, active or not. Only restart() clears the map, and reloadLocked() drops
  // inactive units it can no longer load.
  std::map<std::string, Unit> units ZORVEL_GUARDED_BY(mutex);             // the loaded timers
  // When each Persistent timer last fired or was first started. restart() keeps these, as a stamp
  // file outlives the manager.
  std::map<std::string, platform::Date> stamps ZORVEL_GUARDED_BY(mutex);  // Persistent=true
  // Holds timer names marked by reloadLocked() and service names marked by run().
  std::set<std::string> failed ZORVEL_GUARDED_BY(mutex);
  // Counted when a call is answered, so held or delayed calls count only once they are answered.
  std::size_t starts ZORVEL_GUARDED_BY(mutex) = 0;
  std::size_t stops ZORVEL_GUARDED_BY(mutex) = 0;
  std::size_t reloads ZORVEL_GUARDED_BY(mutex) = 0;
  // Last job number handed out. reply() and queueJobLocked() share it, so numbers rise by one
  // across both, starting at 1.
  std::size_t jobs ZORVEL_GUARDED_BY(mutex) = 0;
  // Seconds; zero or less answers at once.
  double answerDelay ZORVEL_GUARDED_BY(mutex) = 0;
  // A value above zero turns a stop of a loaded unit, or a start of a known timer, into a waiting
  // job.
  double stopJobDelay ZORVEL_GUARDED_BY(mutex) = 0;
  double startJobDelay ZORVEL_GUARDED_BY(mutex) = 0;
  struct Job {
    std::string unit;
    bool start = false;  // else a stop
  };
  std::map<std::size_t, Job> waitingJobs ZORVEL_GUARDED_BY(mutex);  // waiting to run, by number
  // Delayed calls whose timeout source still exists.
  std::size_t waiting ZORVEL_GUARDED_BY(mutex) = 0;                 // calls to be answered later
  // stall(): the method whose call stalls the manager (empty: any), and the calls held meanwhile.
  struct Held {
    std::string method;
    GVariant* parameters;  // a reference of its own
    GDBusMethodInvocation* invocation;
  };
  // Set by stall() and cleared by resume() and leaveTheBus(). The stall begins only when a
  // matching call arrives.
  std::optional<std::string> stallAt ZORVEL_GUARDED_BY(mutex);
  // Once true, every call is held, whatever its method, until resume() empties the queue.
  bool stalled ZORVEL_GUARDED_BY(mutex) = false;
  // Held in order of arrival and answered front first.
  std::deque<Held> held ZORVEL_GUARDED_BY(mutex);

  std::filesystem::path unitFolder() const { return folders.configHome / "systemd" / "user"; }

  // Starts a timer at `date`; the D-Bus error's name and text when it is refused.
  std::optional<std::pair<std::string, std::string>> startLocked(const std::string& name, platform::Date date)
      ZORVEL_REQUIRES(mutex) {
    // Any unit that is not a timer is refused before anything is loaded.
    if (!name.ends_with(".timer"))
      return std::pair{"org.freedesktop.DBus.Error.InvalidArgs", "Only timers start here."};
    auto found = units.find(name);
    // A timer is loaded on its first start, and later starts use that definition until a reload.
    if (found == units.end()) {
      std::string error;
      std::optional<Timer> timer = loadTimer(unitFolder(), name, &error);
      if (!timer) {
        std::error_code ignored;
        // A missing file is NoSuchUnit. A file that exists but fails to load is LoadFailed with
        // loadTimer's text, such as "Refusing to start, unit x.service to trigger not loaded.".
        if (!std::filesystem::exists(unitFolder() / name, ignored))
          return std::pair{"org.freedesktop.systemd1.NoSuchUnit", "Unit " + name + " not found."};
        return std::pair{"org.freedesktop.systemd1.LoadFailed", error};
      }
      found = units.emplace(name, Unit{*timer, false, std::nullopt}).first;
    }
    Unit& unit = found->second;
    // Starting an active unit succeeds and changes nothing.
    if (unit.active) return std::nullopt;
    platform::Date base = date;
    if (unit.timer.persistent) {
      auto stamp = stamps.find(name);
      // The stamp kept in memory wins. Otherwise the file's modification time is used, and only
      // when it lies before `date`.
      if (stamp == stamps.end()) {
        // A stamp file is read as systemd reads it: its time, when that lies before now.
        struct stat file {};
        const std::filesystem::path path = folders.dataHome / "systemd" / "timers" / ("stamp-" + name);
        if (::stat(path.c_str(), &file) == 0) {
          const auto time = platform::Date::fromTimeIntervalSince1970(static_cast<double>(file.st_mtim.tv_sec) +
                                                                      file.st_mtim.tv_nsec / 1e9);
          if (time < date) stamp = stamps.emplace(name, time).first;
        }
      }
      if (stamp != stamps.end()) {
        base = stamp->second;
      } else {
        stamps[name] = date;  // systemd touches the stamp of a timer that never fired
      }
    }
    // next is set only when the calendar time lies after the base. If a Persistent timer's stamp
    // lies before a calendar time that has already passed, next is in the past and the following
    // elapse() runs it at once. If the base lies past the calendar time, the unit stays active
    // only with RemainAfterElapse.
    unit.next = unit.timer.elapses > base ? std::optional(unit.timer.elapses) : std::nullopt;
    unit.active = unit.next.has_value() || unit.timer.remainAfterElapse;
    return std::nullopt;
  }

  void reloadLocked() ZORVEL_REQUIRES(mutex) {
    // Each loaded timer is read again from its files.
    for (auto it = units.begin(); it != units.end();) {
      std::string error;
      std::optional<Timer> timer = loadTimer(unitFolder(), it->first, &error);
      if (timer) {
        // The definition is replaced but active and next are kept, so a changed OnCalendar does
        // not move a pending run.
        it->second.timer = *timer;
        ++it;
      } else if (it->second.active) {
        std::error_code ignored;
        // Only a vanished service file stops the unit and marks it failed. An active unit that
        // fails to load for any other reason keeps running with its old definition.
        if (!std::filesystem::exists(unitFolder() / it->second.timer.service, ignored)) {
          // systemd: "Unit to trigger vanished."; the timer stays loaded as failed.
          it->second.stop();
          failed.insert(it->first);
        }
        ++it;  // running on without its file until it stops
      } else {
        // An inactive timer that no longer loads is forgotten.
        it = units.erase(it);
      }
    }
  }

  void reply(GDBusMethodInvocation* invocation, const std::optional<std::pair<std::string, std::string>>& error)
      ZORVEL_REQUIRES(mutex) {
    if (error) {
      g_dbus_method_invocation_return_dbus_error(invocation, error->first.c_str(), error->second.c_str());
    } else {
      // Success answers a fresh job path, although no job is recorded for it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", jobPath(++jobs).c_str()));
    }
  }

  // Runs a job `delay` seconds from now on the service's thread (unless restart() dropped it), and
  // answers the call with it at once.
  void queueJobLocked(Job job, double delay, GDBusMethodInvocation* invocation) ZORVEL_REQUIRES(mutex) {
    // The number is recorded in waitingJobs, so ListJobs shows the job until it runs.
    const std::size_t number = ++jobs;
    waitingJobs[number] = std::move(job);
    // Seconds become whole milliseconds, truncated: 0.0015 gives 1 ms and 0.0005 gives 0.
    GSource* source = g_timeout_source_new(static_cast<guint>(delay * 1000));
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto* pending = static_cast<std::pair<State*, std::size_t>*>(data);
          State* state = pending->first;
          platform::MutexLock lock(state->mutex);
          // A job that restart() dropped is no longer found, so nothing happens.
          auto entry = state->waitingJobs.find(pending->second);
          if (entry != state->waitingJobs.end()) {
            if (entry->second.start) {
              // Refusals are dropped, since the call was answered when the job was queued.
              static_cast<void>(state->startLocked(entry->second.unit, state->now()));
            } else if (auto unit = state->units.find(entry->second.unit); unit != state->units.end()) {
              unit->second.stop();
            }
            state->waitingJobs.erase(entry);
          }
          return G_SOURCE_REMOVE;
        },
        new std::pair<State*, std::size_t>(this, number),
        +[](gpointer data) { delete static_cast<std::pair<State*, std::size_t>*>(data); });
    // Attached to the default main context of the thread that queues the job.
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    // Answered at once with the job's path, before the job runs.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", jobPath(number).c_str()));
  }

  void startUnit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *name = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &mode);
    platform::MutexLock lock(mutex);
    ++starts;
    std::error_code ignored;
    // Only starts of timers that are loaded or have a file wait. Any other start is answered at
    // once, including its error.
    if (startJobDelay > 0 && std::string_view(name).ends_with(".timer") &&
        (units.contains(name) || std::filesystem::exists(unitFolder() / name, ignored))) {
      queueJobLocked({name, true}, startJobDelay, invocation);
      return;
    }
    reply(invocation, startLocked(name, now()));
  }

  void stopUnit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *name = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &mode);
    platform::MutexLock lock(mutex);
    ++stops;
    // Only a loaded unit's stop is queued.
    auto found = units.find(name);
    std::error_code ignored;
    if (found != units.end() && stopJobDelay > 0) {
      // The job waits its turn; the call is answered with it at once.
      queueJobLocked({name, false}, stopJobDelay, invocation);
      return;
    }
    // A loaded unit stops. A unit with a file but not loaded succeeds with nothing to stop. A unit
    // with neither is refused with "not loaded.".
    if (found != units.end()) {
      found->second.stop();
    } else if (!std::filesystem::exists(unitFolder() / name, ignored)) {
      reply(invocation, std::pair{"org.freedesktop.systemd1.NoSuchUnit", "Unit " + std::string(name) + " not loaded."});
      return;
    }
    reply(invocation, std::nullopt);
  }

  void enableUnitFiles(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* files = nullptr;
    gboolean runtime = FALSE, force = FALSE;
    g_variant_get(parameters, "(asbb)", &files, &runtime, &force);
    GVariantBuilder changes;
    g_variant_builder_init(&changes, G_VARIANT_TYPE("a(sss)"));
    std::optional<std::string> failure;
    const gchar* name = nullptr;
    // Stops at the first unit loadTimer refuses, for whatever reason, and answers NoSuchUnit with
    // this text. Links made for earlier units stay on disk.
    while (!failure && g_variant_iter_next(files, "&s", &name)) {
      std::string error;
      std::optional<Timer> timer = loadTimer(unitFolder(), name, &error);
      if (!timer) {
        failure = "Unit file " + std::string(name) + " does not exist.";
        break;
      }
      for (const auto& target : timer->wantedBy) {
        // Example: WantedBy=timers.target links unitFolder()/timers.target.wants/<name> to
        // unitFolder()/<name>.
        const std::filesystem::path wants = unitFolder() / (target + ".wants");
        const std::filesystem::path link = wants / name;
        std::error_code linkError;
        std::filesystem::create_directories(wants, linkError);
        // Without `force`, an existing link makes create_symlink fail, so enabling twice is
        // answered with the "Cannot link" error.
        if (force) std::filesystem::remove(link, linkError);
        std::filesystem::create_symlink(unitFolder() / name, link, linkError);
        if (linkError) {
          failure = "Cannot link " + link.string() + ": " + linkError.message();
          break;
        }
        g_variant_builder_add(&changes, "(sss)", "symlink", link.c_str(), (unitFolder() / name).c_str());
      }
    }
    g_variant_iter_free(files);
    if (failure) {
      // The builder is cleared so its contents are freed when no reply carries them.
      g_variant_builder_clear(&changes);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", failure->c_str());
      return;
    }
    // carries_install_info is always TRUE.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ba(sss))", TRUE, &changes));
  }

  void disableUnitFiles(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* files = nullptr;
    gboolean runtime = FALSE;
    g_variant_get(parameters, "(asb)", &files, &runtime);
    GVariantBuilder changes;
    g_variant_builder_init(&changes, G_VARIANT_TYPE("a(sss)"));
    const gchar* name = nullptr;
    std::string missing;  // the first unit without a file
    bool changed = false;
    while (g_variant_iter_next(files, "&s", &name)) {
      std::error_code error;
      // Only the first unit without a file is remembered, and it is checked by its name in the
      // unit folder.
      if (missing.empty() && !std::filesystem::exists(unitFolder() / name, error)) missing = name;
      // Every *.wants folder is searched for a link of that name. A missing unit folder just ends
      // the scan.
      for (std::filesystem::directory_iterator it(unitFolder(), error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().ends_with(".wants")) continue;
        const std::filesystem::path link = it->path() / name;
        std::error_code removeError;
        if (std::filesystem::remove(link, removeError)) {
          g_variant_builder_add(&changes, "(sss)", "unlink", link.c_str(), "");
          changed = true;
        }
      }
    }
    g_variant_iter_free(files);
    // As systemd 252 answers: a unit without a file is an error when nothing else was unlinked.
    if (!missing.empty() && !changed) {
      g_variant_builder_clear(&changes);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                 ("Unit file " + missing + " does not exist.").c_str());
      return;
    }
    // Otherwise succeeds with one "unlink" entry per link removed, possibly none.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &changes));
  }

  void listUnits(GDBusMethodInvocation* invocation) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssssouso)"));
    // A unit of the manager's own, as a real list always has some.
    g_variant_builder_add(&builder, "(ssssssouso)", "default.target", "Main User Target", "loaded", "active", "active",
                          "", "/org/freedesktop/systemd1/unit/default_2etarget", 0u, "", "/");
    {
      platform::MutexLock lock(mutex);
      // Every loaded unit is listed, inactive or failed ones too, all under one object path:
      // active shows "waiting" and inactive shows "dead".
      for (const auto& [name, unit] : units)
        g_variant_builder_add(&builder, "(ssssssouso)", name.c_str(), unit.timer.description.c_str(), "loaded",
                              unit.active ? "active" : "inactive", unit.active ? "waiting" : "dead", "",
                              "/org/freedesktop/systemd1/unit/zorvel", 0u, "", "/");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssouso))", &builder));
  }

  // A call answered later (setAnswerDelay): one that is never answered (the service stopped first)
  // gets an error.
  struct Delayed {
    State* state;
    std::string method;
    GVariant* parameters;
    GDBusMethodInvocation* invocation;
    // Tells the destroy notify whether the timeout ran and answered.
    bool answered = false;
  };

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    double delay = 0;
    {
      platform::MutexLock lock(state->mutex);
      // An empty stallAt stalls on any method. Once stalled, later calls of every method are held
      // too.
      if (state->stallAt && (state->stallAt->empty() || *state->stallAt == method)) state->stalled = true;
      if (state->stalled) {
        // The parameters get a reference of their own, since they must outlive this handler.
        state->held.push_back({method, g_variant_ref(parameters), invocation});
        return;
      }
      // Read under the same lock as the stall check.
      delay = state->answerDelay;
    }
    // Zero or less answers on this thread right away.
    if (delay <= 0) {
      state->answer(method, parameters, invocation);
      return;
    }
    // The service's thread goes on serving while the answer waits, as a busy manager's bus does.
    // Holds the call's reference; an answer is given a reference of its own.
    auto* delayed = new Delayed{state, method, g_variant_ref(parameters), invocation};
    {
      platform::MutexLock lock(state->mutex);
      ++state->waiting;
    }
    // Seconds become whole milliseconds, truncated.
    GSource* source = g_timeout_source_new(static_cast<guint>(delay * 1000));
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto* d = static_cast<Delayed*>(data);
          d->answered = true;
          // answer() gives up a reference when it replies, so it gets one of its own, leaving
          // d->invocation for the destroy notify to release.
          d->state->answer(d->method.c_str(), d->parameters, g_object_ref(d->invocation));
          return G_SOURCE_REMOVE;
        },
        delayed,
        +[](gpointer data) {
          auto* d = static_cast<Delayed*>(data);
          // The destroy notify also runs when the source goes away without firing. The call then
          // gets NoReply instead of hanging.
          if (!d->answered)
            g_dbus_method_invocation_return_error(g_object_ref(d->invocation), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
                                                  "The manager stopped before it answered");
          {
            platform::MutexLock lock(d->state->mutex);
            // Decremented whether the call was answered or failed.
            --d->state->waiting;
          }
          g_object_unref(d->invocation);
          g_variant_unref(d->parameters);
          delete d;
        });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  // Reached from onMethod, from the delayed timeout and from resume(), each time on the thread
  // that calls it.
  void answer(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    State* state = this;
    const std::string name = method;
    if (name == "StartUnit") {
      state->startUnit(parameters, invocation);
    } else if (name == "StopUnit") {
      state->stopUnit(parameters, invocation);
    } else if (name == "Reload") {
      {
        platform::MutexLock lock(state->mutex);
        ++state->reloads;
        state->reloadLocked();
      }
      // Reload replies with an empty tuple once the units are read again.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EnableUnitFiles") {
      state->enableUnitFiles(parameters, invocation);
    } else if (name == "DisableUnitFiles") {
      state->disableUnitFiles(parameters, invocation);
    } else if (name == "ListUnits") {
      state->listUnits(invocation);
    } else if (name == "ListJobs") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(usssoo)"));
      {
        platform::MutexLock lock(state->mutex);
        // Lists only the start and stop jobs still waiting to run.
        for (const auto& [number, job] : state->waitingJobs)
          g_variant_builder_add(&builder, "(usssoo)", static_cast<guint32>(number), job.unit.c_str(),
                                job.start ? "start" : "stop", "waiting", jobPath(number).c_str(),
                                "/org/freedesktop/systemd1/unit/zorvel");
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(usssoo))", &builder));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
    }
  }

  // Runs a timer's service as the manager would; the run.
  Run run(const Timer& timer) {
    // argv points into timer.execStart, which stays alive until g_spawn_sync returns.
    std::vector<char*> argv;
    for (const auto& argument : timer.execStart) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Starts from this process's environment, then the XDG homes, then the unit's Environment
    // words in order. A later word overrides an earlier one: A=1 A=2 gives A=2.
    gchar** environment = g_get_environ();
    environment = g_environ_setenv(environment, "XDG_CONFIG_HOME", folders.configHome.c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_DATA_HOME", folders.dataHome.c_str(), TRUE);
    for (const auto& entry : timer.environment) {
      const auto equals = entry.find('=');
      environment =
          g_environ_setenv(environment, entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), TRUE);
    }
    Run run;
    run.unit = timer.unit;
    gchar* output = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool unsuccessful = true;
    gchar* errors = nullptr;
    // Blocks until the program exits, collecting its standard output and error.
    if (g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &output, &errors, &status,
                     &error)) {
      // A program killed by a signal gets -1.
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.output = output ? output : "";
      run.errors = errors ? errors : "";
      unsuccessful = run.exitStatus != 0;
    } else {
      // A program that did not start gets the spawn error's text as its output and counts as
      // unsuccessful.
      run.output = error ? error->message : "did not start";
    }
    g_free(output);
    g_free(errors);
    if (error) g_error_free(error);
    g_strfreev(environment);
    // A failure is recorded under the service's name unless ExecStart began with '-' or
    // CollectMode=inactive-or-failed. The mutex is taken only here, since elapse() calls run()
    // without it.
    if (unsuccessful && !timer.ignoreFailure && timer.collectMode != "inactive-or-failed") {
      platform::MutexLock lock(mutex);
      failed.insert(timer.service);
    }
    return run;
  }
};

namespace {
// At namespace scope so every service started by returnToTheBus() uses the same vtable.
const GDBusInterfaceVTable kManagerVtable = {&SystemdUserManager::State::onMethod, nullptr, nullptr, {}};
}  // namespace

SystemdUserManager::SystemdUserManager(const std::string& address, Folders folders, std::function<platform::Date()> now)
    : state_(std::make_shared<State>()) {
  // These are set before the service starts, because onMethod can run as soon as it does.
  state_->address = address;
  state_->folders = std::move(folders);
  state_->now = std::move(now);
  ownsName_ = returnToTheBus();
}

SystemdUserManager::~SystemdUserManager() { leaveTheBus(); }

// Held calls get NoReply and the stall is cleared, so calls that arrive during stop() are not held
// again.
void SystemdUserManager::leaveTheBus() {
  std::deque<State::Held> held;
  {
    platform::MutexLock lock(state_->mutex);
    held.swap(state_->held);
    state_->stalled = false;
    state_->stallAt.reset();
  }
  for (const auto& call : held) {
    g_dbus_method_invocation_return_error(call.invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
                                          "The manager ended before it answered");
    g_variant_unref(call.parameters);
  }
  state_->service->stop();
}

// Stops any running service and starts a new one on the same State, so units, stamps, failures and
// counters carry over after leaveTheBus().
bool SystemdUserManager::returnToTheBus() {
  state_->service->stop();
  state_->service = std::make_unique<BusService>();
  return state_->service->start(state_->address, {kPath, kIntrospection, kInterface, &kManagerVtable, state_.get()},
                                kName);
}

// An empty method stalls on the next call of any kind. Calls already being answered are not
// affected.
void SystemdUserManager::stall(const std::string& method) {
  platform::MutexLock lock(state_->mutex);
  state_->stallAt = method;
}

void SystemdUserManager::resume() {
  // Pops one call at a time and answers it without the lock, since the handlers take the mutex.
  // stalled stays true until the queue is empty, so calls arriving meanwhile join the queue and
  // are answered in order, on this thread.
  while (true) {
    State::Held call;
    {
      platform::MutexLock lock(state_->mutex);
      state_->stallAt.reset();
      if (state_->held.empty()) {
        state_->stalled = false;
        return;
      }
      call = state_->held.front();
      state_->held.pop_front();
    }
    state_->answer(call.method.c_str(), call.parameters, call.invocation);
    g_variant_unref(call.parameters);
  }
}

std::size_t SystemdUserManager::heldCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->held.size();
}

std::filesystem::path SystemdUserManager::unitFolder() const { return state_->unitFolder(); }

// Only active units are returned; inactive or failed loaded ones are left out.
std::map<std::string, SystemdUserManager::Timer> SystemdUserManager::timers() const {
  platform::MutexLock lock(state_->mutex);
  std::map<std::string, Timer> result;
  for (const auto& [name, unit] : state_->units) {
    if (unit.active) result[name] = unit.timer;
  }
  return result;
}

// Reads the disk only: every link name in any *.wants folder, without duplicates and sorted by the
// set.
std::vector<std::string> SystemdUserManager::enabledTimers() const {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(unitFolder(), error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().ends_with(".wants")) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator link(it->path(), inner), last; !inner && link != last;
         link.increment(inner))
      names.insert(link->path().filename().string());
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> SystemdUserManager::failedUnits() const {
  platform::MutexLock lock(state_->mutex);
  return {state_->failed.begin(), state_->failed.end()};
}

std::size_t SystemdUserManager::startCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->starts;
}

std::size_t SystemdUserManager::stopCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->stops;
}

std::size_t SystemdUserManager::reloadCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->reloads;
}

// Every loaded unit in name order, whether active or not.
std::vector<std::string> SystemdUserManager::loadedUnits() const {
  platform::MutexLock lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& [name, unit] : state_->units) names.push_back(name);
  return names;
}

// Affects calls that arrive later, not ones already waiting.
void SystemdUserManager::setAnswerDelay(double seconds) {
  platform::MutexLock lock(state_->mutex);
  state_->answerDelay = seconds;
}

void SystemdUserManager::setStopJobDelay(double seconds) {
  platform::MutexLock lock(state_->mutex);
  state_->stopJobDelay = seconds;
}

void SystemdUserManager::setStartJobDelay(double seconds) {
  platform::MutexLock lock(state_->mutex);
  state_->startJobDelay = seconds;
}

std::size_t SystemdUserManager::waitingCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->waiting;
}

std::vector<SystemdUserManager::Run> SystemdUserManager::elapse(platform::Date date) {
  std::vector<Timer> due;
  {
    platform::MutexLock lock(state_->mutex);
    for (auto& [name, unit] : state_->units) {
      // Due when active with a next time at or before `date`.
      if (!unit.active || !unit.next || *unit.next > date) continue;
      due.push_back(unit.timer);
      unit.next.reset();
      // After firing, the unit stays active only with RemainAfterElapse. A Persistent stamp takes
      // the `date` passed in, not the calendar time.
      unit.active = unit.timer.remainAfterElapse;
      if (unit.timer.persistent) state_->stamps[name] = date;
    }
  }
  // Runs are ordered by calendar time, and ties come in no set order. They run one after another
  // outside the lock.
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.elapses < b.elapses; });
  std::vector<Run> runs;
  for (const Timer& timer : due) runs.push_back(state_->run(timer));
  return runs;
}

std::vector<SystemdUserManager::Run> SystemdUserManager::restart(platform::Date date) {
  {
    platform::MutexLock lock(state_->mutex);
    // Loaded units, failures and waiting jobs are forgotten, while stamps are kept.
    state_->units.clear();
    state_->failed.clear();
    state_->waitingJobs.clear();  // the jobs not run yet are dropped with the manager
    std::error_code error;
    const std::filesystem::path wants = unitFolder() / (std::string(kTimersTarget) + ".wants");
    // Each link name in timers.target.wants is started at `date`, and refusals are ignored,
    // including any name that is not a timer.
    for (std::filesystem::directory_iterator it(wants, error), end; !error && it != end; it.increment(error))
      static_cast<void>(state_->startLocked(it->path().filename().string(), date));
  }
  // Timers already due at `date` run at once, such as Persistent ones that missed a run.
  return elapse(date);
}

}  // namespace zorvel::test
