// What keeps connections and databases alive, and what must not: queued setters, queued
// notifications, start-up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "extension_test_support.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "support/file_text.h"
#include "transaction_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

using ConnectionLifetime = diztest::StoreFixture;

// An asynchronous read holds the connection; when it holds the last reference, the connection goes
// away on its own queue, with setters still queued behind the read. They must find it gone rather
// than write into freed memory (AddressSanitizer reports the latter).
TEST_F(ConnectionLifetime, SettersQueuedBehindTheLastReferenceFindTheConnectionGone) {
  auto connection = database->newConnection();
  auto queue = DizInternal(*connection).connectionQueue();
  platform::DispatchSemaphore gate(0);
  platform::DispatchSemaphore released(0);
  connection->addDeallocHook([&](platform::Object&) { released.signal(); });
  connection->asyncReadWithBlock([&](DizEvozidizReadTransaction&) { gate.wait(); });
  connection->setObjectCacheLimit(7);
  connection->setMetadataCacheEnabled(false);
  connection->setObjectPolicy(DizEvozidizPolicyShare);
  connection->flushMemoryWithFlags(DizFlushMemoryCaches);
  connection->enableExceptionsForImplicitlyEndingLongLivedReadTransaction();
  connection.reset();  // the read's block now holds the last reference
  gate.signal();
  EXPECT_TRUE(released.wait(10));
  queue->sync([] {});  // every queued setter has run
}

// A database whose last user lets go closes at once, even with its modified notification still
// waiting for the main loop: the same file opens again straight away. The waiting notifications
// then name neither the database nor the connection.
TEST_F(ConnectionLifetime, ReleasingTheLastReferenceClosesTheDatabaseAtOnce) {
  std::vector<platform::NotificationPtr> received;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), nullptr, nullptr,
      [&](const platform::NotificationPtr& n) { received.push_back(n); });
  // Removed however the test ends: a failed round must not leave the observer behind.
  struct Unobserve {
    platform::NotificationCenter::ObserverToken token;
    ~Unobserve() { platform::NotificationCenter::defaultCenter()->removeObserver(token); }
  } unobserve{token};
  database.reset();  // each round opens the file anew
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto opened = DizEvozidiz::create(path);
    ASSERT_TRUE(opened) << "the previous round's database is still open";
    auto writer = opened->newConnection();
    auto reader = opened->newConnection();
    EXPECT_EQ(get(reader, "k"), round == 0 ? Value() : Value(round - 1));
    put(writer, "k", Value(round));
    reader->snapshot();  // the reader has taken the changeset delivered to it
    std::weak_ptr<DizEvozidiz> watch = opened;
    opened.reset();
    writer.reset();
    reader.reset();
    EXPECT_TRUE(watch.expired());
  }
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return received.size() >= kRounds; }, 10));
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  for (const auto& n : received) {
    EXPECT_EQ(n->object(), nullptr);
    EXPECT_TRUE(n->userInfo()["connection"].isNil());
    EXPECT_GT(n->userInfo()["snapshot"].asUInt64(), 0u);
  }
}

// A block of the store's own that is using the database when its last user lets go of it: the
// release waits for that block, and the file opens again as soon as the release returns. Each case
// holds its block mid-run on a queue the test occupies; the release and the opening run on a
// thread of their own, and the queue is let go once the release has begun (the database's
// deallocation hook ran) or that thread is done, whichever comes first.
TEST(ConnectionLifetimeBlocks, AReleaseWhileABlockUsesTheDatabaseClosesItBeforeItReturns) {
  struct Held {
    platform::DispatchQueuePtr queue;  // occupied by the test until the release has begun
    std::function<bool()> midRun;      // the block is under way (and cannot end while the queue is held)
  };
  struct Case {
    const char* label;
    // Readies the database, occupies `held.queue` and sets the block going.
    std::function<Held(DizEvozidiz::Ptr&, const fs::path&, const std::function<void(platform::DispatchQueuePtr)>&)>
        start;
  };
  const Case cases[] = {
      {"following another file put in place (write queue; held at the snapshot queue)",
       [](DizEvozidiz::Ptr& database, const fs::path& path, const auto& occupy) {
         auto writer = database->newConnection();
         diztest::StoreFixture::put(writer, "older", Value(1));
         EXPECT_TRUE(database->checkpointAndEmptyWal(5));
         const std::string olderCopy = zorvel::test::readFileText(path);
         diztest::StoreFixture::put(writer, "newer", Value(2));
         EXPECT_TRUE(database->checkpointAndEmptyWal(5));  // the file is no longer that copy
         writer.reset();
         // The store keeps what it held aside before it tells the commit that follows the new file.
         occupy(DizInternal(*database).snapshotQueue());
         const fs::path temporary = path.parent_path() / ".sync-tmp";
         std::ofstream(temporary, std::ios::binary) << olderCopy;
         fs::rename(temporary, path);
         const fs::path kept = path.string() + ".0.corrupt";
         return Held{DizInternal(*database).snapshotQueue(), [kept] { return fs::exists(kept); }};
       }},
      {"ending the registration connection's time (write queue; held at that connection's queue)",
       [](DizEvozidiz::Ptr& database, const fs::path&, const auto& occupy) {
         auto extension = diztest::RecordingExtension::make("A", std::make_shared<diztest::Journal>());
         EXPECT_TRUE(database->registerExtension(extension, "A"));
         auto registration = DizInternal(*database).heldRegistrationConnection();
         EXPECT_TRUE(registration) << "the registration went through the database's own connection";
         platform::DispatchQueuePtr queue = registration ? DizInternal(*registration).connectionQueue() : nullptr;
         registration.reset();
         // Its release, at the end of its time, closes its handle on its queue.
         if (queue) occupy(queue);
         DizEvozidiz* raw = database.get();
         return Held{queue, [raw] { return DizInternal(*raw).heldRegistrationConnection() == nullptr; }};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    auto database = DizEvozidiz::create(path.string());
    ASSERT_TRUE(database);
    platform::DispatchSemaphore gate(0);
    platform::DispatchSemaphore occupied(0);
    auto occupy = [&](platform::DispatchQueuePtr queue) {
      queue->async([&] {
        occupied.signal();
        gate.wait();
      });
      ASSERT_TRUE(occupied.wait(10)) << "the queue was never free to occupy";
    };
    const Held held = c.start(database, path, occupy);
    ASSERT_TRUE(held.queue);
    const bool midRun = platform::runMainLoopUntil(held.midRun, 20);
    EXPECT_TRUE(midRun) << "the block never got under way";

    std::atomic<bool> deallocating{false};
    database->addDeallocHook([&](platform::Object&) { deallocating = true; });
    std::atomic<bool> done{false};
    DizEvozidiz::Ptr reopened;
    std::thread user([&] {
      database.reset();  // the last reference
      reopened = DizEvozidiz::create(path.string());
      done = true;
    });
    // Until the release began (it then waits for the block) or the reopening was tried without it.
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return deallocating || done; }, 20));
    const bool triedWhileHeld = done;
    gate.signal();
    user.join();
    EXPECT_TRUE(reopened) << (triedWhileHeld ? "the block kept the database open past its last user's release"
                                             : "the file did not open again right after the release");
    if (reopened) zorvel::test::closeDatabase(reopened);
    // (Where the block kept it, the database closes once the block ends: the folder goes after that.)
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] {
          auto again = DizEvozidiz::create(path.string());
          if (!again) return false;
          zorvel::test::closeDatabase(again);
          return true;
        },
        20));
  }
}

// Observers that register for one database hear its commits, not another's.
TEST_F(ConnectionLifetime, ModifiedNotificationNamesTheDatabase) {
  auto other = DizEvozidiz::create((dir / "other.sqlite").string());
  ASSERT_TRUE(other);
  auto writer = database->newConnection();
  std::vector<platform::NotificationPtr> mine;
  int others = 0;
  auto center = platform::NotificationCenter::defaultCenter();
  auto mineToken = center->addObserver(std::string(DizEvozidizModifiedNotification), database, nullptr,
                                       [&](const platform::NotificationPtr& n) { mine.push_back(n); });
  auto otherToken = center->addObserver(std::string(DizEvozidizModifiedNotification), other, nullptr,
                                        [&](const platform::NotificationPtr&) { ++others; });
  put(writer, "k", Value(1));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !mine.empty(); }, 10));
  platform::runMainLoopUntil([] { return false; }, 0.05);
  center->removeObserver(mineToken);
  center->removeObserver(otherToken);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]->object(), database);
  EXPECT_EQ(mine[0]->userInfo()["connection"].as<DizEvozidizConnection>(), writer);
  EXPECT_EQ(others, 0);
  closeDatabase(other);
}

// newConnection returns while the database is still starting up (here: its snapshot queue is
// held); the connection's first transaction waits for the start-up and sees the latest commit.
TEST_F(ConnectionLifetime, NewConnectionDoesNotWaitForTheDatabase) {
  put(database->newConnection(), "k", Value("before"));
  platform::DispatchSemaphore gate(0);
  DizInternal(*database).snapshotQueue()->async([&] { gate.wait(); });
  std::promise<DizEvozidizConnection::Ptr> made;
  std::thread caller([&] { made.set_value(database->newConnection()); });
  auto future = made.get_future();
  const bool returned = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.signal();
  caller.join();
  EXPECT_TRUE(returned) << "newConnection waited for the snapshot queue";
  auto connection = future.get();
  EXPECT_EQ(get(connection, "k"), Value("before"));
  EXPECT_EQ(connection->snapshot(), database->snapshot());
}

}  // namespace
