// Activities over a stand-in login manager on a system bus of the test's own: the inhibitor lock
// they take and release, and the plain activity where no login manager answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "sdkhost/HBRActivity.h"
#include "support/system_services.h"

using namespace zorvel::test;

namespace {

bool eventually(const std::function<bool()>& condition, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace

TEST(HBRActivity, HoldsADelayLockOnSleepAndShutdownUntilItEnds) {
  PrivateSystemBus bus;
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ownsName());

  auto activity = HBRActivity::begin("Blackbox Crash Report Processing", 0xC000);
  ASSERT_TRUE(activity->holdsInhibitorLock());
  EXPECT_EQ(activity->options(), 0xC000u);
  ASSERT_EQ(logind.calls().size(), 1u);
  const auto call = logind.calls()[0];
  EXPECT_EQ(call.what, "sleep:shutdown");
  EXPECT_EQ(call.mode, "delay");
  EXPECT_EQ(call.why, "Blackbox Crash Report Processing");
  EXPECT_FALSE(call.who.empty());
  EXPECT_EQ(logind.heldLocks(), 1u);
  activity->end();
  EXPECT_FALSE(activity->holdsInhibitorLock());
  EXPECT_TRUE(eventually([&] { return logind.heldLocks() == 0; })) << "released when the activity ends";
  activity->end();  // a second end does nothing

  // perform: the lock is held while the block runs and released after it.
  std::optional<std::size_t> heldInside;
  HBRActivity::perform("upload", 0xC0FF, [&] { heldInside = logind.heldLocks(); });
  EXPECT_EQ(heldInside, 1u);
  EXPECT_TRUE(eventually([&] { return logind.heldLocks() == 0; }));

  // Dropping an activity releases its lock too.
  { auto dropped = HBRActivity::begin("dropped", 0xC000); }
  EXPECT_TRUE(eventually([&] { return logind.heldLocks() == 0; }));
}

// Where no login manager grants a lock the activity is a plain one: the work still runs, and the
// answer comes at once.
TEST(HBRActivity, WithoutALoginManagerTheActivityIsPlain) {
  struct Case {
    const char* label;
    bool bus;
    bool logind;
    bool refuse;
  };
  const Case cases[] = {
      {"no login manager on the bus", true, false, false},
      {"the login manager refuses", true, true, true},
      {"no system bus at all", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<PrivateSystemBus> bus;
    std::optional<ScopedEnvironment> noBus;
    if (c.bus) {
      bus.emplace();
    } else {
      noBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvel-system-bus");
    }
    std::optional<StandInLogind> logind;
    if (c.logind) logind.emplace(bus->address(), c.refuse);
    const auto begun = std::chrono::steady_clock::now();
    bool ran = false;
    HBRActivity::perform("Blackbox Crash Report Processing", 0xC000, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
    EXPECT_FALSE(HBRActivity::begin("again", 0xC000)->holdsInhibitorLock());
    if (logind) {
      EXPECT_EQ(logind->calls().size(), 2u) << "asked, and refused";
    }
  }
}
