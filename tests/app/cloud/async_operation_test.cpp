// The asynchronous operation base: executing until its request answers, cancellation before start,
// the base main() that must be overridden, a late answer logged, and the check and set-up steps'
// reports.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/ZRVBundle.h"
#include "app/ZRVLogManager.h"
#include "app/cloud/ZRVAsyncOperation.h"
#include "app/cloud/ZRVCloudKitManagerOperations.h"
#include "logging/journal_test_support.h"
#include "platform/runtime/kvo.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"
#include "support/key_value_recorder.h"
#include "support/temp_dir.h"

namespace {

// Finishes when the test says so.
class ManualOperation : public ZRVAsyncOperation {
  ZORVEL_CLASS(ManualOperation, ZRVAsyncOperation)

 public:
  std::atomic<bool> mainRan{false};
  void main() override { mainRan = true; }
};

bool waitFor(const std::function<bool()>& condition, double seconds = 5) {
  const platform::Date end = platform::Date::now().addingTimeInterval(seconds);
  while (!condition()) {
    if (platform::Date::now().timeIntervalSince(end) > 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AsyncOperation, StaysExecutingUntilCompleteAndHoldsItsQueue) {
  auto queue = platform::OperationQueue::create("test");
  queue->setMaxConcurrentOperationCount(1);
  auto first = platform::make<ManualOperation>();
  auto second = platform::make<ManualOperation>();
  queue->addOperation(first);
  queue->addOperation(second);
  ASSERT_TRUE(waitFor([&] { return first->mainRan.load(); }));
  EXPECT_TRUE(first->isExecuting());
  EXPECT_FALSE(first->isFinished());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second->mainRan) << "one at a time covers the whole request";
  first->complete();
  EXPECT_TRUE(first->isFinished());
  EXPECT_FALSE(first->isExecuting());
  ASSERT_TRUE(waitFor([&] { return second->mainRan.load(); }));
  second->complete();
  queue->waitUntilAllOperationsAreFinished();
}

TEST(AsyncOperation, StartingACancelledOperationFinishesItWithoutMain) {
  auto operation = platform::make<ManualOperation>();
  operation->cancel();
  operation->start();
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(operation->mainRan);
}

TEST(AsyncOperation, BaseMainRaisesNamingTheMethod) {
  auto operation = platform::make<ZRVAsyncOperation>();
  try {
    operation->main();
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
    EXPECT_EQ(e.reason(), "You should override the method main in a subclass");
  }
}

TEST(AsyncOperation, FlagsChangeInsideTheirAnnouncementsAndFinishingTwiceAnnouncesOnce) {
  auto operation = platform::make<ManualOperation>();
  auto recorder = std::make_shared<zorvel::test::KeyValueRecorder>();
  operation->addObserver(recorder, "isExecuting", platform::ObserveNew);
  operation->addObserver(recorder, "isFinished", platform::ObserveNew);
  operation->start();
  ASSERT_TRUE(waitFor([&] { return operation->mainRan.load(); }));
  operation->complete();
  operation->completeWithError(platform::Error::make("test", 1));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
}

TEST(AsyncOperation, AnAnswerAfterTheOperationFinishedIsLoggedAndChangesNothing) {
  zorvel::test::TempDir dir;
  journaltest::NativeListener listener((dir / "journal.socket").string());
  ASSERT_TRUE(listener.bound());
  LGJournalWriter writer((dir / "journal.socket").string());
  struct CloudKitLog {  // the test's journal for the category, the process's again afterwards
    std::shared_ptr<ZRVLogManager> manager = ZRVLogManager::sharedInstance();
    ZRVLogHandlePtr previous = manager->cloudKit_log();
    ~CloudKitLog() { manager->setCloudKit_log(previous); }
  } cloudKitLog;
  cloudKitLog.manager->setCloudKit_log(
      std::make_shared<const ZRVLogHandle>(std::string(ZRVBundleIdentifier), "CloudKit", &writer));

  struct Case {
    const char* label;
    std::function<void(ZRVAsyncOperation&)> answer;
    std::vector<std::string> messages;  // what the late answer logs, in order
  };
  const Case cases[] = {
      {"complete",
       [](ZRVAsyncOperation& o) { o.complete(); },
       {"ManualOperation - complete, the operation had already finished"}},
      {"completeWithError",
       [](ZRVAsyncOperation& o) { o.completeWithError(platform::Error::make("test", 7)); },
       {"ManualOperation - completeWithError:, error: " + platform::Error::make("test", 7)->description(),
        "ManualOperation - completeWithError:, the operation had already finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto operation = platform::make<ManualOperation>();
    operation->cancel();
    operation->start();  // finished by the cancellation
    ASSERT_TRUE(operation->isFinished());
    auto recorder = std::make_shared<zorvel::test::KeyValueRecorder>();
    operation->addObserver(recorder, "isFinished", platform::ObserveNew);
    c.answer(*operation);
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_TRUE(recorder->events().empty()) << "nothing is announced again";
    for (const std::string& message : c.messages) {
      auto entry = listener.receive();
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->at("MESSAGE"), message);
      EXPECT_EQ(entry->at("ZRV_CATEGORY"), "CloudKit");
    }
    operation->removeObserver(recorder.get(), "isFinished");
  }
}

struct Reports : ZRVCloudKitManagerCheckOperationDelegate, ZRVCloudKitManagerSetupOperationDelegate {
  platform::Mutex mutex;
  std::vector<std::pair<bool, platform::ErrorPtr>> reports ZORVEL_GUARDED_BY(mutex);
  void cloudKitManagerCheckOperation(const std::shared_ptr<ZRVCloudKitManagerCheckOperation>&, bool succeed,
                                     const platform::ErrorPtr& error) override {
    platform::MutexLock lock(mutex);
    reports.emplace_back(succeed, error);
  }
  void cloudKitManagerSetupOperation(const std::shared_ptr<ZRVCloudKitManagerSetupOperation>&, bool succeed,
                                     const platform::ErrorPtr& error) override {
    platform::MutexLock lock(mutex);
    reports.emplace_back(succeed, error);
  }
};

TEST(CloudKitSteps, ACancelledCheckOrSetUpStepReportsFalseWithoutErrorOnce) {
  auto reports = std::make_shared<Reports>();
  const std::vector<std::pair<const char*, platform::OperationPtr>> steps = {
      {"zone check", platform::make<ZRVCloudKitManagerCheckZoneOperation>(reports, nullptr)},
      {"subscription check", platform::make<ZRVCloudKitManagerCheckSubscribtionOperation>(reports, nullptr)},
      {"zone creation", platform::make<ZRVCloudKitManagerCreateZoneOperation>(reports, nullptr)},
      {"subscription creation", platform::make<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(reports, nullptr)},
  };
  for (const auto& [label, step] : steps) {
    SCOPED_TRACE(label);
    {
      platform::MutexLock lock(reports->mutex);
      reports->reports.clear();
    }
    step->cancel();
    step->start();
    EXPECT_TRUE(step->isFinished());
    platform::MutexLock lock(reports->mutex);
    ASSERT_EQ(reports->reports.size(), 1u);
    EXPECT_FALSE(reports->reports[0].first);
    EXPECT_EQ(reports->reports[0].second, nullptr);
  }
}

}  // namespace
