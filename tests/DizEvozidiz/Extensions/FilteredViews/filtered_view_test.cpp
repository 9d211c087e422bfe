// Filtered views over a registered view: registration rules, following the parent row by row, new
// filters merged in, and chains of filtered views checked against filtering the parent's current
// groups through random writes.

#include <gtest/gtest.h>

#include <random>

#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredView.h"
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredViewTransaction.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.h"
#include "tests/DizEvozidiz/Extensions/Views/view_store_test_support.h"

namespace {

using namespace viewtest;
using diztest::LogCapture;
using platform::Value;

using Predicate = std::function<bool(std::int64_t)>;

// Wraps a predicate on the object's integer value in a filtering block that ignores the
// transaction, group, collection and key. Options default to DizDefaultBlockInvokeOptions(1). When
// runs is given, each call of the block adds one to it, so a test can count how often the filter
// ran.
DizEvozidizViewFiltering::Ptr filterBy(Predicate keep, std::uint64_t options = DizDefaultBlockInvokeOptions(1),
                                       std::shared_ptr<int> runs = nullptr) {
  return DizEvozidizViewFiltering::withOptionsObjectBlock(
      options, [keep, runs](DizEvozidizReadTransaction&, const std::string&, const std::string&, const std::string&,
                            const Value& object) {
        // A null runs means no counting; the predicate alone decides.
        if (runs) ++*runs;
        return keep(object.asInt64());
      });
}

// Builds the expected view: each group keeps its rows in order, minus those keep rejects. A group
// enters out only when a row is pushed into it, so groups left with no rows are absent. For
// example {g1: [(a,1),(b,2)], g2: [(c,3)]} filtered by isEven gives {g1: [(b,2)]}.
Groups filtered(const Groups& groups, const Predicate& keep) {
  Groups out;
  for (const auto& [g, rows] : groups)
    for (const auto& row : rows)
      if (keep(row.second)) out[g].push_back(row);
  return out;
}

class FilteredView : public diztest::ConnectionFixture {
 protected:
  // Reads through the given connection rather than the fixture's, so state committed on one
  // connection can be checked on another.
  Groups groupsOn(const DizEvozidizConnection::Ptr& c, const std::string& name) {
    Groups g;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) { g = readGroups(t, name); });
    return g;
  }
  // All values go into the things collection in one read-write transaction, so extensions see them
  // as a single commit.
  void putValues(const std::map<std::string, std::int64_t>& values) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (const auto& [k, v] : values) t.setObject(Value(v), k, "things");
    }));
  }
  // Yields null when the named extension is missing or is not a filtered view's transaction.
  static std::shared_ptr<DizEvozidizFilteredViewTransaction> filteredIn(DizEvozidizReadTransaction& t,
                                                                        const std::string& name) {
    return std::dynamic_pointer_cast<DizEvozidizFilteredViewTransaction>(t.ext(name));
  }

  // Shared by every makeView call in a test, so all parent views record into one place.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

const Predicate isEven = [](std::int64_t v) { return v % 2 == 0; };
const Predicate isSmall = [](std::int64_t v) { return v < 500; };

TEST_F(FilteredView, RegistrationNeedsARegisteredParentView) {
  LogCapture log;
  // Nothing is registered as order yet, so the parent lookup fails and the log names the missing
  // parent.
  EXPECT_FALSE(
      database->registerExtension(DizEvozidizFilteredView::make("order", filterBy(isEven)), "even", connection));
  EXPECT_TRUE(log->contains("DizEvozidizFilteredView: The specified parentViewName (order) isn't registered"));
  // A secondary index is registered as index, so the next registration finds the name but not a
  // view.
  DizEvozidizSecondaryIndexSetup setup;
  ASSERT_TRUE(setup.addColumn("v", DizSecondaryIndexTypeInteger));
  ASSERT_TRUE(database->registerExtension(
      DizEvozidizSecondaryIndex::make(
          setup, DizEvozidizSecondaryIndexHandler::withKeyBlock([](auto&, auto&, auto&, auto&) {})),
      "index", connection));
  EXPECT_FALSE(
      database->registerExtension(DizEvozidizFilteredView::make("index", filterBy(isEven)), "even", connection));
  // The filtered view's own words, not those of the search-results view that shares the lookup.
  EXPECT_TRUE(log->contains("DizEvozidizFilteredView: The specified parentViewName (index) isn't a view"));
  // Without a filtering object no filtered view is made at all.
  EXPECT_FALSE(DizEvozidizFilteredView::make("order", nullptr));
}

TEST_F(FilteredView, FollowsTheParentRowByRow) {
  putValues({{"a", 2}, {"b", 4}, {"c", 7}, {"d", 8}});
  ASSERT_TRUE(database->registerExtension(makeView(calls), "order", connection));
  auto none = [](std::int64_t) { return false; };
  // This filter rejects every row, and the check below expects no groups at all, not groups with
  // no rows.
  ASSERT_TRUE(database->registerExtension(DizEvozidizFilteredView::make("order", filterBy(none)), "none", connection));
  ASSERT_TRUE(
      database->registerExtension(DizEvozidizFilteredView::make("order", filterBy(isEven)), "even", connection));
  EXPECT_TRUE(groupsOn(connection, "none").empty());
  std::map<std::string, std::int64_t> rows = {{"a", 2}, {"b", 4}, {"c", 7}, {"d", 8}};
  // The expected groups come from the parent's grouping of the same rows, then filtered. The
  // filtered view must therefore match both the parent's placement and its order.
  EXPECT_EQ(groupsOn(connection, "even"), filtered(expectedGroups(rows), isEven));

  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(14), "e", "things");  // accepted, placed by the parent's sorting in g2
    t.setObject(Value(1), "f", "things");   // rejected
    t.setObject(Value(20), "g", "things");  // the parent does not group it
    t.setObject(Value(3), "b", "things");   // now rejected: leaves, stays in the parent
    t.setObject(Value(10), "d", "things");  // the parent drops it
    t.removeObjectForKey("a", "things");
  }));
  // The rows reflect every write of the transaction, with a removed. b now holds an odd value, so
  // the filter drops it even though the parent still lists it.
  rows = {{"b", 3}, {"c", 7}, {"d", 10}, {"e", 14}, {"f", 1}, {"g", 20}};
  EXPECT_EQ(groupsOn(connection, "even"), filtered(expectedGroups(rows), isEven));
  // A new connection must see the same committed rows as the connection that wrote them.
  auto other = database->newConnection();
  EXPECT_EQ(groupsOn(other, "even"), filtered(expectedGroups(rows), isEven));
  EXPECT_TRUE(groupsOn(other, "none").empty());
}

TEST_F(FilteredView, TouchWithoutTheFiltersBitDoesNotRunTheFilter) {
  putValues({{"a", 2}, {"b", 3}});
  ASSERT_TRUE(database->registerExtension(makeView(calls), "order", connection));
  auto runs = std::make_shared<int>(0);
  // Runs on object changes only (bit 1), not on touches.
  ASSERT_TRUE(database->registerExtension(
      DizEvozidizFilteredView::make("order", filterBy([](std::int64_t) { return true; }, 1, runs)), "all", connection));
  *runs = 0;
  // runs was reset after registration, so only calls made inside this transaction count.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.touchObjectForKey("a", "things");
    // Touching the object alone leaves the filter unrun, because its options hold only bit 1.
    EXPECT_EQ(*runs, 0);
    auto view = filteredIn(t, "all");
    // The touch still reaches the filtered view: its last working change is a row update whose
    // changes() is 1.
    auto last = std::dynamic_pointer_cast<DizEvozidizViewRowChange>(view->viewConnection()->working().changes.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type(), DizViewChangeUpdate);
    EXPECT_EQ(last->changes(), 1u);
    // Replacing the object is an object change, so the filter runs exactly once.
    t.replaceObject(Value(4), "a", "things");
    EXPECT_EQ(*runs, 1);
  }));
}

TEST_F(FilteredView, NewFilterIsMergedAndReachesOtherConnections) {
  std::map<std::string, std::int64_t> rows;
  // 37 and 1000 share no factor and i stays below 1000, so the 200 values are distinct. For
  // example, i = 14 gives 518 and i = 27 gives 999, so rows fall on both sides of isEven and
  // isSmall.
  for (int i = 0; i < 200; ++i) rows["k" + std::to_string(i)] = (i * 37) % 1000;
  putValues(rows);
  ASSERT_TRUE(database->registerExtension(makeView(calls), "order", connection));
  ASSERT_TRUE(
      database->registerExtension(DizEvozidizFilteredView::make("order", filterBy(isEven), "even"), "f", connection));
  LogCapture log;
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    auto f = filteredIn(t, "f");
    // The tag equals the one given at registration, so the new filter is ignored and the view
    // stays filtered by isEven.
    f->setFilteringVersionTag(filterBy(isSmall), "even");
    EXPECT_TRUE(log->contains("versionTag didn't change, so not updating view"));
    // A new tag rebuilds the view from the parent inside this transaction. isSmall replaces isEven
    // rather than being added to it, as the expectation just after shows.
    f->setFilteringVersionTag(filterBy(isSmall), "small");
    EXPECT_EQ(readGroups(t, "f"), filtered(expectedGroups(rows), isSmall));
    // Grouping and sorting cannot be set on a filtered view; the call throws platform::Exception.
    EXPECT_THROW(f->setGroupingSortingVersionTag(nullptr, nullptr, "x"), platform::Exception);
  }));
  auto other = database->newConnection();
  EXPECT_EQ(groupsOn(other, "f"), filtered(expectedGroups(rows), isSmall));
  putValues({{"new", 998}, {"new2", 4}});  // the new filter is in force for later writes
  rows["new"] = 998;
  rows["new2"] = 4;
  // 998 fails isSmall and 4 passes it, so only new2 joins the view seen by the other connection.
  EXPECT_EQ(groupsOn(other, "f"), filtered(expectedGroups(rows), isSmall));
}

TEST_F(FilteredView, ReopeningRefillsOnlyForAnotherParentOrTag) {
  putValues({{"a", 2}, {"b", 4}, {"c", 7}});
  auto runs = std::make_shared<int>(0);
  // A reopened database has no registrations, so both possible parents and the filtered view are
  // registered again each time. The filter uses options 5 and the shared counter.
  auto registerAll = [&](const std::string& parent, const std::string& tag) {
    EXPECT_TRUE(database->registerExtension(makeView(calls), "order", connection));
    EXPECT_TRUE(database->registerExtension(makeView(calls), "order2", connection));
    EXPECT_TRUE(database->registerExtension(DizEvozidizFilteredView::make(parent, filterBy(isEven, 5, runs), tag),
                                            "even", connection));
  };
  auto reopen = [&] {
    // The connection is dropped before the database is closed, then the same path is opened again.
    connection.reset();
    closeDatabase(database);
    database = DizEvozidiz::create(path);
    connection = database->newConnection();
  };
  registerAll("order", "1");
  EXPECT_EQ(*runs, 3);  // each row of the parent, once
  const Groups first = groupsOn(connection, "even");
  *runs = 0;
  reopen();
  const std::uint64_t opened = database->snapshot();
  registerAll("order", "1");
  // Same parent and same tag: the stored view is reused and the filter never runs.
  EXPECT_EQ(*runs, 0);
  EXPECT_EQ(database->snapshot(), opened) << "nothing written, nothing committed";
  EXPECT_EQ(groupsOn(connection, "even"), first);
  reopen();
  // A new tag forces the view to be refilled from the parent.
  registerAll("order", "2");
  EXPECT_GT(*runs, 0);
  *runs = 0;
  reopen();
  // Changing only the parent, with the tag kept at 2, also refills.
  registerAll("order2", "2");
  EXPECT_GT(*runs, 0);
  // order2 comes from the same makeView over the same rows, so the refilled view matches the first
  // one.
  EXPECT_EQ(groupsOn(connection, "even"), first);
}

// A (view) <- B (even) <- C (small): random writes, new filters for B and new closures for A, and
// after every commit B equals filtering A's groups and C filtering B's, on two connections.
TEST_F(FilteredView, ChainsStayEqualToFilteringTheParentThroughRandomWrites) {
  // Each pass uses its own names. The persistent extensions from the first pass stay registered
  // while the in-memory ones are added in the second.
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "persistent" : "in memory");
    const std::string a = persistent ? "A" : "mA", b = persistent ? "B" : "mB", c = persistent ? "C" : "mC";
    std::map<std::string, std::int64_t> rows;
    // Clearing the store first keeps the rows model equal to the things collection at the start of
    // each pass.
    ASSERT_TRUE(connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
    DizEvozidizViewOptions options;
    options.isPersistent = persistent;
    ASSERT_TRUE(database->registerExtension(makeView(calls, persistent), a, connection));
    ASSERT_TRUE(
        database->registerExtension(DizEvozidizFilteredView::make(a, filterBy(isEven), "0", options), b, connection));
    ASSERT_TRUE(
        database->registerExtension(DizEvozidizFilteredView::make(b, filterBy(isSmall), "0", options), c, connection));
    auto other = database->newConnection();
    // A fixed seed makes every run perform the same writes.
    std::mt19937 random(7);
    Predicate bKeep = isEven;
    Groups (*aGroups)(const std::map<std::string, std::int64_t>&) = expectedGroups;
    bool regrouped = false;
    for (int round = 0; round < 25; ++round) {
      ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        for (int i = 0; i < 40; ++i) {
          // Only 150 keys are drawn, so writes often hit keys that are already present or already
          // removed.
          const std::string key = "k" + std::to_string(random() % 150);
          // Cases 0 to 2 set a value (three chances in eight) and 3 replaces only keys the model
          // holds. 4 touches the object, 5 removes, 6 removes four keys at once and 7 touches the
          // row. Touches change nothing in the model.
          switch (random() % 8) {
            case 0:
            case 1:
            case 2: {
              const std::int64_t v = random() % 1000;
              t.setObject(Value(v), key, "things");
              rows[key] = v;
              break;
            }
            case 3:
              if (rows.count(key)) {
                const std::int64_t v = random() % 1000;
                t.replaceObject(Value(v), key, "things");
                rows[key] = v;
              }
              break;
            case 4:
              t.touchObjectForKey(key, "things");
              break;
            case 5:
              t.removeObjectForKey(key, "things");
              rows.erase(key);
              break;
            case 6: {
              std::vector<std::string> keys;
              for (int j = 0; j < 4; ++j) keys.push_back("k" + std::to_string(random() % 150));
              t.removeObjectsForKeys(keys, "things");
              for (const auto& k : keys) rows.erase(k);
              break;
            }
            default:
              t.touchRowForKey(key, "things");
              break;
          }
        }
        // Fires in rounds 3, 9, 15 and 21. Each is a multiple of 3, so m is 2 every time and bKeep
        // keeps even values, but each call carries a new tag.
        if (round % 6 == 3) {
          const int m = 2 + round % 3;
          bKeep = [m](std::int64_t v) { return v % m == 0; };
          filteredIn(t, b)->setFilteringVersionTag(filterBy(bKeep), "b" + std::to_string(round));
        }
        if (round == 10) {
          // A groups everything into one group, descending.
          auto grouping = DizEvozidizViewGrouping::withObjectBlock([](DizEvozidizReadTransaction&,
                                                                      const std::string& col, const std::string&,
                                                                      const Value&) -> std::optional<std::string> {
            // Only rows of things are grouped; other collections are left out of A.
            return col == "things" ? std::optional<std::string>("all") : std::nullopt;
          });
          auto sorting = DizEvozidizViewSorting::withObjectBlock(
              [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const std::string&,
                 const Value& o1, const std::string&, const std::string&,
                 const Value& o2) { return o1.asInt64() > o2.asInt64() ? -1 : (o1.asInt64() < o2.asInt64() ? 1 : 0); });
          std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext(a))->setGroupingSortingVersionTag(
              grouping, sorting, "desc");
          // From here on A is checked only through B and C, which are still compared with
          // filtering the A each connection reads.
          regrouped = true;
        }
      }));
      Groups expectedA;
      // All rows go into one group, largest value first; stable_sort keeps key order among equal
      // values.
      if (regrouped) {
        for (const auto& [k, v] : rows) expectedA["all"].emplace_back(k, v);
        std::stable_sort(expectedA["all"].begin(), expectedA["all"].end(),
                         [](auto& x, auto& y) { return x.second > y.second; });
      } else {
        expectedA = aGroups(rows);
      }
      for (const auto& conn : {connection, other}) {
        const Groups gA = groupsOn(conn, a), gB = groupsOn(conn, b), gC = groupsOn(conn, c);
        if (!regrouped) expectSameGroups(gA, expectedA, "A round " + std::to_string(round));
        // B is compared with filtering the A read on the same connection, not the model, so the
        // chain is checked even when A's own expectation is skipped.
        EXPECT_EQ(gB, filtered(gA, bKeep)) << "B round " << round;
        EXPECT_EQ(gC, filtered(gB, isSmall)) << "C round " << round;
      }
      // Stops at the first failing round so one mismatch is not repeated in every later round.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
