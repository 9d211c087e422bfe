#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizChangeRecordsInternal.h is internal to the store and its extensions"
#endif

// DizChangeRecords: the object and metadata changes of one read-write transaction, per row, in one
// compact table. A large transaction records every row it writes, and the records live until its
// changeset has reached every connection, so they are kept small and free of per-row allocations:
//
// - Each (collection, key) pair is stored once, for both sides: its hash, its key bytes in an arena
//   of chunks that never move, and its collection as the number of a name stored once.
// - Per pair and side, a number says what changed: nothing, removed (DizNull), touched (DizTouch),
//   or a value the side carries (share and copy policies), which then sits in a separate array.
// - The pairs are in one array; a table of small slots (open addressing, linear probing, at most
//   half full) finds them by hash.
//
// Collection keys are made only for those who ask for them (members of the changeset's sets).
//
// A write appends its record without looking the pair up (assignLater); every other use first
// files the appended records, a later record of a pair replacing an earlier one side by side. A
// transaction that writes a row appends one record for both of its sides.
//
// DizChangeSide is one side of a table seen as a map from collection keys to change values.
//
// Not thread-safe: the connection that records changes owns its table. A table that nobody changes
// any more may be read from several threads once its appended records are filed (finishPending()):
// until then even the const members file them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DizEvozidiz/DizCollectionKey.h"
#include "DizEvozidiz/DizFlatMap.h"
#include "platform/runtime/value.h"

class DizChangeRecords {
 public:
  enum Side : std::size_t { kObjectSide = 0, kMetadataSide = 1 };
  static constexpr std::size_t kSideCount = 2;

  DizChangeRecords() = default;
  DizChangeRecords(const DizChangeRecords&) = delete;
  DizChangeRecords& operator=(const DizChangeRecords&) = delete;

  // Records the change value (the object or metadata, DizNull or DizTouch) of the pair on one
  // side; filed later.
  void assignLater(const DizCollectionKey& key, Side side, platform::Value value);
  // Records DizTouch unless the side holds a record of the pair.
  void touch(const DizCollectionKey& key, Side side);
  // Drops the side's record of the pair; true when there was one.
  bool erase(const DizCollectionKeyView& key, Side side);
  // Drops the side's records of the collection's pairs.
  void eraseCollection(std::string_view collection, Side side);
  // Drops every record of the side.
  void clear(Side side);

  // Files the appended records.
  void finishPending() const;
  // Pairs the side holds records of.
  std::size_t count(Side side) const;
  // The side's change value for the pair, or null. Valid until the table changes.
  const platform::Value* find(const DizCollectionKeyView& key, Side side) const;
  // Whether the table holds anything at all (pairs without records included).
  bool holdsPairs() const { return !entries_.empty(); }

  // Every record of the side, in no particular order. Block: (std::string_view collection,
  // std::string_view key, const platform::Value& change, bool& stop).
  template <class Block>
  void enumerate(Side side, Block&& block) const {
    finishPending();
    bool stop = false;
    for (const Entry& entry : entries_) {
      if (entry.change[side] == kNoChange) continue;
      block(std::string_view(collections_[entry.collection]), keyOf(entry), changeValue(entry.change[side]), stop);
      if (stop) return;
    }
  }

 private:
  // Change numbers: none, DizNull, DizTouch, then values_[number - kFirstValue].
  static constexpr std::uint32_t kNoChange = 0;
  static constexpr std::uint32_t kRemoved = 1;
  static constexpr std::uint32_t kTouched = 2;
  static constexpr std::uint32_t kFirstValue = 3;
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kNoCollection = static_cast<std::uint32_t>(-1);
  static constexpr std::size_t kCollectionsSearchedInOrder = 8;

  struct Entry {
    std::uint64_t hash;
    const char* key;  // in chunks_
    std::uint32_t keyLength;
    std::uint32_t collection;  // in collections_
    std::array<std::uint32_t, kSideCount> change;
  };
  struct Slot {
    std::uint32_t entry = 0;  // position in entries_ plus one; 0: free
    std::uint32_t tag = 0;    // the mixed hash's low bits, compared before the pairs
  };

  static std::string_view keyOf(const Entry& entry) { return {entry.key, entry.keyLength}; }
  const platform::Value& changeValue(std::uint32_t change) const;
  bool samePair(const Entry& entry, const DizCollectionKeyView& key) const;
  static bool samePair(const Entry& a, const Entry& b);

  Entry makeEntry(const DizCollectionKey& key);
  // The number of a stored collection name, or kNoCollection.
  std::uint32_t findCollection(std::string_view collection) const;
  // The same, storing the name when it is new.
  std::uint32_t collectionNumber(std::string_view collection);
  const char* storeKey(std::string_view key);
  // Sets the change number `change` points at to what `value` is; a value replaces the one held.
  void storeChange(std::uint32_t& change, platform::Value value) const;
  void releaseChange(std::uint32_t& change) const;
  // Moves b's records into a, side by side.
  void mergeInto(Entry& a, Entry& b) const;
  void dropRecord(Entry& entry, Side side);
  // Everything goes once no side holds a record.
  void releaseIfEmpty();

  std::size_t findIndex(const DizCollectionKeyView& key) const;
  std::size_t findOrAdd(const DizCollectionKey& key);
  void growSlots() const;
  void growEntriesIfFull() const;

  mutable std::vector<Entry, DizRecyclingAllocator<Entry>> entries_;
  mutable std::vector<Slot, DizRecyclingAllocator<Slot>> slots_;
  mutable std::size_t mask_ = 0;
  mutable std::size_t filed_ = 0;  // entries_[0, filed_) have slots; the rest are appended
  mutable std::array<std::size_t, kSideCount> counts_{};
  mutable std::vector<platform::Value> values_;

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunkNext_ = nullptr;
  std::size_t chunkLeft_ = 0;
  std::size_t nextChunkBytes_ = 256;
  std::vector<std::string> collections_;
  // Filled once there are more than kCollectionsSearchedInOrder names.
  std::unordered_map<std::string, std::uint32_t, platform::detail::StringHash, std::equal_to<>> collectionNumbers_;
  std::uint32_t lastCollection_ = 0;
};

// One side of a DizChangeRecords as a map from collection keys to change values. It refers to the
// table and lives no longer than whoever keeps the table.
class DizChangeSide {
 public:
  DizChangeSide(DizChangeRecords& records, DizChangeRecords::Side side) : records_(&records), side_(side) {}

  // What find() answers: a change value, or end().
  class const_iterator {
   public:
    struct Item {
      const platform::Value& second;
    };
    struct Arrow {
      Item item;
      const Item* operator->() const { return &item; }
    };
    Arrow operator->() const { return Arrow{Item{*value_}}; }
    const platform::Value& value() const { return *value_; }
    bool operator==(const const_iterator& other) const { return value_ == other.value_; }

   private:
    friend class DizChangeSide;
    explicit const_iterator(const platform::Value* value) : value_(value) {}
    const platform::Value* value_;
  };

  const_iterator find(const DizCollectionKeyPtr& key) const {
    return const_iterator(key ? records_->find(DizCollectionKeyView(*key), side_) : nullptr);
  }
  const_iterator find(const DizCollectionKeyView& key) const { return const_iterator(records_->find(key, side_)); }
  const_iterator end() const { return const_iterator(nullptr); }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != end();
  }
  template <class K>
  std::size_t count(const K& key) const {
    return contains(key) ? 1 : 0;
  }
  std::size_t size() const { return records_->count(side_); }
  bool empty() const { return size() == 0; }

  void assignLater(const DizCollectionKeyPtr& key, platform::Value value) {
    records_->assignLater(*key, side_, std::move(value));
  }
  void touch(const DizCollectionKeyPtr& key) { records_->touch(*key, side_); }
  std::size_t erase(const DizCollectionKeyPtr& key) {
    return records_->erase(DizCollectionKeyView(*key), side_) ? 1 : 0;
  }
  void eraseCollection(std::string_view collection) { records_->eraseCollection(collection, side_); }
  void clear() { records_->clear(side_); }
  void finishPending() const { records_->finishPending(); }

  // Block: (std::string_view collection, std::string_view key, const platform::Value& change, bool& stop).
  template <class Block>
  void enumerate(Block&& block) const {
    records_->enumerate(side_, block);
  }

 private:
  DizChangeRecords* records_;
  DizChangeRecords::Side side_;
};
