#pragma once

// Waiting for a store database to close, for tests and benchmarks (benchmarks include it as
// "tests/support/database_closing.h"): header-only, so that it needs nothing the benchmarks do not
// link. Work the store still runs for a connection on that connection's queue may hold the
// connection, and with it the database, for a moment after their owner lets go of them; the file
// can be opened again only once the database has closed.
//
// Threads: the main thread, whose run loop it runs while it waits.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"

namespace zorvel::test {

// Calls `release` (which lets go of the database of `path`), then runs the main run loop until
// that database has closed; false when it was still open after `seconds`.
[[nodiscard]] inline bool releaseUntilClosed(const std::string& path, const std::function<void()>& release,
                                             double seconds) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto center = platform::NotificationCenter::defaultCenter();
  auto token = center->addObserver(std::string(DizEvozidizClosedNotification), nullptr, nullptr,
                                   [closed, path](const platform::NotificationPtr& n) {
                                     if (n->userInfo()["databasePath"] == platform::Value(path)) closed->store(true);
                                   });
  release();
  const bool done = platform::runMainLoopUntil([&] { return closed->load(); }, seconds);
  center->removeObserver(token);
  return done;
}

}  // namespace zorvel::test
