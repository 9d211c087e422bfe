#include "app/ui/ZRVMainTinyCollectionViewItem.h"

void ZRVMainTinyCollectionViewItem::updateWithEvent(const std::shared_ptr<ZRVEvent>& event,
                                                    const std::shared_ptr<ZRVMainTimer>& timer) {
  ZRVMainCollectionViewItem::updateWithEvent(event, timer);
  fillNameDateAndSkin(false, "skinImageView");
}

void ZRVMainTinyCollectionViewItem::updateCounterLabels() {
  if (!counter_) return;
  updateLabelsWithYears(counter_->valueForUnitType(ZRVMainItemCounterUnitYears) > 0);
}

void ZRVMainTinyCollectionViewItem::updateLabelsWithYears(bool years) {
  if (!counter_) return;
  setLabelText("daysCounterLabel",
               counter_->stringValueForUnitType(years ? ZRVMainItemCounterUnitYears : ZRVMainItemCounterUnitDays));
  setLabelText("daysYearsLabel", years ? "YEARS" : "DAYS");
  if (GtkWidget* plus = outlet("plusLabel")) gtk_widget_set_visible(plus, years);
}

void ZRVMainTinyCollectionViewItem::extraControlsShow(bool show, bool animated) {
  ZRVMainCollectionViewItem::extraControlsShow(show, animated);
  if (countdownAnimation_) countdownAnimation_->cancel();
  countdownAnimation_ = nullptr;
  GtkWidget* counters = outlet("countersView");
  if (!counters) return;
  // The plate is never drawn beside part of the countdown: a countdown fading while the plate fades
  // the other way showed its first digits left of the half-drawn plate. The plate comes over a
  // blank, and the countdown comes back once the plate has gone.
  if (show || !animated) {
    gtk_widget_set_opacity(counters, show ? 0 : 1);
    return;
  }
  std::weak_ptr<ZRVMainTinyCollectionViewItem> weak =
      std::static_pointer_cast<ZRVMainTinyCollectionViewItem>(shared_from_this());
  countdownAnimation_ = ZRVAnimator::animate(view()->widget(), kExtraControlsDuration, nullptr, [weak](bool finished) {
    auto self = weak.lock();
    if (!self || !finished) return;
    if (GtkWidget* shown = self->outlet("countersView"))
      self->countdownAnimation_ = self->fade({shown}, 1, true, kCountdownReturnDuration);
  });
}
