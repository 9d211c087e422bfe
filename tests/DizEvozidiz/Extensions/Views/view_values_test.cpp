// Block holders, pages, page descriptors, view states and change records.

#include <gtest/gtest.h>

#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewBlocks.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPage.h"
#include "support/close_database.h"
#include "support/temp_dir.h"

namespace {

using Grouping = DizEvozidizViewGrouping;

// Each factory records its block type (key 0, object 1, metadata 2, row 3) and invoke options; the
// plain factories store a different default per type, and the withOptions ones store the given
// number as it is. A null closure yields an empty pointer from every holder class.
TEST(ViewBlocks, ConstructorsRecordTypeAndOptions) {
  // The three closure shapes grow by one value each: the key closure gets collection and key, the
  // value closure adds one value, and the row closure adds two.
  auto key = [](DizEvozidizReadTransaction&, const std::string&, const std::string&) {
    return std::optional<std::string>("g");
  };
  auto value = [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const platform::Value&) {
    return std::optional<std::string>("g");
  };
  auto row = [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const platform::Value&,
                const platform::Value&) { return std::optional<std::string>("g"); };
  struct Case {
    Grouping::Ptr holder;
    std::uint64_t type, options;
  };
  const Case cases[] = {
      {Grouping::withKeyBlock(key), 0, 0},
      {Grouping::withObjectBlock(value), 1, 5},
      {Grouping::withMetadataBlock(value), 2, 10},
      {Grouping::withRowBlock(row), 3, 15},
      {Grouping::withOptionsKeyBlock(15, key), 0, 15},  // stored unchanged, even bits the type can't use
      {Grouping::withOptionsObjectBlock(0, value), 1, 0},
      {Grouping::withOptionsMetadataBlock(3, value), 2, 3},
      {Grouping::withOptionsRowBlock(1, row), 3, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.holder);
    EXPECT_EQ(c.holder->blockType(), c.type);
    EXPECT_EQ(c.holder->blockInvokeOptions(), c.options);
  }
  EXPECT_FALSE(Grouping::withKeyBlock(nullptr));
  EXPECT_FALSE(Grouping::withOptionsRowBlock(15, nullptr));
  EXPECT_FALSE(DizEvozidizViewSorting::withObjectBlock(nullptr));
  EXPECT_FALSE(DizEvozidizViewFiltering::withMetadataBlock(nullptr));
  EXPECT_FALSE(DizEvozidizViewFind::withRowBlock(nullptr));
}

// Checks that a wrapped closure is called with the row fields its type selects, not the whole row.
TEST(ViewBlocks, WrappedClosuresReceiveTheValuesTheirTypeAsksFor) {
  zorvel::test::TempDir dir;
  auto database = DizEvozidiz::create((dir / "store.sqlite").string());
  auto connection = database->newConnection();
  // The metadata closure joins collection, key and metadata, so the row {c, k, object, meta}
  // yields "c/k/meta"; getting "object" instead would mean the wrong field was passed.
  auto metadataGrouping = Grouping::withMetadataBlock(
      [](DizEvozidizReadTransaction&, const std::string& c, const std::string& k, const platform::Value& m) {
        return std::optional<std::string>(c + "/" + k + "/" + m.asString());
      });
  // The object sort compares only the objects: "object" < "zzz", so the first row sorts before the
  // second and the block returns -1.
  auto sorting = DizEvozidizViewSorting::withObjectBlock(
      [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const std::string&,
         const platform::Value& o1, const std::string&, const std::string&,
         const platform::Value& o2) { return o1.asString() < o2.asString() ? -1 : 1; });
  const std::string c = "c", k = "k";
  const platform::Value object("object"), metadata("meta"), other("zzz");
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(metadataGrouping->block()(t, DizViewRow{c, k, object, metadata}), "c/k/meta");
    EXPECT_EQ(sorting->block()(t, "g", DizViewRow{c, k, object, metadata}, DizViewRow{c, k, other, metadata}), -1);
  });
  // The find closure always returns 2, and the test expects position() of that result to be 0.
  auto find = DizEvozidizViewFind::withKeyBlock([](const std::string&, const std::string&) { return 2; });
  EXPECT_EQ(DizEvozidizViewFind::position(find->findBlock()(DizViewRow{c, k, object, metadata})), 0);
  connection.reset();
  zorvel::test::closeDatabase(database);
}

// A page serializes as each rowid in 8 little-endian bytes, back to back with no count or header,
// so three rowids give 24 bytes and an empty page gives none; -1 is two's complement, hence eight
// 0xFF bytes.
TEST(ViewPage, SerializesRowidsLittleEndianWithoutHeader) {
  DizEvozidizViewPage page;
  for (std::int64_t r : {1, 2, -1}) page.addRowid(r);
  const platform::Bytes expected = {1, 0, 0, 0, 0,    0,    0,    0,    2,    0,    0,    0,
                                    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(page.serialize(), expected);
  DizEvozidizViewPage back;
  back.deserialize(expected);
  EXPECT_EQ(back.rowids(), (std::vector<std::int64_t>{1, 2, -1}));
  EXPECT_TRUE(DizEvozidizViewPage().serialize().empty());
}

// Deserializing drops the seven rowids already held, reads whole 8-byte rowids only and ignores a
// trailing fragment: 20 bytes give two rowids (5 and 6) and four leftover bytes that are
// discarded.
TEST(ViewPage, DeserializingReplacesContentsAndIgnoresPartialRowid) {
  DizEvozidizViewPage page;
  for (int i = 0; i < 7; ++i) page.addRowid(100 + i);
  platform::Bytes blob(20, 0);
  blob[0] = 5;
  blob[8] = 6;
  blob[16] = 0xAA;  // partial rowid
  page.deserialize(blob);
  EXPECT_EQ(page.rowids(), (std::vector<std::int64_t>{5, 6}));
  // A null buffer of length zero empties the page.
  page.deserialize(nullptr, 0);
  EXPECT_EQ(page.count(), 0u);
}

// Rowids may repeat on a page; lookups and edits work by position.
TEST(ViewPage, EditingAndLookup) {
  DizEvozidizViewPage page;
  for (std::int64_t r : {10, 20, 10, 30}) page.addRowid(r);
  // 99 is a sentinel that shows getIndex writes the index only on a hit.
  std::size_t index = 99;
  EXPECT_TRUE(page.getIndex(&index, 10));
  EXPECT_EQ(index, 0u);  // first occurrence
  EXPECT_FALSE(page.getIndex(&index, 77));
  EXPECT_EQ(index, 0u);
  // With count 4, inserting at index 4 appends. Any index past count throws, as the next checks
  // show: 7 with count 6.
  page.insertRowid(5, 4);  // == count appends
  page.insertRowid(1, 0);
  EXPECT_EQ(page.rowids(), (std::vector<std::int64_t>{1, 10, 20, 10, 30, 5}));
  EXPECT_THROW(page.insertRowid(9, 7), std::out_of_range);
  EXPECT_THROW(page.rowidAtIndex(6), std::out_of_range);
  // A zero-length removal changes nothing. Then removeRange(1, 2) removes positions 1 and 2 (10
  // and 20) from {1,10,20,10,30,5}, leaving {1,10,30,5}.
  page.removeRange(1, 0);
  page.removeRange(1, 2);
  EXPECT_EQ(page.rowids(), (std::vector<std::int64_t>{1, 10, 30, 5}));
  DizEvozidizViewPage other;
  other.addRowid(-1);
  other.addRowid(-2);
  // prependRange(1, 1, other) takes one rowid starting at other's index 1 (-2) and places it
  // first. appendPage then adds -1 and -2 at the end.
  page.prependRange(1, 1, other);
  page.appendPage(other);
  EXPECT_EQ(page.rowids(), (std::vector<std::int64_t>{-2, 1, 10, 30, 5, -1, -2}));
  // Appending a range of the page to itself: count goes from 7 to 9, and the copied rowids -2 and
  // 1 land at indexes 7 and 8.
  page.appendRange(0, 2, page);  // from itself
  EXPECT_EQ(page.count(), 9u);
  EXPECT_EQ(page.rowidAtIndex(8), 1);
}

// Reverse enumeration reports each rowid's position on the page, not a loop counter. Setting stop
// ends it after the current rowid, and a range (start 0, length 2) is walked from its end.
TEST(ViewPage, ReverseEnumerationGivesPagePositionsAndStops) {
  DizEvozidizViewPage page;
  for (std::int64_t r : {7, 8, 9}) page.addRowid(r);
  std::vector<std::size_t> indexes;
  page.enumerateRowidsWithOptions(DizEvozidizViewPage::kEnumerationReverse,
                                  [&](std::int64_t, std::size_t i, bool&) { indexes.push_back(i); });
  EXPECT_EQ(indexes, (std::vector<std::size_t>{2, 1, 0}));
  indexes.clear();
  page.enumerateRowidsWithOptions(DizEvozidizViewPage::kEnumerationReverse,
                                  [&](std::int64_t, std::size_t i, bool& stop) {
                                    indexes.push_back(i);
                                    stop = true;
                                  });
  EXPECT_EQ(indexes, (std::vector<std::size_t>{2}));
  indexes.clear();
  page.enumerateRowidsWithOptions(DizEvozidizViewPage::kEnumerationReverse, 0, 2,
                                  [&](std::int64_t, std::size_t i, bool&) { indexes.push_back(i); });
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 0}));
  EXPECT_NE(page.debugDescription().find("  2: 9\n}>"), std::string::npos);
}

// Builds a page descriptor for the state tests. isNew defaults to false.
DizEvozidizViewPageMetadataPtr descriptor(std::string key, std::optional<std::string> prev, std::string group,
                                          std::uint64_t count, bool isNew = false) {
  auto m = std::make_shared<DizEvozidizViewPageMetadata>();
  m->pageKey = std::move(key);
  m->prevPageKey = std::move(prev);
  m->group = std::move(group);
  m->count = count;
  m->isNew = isNew;
  return m;
}

// copy() of a mutable state returns a new immutable state, copy() of an immutable one returns that
// same state, and mutableCopy() always returns a new mutable one.
TEST(ViewState, CopiesAreDeepAndCarryMutability) {
  auto state = DizEvozidizViewState::make();
  state->createGroup("g");
  state->addPageMetadata(descriptor("p1", std::nullopt, "g", 3, true), "g");
  auto frozen = state->copy();
  EXPECT_NE(frozen, state);
  EXPECT_TRUE(frozen->isImmutable());
  EXPECT_EQ(frozen->copy(), frozen);
  auto again = frozen->mutableCopy();
  EXPECT_FALSE(again->isImmutable());
  EXPECT_NE(again, frozen);
  // The frozen copy's descriptor is no longer marked new, though the one it came from was.
  EXPECT_FALSE((*frozen->pagesMetadataForGroup("g"))[0]->isNew);
  // Later edits to the source (count 9 and an added p2) leave the frozen copy at count 3 and
  // without p2.
  state->ownPageMetadataAtIndex(0, "g")->count = 9;
  state->addPageMetadata(descriptor("p2", "p1", "g", 1), "g");
  EXPECT_EQ(frozen->countForGroup("g"), 3u);
  EXPECT_EQ(frozen->groupForPageKey("p2"), nullptr);
  EXPECT_EQ(*state->groupForPageKey("p2"), "g");
}

// Copies share descriptors until one is changed: a change through any state (the one copied from,
// a mutable copy, a copy of a copy) is seen by that state alone, and a new descriptor stays new.
TEST(ViewState, ChangedDescriptorsAreCopiedOnce) {
  // Counts traced below: p1=3 and p2=4, so an untouched state totals 7.
  auto state = DizEvozidizViewState::make();
  state->createGroup("g");
  state->addPageMetadata(descriptor("p1", std::nullopt, "g", 3), "g");
  state->addPageMetadata(descriptor("p2", "p1", "g", 4), "g");
  const auto original = (*state->pagesMetadataForGroup("g"))[0];
  EXPECT_EQ(state->ownPageMetadataAtIndex(0, "g"), original);  // its own until copied

  auto frozen = state->copy();
  auto working = frozen->mutableCopy();
  // After copy() the descriptor is shared, so the first ownPageMetadataAtIndex on state returns a
  // private copy. Setting it to 7 gives state 7+4=11, while frozen keeps 3+4=7.
  auto& changed = state->ownPageMetadataAtIndex(0, "g");
  EXPECT_NE(changed, original);
  changed->count = 7;
  EXPECT_EQ(state->ownPageMetadataAtIndex(0, "g"), changed);  // copied once, then changed in place
  // working sets its p2 to 1 before again copies it, then to 2 afterwards. So working totals 3+2=5
  // and again keeps 3+1=4.
  working->ownPageMetadataAtIndex(1, "g")->count = 1;
  auto again = working->mutableCopy();
  working->ownPageMetadataAtIndex(1, "g")->count = 2;
  again->ownPageMetadataAtIndex(0, "g")->prevPageKey = "x";
  EXPECT_EQ(state->countForGroup("g"), 11u);
  EXPECT_EQ(frozen->countForGroup("g"), 7u);
  EXPECT_EQ(working->countForGroup("g"), 5u);
  EXPECT_EQ(again->countForGroup("g"), 4u);
  EXPECT_EQ((*frozen->pagesMetadataForGroup("g"))[0]->prevPageKey, std::nullopt);
  EXPECT_EQ((*working->pagesMetadataForGroup("g"))[0]->prevPageKey, std::nullopt);
  EXPECT_EQ(original->count, 3u);
  EXPECT_EQ(frozen->ownPageMetadataAtIndex(0, "g"), original);  // an immutable state is never changed

  // A fresh descriptor is also copied once the state it was added to is shared, and its copy keeps
  // isNew true.
  auto fresh = descriptor("p3", "p2", "g", 1, true);
  state->addPageMetadata(fresh, "g");
  auto copied = state->mutableCopy();
  auto& own = state->ownPageMetadataAtIndex(2, "g");
  EXPECT_NE(own, fresh);
  EXPECT_TRUE(own->isNew);
  EXPECT_THROW(state->ownPageMetadataAtIndex(3, "g"), std::out_of_range);
}

// removeGroup does nothing while the group still holds pages.
TEST(ViewState, RemoveGroupOnlyWhenEmpty) {
  auto state = DizEvozidizViewState::make();
  state->createGroup("g");
  state->addPageMetadata(descriptor("p1", std::nullopt, "g", 1), "g");
  state->removeGroup("g");
  EXPECT_EQ(state->numberOfGroups(), 1u);
  // Removing a page's descriptor also drops its page key from the key-to-group lookup, after which
  // the empty group can be removed.
  state->removePageMetadataAtIndex(0, "g");
  EXPECT_EQ(state->groupForPageKey("p1"), nullptr);
  state->removeGroup("g");
  EXPECT_EQ(state->numberOfGroups(), 0u);
  // Adding a descriptor to a group that was never created throws out_of_range.
  EXPECT_THROW(state->addPageMetadata(descriptor("p", std::nullopt, "h", 1), "h"), std::out_of_range);
}

// A descriptor copy always has isNew false. description() prints a missing prevPageKey as
// "(null)".
TEST(ViewPageMetadata, CopyIsNeverNewAndDescribesItself) {
  auto m = descriptor("k", std::nullopt, "g", 4, true);
  auto c = m->copy();
  EXPECT_FALSE(c->isNew);
  EXPECT_EQ(c->pageKey, "k");
  EXPECT_EQ(c->count, 4u);
  EXPECT_NE(c->description().find("group(g) count(4) pageKey(k) prevPageKey((null))>"), std::string::npos);
}

// Insert and delete have no index on the side they lack (DizViewNotFound, no group, no index
// path). An update has both groups and its final index, yet only an index path until its type
// becomes Move. Sections stay DizViewNotFound until set.
TEST(ViewChange, RowConstructorsSetTypesIndexesAndBits) {
  auto key = DizCollectionKey::make("c", "k");
  auto ins = DizEvozidizViewRowChange::insertCollectionKey(key, "g", 4);
  auto del = DizEvozidizViewRowChange::deleteCollectionKey(key, "g", 2);
  auto upd = DizEvozidizViewRowChange::updateCollectionKey(key, "g", 7, DizViewChangedMetadata);
  EXPECT_EQ(ins->type(), DizViewChangeInsert);
  EXPECT_EQ(ins->changes(), 3u);
  EXPECT_EQ(ins->opOriginalIndex(), DizViewNotFound);
  EXPECT_EQ(ins->originalIndex(), DizViewNotFound);
  EXPECT_EQ(ins->opFinalIndex(), 4u);
  EXPECT_EQ(ins->finalIndex(), 4u);
  EXPECT_FALSE(ins->originalGroup());
  EXPECT_FALSE(ins->indexPath());
  EXPECT_TRUE(ins->newIndexPath());
  EXPECT_EQ(del->type(), DizViewChangeDelete);
  EXPECT_EQ(del->opOriginalIndex(), 2u);
  EXPECT_EQ(del->finalIndex(), DizViewNotFound);
  EXPECT_FALSE(del->finalGroup());
  EXPECT_FALSE(del->newIndexPath());
  EXPECT_EQ(upd->type(), DizViewChangeUpdate);
  EXPECT_EQ(upd->changes(), 2u);
  EXPECT_EQ(*upd->originalGroup(), "g");
  EXPECT_EQ(*upd->finalGroup(), "g");
  EXPECT_EQ(upd->finalIndex(), 7u);
  EXPECT_FALSE(upd->newIndexPath());
  auto move = upd->copyRecord();
  move->setType(DizViewChangeMove);
  EXPECT_TRUE(move->indexPath());
  EXPECT_TRUE(move->newIndexPath());
  for (const auto& c : {ins, del, upd}) {
    EXPECT_EQ(c->originalSection(), DizViewNotFound);
    EXPECT_EQ(c->finalSection(), DizViewNotFound);
  }
}

// Without sections, description() shows "pre(...)" and "post(...)" with "~" for a missing index.
// Once a section is set, it shows "indexPath" and "newIndexPath" instead.
TEST(ViewChange, DescriptionsWithAndWithoutSections) {
  auto key = DizCollectionKey::make("c", "k");
  auto ins = DizEvozidizViewRowChange::insertCollectionKey(key, "g", 4);
  EXPECT_EQ(
      ins->description().rfind("<DizEvozidizViewRowChange: Insert pre(~ -> 4) post(~ -> 4) group(g) collectionKey(", 0),
      0u);
  ins->setFinalSection(1);
  EXPECT_EQ(ins->description().rfind("<DizEvozidizViewRowChange: Insert indexPath(nil) newIndexPath(1, 4) group(g)", 0),
            0u);
  auto del = DizEvozidizViewRowChange::deleteCollectionKey(key, "g", 2);
  EXPECT_EQ(del->description().rfind("<DizEvozidizViewRowChange: Delete pre(2 -> ~) post(2 -> ~) group(g)", 0), 0u);
  auto upd = DizEvozidizViewRowChange::updateCollectionKey(key, "g", 3, 1);
  EXPECT_EQ(upd->description().rfind("<DizEvozidizViewRowChange: Update pre(3) post(3 -> 3) group(g)", 0), 0u);

  // index() of a section change is its final section for an insert; a reset reports type Delete
  // and uses its original section, so 5 rather than 9.
  auto s = DizEvozidizViewSectionChange::insertGroup("g");
  EXPECT_EQ(s->description(), "<DizEvozidizViewSectionChange: Insert group(g)");
  s->setFinalSection(2);
  EXPECT_EQ(s->index(), 2u);
  EXPECT_EQ(s->description(), "<DizEvozidizViewSectionChange: Insert section(2) group(g)>");
  auto r = DizEvozidizViewSectionChange::resetGroup("g");
  EXPECT_TRUE(r->isReset());
  EXPECT_EQ(r->type(), DizViewChangeDelete);
  r->setOriginalSection(5);
  r->setFinalSection(9);
  EXPECT_EQ(r->index(), 5u);
  EXPECT_EQ(r->description(), "<DizEvozidizViewSectionChange: Delete section(5) group(g)>");
  EXPECT_FALSE(DizEvozidizViewSectionChange::deleteGroup("g")->isReset());
}

// copyRecord makes a separate record: setting the copy's final index to 8 leaves the original at
// 4. The copy's opFinalIndex also stays 4, since setFinalIndex does not change it.
TEST(ViewChange, CopyIsIndependent) {
  auto key = DizCollectionKey::make("c", "k");
  auto original = DizEvozidizViewRowChange::insertCollectionKey(key, "g", 4);
  auto copy = original->copyRecord();
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy->collectionKey(), key);
  EXPECT_EQ(copy->finalGroup(), original->finalGroup());
  copy->setFinalIndex(8);
  EXPECT_EQ(original->finalIndex(), 4u);
  EXPECT_EQ(copy->opFinalIndex(), 4u);
  // The reset flag carries into a section change's copy, and the copy's section changes do not
  // reach the original.
  auto section = DizEvozidizViewSectionChange::resetGroup("g");
  auto sectionCopy = section->copyRecord();
  sectionCopy->setOriginalSection(3);
  EXPECT_TRUE(sectionCopy->isReset());
  EXPECT_EQ(section->originalSection(), DizViewNotFound);
}

}  // namespace
