#pragma once

// ZRVMainTinyCollectionViewItem: the list item of an active event with more than 60 days left:
// its name and skin picture (no date) and one counter: the whole counter years left with the
// caption "YEARS" and a plus sign while at least one year is left, else the days with "DAYS".
// Row height 45. The item's buttons, shown under the pointer, lie over the countdown, which a
// year's count makes wider than their plate: the countdown goes as they begin to fade in, and fades
// back in (kCountdownReturnDuration) once they have faded out, so their plate, half drawn or whole,
// always stands over a blank, never beside a stray digit.
//
// Threads: main thread only.

#include <optional>

#include "app/ui/ZRVMainCollectionViewItem.h"

class ZRVMainTinyCollectionViewItem : public ZRVMainCollectionViewItem {
  ZORVEL_CLASS(ZRVMainTinyCollectionViewItem, ZRVMainCollectionViewItem)

 public:
  static std::optional<double> height() { return 45; }
  // How long the countdown takes to come back once the buttons have gone.
  static constexpr double kCountdownReturnDuration = 0.25;

  void updateWithEvent(const std::shared_ptr<ZRVEvent>& event, const std::shared_ptr<ZRVMainTimer>& timer) override;
  void updateCounterLabels() override;
  // Shows the years (with the plus sign) or the days.
  void updateLabelsWithYears(bool years);
  // The buttons fade in or out; the countdown goes before them and comes back after them.
  void extraControlsShow(bool show, bool animated) override;

 private:
  ZRVMainTinyCollectionViewItem() : ZRVMainCollectionViewItem(ZRVMainTinyItemIdentifier, true) {}

  ZRVAnimationPtr countdownAnimation_;
};
