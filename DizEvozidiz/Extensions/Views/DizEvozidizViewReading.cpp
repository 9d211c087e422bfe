// The read side of a view transaction: groups and counts, lookups by position and by row, the
// halving search with a find closure, enumerations, and replacing the view's closures.

#include <algorithm>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "DizEvozidiz/Extensions/Views/Utilities/DizEvozidizViewMappings.h"

using platform::Value;

// ---- Groups and counts (descriptors only, never pages) ----

std::vector<std::string> DizEvozidizViewTransaction::allGroups() const {
  // Collects the names of groups that hold at least one row, in the order the state enumerates
  // them; with no loaded state the list is empty.
  std::vector<std::string> groups;
  if (working().state)
    working().state->enumerateWithBlock([&](const std::string& g, const DizEvozidizViewState::PageList& pages, bool&) {
      // The test reads only the counts in page descriptors, never the pages, so a group whose
      // pages are all empty is left out.
      if (std::any_of(pages.begin(), pages.end(), [](const auto& m) { return m->count > 0; })) groups.push_back(g);
    });
  return groups;
}

// The whole group list is built just to count it, so the cost grows with the number of groups.
std::size_t DizEvozidizViewTransaction::numberOfGroups() const { return allGroups().size(); }

// Goes by the item count, so a group the state knows but whose pages are all empty answers false,
// as in allGroups.
bool DizEvozidizViewTransaction::hasGroup(const std::string& group) const { return numberOfItemsInGroup(group) > 0; }

std::uint64_t DizEvozidizViewTransaction::numberOfItemsInGroup(const std::string& group) const {
  // Without a loaded state every group counts as zero items.
  return working().state ? working().state->countForGroup(group) : 0;
}

std::uint64_t DizEvozidizViewTransaction::numberOfItemsInAllGroups() const {
  // Adds up every page descriptor of every group; for example, one group with pages of 3 and 5
  // items and another with one page of 2 gives 10.
  std::uint64_t n = 0;
  if (working().state)
    working().state->enumerateWithBlock([&](const std::string&, const DizEvozidizViewState::PageList& pages, bool&) {
      for (const auto& m : pages) n += m->count;
    });
  return n;
}

std::string DizEvozidizViewTransaction::versionTag() {
  // A tag that was never stored reads as an empty string, which is also what
  // setGroupingSortingVersionTag compares against.
  return stringValueForExtensionKey("versionTag", isPersistentView()).value_or(std::string());
}

// ---- Lookups ----

std::optional<std::string> DizEvozidizViewTransaction::groupForRowid(std::int64_t rowid) {
  return pages().groupForRowid(rowid);
}

std::optional<std::string> DizEvozidizViewTransaction::groupForKey(std::string_view key, std::string_view collection) {
  std::int64_t rowid = 0;
  // A key with no rowid in that collection cannot be in the view, so it has no group.
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) return std::nullopt;
  return groupForRowid(rowid);
}

bool DizEvozidizViewTransaction::getGroup(std::string* group, std::uint64_t* index, std::string_view key,
                                          std::string_view collection) {
  // Both outputs are reset first, so every false return leaves an empty group and index 0.
  if (group) group->clear();
  if (index) *index = 0;
  std::int64_t rowid = 0;
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) return false;
  auto p = pages();
  // The page key names the page that holds the rowid; a rowid outside the view has none.
  const auto pageKey = p.pageKeyForRowid(rowid);
  if (!pageKey) return false;
  // The owning group is found from the page key through the state's page-to-group lookup, not by
  // scanning groups.
  const std::string* owner = working().state->groupForPageKey(*pageKey);
  if (!owner) return false;
  const std::string g = *owner;
  // The index is the row's position in the whole group, counted from 0, not its position inside
  // the page.
  if (index) *index = p.indexForRowid(rowid, g, *pageKey);
  if (group) *group = g;
  return true;
}

bool DizEvozidizViewTransaction::getRowid(std::int64_t* rowid, std::uint64_t index, const std::string& group) {
  return pages().getRowid(rowid, index, group);
}

bool DizEvozidizViewTransaction::getLastRowid(std::int64_t* rowid, const std::string& group) {
  return pages().getLastRowid(rowid, group);
}

DizCollectionKeyPtr DizEvozidizViewTransaction::collectionKeyAtIndex(std::uint64_t index, const std::string& group) {
  std::int64_t rowid = 0;
  // An index past the group's end, or an unknown group, yields a null key.
  if (!getRowid(&rowid, index, group)) return nullptr;
  return databaseTransaction()->collectionKeyForRowid(rowid);
}

namespace {
// Writes the key and collection, or empty strings when there is none, into whichever outputs were
// given, and returns whether a key exists. Every getKey variant ends here, so failure clears the
// outputs the same way.
bool answerKey(const DizCollectionKeyPtr& ck, std::string* key, std::string* collection) {
  if (key) *key = ck ? ck->key() : std::string();
  if (collection) *collection = ck ? ck->collection() : std::string();
  return ck != nullptr;
}
}  // namespace

bool DizEvozidizViewTransaction::getKey(std::string* key, std::string* collection, std::uint64_t index,
                                        const std::string& group) {
  return answerKey(collectionKeyAtIndex(index, group), key, collection);
}

bool DizEvozidizViewTransaction::getLastKey(std::string* key, std::string* collection, const std::string& group) {
  std::int64_t rowid = 0;
  DizCollectionKeyPtr ck;
  // For an empty or unknown group ck stays null, so answerKey clears the outputs and answers
  // false.
  if (getLastRowid(&rowid, group)) ck = databaseTransaction()->collectionKeyForRowid(rowid);
  return answerKey(ck, key, collection);
}

std::optional<std::string> DizEvozidizViewTransaction::keyAtIndex(std::uint64_t index, const std::string& group) {
  auto ck = collectionKeyAtIndex(index, group);
  return ck ? std::optional<std::string>(ck->key()) : std::nullopt;
}

std::optional<std::string> DizEvozidizViewTransaction::collectionAtIndex(std::uint64_t index,
                                                                         const std::string& group) {
  auto ck = collectionKeyAtIndex(index, group);
  return ck ? std::optional<std::string>(ck->collection()) : std::nullopt;
}

Value DizEvozidizViewTransaction::objectAtIndex(std::uint64_t index, const std::string& group) {
  std::int64_t rowid = 0;
  // An index that does not resolve to a rowid returns a default Value.
  if (!getRowid(&rowid, index, group)) return Value();
  DizCollectionKeyPtr ck;
  Value object;
  // The collection key is also filled in here but thrown away; if the read fails, object stays a
  // default Value.
  databaseTransaction()->getCollectionKeyObject(&ck, &object, rowid);
  return object;
}

Value DizEvozidizViewTransaction::metadataAtIndex(std::uint64_t index, const std::string& group) {
  std::int64_t rowid = 0;
  if (!getRowid(&rowid, index, group)) return Value();
  DizCollectionKeyPtr ck;
  Value metadata;
  databaseTransaction()->getCollectionKeyMetadata(&ck, &metadata, rowid);
  return metadata;
}

// ---- Lookups through mappings ----

bool DizEvozidizViewTransaction::getRowid(std::int64_t* rowid, DizCollectionKeyPtr* collectionKey, std::uint64_t row,
                                          std::uint64_t section, const DizEvozidizViewMappings* mappings) {
  // Three steps turn a row and section into a row: the mappings give a group and group index, the
  // pages give a rowid, and the store gives the collection key. Only a found collection key counts
  // as success.
  std::int64_t found = 0;
  DizCollectionKeyPtr ck;
  DizEvozidizViewMappings::Group group;
  std::uint64_t index = 0;
  if (mappings && mappings->getGroupIndexForRow(&group, &index, row, section) && group &&
      getRowid(&found, index, *group)) {
    ck = databaseTransaction()->collectionKeyForRowid(found);
    // A rowid with no collection key is reported as 0, so the rowid output agrees with the false
    // return.
    if (!ck) found = 0;
  }
  if (rowid) *rowid = found;
  // The result is taken before the move below, which would leave ck empty.
  const bool answered = ck != nullptr;
  if (collectionKey) *collectionKey = std::move(ck);
  return answered;
}

bool DizEvozidizViewTransaction::getKey(std::string* key, std::string* collection, std::uint64_t row,
                                        std::uint64_t section, const DizEvozidizViewMappings* mappings) {
  DizCollectionKeyPtr ck;
  // The bool is not needed: a failed lookup leaves ck null, and answerKey turns that into cleared
  // outputs and false.
  getRowid(nullptr, &ck, row, section, mappings);
  return answerKey(ck, key, collection);
}

bool DizEvozidizViewTransaction::getKey(std::string* key, std::string* collection,
                                        const std::optional<DizIndexPath>& indexPath,
                                        const DizEvozidizViewMappings* mappings) {
  // A missing index path answers like a failed lookup: empty strings and false.
  if (!indexPath) return answerKey(nullptr, key, collection);
  return getKey(key, collection, indexPath->row, indexPath->section, mappings);
}

Value DizEvozidizViewTransaction::objectAtRow(std::uint64_t row, std::uint64_t section,
                                              const DizEvozidizViewMappings* mappings) {
  std::int64_t rowid = 0;
  DizCollectionKeyPtr ck;
  if (!getRowid(&rowid, &ck, row, section, mappings)) return Value();
  // The object is read with the collection key already in hand, so the key is not looked up a
  // second time.
  return databaseTransaction()->objectForCollectionKey(ck, rowid);
}

Value DizEvozidizViewTransaction::objectAtIndexPath(const std::optional<DizIndexPath>& indexPath,
                                                    const DizEvozidizViewMappings* mappings) {
  // With no index path the answer is a default Value.
  return indexPath ? objectAtRow(indexPath->row, indexPath->section, mappings) : Value();
}

Value DizEvozidizViewTransaction::metadataAtRow(std::uint64_t row, std::uint64_t section,
                                                const DizEvozidizViewMappings* mappings) {
  std::int64_t rowid = 0;
  DizCollectionKeyPtr ck;
  if (!getRowid(&rowid, &ck, row, section, mappings)) return Value();
  return databaseTransaction()->metadataForCollectionKey(ck, rowid);
}

Value DizEvozidizViewTransaction::metadataAtIndexPath(const std::optional<DizIndexPath>& indexPath,
                                                      const DizEvozidizViewMappings* mappings) {
  return indexPath ? metadataAtRow(indexPath->row, indexPath->section, mappings) : Value();
}

std::optional<DizIndexPath> DizEvozidizViewTransaction::indexPathForKey(std::string_view key,
                                                                        std::string_view collection,
                                                                        const DizEvozidizViewMappings* mappings) {
  std::string group;
  std::uint64_t index = 0;
  // Needs both mappings and a key that is in the view; the mappings then convert the group index,
  // and their answer, which can be empty, is returned as is.
  if (!mappings || !getGroup(&group, &index, key, collection)) return std::nullopt;
  return mappings->indexPathForIndex(index, group);
}

bool DizEvozidizViewTransaction::getRow(std::uint64_t* row, std::uint64_t* section, std::string_view key,
                                        std::string_view collection, const DizEvozidizViewMappings* mappings) {
  std::string group;
  std::uint64_t index = 0;
  std::uint64_t r = 0, s = 0;
  // Short-circuiting keeps the order: getGroup runs only with mappings present, and the row and
  // section conversion only after a group is found.
  const bool found =
      mappings && getGroup(&group, &index, key, collection) && mappings->getRowSectionForIndex(&r, &s, index, group);
  // On failure both outputs are set to 0, not left unchanged.
  if (row) *row = found ? r : 0;
  if (section) *section = found ? s : 0;
  return found;
}

Value DizEvozidizViewTransaction::lastObjectInGroup(const std::string& group) {
  std::int64_t rowid = 0;
  // An empty or unknown group gives a default Value.
  if (!getLastRowid(&rowid, group)) return Value();
  DizCollectionKeyPtr ck;
  Value object;
  databaseTransaction()->getCollectionKeyObject(&ck, &object, rowid);
  return object;
}

bool DizEvozidizViewTransaction::readRow(std::int64_t rowid, bool needObject, bool needMetadata,
                                         DizCollectionKeyPtr* key, Value* object, Value* metadata) {
  // Chooses the smallest read that covers what the caller asked for. Only the key is always read,
  // and the result says whether the row could be read. key must be a valid pointer, because the
  // last branch writes through it.
  DizEvozidizReadTransaction& t = *databaseTransaction();
  if (needObject && needMetadata) return t.getCollectionKey(key, object, metadata, rowid);
  // Reads needing only the object go through DizViewReadCollectionKeyObject, which uses the
  // connection's key and object caches and passes over rows noted as unreadable.
  if (needObject) return DizViewReadCollectionKeyObject(t, *viewConnection_, rowid, key, object);
  if (needMetadata) return t.getCollectionKeyMetadata(key, metadata, rowid);
  *key = t.collectionKeyForRowid(rowid);
  return *key != nullptr;
}

// ---- Find ----

DizViewRange DizEvozidizViewTransaction::findRangeInGroup(const std::string& group,
                                                          const DizEvozidizViewFind::Ptr& find, bool quitAfterOne) {
  // The not-found answer is location DizViewNotFound with length 0, used for a null find, an empty
  // group and no match.
  const DizViewRange none{DizViewNotFound, 0};
  if (!find) return none;
  const std::uint64_t count = numberOfItemsInGroup(group);
  if (count == 0) return none;
  // The find's block type flags decide what each probe reads; a find that needs neither reads only
  // the collection key.
  const bool needObject = find->findBlockType() & DizBlockTypeNeedsObject;
  const bool needMetadata = find->findBlockType() & DizBlockTypeNeedsMetadata;
  // Maps a group index to a position: -1 means the row lies before the wanted range, so the search
  // moves right; 1 means after it; 0 means inside it.
  auto probe = [&](std::uint64_t index) {
    std::int64_t rowid = 0;
    DizCollectionKeyPtr key;
    Value object, metadata;
    // A row that cannot be read answers "after": the search then narrows towards the front.
    if (!getRowid(&rowid, index, group) || !readRow(rowid, needObject, needMetadata, &key, &object, &metadata))
      return 1;
    return DizEvozidizViewFind::position(
        find->findBlock()(DizViewRow{key->collection(), key->key(), object, metadata}));
  };

  // A half-open search over [low, high): with count 10, the first probe is index 5; an answer of 1
  // sets high to 5 and the next probe is 2.
  std::uint64_t low = 0, high = count, mid = 0;
  bool found = false;
  while (low < high) {
    mid = (low + high) / 2;
    const int answer = probe(mid);
    if (answer == 1) {
      high = mid;
    } else if (answer == -1) {
      low = mid + 1;
    } else {
      found = true;
      break;
    }
  }
  if (!found) return none;
  // quitAfterOne returns the first matching index the search meets, which need not be the first
  // index of the range.
  if (quitAfterOne) return {mid, 1};

  // Searches [low, mid] for the first index that is not before the range; since mid matched, low
  // ends at the range's start. For answers -1,-1,0,0,0,1 the first probe, 3, matches; here index 1
  // gives -1 and index 2 gives 0, so low becomes 2.
  std::uint64_t upper = mid;
  while (low < upper) {
    const std::uint64_t m = (low + upper) / 2;
    if (probe(m) == -1)
      low = m + 1;
    else
      upper = m;
  }
  // Searches [mid, high) for the first index after the range, leaving high one past the last
  // match. In the example, index 4 gives 0 and index 5 gives 1, so high becomes 5 and the answer
  // is {2, 3}.
  std::uint64_t lower = mid;
  while (lower < high) {
    const std::uint64_t m = (lower + high) / 2;
    if (probe(m) == 1)
      high = m;
    else
      lower = m + 1;
  }
  // The length is at least 1, since mid lies inside [low, high).
  return {low, high - low};
}

// ---- Enumeration ----

platform::Exception DizEvozidizViewTransaction::mutationException(const std::string& group) const {
  // Builds the exception that enumerations throw; the reason names this view's registered name and
  // the group, and the user info carries a recovery suggestion.
  std::string reason = platform::format("View <RegisteredName=%@, Group=%@> was mutated while being enumerated.",
                                        registeredName(), group);
  Value userInfo = Value::dictionary(
      {{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
        "If you modify the database during enumeration you must either (A) ensure you don't mutate the group "
        "you're enumerating OR (B) set the 'stop' parameter of the enumeration block to YES (*stop = YES;). If "
        "you're enumerating in order to remove items from the database, and you're enumerating in order "
        "(forwards or backwards) then you may also consider looping and using firstKeyInGroup / lastKeyInGroup."}});
  return platform::Exception(std::string(DizEvozidizExceptionName), std::move(reason), std::move(userInfo));
}

void DizEvozidizViewTransaction::enumerateGroupsUsingBlock(const GroupBlock& block) {
  if (!block) return;
  // The mutated-groups set lives in shared working state and is cleared here, so only groups that
  // appear in it during this walk count.
  auto& mutated = working().mutatedGroups;
  mutated.clear();
  bool stop = false;
  // allGroups is a snapshot taken before the first call, so groups changed by the block do not
  // change which names are visited.
  for (const auto& group : allGroups()) {
    block(group, stop);
    // The walk ends after the block sets stop or as soon as any group is in the set; the remaining
    // groups are skipped.
    if (stop || !mutated.empty()) break;
  }
  // A mutation throws only if the block did not also ask to stop; the exception names the first
  // group in the set's order.
  if (!stop && !mutated.empty()) throw mutationException(*mutated.begin());
}

void DizEvozidizViewTransaction::enumerateRowidsInGroup(const std::string& group, std::uint64_t options,
                                                        const RowidBlock& block) {
  // Covers the whole group: location 0, length equal to its current item count.
  enumerateRowidsInGroup(group, options, DizViewRange{0, numberOfItemsInGroup(group)}, block);
}

void DizEvozidizViewTransaction::enumerateRowidsInGroup(const std::string& group, std::uint64_t options,
                                                        DizViewRange range, const RowidBlock& block) {
  if (!block) return;
  auto& mutated = working().mutatedGroups;
  // Only this group's entry is cleared, so entries for other groups stay in the set, and only this
  // group being mutated ends the walk.
  mutated.erase(group);
  auto p = pages();
  DizEvozidizViewState::PageList descriptors;
  // The descriptor list is copied, so the loops below walk a fixed list even if the block changes
  // the state.
  if (const auto* list = working().state->pagesMetadataForGroup(group)) descriptors = *list;
  std::uint64_t total = 0;
  // The total comes from the descriptors; it sets the reverse walk's starting offset and appears
  // in the range warning.
  for (const auto& m : descriptors) total += m->count;

  const bool reverse = options & kDizViewEnumerationReverse;
  // The range end is capped so it cannot wrap: location 5 with length UINT64_MAX gives UINT64_MAX,
  // not 4.
  const std::uint64_t rangeEnd = range.location + std::min(range.length, UINT64_MAX - range.location);
  // Counts down once per row handed to the block; anything left at the end means the range reached
  // past the rows enumerated.
  std::uint64_t remaining = range.length;
  bool stop = false, wasMutated = false, enumeratedAny = false;

  // One page's slice [start, end) of group indexes, the page beginning at `offset`.
  auto visit = [&](const DizEvozidizViewPageMetadataPtr& m, std::uint64_t offset) {
    // For a page starting at offset 10 with 4 items and range {12, 5}, start is 12 and end is 14,
    // so this page yields indexes 12 and 13.
    const std::uint64_t start = std::max(offset, range.location);
    const std::uint64_t end = std::min(offset + m->count, rangeEnd);
    // A page outside the range keeps the walk going until some page has been enumerated; after
    // that, the first non-empty page outside the range ends it. Empty pages never end it.
    if (start >= end) return !(enumeratedAny && m->count > 0);  // past the range: end the walk
    auto page = p.pageForPageKey(m->pageKey);
    // A page that cannot be loaded ends the walk without an exception.
    if (!page) return false;
    // A copy: the block may change the page it came from.
    const std::vector<std::int64_t> rowids = page->rowids();
    // Capped at the rowids the page actually holds, so a page shorter than its descriptor's count
    // yields fewer rows.
    const std::uint64_t last = std::min<std::uint64_t>(end - offset, rowids.size());
    // Runs once per row in the slice, and never goes below zero. With start - offset = 2 and last
    // = 4, forward visits i = 2, 3 and reverse visits i = 3, 2.
    for (std::uint64_t k = 0; k < last - std::min(last, start - offset); ++k) {
      const std::uint64_t i = reverse ? last - 1 - k : start - offset + k;
      // The block gets the group-wide index offset + i, not the index inside the page.
      block(rowids[i], offset + i, stop);
      --remaining;
      // The check runs after every row. Because stop is tested first, wasMutated is only set when
      // the block did not stop, so a stop wins over a mutation.
      if (stop || (wasMutated = mutated.count(group) > 0)) return false;
    }
    enumeratedAny = true;
    return true;
  };
  if (reverse) {
    // Each page's count is subtracted before the visit, so offset is that page's first group
    // index.
    std::uint64_t offset = total;
    for (auto it = descriptors.rbegin(); it != descriptors.rend(); ++it) {
      offset -= (*it)->count;
      if (!visit(*it, offset)) break;
    }
  } else {
    std::uint64_t offset = 0;
    for (const auto& m : descriptors) {
      if (!visit(m, offset)) break;
      // The offset grows after the visit, so it becomes the next page's first group index.
      offset += m->count;
    }
  }
  // After a stop nothing is thrown and nothing is logged, even if the group changed.
  if (stop) return;
  if (wasMutated) throw mutationException(group);
  // Logged when fewer than range.length rows were delivered, for example when the range runs past
  // the group's end.
  if (remaining > 0)
    DIZ_VIEW_LOG_WARN("%@: %@: Range out of bounds: range(%lu, %lu) >= numberOfKeys(%lu) in group %@",
                      "enumerateRowidsInGroup:withOptions:range:usingBlock:", range.location, range.length, total,
                      group);
}

void DizEvozidizViewTransaction::enumerateValues(const std::string& group, std::uint64_t options,
                                                 std::optional<DizViewRange> range, const KeyFilter& filter,
                                                 bool needObject, bool needMetadata, const RowBlock& block) {
  // With no block nothing is enumerated.
  if (!block) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // Turns each rowid into a row for the block. A row whose key or data cannot be read is skipped
  // without a call, so the indexes the block sees can have gaps.
  auto each = [&](std::int64_t rowid, std::uint64_t index, bool& stop) {
    DizCollectionKeyPtr key;
    Value object, metadata;
    // With a filter, only the key is read first; object and metadata are loaded only for rows the
    // filter accepts.
    if (filter) {
      key = t.collectionKeyForRowid(rowid);
      if (!key || !filter(key->collection(), key->key())) return;
      // These reads are not checked; a read that fails leaves a default Value in object or
      // metadata.
      if (needObject && needMetadata)
        t.getObject(&object, &metadata, key, rowid);
      else if (needObject)
        object = t.objectForCollectionKey(key, rowid);
      else if (needMetadata)
        metadata = t.metadataForCollectionKey(key, rowid);
    } else if (!readRow(rowid, needObject, needMetadata, &key, &object, &metadata)) {
      return;
    }
    block(key->collection(), key->key(), object, metadata, index, stop);
  };
  // With no range, the whole group is enumerated.
  if (range)
    enumerateRowidsInGroup(group, options, *range, each);
  else
    enumerateRowidsInGroup(group, options, each);
}

void DizEvozidizViewTransaction::enumerateKeysInGroup(const std::string& group, std::uint64_t options,
                                                      std::optional<DizViewRange> range, const KeyBlock& block) {
  if (!block) return;
  // No filter and neither object nor metadata, so readRow fetches only the collection key.
  enumerateValues(group, options, range, nullptr, false, false,
                  [&](const std::string& c, const std::string& k, const Value&, const Value&, std::uint64_t i,
                      bool& stop) { block(c, k, i, stop); });
}

void DizEvozidizViewTransaction::enumerateKeysAndMetadataInGroup(const std::string& group, std::uint64_t options,
                                                                 std::optional<DizViewRange> range,
                                                                 const KeyFilter& filter, const ValueBlock& block) {
  if (!block) return;
  enumerateValues(group, options, range, filter, false, true,
                  [&](const std::string& c, const std::string& k, const Value&, const Value& m, std::uint64_t i,
                      bool& stop) { block(c, k, m, i, stop); });
}

void DizEvozidizViewTransaction::enumerateKeysAndObjectsInGroup(const std::string& group, std::uint64_t options,
                                                                std::optional<DizViewRange> range,
                                                                const KeyFilter& filter, const ValueBlock& block) {
  if (!block) return;
  enumerateValues(group, options, range, filter, true, false,
                  [&](const std::string& c, const std::string& k, const Value& o, const Value&, std::uint64_t i,
                      bool& stop) { block(c, k, o, i, stop); });
}

void DizEvozidizViewTransaction::enumerateRowsInGroup(const std::string& group, std::uint64_t options,
                                                      std::optional<DizViewRange> range, const KeyFilter& filter,
                                                      const RowBlock& block) {
  // No null check is needed here, because enumerateValues returns at once for an empty block.
  enumerateValues(group, options, range, filter, true, true, block);
}

// ---- Read-write conveniences and reconfiguration ----

bool DizEvozidizViewTransaction::requireReadWrite(const char* method) {
  // Writing methods call this first; outside a read-write transaction it logs the method name and
  // the caller does nothing.
  if (databaseReadWriteTransaction()) return true;
  DIZ_VIEW_LOG_WARN("%@: %@ - Method only allowed in readWrite transaction", method);
  return false;
}

void DizEvozidizViewTransaction::touchObjectForKey(std::string_view key, std::string_view collection) {
  std::int64_t rowid = 0;
  // A key with no rowid is ignored. The collection key is built from the arguments rather than
  // read back from the store.
  if (requireReadWrite("touchObjectForKey:inCollection:") && databaseTransaction()->getRowid(&rowid, key, collection))
    handleTouchObjectForCollectionKey(DizCollectionKey::make(std::string(collection), std::string(key)), rowid);
}

void DizEvozidizViewTransaction::touchMetadataForKey(std::string_view key, std::string_view collection) {
  std::int64_t rowid = 0;
  if (requireReadWrite("touchMetadataForKey:inCollection:") && databaseTransaction()->getRowid(&rowid, key, collection))
    handleTouchMetadataForCollectionKey(DizCollectionKey::make(std::string(collection), std::string(key)), rowid);
}

void DizEvozidizViewTransaction::touchRowForKey(std::string_view key, std::string_view collection) {
  std::int64_t rowid = 0;
  if (requireReadWrite("touchRowForKey:inCollection:") && databaseTransaction()->getRowid(&rowid, key, collection))
    handleTouchRowForCollectionKey(DizCollectionKey::make(std::string(collection), std::string(key)), rowid);
}

void DizEvozidizViewTransaction::setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping,
                                                              DizEvozidizViewSorting::Ptr sorting,
                                                              std::optional<std::string> versionTag) {
  if (!requireReadWrite("setGrouping:sorting:versionTag:")) return;
  const std::string tag = versionTag.value_or(std::string());
  // A missing tag and an empty tag compare equal. An unchanged tag leaves the view alone even when
  // the grouping or sorting differs.
  if (tag == this->versionTag()) {
    DIZ_VIEW_LOG_WARN("%@: %@ - versionTag didn't change, so not updating view", "setGrouping:sorting:versionTag:");
    return;
  }
  // The connection takes the new closures first, then the view is repopulated; the tag is stored
  // and dependants are told only after repopulateView returns.
  viewConnection_->setGroupingSortingVersionTag(std::move(grouping), std::move(sorting), tag);
  repopulateView();
  setStringValue(tag, "versionTag", isPersistentView());
  notifyDependentsOfRepopulation(kDizViewRepopulateGroupingSorting);
}

// The repopulated view's name and flags are ignored here.
void DizEvozidizViewTransaction::viewDidRepopulate(const std::string&, std::uint64_t) {}

void DizEvozidizViewTransaction::notifyDependentsOfRepopulation(std::uint64_t flags) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // With no extension state or registries there is no dependant to notify.
  const auto& state = DizInternal(*t.connection()).extensionState;
  if (!state || !state->registries) return;
  const DizEvozidizRegistriesPtr registries = state->registries;  // kept: a dependant may change them
  const std::string name = registeredName();
  // Dependants are visited in extensionsOrder; only those whose dependency set contains this
  // view's registered name are told.
  for (const auto& dependant : registries->extensionsOrder) {
    auto deps = registries->extensionDependencies.find(dependant);
    if (deps == registries->extensionDependencies.end() || !deps->second.count(name)) continue;
    // Only dependants whose transaction is a view transaction receive viewDidRepopulate; others
    // are skipped.
    if (auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext(dependant)))
      view->viewDidRepopulate(name, flags);
  }
}
