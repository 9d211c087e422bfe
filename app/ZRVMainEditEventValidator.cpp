/*
 * Judges an edited event against a copy taken when the validator is built: whether it changed,
 * which save refusal flags apply, and whether it may be deleted.
 */
#include "app/ZRVMainEditEventValidator.h"

#include "app/DateUtilities.h"
#include "app/ZRVClock.h"

ZRVMainEditEventValidator::ZRVMainEditEventValidator(const ZRVEvent& event)
    : initialEvent_(std::static_pointer_cast<ZRVEvent>(event.copy())) {}

bool ZRVMainEditEventValidator::isEventHasChanges(const ZRVEvent& event) const {
  // Compared as dictionary values, where a missing value is the null marker on both sides.
  platform::ValueDictionary initial = initialEvent_->dictionaryValue();
  for (const auto& [key, value] : event.dictionaryValue()) {
    const platform::Value* before = initial.find(key);
    // A key that the kept copy lacks counts as a change.
    if (!before || !(*before == value)) return true;
  }
  return false;
}

unsigned ZRVMainEditEventValidator::saveRefusals(const ZRVEvent& event) const {
  std::optional<std::string> name = event.name();
  std::optional<platform::Date> date = event.date();
  unsigned refusals = ZRVMainEditEventSaveRefusalNone;
  if (!name || name->empty()) refusals |= ZRVMainEditEventSaveRefusalNoName;
  // A date equal to now is refused, since isLaterThanDate must find it strictly later. For
  // example, an empty name and no date give 1|2 = 3.
  if (!date || !DateUtilities::isLaterThanDate(*date, ZRVClock::now()))
    refusals |= ZRVMainEditEventSaveRefusalNotInFuture;
  return refusals;
}

bool ZRVMainEditEventValidator::isEventCanBeDeleted(const ZRVEvent& event) const {
  return event.state() != ZRVEventStateAdding;
}
