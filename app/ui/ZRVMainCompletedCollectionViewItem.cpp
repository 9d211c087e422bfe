/*
 * The completed kind of event row. On top of the base binding, it fills the name, date and skin
 * into its animated skin view. It replays a stars particle effect each time the row is mapped. It
 * adds an archive button that fades with the other extra buttons and sends the archive action to
 * the delegate. The effects are fired or stopped through the skin outlet, and nothing happens when
 * that outlet yields no stars view.
 */
#include "app/ui/ZRVMainCompletedCollectionViewItem.h"

#include "app/ui/ZRVParticlesStarsImageView.h"

void ZRVMainCompletedCollectionViewItem::viewDidLoad() {
  ZRVMainCollectionViewItem::viewDidLoad();
  // The particles play each time the item appears.
  g_signal_connect_data(
      view()->widget(), "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        // The closure holds only a weak pointer, so a map after the item has ended does nothing;
        // the closure's destroy notify frees that pointer.
        auto item = static_cast<std::weak_ptr<ZRVMainCollectionViewItem>*>(data)->lock();
        if (item) std::static_pointer_cast<ZRVMainCompletedCollectionViewItem>(item)->fireEffects();
      }),
      new std::weak_ptr<ZRVMainCollectionViewItem>(weakSelf()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ZRVMainCollectionViewItem>*>(data); },
      GConnectFlags(0));
  // A layout without an archive button gets no handler, and its fades skip it too.
  if (GtkWidget* button = outlet("archiveButton")) {
    std::weak_ptr<ZRVMainCollectionViewItem> weak = weakSelf();
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto item = static_cast<std::weak_ptr<ZRVMainCollectionViewItem>*>(data)->lock();
          if (item) std::static_pointer_cast<ZRVMainCompletedCollectionViewItem>(item)->archiveButtonDidPressed();
        }),
        new std::weak_ptr<ZRVMainCollectionViewItem>(weak),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ZRVMainCollectionViewItem>*>(data); },
        GConnectFlags(0));
  }
}

void ZRVMainCompletedCollectionViewItem::updateWithEvent(const std::shared_ptr<ZRVEvent>& event,
                                                         const std::shared_ptr<ZRVMainTimer>& timer) {
  // The base binding runs first so that the name, date and skin are filled for the newly bound
  // event.
  ZRVMainCollectionViewItem::updateWithEvent(event, timer);
  fillNameDateAndSkin(true, "animatedSkinImageView");
}

void ZRVMainCompletedCollectionViewItem::extraControlsShow(bool show, bool animated) {
  ZRVMainCollectionViewItem::extraControlsShow(show, animated);
  // Cancels a fade still running, so a quick enter and leave leaves only the latest target
  // animating.
  if (archiveAnimation_) archiveAnimation_->cancel();
  if (GtkWidget* button = outlet("archiveButton"))
    archiveAnimation_ = fade({button}, show ? 1 : 0, animated, kExtraControlsDuration);
}

void ZRVMainCompletedCollectionViewItem::archiveButtonDidPressed() {
  // The archive press goes out as a numbered action; the item itself never archives the event.
  sendAction(ZRVMainCollectionViewItemActionArchive);
}

void ZRVMainCompletedCollectionViewItem::fireEffects() {
  if (ZRVParticlesStarsImageView* stars = ZRVParticlesStarsImageView::fromWidget(outlet("animatedSkinImageView")))
    stars->fire();
}

void ZRVMainCompletedCollectionViewItem::pauseEffects() {
  if (ZRVParticlesStarsImageView* stars = ZRVParticlesStarsImageView::fromWidget(outlet("animatedSkinImageView")))
    stars->stop();
}
