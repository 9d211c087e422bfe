#pragma once

// The application's analytics sink (app/ZRVAnalytics.h) over the analytics kit: content views
// become predefined "content_view" events and other reports custom events of the shared Tally.
// The application delegate installs it at start-up
// (ZRVAnalytics::setSharedSink(std::make_shared<ZRVTallyAnalyticsSink>())); it lives with the
// application, as the kit knows nothing of the application.
//
// Threads: any thread (the kit's class methods only queue the events).

#include "app/ZRVAnalytics.h"

class ZRVTallyAnalyticsSink final : public ZRVAnalyticsSink {
 public:
  void logContentView(std::string_view name, std::string_view contentType, std::string_view contentId,
                      const Attributes& attributes) override;
  void logCustomEvent(std::string_view name, const Attributes& attributes) override;
};
