// Action items on their own: their order (date, then identifier byte by byte), readiness to start and
// to retry, the missing date, copies with their run state, and the description.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DizEvozidiz/Extensions/ActionManager/DizActionItem.h"

namespace {

using platform::Date;

// Builds an item with an empty closure and no queue argument; `date` is seconds since the
// reference date, so item("a", 10) is due ten seconds after it.
DizActionItemPtr item(const std::string& identifier, double date, double retry = 0, bool internet = false) {
  return DizActionItem::make(identifier, Date(date), retry, internet, {});
}

// `compare` returns -1, 0 or 1. Retry timeout and the internet flag take no part in it: the "same
// date and identifier" case still compares equal although one side has retry 5 and needs the
// internet.
TEST(ActionItem, OrderIsByDateThenByIdentifierByteByByte) {
  struct Case {
    const char* label;
    DizActionItemPtr a, b;
    int expected;
  } cases[] = {
      {"earlier date first", item("z", 10), item("a", 20), -1},
      {"later date last", item("a", 20), item("z", 10), 1},
      {"same date: upper case before lower case", item("B", 10), item("a", 10), -1},
      {"same date: a before b", item("a", 10), item("b", 10), -1},
      {"same date: b after B", item("b", 10), item("B", 10), 1},
      {"same date: prefix first", item("a", 10), item("ab", 10), -1},
      {"same date and identifier", item("a", 10, 5, true), item("a", 10), 0},
      {"fractions of a second count", item("a", 10.25), item("a", 10.5), -1},
  };
  // The label goes into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(c.a->compare(*c.b), c.expected) << c.label;

  // Sorted ascending by `compare`. "x" (date 1) comes first, then the three dated 10 by byte
  // order: "B" (0x42), "a" (0x61), "b" (0x62). "late" (99) comes last.
  auto sorted = DizSortedActionItems({item("b", 10), item("a", 10), item("late", 99), item("B", 10), item("x", 1)});
  std::vector<std::string> order;
  for (const auto& i : sorted) order.push_back(i->identifier());
  EXPECT_EQ(order, (std::vector<std::string>{"x", "B", "a", "b", "late"}));
}

TEST(ActionItem, ReadinessToStartAndToRetry) {
  auto dated = item("a", 100);
  struct Case {
    const char* label;
    bool actual, expected;
  } cases[] = {
      {"before its date", dated->isReadyToStartAtDate(Date(99.9)), false},
      {"at its date", dated->isReadyToStartAtDate(Date(100)), true},
      {"after its date", dated->isReadyToStartAtDate(Date(101)), true},
      {"no next retry: never ready to retry", dated->isReadyToRetryAtDate(Date::distantFuture()), false},
  };
  // Starting is inclusive. An item dated 100 is ready at 100 but not at 99.9. Without a next retry
  // it is not ready to retry even at the distant future.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.label;

  // Once a next retry is set, retry readiness is inclusive like starting: false at 199, true from
  // 200 on.
  dated->setNextRetry(Date(200));
  EXPECT_FALSE(dated->isReadyToRetryAtDate(Date(199)));
  EXPECT_TRUE(dated->isReadyToRetryAtDate(Date(200)));
  EXPECT_TRUE(dated->isReadyToRetryAtDate(Date(250)));

  // A missing date is the reference date: due at any date after 2001-01-01, and now.
  auto undated = DizActionItem::make("now", std::nullopt, 0, false, {});
  // `std::nullopt` becomes `Date()`, which is zero seconds. So the item is due at 0.001, and also
  // at the current time checked by the no-argument call, but not at -1.
  EXPECT_EQ(undated->date(), Date());
  EXPECT_TRUE(undated->isReadyToStartAtDate(Date(0.001)));
  EXPECT_TRUE(undated->isReadyToStartAtDate());
  EXPECT_FALSE(undated->isReadyToStartAtDate(Date(-1)));
}

TEST(ActionItem, CopiesCarryTheRunStateAndShareTheClosureAndQueue) {
  int calls = 0;
  auto queue = platform::DispatchQueue::createSerial("items");
  auto original = DizActionItem::make(
      "a", Date(5), 30, true,
      [&](const std::string&, const std::string&, const platform::Value&, const platform::Value&) { ++calls; }, queue);
  EXPECT_FALSE(original->isStarted());
  EXPECT_FALSE(original->isPendingInternet());
  EXPECT_FALSE(original->nextRetry());
  original->setIsStarted(true);
  original->setIsPendingInternet(true);
  original->setNextRetry(Date(35));

  // `copyItem` returns a distinct object. The started flag, the pending-internet flag and the next
  // retry are carried over along with identifier, date, timeout and queue.
  auto copy = original->copyItem();
  EXPECT_NE(copy, original);
  EXPECT_TRUE(copy->isStarted());
  EXPECT_TRUE(copy->isPendingInternet());
  EXPECT_EQ(copy->nextRetry(), Date(35));
  EXPECT_TRUE(copy->hasSameIdentifierAndDate(*original));
  EXPECT_EQ(copy->retryTimeout(), 30);
  EXPECT_TRUE(copy->requiresInternet());
  EXPECT_EQ(copy->queue(), queue);
  // The copy's closure still raises the same `calls` counter, so both items reach the one captured
  // lambda.
  copy->block()("c", "k", {}, {});
  EXPECT_EQ(calls, 1);
  // Changing the copy's run state leaves the original's alone.
  copy->setIsStarted(false);
  EXPECT_TRUE(original->isStarted());
  // The object copy is the same copy.
  auto asObject = std::dynamic_pointer_cast<DizActionItem>(original->copy());
  ASSERT_TRUE(asObject);
  EXPECT_TRUE(asObject->isStarted());
  EXPECT_EQ(asObject->nextRetry(), Date(35));

  // Both identifier and date must match: the same identifier on another date is not the same item.
  EXPECT_FALSE(item("a", 5)->hasSameIdentifierAndDate(*item("a", 6)));
  EXPECT_FALSE(item("a", 5)->hasSameIdentifierAndDate(*item("b", 5)));
}

TEST(ActionItem, DescriptionNamesEveryField) {
  auto i = item("wake", 0, 30, true);
  // A date of zero prints as 2001-01-01 00:00:00 +0000, booleans print as YES/NO, and an unset
  // next retry prints "(null)".
  EXPECT_EQ(i->description(),
            "<DizActionItem: identifier(wake) date(2001-01-01 00:00:00 +0000) retryTimeout(30) requiresInternet(YES) "
            "isStarted(NO) isPendingInternet(NO) nextRetry((null))>");
  i->setIsStarted(true);
  // Sixty seconds after the reference date prints as 00:01:00.
  i->setNextRetry(Date(60));
  EXPECT_EQ(i->description(),
            "<DizActionItem: identifier(wake) date(2001-01-01 00:00:00 +0000) retryTimeout(30) requiresInternet(YES) "
            "isStarted(YES) isPendingInternet(NO) nextRetry(2001-01-01 00:01:00 +0000)>");
}

}  // namespace
