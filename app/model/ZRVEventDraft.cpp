/*
 * Copies the event's uuid, state, name, date, skin and link into a fresh draft; the four field
 * texts stay unset.
 */
#include "app/model/ZRVEventDraft.h"

#include "app/model/ZRVEvent.h"

std::shared_ptr<ZRVEventDraft> ZRVEventDraft::draftOfEvent(const ZRVEvent& event) {
  auto draft = platform::make<ZRVEventDraft>();
  draft->setUuid(event.uuid());
  draft->setState(event.state());
  draft->setName(event.name());
  draft->setDate(event.date());
  draft->setSkinId(event.skinId());
  draft->setLink(event.link());
  return draft;
}
