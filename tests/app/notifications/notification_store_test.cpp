// The notifications' files, which Zorvel and the notifier read of each other: the same on a desktop
// whose numbers have a decimal comma as in the C locale, also when the process that reads a file
// has another locale than the one that wrote it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/notifications/ZRVUserNotificationStore.h"
#include "support/file_text.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace {

using zorvel::test::GermanLocale;
using zorvel::test::ProcessLocale;

constexpr const char* kGerman = GermanLocale::kName;

ZRVUserNotificationPtr notificationAt(double sinceReference, std::string identifier) {
  auto n = platform::make<ZRVUserNotification>();
  n->setIdentifier(std::move(identifier));
  n->setTitle("Call");
  n->setDelivery(platform::Date::fromTimeIntervalSinceReferenceDate(sinceReference));
  return n;
}

class NotificationStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(german_.failure(), ""); }

  zorvel::test::TempDir dir_;
  GermanLocale german_{dir_.path() / "locale"};
  ZRVUserNotificationStore store_ = ZRVUserNotificationStore::inFolder(dir_.path());
};

TEST_F(NotificationStore, ListsAndTheDeliveryMarkReadBackAcrossLocales) {
  struct Case {
    const char* label;
    const char* writer;  // the locale of the process that writes
    const char* reader;  // and of the one that reads
  };
  const Case cases[] = {
      {"both in the C locale", "C", "C"},
      {"both on a German desktop", kGerman, kGerman},
      {"Zorvel on a German desktop, then the notifier", kGerman, "C"},
      {"the notifier, then Zorvel on a German desktop", "C", kGerman},
  };
  const double due = 812345678.125;
  const double until = 812345678.123456;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(store_.file());
    ZRVUserNotificationStore::Lists lists;
    lists.scheduled = {notificationAt(due, "A")};
    lists.delivered = {notificationAt(due - 0.5, "B")};
    lists.missedSince = platform::Date::fromTimeIntervalSinceReferenceDate(due - 60.25);
    const auto running = store_.claimRunning();
    ASSERT_TRUE(running);
    {
      const ProcessLocale desktop(c.writer);
      ASSERT_TRUE(desktop.isSet());
      platform::ErrorPtr error;
      ASSERT_TRUE(store_.write(lists, &error)) << error->description();
      ASSERT_TRUE(store_.writeMark(*running, {platform::Date::fromTimeIntervalSinceReferenceDate(until), true}, &error))
          << error->description();
    }
    const std::string mark = zorvel::test::readFileText(store_.file().string() + ".running");
    EXPECT_EQ(mark.substr(0, mark.find(' ')), "812345678.123456") << mark;
    const ProcessLocale desktop(c.reader);
    ASSERT_TRUE(desktop.isSet());
    const auto read = store_.read();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->scheduled.size(), 1u);
    EXPECT_EQ(read->scheduled[0]->delivery(), lists.scheduled[0]->delivery());
    ASSERT_EQ(read->delivered.size(), 1u);
    EXPECT_EQ(read->delivered[0]->delivery(), lists.delivered[0]->delivery());
    EXPECT_EQ(read->missedSince, lists.missedSince);
    const auto back = store_.readMark(*running);
    ASSERT_TRUE(back) << mark;
    EXPECT_EQ(back->deliveredUntil.timeIntervalSinceReferenceDate(), until);
    EXPECT_TRUE(back->listsBehind);
  }
}

// Where the delivered notifications are on the desktop reads back as written; a place that is not
// one (as another version or a hand may leave) is left out, and the lists still read.
TEST_F(NotificationStore, TheDesktopPlacesOfDeliveredNotificationsReadBack) {
  ZRVUserNotificationStore::Lists lists;
  lists.scheduled = {notificationAt(10, "A")};
  lists.delivered = {notificationAt(5, "B"), notificationAt(6, "C")};
  lists.onDesktop["B"] = {4294967295u, "0123abcd :1.42"};
  lists.onDesktop["A"] = {7, "not delivered"};  // only delivered ones have a place
  platform::ErrorPtr error;
  ASSERT_TRUE(store_.write(lists, &error)) << error->description();
  auto read = store_.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->onDesktop.size(), 1u);
  EXPECT_EQ(read->onDesktop["B"], (ZRVUserNotificationStore::OnDesktop{4294967295u, "0123abcd :1.42"}));

  const struct {
    const char* label;
    const char* desktop;
  } malformed[] = {
      {"an id of zero", R"({"id": 0, "service": "g :1.2"})"},
      {"an id too large", R"({"id": 4294967296, "service": "g :1.2"})"},
      {"a negative id", R"({"id": -3, "service": "g :1.2"})"},
      {"an id as text", R"({"id": "3", "service": "g :1.2"})"},
      {"no service", R"({"id": 3})"},
      {"an empty service", R"({"id": 3, "service": ""})"},
      {"not an object", R"([3, "g :1.2"])"},
  };
  for (const auto& row : malformed) {
    SCOPED_TRACE(row.label);
    std::ofstream(store_.file()) << R"({"version": 1, "scheduled": [], "delivered": [{"identifier": "B", )"
                                 << R"("title": "Call", "body": null, "delivery": 5, "sound": null, "trigger": null, )"
                                 << R"("event": null, "desktop": )" << row.desktop << "}]}";
    read = store_.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->origin, ZRVUserNotificationStore::Lists::Origin::File);
    ASSERT_EQ(read->delivered.size(), 1u);
    EXPECT_TRUE(read->onDesktop.empty());
  }
}

// Earlier versions wrote the mark with the desktop's decimal comma.
TEST_F(NotificationStore, AMarkWrittenWithADecimalCommaIsStillRead) {
  const auto running = store_.claimRunning();
  ASSERT_TRUE(running);
  std::string line = "812345678,123456 0";
  line.resize(ZRVUserNotificationStore::kMarkSize - 1, ' ');
  line += '\n';
  ASSERT_EQ(::pwrite(running->fd(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  for (const char* language : {"C", kGerman}) {
    SCOPED_TRACE(language);
    const ProcessLocale desktop(language);
    ASSERT_TRUE(desktop.isSet());
    const auto mark = store_.readMark(*running);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->deliveredUntil.timeIntervalSinceReferenceDate(), 812345678.123456);
    EXPECT_FALSE(mark->listsBehind);
  }
}

}  // namespace
