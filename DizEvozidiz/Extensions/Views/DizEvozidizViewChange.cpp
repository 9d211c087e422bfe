/*
 * Builds a view's raw change records and renders them as text. Each row factory creates a record
 * with a type, a change mask and a key, then fills the original side (delete), the final side
 * (insert) or both (update) with a group and an index. The op* index starts equal to the current
 * index, and later processing rewrites the current indexes and the sections through setters.
 * Section records carry only a group and a type; a reset is a delete flagged isReset. description
 * chooses a section/index form once sections are assigned, and otherwise a pre/post form comparing
 * op indexes with current ones.
 */
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"

#include "platform/runtime/format.h"

namespace {

// A missing group becomes a nil value, so the %@ slot prints nil instead of failing.
platform::Value groupValue(const std::optional<std::string>& group) {
  return group ? platform::Value(*group) : platform::Value();
}

platform::Value keyValue(const DizCollectionKeyPtr& key) { return key ? platform::Value(key) : platform::Value(); }

// Narrows to unsigned long to match the %lu conversions of the formats.
unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// ---- Row changes ----

DizEvozidizViewRowChangePtr DizEvozidizViewRowChange::record(std::int64_t type, std::uint64_t changes,
                                                             DizCollectionKeyPtr collectionKey) {
  // The new record has no groups, and every index and section is DizViewNotFound until a setter
  // fills them.
  auto c = platform::make<DizEvozidizViewRowChange>();
  c->type_ = type;
  c->changes_ = changes;
  c->collectionKey_ = std::move(collectionKey);
  return c;
}

void DizEvozidizViewRowChange::setOriginal(std::string group, std::uint64_t index) {
  originalGroup_ = std::move(group);
  // The op index and the current index start equal; processing later changes only the current one
  // unless setOpFinalIndex is called.
  opOriginalIndex_ = originalIndex_ = index;
}

void DizEvozidizViewRowChange::setFinal(std::string group, std::uint64_t index) {
  finalGroup_ = std::move(group);
  opFinalIndex_ = finalIndex_ = index;
}

DizEvozidizViewRowChangePtr DizEvozidizViewRowChange::insertCollectionKey(DizCollectionKeyPtr collectionKey,
                                                                          std::string group, std::uint64_t index) {
  // An insert, like a delete, always marks both object and metadata as changed; only an update
  // takes the caller's mask.
  auto c = record(DizViewChangeInsert, DizViewChangedObject | DizViewChangedMetadata, std::move(collectionKey));
  c->setFinal(std::move(group), index);
  return c;
}

DizEvozidizViewRowChangePtr DizEvozidizViewRowChange::deleteCollectionKey(DizCollectionKeyPtr collectionKey,
                                                                          std::string group, std::uint64_t index) {
  auto c = record(DizViewChangeDelete, DizViewChangedObject | DizViewChangedMetadata, std::move(collectionKey));
  c->setOriginal(std::move(group), index);
  return c;
}

DizEvozidizViewRowChangePtr DizEvozidizViewRowChange::updateCollectionKey(DizCollectionKeyPtr collectionKey,
                                                                          std::string group, std::uint64_t index,
                                                                          std::uint64_t changes) {
  auto c = record(DizViewChangeUpdate, changes, std::move(collectionKey));
  // group is copied here and only moved on the next line, so both sides receive the same name.
  // Swapping the two calls would leave the original side with a moved-from string.
  c->setOriginal(group, index);
  c->setFinal(std::move(group), index);
  return c;
}

DizEvozidizViewRowChangePtr DizEvozidizViewRowChange::copyRecord() const {
  // The copy constructor copies every field; the key pointer is shared rather than duplicated.
  return platform::make<DizEvozidizViewRowChange>(*this);
}

std::optional<DizIndexPath> DizEvozidizViewRowChange::indexPath() const {
  // For a move with original (0, 3) and final (1, 0), indexPath gives (0, 3) and newIndexPath
  // gives (1, 0). The values are returned even while they are still DizViewNotFound.
  if (type_ == DizViewChangeInsert) return std::nullopt;
  return DizIndexPath{originalSection_, originalIndex_};
}

std::optional<DizIndexPath> DizEvozidizViewRowChange::newIndexPath() const {
  // Only inserts and moves have a new index path; an update reports its position through indexPath
  // alone.
  if (type_ == DizViewChangeDelete || type_ == DizViewChangeUpdate) return std::nullopt;
  return DizIndexPath{finalSection_, finalIndex_};
}

std::string DizEvozidizViewRowChange::description() const {
  const auto key = keyValue(collectionKey_);
  switch (type_) {
    case DizViewChangeInsert:
      // Once a section is assigned, the index-path form is printed. Otherwise the pre/post form
      // applies: an insert made at index 2 and later shifted to 4 prints "pre(~ -> 2) post(~ ->
      // 4)".
      if (finalSection_ != DizViewNotFound)
        return platform::format(
            "<DizEvozidizViewRowChange: Insert indexPath(nil) newIndexPath(%lu, %lu) group(%@) collectionKey(%@)>",
            ul(finalSection_), ul(finalIndex_), groupValue(finalGroup_), key);
      return platform::format(
          "<DizEvozidizViewRowChange: Insert pre(~ -> %lu) post(~ -> %lu) group(%@) collectionKey(%@)",
          ul(opFinalIndex_), ul(finalIndex_), groupValue(finalGroup_), key);
    case DizViewChangeDelete:
      if (originalSection_ != DizViewNotFound)
        return platform::format(
            "<DizEvozidizViewRowChange: Delete indexPath(%lu, %lu) newIndexPath(nil) group(%@) collectionKey(%@)>",
            ul(originalSection_), ul(originalIndex_), groupValue(originalGroup_), key);
      return platform::format(
          "<DizEvozidizViewRowChange: Delete pre(%lu -> ~) post(%lu -> ~) group(%@) collectionKey(%@)",
          ul(opOriginalIndex_), ul(originalIndex_), groupValue(originalGroup_), key);
    case DizViewChangeMove:
      // A move counts as processed when either side has a section.
      if (originalSection_ != DizViewNotFound || finalSection_ != DizViewNotFound)
        return platform::format(
            "<DizEvozidizViewRowChange: Move indexPath(%lu, %lu) newIndexPath(%lu, %lu) group(%@ -> %@) "
            "collectionKey(%@)",
            ul(originalSection_), ul(originalIndex_), ul(finalSection_), ul(finalIndex_), groupValue(originalGroup_),
            groupValue(finalGroup_), key);
      return platform::format(
          "<DizEvozidizViewRowChange: Move pre(%lu -> %lu) post(%lu -> %lu) group(%@ -> %@) collectionKey(%@)",
          ul(opOriginalIndex_), ul(opFinalIndex_), ul(originalIndex_), ul(finalIndex_), groupValue(originalGroup_),
          groupValue(finalGroup_), key);
    // Covers updates and any other type value.
    default:
      if (originalSection_ != DizViewNotFound || finalSection_ != DizViewNotFound)
        return platform::format("<DizEvozidizViewRowChange: Update indexPath(%lu, %lu) group(%@) collectionKey(%@)",
                                ul(originalSection_), ul(originalIndex_), groupValue(originalGroup_), key);
      return platform::format("<DizEvozidizViewRowChange: Update pre(%lu) post(%lu -> %lu) group(%@) collectionKey(%@)",
                              ul(opOriginalIndex_), ul(originalIndex_), ul(finalIndex_), groupValue(originalGroup_),
                              key);
  }
}

// ---- Section changes ----

DizEvozidizViewSectionChangePtr DizEvozidizViewSectionChange::insertGroup(std::string group) {
  auto c = platform::make<DizEvozidizViewSectionChange>();
  c->type_ = DizViewChangeInsert;
  c->group_ = std::move(group);
  return c;
}

DizEvozidizViewSectionChangePtr DizEvozidizViewSectionChange::deleteGroup(std::string group) {
  auto c = platform::make<DizEvozidizViewSectionChange>();
  c->type_ = DizViewChangeDelete;
  c->group_ = std::move(group);
  return c;
}

DizEvozidizViewSectionChangePtr DizEvozidizViewSectionChange::resetGroup(std::string group) {
  // Built on deleteGroup, so a reset reports type delete and differs from a plain delete only by
  // isReset.
  auto c = deleteGroup(std::move(group));
  c->isReset_ = true;
  return c;
}

DizEvozidizViewSectionChangePtr DizEvozidizViewSectionChange::copyRecord() const {
  return platform::make<DizEvozidizViewSectionChange>(*this);
}

std::string DizEvozidizViewSectionChange::description() const {
  const bool insert = type_ == DizViewChangeInsert;
  // Picks the section by type, the same way index() does.
  const std::uint64_t section = insert ? finalSection_ : originalSection_;
  if (section != DizViewNotFound)
    return platform::format(insert ? "<DizEvozidizViewSectionChange: Insert section(%lu) group(%@)>"
                                   : "<DizEvozidizViewSectionChange: Delete section(%lu) group(%@)>",
                            ul(section), group_);
  return platform::format(
      insert ? "<DizEvozidizViewSectionChange: Insert group(%@)" : "<DizEvozidizViewSectionChange: Delete group(%@)",
      group_);
}
