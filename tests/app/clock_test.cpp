#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ZRVClock.h"
#include "support/manual_clock.h"

using platform::Date;
using zorvel::test::ManualClock;

namespace {

const Date kBaseStart = Date::fromTimeIntervalSinceReferenceDate(700000000);
const Date kStart = Date::fromTimeIntervalSinceReferenceDate(800000000);

}  // namespace

TEST(ZRVClock, IsTheSystemClockUnlessAnotherIsInPlace) {
  EXPECT_EQ(ZRVClock::clock().get(), platform::Clock::system().get());
  auto manual = std::make_shared<ManualClock>(kStart);
  ZRVClock::setClock(manual);
  EXPECT_EQ(ZRVClock::clock().get(), manual.get());
  EXPECT_EQ(ZRVClock::now(), kStart);
  manual->advanceBy(3);
  EXPECT_EQ(ZRVClock::now(), kStart.addingTimeInterval(3));
  ZRVClock::setClock(nullptr);
  EXPECT_EQ(ZRVClock::clock().get(), platform::Clock::system().get());
  const Date now = ZRVClock::now();
  EXPECT_LE(now, Date::now());
  EXPECT_GT(now, Date::now().addingTimeInterval(-60));
}

TEST(ZRVClock, AClockStartingAtADateRunsAtItsBasesPaceAndShiftsItsAlarms) {
  auto base = std::make_shared<ManualClock>(kBaseStart);
  auto clock = ZRVClock::startingAt(kStart, base);
  EXPECT_EQ(clock->now(), kStart);
  base->advanceBy(5);
  EXPECT_EQ(clock->now(), kStart.addingTimeInterval(5));

  auto queue = platform::DispatchQueue::createSerial("test.shifted");
  auto ran = std::make_shared<std::vector<std::string>>();
  auto alarm = clock->runAt(kStart.addingTimeInterval(10), queue, [ran] { ran->push_back("ten"); });
  EXPECT_EQ(base->pendingAlarmDates(), std::vector<Date>{kBaseStart.addingTimeInterval(10)});
  base->advanceBy(4);
  queue->sync([] {});
  EXPECT_TRUE(ran->empty()) << "not before its date on the shifted clock";
  base->advanceBy(1);
  queue->sync([] {});
  EXPECT_EQ(*ran, std::vector<std::string>{"ten"});
}

TEST(ZRVClock, AClockStartingAtADateFollowsTheSystemClockByDefault) {
  auto clock = ZRVClock::startingAt(kStart);
  const double shift = kStart.timeIntervalSince(Date::now());
  EXPECT_NEAR(clock->now().timeIntervalSince(Date::now()), shift, 5);
}
