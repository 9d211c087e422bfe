// The application's reports through its analytics sink, as the shared analytics kit writes them to
// its event log: custom events with their attributes, content views as predefined events.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TallyKit/Tally.h"
#include "TallyKit/tally_fixture.h"
#include "app/shell/ZRVTallyAnalyticsSink.h"
#include "support/scoped_environment.h"

using namespace platform;
using namespace zorvel::test;

namespace {

// Each log line's second tab-separated field is its event name, so a line "x\tcustom\t..." yields
// "custom".
std::vector<std::string> names(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) result.push_back(split(line, '\t')[1]);
  return result;
}

}  // namespace

TEST(ZRVTallyAnalyticsSink, ReportsBecomeTheSharedKitsEvents) {
  TempDir dir{"zorvel-tally-sink"};
  // The XDG cache and data homes point into the temporary directory, which keeps this test's files
  // inside it.
  ScopedEnvironment caches("XDG_CACHE_HOME", (dir / "cache").c_str());
  ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnvironment endpoint("SettingsEndpoint", nullptr);
  TallyMainBundle bundle(dir / "bundle");
  HBRKitRegistry registry;
  // Initialisation must come before sharedInstance(), whose controller the assertion below
  // requires.
  Tally::initializeIfNeeded(&registry);
  auto controller = Tally::sharedInstance()->tallyController();
  ASSERT_NE(controller, nullptr);

  std::unique_ptr<ZRVAnalyticsSink> sink = std::make_unique<ZRVTallyAnalyticsSink>();
  sink->logCustomEvent("Skin selected", {{"skin", "Aurora"}, {"collection", "Sky"}});
  sink->logContentView("AppStore Version", "Main Window", "App Did Opened", {});
  // Reports are queued; waiting for the queue to drain means the log holds both events before it
  // is read.
  controller->eventQueue()->waitUntilAllOperationsAreFinished();

  auto written = lines(readText(controller->currentLogURL()));
  // The two entries that precede the sink's reports put the custom event at index 2 and the
  // content view at index 3.
  ASSERT_EQ(names(written), (std::vector<std::string>{"metadata", "app_launched", "custom", "predefined"}));
  EXPECT_EQ(payloadOf(written[2])["custom_type"].asString(), "Skin selected");
  EXPECT_EQ(payloadOf(written[2])["custom_attributes"]["skin"].asString(), "Aurora");
  EXPECT_EQ(payloadOf(written[2])["custom_attributes"]["collection"].asString(), "Sky");
  // logContentView's three strings map in order to content_name, content_type and content_id.
  EXPECT_EQ(payloadOf(written[3])["predefined_type"].asString(), "content_view");
  EXPECT_EQ(payloadOf(written[3])["predefined_attributes"]["content_name"].asString(), "AppStore Version");
  EXPECT_EQ(payloadOf(written[3])["predefined_attributes"]["content_type"].asString(), "Main Window");
  EXPECT_EQ(payloadOf(written[3])["predefined_attributes"]["content_id"].asString(), "App Did Opened");
}
