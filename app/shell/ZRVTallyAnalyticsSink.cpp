/*
 * Passes the application's analytics reports on to the shared Tally, turning each attribute map
 * into a platform Value dictionary before calling the kit's class method.
 */
#include "app/shell/ZRVTallyAnalyticsSink.h"

#include "TallyKit/Tally.h"

using namespace platform;

namespace {

// Each attribute becomes an entry under its own key; an empty map gives an empty dictionary.
Value dictionary(const ZRVAnalyticsSink::Attributes& attributes) {
  ValueDictionary d;
  for (const auto& [key, value] : attributes) d.set(key, Value(value));
  return Value(std::move(d));
}

}  // namespace

void ZRVTallyAnalyticsSink::logContentView(std::string_view name, std::string_view contentType,
                                           std::string_view contentId, const Attributes& attributes) {
  Tally::logContentViewWithName(std::string(name), std::string(contentType), std::string(contentId),
                                dictionary(attributes));
}

void ZRVTallyAnalyticsSink::logCustomEvent(std::string_view name, const Attributes& attributes) {
  Tally::logCustomEventWithName(std::string(name), dictionary(attributes));
}
