#pragma once

// ZRVEventDraft: what an editor open on an event being added or edited holds and has not saved,
// kept in collection "Drafts" under the event's uuid (its own uuid is the event's), so that a quit
// or a closed panel loses nothing typed: the editor's copy of the event (its name, date, skin and
// link) and the text its link, date, hour and minute fields show, read or not (a date typed but not
// read yet, an hour the field refused). It is never an event: no list, index, count or cloud sync
// takes it (they take ZRVEvent objects, and sync only "Events"), and a version of Zorvel that does
// not know the class reads nothing there. See ZRVDatabaseManager for when one is kept and when it
// goes.
//
// Threads: as ZRVSyncableObject.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/model/ZRVModelObject.h"
#include "platform/system/date.h"

class ZRVEvent;

class ZRVEventDraft : public ZRVModelObject {
  ZORVEL_CLASS(ZRVEventDraft, ZRVModelObject)

 public:
  // The event's state when the draft was kept: being added (0) or edited (1).
  ZORVEL_PROPERTY(std::uint64_t, state, setState)
  // The editor's copy of the event.
  ZORVEL_PROPERTY(std::optional<std::string>, name, setName, platform::Copy)
  ZORVEL_PROPERTY(std::optional<platform::Date>, date, setDate, platform::Copy)
  ZORVEL_PROPERTY(std::optional<std::string>, skinId, setSkinId, platform::Copy)
  ZORVEL_PROPERTY(std::optional<std::string>, link, setLink, platform::Copy)
  // What the fields show (none: the field was not asked).
  ZORVEL_PROPERTY(std::optional<std::string>, linkText, setLinkText, platform::Copy)
  ZORVEL_PROPERTY(std::optional<std::string>, dateText, setDateText, platform::Copy)
  ZORVEL_PROPERTY(std::optional<std::string>, hourText, setHourText, platform::Copy)
  ZORVEL_PROPERTY(std::optional<std::string>, minuteText, setMinuteText, platform::Copy)

  // A draft of `event` (its uuid and state) holding the event's own values; the texts unset.
  static std::shared_ptr<ZRVEventDraft> draftOfEvent(const ZRVEvent& event);

  // Equal by uuid: the draft of one event, whatever it holds.
  bool isEqual(const platform::Object& other) const override { return isEqualByUuid(other, staticClass()); }
  std::size_t hash() const override { return uuidHash(); }
};
