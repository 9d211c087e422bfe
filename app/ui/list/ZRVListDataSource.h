#pragma once

// ZRVListDataSource: what the list container asks of its owner: the sections and rows, each
// row's identifier (its kind) and height, the items themselves, and the section headers. The
// container asks for a row's identifier and height when the row is loaded, inserted, moved or
// reloaded, and keeps them until then; it asks for an item when the row comes into view.
//
// Threads: every call comes on the main thread.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>

#include "app/ui/list/ZRVListItem.h"

class ZRVListView;

// A row of the list: its section and its position in the section.
struct ZRVIndexPath {
  std::size_t section = 0;
  std::size_t item = 0;
  auto operator<=>(const ZRVIndexPath&) const = default;
};

class ZRVListDataSource {
 public:
  virtual ~ZRVListDataSource() = default;

  virtual std::size_t numberOfSections(ZRVListView& list) = 0;
  virtual std::size_t numberOfItemsInSection(ZRVListView& list, std::size_t section) = 0;
  // The row's kind: the identifier under which its item class is registered with the container.
  virtual std::string itemIdentifier(ZRVListView& list, ZRVIndexPath indexPath) = 0;
  // The row's height in points.
  virtual double itemHeight(ZRVListView& list, ZRVIndexPath indexPath) = 0;
  // The item for the row, made with list.makeItem(itemIdentifier(...), indexPath) and bound to
  // the row's content.
  virtual ZRVListItemPtr itemForIndexPath(ZRVListView& list, ZRVIndexPath indexPath) = 0;

  // The height of the section's header; 0 (the default) for none.
  virtual double headerHeight(ZRVListView&, std::size_t /*section*/) { return 0; }
  // The section's header, made with list.makeHeader(identifier, section); asked only for sections
  // whose header height is above 0.
  virtual ZRVListItemPtr headerForSection(ZRVListView&, std::size_t /*section*/) { return nullptr; }
  // Whether the row's item may take the focus now (a row that may not is passed by the keyboard
  // without an item being made for it); true by default.
  virtual bool canFocusItem(ZRVListView&, ZRVIndexPath) { return true; }
  // The item stopped being shown for the row (it was deleted, reloaded, moved or scrolled away);
  // it goes back to the reuse pool afterwards, unless the data source keeps it.
  virtual void didEndDisplayingItem(ZRVListView&, ZRVListItem&, ZRVIndexPath) {}
  // Whether the data source keeps the item beyond its row's time in sight: an item that holds what
  // the user is typing (and the keys), which no other row may reuse. The list then leaves it in its
  // row while the row is out of sight (laid out where the row is, not drawn) and through the row's
  // moves and reloads (the row's kind and height are asked for again, the item is not), and never
  // gives it to the reuse pool. A reload of the whole list gives it straight to the row
  // rowOfKeptItem names (of the item's kind), shown all along, so that the keys stay in it. Should
  // the list let go of it all the same (the row left the list, or its kind changed, or a reload
  // found no row for it), it tells didEndDisplayingItem and hides it, and the data source may hand
  // it out again for a row (from itemForIndexPath). Asked whenever the list would let go of an
  // item; false by default.
  virtual bool keepsItem(ZRVListView&, ZRVListItem&) { return false; }
  // The row of a kept item after the data changed (asked as the whole list reloads); none (the
  // default) when it has none.
  virtual std::optional<ZRVIndexPath> rowOfKeptItem(ZRVListView&, ZRVListItem&) { return std::nullopt; }
};
