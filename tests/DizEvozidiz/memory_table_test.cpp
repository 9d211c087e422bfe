// The multi-version memory table on its own: snapshots, commit, rollback and clean-up, including
// readers at old snapshots while a writer commits and cleans up on other threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizCollectionKey.h"
#include "DizEvozidiz/DizMemoryTable.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"

namespace {

using platform::Value;

// A barrier on the table's queue: everything queued before it (rollbacks, clean-ups) has run.
void drain(const DizMemoryTable::Ptr& table) {
  // The transaction is at snapshot 0 and sets nothing, so this barrier adds no version and no
  // commit; it only waits its turn on the queue that modifyWithBlock runs on.
  table->newReadWriteTransaction(0)->modifyWithBlock([] {});
}

// One transaction, one write, committed at `snapshot`: the tests use these numbers as the order of
// commits.
void writeAt(const DizMemoryTable::Ptr& table, std::uint64_t snapshot, const Value& key, const Value& object) {
  auto t = table->newReadWriteTransaction(snapshot);
  t->setObject(object, key);
  t->commit();
}

// With versions at 4, 6 and 7, a reader at 5 gets "four" because 6 lies above it, and a reader at
// 3 gets an empty Value because nothing lies at or below 3.
TEST(DizMemoryTable, ReadersSeeTheNewestVersionAtOrBelowTheirSnapshot) {
  auto table = DizMemoryTable::make("NSString");
  writeAt(table, 4, Value("k"), Value("four"));
  writeAt(table, 6, Value("k"), Value("six"));
  writeAt(table, 7, Value("k"), Value("seven"));
  struct Case {
    std::uint64_t snapshot;
    Value expected;
  } cases[] = {{3, Value()}, {4, Value("four")}, {5, Value("four")}, {6, Value("six")}, {9, Value("seven")}};
  for (const auto& c : cases)
    EXPECT_EQ(table->newReadTransaction(c.snapshot)->objectForKey(Value("k")), c.expected) << c.snapshot;
}

// A second write to the same key in one transaction replaces that transaction's version instead of
// chaining a new one, so versionCount stays 1.
TEST(DizMemoryTable, OneTransactionKeepsOneVersionPerKeyAndForgetsKeysItMadeAndRemoved) {
  auto table = DizMemoryTable::make("NSString");
  auto t = table->newReadWriteTransaction(8);
  t->setObject(Value(1), Value("a"));
  t->setObject(Value(2), Value("a"));
  EXPECT_EQ(table->versionCount(), 1u);
  EXPECT_EQ(t->objectForKey(Value("a")), Value(2)) << "a transaction reads its own uncommitted writes";
  EXPECT_EQ(table->newReadTransaction(7)->objectForKey(Value("a")), Value()) << "a reader below does not";
  t->setObject(Value(3), Value("b"));
  t->removeObjectForKey(Value("b"));
  // "b" was made and removed inside this transaction, so it leaves neither a changed key nor an
  // entry in the table.
  EXPECT_EQ(t->changedKeys().size(), 1u);
  EXPECT_FALSE(t->changedKeys().contains(Value("b")));
  EXPECT_EQ(table->keyCount(), 1u);
}

// Every write through a read transaction is ignored and its commit reports false; the rollback
// still goes through the table's queue, hence the drain before reading.
TEST(DizMemoryTable, ReadTransactionsWriteNothing) {
  auto table = DizMemoryTable::make("NSString");
  writeAt(table, 1, Value("a"), Value(1));
  auto reader = table->newReadTransaction(2);
  reader->setObject(Value(2), Value("a"));
  reader->removeObjectForKey(Value("a"));
  reader->removeAllObjects();
  EXPECT_FALSE(reader->commit());
  reader->rollback();
  drain(table);
  EXPECT_EQ(table->newReadTransaction(5)->objectForKey(Value("a")), Value(1));
  EXPECT_EQ(table->committedSnapshots(), std::vector<std::uint64_t>{1});
}

// After the rollback only the versions committed at 7 are left: "kept" and "removed" go back to
// their old values, and "made", which only this transaction created, is gone from the key count.
TEST(DizMemoryTable, RollbackRestoresTheOlderVersionAndDropsKeysTheTransactionCreated) {
  auto table = DizMemoryTable::make("DizCollectionKey");
  const Value kept(DizCollectionKey::make("ext", "kept"));
  const Value made(DizCollectionKey::make("ext", "made"));
  const Value removed(DizCollectionKey::make("ext", "removed"));
  {
    auto t = table->newReadWriteTransaction(7);
    t->setObject(Value("old"), kept);
    t->setObject(Value("there"), removed);
    t->commit();
  }
  auto t = table->newReadWriteTransaction(8);
  t->setObject(Value("new"), kept);
  t->setObject(Value("fresh"), made);
  t->removeObjectForKey(removed);
  t->rollback();
  drain(table);
  auto reader = table->newReadTransaction(8);
  EXPECT_EQ(reader->objectForKey(kept), Value("old"));
  EXPECT_EQ(reader->objectForKey(removed), Value("there"));
  EXPECT_EQ(reader->objectForKey(made), Value());
  EXPECT_EQ(table->keyCount(), 2u);
  EXPECT_EQ(table->versionCount(), 2u);
}

// The commit has gone through, yet the rollback still undoes it: snapshot 3 leaves the committed
// list and its key is dropped.
TEST(DizMemoryTable, RollbackAfterCommitAlsoForgetsTheCommit) {
  // The store commits the memory table before SQL's COMMIT; when that fails, both are undone.
  auto table = DizMemoryTable::make("NSString");
  auto t = table->newReadWriteTransaction(3);
  t->setObject(Value(1), Value("a"));
  EXPECT_TRUE(t->commit());
  t->rollback();
  drain(table);
  EXPECT_TRUE(table->committedSnapshots().empty());
  EXPECT_EQ(table->keyCount(), 0u);
}

// removeAllObjects at snapshot 2 removes what is visible there, including "d" set earlier in the
// same transaction, while a reader at 1 still sees a, b and c.
TEST(DizMemoryTable, RemoveAllRemovesWhatIsVisibleAndEnumerationsSkipRemovals) {
  auto table = DizMemoryTable::make("NSString");
  {
    auto t = table->newReadWriteTransaction(1);
    for (const char* k : {"a", "b", "c"}) t->setObject(Value(k), Value(k));
    t->commit();
  }
  auto t = table->newReadWriteTransaction(2);
  t->setObject(Value("d"), Value("d"));
  t->removeAllObjects();
  t->commit();
  std::vector<std::string> seenAt1;
  table->newReadTransaction(1)->enumerateKeysWithBlock([&](const Value& k, bool&) { seenAt1.push_back(k.asString()); });
  EXPECT_EQ(seenAt1.size(), 3u);
  int seenAt2 = 0;
  table->newReadTransaction(2)->enumerateKeysAndObjectsWithBlock([&](const Value&, const Value&, bool&) { ++seenAt2; });
  EXPECT_EQ(seenAt2, 0);
  // The removal at 2 reads back as an empty Value, which converts to false.
  EXPECT_FALSE(table->newReadTransaction(2)->objectForKey(Value("d")));
}

TEST(DizMemoryTable, CleanUpDropsOnlyVersionsNoReaderCanSee) {
  auto table = DizMemoryTable::make("NSString");
  writeAt(table, 4, Value("k"), Value("four"));
  writeAt(table, 6, Value("k"), Value("six"));
  writeAt(table, 7, Value("k"), Value("seven"));

  table->asyncCheckpoint(3);  // below every commit: nothing
  drain(table);
  EXPECT_EQ(table->versionCount(), 3u);

  table->asyncCheckpoint(5);  // a reader at 5 still needs version 4
  drain(table);
  EXPECT_EQ(table->newReadTransaction(5)->objectForKey(Value("k")), Value("four"));
  // The version at 4 stays because it is the newest at or below 5, but snapshot 4 leaves the
  // committed list: the list keeps only commits at or above the checkpoint's snapshot.
  EXPECT_EQ(table->versionCount(), 3u);
  EXPECT_EQ(table->committedSnapshots(), (std::vector<std::uint64_t>{6, 7}));

  table->asyncCheckpoint(7);
  drain(table);
  // At 7 the newest visible version is 7 itself, so the versions at 4 and 6, which no reader at 7
  // or above can reach, are dropped.
  EXPECT_EQ(table->versionCount(), 1u);
  EXPECT_EQ(table->newReadTransaction(7)->objectForKey(Value("k")), Value("seven"));
  EXPECT_EQ(table->committedSnapshots(), std::vector<std::uint64_t>{7}) << "commits at M stay listed";
}

// At checkpoint 3 the newest visible version of "gone" is the removal at 2, so the key goes
// entirely, and commits 1 and 2, both below 3, leave the list.
TEST(DizMemoryTable, CleanUpDropsAKeyWhoseOnlyVisibleVersionIsARemoval) {
  auto table = DizMemoryTable::make("NSString");
  writeAt(table, 1, Value("gone"), Value(1));
  {
    auto t = table->newReadWriteTransaction(2);
    t->removeObjectForKey(Value("gone"));
    t->commit();
  }
  table->asyncCheckpoint(3);
  drain(table);
  EXPECT_EQ(table->keyCount(), 0u);
  EXPECT_TRUE(table->committedSnapshots().empty());
}

// Each transaction writes one more version of "k" at the next snapshot, so the key holds a chain
// of 200,000 versions when the table is released.
TEST(DizMemoryTable, LongChainsAreReleasedWithoutRecursion) {
  auto table = DizMemoryTable::make("NSString");
  for (std::uint64_t s = 1; s <= 200000; ++s) {
    auto t = table->newReadWriteTransaction(s);
    t->setObject(Value(static_cast<std::int64_t>(s)), Value("k"));
  }
  EXPECT_EQ(table->versionCount(), 200000u);
  table.reset();  // a recursive release of 200,000 versions would overflow the stack
}

// Readers at older snapshots keep their versions while a writer commits new ones and clean-ups
// run for the oldest snapshot in use, as the store computes it: ThreadSanitizer checks the queue
// and lock discipline.
TEST(DizMemoryTable, ReadersAtOldSnapshotsKeepTheirVersionsWhileAWriterCommitsAndCleansUp) {
  auto table = DizMemoryTable::make("NSNumber");
  constexpr int kKeys = 16;
  constexpr int kReaders = 3;
  // kNone marks a reader that pins nothing; as the largest value it never lowers the minimum taken
  // by the writer.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  {
    auto t = table->newReadWriteTransaction(1);
    // Every key's value is the snapshot it was written at, so a reader checks its reads by
    // comparing each value with its own snapshot.
    for (int k = 0; k < kKeys; ++k) t->setObject(Value(1), Value(k));
    t->commit();
  }
  // What the database's snapshot queue does for the store: the latest commit and the snapshot
  // each reader holds, read and written together.
  platform::Mutex snapshots;
  std::uint64_t committed = 1;
  std::vector<std::uint64_t> pinned(kReaders, kNone);
  std::atomic<bool> done{false};
  std::atomic<int> wrongReads{0};
  std::atomic<int> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        std::uint64_t snapshot;
        {
          platform::MutexLock lock(snapshots);
          // The snapshot is pinned under the same lock the writer takes to read the pins, so no
          // checkpoint can pass it while this reader uses it.
          snapshot = pinned[r] = committed;
        }
        auto reader = table->newReadTransaction(snapshot);
        for (int round = 0; round < 4; ++round) {
          for (int k = 0; k < kKeys; ++k) {
            if (reader->objectForKey(Value(k)).asUInt64() != snapshot) ++wrongReads;
            ++reads;
          }
        }
        platform::MutexLock lock(snapshots);
        pinned[r] = kNone;
      }
    });
  }
  std::thread writer([&] {
    for (std::uint64_t s = 2; s <= 200; ++s) {
      auto t = table->newReadWriteTransaction(s);
      for (int k = 0; k < kKeys; ++k) t->setObject(Value(s), Value(k));
      // Every seventh snapshot is rolled back and written again at the same number, so the
      // rollback's queued undo and the new commit meet on one snapshot.
      if (s % 7 == 0) {
        t->rollback();  // a failed commit: the next try writes the same snapshot again
        auto again = table->newReadWriteTransaction(s);
        for (int k = 0; k < kKeys; ++k) again->setObject(Value(s), Value(k));
        again->commit();
      } else {
        t->commit();
      }
      std::uint64_t oldest;
      {
        platform::MutexLock lock(snapshots);
        committed = s;
        oldest = s;
        // The oldest snapshot in use is the new commit or any lower pinned reader, e.g. readers at
        // 40 and kNone after commit 42 give 40.
        for (std::uint64_t p : pinned) oldest = std::min(oldest, p);
      }
      table->asyncCheckpoint(oldest);
    }
    done = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // With every reader gone, a checkpoint at 200 leaves one version per key: 16 in all.
  table->asyncCheckpoint(200);
  drain(table);
  EXPECT_EQ(table->versionCount(), static_cast<std::size_t>(kKeys)) << "old versions are cleaned up";
  EXPECT_EQ(table->newReadTransaction(200)->objectForKey(Value(3)), Value(200));
}

TEST(DizMemoryTable, AccessAndModifyBlocksRunOnTheTableQueue) {
  auto table = DizMemoryTable::make("NSString");
  auto t = table->newReadWriteTransaction(1);
  // modifyWithBlock runs the block on the table's queue, and setObject inside it writes without
  // queueing again.
  t->modifyWithBlock([&] { t->setObject(Value(1), Value("in-place")); });  // writes in place: no deadlock
  Value seen;
  t->accessWithBlock([&] { seen = t->objectForKey(Value("in-place")); });
  EXPECT_EQ(seen, Value(1));
}

// The older version is built but not linked in (nullptr), so the text checked here is the one of
// `value` alone.
TEST(DizMemoryTable, VersionDescriptionNamesSnapshotOlderVersionAndObject) {
  DizMemoryTableValue older{3, Value("x"), nullptr};
  DizMemoryTableValue value{5, Value("y"), nullptr};
  const std::string text = value.description();
  EXPECT_NE(text.find("<DizMemoryTableValue["), std::string::npos);
  EXPECT_NE(text.find("]: snapshot(5), olderValue("), std::string::npos);
  EXPECT_NE(text.find("), object(y)>"), std::string::npos);
}

}  // namespace
