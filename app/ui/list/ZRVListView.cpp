#include "app/ui/list/ZRVListView.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"
#include "platform/system/diagnostics.h"

struct ZRVListView::Row {
  std::string identifier;
  double height = 0;
  double y = 0;      // where the row is after the last change
  double fromY = 0;  // where the running animation moves it from
  bool appearing = false;
  bool needsLoad = true;
  ZRVListItemPtr item;
};

struct ZRVListView::Section {
  std::vector<std::shared_ptr<Row>> rows;
  double headerHeight = 0;
  double headerY = 0;
  double headerFromY = 0;
  bool headerAppearing = false;
  ZRVListItemPtr header;
};

// ---- The GTK widget ----------------------------------------------------------------------------------

extern "C" {
typedef struct {
  GtkWidget parent_instance;
  ZRVListView* owner;  // cleared when the owner goes
  GtkAdjustment* hadjustment;
  GtkAdjustment* vadjustment;
  guint hscrollPolicy;
  guint vscrollPolicy;
} ZrvListWidget;

typedef struct {
  GtkWidgetClass parent_class;
} ZrvListWidgetClass;
}

static GType zrv_list_widget_get_type();

G_DEFINE_TYPE_WITH_CODE(ZrvListWidget, zrv_list_widget, GTK_TYPE_WIDGET,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_SCROLLABLE, nullptr))

namespace {

enum { kPropHAdjustment = 1, kPropVAdjustment, kPropHScrollPolicy, kPropVScrollPolicy };

ZrvListWidget* listWidget(gpointer p) { return reinterpret_cast<ZrvListWidget*>(p); }

}  // namespace

// What the widget's class functions call on the list.
struct ZRVListView::Glue {
  static void adjustmentChanged(ZrvListWidget* self) {
    if (self->owner) self->owner->setAdjustment(self->vadjustment);
  }
  static void allocate(ZrvListWidget* self, int width, int height) {
    if (self->owner) self->owner->allocate(width, height);
  }
  static double contentHeight(ZrvListWidget* self) { return self->owner ? self->owner->contentHeight() : 0; }
  static bool focus(ZrvListWidget* self, GtkDirectionType direction) {
    return self->owner && self->owner->moveFocus(direction);
  }
  static bool pageKey(ZrvListWidget* self, guint keyval, GdkModifierType state) {
    return self->owner && self->owner->pageKeyPressed(keyval, state);
  }
};

static void zrv_list_widget_set_adjustment(ZrvListWidget* self, GtkAdjustment** slot, GtkAdjustment* adjustment) {
  if (!adjustment) adjustment = gtk_adjustment_new(0, 0, 0, 0, 0, 0);
  if (*slot == adjustment) return;
  if (*slot) g_object_unref(*slot);
  *slot = GTK_ADJUSTMENT(g_object_ref_sink(adjustment));
  if (slot == &self->vadjustment) ZRVListView::Glue::adjustmentChanged(self);
  gtk_widget_queue_allocate(GTK_WIDGET(self));
}

static void zrv_list_widget_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  ZrvListWidget* self = listWidget(object);
  switch (id) {
    case kPropHAdjustment:
      zrv_list_widget_set_adjustment(self, &self->hadjustment, GTK_ADJUSTMENT(g_value_get_object(value)));
      break;
    case kPropVAdjustment:
      zrv_list_widget_set_adjustment(self, &self->vadjustment, GTK_ADJUSTMENT(g_value_get_object(value)));
      break;
    case kPropHScrollPolicy:
      self->hscrollPolicy = g_value_get_enum(value);
      break;
    case kPropVScrollPolicy:
      self->vscrollPolicy = g_value_get_enum(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void zrv_list_widget_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  ZrvListWidget* self = listWidget(object);
  switch (id) {
    case kPropHAdjustment:
      g_value_set_object(value, self->hadjustment);
      break;
    case kPropVAdjustment:
      g_value_set_object(value, self->vadjustment);
      break;
    case kPropHScrollPolicy:
      g_value_set_enum(value, static_cast<gint>(self->hscrollPolicy));
      break;
    case kPropVScrollPolicy:
      g_value_set_enum(value, static_cast<gint>(self->vscrollPolicy));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void zrv_list_widget_dispose(GObject* object) {
  GtkWidget* widget = GTK_WIDGET(object);
  while (GtkWidget* child = gtk_widget_get_first_child(widget)) gtk_widget_unparent(child);
  ZrvListWidget* self = listWidget(object);
  g_clear_object(&self->hadjustment);
  g_clear_object(&self->vadjustment);
  G_OBJECT_CLASS(zrv_list_widget_parent_class)->dispose(object);
}

static void zrv_list_widget_measure(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural,
                                    int*, int*) {
  *minimum = 0;
  *natural = orientation == GTK_ORIENTATION_VERTICAL
                 ? static_cast<int>(std::ceil(ZRVListView::Glue::contentHeight(listWidget(widget))))
                 : 0;
}

static void zrv_list_widget_size_allocate(GtkWidget* widget, int width, int height, int) {
  ZRVListView::Glue::allocate(listWidget(widget), width, height);
}

// Draws only the items that lie, at least in part, inside the list: those in the margin above and
// below it (and, while a batch animates, those sliding towards it) would be clipped away whole.
static void zrv_list_widget_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  const float height = static_cast<float>(gtk_widget_get_height(widget));
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (!gtk_widget_get_child_visible(child) || gtk_widget_get_opacity(child) <= 0) continue;
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(child, widget, &bounds)) continue;
    if (bounds.origin.y >= height || bounds.origin.y + bounds.size.height <= 0) continue;
    gtk_widget_snapshot_child(widget, child, snapshot);
  }
}

// The focus walks the rows, not only the items that exist (see ZRVListView::moveFocus).
static gboolean zrv_list_widget_focus(GtkWidget* widget, GtkDirectionType direction) {
  // A window's first focus (nothing has it yet) goes as GTK gives it: to the first control shown,
  // the list left where it is.
  GtkRoot* root = gtk_widget_get_root(widget);
  if (direction == GTK_DIR_TAB_FORWARD && (!root || !gtk_root_get_focus(root)))
    return GTK_WIDGET_CLASS(zrv_list_widget_parent_class)->focus(widget, direction);
  return ZRVListView::Glue::focus(listWidget(widget), direction);
}

static void zrv_list_widget_class_init(ZrvListWidgetClass* cls) {
  GObjectClass* object = G_OBJECT_CLASS(cls);
  object->set_property = zrv_list_widget_set_property;
  object->get_property = zrv_list_widget_get_property;
  object->dispose = zrv_list_widget_dispose;
  g_object_class_override_property(object, kPropHAdjustment, "hadjustment");
  g_object_class_override_property(object, kPropVAdjustment, "vadjustment");
  g_object_class_override_property(object, kPropHScrollPolicy, "hscroll-policy");
  g_object_class_override_property(object, kPropVScrollPolicy, "vscroll-policy");
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(cls);
  widget->measure = zrv_list_widget_measure;
  widget->size_allocate = zrv_list_widget_size_allocate;
  widget->snapshot = zrv_list_widget_snapshot;
  widget->focus = zrv_list_widget_focus;
  gtk_widget_class_set_css_name(widget, "zrvlist");
}

static void zrv_list_widget_init(ZrvListWidget* self) {
  gtk_widget_set_overflow(GTK_WIDGET(self), GTK_OVERFLOW_HIDDEN);
  self->hscrollPolicy = GTK_SCROLL_MINIMUM;
  self->vscrollPolicy = GTK_SCROLL_MINIMUM;
}

// ---- The list ----------------------------------------------------------------------------------------

ZRVListViewPtr ZRVListView::make() { return platform::make<ZRVListView>(); }

ZRVListView::ZRVListView() {
  GtkWidget* widget = GTK_WIDGET(g_object_new(zrv_list_widget_get_type(), nullptr));
  view_ = platform::View::forWidget(widget);
  ZrvListWidget* self = listWidget(widget);
  self->owner = this;
  zrv_list_widget_set_adjustment(self, &self->hadjustment, nullptr);
  zrv_list_widget_set_adjustment(self, &self->vadjustment, nullptr);
  // Page Up and Down, Home and End that the focused control leaves: before the scrolled window's
  // own bindings, which would scroll and leave the focus behind.
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                                  gpointer) -> gboolean {
                     GtkWidget* list = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
                     return ZRVListView::Glue::pageKey(listWidget(list), keyval, state);
                   }),
                   nullptr);
  gtk_widget_add_controller(widget, keys);
}

ZRVListView::~ZRVListView() {
  if (animation_) animation_->cancel();
  if (vadjustment_ && valueHandler_) g_signal_handler_disconnect(vadjustment_, valueHandler_);
  if (vadjustment_) g_object_unref(vadjustment_);
  listWidget(view_->widget())->owner = nullptr;
}

void ZRVListView::setDataSource(std::weak_ptr<ZRVListDataSource> dataSource) { dataSource_ = std::move(dataSource); }

void ZRVListView::registerItem(const std::string& identifier, ItemFactory factory) {
  factories_[identifier] = std::move(factory);
}

ZRVListItemPtr ZRVListView::makeItem(const std::string& identifier, ZRVIndexPath) {
  auto& pool = pool_[identifier];
  if (!pool.empty()) {
    ZRVListItemPtr item = std::move(pool.back());
    pool.pop_back();
    item->prepareForReuse();
    return item;
  }
  auto factory = factories_.find(identifier);
  if (factory == factories_.end() || !factory->second) {
    ZORVEL_DIAGNOSTIC_ERROR(platform::format("The list has no item registered as \"%s\"", identifier.c_str()));
    return nullptr;
  }
  ZRVListItemPtr item = factory->second();
  if (!item || !item->view()) {
    ZORVEL_DIAGNOSTIC_ERROR(
        platform::format("The item factory of \"%s\" made no item with a view", identifier.c_str()));
    return nullptr;
  }
  item->reuseIdentifier_ = identifier;
  GtkWidget* widget = item->view()->widget();
  gtk_widget_set_child_visible(widget, FALSE);
  gtk_widget_set_parent(widget, view_->widget());
  return item;
}

ZRVListItemPtr ZRVListView::makeHeader(const std::string& identifier, std::size_t section) {
  return makeItem(identifier, ZRVIndexPath{section, 0});
}

std::size_t ZRVListView::numberOfSections() const { return sections_.size(); }

std::size_t ZRVListView::numberOfItemsInSection(std::size_t section) const {
  return section < sections_.size() ? sections_[section].rows.size() : 0;
}

std::string ZRVListView::identifierAt(ZRVIndexPath ip) const {
  if (ip.section >= sections_.size() || ip.item >= sections_[ip.section].rows.size()) return {};
  return sections_[ip.section].rows[ip.item]->identifier;
}

double ZRVListView::heightAt(ZRVIndexPath ip) const {
  if (ip.section >= sections_.size() || ip.item >= sections_[ip.section].rows.size()) return 0;
  return sections_[ip.section].rows[ip.item]->height;
}

std::optional<platform::Rect> ZRVListView::frameForItem(ZRVIndexPath ip) const {
  if (ip.section >= sections_.size() || ip.item >= sections_[ip.section].rows.size()) return std::nullopt;
  const Row& row = *sections_[ip.section].rows[ip.item];
  return platform::Rect{{0, row.y}, {itemWidth(), row.height}};
}

double ZRVListView::itemWidth() const { return width_; }

void ZRVListView::loadRow(Row& row, ZRVIndexPath ip) {
  auto dataSource = dataSource_.lock();
  row.identifier = dataSource ? dataSource->itemIdentifier(*this, ip) : std::string();
  row.height = dataSource ? std::max(0.0, dataSource->itemHeight(*this, ip)) : 0;
  row.needsLoad = false;
}

void ZRVListView::layoutRows() {
  auto dataSource = dataSource_.lock();
  double y = 0;
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    Section& section = sections_[s];
    section.headerHeight = dataSource ? std::max(0.0, dataSource->headerHeight(*this, s)) : 0;
    section.headerY = y;
    y += section.headerHeight;
    for (auto& row : section.rows) {
      row->y = y;
      y += row->height + kLineSpacing;
    }
  }
  contentHeight_ = y;
}

void ZRVListView::poolItem(const ZRVListItemPtr& item) {
  if (!item) return;
  GtkWidget* widget = item->view()->widget();
  gtk_widget_set_child_visible(widget, FALSE);
  gtk_widget_set_opacity(widget, 1);
  gtk_widget_set_can_target(widget, TRUE);
  pool_[item->reuseIdentifier()].push_back(item);
}

void ZRVListView::showItem(const ZRVListItemPtr& item) {
  std::erase(keptAside_, item);
  GtkWidget* widget = item->view()->widget();
  if (gtk_widget_get_parent(widget) != view_->widget()) {
    if (gtk_widget_get_parent(widget)) gtk_widget_unparent(widget);
    gtk_widget_set_parent(widget, view_->widget());
  }
  // (A kept item may come back from fading out.)
  gtk_widget_set_can_target(widget, TRUE);
  gtk_widget_set_child_visible(widget, TRUE);
}

bool ZRVListView::keeps(const ZRVListItemPtr& item) {
  auto dataSource = dataSource_.lock();
  return item && dataSource && dataSource->keepsItem(*this, *item);
}

void ZRVListView::letGo(const ZRVListItemPtr& item, ZRVIndexPath ip) {
  if (!item) return;
  if (auto dataSource = dataSource_.lock()) dataSource->didEndDisplayingItem(*this, *item, ip);
  if (!keeps(item)) {
    poolItem(item);
    return;
  }
  // Hidden, out of the pool, until the data source hands it out again or lets it go.
  gtk_widget_set_child_visible(item->view()->widget(), FALSE);
  if (std::find(keptAside_.begin(), keptAside_.end(), item) == keptAside_.end()) keptAside_.push_back(item);
}

void ZRVListView::retireItem(const std::shared_ptr<Row>& row, ZRVIndexPath ip) {
  ZRVListItemPtr item = std::move(row->item);
  row->item = nullptr;
  letGo(item, ip);
}

void ZRVListView::finishAnimations() {
  if (auto animation = animation_) animation->finish();
}

void ZRVListView::reloadData() {
  finishAnimations();
  // Kept items go straight to their rows after the reload, shown all along: one hidden on the way
  // loses the keys it holds (GTK moves the window's focus out of a widget that stops being a
  // visible child), and what is typed meanwhile goes nowhere. Those set aside earlier may find
  // their rows again too.
  struct Kept {
    ZRVListItemPtr item;
    std::optional<ZRVIndexPath> shownAt;  // its row before the reload (none: it was set aside)
  };
  std::vector<Kept> kept;
  for (const ZRVListItemPtr& item : keptAside_) kept.push_back({item, std::nullopt});
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    Section& section = sections_[s];
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const auto& row = section.rows[i];
      if (row->item && keeps(row->item))
        kept.push_back({std::exchange(row->item, nullptr), ZRVIndexPath{s, i}});
      else
        retireItem(row, {s, i});
    }
    poolItem(section.header);
    section.header = nullptr;
  }
  sections_.clear();
  auto dataSource = dataSource_.lock();
  if (dataSource) {
    const std::size_t count = dataSource->numberOfSections(*this);
    sections_.resize(count);
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t rows = dataSource->numberOfItemsInSection(*this, s);
      sections_[s].rows.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        auto row = std::make_shared<Row>();
        loadRow(*row, {s, i});
        sections_[s].rows.push_back(std::move(row));
      }
    }
  }
  layoutRows();
  for (auto& section : sections_) {
    section.headerFromY = section.headerY;
    for (auto& row : section.rows) row->fromY = row->y;
  }
  for (Kept& k : kept) {
    std::optional<ZRVIndexPath> at = dataSource ? dataSource->rowOfKeptItem(*this, *k.item) : std::nullopt;
    Row* row = at && at->section < sections_.size() && at->item < sections_[at->section].rows.size()
                   ? sections_[at->section].rows[at->item].get()
                   : nullptr;
    if (row && !row->item && row->identifier == k.item->reuseIdentifier()) {
      row->item = k.item;
      showItem(k.item);
    } else if (k.shownAt) {
      letGo(k.item, *k.shownAt);
    }
  }
  progress_ = 1;
  updateVisibleItems();
  gtk_widget_queue_resize(view_->widget());
}

std::optional<std::vector<ZRVListView::Section>> ZRVListView::applyBatch(const ZRVListBatch& batch) {
  const std::vector<Section>& old = sections_;
  auto exists = [&old](ZRVIndexPath ip) { return ip.section < old.size() && ip.item < old[ip.section].rows.size(); };
  for (std::size_t s : batch.deletedSections_)
    if (s >= old.size()) return std::nullopt;
  for (const auto& ip : batch.deletedItems_)
    if (!exists(ip)) return std::nullopt;
  for (const auto& ip : batch.reloadedItems_)
    if (!exists(ip)) return std::nullopt;
  std::set<ZRVIndexPath> moveSources;
  for (const auto& [from, to] : batch.moves_) {
    if (!exists(from) || !moveSources.insert(from).second) return std::nullopt;
  }

  // The sections that stay, without the rows that leave them.
  std::vector<Section> survivors;
  for (std::size_t s = 0; s < old.size(); ++s) {
    if (batch.deletedSections_.count(s)) continue;
    Section section;
    section.header = old[s].header;
    section.headerY = old[s].headerY;
    for (std::size_t i = 0; i < old[s].rows.size(); ++i) {
      const ZRVIndexPath ip{s, i};
      if (batch.deletedItems_.count(ip) || moveSources.count(ip)) continue;
      section.rows.push_back(old[s].rows[i]);
    }
    survivors.push_back(std::move(section));
  }
  const std::size_t newCount = survivors.size() + batch.insertedSections_.size();
  std::vector<Section> result;
  result.reserve(newCount);
  std::size_t next = 0;
  for (std::size_t n = 0; n < newCount; ++n) {
    if (batch.insertedSections_.count(n)) {
      result.emplace_back();
      result.back().headerAppearing = true;
    } else {
      result.push_back(std::move(survivors[next++]));
    }
  }
  if (next != survivors.size()) return std::nullopt;  // an inserted section beyond the end

  // Rows arriving, in ascending order of their new positions.
  std::map<ZRVIndexPath, std::shared_ptr<Row>> arrivals;
  for (const auto& ip : batch.insertedItems_) {
    auto row = std::make_shared<Row>();
    row->appearing = true;
    arrivals[ip] = std::move(row);
  }
  for (const auto& [from, to] : batch.moves_) {
    if (!arrivals.emplace(to, old[from.section].rows[from.item]).second) return std::nullopt;
  }
  for (auto& [ip, row] : arrivals) {
    if (ip.section >= result.size() || ip.item > result[ip.section].rows.size()) return std::nullopt;
    auto& rows = result[ip.section].rows;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(ip.item), row);
  }

  // The result must be what the data source now has.
  auto dataSource = dataSource_.lock();
  if (!dataSource || dataSource->numberOfSections(*this) != result.size()) return std::nullopt;
  for (std::size_t s = 0; s < result.size(); ++s)
    if (dataSource->numberOfItemsInSection(*this, s) != result[s].rows.size()) return std::nullopt;
  return result;
}

void ZRVListView::performBatchUpdates(const std::function<void(ZRVListBatch&)>& updates,
                                      std::function<void(bool)> completion) {
  finishAnimations();
  ZRVListBatch batch;
  if (updates) updates(batch);
  std::optional<std::vector<Section>> result = applyBatch(batch);
  if (!result) {
    ZORVEL_DIAGNOSTIC_ERROR(
        "The list's batch update does not match its data source (positions that do not exist, or counts that "
        "differ afterwards); the list reloads its data instead");
    reloadData();
    if (completion) platform::DispatchQueue::main()->async([completion] { completion(false); });
    return;
  }

  // Side effects, now that the batch holds: items of rows that leave fade out where they are;
  // reloaded and moved rows give their items back and are asked for again.
  const std::vector<Section>& old = sections_;
  disappearing_.clear();
  // An item fading out is no longer in the list: the pointer goes through it to what lies under it
  // (the row arriving in its place, which it may lie over: an item from the pool keeps its place
  // among the list's children), and a click that would have given it the keys lost them as it went.
  auto fadeOut = [this](ZRVListItemPtr item, ZRVIndexPath ip, double y, double height) {
    gtk_widget_set_can_target(item->view()->widget(), FALSE);
    disappearing_.push_back({std::move(item), ip, y, height});
  };
  auto leave = [&fadeOut](const std::shared_ptr<Row>& row, ZRVIndexPath ip) {
    if (!row->item) return;
    fadeOut(std::exchange(row->item, nullptr), ip, row->y, row->height);
  };
  for (std::size_t s = 0; s < old.size(); ++s) {
    const bool sectionGoes = batch.deletedSections_.count(s) != 0;
    if (sectionGoes && old[s].header) fadeOut(old[s].header, {s, 0}, old[s].headerY, old[s].headerHeight);
    for (std::size_t i = 0; i < old[s].rows.size(); ++i) {
      const ZRVIndexPath ip{s, i};
      if (sectionGoes || batch.deletedItems_.count(ip)) leave(old[s].rows[i], ip);
    }
  }
  // (An item its data source keeps stays with its row: only the row's kind and height are asked for
  // again.)
  for (const auto& ip : batch.reloadedItems_) {
    if (batch.deletedSections_.count(ip.section) || batch.deletedItems_.count(ip)) continue;
    const auto& row = old[ip.section].rows[ip.item];
    if (!keeps(row->item)) retireItem(row, ip);
    row->needsLoad = true;
  }
  for (const auto& [from, to] : batch.moves_) {
    const auto& row = old[from.section].rows[from.item];
    if (!keeps(row->item)) retireItem(row, from);
    row->needsLoad = true;
  }

  sections_ = std::move(*result);
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    Section& section = sections_[s];
    section.headerFromY = section.headerY;
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const auto& row = section.rows[i];
      if (row->needsLoad) {
        loadRow(*row, {s, i});
        // A kept item whose row became another kind goes.
        if (row->item && row->item->reuseIdentifier() != row->identifier) retireItem(row, {s, i});
      }
      row->fromY = row->y;
    }
  }
  layoutRows();
  for (auto& section : sections_) {
    if (section.headerAppearing) section.headerFromY = section.headerY;
    for (auto& row : section.rows)
      if (row->appearing) row->fromY = row->y;
  }
  // A header that stays where it was drawn slides too; one whose section is new fades in.
  progress_ = 0;
  gtk_widget_queue_resize(view_->widget());

  // Without animations the list steps to its end at once, inside animate(), and binds the rows of
  // the end only; otherwise the rows in sight at the start get their items now.
  std::weak_ptr<ZRVListView> weak = std::static_pointer_cast<ZRVListView>(shared_from_this());
  animation_ = ZRVAnimator::animate(
      view_->widget(), kAnimationDuration,
      [weak](double progress) {
        if (auto self = weak.lock()) {
          self->progress_ = progress;
          self->updateItems(true);
        }
      },
      [weak, completion = std::move(completion)](bool finished) {
        if (auto self = weak.lock()) {
          self->animation_ = nullptr;
          self->progress_ = 1;
          std::vector<Disappearing> gone = std::move(self->disappearing_);
          self->disappearing_.clear();
          for (auto& d : gone) self->letGo(d.item, d.indexPath);
          for (auto& section : self->sections_) {
            section.headerAppearing = false;
            for (auto& row : section.rows) row->appearing = false;
          }
          self->updateItems(true);
          gtk_widget_queue_allocate(self->view_->widget());
        }
        if (completion) completion(finished);
      });
  if (progress_ < 1) updateItems(true);
}

void ZRVListView::updateVisibleItems() { updateItems(false); }

void ZRVListView::updateItems(bool leaveAfterFrame) {
  if (updating_) return;
  updating_ = true;
  auto dataSource = dataSource_.lock();
  const double value = vadjustment_ ? gtk_adjustment_get_value(vadjustment_) : 0;
  const double top = value - kVisibleMargin;
  const double bottom = top + height_ + 2 * kVisibleMargin;
  const bool anyRoom = height_ > 0;
  // While a batch animates, a row is near enough where it was and where it goes; afterwards only
  // where it is.
  const double p = progress_;
  auto visible = [&](double y, double fromY, double height) {
    auto inside = [&](double at) { return at + height >= top && at <= bottom; };
    return anyRoom && (inside(y) || (p < 1 && inside(fromY)));
  };
  // While a batch animates, a row that has no item yet gets one in the frame in which it comes into
  // sight: a batch moves every row on screen, and the rows that will slide in (or only pass through
  // the margin) would otherwise all be bound and laid out for its first frame.
  bool leaving = false;
  auto due = [&](double y, double fromY, double height) {
    if (p >= 1) return true;
    const double at = fromY + (y - fromY) * p;
    return at + height > value && at < value + height_;
  };
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    Section& section = sections_[s];
    const bool headerShown =
        section.headerHeight > 0 && visible(section.headerY, section.headerFromY, section.headerHeight);
    if (headerShown && !section.header && dataSource &&
        due(section.headerY, section.headerFromY, section.headerHeight)) {
      section.header = dataSource->headerForSection(*this, s);
      if (section.header) showItem(section.header);
    } else if (!headerShown && section.header && leaveAfterFrame) {
      leaving = true;
    } else if (!headerShown && section.header) {
      poolItem(section.header);
      section.header = nullptr;
    }
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const auto& row = section.rows[i];
      const bool shown = visible(row->y, row->fromY, row->height);
      if (shown && !row->item && dataSource && due(row->y, row->fromY, row->height)) {
        row->item = dataSource->itemForIndexPath(*this, {s, i});
        if (row->item) showItem(row->item);
      } else if (!shown && row->item && !keeps(row->item)) {
        // (A kept item stays, laid out where its row is, out of sight.)
        if (leaveAfterFrame)
          leaving = true;
        else
          retireItem(row, {s, i});
      }
    }
  }
  // Items set aside while kept go to the pool once their data source lets go of them.
  std::erase_if(keptAside_, [this](const ZRVListItemPtr& item) {
    if (keeps(item)) return false;
    poolItem(item);
    return true;
  });
  updating_ = false;
  gtk_widget_queue_allocate(view_->widget());
  // Items that left sight during a batch go to the pool once the main loop is idle, after the
  // frame: until then they lie outside the list, where nothing draws them.
  if (leaving && !leavingScheduled_) {
    leavingScheduled_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<ZRVListView>*>(data)->lock()) {
            self->leavingScheduled_ = false;
            self->updateVisibleItems();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ZRVListView>(std::static_pointer_cast<ZRVListView>(shared_from_this())),
        [](gpointer data) { delete static_cast<std::weak_ptr<ZRVListView>*>(data); });
  }
}

std::vector<ZRVListItemPtr> ZRVListView::visibleItems() const {
  std::vector<ZRVListItemPtr> items;
  for (const auto& section : sections_)
    for (const auto& row : section.rows)
      if (row->item) items.push_back(row->item);
  return items;
}

ZRVListItemPtr ZRVListView::itemAtIndexPath(ZRVIndexPath ip) const {
  if (ip.section >= sections_.size() || ip.item >= sections_[ip.section].rows.size()) return nullptr;
  return sections_[ip.section].rows[ip.item]->item;
}

std::optional<ZRVIndexPath> ZRVListView::indexPathForItem(const ZRVListItem& item) const {
  for (std::size_t s = 0; s < sections_.size(); ++s)
    for (std::size_t i = 0; i < sections_[s].rows.size(); ++i)
      if (sections_[s].rows[i]->item.get() == &item) return ZRVIndexPath{s, i};
  return std::nullopt;
}

ZRVListItemPtr ZRVListView::headerForSection(std::size_t section) const {
  return section < sections_.size() ? sections_[section].header : nullptr;
}

void ZRVListView::scrollToItem(ZRVIndexPath ip) {
  auto frame = frameForItem(ip);
  if (!frame || !vadjustment_) return;
  const double maxValue = std::max(0.0, contentHeight_ - height_);
  scrollTo(std::clamp(frame->origin.y, 0.0, maxValue));
}

void ZRVListView::scrollTo(double value) {
  // The adjustment learns the content's height at the next allocation; a value past its old end
  // would be cut back to that end, so it is told now.
  const double upper = std::max<double>(contentHeight_, height_);
  if (gtk_adjustment_get_upper(vadjustment_) < upper) gtk_adjustment_set_upper(vadjustment_, upper);
  gtk_adjustment_set_value(vadjustment_, value);
}

void ZRVListView::scrollItemToVisible(ZRVIndexPath ip) {
  auto frame = frameForItem(ip);
  if (!frame || !vadjustment_) return;
  const double top = gtk_adjustment_get_value(vadjustment_);
  const double rowTop = frame->origin.y;
  const double rowBottom = rowTop + frame->size.height;
  double value = top;
  if (frame->size.height > height_ || rowTop < top)
    value = rowTop;
  else if (rowBottom > top + height_)
    value = rowBottom - height_;
  const double maxValue = std::max(0.0, contentHeight_ - height_);
  value = std::clamp(value, 0.0, maxValue);
  if (value != top) scrollTo(value);
}

void ZRVListView::setAdjustment(GtkAdjustment* adjustment) {
  if (vadjustment_ == adjustment) return;
  if (vadjustment_) {
    if (valueHandler_) g_signal_handler_disconnect(vadjustment_, valueHandler_);
    g_object_unref(vadjustment_);
  }
  vadjustment_ = GTK_ADJUSTMENT(g_object_ref(adjustment));
  valueHandler_ =
      g_signal_connect_swapped(adjustment, "value-changed",
                               G_CALLBACK(+[](gpointer data) { static_cast<ZRVListView*>(data)->scrolled(); }), this);
}

void ZRVListView::scrolled() { updateVisibleItems(); }

void ZRVListView::allocate(int width, int height) {
  const bool resized = width != width_ || height != height_;
  width_ = width;
  height_ = height;
  ZrvListWidget* self = listWidget(view_->widget());
  if (self->hadjustment) gtk_adjustment_configure(self->hadjustment, 0, 0, width, width * 0.1, width * 0.9, width);
  if (vadjustment_) {
    const double upper = std::max<double>(contentHeight_, height);
    const double value = std::clamp(gtk_adjustment_get_value(vadjustment_), 0.0, upper - height);
    g_signal_handler_block(vadjustment_, valueHandler_);
    gtk_adjustment_configure(vadjustment_, value, 0, upper, height * 0.1, height * 0.9, height);
    g_signal_handler_unblock(vadjustment_, valueHandler_);
  }
  if (resized) {
    // New rows may have come into view: their items are made outside the allocation.
    std::weak_ptr<ZRVListView> weak = std::static_pointer_cast<ZRVListView>(shared_from_this());
    platform::DispatchQueue::main()->async([weak] {
      if (auto list = weak.lock()) list->updateVisibleItems();
    });
  }
  const double p = progress_;
  for (const auto& section : sections_) {
    if (section.header) {
      placeItem(section.header, section.headerFromY + (section.headerY - section.headerFromY) * p, section.headerHeight,
                section.headerAppearing ? p : 1);
    }
    for (const auto& row : section.rows) {
      if (row->item) placeRow(*row);
    }
  }
  for (const auto& d : disappearing_) placeItem(d.item, d.y, d.height, 1 - p);
}

void ZRVListView::placeItem(const ZRVListItemPtr& item, double y, double height, double opacity) {
  GtkWidget* child = item->view()->widget();
  const double offset = vadjustment_ ? gtk_adjustment_get_value(vadjustment_) : 0;
  int minimum = 0, natural = 0;
  gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, width_, &minimum, &natural, nullptr, nullptr);
  GtkAllocation rect{0, static_cast<int>(std::lround(y - offset)), width_, static_cast<int>(std::lround(height))};
  gtk_widget_set_opacity(child, opacity);
  gtk_widget_size_allocate(child, &rect, -1);
}

void ZRVListView::placeRow(const Row& row) {
  placeItem(row.item, row.fromY + (row.y - row.fromY) * progress_, row.height, row.appearing ? progress_ : 1);
}

// ---- The focus -------------------------------------------------------------------------------------

std::optional<ZRVIndexPath> ZRVListView::rowOfFocus() const {
  GtkWidget* focused = gtk_widget_get_focus_child(view_->widget());
  if (!focused) return std::nullopt;
  for (std::size_t s = 0; s < sections_.size(); ++s)
    for (std::size_t i = 0; i < sections_[s].rows.size(); ++i) {
      const auto& item = sections_[s].rows[i]->item;
      if (item && item->view()->widget() == focused) return ZRVIndexPath{s, i};
    }
  return std::nullopt;
}

std::optional<ZRVIndexPath> ZRVListView::neighbourRow(std::optional<ZRVIndexPath> from, bool forward) const {
  if (forward) {
    std::size_t s = from ? from->section : 0;
    std::size_t i = from ? from->item + 1 : 0;
    for (; s < sections_.size(); ++s, i = 0)
      if (i < sections_[s].rows.size()) return ZRVIndexPath{s, i};
    return std::nullopt;
  }
  if (from && from->item > 0) return ZRVIndexPath{from->section, from->item - 1};
  for (std::size_t s = from ? from->section : sections_.size(); s > 0; --s)
    if (!sections_[s - 1].rows.empty()) return ZRVIndexPath{s - 1, sections_[s - 1].rows.size() - 1};
  return std::nullopt;
}

bool ZRVListView::focusRow(ZRVIndexPath ip, GtkDirectionType direction) {
  auto dataSource = dataSource_.lock();
  if (!dataSource || !dataSource->canFocusItem(*this, ip)) return false;
  Row& row = *sections_[ip.section].rows[ip.item];
  if (!row.item) {
    row.item = dataSource->itemForIndexPath(*this, ip);
    if (!row.item) return false;
    showItem(row.item);
  }
  // Laid out where it is, so that the item's controls can be ordered by their places.
  placeRow(row);
  if (!gtk_widget_child_focus(row.item->view()->widget(), direction)) return false;
  scrollFocusToVisible(ip);
  return true;
}

void ZRVListView::scrollFocusToVisible(ZRVIndexPath ip) {
  const Row& row = *sections_[ip.section].rows[ip.item];
  if (!vadjustment_ || !row.item) return;
  if (row.height <= height_) {
    scrollItemToVisible(ip);
    return;
  }
  // A row taller than the list: the focused control is shown.
  GtkRoot* root = gtk_widget_get_root(view_->widget());
  GtkWidget* focused = root ? gtk_root_get_focus(root) : nullptr;
  graphene_rect_t bounds;
  if (!focused || !gtk_widget_compute_bounds(focused, row.item->view()->widget(), &bounds)) return;
  const double top = row.y + bounds.origin.y;
  const double bottom = top + bounds.size.height;
  const double value = gtk_adjustment_get_value(vadjustment_);
  const double maxValue = std::max(0.0, contentHeight_ - height_);
  if (top < value)
    scrollTo(std::clamp(top, 0.0, maxValue));
  else if (bottom > value + height_)
    scrollTo(std::clamp(bottom - height_, 0.0, maxValue));
}

bool ZRVListView::moveFocus(GtkDirectionType direction) {
  const bool forward = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_DOWN;
  const bool backward = direction == GTK_DIR_TAB_BACKWARD || direction == GTK_DIR_UP;
  std::optional<ZRVIndexPath> from = rowOfFocus();
  // Within the focused item first.
  if (GtkWidget* focused = gtk_widget_get_focus_child(view_->widget()))
    if (gtk_widget_child_focus(focused, direction)) return true;
  // Left and right stay in their row; a walk leaves the list after its last row (or before its first).
  if (!forward && !backward) return false;
  bool moved = false;
  for (auto next = neighbourRow(from, forward); next; next = neighbourRow(next, forward))
    if ((moved = focusRow(*next, direction))) break;
  // Items made for rows that took no focus go again, unless they are in sight.
  updateVisibleItems();
  return moved;
}

bool ZRVListView::pageKeyPressed(guint keyval, GdkModifierType state) {
  if (state & (GDK_SHIFT_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
  const bool control = state & GDK_CONTROL_MASK;
  enum class Key { Home, End, PageUp, PageDown } key;
  switch (keyval) {
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      key = Key::Home;
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      key = Key::End;
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      if (control) return false;
      key = Key::PageUp;
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      if (control) return false;
      key = Key::PageDown;
      break;
    default:
      return false;
  }
  if (!vadjustment_ || height_ <= 0 || !neighbourRow(std::nullopt, true)) return false;
  const double value = gtk_adjustment_get_value(vadjustment_);
  const double maxValue = std::max(0.0, contentHeight_ - height_);
  const double page = gtk_adjustment_get_page_increment(vadjustment_) > 0
                          ? gtk_adjustment_get_page_increment(vadjustment_)
                          : height_ * 0.9;
  // Where the view goes, and whether the focus goes to the last row in it (else the first).
  double target = value;
  bool last = false;
  switch (key) {
    case Key::Home:
      target = 0;
      break;
    case Key::End:
      target = maxValue;
      last = true;
      break;
    case Key::PageUp:
      target = std::max(0.0, value - page);
      break;
    case Key::PageDown:
      last = value >= maxValue - 0.5;
      target = std::min(maxValue, value + page);
      break;
  }
  if (target != value) scrollTo(target);
  // The rows in view: those that begin in it (from the first, or from the last), then one that
  // began above it.
  const double top = target - 0.5;
  const double bottom = target + height_ + 0.5;
  std::vector<ZRVIndexPath> inView;
  std::optional<ZRVIndexPath> above;
  for (std::size_t s = 0; s < sections_.size(); ++s)
    for (std::size_t i = 0; i < sections_[s].rows.size(); ++i) {
      const Row& row = *sections_[s].rows[i];
      if (row.y >= top && row.y < bottom)
        inView.push_back({s, i});
      else if (row.y < top && row.y + row.height > top)
        above = ZRVIndexPath{s, i};
    }
  if (last) std::reverse(inView.begin(), inView.end());
  if (above) inView.push_back(*above);
  GtkRoot* root = gtk_widget_get_root(view_->widget());
  for (const auto& ip : inView) {
    // A row that has the focus already gives it to its first control.
    const auto& item = sections_[ip.section].rows[ip.item]->item;
    GtkWidget* focused = root ? gtk_root_get_focus(root) : nullptr;
    const bool inRow = item && focused && gtk_widget_is_ancestor(focused, item->view()->widget());
    if (inRow) gtk_root_set_focus(root, nullptr);
    if (focusRow(ip, GTK_DIR_TAB_FORWARD)) break;
    if (inRow) gtk_root_set_focus(root, focused);
  }
  updateVisibleItems();
  return true;
}
