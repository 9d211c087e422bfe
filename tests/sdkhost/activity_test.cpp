// Activities over a stand-in login manager on a system bus of the test's own: the inhibitor lock
// they take and release, and the plain activity where no login manager answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/system/this_thread.h"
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

// Runs `work` on a thread of its own, where begin() waits for logind's answer (on the main thread
// it does not), and waits for it.
void offTheMainThread(const std::function<void()>& work) { std::thread(work).join(); }

}  // namespace

// Off the main thread an activity waits for logind's answer: the lock is held from its start.
TEST(HBRActivity, HoldsADelayLockOnSleepAndShutdownUntilItEnds) {
  PrivateSystemBus bus;
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ownsName());
  offTheMainThread([&] {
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
  });
}

// On the main thread (an urgent report at launch) taking the lock never waits for logind: begin
// returns at once, even while logind has not answered (it waited up to a second before), and the
// lock is held from when the answer comes; one that comes after the activity ended is released
// at once.
TEST(HBRActivity, OnTheMainThreadItNeverWaitsForLogind) {
  ASSERT_TRUE(platform::isMainThread());
  PrivateSystemBus bus;
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ownsName());
  struct Case {
    const char* label;
    bool endBeforeTheAnswer;
  };
  const Case cases[] = {{"the answer comes while the activity runs", false},
                        {"the activity ends before the answer", true}};
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logind.holdAnswers();
    const auto begun = std::chrono::steady_clock::now();
    auto activity = HBRActivity::begin("Blackbox Crash Report Processing", 0xC000);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300)) << "no wait on the main thread";
    EXPECT_FALSE(activity->holdsInhibitorLock()) << "no answer yet";
    ++calls;
    ASSERT_TRUE(eventually([&] { return logind.calls().size() == calls; })) << "asked from another thread";
    if (c.endBeforeTheAnswer) activity->end();
    logind.answerHeldCalls();
    if (c.endBeforeTheAnswer) {
      // The lock was handed out, and given back once it came.
      EXPECT_TRUE(eventually([&] { return logind.heldLocks() == 0; }));
      EXPECT_FALSE(activity->holdsInhibitorLock());
      continue;
    }
    EXPECT_TRUE(eventually([&] { return activity->holdsInhibitorLock(); })) << "held once logind answered";
    EXPECT_EQ(logind.heldLocks(), 1u);
    activity->end();
    EXPECT_FALSE(activity->holdsInhibitorLock());
    EXPECT_TRUE(eventually([&] { return logind.heldLocks() == 0; }));
  }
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
    offTheMainThread([&] {
      const auto begun = std::chrono::steady_clock::now();
      bool ran = false;
      HBRActivity::perform("Blackbox Crash Report Processing", 0xC000, [&] { ran = true; });
      EXPECT_TRUE(ran);
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
      EXPECT_FALSE(HBRActivity::begin("again", 0xC000)->holdsInhibitorLock());
    });
    if (logind) {
      EXPECT_EQ(logind->calls().size(), 2u) << "asked, and refused";
    }
  }
}
