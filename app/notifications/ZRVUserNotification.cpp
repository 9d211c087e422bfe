/*
 * Builds the notification values the manager schedules: a title cut to a fixed number of
 * characters, a notification filled from an event and a trigger, and a copy that differs from its
 * source only in the delivered flag.
 */
#include "app/notifications/ZRVUserNotification.h"

#include <glib.h>

#include "app/model/ZRVEvent.h"
#include "app/model/ZRVOption.h"
#include "platform/system/crypto.h"

std::string ZRVUserNotification::titleForName(const std::string& name) {
  // Counted in characters, so a cut never splits one; text that is not UTF-8 is kept as it is.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return name;
  if (g_utf8_strlen(name.data(), static_cast<gssize>(name.size())) <= static_cast<glong>(kMaxTitleCharacters))
    return name;
  const glong length = g_utf8_strlen(name.data(), static_cast<gssize>(name.size()));
  const char* startEnd = g_utf8_offset_to_pointer(name.data(), static_cast<glong>(kTitleStartCharacters));
  // With 100 and 69 the end keeps 100 - 69 - 1 = 30 characters; for a 150-character name endStart
  // sits at offset 120, so the title is characters 0–68, "…" and 120–149, 100 in all.
  const char* endStart = g_utf8_offset_to_pointer(
      name.data(), length - static_cast<glong>(kMaxTitleCharacters - kTitleStartCharacters - 1));
  return std::string(name.data(), startEnd) + "…" + std::string(endStart, name.data() + name.size());
}

std::shared_ptr<ZRVUserNotification> ZRVUserNotification::notificationWithEvent(const ZRVEvent& event,
                                                                                const ZRVOptionTrigger& trigger) {
  auto notification = platform::make<ZRVUserNotification>();
  // Each call draws a new identifier, so two notifications made for the same event and trigger
  // still differ.
  notification->setIdentifier(platform::UUID::random().uuidString());
  if (event.name()) notification->setTitle(titleForName(*event.name()));
  notification->setBody(trigger.stringDescription());
  notification->setDelivery(trigger.deliveryDateForEvent(event));
  notification->setSound(std::string(kDefaultSound));
  notification->setDelivered(false);
  notification->setTrigger(trigger.uuid());
  notification->setEvent(event.uuid());
  return notification;
}

std::shared_ptr<ZRVUserNotification> ZRVUserNotification::copyWithDelivered(bool delivered) const {
  auto copy = std::static_pointer_cast<ZRVUserNotification>(this->copy());
  copy->setDelivered(delivered);
  return copy;
}
