// Search-results views over a real store: registration rules, a view following its parent view and
// one with its own closures through random writes and searches (checked after every commit against
// a fresh full-text search of the stored rows, on two connections, and through the change-set
// pipeline against a display), snippets, stopped and rolled-back searches, queries reaching other
// connections, and reopening.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredView.h"
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredViewTransaction.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsView.h"
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsViewTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"
#include "DizEvozidiz/Extensions/Views/Utilities/DizEvozidizViewChangeSet.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

using diztest::LogCapture;
using platform::Value;

// Rows of "notes" are {"v": number, "text": words}; the full-text search indexes the text; the
// parent view groups by v % 3 ("g0", "g1", "g2") and sorts by v.
Value row(std::int64_t v, const std::string& text) { return Value::dictionary({{"v", v}, {"text", text}}); }

DizEvozidizFullTextSearchPtr makeSearch() {
  // The index has a single column, "text"; an object without a string "text" gives it no values.
  return DizEvozidizFullTextSearch::make(
      {"text"}, DizEvozidizFullTextSearchHandler::withObjectBlock(
                    [](DizFullTextSearchValues& values, const std::string&, const std::string&, const Value& o) {
                      if (o.isDictionary() && o["text"].isString()) values["text"] = o["text"].asString();
                    }));
}

DizEvozidizViewGrouping::Ptr groupByRemainder(std::shared_ptr<std::atomic<int>> calls = nullptr) {
  // Rows outside "notes" and non-dictionaries get no group, so the view leaves them out. A row
  // with v = 7 goes to "g1". When a counter is given, it counts every invocation.
  return DizEvozidizViewGrouping::withObjectBlock([calls](DizEvozidizReadTransaction&, const std::string& collection,
                                                          const std::string&,
                                                          const Value& o) -> std::optional<std::string> {
    if (calls) ++*calls;
    if (collection != "notes" || !o.isDictionary()) return std::nullopt;
    return "g" + std::to_string(o["v"].asInt64() % 3);
  });
}

DizEvozidizViewSorting::Ptr sortByValue(bool descending = false) {
  // Compares only v, so equal values compare as 0; descending negates the result.
  return DizEvozidizViewSorting::withObjectBlock([descending](DizEvozidizReadTransaction&, const std::string&,
                                                              const std::string&, const std::string&, const Value& a,
                                                              const std::string&, const std::string&, const Value& b) {
    const auto x = a["v"].asInt64(), y = b["v"].asInt64();
    const int order = x < y ? -1 : (x > y ? 1 : 0);
    return descending ? -order : order;
  });
}

// Group -> keys in order.
using Groups = std::map<std::string, std::vector<std::string>>;

Groups readGroups(DizEvozidizReadTransaction& t, const std::string& name) {
  // Empty when name is not a registered view; otherwise each group's keys in view order. A group
  // is added only once it has a key.
  Groups groups;
  auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext(name));
  if (!view) return groups;
  for (const auto& g : view->allGroups())
    view->enumerateKeysInGroup(g, 0, std::nullopt, [&](const std::string&, const std::string& k, std::uint64_t, bool&) {
      groups[g].push_back(k);
    });
  return groups;
}

// A fresh search: the keys of "notes" the full-text search matches now.
std::set<std::string> freshMatches(DizEvozidizReadTransaction& t, const std::string& query) {
  std::set<std::string> keys;
  auto fts = std::dynamic_pointer_cast<DizEvozidizFullTextSearchTransaction>(t.ext("fts"));
  // An empty query matches nothing and does not query the search at all. Matches in other
  // collections are dropped.
  if (fts && !query.empty())
    (void)fts->enumerateKeysMatching(query, [&](const std::string& c, const std::string& k, bool&) {
      if (c == "notes") keys.insert(k);
    });
  return keys;
}

Groups filtered(const Groups& groups, const std::set<std::string>& keep,
                const std::function<bool(const std::string&)>& groupAllowed = nullptr) {
  // Keeps the group order and key order of groups. A group whose keys are all dropped, or that
  // groupAllowed rejects, does not appear, so the result compares equal to readGroups of a view
  // that shows no such group.
  Groups out;
  for (const auto& [g, keys] : groups) {
    if (groupAllowed && !groupAllowed(g)) continue;
    for (const auto& k : keys)
      if (keep.contains(k)) out[g].push_back(k);
  }
  return out;
}

const std::vector<std::string> kWords = {"apple", "banana", "cherry", "date", "elder", "fig"};

std::string randomText(std::mt19937& rng) {
  // One to three words, repeats allowed, e.g. "fig apple fig".
  std::string text;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + kWords[rng() % kWords.size()];
  return text;
}

class SearchResultsView : public diztest::ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    // Every test has the full-text search registered as "fts" before anything else.
    ASSERT_TRUE(database->registerExtension(makeSearch(), "fts", connection));
  }
  void registerParent(const std::string& name = "order") {
    // The parent view, named "order" by default, registered with version tag "1".
    DizEvozidizViewOptions options;
    ASSERT_TRUE(database->registerExtension(DizEvozidizView::make(groupByRemainder(), sortByValue(), "1", options),
                                            name, connection));
  }
  static DizEvozidizSearchResultsViewTransaction::Ptr searchIn(DizEvozidizReadTransaction& t,
                                                               const std::string& name = "search") {
    return std::dynamic_pointer_cast<DizEvozidizSearchResultsViewTransaction>(t.ext(name));
  }
  Groups groupsOn(const DizEvozidizConnection::Ptr& c, const std::string& name = "search") {
    Groups g;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) { g = readGroups(t, name); });
    return g;
  }
  void search(const std::string& query, const std::string& name = "search") {
    // One committed read-write transaction per search.
    ASSERT_TRUE(connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { searchIn(t, name)->performSearchFor(query); }));
  }
  void put(const std::map<std::string, Value>& rows) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (const auto& [k, v] : rows) t.setObject(v, k, "notes");
    }));
  }
  // What a parent-mode view must show for `query`: the parent's groups, only matching rows.
  Groups expectedFromParent(const DizEvozidizConnection::Ptr& c, const std::string& query,
                            const std::function<bool(const std::string&)>& groupAllowed = nullptr) {
    Groups g;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) {
      // The parent's groups and the fresh search come from one read transaction, so both see the
      // same snapshot.
      g = filtered(readGroups(t, "order"), freshMatches(t, query), groupAllowed);
    });
    return g;
  }
  // The change records the view made in the running transaction.
  static std::vector<DizEvozidizViewRowChangePtr> rowChanges(DizEvozidizReadWriteTransaction& t,
                                                             const std::string& name = "search") {
    // Keeps only row changes; other change records, such as section changes, are skipped.
    std::vector<DizEvozidizViewRowChangePtr> out;
    for (const auto& c : searchIn(t, name)->viewConnection()->working().changes)
      if (auto r = std::dynamic_pointer_cast<DizEvozidizViewRowChange>(c)) out.push_back(r);
    return out;
  }
};

TEST_F(SearchResultsView, RegistrationNeedsAFullTextSearchAndAParentView) {
  // Each wrong name is refused at registration with its own log line, always under the name
  // "search".
  registerParent();
  const struct {
    const char* label;
    DizEvozidizSearchResultsViewPtr view;
    const char* message;
  } cases[] = {
      {"no such full-text search", DizEvozidizSearchResultsView::make("nope", std::string("order")),
       "The specified fullTextSearchName (nope) isn't registered"},
      {"full-text name of a view", DizEvozidizSearchResultsView::make("order", std::string("order")),
       "The specified fullTextSearchName (order) isn't a DizEvozidizFullTextSearch extension"},
      {"no such parent", DizEvozidizSearchResultsView::make("fts", std::string("nope")),
       "DizEvozidizSearchResultsView: The specified parentViewName (nope) isn't registered"},
      {"parent that is no view", DizEvozidizSearchResultsView::make("fts", std::string("fts")),
       "DizEvozidizSearchResultsView: The specified parentViewName (fts) isn't a DizEvozidizView extension"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(database->registerExtension(c.view, "search", connection)) << c.label;
    EXPECT_TRUE(log->contains(c.message)) << c.label;
  }
  // make with a null grouping returns nothing.
  EXPECT_FALSE(DizEvozidizSearchResultsView::make("fts", nullptr, sortByValue()));
  auto view = DizEvozidizSearchResultsView::make("fts", std::string("order"));
  // The view depends on both the full-text search and the parent view.
  EXPECT_EQ(view->dependencies(), (std::set<std::string>{"fts", "order"}));
  EXPECT_FALSE(view->isPersistent()) << "search results live in memory by default";
  ASSERT_TRUE(database->registerExtension(view, "search", connection));
  EXPECT_TRUE(view->grouping() && view->sorting()) << "the parent's closures are taken at registration";
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    sqlite3_stmt* s = nullptr;
    // For an in-memory view, sqlite_master holds no table with the view's prefix.
    sqlite3_prepare_v2(DizInternal(*t.connection()).db,
                       "SELECT count(*) FROM sqlite_master WHERE name LIKE 'view_search%';", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0) << "an in-memory view makes no SQL tables";
    sqlite3_finalize(s);
  });
}

TEST_F(SearchResultsView, SearchesMergeAndReportOnlyWhatChanged) {
  registerParent();
  DizEvozidizSearchResultsViewOptions options;
  // Default snippet options; the expectations below show each match wrapped in <b> and </b>.
  options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order"), "1", options),
                                          "search", connection));
  put({{"a", row(1, "hello world")},
       {"b", row(2, "hello there")},
       {"c", row(3, "goodbye world")},
       {"d", row(4, "hello again")}});
  search("hello");
  // "hello" matches a (v 1), b (v 2) and d (v 4). Since 1 % 3 and 4 % 3 are both 1, g1 holds a and
  // d; since 2 % 3 is 2, g2 holds b.
  EXPECT_EQ(groupsOn(connection), (Groups{{"g1", {"a", "d"}}, {"g2", {"b"}}}));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(searchIn(t)->snippetForKey("a", "notes"), "<b>hello</b> world");
    EXPECT_EQ(searchIn(t)->snippetForKey("c", "notes"), std::nullopt);
    EXPECT_EQ(searchIn(t)->query(), "hello");
  });
  // Each case starts from the state the previous one left. The same query keeps all three rows,
  // each updated only for its snippet. "hello AND world" keeps only a, deleting b and d. "hello OR
  // world" over {a} inserts b, c and d. "zebra" deletes all four.
  const struct {
    const char* label;
    std::string query;
    std::uint64_t inserts, deletes, updates;  // updates: rows that stay, with the snippet bit
    Groups after;
  } cases[] = {
      {"the same query keeps every row", "hello", 0, 0, 3, Groups{{"g1", {"a", "d"}}, {"g2", {"b"}}}},
      {"a narrower query only removes", "hello AND world", 0, 2, 1, Groups{{"g1", {"a"}}}},
      {"a wider query only inserts", "hello OR world", 3, 0, 1,
       Groups{{"g0", {"c"}}, {"g1", {"a", "d"}}, {"g2", {"b"}}}},
      {"nothing matches", "zebra", 0, 4, 0, Groups{}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      searchIn(t)->performSearchFor(c.query);
      std::map<std::int64_t, std::uint64_t> counts;
      for (const auto& r : rowChanges(t)) {
        ++counts[r->type()];
        if (r->type() == DizViewChangeUpdate) {
          // An update is only ever the snippet bit. No move is expected, because sorting by v is
          // unchanged.
          EXPECT_EQ(r->changes(), DizViewChangedSnippet) << c.label;
        }
      }
      EXPECT_EQ(counts[DizViewChangeInsert], c.inserts) << c.label;
      EXPECT_EQ(counts[DizViewChangeDelete], c.deletes) << c.label;
      EXPECT_EQ(counts[DizViewChangeUpdate], c.updates) << c.label;
      EXPECT_EQ(counts[DizViewChangeMove], 0u) << c.label;
    }));
    EXPECT_EQ(groupsOn(connection), c.after) << c.label;
    // A new connection sees the same committed results.
    EXPECT_EQ(groupsOn(database->newConnection()), c.after) << c.label << " (another connection)";
  }
  // After "zebra" no row is shown, so "a" has no snippet.
  connection->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { EXPECT_EQ(searchIn(t)->snippetForKey("a", "notes"), std::nullopt); });
}

// The parent view and the search results through random writes and searches, persistent and in
// memory, with and without snippets: after every commit both connections show the parent's groups
// filtered by a fresh full-text search, and a display following the view through the change-set
// pipeline turns its old list into the new one with the reported changes.
TEST_F(SearchResultsView, FollowsItsParentThroughRandomWritesAndSearches) {
  registerParent();
  const struct {
    const char* label;
    bool persistent, snippets, someGroups;
  } modes[] = {
      {"in memory", false, false, false},
      {"persistent with snippets", true, true, false},
      {"in memory with snippets, groups g1 and g2", false, true, true},
  };
  // The display connection lives through every mode and follows each mode's view through its
  // mappings.
  auto display = database->newConnection();
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.label);
    // Each mode starts from an empty store, and these removals are committed before the new view
    // registers.
    ASSERT_TRUE(connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
    // A distinct name per mode, e.g. "sps" for persistent with snippets and "smsg" for the third
    // mode.
    const std::string name =
        std::string("s") + (mode.persistent ? "p" : "m") + (mode.snippets ? "s" : "") + (mode.someGroups ? "g" : "");
    DizEvozidizSearchResultsViewOptions options;
    options.isPersistent = mode.persistent;
    if (mode.snippets) options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
    std::function<bool(const std::string&)> allowed;
    if (mode.someGroups) {
      // Only g1 and g2 are shown; allowed mirrors that rule for the expected groups.
      options.allowedGroups = DizWhitelistBlacklist::withWhitelist({"g1", "g2"});
      allowed = [](const std::string& g) { return g != "g0"; };
    }
    ASSERT_TRUE(database->registerExtension(
        DizEvozidizSearchResultsView::make("fts", std::string("order"), "1", options), name, connection));
    auto other = database->newConnection();
    DizEvozidizViewMappings mappings(std::vector<std::string>{"g0", "g1", "g2"}, name);
    // The display stays pinned to one snapshot until its next begin, which returns the commits in
    // between.
    display->beginLongLivedReadTransaction();
    display->readWithBlock([&](DizEvozidizReadTransaction& t) { mappings.updateWithTransaction(t); });
    // A fixed seed, so every run makes the same writes and queries.
    std::mt19937 rng(11);
    std::string query;
    std::map<std::string, Value> rows;
    for (int round = 0; round < 40; ++round) {
      platform::ErrorPtr error;
      ASSERT_TRUE(connection->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) {
            for (int i = 0; i < 12; ++i) {
              // With 60 keys and values 0 to 8, writes often hit existing rows and share values.
              const std::string key = "k" + std::to_string(rng() % 60);
              const auto v = static_cast<std::int64_t>(rng() % 9);  // many ties on purpose
              // Cases 0 to 2 are plain sets; 3 gives new text with the same v; 4 gives a new v
              // with the same text; 5 is a touch; 6 and 7 remove one and three keys. The default
              // writes a plain string, which the grouping drops, so the key leaves the model.
              switch (rng() % 9) {
                case 0:
                case 1:
                case 2:
                  rows[key] = row(v, randomText(rng));
                  t.setObject(rows[key], key, "notes");
                  break;
                case 3:
                  // replaceObject is used only for keys the model holds.
                  if (rows.count(key)) {
                    rows[key] = row(rows[key]["v"].asInt64(), randomText(rng));
                    t.replaceObject(rows[key], key, "notes");
                  }
                  break;
                case 4:
                  if (rows.count(key)) {
                    rows[key] = row(v, rows[key]["text"].asString());
                    t.replaceObject(rows[key], key, "notes");
                  }
                  break;
                case 5:
                  t.touchObjectForKey(key, "notes");
                  break;
                case 6:
                  t.removeObjectForKey(key, "notes");
                  rows.erase(key);
                  break;
                case 7: {
                  std::vector<std::string> keys;
                  for (int j = 0; j < 3; ++j) keys.push_back("k" + std::to_string(rng() % 60));
                  t.removeObjectsForKeys(keys, "notes");
                  for (const auto& k : keys) rows.erase(k);
                  break;
                }
                default:
                  t.setObject(Value("no text"), key, "notes");
                  rows.erase(key);
                  break;
              }
            }
            // Every fourth round searches: rounds 0, 8, 16 and so on use one word, the others "w
            // OR w". The rounds in between keep the query, so those writes meet a standing search.
            if (round % 4 == 0) {
              const std::string word = kWords[rng() % kWords.size()];
              query = round % 8 == 0 ? word : word + " OR " + kWords[rng() % kWords.size()];
              searchIn(t, name)->performSearchFor(query);
            }
          },
          &error))
          << (error ? error->description() : "");
      // Both the writing connection and one that never wrote must show the parent's groups
      // filtered by a fresh search for the current query.
      for (const auto& c : {connection, other})
        EXPECT_EQ(groupsOn(c, name), expectedFromParent(c, query, allowed)) << "round " << round << " query " << query;
      if (mode.snippets) {
        connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
          for (const auto& [g, keys] : readGroups(t, name))
            for (const auto& k : keys) EXPECT_TRUE(searchIn(t, name)->snippetForKey(k, "notes")) << k;
        });
      }

      // The display: its old list, the reported changes, its new list.
      auto shown = [&] {
        std::vector<std::vector<std::string>> sections;
        display->readWithBlock([&](DizEvozidizReadTransaction& t) {
          auto view = searchIn(t, name);
          // Sections follow the group order of the mappings, and rows follow their index within
          // each group.
          for (std::uint64_t s = 0; s < mappings.numberOfSections(); ++s) {
            sections.emplace_back();
            const std::string g = *mappings.groupForSection(s);
            for (std::uint64_t r = 0; r < mappings.numberOfItemsInSection(s); ++r)
              sections.back().push_back(view->collectionKeyAtIndex(r, g)->key());
          }
        });
        return sections;
      };
      const auto before = shown();
      // Moving to the newest commit returns the notifications between the old snapshot and the new
      // one.
      const auto notifications = display->beginLongLivedReadTransaction();
      DizEvozidizViewChange::SectionChanges sectionChanges;
      DizEvozidizViewChange::RowChanges changes;
      std::dynamic_pointer_cast<DizEvozidizViewConnection>(display->ext(name))
          ->getSectionChanges(&sectionChanges, &changes, notifications, &mappings);
      const auto after = shown();
      // The groups are fixed in the mappings, so no section changes are expected.
      ASSERT_TRUE(sectionChanges.empty()) << "static groups keep their sections";
      // Deletes at old positions, then inserts at new positions, ascending.
      auto applied = before;
      std::map<std::uint64_t, std::set<std::uint64_t>> removed;
      std::map<std::uint64_t, std::map<std::uint64_t, std::string>> arrivals;
      for (const auto& r : changes) {
        // A move counts as a removal at its original position plus an arrival at its final one.
        if (r->type() == DizViewChangeDelete || r->type() == DizViewChangeMove)
          removed[r->originalSection()].insert(r->originalIndex());
        if (r->type() == DizViewChangeInsert)
          arrivals[r->finalSection()][r->finalIndex()] = r->collectionKey() ? r->collectionKey()->key() : "+";
        if (r->type() == DizViewChangeMove)
          arrivals[r->finalSection()][r->finalIndex()] = before[r->originalSection()][r->originalIndex()];
      }
      // Removals run from the highest index down, so each erase leaves the lower indexes in place.
      // Removing 1 and 3 from [a, b, c, d] erases d, then b, leaving [a, c].
      for (auto& [s, indexes] : removed)
        for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) applied[s].erase(applied[s].begin() + *it);
      // Arrivals run in ascending final index, so each one lands where the final list has it. The
      // ASSERT_LE stops an index past the end from being inserted.
      for (auto& [s, list] : arrivals)
        for (const auto& [i, key] : list) {
          ASSERT_LE(i, applied[s].size()) << "round " << round;
          applied[s].insert(applied[s].begin() + i, key);
        }
      EXPECT_EQ(applied, after) << "round " << round << ": the reported changes do not give the new list";
      // Stops after the first bad round, so one error does not repeat through every later round.
      if (HasFailure()) return;
    }
    // Ended before the next mode registers its own view.
    display->endLongLivedReadTransaction();
  }
}

TEST_F(SearchResultsView, OwnClosuresGroupAndSortTheMatches) {
  auto groupingCalls = std::make_shared<std::atomic<int>>(0);
  DizEvozidizSearchResultsViewOptions options;
  // A view with its own closures groups by remainder and sorts by descending v; only "notes" is
  // allowed into it.
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"notes"});
  ASSERT_TRUE(database->registerExtension(
      DizEvozidizSearchResultsView::make("fts", groupByRemainder(groupingCalls), sortByValue(true), "1", options),
      "search", connection));
  std::mt19937 rng(5);
  std::map<std::string, Value> rows;
  // The model rows that a fresh search matches, grouped by v % 3 and sorted from high v to low.
  auto expected = [&](const std::string& query) {
    std::set<std::string> keep;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) { keep = freshMatches(t, query); });
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> byGroup;
    for (const auto& [k, v] : rows)
      if (keep.contains(k)) byGroup["g" + std::to_string(v["v"].asInt64() % 3)].emplace_back(v["v"].asInt64(), k);
    Groups g;
    for (auto& [group, list] : byGroup) {
      std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first > b.first; });
      for (auto& [v, k] : list) g[group].push_back(k);
    }
    return g;
  };
  std::string query;
  std::int64_t nextValue = 0;  // distinct values: one expected order
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "k" + std::to_string(rng() % 40);
        // Two fifths are sets, one fifth replaces known keys with new values, one fifth removes,
        // and one fifth writes to "other".
        switch (rng() % 5) {
          case 0:
          case 1:
            rows[key] = row(nextValue++, randomText(rng));
            t.setObject(rows[key], key, "notes");
            break;
          case 2:
            if (rows.count(key)) {
              rows[key] = row(nextValue++, randomText(rng));
              t.replaceObject(rows[key], key, "notes");
            }
            break;
          case 3:
            t.removeObjectForKey(key, "notes");
            rows.erase(key);
            break;
          default:
            // The full-text search matches this row, yet the allowed collections keep it out, and
            // the grouping gives it no group either.
            t.setObject(row(nextValue++, "apple"), key, "other");  // refused collection
            break;
        }
      }
      // Rounds 0, 3, … 27 pick a new one-word query.
      if (round % 3 == 0) {
        query = kWords[rng() % kWords.size()];
        searchIn(t)->performSearchFor(query);
      }
    }));
    EXPECT_EQ(groupsOn(connection), expected(query)) << "round " << round << " query " << query;
    EXPECT_EQ(groupsOn(database->newConnection()), expected(query)) << "round " << round;
  }
  // New closures refill the view from the current query.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // The same grouping with an ascending sort under tag "2"; the view refills from its current
    // query.
    searchIn(t)->setGroupingSortingVersionTag(groupByRemainder(), sortByValue(false), "2");
  }));
  // The values are distinct, so ascending order is exactly the descending order reversed.
  Groups ascending = expected(query);
  for (auto& [g, keys] : ascending) std::reverse(keys.begin(), keys.end());
  EXPECT_EQ(groupsOn(connection), ascending);
}

TEST_F(SearchResultsView, ParentModeRefusesNewClosuresAndFollowsTheParents) {
  registerParent();
  // In parent mode the search view takes its grouping and sorting from the parent.
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order")), "search",
                                          connection));
  // "fig" matches a (v 1), b (v 4) and c (v 2), so g1 holds a and b, and g2 holds c.
  put({{"a", row(1, "fig")}, {"b", row(4, "fig")}, {"c", row(2, "fig date")}, {"d", row(7, "date")}});
  search("fig");
  EXPECT_EQ(groupsOn(connection), expectedFromParent(connection, "fig"));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // The search view refuses closures of its own by throwing.
    EXPECT_THROW(searchIn(t)->setGroupingSortingVersionTag(groupByRemainder(), sortByValue(), "x"),
                 platform::Exception);
    // Sorting the parent in descending order re-sorts the search results in the same transaction:
    // in g1, b (v 4) now comes before a (v 1).
    std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext("order"))
        ->setGroupingSortingVersionTag(groupByRemainder(), sortByValue(true), "descending");
  }));
  const Groups descending = expectedFromParent(connection, "fig");
  EXPECT_EQ(descending.at("g1"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(groupsOn(connection), descending);
  EXPECT_EQ(groupsOn(database->newConnection()), descending);
}

// A parent that is itself derived: when its filter changes, the search results follow in the same
// transaction, and only the rows that come or go are reported; a view that does not follow the
// sender refuses the message.
TEST_F(SearchResultsView, FollowsAParentWhoseFilterChanges) {
  registerParent();
  // A filter that keeps rows whose v is below limit.
  auto below = [](std::int64_t limit) {
    return DizEvozidizViewFiltering::withObjectBlock([limit](DizEvozidizReadTransaction&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const Value& o) { return o["v"].asInt64() < limit; });
  };
  // "small" is a filtered view over "order" that keeps v < 5, and it becomes the search view's
  // parent.
  ASSERT_TRUE(database->registerExtension(DizEvozidizFilteredView::make("order", below(5), "5"), "small", connection));
  DizEvozidizSearchResultsViewOptions options;
  options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("small"), "1", options),
                                          "search", connection));
  std::map<std::string, Value> rows;
  // Rows k0 to k11 with v equal to the index; odd indexes say "fig", even ones "date".
  for (int i = 0; i < 12; ++i) rows["k" + std::to_string(i)] = row(i, i % 2 ? "fig" : "date");
  put(rows);
  search("fig");
  // Odd indexes below limit, grouped by index % 3 and sorted by number, so k11 comes after k9
  // rather than before it as text order would put it. For limit 5, g1 holds k1 and g0 holds k3.
  auto expected = [&](std::int64_t limit) {
    Groups g;
    for (int i = 1; i < limit; i += 2) g["g" + std::to_string(i % 3)].push_back("k" + std::to_string(i));
    for (auto& [group, keys] : g)
      std::sort(keys.begin(), keys.end(),
                [](auto& a, auto& b) { return std::stoi(a.substr(1)) < std::stoi(b.substr(1)); });
    return g;
  };
  EXPECT_EQ(groupsOn(connection), expected(5));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Raising the limit to 10 lets k5, k7 and k9 into "small", and the search view follows before
    // the transaction ends.
    std::dynamic_pointer_cast<DizEvozidizFilteredViewTransaction>(t.ext("small"))
        ->setFilteringVersionTag(below(10), "10");
    std::map<std::int64_t, std::uint64_t> counts;
    for (const auto& r : rowChanges(t)) ++counts[r->type()];
    EXPECT_EQ(counts[DizViewChangeInsert], 3u) << "k5, k7, k9 come in";
    EXPECT_EQ(counts[DizViewChangeDelete], 0u);
    LogCapture log;
    // The search view's parent is "small", not "order", so this call is refused and logged.
    searchIn(t)->viewDidRepopulate("order", kDizViewRepopulateFiltering);
    EXPECT_TRUE(log->contains("Method inappropriately invoked. Doesn't match parentViewName."));
  }));
  EXPECT_EQ(groupsOn(connection), expected(10));
  connection->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { EXPECT_EQ(searchIn(t)->snippetForKey("k9", "notes"), "<b>fig</b>"); });
}

TEST_F(SearchResultsView, SearchesOnlyInReadWriteTransactions) {
  // In a read transaction, both ways of searching only log and change nothing.
  registerParent();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order")), "search",
                                          connection));
  put({{"a", row(1, "fig")}});
  LogCapture log;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    searchIn(t)->performSearchFor("fig");
    DizEvozidizSearchQueue queue;
    queue.enqueueQuery("fig");
    searchIn(t)->performSearchWithQueue(queue);
    // The view has never been searched, so it is still empty here.
    EXPECT_TRUE(readGroups(t, "search").empty());
  });
  EXPECT_TRUE(log->contains("performSearchFor: - Method only allowed in readWrite transaction"));
  EXPECT_TRUE(log->contains("performSearchWithQueue: - Method only allowed in readWrite transaction"));
  EXPECT_TRUE(groupsOn(connection).empty());
}

// A stop request reaches the search from its queue while it merges: with rollback the whole
// transaction goes, the view as it was; without, a consistent part of the new results stays.
TEST_F(SearchResultsView, AStoppedSearchRollsBackOrKeepsAConsistentPart) {
  // The grouping closure below posts the stop itself, from inside the merge, once it has run
  // stopAfter times; the starting value of -1 never stops.
  DizEvozidizSearchQueue queue;
  std::atomic<int> groupings{0};
  std::atomic<int> stopAfter{-1};
  std::atomic<bool> withRollback{false};
  auto grouping =
      DizEvozidizViewGrouping::withObjectBlock([&](DizEvozidizReadTransaction&, const std::string&, const std::string&,
                                                   const Value& o) -> std::optional<std::string> {
        // Counts every call and posts the stop when the count reaches stopAfter.
        if (++groupings == stopAfter) queue.abortSearchInProgressAndRollback(withRollback);
        if (!o.isDictionary()) return std::nullopt;
        return "g" + std::to_string(o["v"].asInt64() % 3);
      });
  ASSERT_TRUE(database->registerExtension(
      DizEvozidizSearchResultsView::make("fts", grouping, sortByValue(), "1", DizEvozidizSearchResultsViewOptions{}),
      "search", connection));
  std::map<std::string, Value> rows;
  // 3000 rows: odd v say "odd apple", even v say "even banana", so each word matches 1500 rows.
  for (int i = 0; i < 3000; ++i) rows["k" + std::to_string(i)] = row(i, i % 2 ? "odd apple" : "even banana");
  put(rows);
  search("banana");
  const Groups before = groupsOn(connection);
  // The first search ran with stopAfter at -1, so all 1500 even rows are shown.
  ASSERT_EQ(before.at("g0").size() + before.at("g1").size() + before.at("g2").size(), 1500u);

  groupings = 0;
  // Stops at the 600th grouping call and asks for a rollback.
  stopAfter = 600;
  withRollback = true;
  queue.enqueueQuery("apple");
  // The rollback undoes the whole transaction: readWriteWithBlock reports failure, and both the
  // view and the query stay as they were for "banana".
  EXPECT_FALSE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { searchIn(t)->performSearchWithQueue(queue); }));
  EXPECT_EQ(groupsOn(connection), before);
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { EXPECT_EQ(searchIn(t)->query(), "banana"); });

  // stopAfter stays at 600, but this stop keeps what was merged so far and commits.
  groupings = 0;
  withRollback = false;
  queue.enqueueQuery("apple");
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { searchIn(t)->performSearchWithQueue(queue); }));
  const Groups part = groupsOn(connection);
  std::size_t shown = 0;
  // Every shown key must be odd, sit in the group for v % 3, and come in increasing v.
  for (const auto& [g, keys] : part) {
    shown += keys.size();
    std::int64_t last = -1;
    for (const auto& k : keys) {
      const std::int64_t v = std::stoll(k.substr(1));
      EXPECT_EQ(v % 2, 1) << k << " does not match the new query";
      EXPECT_EQ("g" + std::to_string(v % 3), g);
      EXPECT_GT(v, last) << "out of order in " << g;
      last = v;
    }
  }
  // At least one, and fewer than all 1500, of the apple matches remain.
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 1500u) << "the search stopped part-way";
}

// Searches from one thread while others type: each transaction takes the newest query; once the
// typing ends, the view holds exactly the results of the last query.
TEST_F(SearchResultsView, QueriesFromManyThreadsEndWithTheLastOne) {
  registerParent();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order")), "search",
                                          connection));
  std::mt19937 rng(3);
  std::map<std::string, Value> rows;
  for (int i = 0; i < 300; ++i) rows["k" + std::to_string(i)] = row(i, randomText(rng));
  put(rows);
  DizEvozidizSearchQueue queue;
  std::atomic<bool> typing{true};
  std::vector<std::thread> typists;
  // Three threads each type 200 one-word queries, sending a stop without rollback at every 50th.
  for (int p = 0; p < 3; ++p)
    typists.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        queue.enqueueQuery(kWords[(p + i) % kWords.size()]);
        if (i % 50 == 0) queue.abortSearchInProgressAndRollback(false);
        std::this_thread::yield();
      }
    });
  // Each pass of the searcher is its own committed transaction, which takes whatever query is
  // newest on the queue.
  std::thread searcher([&] {
    while (typing) {
      EXPECT_TRUE(connection->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) { searchIn(t)->performSearchWithQueue(queue); }));
    }
  });
  for (auto& t : typists) t.join();
  // Enqueued after every typist has finished and before the searcher is told to stop. One more
  // search with the queue follows the join, and the results must then be cherry's.
  queue.enqueueQuery("cherry");
  typing = false;
  searcher.join();
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { searchIn(t)->performSearchWithQueue(queue); }));
  EXPECT_EQ(groupsOn(connection), expectedFromParent(connection, "cherry"));
  EXPECT_EQ(groupsOn(database->newConnection()), expectedFromParent(connection, "cherry"));
}

TEST_F(SearchResultsView, TheQueryTravelsToOtherConnectionsAndARollbackForgetsIt) {
  registerParent();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order")), "search",
                                          connection));
  put({{"a", row(1, "fig")}, {"b", row(2, "date")}});
  auto other = database->newConnection();
  search("fig");
  // The view connection belonging to the other database connection, read outside any transaction.
  auto otherView = std::dynamic_pointer_cast<DizEvozidizSearchResultsViewConnection>(other->ext("search"));
  other->readWithBlock([&](DizEvozidizReadTransaction& t) { EXPECT_EQ(searchIn(t)->query(), "fig"); });
  EXPECT_EQ(otherView->query(), "fig") << "read from another thread";
  // A row written on the other connection is tested against the query it received.
  ASSERT_TRUE(other->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(row(4, "fig too"), "c", "notes"); }));
  EXPECT_EQ(groupsOn(connection), (Groups{{"g1", {"a", "c"}}}));

  auto mine = std::dynamic_pointer_cast<DizEvozidizSearchResultsViewConnection>(connection->ext("search"));
  // The search for "date" is visible inside the transaction (b, v 2, in g2) and then rolled back,
  // so readWriteWithBlock reports failure.
  EXPECT_FALSE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    searchIn(t)->performSearchFor("date");
    EXPECT_EQ(readGroups(t, "search"), (Groups{{"g2", {"b"}}}));
    t.rollback();
  }));
  EXPECT_EQ(mine->query(), std::nullopt) << "forgotten with the rollback";
  // The committed query is still "fig".
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { EXPECT_EQ(searchIn(t)->query(), "fig"); });
  EXPECT_EQ(groupsOn(connection), (Groups{{"g1", {"a", "c"}}}));
}

TEST_F(SearchResultsView, APersistentViewReopensWithItsResultsAndRefillsForANewTag) {
  registerParent();
  auto groupings = std::make_shared<std::atomic<int>>(0);
  DizEvozidizSearchResultsViewOptions options;
  options.isPersistent = true;
  options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
  // After a reopen, the extensions are registered again in dependency order: the full-text search,
  // then the parent, then the search view under the given tag.
  auto registerAll = [&](const std::string& tag) {
    ASSERT_TRUE(database->registerExtension(makeSearch(), "fts", connection));
    registerParent();
    ASSERT_TRUE(database->registerExtension(
        DizEvozidizSearchResultsView::make("fts", std::string("order"), tag, options), "search", connection));
  };
  // Reopens the same file on a new connection; rows and the view's tables stay in it.
  auto reopen = [&] {
    connection.reset();
    closeDatabase(database);
    database = DizEvozidiz::create(path);
    connection = database->newConnection();
  };
  // The first registration, on the database the fixture opened, where "fts" and "order" already
  // exist.
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order"), "1", options),
                                          "search", connection));
  put({{"a", row(1, "hello world")}, {"b", row(2, "hello")}, {"c", row(3, "world")}});
  search("world");
  const Groups shown = groupsOn(connection);
  // "world" matches a (v 1), which goes to g1, and c (v 3), which goes to g0.
  EXPECT_EQ(shown, (Groups{{"g0", {"c"}}, {"g1", {"a"}}}));
  const struct {
    const char* label;
    std::string tag;
    bool writes;
  } cases[] = {{"the same tag", "1", false}, {"a new tag", "2", true}};
  for (const auto& c : cases) {
    reopen();
    // The snapshot before registering. With tag "1", registration writes nothing; with tag "2", it
    // refills and commits, yet the shown rows, the saved query and the snippet come out the same.
    const std::uint64_t opened = database->snapshot();
    registerAll(c.tag);
    EXPECT_EQ(database->snapshot() != opened, c.writes) << c.label;
    EXPECT_EQ(groupsOn(connection), shown) << c.label;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_EQ(searchIn(t)->query(), "world") << c.label;
      EXPECT_EQ(searchIn(t)->snippetForKey("a", "notes"), "hello <b>world</b>") << c.label;
    });
  }
}

// The snippet statements are prepared as the view connection prepares its own: a failure names its
// unit and the snippet statement's getter.
TEST_F(SearchResultsView, ASnippetStatementThatCannotBePreparedIsNamed) {
  registerParent();
  DizEvozidizSearchResultsViewOptions options;
  options.isPersistent = true;
  options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order"), "1", options),
                                          "search", connection));
  put({{"a", row(1, "plum")}});
  diztest::LogCapture log;
  {
    // While refuse is alive, inserts into the snippet table are refused. The transaction's result
    // is ignored, because only the log matters here.
    diztest::RefuseSql refuse(*connection, SQLITE_INSERT,
                              DizEvozidizSearchResultsView::snippetTableNameForRegisteredName("search"));
    static_cast<void>(connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { searchIn(t)->performSearchFor("plum"); }));
  }
  // The logged error names the view connection, the snippet statement's getter and the refusal.
  EXPECT_TRUE(
      log->contains("DizEvozidizViewConnection: snippetTable_setForRowidStatement: Error creating prepared "
                    "statement: 23 not authorized"))
      << (log->messages().empty() ? std::string("nothing logged") : log->messages().front());
}

TEST_F(SearchResultsView, RemovedRowsTakeTheirSnippetsWithThem) {
  registerParent();
  DizEvozidizSearchResultsViewOptions options;
  options.isPersistent = true;
  options.snippetOptions = std::make_shared<DizEvozidizFullTextSearchSnippetOptions>();
  ASSERT_TRUE(database->registerExtension(DizEvozidizSearchResultsView::make("fts", std::string("order"), "1", options),
                                          "search", connection));
  std::map<std::string, Value> rows;
  std::vector<std::string> keys;
  // 1200 rows that match "plum", so each one gets a snippet row.
  for (int i = 0; i < 1200; ++i) {
    keys.push_back("k" + std::to_string(i));
    rows[keys.back()] = row(i, "plum");
  }
  put(rows);
  search("plum");
  auto snippetRows = [&] {
    std::int64_t n = -1;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      // Counts the persistent snippet table directly; -1 means the count could not be read.
      sqlite3_prepare_v2(DizInternal(*t.connection()).db, "SELECT count(*) FROM \"view_search_snippet\";", -1, &s,
                         nullptr);
      if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    });
    return n;
  };
  EXPECT_EQ(snippetRows(), 1200);
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Removing 1000 rows in one call removes their 1000 snippet rows, leaving 200.
    t.removeObjectsForKeys(std::vector<std::string>(keys.begin(), keys.begin() + 1000), "notes");
  }));
  EXPECT_EQ(snippetRows(), 200);
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  EXPECT_EQ(snippetRows(), 0);
}

}  // namespace
