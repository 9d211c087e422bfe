#include "support/system_services.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include "platform/system/locks.h"
#include "support/context_thread.h"

namespace zorvel::test {

namespace {

constexpr const char* kLogindIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg direction="in" type="s" name="what"/>
      <arg direction="in" type="s" name="who"/>
      <arg direction="in" type="s" name="why"/>
      <arg direction="in" type="s" name="mode"/>
      <arg direction="out" type="h" name="pipe_fd"/>
    </method>
  </interface>
</node>)";

constexpr const char* kPowerIntrospection = R"(
<node>
  <interface name="net.hadess.PowerProfiles">
    <property name="ActiveProfile" type="s" access="readwrite"/>
    <property name="PerformanceDegraded" type="s" access="read"/>
  </interface>
</node>)";

}  // namespace

// ---- StandInLogind ----

struct StandInLogind::State {
  // Set by the constructor before the service starts and never changed afterwards, so onMethod
  // reads it without the mutex.
  bool refuse = false;
  BusService service;
  mutable platform::Mutex mutex;
  // Every Inhibit call in order of arrival, including those refused or held.
  std::vector<Inhibit> calls ZORVEL_GUARDED_BY(mutex);
  // One read end per granted lock, closed only when the State goes away, so heldLocks() can keep
  // watching every lock ever handed out.
  std::vector<int> readEnds ZORVEL_GUARDED_BY(mutex);
  bool holding ZORVEL_GUARDED_BY(mutex) = false;
  // Invocations waiting for answerHeldCalls(), in order of arrival.
  std::vector<GDBusMethodInvocation*> held ZORVEL_GUARDED_BY(mutex);

  ~State() {
    for (int fd : readEnds) ::close(fd);
  }

  // Hands out a lock: the write end of a pipe whose read end shows when the caller closed it.
  static void grant(State* state, GDBusMethodInvocation* invocation) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of any child process, whose inherited copy would keep the
    // write end open. When no pipe can be made, the call fails and no lock is counted.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // Closing the original right away leaves the list's duplicate as this side's only write end.
    // Once the reply is sent and the list is released, only the caller's copy keeps the read end
    // from hanging up.
    const gint index = g_unix_fd_list_append(list, ends[1], nullptr);  // a duplicate goes out
    ::close(ends[1]);
    {
      platform::MutexLock lock(state->mutex);
      // Recorded before the reply goes out, so heldLocks() never misses a lock that the caller
      // already holds.
      state->readEnds.push_back(ends[0]);
    }
    // The handle in the reply is an index into the fd list, not a descriptor: 0 here, since the
    // list holds one entry.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Any other method name is answered with UnknownMethod and is not recorded.
    if (std::string(method) != "Inhibit") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
      return;
    }
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    // The &s strings borrow from `parameters`; push_back copies them into std::string before the
    // invocation is answered.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      platform::MutexLock lock(state->mutex);
      state->calls.push_back({what, who, why, mode});
    }
    // A refused call has already been recorded above, so calls() still shows it.
    if (state->refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    {
      platform::MutexLock lock(state->mutex);
      // Checked and appended under one lock, so a call either lands in the list that
      // answerHeldCalls() takes or is granted directly, never left behind.
      if (state->holding) {
        state->held.push_back(invocation);  // the invocation's reference is kept until answered
        return;
      }
    }
    // Called outside the lock because grant() takes the mutex itself.
    grant(state, invocation);
  }
};

StandInLogind::StandInLogind(const std::string& address, bool refuse) : state_(std::make_shared<State>()) {
  state_->refuse = refuse;
  // Static, so the vtable outlives the service. Only method calls are handled here; there are no
  // properties.
  static const GDBusInterfaceVTable vtable = {&State::onMethod, nullptr, nullptr, {}};
  ownsName_ = state_->service.start(
      address,
      {"/org/freedesktop/login1", kLogindIntrospection, "org.freedesktop.login1.Manager", &vtable, state_.get()},
      "org.freedesktop.login1");
}

StandInLogind::~StandInLogind() {
  // Held calls are granted before the service stops, so none is left without a reply.
  answerHeldCalls();
  state_->service.stop();
}

void StandInLogind::holdAnswers() {
  platform::MutexLock lock(state_->mutex);
  state_->holding = true;
}

void StandInLogind::answerHeldCalls() {
  std::vector<GDBusMethodInvocation*> held;
  {
    platform::MutexLock lock(state_->mutex);
    state_->holding = false;
    // The list is taken out so the grants below run without holding the mutex.
    held.swap(state_->held);
  }
  // Answered in the order they came, each with a fresh pipe.
  for (GDBusMethodInvocation* invocation : held) State::grant(state_.get(), invocation);
}

std::vector<StandInLogind::Inhibit> StandInLogind::calls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->calls;
}

std::size_t StandInLogind::heldLocks() const {
  platform::MutexLock lock(state_->mutex);
  std::size_t held = 0;
  for (int fd : state_->readEnds) {
    // poll with a zero timeout returns at once. A result of 0 means no event, so some write end is
    // still open and the lock counts as held. A hangup or end of file gives 1, and an error (-1)
    // is not counted either.
    pollfd entry{fd, POLLIN, 0};
    // The write end's last copy closed: the read end hangs up (or reads end of file).
    if (poll(&entry, 1, 0) == 0) ++held;
  }
  return held;
}

// ---- StandInPowerProfiles ----

struct StandInPowerProfiles::State {
  BusService service;
  mutable platform::Mutex mutex;
  std::string profile ZORVEL_GUARDED_BY(mutex);

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer data) {
    auto* state = static_cast<State*>(data);
    // Always an empty string, read without the lock.
    if (std::string(property) == "PerformanceDegraded") return g_variant_new_string("");
    platform::MutexLock lock(state->mutex);
    return g_variant_new_string(state->profile.c_str());
  }
};

StandInPowerProfiles::StandInPowerProfiles(const std::string& address, const std::string& profile)
    : state_(std::make_shared<State>()) {
  {
    platform::MutexLock lock(state_->mutex);
    state_->profile = profile;
  }
  // Only reads are served; there is no set_property handler.
  static const GDBusInterfaceVTable vtable = {nullptr, &State::onGet, nullptr, {}};
  ownsName_ = state_->service.start(
      address, {"/net/hadess/PowerProfiles", kPowerIntrospection, "net.hadess.PowerProfiles", &vtable, state_.get()},
      "net.hadess.PowerProfiles");
}

StandInPowerProfiles::~StandInPowerProfiles() { state_->service.stop(); }

void StandInPowerProfiles::setActiveProfile(const std::string& profile) {
  {
    platform::MutexLock lock(state_->mutex);
    state_->profile = profile;
  }
  auto state = state_;
  // Emitted from the server's own thread, like any of its answers.
  g_main_context_invoke(
      state->service.context(),
      [](gpointer data) -> gboolean {
        // The profile is read again when the callback runs, so several quick changes each emit the
        // latest value.
        auto* state = static_cast<State*>(data);
        std::string current;
        {
          platform::MutexLock lock(state->mutex);
          current = state->profile;
        }
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "ActiveProfile", g_variant_new_string(current.c_str()));
        // Refused only when the service is not on the bus, where no client is left to tell.
        static_cast<void>(state->service.emitPropertiesChanged(g_variant_builder_end(&changed)));
        // Runs once per setActiveProfile() call.
        return G_SOURCE_REMOVE;
      },
      state.get());
}

}  // namespace zorvel::test
