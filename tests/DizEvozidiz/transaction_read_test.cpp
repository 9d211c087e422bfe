/*
 * Tests reads through a read transaction on a store whose string serializers count each
 * deserialization, covering fetches by key, metadata, rowid lookups, counts and listings, raw
 * bytes, undecodable rows and proxies. The fixture writes four rows through the base fixture's
 * connection, then opens a second connection whose caches start empty, so the first read through
 * `reader` always goes to the database. The counters tell whether a read deserialized or was
 * served from a cache. DizInternal exposes the connection's key, object and metadata caches, so
 * each test can check what a read left behind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Utilities/DizMarkers.h"
#include "DizEvozidiz/Utilities/DizProxyObject.h"
#include "transaction_test_support.h"

namespace {

using diztest::StoreTest;
using platform::Value;

// Four rows: apple and banana in "fruit" (banana has no metadata), carrot in "veg" with metadata,
// and plain in the empty collection with no metadata.
class ReadTransaction : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write([](DizEvozidizReadWriteTransaction& t) {
      t.setObject("apple", "a", "fruit", "red");
      t.setObject("banana", "b", "fruit");
      t.setObject("carrot", "c", "veg", "orange");
      t.setObject("plain", "p", "");
    });
    // A second connection starts with cold caches.
    reader = database->newConnection();
  }
  // Opened after the rows are written; the tests read through it, while write() and read() go
  // through the base connection.
  DizEvozidizConnection::Ptr reader;
};

TEST_F(ReadTransaction, FetchesByKeyThroughTheCachesAndLearnsRowids) {
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto& c = DizInternal(*t.connection());
    // objectReads counts calls to the object deserializer, so a rise of one means the row was read
    // and decoded.
    const int before = counters->objectReads;
    EXPECT_EQ(t.objectForKey("a", "fruit"), Value("apple"));
    EXPECT_EQ(counters->objectReads, before + 1);
    EXPECT_EQ(t.objectForKey("a", "fruit"), Value("apple"));
    EXPECT_EQ(counters->objectReads, before + 1) << "second fetch comes from the object cache";
    // After a hit, the key cache holds the row's rowid under its collection and key.
    EXPECT_TRUE(c.keyCache.containsObject(DizCollectionKey::make("fruit", "a")));

    // The default collection is "".
    EXPECT_EQ(t.objectForKey("p", ""), Value("plain"));

    // A missing row changes no cache and is looked up again.
    EXPECT_TRUE(t.objectForKey("zzz", "fruit").isNil());
    // A miss leaves no rowid entry, so the next read of "zzz" queries the database again.
    EXPECT_FALSE(c.keyCache.containsObject(DizCollectionKey::make("fruit", "zzz")));
    EXPECT_FALSE(t.hasObjectForKey("zzz", "fruit"));
    EXPECT_TRUE(t.hasObjectForKey("c", "veg"));
  });
}

TEST_F(ReadTransaction, MetadataWithoutValueIsCachedAsKnownNil) {
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto& c = DizInternal(*t.connection());
    EXPECT_EQ(t.metadataForKey("a", "fruit"), Value("red"));
    EXPECT_TRUE(t.metadataForKey("b", "fruit").isNil());
    // Row "b" exists without metadata, so the cache keeps a DizNull marker for it instead of no
    // entry.
    const Value* cached = c.metadataCache->objectForKey(DizCollectionKey::make("fruit", "b"));
    ASSERT_NE(cached, nullptr);
    EXPECT_TRUE(DizNull::isNull(*cached));

    // `metadata` starts as "stale" to show that getObject overwrites it with nil.
    Value object, metadata = "stale";
    EXPECT_TRUE(t.getObject(&object, &metadata, "b", "fruit"));
    EXPECT_EQ(object, Value("banana"));
    EXPECT_TRUE(metadata.isNil());

    // A null metadata pointer neither reads nor caches metadata.
    EXPECT_TRUE(t.getObject(&object, nullptr, "c", "veg"));
    EXPECT_EQ(object, Value("carrot"));
    EXPECT_FALSE(c.metadataCache->containsKey(DizCollectionKey::make("veg", "c")));
    // On a missing row, getObject returns false and also resets `object` to nil.
    EXPECT_FALSE(t.getObject(&object, &metadata, "nope", "veg"));
    EXPECT_TRUE(object.isNil());
  });
}

// With both value caches off, their pointers are null and only the key cache is left.
TEST_F(ReadTransaction, ReadsWithoutCachesDeserializeEveryTimeAndKeepOnlyRowids) {
  reader->setObjectCacheEnabled(false);
  reader->setMetadataCacheEnabled(false);
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto& c = DizInternal(*t.connection());
    ASSERT_EQ(c.objectCache, nullptr);
    ASSERT_EQ(c.metadataCache, nullptr);
    const int before = counters->objectReads;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.objectForKey("c", "veg"), Value("carrot"));
    EXPECT_EQ(counters->objectReads, before + 3) << "the second and third reads go by the rowid, and deserialize";
    const int metadataBefore = counters->metadataReads;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(t.metadataForKey("a", "fruit"), Value("red"));
    EXPECT_EQ(counters->metadataReads, metadataBefore + 2);
    Value object, metadata;
    EXPECT_TRUE(t.getObject(&object, &metadata, "a", "fruit"));
    EXPECT_EQ(object, Value("apple"));
    EXPECT_EQ(metadata, Value("red"));
    // Two rows were read, veg/c and fruit/a; the second read of fruit/a adds no entry, so the
    // count is 2.
    EXPECT_EQ(c.keyCache.count(), 2u) << "a read by key keeps the row's rowid whatever the caches";
  });
}

// Every read by key that finds its row stores the pair rowid -> key in the key cache, whichever of
// the object and metadata caches are on, also when the object reads as nil; a missing row stores
// nothing. The value caches keep what they keep as before.
TEST_F(ReadTransaction, ReadsByKeyStoreTheRowidWhateverTheCaches) {
  // An empty string serializes to empty bytes, which the string deserializer reads back as nil.
  write([](DizEvozidizReadWriteTransaction& t) { t.setObject("", "empty", "x"); });
  // The map is filled through the base connection, keyed "collection/key", before any of the fresh
  // connections exist.
  std::map<std::string, std::int64_t> rowids;
  read([&](DizEvozidizReadTransaction& t) {
    for (auto [collection, key] : {std::pair{"veg", "c"}, {"fruit", "a"}, {"fruit", "b"}, {"x", "empty"}})
      ASSERT_TRUE(t.getRowid(&rowids[std::string(collection) + "/" + key], key, collection));
  });
  struct Case {
    const char* name;
    bool objectCache;
    bool metadataCache;
  };
  // Every combination of the two value caches.
  for (Case k : {Case{"both caches off", false, false}, Case{"object cache only", true, false},
                 Case{"metadata cache only", false, true}, Case{"both caches on", true, true}}) {
    SCOPED_TRACE(k.name);
    // Each case gets its own connection, so the key cache holds only this case's reads.
    auto fresh = database->newConnection();
    fresh->setObjectCacheEnabled(k.objectCache);
    fresh->setMetadataCacheEnabled(k.metadataCache);
    fresh->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto& c = DizInternal(*t.connection());
      EXPECT_EQ(t.objectForKey("c", "veg"), Value("carrot"));
      EXPECT_TRUE(t.metadataForKey("b", "fruit").isNil());
      Value object, metadata;
      EXPECT_TRUE(t.getObject(&object, &metadata, "a", "fruit"));
      EXPECT_TRUE(t.objectForKey("empty", "x").isNil());
      EXPECT_TRUE(t.objectForKey("zzz", "fruit").isNil());
      EXPECT_FALSE(t.getObject(&object, &metadata, "zzz", "veg"));
      EXPECT_TRUE(t.metadataForKey("zzz", "x").isNil());

      // Four reads find rows (veg/c, fruit/b, fruit/a, x/empty) and three miss (fruit/zzz,
      // veg/zzz, x/zzz), so the count is 4.
      EXPECT_EQ(c.keyCache.count(), rowids.size());
      for (const auto& [name, rowid] : rowids) {
        // Splits at the first slash; none of these collections or keys contains one.
        const auto slash = name.find('/');
        const DizCollectionKeyView pair(std::string_view(name).substr(0, slash),
                                        std::string_view(name).substr(slash + 1));
        const std::int64_t* cached = c.keyCache.keyForObject(pair, nullptr);
        ASSERT_NE(cached, nullptr) << name;
        EXPECT_EQ(*cached, rowid) << name;
        const DizCollectionKeyPtr ck = t.collectionKeyForRowid(rowid);
        ASSERT_TRUE(ck) << name;
        EXPECT_EQ(ck->collection(), pair.collection);
        EXPECT_EQ(ck->key(), pair.key);
        EXPECT_EQ(ck->hashValue(), pair.hash) << name;
        // Looking up the same rowid again returns the same pointer, not a newly built key.
        EXPECT_EQ(t.collectionKeyForRowid(rowid), ck) << "the entry keeps the key it made";
      }
      // `&&` short-circuits when the cache is off (null), so the expression is true only if the
      // cache exists and holds carrot.
      EXPECT_EQ(c.objectCache && c.objectCache->containsKey(DizCollectionKeyView("veg", "c")), k.objectCache);
      // A nil object is never stored in the object cache, whichever caches are on.
      EXPECT_FALSE(c.objectCache && c.objectCache->containsKey(DizCollectionKeyView("x", "empty")));
      EXPECT_EQ(c.metadataCache && c.metadataCache->containsKey(DizCollectionKeyView("fruit", "b")), k.metadataCache);
    });
  }
}

TEST_F(ReadTransaction, RowidsLeadBackToTheirRows) {
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // The -1 start value shows that getRowid writes the out-parameter; a failed lookup further
    // down leaves it at 0.
    std::int64_t rowid = -1;
    ASSERT_TRUE(t.getRowid(&rowid, "c", "veg"));
    EXPECT_GT(rowid, 0);
    EXPECT_TRUE(t.hasRowid(rowid));
    DizCollectionKeyPtr ck = t.collectionKeyForRowid(rowid);
    ASSERT_TRUE(ck);
    EXPECT_EQ(ck->collection(), "veg");
    EXPECT_EQ(ck->key(), "c");

    Value object, metadata;
    DizCollectionKeyPtr out;
    EXPECT_TRUE(t.getCollectionKey(&out, &object, &metadata, rowid));
    EXPECT_EQ(object, Value("carrot"));
    EXPECT_EQ(metadata, Value("orange"));
    EXPECT_TRUE(t.getCollectionKeyMetadata(&out, &metadata, rowid));
    EXPECT_EQ(out->key(), "c");

    EXPECT_FALSE(t.getRowid(&rowid, "nope", "veg"));
    EXPECT_EQ(rowid, 0);
    // 999999 is far above the rowids of the five rows, so no row has it.
    EXPECT_FALSE(t.hasRowid(999999));
    EXPECT_EQ(t.collectionKeyForRowid(999999), nullptr);
    EXPECT_FALSE(t.getCollectionKeyObject(&out, &object, 999999));
    // A failed lookup by rowid resets both out-parameters.
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(object.isNil());
  });
}

TEST_F(ReadTransaction, CountsListingsAndRawBytes) {
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // The collections are "", "fruit" and "veg", and the four keys are spread across them.
    EXPECT_EQ(t.numberOfCollections(), 3u);
    EXPECT_EQ(t.numberOfKeysInCollection("fruit"), 2u);
    EXPECT_EQ(t.numberOfKeysInCollection("none"), 0u);
    EXPECT_EQ(t.numberOfKeysInAllCollections(), 4u);
    auto collections = t.allCollections();
    ASSERT_TRUE(collections);
    // Both listings are sorted first, so the test does not depend on the order they come back in.
    std::sort(collections->begin(), collections->end());
    EXPECT_EQ(*collections, (std::vector<std::string>{"", "fruit", "veg"}));
    auto keys = t.allKeysInCollection("fruit");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

    const int before = counters->objectReads;
    auto bytes = t.serializedObjectForKey("a", "fruit");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "apple");
    auto none = t.serializedMetadataForKey("b", "fruit");
    // A missing row gives a null result, while an existing row without metadata gives empty bytes
    // that are not null.
    ASSERT_TRUE(none) << "an existing row without metadata gives empty bytes";
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(t.serializedObjectForKey("nope", "fruit"));
    platform::Bytes object, metadata;
    EXPECT_TRUE(t.getSerializedObject(&object, &metadata, "c", "veg"));
    EXPECT_EQ(std::string(metadata.begin(), metadata.end()), "orange");
    // The counter is unchanged across all the raw reads, so none of them deserialized.
    EXPECT_EQ(counters->objectReads, before) << "raw bytes are never deserialized";
    // A raw read also leaves the object cache empty for that row.
    EXPECT_FALSE(DizInternal(*t.connection()).objectCache->containsKey(DizCollectionKey::make("fruit", "a")));
  });
}

TEST_F(ReadTransaction, ObjectThatDeserializesToNilIsNotCachedButItsRowidIsLearned) {
  write([](DizEvozidizReadWriteTransaction& t) { t.setObject("", "empty", "x"); });
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_TRUE(t.objectForKey("empty", "x").isNil());
    auto ck = DizCollectionKey::make("x", "empty");
    EXPECT_FALSE(DizInternal(*t.connection()).objectCache->containsKey(ck));
    EXPECT_TRUE(DizInternal(*t.connection()).keyCache.containsObject(ck));
    Value object = "stale";
    EXPECT_TRUE(t.getObject(&object, nullptr, "empty", "x"));
    EXPECT_TRUE(object.isNil());
  });
}

// Stored bytes that the deserializer cannot read come back as nil, and every read path says which
// row it could not read.
TEST(ReadTransactionDecoding, UndecodableBytesReadAsNilAndAreReported) {
  // Uses no fixture, because it needs the store's default deserializer instead of the counting
  // string one.
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  auto database = DizEvozidiz::create(path);  // the default deserializer: keyed archives
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->newConnection()->readWriteWithBlock(
      [](DizEvozidizReadWriteTransaction& t) { t.setObject(Value("fine"), "good", "c"); }));
  // The raw handle is opened after the store's commit and writes a row straight into the table,
  // without going through the serializers.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, R"(INSERT INTO "database2" ("collection", "key", "data", "metadata")
                                  VALUES ('c', 'bad', x'0102030405', x'0607'))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // Four read paths, each a lambda that returns the value it read for key "bad".
  const std::vector<std::pair<const char*, std::function<Value(DizEvozidizReadTransaction&)>>> reads = {
      {"objectForKey", [](auto& t) { return t.objectForKey("bad", "c"); }},
      {"metadataForKey", [](auto& t) { return t.metadataForKey("bad", "c"); }},
      {"enumeration",
       [](auto& t) {
         // The "none" start value would fail the nil check if the callback never ran for "bad".
         Value found = "none";
         t.enumerateKeysAndObjectsInCollection("c", [&](const std::string& key, const Value& object, bool&) {
           if (key == "bad") found = object;
         });
         return found;
       }},
      {"key list",
       [](auto& t) {
         Value found = "none";
         t.enumerateObjectsForKeys({"bad"}, "c", [&](std::uint64_t, const Value& object, bool&) { found = object; });
         return found;
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // The capture is scoped to one iteration, so one path's log message cannot satisfy the check
    // for the next path.
    diztest::LogCapture log;
    Value value = "untouched";
    // A new connection for each path ensures no earlier path has cached the row; `&read = read`
    // gives the lambda its own reference to the structured binding.
    database->newConnection()->readWithBlock([&, &read = read](DizEvozidizReadTransaction& t) { value = read(t); });
    EXPECT_TRUE(value.isNil());
    // Only the metadataForKey path reads metadata; the other paths decode the object.
    const std::string what = std::string(name) == "metadataForKey" ? "metadata" : "object";
    EXPECT_TRUE(log->contains("DizEvozidizTransaction: Unable to deserialize " + what + " for collection(c) key(bad)"));
  }
  // Closes the store before the TempDir is removed.
  zorvel::test::closeDatabase(database);
}

TEST_F(ReadTransaction, ProxiesLoadTheirRowThroughTheTransaction) {
  reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
    std::int64_t rowid = 0;
    ASSERT_TRUE(t.getRowid(&rowid, "a", "fruit"));
    DizProxyObject object, metadata;
    // The bool selects what the proxy loads: false gives the object and true gives the metadata,
    // as the two realObject() checks show.
    object.resetWithRowid(rowid, DizCollectionKey::make("fruit", "a"), false, t.shared_from_this());
    metadata.resetWithRowid(rowid, DizCollectionKey::make("fruit", "a"), true, t.shared_from_this());
    EXPECT_EQ(object.realObject(), Value("apple"));
    EXPECT_EQ(metadata.realObject(), Value("red"));
  });
}

}  // namespace
