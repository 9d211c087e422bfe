/*
 * Turns each (collection, key) pair into a compact entry (hash, key bytes copied into a chunk
 * arena, collection number) and records one change number per side, keeping real values in
 * values_. Writes append unfiled entries through assignLater. finishPending files them into the
 * slot table, merging a later entry for an already filed pair into the earlier one and closing the
 * gap. Lookups and all readers call finishPending first, so entries before filed_ always have
 * slots. counts_ counts filed records per side, and once every side reaches zero, releaseIfEmpty
 * frees the storage.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "DizEvozidiz/DizChangeRecordsInternal.h"
#include "DizEvozidiz/Utilities/DizMarkers.h"

namespace {

// Must stay a power of two: mask_ is the count minus one, and the shift comes from its trailing
// zeros.
constexpr std::size_t kFirstSlotCount = 16;
// Chunk sizes double from 256 (256, 512, …) and stay at 65536.
constexpr std::size_t kLargestChunkBytes = 64 * 1024;

// Fibonacci hashing: the home slot comes from the high bits, which every bit of the hash reaches.
inline std::uint64_t mixed(std::uint64_t hash) { return hash * 0x9E3779B97F4A7C15ull; }
// The home slot uses the high bits of the mixed hash and the tag its low 32, so a tag match
// filters on bits the slot position has not already used.
inline std::uint32_t tagOf(std::uint64_t mixedHash) { return static_cast<std::uint32_t>(mixedHash); }

}  // namespace

// Numbers 1 and 2 answer shared values; from 3 on, a number indexes values_, so change 5 reads
// values_[2].
const platform::Value& DizChangeRecords::changeValue(std::uint32_t change) const {
  if (change == kRemoved) return DizNull::value();
  if (change == kTouched) return DizTouch::value();
  return values_[change - kFirstValue];
}

bool DizChangeRecords::samePair(const Entry& entry, const DizCollectionKeyView& key) const {
  return entry.hash == key.hash && keyOf(entry) == key.key && collections_[entry.collection] == key.collection;
}

bool DizChangeRecords::samePair(const Entry& a, const Entry& b) {
  // Collections are stored once, so equal names have equal numbers.
  return a.hash == b.hash && a.collection == b.collection && keyOf(a) == keyOf(b);
}

// ---------------------------------------------------------------------------------------------
// Storage of pairs

std::uint32_t DizChangeRecords::findCollection(std::string_view collection) const {
  // lastCollection_ starts at 0 with no names stored; the size check keeps that first lookup in
  // range.
  if (lastCollection_ < collections_.size() && collections_[lastCollection_] == collection) return lastCollection_;
  if (collections_.size() <= kCollectionsSearchedInOrder) {
    const auto found = std::find(collections_.begin(), collections_.end(), collection);
    return found == collections_.end() ? kNoCollection : static_cast<std::uint32_t>(found - collections_.begin());
  }
  const auto found = collectionNumbers_.find(collection);
  return found == collectionNumbers_.end() ? kNoCollection : found->second;
}

std::uint32_t DizChangeRecords::collectionNumber(std::string_view collection) {
  std::uint32_t number = findCollection(collection);
  if (number == kNoCollection) {
    number = static_cast<std::uint32_t>(collections_.size());
    collections_.emplace_back(collection);
    // Beyond a few names, a table finds them.
    if (collections_.size() > kCollectionsSearchedInOrder) {
      // The loop starts at the map's size, so when the ninth name arrives it adds all nine names,
      // and each later call adds only the new one.
      for (std::uint32_t i = static_cast<std::uint32_t>(collectionNumbers_.size()); i < collections_.size(); ++i)
        collectionNumbers_.emplace(collections_[i], i);
    }
  }
  lastCollection_ = number;
  return number;
}

const char* DizChangeRecords::storeKey(std::string_view key) {
  // An empty key uses no arena bytes; keyOf reads keyLength 0 either way.
  if (key.empty()) return "";
  // The rest of the current chunk is abandoned. Stored keys never move, so entries can keep raw
  // pointers to them. With nextChunkBytes_ at 256, a 1000-byte key gets its own 1000-byte chunk,
  // and the next chunk is 512.
  if (key.size() > chunkLeft_) {
    // Chunks grow to a limit, so that a small transaction takes little; a longer key has its own.
    const std::size_t bytes = std::max(nextChunkBytes_, key.size());
    nextChunkBytes_ = std::min(nextChunkBytes_ * 2, kLargestChunkBytes);
    // Bytes are left uninitialised. Keys carry no terminator; the entry keeps their length.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    chunkNext_ = chunks_.back().get();
    chunkLeft_ = bytes;
  }
  char* stored = chunkNext_;
  std::memcpy(stored, key.data(), key.size());
  chunkNext_ += key.size();
  chunkLeft_ -= key.size();
  return stored;
}

DizChangeRecords::Entry DizChangeRecords::makeEntry(const DizCollectionKey& key) {
  Entry entry{};
  entry.hash = key.hashValue();
  entry.key = storeKey(key.key());
  entry.keyLength = static_cast<std::uint32_t>(key.key().size());
  entry.collection = collectionNumber(key.collection());
  return entry;
}

// ---------------------------------------------------------------------------------------------
// Change numbers

void DizChangeRecords::releaseChange(std::uint32_t& change) const {
  // values_ keeps its length; the emptied slot is reused only by this entry's next value, or
  // dropped by releaseIfEmpty.
  if (change >= kFirstValue) values_[change - kFirstValue] = platform::Value();
  change = kNoChange;
}

void DizChangeRecords::storeChange(std::uint32_t& change, platform::Value value) const {
  // Sentinels need no values_ slot, so any value the number held is released first.
  if (DizNull::isNull(value) || DizTouch::isTouch(value)) {
    releaseChange(change);
    change = DizNull::isNull(value) ? kRemoved : kTouched;
  } else if (change >= kFirstValue) {
    values_[change - kFirstValue] = std::move(value);
  } else {
    // The first value gets number 3, the second 4, and so on.
    values_.push_back(std::move(value));
    change = static_cast<std::uint32_t>(values_.size() - 1 + kFirstValue);
  }
}

void DizChangeRecords::mergeInto(Entry& a, Entry& b) const {
  for (std::size_t side = 0; side < kSideCount; ++side) {
    std::uint32_t& later = b.change[side];
    if (later == kNoChange) continue;
    std::uint32_t& earlier = a.change[side];
    // Unfiled entries are not counted, so b's record adds to the count only where a had none.
    if (earlier == kNoChange) ++counts_[side];
    if (later >= kFirstValue) {
      // b's value moves into a's own slot (or a new one), and a keeps its number; b's slot is left
      // moved-from.
      storeChange(earlier, std::move(values_[later - kFirstValue]));
    } else {
      releaseChange(earlier);
      earlier = later;
    }
    // Clearing b keeps its record from being counted or moved again.
    later = kNoChange;
  }
}

// ---------------------------------------------------------------------------------------------
// The table

void DizChangeRecords::growEntriesIfFull() const {
  if (entries_.size() < entries_.capacity()) return;
  // As push_back would, but the outgrown array goes back to the system (see DizFlatMap.h).
  std::vector<Entry, DizRecyclingAllocator<Entry>> grown;
  // 8 entries first, half of the 16 first slots, matching the half-full limit.
  grown.reserve(entries_.empty() ? kFirstSlotCount / 2 : entries_.capacity() * 2);
  grown.insert(grown.end(), entries_.begin(), entries_.end());
  entries_.swap(grown);
  diz_detail::freeOutgrown(grown);
}

void DizChangeRecords::growSlots() const {
  // Only filed entries get slots here; finishPending places the appended ones. For 32 slots the
  // shift is 59, so the top 5 bits of the mixed hash pick the home slot.
  const std::size_t count = slots_.empty() ? kFirstSlotCount : slots_.size() * 2;
  std::vector<Slot, DizRecyclingAllocator<Slot>> fresh(count, Slot{});
  slots_.swap(fresh);
  diz_detail::freeOutgrown(fresh);
  mask_ = count - 1;
  const auto shift = static_cast<unsigned>(64 - std::countr_zero(count));
  for (std::size_t i = 0; i < filed_; ++i) {
    const std::uint64_t hash = mixed(entries_[i].hash);
    std::size_t slot = static_cast<std::size_t>(hash >> shift);
    while (slots_[slot].entry != 0) slot = (slot + 1) & mask_;
    slots_[slot] = Slot{static_cast<std::uint32_t>(i + 1), tagOf(hash)};
  }
}

void DizChangeRecords::finishPending() const {
  if (filed_ == entries_.size()) return;
  while (entries_.size() * 2 > slots_.size()) growSlots();
  const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
  std::size_t kept = filed_;
  for (std::size_t i = filed_; i < entries_.size(); ++i) {
    const std::uint64_t hash = mixed(entries_[i].hash);
    const std::uint32_t tag = tagOf(hash);
    std::size_t slot = static_cast<std::size_t>(hash >> shift);
    bool merged = false;
    // A pending entry filed earlier in this loop already has a slot, so a later pending record of
    // the same pair merges into it.
    for (; slots_[slot].entry != 0; slot = (slot + 1) & mask_) {
      Entry& filed = entries_[slots_[slot].entry - 1];
      if (slots_[slot].tag == tag && samePair(filed, entries_[i])) {
        mergeInto(filed, entries_[i]);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    // Entries that merged leave gaps; kept never exceeds i, so copying down overwrites only
    // entries already handled.
    entries_[kept] = entries_[i];
    for (std::size_t side = 0; side < kSideCount; ++side)
      if (entries_[kept].change[side] != kNoChange) ++counts_[side];
    // The probe stopped on the free slot, which now points at position kept, stored plus one.
    slots_[slot] = Slot{static_cast<std::uint32_t>(++kept), tag};
  }
  entries_.resize(kept);
  filed_ = kept;
}

std::size_t DizChangeRecords::findIndex(const DizCollectionKeyView& key) const {
  finishPending();
  // Returns before touching slots_, which stays empty until something is filed.
  if (entries_.empty()) return kNotFound;
  const std::uint64_t hash = mixed(key.hash);
  const std::uint32_t tag = tagOf(hash);
  const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
  for (std::size_t slot = static_cast<std::size_t>(hash >> shift); slots_[slot].entry != 0; slot = (slot + 1) & mask_) {
    const Slot& s = slots_[slot];
    if (s.tag == tag && samePair(entries_[s.entry - 1], key)) return s.entry - 1;
  }
  return kNotFound;
}

std::size_t DizChangeRecords::findOrAdd(const DizCollectionKey& key) {
  const std::size_t found = findIndex(DizCollectionKeyView(key));
  if (found != kNotFound) return found;
  // findIndex filed everything, so filed_ equals the size here, and growing first leaves room for
  // the new entry within half.
  if ((entries_.size() + 1) * 2 > slots_.size()) growSlots();
  growEntriesIfFull();
  // Counts are unchanged: the entry holds no record yet, and the caller counts what it stores.
  entries_.push_back(makeEntry(key));
  const std::uint64_t hash = mixed(entries_.back().hash);
  const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots_.size()));
  std::size_t slot = static_cast<std::size_t>(hash >> shift);
  while (slots_[slot].entry != 0) slot = (slot + 1) & mask_;
  slots_[slot] = Slot{static_cast<std::uint32_t>(entries_.size()), tagOf(hash)};
  filed_ = entries_.size();
  return filed_ - 1;
}

void DizChangeRecords::dropRecord(Entry& entry, Side side) {
  if (entry.change[side] == kNoChange) return;
  releaseChange(entry.change[side]);
  --counts_[side];
}

void DizChangeRecords::releaseIfEmpty() {
  // Records still unfiled are not counted, so every caller files first; collection names survive,
  // keeping their numbers.
  for (std::size_t count : counts_)
    if (count != 0) return;
  entries_ = {};
  slots_ = {};
  mask_ = 0;
  filed_ = 0;
  values_ = {};
  chunks_.clear();
  chunkNext_ = nullptr;
  chunkLeft_ = 0;
  nextChunkBytes_ = 256;
}

// ---------------------------------------------------------------------------------------------
// Records

void DizChangeRecords::assignLater(const DizCollectionKey& key, Side side, platform::Value value) {
  // The other side's record of the same write is usually the last one appended.
  if (entries_.size() > filed_ && samePair(entries_.back(), DizCollectionKeyView(key))) {
    storeChange(entries_.back().change[side], std::move(value));
    return;
  }
  growEntriesIfFull();
  entries_.push_back(makeEntry(key));
  storeChange(entries_.back().change[side], std::move(value));
}

void DizChangeRecords::touch(const DizCollectionKey& key, Side side) {
  // A lookup is needed to see whether the side already holds a record; an existing value or
  // removal is kept.
  Entry& entry = entries_[findOrAdd(key)];
  if (entry.change[side] != kNoChange) return;
  entry.change[side] = kTouched;
  ++counts_[side];
}

bool DizChangeRecords::erase(const DizCollectionKeyView& key, Side side) {
  const std::size_t index = findIndex(key);
  // False both for an unknown pair and for a pair with no record on this side; the pair's entry
  // stays until releaseIfEmpty.
  if (index == kNotFound || entries_[index].change[side] == kNoChange) return false;
  dropRecord(entries_[index], side);
  releaseIfEmpty();
  return true;
}

void DizChangeRecords::eraseCollection(std::string_view collection, Side side) {
  finishPending();
  const std::uint32_t number = findCollection(collection);
  // An unknown collection has no entries, so there is nothing to scan.
  if (number == kNoCollection) return;
  for (Entry& entry : entries_)
    if (entry.collection == number) dropRecord(entry, side);
  releaseIfEmpty();
}

void DizChangeRecords::clear(Side side) {
  finishPending();
  for (Entry& entry : entries_) dropRecord(entry, side);
  releaseIfEmpty();
}

std::size_t DizChangeRecords::count(Side side) const {
  // Filing first includes appended records in the count.
  finishPending();
  return counts_[side];
}

const platform::Value* DizChangeRecords::find(const DizCollectionKeyView& key, Side side) const {
  const std::size_t index = findIndex(key);
  if (index == kNotFound || entries_[index].change[side] == kNoChange) return nullptr;
  // Points into values_ or at a shared sentinel; a later appended value can reallocate values_.
  return &changeValue(entries_[index].change[side]);
}
