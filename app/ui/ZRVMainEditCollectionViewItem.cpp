#include "app/ui/ZRVMainEditCollectionViewItem.h"

#include <utility>

#include "app/ZRVClock.h"

namespace {

using WeakEditItem = std::weak_ptr<ZRVMainEditCollectionViewItem>;

}  // namespace

std::shared_ptr<ZRVMainEditCollectionViewItem> ZRVMainEditCollectionViewItem::makeWithEditor(
    ZRVDatabaseManager::Ptr databaseManager) {
  auto item = platform::make<ZRVMainEditCollectionViewItem>();
  item->databaseManager_ = std::move(databaseManager);
  item->viewDidLoad();
  if (!item->view()) return nullptr;
  return item;
}

void ZRVMainEditCollectionViewItem::viewDidLoad() {
  if (!databaseManager_) {
    ZRVMainCollectionViewItem::viewDidLoad();
    return;
  }
  editor_ = ZRVMainEditEventController::create(databaseManager_);
  if (!editor_) return;
  GtkWidget* root = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(root), editor_->view());
  setView(platform::View::forWidget(root));

  WeakEditItem weak = std::static_pointer_cast<ZRVMainEditCollectionViewItem>(shared_from_this());
  editor_->setEditingDelegate(
      [weak](ZRVMainEditEventController&, ZRVMainEditAction action, const std::shared_ptr<ZRVEvent>& event) {
        auto item = weak.lock();
        if (!item) return;
        if (auto delegate = item->editingDelegate_.lock())
          delegate->editCollectionViewItemDidAction(*item, action, event);
      });
  // The row grows and shrinks with the messages under the editor's fields.
  editor_->setPreferredHeightDidChange([weak] {
    if (auto item = weak.lock()) item->sendHeightChange();
  });
  // Typing goes to the name as soon as the item is on screen once bound; an item shown again (its
  // list set it aside a moment) leaves the focus where it is.
  g_signal_connect_data(
      root, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto item = static_cast<WeakEditItem*>(data)->lock();
        if (item && item->editor_ && std::exchange(item->focusOnAppearing_, false)) item->editor_->giveKeysToName();
      }),
      new WeakEditItem(weak), [](gpointer data, GClosure*) { delete static_cast<WeakEditItem*>(data); },
      GConnectFlags(0));
}

void ZRVMainEditCollectionViewItem::updateWithEvent(const std::shared_ptr<ZRVEvent>& event,
                                                    const std::shared_ptr<ZRVMainTimer>& timer) {
  ZRVMainCollectionViewItem::updateWithEvent(event, timer);
  if (editor_) {
    if (event) {
      editor_->updateWithEvent(*event);
      // What an editor on this event held when the panel closed or Zorvel quit comes back.
      if (auto draft = databaseManager_->draftForEvent(*event)) editor_->restoreDraft(*draft);
    }
    focusOnAppearing_ = true;
    return;
  }
  setLabelText("nameLabel", event && event->name() ? *event->name() : std::string());
}

void ZRVMainEditCollectionViewItem::updateCounterLabels() {
  if (editor_ && editor_->event()) editor_->updateCounterWithCurrentDate(ZRVClock::now());
}

void ZRVMainEditCollectionViewItem::prepareForReuse() {
  if (editor_) editor_->prepareForReuse();
}
