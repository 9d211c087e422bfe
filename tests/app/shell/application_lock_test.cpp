// The data folder's lock the running application holds (ZRVApplicationLock): taken in a folder
// where no one holds it, refused without waiting while another open file holds it (another process,
// or another taking in this one), and free again once its holder lets it go, is ended, or is killed
// (kill -9: the kernel lets it go).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/shell/ZRVApplicationLock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zorvel::test::TempDir;

bool eventually(const std::function<bool()>& condition, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ApplicationLock, IsTakenWhereNoOneHoldsItAndRefusedWhileAnotherTakingHoldsIt) {
  TempDir dir("application-lock");
  ZRVApplicationLock::Attempt first = ZRVApplicationLock::take(dir.path());
  ASSERT_TRUE(first.lock) << first.failure;
  EXPECT_FALSE(first.heldElsewhere);
  EXPECT_TRUE(fs::exists(ZRVApplicationLock::fileIn(dir.path())));
  EXPECT_EQ(ZRVApplicationLock::fileIn(dir.path()).filename(), "Zorvel.lock");

  ZRVApplicationLock::Attempt second = ZRVApplicationLock::take(dir.path());
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.heldElsewhere);
  EXPECT_EQ(second.failure, "");

  first.lock.reset();
  ZRVApplicationLock::Attempt again = ZRVApplicationLock::take(dir.path());
  EXPECT_TRUE(again.lock) << "not free once its holder let it go: " << again.failure;
}

TEST(ApplicationLock, AFolderThatIsNotThereSaysWhyAndHoldsNothing) {
  TempDir dir("application-lock");
  ZRVApplicationLock::Attempt attempt = ZRVApplicationLock::take(dir.path() / "missing");
  EXPECT_FALSE(attempt.lock);
  EXPECT_FALSE(attempt.heldElsewhere);
  EXPECT_NE(attempt.failure.find((dir.path() / "missing" / "Zorvel.lock").string()), std::string::npos)
      << attempt.failure;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// Another process holds it (flock(1) on the same file, which runs `sleep` in its own place holding
// it, as a second application would): refused
// while it runs, free once it has ended, whether it ended itself or was killed.
TEST(ApplicationLock, AnotherProcessHoldsItUntilItEndsOrIsKilled) {
  struct Case {
    const char* label;
    int signal;
  };
  for (const Case& c : {Case{"ended (SIGTERM)", SIGTERM}, Case{"killed (kill -9)", SIGKILL}}) {
    SCOPED_TRACE(c.label);
    TempDir dir("application-lock");
    const std::string file = ZRVApplicationLock::fileIn(dir.path()).string();
    GError* error = nullptr;
    GSubprocess* holder = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "flock", "--exclusive", "--no-fork",
                                           file.c_str(), "sleep", "600", nullptr);
    ASSERT_TRUE(holder) << "flock(1) did not start: " << (error ? error->message : "");
    EXPECT_TRUE(eventually([&] { return ZRVApplicationLock::take(dir.path()).heldElsewhere; }))
        << "the other process never held it";
    ZRVApplicationLock::Attempt refused = ZRVApplicationLock::take(dir.path());
    EXPECT_FALSE(refused.lock);
    EXPECT_TRUE(refused.heldElsewhere);

    g_subprocess_send_signal(holder, c.signal);
    EXPECT_TRUE(g_subprocess_wait(holder, nullptr, nullptr));
    g_object_unref(holder);
    EXPECT_TRUE(eventually([&] { return ZRVApplicationLock::take(dir.path()).lock != nullptr; }))
        << "still held once its holder was " << c.label;
  }
}

}  // namespace
