#pragma once

// ZRVListView: the event list's container, a scrollable widget with sections of rows (GTK 4.8's
// list views have neither sections nor scrolling to a row). Put view() in a GtkScrolledWindow.
//
// Layout: rows fill the list's width (or the data source's item width) and are stacked top to
// bottom, section after section, each row followed by 1 point of line spacing; a section whose
// header height is above 0 has its header above its first row. The content height is therefore
// the sum over every row of its height plus 1, plus the header heights.
//
// Items: the list asks its data source for an item only for rows inside the visible rectangle
// plus a margin, and gives items back to a reuse pool per identifier (after didEndDisplayingItem)
// when their rows leave it or the list. While a batch animates, a row is near enough where it was
// or where it goes, and one without an item gets it in the first frame that shows it; once the
// batch is over only where it is counts. Only items inside the list are drawn. makeItem() takes an
// item from the pool, or makes one with the factory registered for the identifier. An item its data
// source keeps (keepsItem: the editor holding what is being typed) is never pooled: it stays with
// its row out of sight and through the row's moves and reloads, and through a reload of the whole
// list goes straight to the row its data source names (rowOfKeptItem), never hidden on the way, so
// what it holds and its focus stay.
//
// The keyboard: Tab and Shift+Tab (and Down and Up) walk the rows in order, not only those that
// have items: from the focused control to the next one in its item, then into the next row (the
// first row when the focus comes from before the list, the last when it comes from after it),
// whose item is made for it if it has none, laid out and scrolled into view (whole, or where it is
// taller than the list, as far as its focused control). Rows the data source says take no focus
// (canFocusItem) are passed by without an item; after the last row the focus leaves the list. Page
// Down and Page Up scroll by a page, Home and End to the top and the end (with or without Control),
// and the focus goes with the view: to the first row that begins in it (or, for End and Page Down
// at the end, the last), to that row's first control; when no row in view takes the focus it stays
// where it was. A window's first focus, while nothing has it yet, goes as GTK gives it (to the
// first control shown), without scrolling.
//
// Batch updates (performBatchUpdates): the changes are recorded in the block, in the platform's
// collection-view terms: section and row deletions and reloads name positions before the batch,
// insertions positions after it, a move both. The list applies them at once when the block
// returns, then animates for 0.25 s on the frame clock (inserted rows fade in, deleted rows fade
// out, the others slide to their new places; no animation when animations are off) and then runs
// the completion. A batch whose changes do not bring the list to the data source's counts, or that
// names positions that do not exist, is reported as a diagnostic and the list reloads everything
// from the data source instead, so it never shows rows that are not there. A row fading out is
// gone already for the pointer: a click there reaches what lies under it (the row that took its
// place), never the item on its way to the pool.
//
// Threads: main thread only.

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/list/ZRVAnimator.h"
#include "app/ui/list/ZRVListDataSource.h"
#include "app/ui/list/ZRVListItem.h"
#include "platform/interface/view.h"
#include "platform/runtime/geometry.h"
#include "platform/runtime/object.h"

class ZRVListView;
using ZRVListViewPtr = std::shared_ptr<ZRVListView>;

// The changes of one batch, recorded by performBatchUpdates' block.
class ZRVListBatch {
 public:
  void insertSection(std::size_t section) { insertedSections_.insert(section); }
  void deleteSection(std::size_t section) { deletedSections_.insert(section); }
  void insertItem(ZRVIndexPath newIndexPath) { insertedItems_.insert(newIndexPath); }
  void deleteItem(ZRVIndexPath indexPath) { deletedItems_.insert(indexPath); }
  void reloadItem(ZRVIndexPath indexPath) { reloadedItems_.insert(indexPath); }
  // The row keeps its place in the animation (it slides); its kind and item are asked for again.
  void moveItem(ZRVIndexPath indexPath, ZRVIndexPath newIndexPath) { moves_.emplace_back(indexPath, newIndexPath); }

  bool empty() const {
    return insertedSections_.empty() && deletedSections_.empty() && insertedItems_.empty() && deletedItems_.empty() &&
           reloadedItems_.empty() && moves_.empty();
  }

 private:
  friend class ZRVListView;
  std::set<std::size_t> insertedSections_;
  std::set<std::size_t> deletedSections_;
  std::set<ZRVIndexPath> insertedItems_;
  std::set<ZRVIndexPath> deletedItems_;
  std::set<ZRVIndexPath> reloadedItems_;
  std::vector<std::pair<ZRVIndexPath, ZRVIndexPath>> moves_;
};

class ZRVListView : public platform::Object {
  ZORVEL_CLASS(ZRVListView, platform::Object)

 public:
  using ItemFactory = std::function<ZRVListItemPtr()>;
  static constexpr double kLineSpacing = 1;
  static constexpr double kAnimationDuration = 0.25;
  // Rows this far above and below the visible rectangle get their items too.
  static constexpr double kVisibleMargin = 100;

  static ZRVListViewPtr make();
  ~ZRVListView() override;

  // The list's widget (a GtkScrollable).
  const platform::ViewPtr& view() const { return view_; }

  // The data source is held weakly.
  void setDataSource(std::weak_ptr<ZRVListDataSource> dataSource);
  // Registers the item class of an identifier (rows) or a header identifier.
  void registerItem(const std::string& identifier, ItemFactory factory);

  // An item for the row from the identifier's reuse pool, or a new one; nullptr for an identifier
  // that is not registered (reported as a diagnostic).
  ZRVListItemPtr makeItem(const std::string& identifier, ZRVIndexPath indexPath);
  ZRVListItemPtr makeHeader(const std::string& identifier, std::size_t section);

  // Drops every row and item (to the pools; kept items to their rows, see above) and loads the
  // sections and rows from the data source.
  void reloadData();
  // Records the changes with `updates` and applies them (see above). `completion` runs once the
  // animation is over, with true unless the batch was cut short by reloadData.
  void performBatchUpdates(const std::function<void(ZRVListBatch&)>& updates,
                           std::function<void(bool finished)> completion = nullptr);

  // --- What the list holds -------------------------------------------------------------------------
  std::size_t numberOfSections() const;
  std::size_t numberOfItemsInSection(std::size_t section) const;
  // The identifier and height the list keeps for the row ("" and 0 for a row that does not exist).
  std::string identifierAt(ZRVIndexPath indexPath) const;
  double heightAt(ZRVIndexPath indexPath) const;
  // The height of all rows and headers with the line spacing.
  double contentHeight() const { return contentHeight_; }
  // The row's rectangle in content coordinates (nullopt for a row that does not exist).
  std::optional<platform::Rect> frameForItem(ZRVIndexPath indexPath) const;

  // --- Items shown -----------------------------------------------------------------------------------
  // Items of the rows in the visible rectangle plus the margin, and kept items wherever their rows
  // are, in row order.
  std::vector<ZRVListItemPtr> visibleItems() const;
  ZRVListItemPtr itemAtIndexPath(ZRVIndexPath indexPath) const;
  std::optional<ZRVIndexPath> indexPathForItem(const ZRVListItem& item) const;
  // The header item of a section while shown.
  ZRVListItemPtr headerForSection(std::size_t section) const;
  // Brings the items up to date with the scroll position and size at once (it also happens on
  // every scroll, resize and change).
  void updateVisibleItems();

  // --- Scrolling -----------------------------------------------------------------------------------
  GtkAdjustment* verticalAdjustment() const { return vadjustment_; }
  // Scrolls so that the row is at the top (as far as the content allows).
  void scrollToItem(ZRVIndexPath indexPath);
  // Scrolls as little as needed to show the whole row; a row taller than the visible height is
  // shown from its top. A row already wholly shown does not move.
  void scrollItemToVisible(ZRVIndexPath indexPath);

  // The running batch animation finishes at once (tests and shutdown).
  void finishAnimations();
  // Whether a batch animation is running.
  bool isAnimating() const { return animation_ != nullptr; }

  struct Row;
  struct Section;
  struct Glue;

 private:
  ZRVListView();

  std::optional<std::vector<Section>> applyBatch(const ZRVListBatch& batch);
  void layoutRows();
  // Lays the item out at `y` (content coordinates) with the height and opacity.
  void placeItem(const ZRVListItemPtr& item, double y, double height, double opacity);
  // Lays the row's item out where the row is now (during a batch, on its way).
  void placeRow(const Row& row);
  // The row whose item holds the focus.
  std::optional<ZRVIndexPath> rowOfFocus() const;
  // The row after (or before) `from`; the first (or last) row for none.
  std::optional<ZRVIndexPath> neighbourRow(std::optional<ZRVIndexPath> from, bool forward) const;
  // Moves the focus into the row's item in `direction`, making the item when it has none; false
  // when the row takes no focus.
  bool focusRow(ZRVIndexPath indexPath, GtkDirectionType direction);
  void scrollFocusToVisible(ZRVIndexPath indexPath);
  // The widget's focus handler: the focus moves in `direction`; false when it leaves the list.
  bool moveFocus(GtkDirectionType direction);
  // Page Up and Down, Home and End; false for any other key.
  bool pageKeyPressed(guint keyval, GdkModifierType state);
  // Whether the data source keeps the item (ZRVListDataSource::keepsItem).
  bool keeps(const ZRVListItemPtr& item);
  // The list no longer shows the item for the row: the data source is told, and the item goes to
  // the pool, or, kept, aside (hidden).
  void letGo(const ZRVListItemPtr& item, ZRVIndexPath indexPath);
  void retireItem(const std::shared_ptr<Row>& row, ZRVIndexPath indexPath);
  void poolItem(const ZRVListItemPtr& item);
  void showItem(const ZRVListItemPtr& item);
  void setAdjustment(GtkAdjustment* adjustment);
  void scrollTo(double value);
  void allocate(int width, int height);
  void scrolled();
  void loadRow(Row& row, ZRVIndexPath indexPath);
  // updateVisibleItems(); with leaveAfterFrame, items whose rows left sight go to the pool from an
  // idle callback instead of now.
  void updateItems(bool leaveAfterFrame);
  double itemWidth() const;

  platform::ViewPtr view_;
  std::weak_ptr<ZRVListDataSource> dataSource_;
  std::map<std::string, ItemFactory> factories_;
  std::map<std::string, std::vector<ZRVListItemPtr>> pool_;
  // Items let go of while their data source kept them, hidden until it hands them out again.
  std::vector<ZRVListItemPtr> keptAside_;
  std::vector<Section> sections_;
  double contentHeight_ = 0;
  GtkAdjustment* vadjustment_ = nullptr;
  unsigned long valueHandler_ = 0;
  int width_ = 0;
  int height_ = 0;

  // The running batch animation: its progress, the rows leaving the list, the pending completions.
  struct Disappearing {
    ZRVListItemPtr item;
    ZRVIndexPath indexPath;
    double y = 0;
    double height = 0;
  };
  ZRVAnimationPtr animation_;
  double progress_ = 1;
  std::vector<Disappearing> disappearing_;
  bool updating_ = false;
  bool leavingScheduled_ = false;
};
