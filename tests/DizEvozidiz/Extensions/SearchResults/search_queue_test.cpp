// The search queue: only the newest query counts, stop requests cancel what came before them, and
// producers on many threads meet one consumer without losing the newest query.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchQueue.h"

namespace {

// Each case replays its steps on a fresh queue, then checks the waiting list, the stop flags and
// what a single flush returns.
TEST(SearchQueue, FlushGivesTheNewestQueryAndStopRequestsCancelIt) {
  struct Step {
    // Abort asks for a stop without rollback; AbortRollback asks for a stop with rollback.
    enum Kind { Query, Abort, AbortRollback } kind;
    const char* text = "";
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> waiting;
    bool abort, rollback;
    std::optional<std::string> flushed;
  } cases[] = {
      {"empty", {}, {}, false, false, std::nullopt},
      {"three queries",
       {{Step::Query, "a"}, {Step::Query, "b"}, {Step::Query, "c"}},
       {"a", "b", "c"},
       false,
       false,
       "c"},
      {"a stop after the query", {{Step::Query, "a"}, {Step::Abort}}, {"a"}, true, false, std::nullopt},
      {"a query after a stop", {{Step::Abort}, {Step::Query, "b"}}, {"b"}, true, false, "b"},
      {"rollback, then a stop without", {{Step::AbortRollback}, {Step::Abort}}, {}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    DizEvozidizSearchQueue queue;
    for (const auto& s : c.steps) {
      if (s.kind == Step::Query) queue.enqueueQuery(s.text);
      if (s.kind != Step::Query) queue.abortSearchInProgressAndRollback(s.kind == Step::AbortRollback);
    }
    // The waiting list keeps queries that a later stop cancelled: in "a stop after the query", "a"
    // is listed, yet the flush returns nothing. In "rollback, then a stop without", the later stop
    // does not clear the earlier rollback request.
    EXPECT_EQ(queue.enqueuedQueries(), c.waiting) << c.label;
    EXPECT_EQ(queue.enqueuedQueryCount(), c.waiting.size()) << c.label;
    // Seeded with the opposite of the expected answer, so the check proves the call wrote it.
    bool rollback = !c.rollback;
    EXPECT_EQ(queue.shouldAbortSearchInProgressAndRollback(&rollback), c.abort) << c.label;
    EXPECT_EQ(rollback, c.rollback) << c.label;
    // Asking a second time gives the same answer, so reading the flags does not clear them.
    EXPECT_EQ(queue.shouldAbortSearchInProgressAndRollback(nullptr), c.abort) << c.label << " (no out-pointer)";
    EXPECT_EQ(queue.flushQueue(), c.flushed) << c.label;
    EXPECT_FALSE(queue.shouldAbortSearchInProgressAndRollback(&rollback)) << c.label << ": a flush clears the flags";
    EXPECT_FALSE(rollback) << c.label;
    EXPECT_EQ(queue.enqueuedQueryCount(), 0u) << c.label;
  }
}

// Producers add numbered queries, the last of all being known; a consumer flushes as it goes. The
// flushed queries of each producer come in increasing order, and the newest query is never lost.
TEST(SearchQueue, ManyProducersOneConsumer) {
  DizEvozidizSearchQueue queue;
  // Four producers, each sending 2000 numbered queries.
  constexpr int kProducers = 4, kQueries = 2000;
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kQueries; ++i) {
        queue.enqueueQuery(std::to_string(p) + ":" + std::to_string(i));
        // Every 97th query is followed by a stop, with rollback at even indexes: index 0 and 194
        // ask for it, 97 does not.
        if (i % 97 == 0) queue.abortSearchInProgressAndRollback(i % 2 == 0);
      }
      --running;
    });
  std::vector<int> lastSeen(kProducers, -1);
  bool ordered = true;
  auto take = [&](const std::optional<std::string>& q) {
    if (!q) return;
    const auto colon = q->find(':');
    const int p = std::stoi(q->substr(0, colon)), i = std::stoi(q->substr(colon + 1));
    // Stops may cancel queries, so skipped numbers are allowed; only a repeated or lower number
    // fails.
    ordered = ordered && i > lastSeen[p];
    lastSeen[p] = i;
  };
  // The consumer polls the flags and flushes until the last producer has finished.
  while (running > 0) {
    (void)queue.shouldAbortSearchInProgressAndRollback(nullptr);
    take(queue.flushQueue());
  }
  for (auto& t : producers) t.join();
  // Index kQueries is higher than anything producer 0 sent and comes after every stop, so this
  // flush must return it.
  queue.enqueueQuery("0:" + std::to_string(kQueries));
  take(queue.flushQueue());
  EXPECT_TRUE(ordered);
  EXPECT_EQ(lastSeen[0], kQueries);
}

}  // namespace
