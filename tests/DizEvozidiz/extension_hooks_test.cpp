// The row hooks: every write kind of the read-write transaction calls its will-hook and change hook
// on every extension, in registration order, with the values after the pre-sanitizers.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "extension_test_support.h"
#include "transaction_test_support.h"

namespace {

using diztest::Journal;
using diztest::RecordingExtension;
using platform::Value;
using RW = DizEvozidizReadWriteTransaction;

// The second word of a journal line is the call; these are the row hooks.
bool isHook(const std::string& line) {
  // Only the row hooks count; the touch calls have no will-variant, so they appear once each. The
  // set is static, so it is built on the first call only.
  static const std::set<std::string> hooks = {"willInsert",
                                              "insert",
                                              "willUpdate",
                                              "update",
                                              "willReplaceObject",
                                              "replaceObject",
                                              "willReplaceMetadata",
                                              "replaceMetadata",
                                              "touchObject",
                                              "touchMetadata",
                                              "touchRow",
                                              "willRemove",
                                              "remove",
                                              "willRemoveKeys",
                                              "removeKeys",
                                              "willRemoveAll",
                                              "removeAll"};
  // For "A willInsert things/k9 v9 m9", first is 1 and second is 12, so substr(2, 10) gives
  // "willInsert". For "A removeAll", second is npos, the length wraps to a huge value, and substr
  // takes the rest: "removeAll".
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  // A line with no space at all has first == npos and is rejected here, before the set lookup.
  return first != std::string::npos && hooks.contains(line.substr(first + 1, second - first - 1));
}

// Two recording extensions, A and B, write to one shared journal. The relative order of their
// lines therefore shows the order in which the transaction called them.
class ExtensionHooks : public diztest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    writer = database->newConnection();
    writer->setName("writer");
    // A is registered before B, which is why every expected list puts the A line ahead of the
    // matching B line.
    ASSERT_TRUE(database->registerExtension(RecordingExtension::make("A", journal), "A", writer));
    ASSERT_TRUE(database->registerExtension(RecordingExtension::make("B", journal), "B", writer));
    // Rows 1 to 4.
    ASSERT_TRUE(writer->readWriteWithBlock([](RW& t) {
      // Only k1 gets metadata. The rows get rowids 1 to 3 here and o1 gets 4, so the next insert
      // into the store receives rowid 5.
      t.setObject(Value("v1"), "k1", "things", Value("m1"));
      t.setObject(Value("v2"), "k2", "things");
      t.setObject(Value("v3"), "k3", "things");
      t.setObject(Value("x"), "o1", "other");
    }));
    // Drains the lines that registration and the setup writes left behind, so each test's journal
    // starts empty.
    journal->take();
  }
  void TearDown() override {
    // The writer connection is released before the base fixture tears down the store it belongs
    // to.
    writer.reset();
    StoreFixture::TearDown();
  }

  // The hooks heard while the action ran in a transaction that was then rolled back.
  std::vector<std::string> hooksOf(const std::function<void(RW&)>& action) {
    // The block rolls back, so the call reports false. Its writes are undone, which lets every
    // case start from the same four rows, but the hooks have already written their lines to the
    // journal.
    EXPECT_FALSE(writer->readWriteWithBlock([&](RW& t) {
      action(t);
      t.rollback();
    }));
    std::vector<std::string> hooks;
    // Non-hook journal lines are dropped, keeping only the row-hook calls.
    for (const std::string& line : journal->take())
      if (isHook(line)) hooks.push_back(line);
    return hooks;
  }

  // Shared ownership lets the fixture and both extensions hold the same journal.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  DizEvozidizConnection::Ptr writer;
};

// "X <hook> <args>" for A then B.
std::vector<std::string> both(const std::vector<std::string>& calls) {
  // Each call yields an A line followed by a B line. A list of {will, did} therefore expects both
  // will-hooks before either change hook, not A's pair and then B's pair.
  std::vector<std::string> lines;
  for (const std::string& call : calls) {
    lines.push_back("A " + call);
    lines.push_back("B " + call);
  }
  return lines;
}

TEST_F(ExtensionHooks, EveryWriteKindCallsItsHooksInRegistrationOrderWithItsArguments) {
  struct Case {
    const char* what;
    std::function<void(RW&)> action;
    std::vector<std::string> expected;
  };
  // Expectations traced from the setup rows. The insert gets rowid 5. An update without metadata
  // reports nil. Missing keys produce no hooks. Setting nil is heard as a remove. A removal list
  // drops missing keys and reports the rowids of the remaining ones. A one-key list uses the
  // single-row hooks. Removing a collection lists all of its rows, and o1 in "other" stays out of
  // that list.
  const Case cases[] = {
      {"insert", [](RW& t) { t.setObject(Value("v9"), "k9", "things", Value("m9")); },
       both({"willInsert things/k9 v9 m9", "insert things/k9 v9 m9 5"})},
      {"update", [](RW& t) { t.setObject(Value("v1b"), "k1", "things"); },
       both({"willUpdate things/k1 v1b nil 1", "update things/k1 v1b nil 1"})},
      {"replace object", [](RW& t) { t.replaceObject(Value("v2b"), "k2", "things"); },
       both({"willReplaceObject things/k2 v2b 2", "replaceObject things/k2 v2b 2"})},
      {"replace metadata", [](RW& t) { t.replaceMetadata(Value("m2"), "k2", "things"); },
       both({"willReplaceMetadata things/k2 m2 2", "replaceMetadata things/k2 m2 2"})},
      {"clear metadata", [](RW& t) { t.replaceMetadata(Value(), "k1", "things"); },
       both({"willReplaceMetadata things/k1 nil 1", "replaceMetadata things/k1 nil 1"})},
      {"touch object", [](RW& t) { t.touchObjectForKey("k1", "things"); }, both({"touchObject things/k1 1"})},
      {"touch metadata", [](RW& t) { t.touchMetadataForKey("k1", "things"); }, both({"touchMetadata things/k1 1"})},
      {"touch row", [](RW& t) { t.touchRowForKey("o1", "other"); }, both({"touchRow other/o1 4"})},
      {"touch a missing key", [](RW& t) { t.touchRowForKey("missing", "things"); }, {}},
      {"replace a missing key", [](RW& t) { t.replaceObject(Value("v"), "missing", "things"); }, {}},
      {"remove", [](RW& t) { t.removeObjectForKey("k3", "things"); },
       both({"willRemove things/k3 3", "remove things/k3 3"})},
      {"set nil", [](RW& t) { t.setObject(Value(), "k3", "things"); },
       both({"willRemove things/k3 3", "remove things/k3 3"})},
      {"remove keys, one missing",
       [](RW& t) {
         t.removeObjectsForKeys({"k1", "missing", "k3"}, "things");
       },
       both({"willRemoveKeys things [k1,k3] [1,3]", "removeKeys things [k1,k3] [1,3]"})},
      {"remove one key through the list", [](RW& t) { t.removeObjectsForKeys({"k2"}, "things"); },
       both({"willRemove things/k2 2", "remove things/k2 2"})},
      {"remove keys none existing",
       [](RW& t) {
         // When none of the keys exist, no hook pair is sent at all, not even one with empty
         // lists.
         t.removeObjectsForKeys({"x", "y"}, "things");
       },
       {}},
      {"remove collection", [](RW& t) { t.removeAllObjectsInCollection("things"); },
       both({"willRemoveKeys things [k1,k2,k3] [1,2,3]", "removeKeys things [k1,k2,k3] [1,2,3]"})},
      {"remove all", [](RW& t) { t.removeAllObjectsInAllCollections(); }, both({"willRemoveAll", "removeAll"})},
  };
  // Each case on the same four rows: rolled back after the hooks were heard.
  for (const Case& c : cases) EXPECT_EQ(hooksOf(c.action), c.expected) << c.what;
}

TEST_F(ExtensionHooks, RemovingACollectionAsTheFirstWriteIsHeardAndRecordsEveryRowid) {
  // The extension transactions must exist before this write although nothing came before it, on
  // a connection that has not used the extensions yet.
  auto fresh = database->newConnection();
  // Holds the extension transactions the write transaction had prepared, read while that
  // transaction is still open.
  std::vector<DizEvozidizExtensionTransactionPtr> prepared;
  ASSERT_TRUE(fresh->readWriteWithBlock([&](RW& t) {
    t.removeAllObjectsInCollection("things");
    // Two entries, one each for A and B, show the extensions were set up even though the removal
    // was the only write on a fresh connection.
    prepared = t.orderedExtensions();
  }));
  EXPECT_EQ(prepared.size(), 2u);
  const auto lines = journal->lines();
  // lines() reads the journal without draining it; the take() further down clears it before the
  // second half of the test.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A removeKeys things [k1,k2,k3] [1,2,3]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "B removeKeys things [k1,k2,k3] [1,2,3]"), lines.end());
  // The result is read back through the other connection: the "things" rows are gone, while the
  // "other" collection keeps o1.
  EXPECT_EQ(get(writer, "k1"), Value());
  EXPECT_EQ(get(writer, "o1", "other"), Value("x"));

  // The same first write removing everything.
  journal->take();
  auto another = database->newConnection();
  ASSERT_TRUE(another->readWriteWithBlock([](RW& t) { t.removeAllObjectsInAllCollections(); }));
  // Keeps only the listed lines, so lifecycle lines from the new connection do not affect the
  // comparison.
  const auto all = journal->takeMatching({"A removeAll", "B removeAll"});
  EXPECT_EQ(all, (std::vector<std::string>{"A removeAll", "B removeAll"}));
}

// Removing a collection with extensions registered: the caches let go of the collection's rows
// before any SQL runs, so the hooks find none of them there; what a hook reads of them meanwhile is
// forgotten again once they are gone, so that a later read of one of their keys does not answer
// with a removed row, nor a write of one lose itself on a rowid that is gone; and what a hook writes
// to the collection meanwhile keeps its change record.
TEST_F(ExtensionHooks, RemovingACollectionEmptiesTheCachesBeforeItsSqlAndAgainAfterItsHooks) {
  auto c = database->newConnection();
  std::vector<std::string> cachedDuringHook;
  bool wrote = false;
  diztest::RecordingOptions options;
  // For each reported key, the hook checks both caches and then reads the row, which can put it
  // back into a cache. On the first call only, it also writes k9: std::exchange returns the
  // previous false once and true afterwards, so a later chunk of the same removal does not repeat
  // the write.
  options.onWillRemoveKeys = [&](DizEvozidizReadWriteTransaction& t, const std::vector<std::string>& keys,
                                 const std::string& collection) {
    auto& internal = DizInternal(*t.connection());
    for (const std::string& key : keys) {
      const auto ck = DizCollectionKey::make(collection, key);
      if (internal.objectCache->containsKey(ck) || internal.keyCache.containsObject(ck))
        cachedDuringHook.push_back(key);
      t.objectForKey(key, collection);  // an extension reading the row it is told of
    }
    if (!std::exchange(wrote, true)) t.setObject(Value("written by a hook"), "k9", collection);
  };
  // C is registered on connection c, so only c's transactions call these options.
  ASSERT_TRUE(database->registerExtension(RecordingExtension::make("C", journal, options), "C", c));
  ASSERT_TRUE(c->readWriteWithBlock([](RW& t) {
    // Reading the three keys fills the caches, so an emptying that happens before the SQL can be
    // observed.
    for (const char* key : {"k1", "k2", "k3"}) t.objectForKey(key, "things");  // cached
    t.removeAllObjectsInCollection("things");
    auto& internal = DizInternal(*t.connection());
    for (const char* key : {"k1", "k2", "k3"}) {
      const auto ck = DizCollectionKey::make("things", key);
      EXPECT_FALSE(internal.objectCache->containsKey(ck)) << key;
      EXPECT_FALSE(internal.keyCache.containsObject(ck)) << key;
      EXPECT_TRUE(t.objectForKey(key, "things").isNil()) << key;
    }
    // The connection records that the collection was removed in this transaction.
    EXPECT_TRUE(internal.removedCollections->set.contains("things"));
    EXPECT_EQ(t.objectForKey("k9", "things"), Value("written by a hook"));
    // Exactly one change entry for k9 is expected after the removal.
    EXPECT_EQ(internal.objectChanges->map.count(DizCollectionKey::make("things", "k9")), 1u)
        << "the hook's write lost its change record";
    // This write reuses a key the removal had just deleted; the check after the block confirms it
    // committed.
    t.setObject(Value("v1 again"), "k1", "things");
  }));
  // An empty list means no key was found in either cache when the will-hook ran.
  EXPECT_EQ(cachedDuringHook, std::vector<std::string>{}) << "the hook found rows of the collection in the caches";
  EXPECT_EQ(get(writer, "k1"), Value("v1 again")) << "the write after the removal was lost";
  EXPECT_EQ(get(writer, "k2"), Value());
}

TEST_F(ExtensionHooks, BatchRemovalsSendOnePairOfHooksPerChunk) {
  ASSERT_TRUE(writer->readWriteWithBlock([](RW& t) {
    // These two rows follow the four setup rows and the insert rolled back in the first test is
    // not counted, so k5's rowid of 6 appears in the expected lines.
    t.setObject(Value("v4"), "k4", "things");  // rowid 5
    t.setObject(Value("v5"), "k5", "things");  // rowid 6
  }));
  journal->take();
  auto chunked = [&](const std::function<void(RW&)>& action) {
    return hooksOf([&](RW& t) {
      // Three host parameters: IN lists of two keys (the collection takes the third).
      const int previous = sqlite3_limit(DizInternal(*writer).db, SQLITE_LIMIT_VARIABLE_NUMBER, 3);
      action(t);
      // Restores the earlier limit while still inside the block, so the rollback and later tests
      // run with the original value.
      sqlite3_limit(DizInternal(*writer).db, SQLITE_LIMIT_VARIABLE_NUMBER, previous);
    });
  };
  // The input is chunked two keys at a time: [k1,k2], then [k3,nope], then [k5]. The missing key
  // is dropped from its chunk, and each chunk gets its own will and change pair before the next
  // chunk starts.
  const auto byKeys = chunked([](RW& t) { t.removeObjectsForKeys({"k1", "k2", "k3", "nope", "k5"}, "things"); });
  EXPECT_EQ(byKeys,
            (std::vector<std::string>{"A willRemoveKeys things [k1,k2] [1,2]", "B willRemoveKeys things [k1,k2] [1,2]",
                                      "A removeKeys things [k1,k2] [1,2]", "B removeKeys things [k1,k2] [1,2]",
                                      "A willRemoveKeys things [k3] [3]", "B willRemoveKeys things [k3] [3]",
                                      "A removeKeys things [k3] [3]", "B removeKeys things [k3] [3]",
                                      "A willRemoveKeys things [k5] [6]", "B willRemoveKeys things [k5] [6]",
                                      "A removeKeys things [k5] [6]", "B removeKeys things [k5] [6]"}));
  const auto byCollection = chunked([](RW& t) { t.removeAllObjectsInCollection("things"); });
  // The earlier removal was rolled back, so all five rows are present again. Chunked as [k1,k2],
  // [k3,k4], [k5], that gives three chunks times two hooks times two extensions, or 12 lines.
  ASSERT_EQ(byCollection.size(), 12u) << "five rows in chunks of two: three pairs for each extension";
  EXPECT_EQ(byCollection[0], "A willRemoveKeys things [k1,k2] [1,2]");
  EXPECT_EQ(byCollection[11], "B removeKeys things [k5] [6]");
}

TEST_F(ExtensionHooks, HooksSeeTheValuesAfterThePreSanitizersAndComeBeforeThePostSanitizers) {
  // A separate store in its own directory is needed, because the sanitizers are passed to create
  // and the fixture's store has none.
  zorvel::test::TempDir otherDir;
  auto closures = diztest::stringClosures(std::make_shared<diztest::Counters>());
  closures.objectPreSanitizer = [](const std::string&, const std::string&, const Value& v) {
    // "v" is stored as "v!"; the metadata pre-sanitizer below turns "m" into "<m>".
    return Value(v.asString() + "!");
  };
  closures.metadataPreSanitizer = [](const std::string&, const std::string&, const Value& v) {
    return Value("<" + v.asString() + ">");
  };
  closures.objectPostSanitizer = [this](const std::string& c, const std::string& k, const Value& v) {
    // The post-sanitizer writes to the same journal, so its line is ordered relative to the hook
    // lines.
    journal->add("post object " + c + "/" + k + " " + v.asString());
  };
  auto sanitized = DizEvozidiz::create((otherDir / "s.sqlite").string(), closures);
  ASSERT_TRUE(sanitized);
  auto connection = sanitized->newConnection();
  ASSERT_TRUE(sanitized->registerExtension(RecordingExtension::make("A", journal), "A", connection));
  ASSERT_TRUE(sanitized->registerExtension(RecordingExtension::make("B", journal), "B", connection));
  journal->take();
  ASSERT_TRUE(connection->readWriteWithBlock([](RW& t) { t.setObject(Value("v"), "k", "c", Value("m")); }));
  std::vector<std::string> seen;
  for (const std::string& line : journal->take())
    if (isHook(line) || line.rfind("post", 0) == 0) seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{"A willInsert c/k v! <m>", "B willInsert c/k v! <m>",
                                            "A insert c/k v! <m> 1", "B insert c/k v! <m> 1", "post object c/k v!"}));
  // The connection is released before the store is closed, and then the main queue is drained.
  connection.reset();
  closeDatabase(sanitized);
  drainMainQueue();
}

TEST_F(ExtensionHooks, AFailedSingleRowWriteGetsItsWillHookOnly) {
  // A trigger makes the update fail inside SQLite.
  sqlite3* raw = nullptr;
  // A separate raw handle on the fixture's file adds the trigger. Because the trigger is stored in
  // the schema, the writer's connection runs into it as well.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The trigger aborts only updates of k2, so the other rows and inserts are unaffected.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON database2 WHEN NEW.key = 'k2' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  platform::ErrorPtr error;
  // k2 already exists, so setting it takes the update path, which the trigger then aborts.
  EXPECT_FALSE(writer->readWriteWithBlock([](RW& t) { t.setObject(Value("new"), "k2", "things"); }, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), DizEvozidizErrorWriteFailed);
  std::vector<std::string> hooks;
  for (const std::string& line : journal->take())
    if (isHook(line)) hooks.push_back(line);
  // The will-hook was called before the statement ran, but no update hook follows the failed
  // write.
  EXPECT_EQ(hooks, both({"willUpdate things/k2 new nil 2"}));
}

}  // namespace
