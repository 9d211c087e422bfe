/*
 * Binds an archived event's list item: its name, its date and the span from its creation to its
 * date, in the archived colours, with no counter. viewDidLoad runs the base load first and then
 * colours the labels and reserves room for the extra buttons. extraControlsShow adds a reverse
 * fade of the waited view to the base fade of the buttons. waitedLStringForEvent builds the span
 * in steps of days, hours, minutes, then seconds.
 */
#include "app/ui/ZRVMainArchivedCollectionViewItem.h"

#include <algorithm>

#include "app/DateUtilities.h"
#include "app/ui/ZRVMainViewColors.h"
#include "app/ui/ZRVStyleKit.h"
#include "platform/runtime/format.h"

void ZRVMainArchivedCollectionViewItem::viewDidLoad() {
  // The base load fills the outlets; before it, outlet() answers nullptr.
  ZRVMainCollectionViewItem::viewDidLoad();
  for (const char* id : {"nameLabel", "dateLabel", "waitedLabel"})
    ZRVMainViewColors::setLabelTextColor(outlet(id), ZRVStyleKit::mainArchivedItemLabelsColor());
  ZRVMainViewColors::setLabelTextColor(outlet("daysLabel"), ZRVStyleKit::mainArchivedItemLabelsAltColor());
  // The waited time keeps the room the extra buttons take when they show (with every button
  // shown, as they are now), so the name and date never reach under them.
  GtkWidget* controls = outlet("extraControlsView");
  GtkWidget* waited = outlet("waitedView");
  GtkWidget* content = outlet("contentView");
  if (controls && waited && content) {
    int natural = 0;
    gtk_widget_measure(controls, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    // Controls 90 wide with end margin 8, content end margin 12: room 86; a negative room becomes
    // 0.
    const int room = natural + gtk_widget_get_margin_end(controls) - gtk_widget_get_margin_end(content);
    gtk_widget_set_size_request(waited, std::max(room, 0), -1);
  }
}

void ZRVMainArchivedCollectionViewItem::updateWithEvent(const std::shared_ptr<ZRVEvent>& event,
                                                        const std::shared_ptr<ZRVMainTimer>&) {
  event_ = event;
  // The timer is ignored and no tick subscription is made: the labels change only when the item is
  // bound again.
  counter_ = nullptr;
  setLabelText("nameLabel", event && event->name() ? *event->name() : std::string());
  setLabelText("dateLabel", event && event->date() ? dateLabelText(*event->date()) : std::string());
  setLabelText("daysLabel", event && event->date() ? waitedLStringForEvent(*event) : std::string());
  if (GtkWidget* link = outlet("linkButton")) gtk_widget_set_visible(link, event && event->link().has_value());
}

void ZRVMainArchivedCollectionViewItem::extraControlsShow(bool show, bool animated) {
  ZRVMainCollectionViewItem::extraControlsShow(show, animated);
  // The buttons take the place of "waited …" while they are shown: the row is too short for both.
  if (waitedAnimation_) waitedAnimation_->cancel();
  if (GtkWidget* waited = outlet("waitedView"))
    waitedAnimation_ = fade({waited}, show ? 0 : 1, animated, kExtraControlsDuration);
}

std::string ZRVMainArchivedCollectionViewItem::waitedLStringForEvent(const ZRVEvent& event) {
  const auto created = event.createdAt();
  const auto date = event.date();
  if (!created || !date) return {};
  using namespace DateUtilities;
  // Each smaller unit is counted from the date left after adding the larger ones, so the parts sum
  // to the span. If adding the days gives no date, the hours are counted from the creation.
  const std::int64_t days = daysBeforeDate(*created, *date);
  const platform::Date d1 = dateByAddingDays(*created, days).value_or(*created);
  const std::int64_t hours = hoursBeforeDate(d1, *date);
  const platform::Date d2 = dateByAddingHours(d1, hours);
  const std::int64_t minutes = minutesBeforeDate(d2, *date);
  const platform::Date d3 = dateByAddingMinutes(d2, minutes);
  // The cast drops any fraction of a second.
  const auto seconds = static_cast<std::int64_t>(date->timeIntervalSince(d3));
  std::string text;
  // A part that is 0 or negative is left out, and each part carries a leading space.
  if (days > 0) text += platform::format(" %lldd", static_cast<long long>(days));
  if (hours > 0) text += platform::format(" %lldh", static_cast<long long>(hours));
  if (minutes > 0) text += platform::format(" %lldm", static_cast<long long>(minutes));
  if (seconds > 0) text += platform::format(" %llds", static_cast<long long>(seconds));
  return text;
}
