// The low-power switch: the uploader follows the system's power saver through GLib's power profile
// monitor, here reading a stand-in power-profiles daemon on a system bus of the test's own. GLib
// keeps one monitor per process, bound to the system bus it first found: this program sets its bus
// up before anything asks for the monitor, and keeps it for all its tests.

#include <gtest/gtest.h>

#include "TallyKit/TLYPowerMonitor.h"
#include "TallyKit/TLYUploader.h"
#include "platform/dispatch/run_loop.h"
#include "support/system_services.h"

using namespace platform;
using namespace zorvel::test;

namespace {

struct Power {
  PrivateSystemBus bus;
  StandInPowerProfiles daemon{bus.address(), "balanced"};
};

// Made once, before GLib's monitor; the bus stays up until the program ends (GLib's system bus
// connection would end the program when its bus went away).
Power& power() {
  static Power* shared = new Power;
  return *shared;
}

}  // namespace

TEST(TLYPowerMonitor, FollowsThePowerSaverOnAndOff) {
  ASSERT_TRUE(power().daemon.ownsName());
  std::vector<bool> reported;
  auto monitor = TLYPowerMonitor::make([&](bool on) { reported.push_back(on); });
  runMainLoopUntil([] { return false; }, 0.3);  // the monitor reads the daemon
  EXPECT_FALSE(monitor->powerSaverEnabled()) << "balanced";
  power().daemon.setActiveProfile("power-saver");
  ASSERT_TRUE(runMainLoopUntil([&] { return monitor->powerSaverEnabled(); }, 10));
  EXPECT_EQ(reported, std::vector<bool>{true});
  power().daemon.setActiveProfile("performance");
  ASSERT_TRUE(runMainLoopUntil([&] { return !monitor->powerSaverEnabled(); }, 10));
  EXPECT_EQ(reported, (std::vector<bool>{true, false}));
  monitor.reset();
  power().daemon.setActiveProfile("power-saver");
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_EQ(reported.size(), 2u) << "nothing after the monitor is dropped";
  power().daemon.setActiveProfile("balanced");
  runMainLoopUntil([] { return false; }, 0.3);
}

TEST(TLYUploader, ThePowerSaverSwitchesUploadsToTheLowPowerTimeout) {
  ASSERT_TRUE(power().daemon.ownsName());
  auto queue = OperationQueue::create("power test");
  auto uploader = TLYUploader::make(queue, std::weak_ptr<TLYUploaderDelegate>());
  uploader->setDefaultUploadTimeout(21600);
  uploader->setLowPowerUploadTimeout(3600);
  runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_FALSE(uploader->lowPowerMode());
  power().daemon.setActiveProfile("power-saver");
  ASSERT_TRUE(runMainLoopUntil([&] { return uploader->lowPowerMode(); }, 10));
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 3600);
  power().daemon.setActiveProfile("balanced");
  ASSERT_TRUE(runMainLoopUntil([&] { return !uploader->lowPowerMode(); }, 10));
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 21600);
}
