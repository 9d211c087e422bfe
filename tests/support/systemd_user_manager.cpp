#include "support/systemd_user_manager.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/dbus/exported_object.h"
#include "platform/system/locks.h"
#include "support/context_thread.h"

namespace zorvel::test {

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartTransientUnit">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="s" name="mode"/>
      <arg direction="in" type="a(sv)" name="properties"/>
      <arg direction="in" type="a(sa(sv))" name="aux"/>
      <arg direction="out" type="o" name="job"/>
    </method>
    <method name="StopUnit">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="s" name="mode"/>
      <arg direction="out" type="o" name="job"/>
    </method>
    <method name="ListUnits">
      <arg direction="out" type="a(ssssssouso)" name="units"/>
    </method>
  </interface>
</node>)xml";

// "YYYY-MM-DD HH:MM:SS UTC" as a date; false for any other text.
bool parseCalendar(const std::string& text, platform::Date* date) {
  std::tm utc{};
  char zone[8] = {};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %7s", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, zone) != 7 ||
      std::string(zone) != "UTC")
    return false;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  *date = platform::Date::fromTimeIntervalSince1970(static_cast<double>(timegm(&utc)));
  return true;
}

std::string jobPath(std::size_t job) { return "/org/freedesktop/systemd1/job/" + std::to_string(job); }

}  // namespace

struct SystemdUserManager::State {
  ContextThread thread;
  GDBusConnection* connection = nullptr;  // the manager's thread only, while it runs

  mutable platform::Mutex mutex;
  std::map<std::string, Timer> timers ZORVEL_GUARDED_BY(mutex);
  std::size_t starts ZORVEL_GUARDED_BY(mutex) = 0;
  std::size_t stops ZORVEL_GUARDED_BY(mutex) = 0;
  std::size_t jobs ZORVEL_GUARDED_BY(mutex) = 0;

  static void invalidArgs(GDBusMethodInvocation* invocation, const std::string& text) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", text.c_str());
  }

  // The timer's own properties; false (answered) for one systemd would refuse.
  static bool readTimerProperties(GVariant* properties, Timer& timer, GDBusMethodInvocation* invocation) {
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "(&sv)", &key, &value)) {
      const std::string name = key;
      bool ok = true;
      if (name == "Description" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        timer.description = g_variant_get_string(value, nullptr);
      } else if (name == "TimersCalendar" && g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter calendars;
        g_variant_iter_init(&calendars, value);
        const gchar *base = nullptr, *spec = nullptr;
        while (g_variant_iter_next(&calendars, "(&s&s)", &base, &spec)) {
          if (std::string(base) != "OnCalendar" || !parseCalendar(spec, &timer.elapses)) ok = false;
          timer.calendar = spec;
        }
      } else if (name == "AccuracyUSec" && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) {
        timer.accuracyUSec = g_variant_get_uint64(value);
      } else if (name == "RemainAfterElapse" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        timer.remainAfterElapse = g_variant_get_boolean(value);
      } else {
        ok = false;
      }
      g_variant_unref(value);
      if (!ok) {
        invalidArgs(invocation, "Cannot set property " + name + ", or unknown property.");
        return false;
      }
    }
    if (timer.calendar.empty()) {
      invalidArgs(invocation, "Timer unit lacks value setting.");
      return false;
    }
    return true;
  }

  static bool readServiceProperties(GVariant* properties, Timer& timer, GDBusMethodInvocation* invocation) {
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "(&sv)", &key, &value)) {
      const std::string name = key;
      bool ok = true;
      if (name == "Description" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      } else if (name == "ExecStart" && g_variant_is_of_type(value, G_VARIANT_TYPE("a(sasb)"))) {
        GVariantIter commands;
        g_variant_iter_init(&commands, value);
        const gchar* path = nullptr;
        GVariantIter* argv = nullptr;
        gboolean ignoreFailure = FALSE;
        while (g_variant_iter_next(&commands, "(&sasb)", &path, &argv, &ignoreFailure)) {
          timer.execStart.clear();
          const gchar* argument = nullptr;
          while (g_variant_iter_next(argv, "&s", &argument)) timer.execStart.emplace_back(argument);
          g_variant_iter_free(argv);
          if (timer.execStart.empty() || timer.execStart[0] != path) ok = false;
        }
      } else if (name == "Environment" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** entries = g_variant_get_strv(value, &count);
        for (gsize i = 0; i < count; ++i) timer.environment.emplace_back(entries[i]);
        g_free(entries);
      } else {
        ok = false;
      }
      g_variant_unref(value);
      if (!ok) {
        invalidArgs(invocation, "Cannot set property " + name + ", or unknown property.");
        return false;
      }
    }
    if (timer.execStart.empty()) {
      invalidArgs(invocation, "Service has no ExecStart= setting.");
      return false;
    }
    return true;
  }

  void startTransientUnit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    {
      platform::MutexLock lock(mutex);
      ++starts;
    }
    const gchar *name = nullptr, *mode = nullptr;
    GVariant* properties = nullptr;
    GVariant* aux = nullptr;
    g_variant_get(parameters, "(&s&s@a(sv)@a(sa(sv)))", &name, &mode, &properties, &aux);
    Timer timer;
    timer.unit = name;
    bool ok = timer.unit.ends_with(".timer") && std::string(mode) == "fail";
    if (!ok) invalidArgs(invocation, "Only timers are started here, in mode \"fail\".");
    if (ok) ok = readTimerProperties(properties, timer, invocation);
    if (ok) {
      const std::string expected = timer.unit.substr(0, timer.unit.size() - 6) + ".service";
      GVariantIter units;
      g_variant_iter_init(&units, aux);
      const gchar* auxName = nullptr;
      GVariant* auxProperties = nullptr;
      while (ok && g_variant_iter_next(&units, "(&s@a(sv))", &auxName, &auxProperties)) {
        if (std::string(auxName) != expected) {
          invalidArgs(invocation, "Unexpected auxiliary unit " + std::string(auxName));
          ok = false;
        } else {
          timer.service = auxName;
          ok = readServiceProperties(auxProperties, timer, invocation);
        }
        g_variant_unref(auxProperties);
      }
      if (ok && timer.service.empty()) {
        invalidArgs(invocation, "Timer has no service to start.");
        ok = false;
      }
    }
    g_variant_unref(properties);
    g_variant_unref(aux);
    if (!ok) return;
    std::size_t job = 0;
    {
      platform::MutexLock lock(mutex);
      if (timers.contains(timer.unit)) {
        ok = false;
      } else {
        timers[timer.unit] = timer;
        job = ++jobs;
      }
    }
    if (!ok) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.systemd1.UnitExists",
          ("Unit " + timer.unit + " was already loaded or has a fragment file.").c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", jobPath(job).c_str()));
  }

  void stopUnit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *name = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &mode);
    std::size_t job = 0;
    {
      platform::MutexLock lock(mutex);
      ++stops;
      if (timers.erase(name)) job = ++jobs;
    }
    if (!job) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                 ("Unit " + std::string(name) + " not loaded.").c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", jobPath(job).c_str()));
  }

  void listUnits(GDBusMethodInvocation* invocation) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssssouso)"));
    // A unit of the manager's own, as a real list always has some.
    g_variant_builder_add(&builder, "(ssssssouso)", "default.target", "Main User Target", "loaded", "active", "active",
                          "", "/org/freedesktop/systemd1/unit/default_2etarget", 0u, "", "/");
    {
      platform::MutexLock lock(mutex);
      for (const auto& [unit, timer] : timers)
        g_variant_builder_add(&builder, "(ssssssouso)", unit.c_str(), timer.description.c_str(), "loaded", "active",
                              "waiting", "", "/org/freedesktop/systemd1/unit/zorvel", 0u, "", "/");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssouso))", &builder));
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string name = method;
    if (name == "StartTransientUnit") {
      state->startTransientUnit(parameters, invocation);
    } else if (name == "StopUnit") {
      state->stopUnit(parameters, invocation);
    } else if (name == "ListUnits") {
      state->listUnits(invocation);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
    }
  }
};

SystemdUserManager::SystemdUserManager(const std::string& address) : state_(std::make_shared<State>()) {
  bool owns = false;
  state_->thread.start(
      [&, state = state_] {
        GError* error = nullptr;
        state->connection = connectToBus(address, &error);
        if (!state->connection) {
          g_error_free(error);
          return false;
        }
        static const GDBusInterfaceVTable vtable = {&State::onMethod, nullptr, nullptr, {}};
        if (!platform::dbus::exportInterface(state->connection, kPath, kIntrospection, kInterface, &vtable, state.get(),
                                             nullptr, nullptr))
          return false;
        owns = requestBusName(state->connection, kName);
        return true;
      },
      [state = state_] {
        if (!state->connection) return;
        g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
        g_object_unref(state->connection);
        state->connection = nullptr;
      });
  ownsName_ = owns;
}

SystemdUserManager::~SystemdUserManager() { state_->thread.stop(); }

std::map<std::string, SystemdUserManager::Timer> SystemdUserManager::timers() const {
  platform::MutexLock lock(state_->mutex);
  return state_->timers;
}

std::size_t SystemdUserManager::startCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->starts;
}

std::size_t SystemdUserManager::stopCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->stops;
}

std::vector<SystemdUserManager::Run> SystemdUserManager::elapse(platform::Date date) {
  std::vector<Timer> due;
  {
    platform::MutexLock lock(state_->mutex);
    for (const auto& [unit, timer] : state_->timers) {
      if (timer.elapses <= date) due.push_back(timer);
    }
  }
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.elapses < b.elapses; });
  std::vector<Run> runs;
  for (const Timer& timer : due) {
    std::vector<char*> argv;
    for (const auto& argument : timer.execStart) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gchar** environment = g_get_environ();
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
    if (g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &output, nullptr,
                     &status, &error)) {
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.output = output ? output : "";
    } else {
      run.output = error ? error->message : "did not start";
    }
    g_free(output);
    if (error) g_error_free(error);
    g_strfreev(environment);
    if (!timer.remainAfterElapse) {
      platform::MutexLock lock(state_->mutex);
      state_->timers.erase(timer.unit);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace zorvel::test
