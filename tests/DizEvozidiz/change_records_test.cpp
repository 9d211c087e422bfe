/*
 * Checks a store of pending changes that keeps two sides apart, each mapping a collection and key
 * pair to one change value, by driving it beside std::map models and comparing counts, lookups and
 * full listings. A seeded random run mixes appends, touches, erasures of pairs and of collections,
 * and clears. Fixed tests check that removal and touch markers are recognised while other values
 * come back as given, that many rows keep their latest change per side, and that DizChangedValues
 * shows one side as a set of collection keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizChangeRecordsInternal.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Utilities/DizMarkers.h"

namespace {

using platform::Value;
using Side = DizChangeRecords::Side;
using Pair = std::pair<std::string, std::string>;
// What a side should hold: pair -> change value.
using Model = std::map<Pair, Value>;

// runAgainstModel indexes its two-element model array by these values, so the test needs them to
// be 0 and 1.
constexpr Side kSides[] = {DizChangeRecords::kObjectSide, DizChangeRecords::kMetadataSide};

// The emplace fails on a pair reported twice, so listing a side also checks that each pair comes
// out once; the stop flag is never set, so the whole side is walked.
Model contentOf(const DizChangeRecords& records, Side side) {
  Model content;
  records.enumerate(side, [&](std::string_view collection, std::string_view key, const Value& change, bool&) {
    EXPECT_TRUE(content.emplace(Pair(collection, key), change).second) << "listed twice: " << key;
  });
  return content;
}

// Random records on both sides against two std::maps: values, removals and touches appended
// (sometimes many before the next look), touches, erasures of pairs and of collections, clears.
void runAgainstModel(unsigned seed) {
  DizChangeRecords records;
  Model expected[2];
  std::mt19937 random(seed);
  // The removal marker, the touch marker and two plain strings, so every kind of change overwrites
  // every other.
  const Value changes[] = {DizNull::value(), DizTouch::value(), Value("a"), Value("b")};
  for (int step = 0; step < 20000; ++step) {
    // Few keys, so pairs recur; keys of every length, the empty one included; more collections
    // than the table searches in order.
    const std::string collection = "c" + std::to_string(random() % 12);
    const std::string key(random() % 40, static_cast<char>('a' + random() % 4));
    const Pair pair(collection, key);
    const auto ck = DizCollectionKey::make(collection, key);
    // Each step works on one side only; `model` is that side's expected map.
    const Side side = kSides[random() % 2];
    Model& model = expected[side];
    // Of ten draws, 0 to 3 assign, 4 touches, 5 and 6 erase a pair, 7 and 8 are further gated by
    // the step number, and 9 does nothing.
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const Value& change = changes[random() % 4];
        records.assignLater(*ck, side, change);
        // The latest change wins; a removal is kept as an entry, not erased from the model.
        model[pair] = change;
        // In 3 of 4 assignments `continue` skips the checks below, so several appends can pile up
        // unread before the next lookup.
        if (random() % 4) continue;  // sometimes several appended before the next look
        break;
      }
      case 4:
        records.touch(*ck, side);
        // A touch adds the marker only where the pair has no change yet; any change already there,
        // a removal included, stays.
        model.try_emplace(pair, DizTouch::value());
        break;
      case 5:
      case 6:
        // Erasing a pair that is absent must return false, matching a model erase that removes
        // nothing.
        EXPECT_EQ(records.erase(DizCollectionKeyView(*ck), side), model.erase(pair) == 1);
        break;
      case 7:
        // Only when step is a multiple of 50 and this case is drawn, so pairs build up between
        // collection erasures.
        if (step % 50 == 0) {
          records.eraseCollection(collection, side);
          std::erase_if(model, [&](const auto& entry) { return entry.first.first == collection; });
        }
        break;
      case 8:
        // Step 0 passes this gate too, which clears an empty or nearly empty side.
        if (step % 500 == 0) {
          records.clear(side);
          model.clear();
        }
        break;
      default:
        break;
    }
    // Both sides are counted, so an operation that leaks into the other side fails here.
    for (Side s : kSides) ASSERT_EQ(records.count(s), expected[s].size()) << "step " << step << " side " << s;
    const Value* found = records.find(DizCollectionKeyView(*ck), side);
    const auto wanted = model.find(pair);
    // Presence first, so the value comparison below never reads an end iterator.
    ASSERT_EQ(found != nullptr, wanted != model.end()) << "step " << step;
    if (found) {
      ASSERT_TRUE(*found == wanted->second) << "step " << step;
    }
  }
  for (Side side : kSides) {
    const Model content = contentOf(records, side);
    ASSERT_EQ(content.size(), expected[side].size());
    for (const auto& [pair, change] : expected[side]) {
      ASSERT_TRUE(content.contains(pair)) << pair.first << "/" << pair.second;
      EXPECT_TRUE(content.at(pair) == change) << pair.first << "/" << pair.second;
    }
  }
}

TEST(DizChangeRecords, KeepsEachSideAsAMapThroughRecordsTouchesAndErasures) {
  // SCOPED_TRACE names the seed in any failure, so a failing run can be repeated.
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    runAgainstModel(seed);
  }
}

TEST(DizChangeRecords, MarkersAreTheStoresOwnAndValuesAreCarriedAsGiven) {
  DizChangeRecords records;
  // Another instance of the touch marker's class: an object like any other to the store.
  const auto object = platform::makePlain<DizTouch>();
  struct Row {
    const char* label;
    Value change;
    bool isNull;
    bool isTouch;
  };
  const Row rows[] = {
      {"removal", DizNull::value(), true, false},
      {"touch", DizTouch::value(), false, true},
      {"plain value", Value("text"), false, false},
      {"object", Value(object), false, false},
  };
  for (const Row& row : rows) {
    const auto key = DizCollectionKey::make("c", row.label);
    // Every row goes to the object side of collection "c", keyed by its label.
    records.assignLater(*key, DizChangeRecords::kObjectSide, row.change);
    const Value* found = records.find(DizCollectionKeyView(*key), DizChangeRecords::kObjectSide);
    ASSERT_NE(found, nullptr) << row.label;
    EXPECT_EQ(DizNull::isNull(*found), row.isNull) << row.label;
    EXPECT_EQ(DizTouch::isTouch(*found), row.isTouch) << row.label;
    EXPECT_TRUE(*found == row.change) << row.label;
    EXPECT_EQ(records.find(DizCollectionKeyView(*key), DizChangeRecords::kMetadataSide), nullptr)
        << "the other side holds nothing: " << row.label;
  }
  const Value* carried = records.find(DizCollectionKeyView("c", "object"), DizChangeRecords::kObjectSide);
  // The pointer compared is the one put in, so the store hands the object back without copying it.
  EXPECT_EQ(carried->asObject(), object) << "the same object, not a copy";
}

// Many rows, each written on both sides as a write records them, some twice: every row is found
// with its latest change, and nothing else is.
TEST(DizChangeRecords, LargeTransactionsFindEveryRowWithItsLatestChange) {
  DizChangeRecords records;
  constexpr int kRows = 200000;
  for (int i = 0; i < kRows; ++i) {
    // Rows alternate between "even" and "odd" by parity, 100000 in each.
    const auto key = DizCollectionKey::make(i % 2 ? "odd" : "even", "key-" + std::to_string(i));
    records.assignLater(*key, DizChangeRecords::kObjectSide, Value(i));
    records.assignLater(*key, DizChangeRecords::kMetadataSide, DizNull::value());
  }
  // Every tenth row is reassigned to -i; the count stays at kRows because a pair is replaced, not
  // added.
  for (int i = 0; i < kRows; i += 10) {
    const auto key = DizCollectionKey::make(i % 2 ? "odd" : "even", "key-" + std::to_string(i));
    records.assignLater(*key, DizChangeRecords::kObjectSide, Value(-i));
  }
  EXPECT_EQ(records.count(DizChangeRecords::kObjectSide), static_cast<std::size_t>(kRows));
  EXPECT_EQ(records.count(DizChangeRecords::kMetadataSide), static_cast<std::size_t>(kRows));
  // Every seventh row is checked: i = 70 was reassigned and must read -70, while i = 7 must still
  // read 7.
  for (int i = 0; i < kRows; i += 7) {
    const std::string key = "key-" + std::to_string(i);
    const char* collection = i % 2 ? "odd" : "even";
    const Value* object = records.find(DizCollectionKeyView(collection, key), DizChangeRecords::kObjectSide);
    ASSERT_NE(object, nullptr) << key;
    EXPECT_EQ(object->asInt64(), i % 10 == 0 ? -i : i) << key;
    // The same key under the other collection was never written, so the pair, not the key alone,
    // identifies a row.
    EXPECT_EQ(records.find(DizCollectionKeyView(i % 2 ? "even" : "odd", key), DizChangeRecords::kObjectSide), nullptr)
        << "the same key in the other collection: " << key;
  }
  records.eraseCollection("odd", DizChangeRecords::kObjectSide);
  EXPECT_EQ(records.count(DizChangeRecords::kObjectSide), static_cast<std::size_t>(kRows / 2));
  // Erasing "odd" from the object side leaves 100000 rows there and all 200000 on the metadata
  // side.
  EXPECT_EQ(records.count(DizChangeRecords::kMetadataSide), static_cast<std::size_t>(kRows)) << "one side only";
}

// The changeset's sets: the members are the collection keys of the side's records, made as they are
// asked for, and the two sides of one table answer apart.
TEST(DizChangeRecords, ChangedValuesShowTheirSideAsASetOfCollectionKeys) {
  auto [objects, metadata] = DizChangedValues::makePair();
  objects->map.assignLater(DizCollectionKey::make("c", "1"), Value("one"));
  metadata->map.assignLater(DizCollectionKey::make("c", "1"), DizNull::value());
  metadata->map.assignLater(DizCollectionKey::make("d", "2"), DizNull::value());
  // Only the object side's pending appends are finished; the metadata side must show both of its
  // members with its appends left pending.
  objects->map.finishPending();
  struct Row {
    const char* label;
    std::shared_ptr<DizChangedValues> side;
    std::set<Pair> members;
  };
  const Row rows[] = {{"objects", objects, {{"c", "1"}}}, {"metadata", metadata, {{"c", "1"}, {"d", "2"}}}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.side->memberCount(), row.members.size()) << row.label;
    std::set<Pair> listed;
    row.side->enumerateMembers([&](const Value& member, bool&) {
      // Each member must be a DizCollectionKey, so the listing is read back as collection and key
      // pairs.
      auto key = member.as<DizCollectionKey>();
      ASSERT_TRUE(key) << row.label;
      listed.emplace(key->collection(), key->key());
    });
    EXPECT_EQ(listed, row.members) << row.label;
    // A freshly made key is asked for, so membership goes by collection and key, not by object
    // identity.
    EXPECT_EQ(row.side->containsMember(Value(DizCollectionKey::make("d", "2"))), row.members.contains({"d", "2"}))
        << row.label;
    EXPECT_FALSE(row.side->containsMember(Value("c"))) << "only collection keys are members: " << row.label;
  }
}

}  // namespace
