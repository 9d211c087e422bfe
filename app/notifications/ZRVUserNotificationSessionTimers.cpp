#include "app/notifications/ZRVUserNotificationSessionTimers.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "app/ZRVLogManager.h"
#include "app/notifications/ZRVGLibHandles.h"

namespace {

constexpr std::string_view kTimersClassName = "ZRVUserNotificationSessionTimers";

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

}  // namespace

ZRVUserNotificationSessionTimers::ZRVUserNotificationSessionTimers(Setup setup) : setup_(std::move(setup)) {
  if (setup_.connection) g_object_ref(setup_.connection);
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", fnv1a(setup_.storeFile.string()));
  prefix_ = std::string(kUnitPrefix) + hash + "-";
}

ZRVUserNotificationSessionTimers::~ZRVUserNotificationSessionTimers() {
  if (setup_.connection) g_object_unref(setup_.connection);
}

std::optional<std::string> ZRVUserNotificationSessionTimers::timerUnitName(
    const ZRVUserNotification& notification) const {
  if (!notification.identifier() || !isUnitNameSafe(*notification.identifier())) return std::nullopt;
  return prefix_ + *notification.identifier() + ".timer";
}

std::string ZRVUserNotificationSessionTimers::calendarSpecification(platform::Date date) {
  const auto seconds = static_cast<std::time_t>(std::ceil(date.timeIntervalSince1970()));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

bool ZRVUserNotificationSessionTimers::update(const Notifications& pending) {
  if (!setup_.connection) return false;
  std::optional<std::vector<std::string>> existing = listTimers();
  if (!existing) return false;
  std::set<std::string> wanted;
  std::vector<std::pair<std::string, ZRVUserNotificationPtr>> missing;
  for (const auto& notification : pending) {
    if (!notification->delivery()) continue;
    std::optional<std::string> unit = timerUnitName(*notification);
    if (!unit) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no timer for notification %{public}@: not a unit name", kTimersClassName,
             notification->identifier().value_or("(none)"));
      continue;
    }
    if (!wanted.insert(*unit).second) continue;
    if (std::find(existing->begin(), existing->end(), *unit) == existing->end())
      missing.emplace_back(*unit, notification);
  }
  bool complete = true;
  for (const auto& unit : *existing) {
    if (!wanted.contains(unit) && !stop(unit)) complete = false;
  }
  for (const auto& [unit, notification] : missing) {
    if (!start(unit, *notification)) complete = false;
  }
  return complete;
}

std::optional<std::vector<std::string>> ZRVUserNotificationSessionTimers::listTimers() {
  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), "ListUnits", nullptr, G_VARIANT_TYPE("(a(ssssssouso))"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &rawError));
  ZRVGErrorPtr error(rawError);
  if (!reply) {
    if (!unreachableLogged_) {
      unreachableLogged_ = true;
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - no user systemd manager (%{public}@): notifications due while Zorvel is closed are shown "
             "late at its next start",
             kTimersClassName, std::string(error ? error->message : "no answer"));
    }
    return std::nullopt;
  }
  unreachableLogged_ = false;
  std::vector<std::string> timers;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(ssssssouso))", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "(&ssssssouso)", &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr)) {
    const std::string_view unit(name);
    if (unit.starts_with(prefix_) && unit.ends_with(".timer")) timers.emplace_back(unit);
  }
  g_variant_iter_free(iter);
  return timers;
}

bool ZRVUserNotificationSessionTimers::stop(const std::string& unit) {
  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), "StopUnit", g_variant_new("(ss)", unit.c_str(), "replace"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &rawError));
  ZRVGErrorPtr error(rawError);
  if (!reply) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the timer %{public}@ was not stopped: %{public}@", kTimersClassName, unit,
           std::string(error ? error->message : "no answer"));
    return false;
  }
  return true;
}

bool ZRVUserNotificationSessionTimers::start(const std::string& unit, const ZRVUserNotification& notification) {
  const std::string service = unit.substr(0, unit.size() - std::string_view(".timer").size()) + ".service";
  const std::string description = "Zorvel notification " + notification.identifier().value_or("");

  GVariantBuilder calendar;
  g_variant_builder_init(&calendar, G_VARIANT_TYPE("a(ss)"));
  g_variant_builder_add(&calendar, "(ss)", "OnCalendar", calendarSpecification(*notification.delivery()).c_str());
  GVariantBuilder timer;
  g_variant_builder_init(&timer, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&timer, "(sv)", "Description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&timer, "(sv)", "TimersCalendar", g_variant_builder_end(&calendar));
  g_variant_builder_add(&timer, "(sv)", "AccuracyUSec", g_variant_new_uint64(1000000));
  g_variant_builder_add(&timer, "(sv)", "RemainAfterElapse", g_variant_new_boolean(FALSE));

  const std::string program = setup_.notifier.string();
  const std::string store = setup_.storeFile.string();
  const std::string identifier = *notification.identifier();
  const gchar* argv[] = {program.c_str(), "--state", store.c_str(), "--identifier", identifier.c_str(), nullptr};
  GVariantBuilder exec;
  g_variant_builder_init(&exec, G_VARIANT_TYPE("a(sasb)"));
  g_variant_builder_add(&exec, "(s^asb)", program.c_str(), argv, FALSE);
  GVariantBuilder serviceProperties;
  g_variant_builder_init(&serviceProperties, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&serviceProperties, "(sv)", "Description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&serviceProperties, "(sv)", "ExecStart", g_variant_builder_end(&exec));
  if (setup_.busAddress) {
    const std::string variable = "DBUS_SESSION_BUS_ADDRESS=" + *setup_.busAddress;
    const gchar* environment[] = {variable.c_str(), nullptr};
    g_variant_builder_add(&serviceProperties, "(sv)", "Environment", g_variant_new_strv(environment, -1));
  }
  GVariantBuilder auxiliary;
  g_variant_builder_init(&auxiliary, G_VARIANT_TYPE("a(sa(sv))"));
  g_variant_builder_add(&auxiliary, "(s@a(sv))", service.c_str(), g_variant_builder_end(&serviceProperties));

  GError* rawError = nullptr;
  ZRVGVariantPtr reply(g_dbus_connection_call_sync(
      setup_.connection, std::string(kServiceName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kManagerInterface).c_str(), "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &timer, &auxiliary), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &rawError));
  ZRVGErrorPtr error(rawError);
  if (!reply) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the timer %{public}@ was not started: %{public}@", kTimersClassName, unit,
           std::string(error ? error->message : "no answer"));
    return false;
  }
  return true;
}
