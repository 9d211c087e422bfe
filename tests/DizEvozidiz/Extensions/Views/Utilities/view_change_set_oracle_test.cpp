// The change-set pipeline against its purpose: random commits (inserts, removals, moves between
// groups, updates, now and then a removal of everything) on a view shown through random mappings
// (ranges, reversal, dynamic sections and groups, consolidation, drawing offsets). After each batch
// the reported section and row changes, applied to the old displayed list the way a list display
// applies a batch of changes, must give exactly the new displayed list.
//
// Fixed seed. ZORVEL_VIEW_ORACLE_ROUNDS sets the number of batches (a longer run on demand),
// ZORVEL_VIEW_ORACLE_SEED the seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "DizEvozidiz/Extensions/Views/Utilities/DizEvozidizViewChangeSet.h"
#include "tests/DizEvozidiz/Extensions/Views/view_store_test_support.h"

namespace {

using Mappings = DizEvozidizViewMappings;

struct Shown {
  std::string name;
  std::vector<std::string> keys;
};
using Display = std::vector<Shown>;

// Writes one line per section, as "name: k1 k2". It is used only in the failure report.
std::string describe(const Display& d) {
  std::ostringstream out;
  for (const auto& s : d) {
    out << s.name << ":";
    for (const auto& k : s.keys) out << " " << k;
    out << "\n";
  }
  return out.str();
}

// An unset or empty variable gives the fallback. `strtoull` reads only leading decimal digits, so
// text with none gives 0, and a rounds count of 0 runs no batch.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Applies a batch as a list display does: deletes and move sources at their old index paths (in
// the old list; a deleted section takes its rows with it, and a move out of it carries its row), then section inserts
// and row inserts and move destinations at their new index paths, in ascending order. An inserted row without a key
// shows "+". Returns an error text or "".
std::string apply(const Display& old, const DizEvozidizViewChange::SectionChanges& sections,
                  const DizEvozidizViewChange::RowChanges& rows, Display& result) {
  // Deleted sections are keyed by their old index. Inserted sections are keyed by their final
  // index, so the map yields them in ascending order when they are applied below.
  std::set<std::uint64_t> deletedSections;
  std::map<std::uint64_t, std::string> insertedSections;
  for (const auto& s : sections) {
    if (s->type() == DizViewChangeDelete) {
      if (s->originalSection() >= old.size()) return "section delete past the end: " + s->description();
      if (!deletedSections.insert(s->originalSection()).second) return "section deleted twice";
    } else {
      if (!insertedSections.emplace(s->finalSection(), s->group()).second) return "section inserted twice";
    }
  }
  // `removed` holds the old paths of deletes and move sources. `reloaded` holds updates, which
  // leave the row in place but still claim it, so any second change of the same old row is
  // reported.
  std::set<std::pair<std::uint64_t, std::uint64_t>> removed, reloaded;
  struct Arrival {
    std::uint64_t row;
    std::string key;
  };
  // Rows that arrive, grouped by final section, each with its final row index and the key it will
  // show.
  std::map<std::uint64_t, std::vector<Arrival>> arrivals;
  for (const auto& r : rows) {
    // Every change but an insert names an old row: a delete, a move or an update.
    if (r->type() != DizViewChangeInsert) {
      const auto path = std::make_pair(r->originalSection(), r->originalIndex());
      if (path.first >= old.size() || path.second >= old[path.first].keys.size())
        return "old index path outside the old list: " + r->description();
      if (removed.contains(path) || reloaded.contains(path)) return "two changes of one old row: " + r->description();
      if (r->type() == DizViewChangeUpdate)
        reloaded.insert(path);
      else
        removed.insert(path);
      // For deletes and moves, a reported key must be the key of the old row it names. Updates are
      // not checked this way.
      if (r->collectionKey() && r->type() != DizViewChangeUpdate &&
          old[path.first].keys[path.second] != r->collectionKey()->key())
        return "the key of a row change is not the row's: " + r->description();
    }
    // A move carries the old row's key, so the row keeps its identity. An insert shows its
    // reported key, or "+" when it has none.
    if (r->type() == DizViewChangeInsert || r->type() == DizViewChangeMove) {
      std::string key = "+";
      if (r->type() == DizViewChangeMove)
        key = old[r->originalSection()].keys[r->originalIndex()];
      else if (r->collectionKey())
        key = r->collectionKey()->key();
      arrivals[r->finalSection()].push_back({r->finalIndex(), key});
    }
  }
  // First, every removal is made against old coordinates before anything is inserted. A deleted
  // section drops whole, and removed rows drop out of the sections that stay.
  result.clear();
  for (std::uint64_t s = 0; s < old.size(); ++s) {
    if (deletedSections.contains(s)) continue;
    Shown kept{old[s].name, {}};
    for (std::uint64_t i = 0; i < old[s].keys.size(); ++i)
      if (!removed.contains({s, i})) kept.keys.push_back(old[s].keys[i]);
    result.push_back(std::move(kept));
  }
  // Sections are inserted in ascending final order, each at an index no larger than the current
  // count. Example: with 2 sections left and inserts at 0 and 3, the list grows to 3 sections, and
  // then 3 appends at the end.
  for (const auto& [section, name] : insertedSections) {
    if (section > result.size()) return "section insert past the end";
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(section), Shown{name, {}});
  }
  // Arrivals are sorted and inserted one at a time, so an earlier insert shifts the later ones and
  // each index is a place in the new list. Example: arrivals at 2 and 0 into [a, b] give [x, a, b]
  // and then [x, a, y, b].
  for (auto& [section, list] : arrivals) {
    if (section >= result.size()) return "row insert into a missing section " + std::to_string(section);
    std::sort(list.begin(), list.end(), [](const Arrival& a, const Arrival& b) { return a.row < b.row; });
    auto& keys = result[section].keys;
    for (const auto& a : list) {
      if (a.row > keys.size()) return "row insert past the end of section " + std::to_string(section);
      keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(a.row), a.key);
    }
  }
  return "";
}

class ViewChangeSetOracle : public diztest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Durability is not under test; without syncs the rounds do not wait on a busy disk.
    DizEvozidizOptions options;
    options.pragmaSynchronous = 0;
    // The fixture's database is closed first and replaced by one at oracle.sqlite with the options
    // above.
    closeDatabase(database);
    database = DizEvozidiz::create((dir / "oracle.sqlite").string(), options);
    ASSERT_TRUE(database);
    writer = database->newConnection();
    display = database->newConnection();
    // The view is registered through `writer`. The `display` connection reaches it through
    // `ext("order")`.
    ASSERT_TRUE(database->registerExtension(viewtest::makeView(calls, false), "order", writer));
  }
  void TearDown() override {
    display.reset();
    writer.reset();
    StoreFixture::TearDown();
  }

  // Walks every section and row the mappings report. It turns each (row, section) into a group and
  // an index in the view, then reads the key there. A failed lookup or a missing view gives a
  // placeholder, which then fails the comparison.
  Display read(const Mappings& m) {
    Display d;
    display->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext("order"));
      for (std::uint64_t s = 0; s < m.numberOfSections(); ++s) {
        Shown shown{m.groupForSection(s).value_or("?"), {}};
        for (std::uint64_t r = 0; r < m.numberOfItemsInSection(s); ++r) {
          Mappings::Group group;
          std::uint64_t index = 0;
          if (!m.getGroupIndexForRow(&group, &index, r, s) || !view) {
            shown.keys.push_back("<no index>");
            continue;
          }
          auto key = view->collectionKeyAtIndex(index, *group);
          shown.keys.push_back(key ? key->key() : "<none>");
        }
        d.push_back(std::move(shown));
      }
    });
    return d;
  }

  // There is a 30% chance of dynamic groups: a filter that drops one random group, sorted
  // ascending or descending. Otherwise it uses a static list of the first 1 to 4 shuffled names.
  // Options for each group and for the whole follow. `how` records every choice for the failure
  // report.
  Mappings randomMappings(std::mt19937_64& rng, std::string& how) {
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    std::vector<std::string> groups = {"g0", "g1", "g2", "gx"};
    std::shuffle(groups.begin(), groups.end(), rng);
    std::optional<Mappings> m;
    std::ostringstream out;
    if (chance(30)) {
      const bool descending = chance(50);
      const std::string left = groups[0];
      m.emplace([left](const std::string& g, DizEvozidizReadTransaction&) { return g != left; },
                [descending](const std::string& a, const std::string& b, DizEvozidizReadTransaction&) {
                  return descending ? -a.compare(b) : a.compare(b);
                },
                "order");
      out << "dynamic without " << left << (descending ? " descending" : " ascending") << ";";
    } else {
      groups.resize(1 + rng() % 4);
      m.emplace(groups, "order");
      out << "static";
      for (const auto& g : groups) out << " " << g;
      out << ";";
    }
    // Per-group options are drawn only for g0, g1 and g2.
    for (const std::string g : {"g0", "g1", "g2"}) {
      if (chance(30)) {
        m->setIsReversed(true, g);
        out << " reversed " << g << ";";
      }
      if (chance(30)) {
        m->setIsDynamicSection(true, g);
        out << " dynamic section " << g << ";";
      }
      if (chance(35)) {
        // The length is 1 to 6 and the offset 0 to 3.
        const std::uint64_t length = 1 + rng() % 6, offset = rng() % 4;
        const std::int64_t pin = chance(50) ? DizViewPinStart : DizViewPinEnd;
        const bool fixed = chance(50);
        auto range = fixed ? DizEvozidizViewRangeOptions::fixedRangeWithLength(length, offset, pin)
                           : DizEvozidizViewRangeOptions::flexibleRangeWithLength(length, offset, pin);
        // A flexible range gets a max length from `length` to `length + 4`, a min length from 0 to
        // `length`, and grow options from 0 to 3.
        if (!fixed) {
          range->setMaxLength(length + rng() % 5);
          range->setMinLength(rng() % (length + 1));
          range->setGrowOptions(rng() % 4);
        }
        m->setRangeOptions(range, g);
        out << " " << (fixed ? "fixed" : "flexible") << " range " << g << " length " << length << " offset " << offset
            << " pin " << pin << " min " << range->minLength() << " max " << range->maxLength() << " grow "
            << range->growOptions() << ";";
      }
      if (chance(25)) {
        // `d` is one of -2, -1, 1 or 2.
        const std::int64_t d =
            chance(50) ? -1 - static_cast<std::int64_t>(rng() % 2) : 1 + static_cast<std::int64_t>(rng() % 2);
        m->setCellDrawingDependencyForNeighboringCellWithOffset(d, g);
        out << " offset " << d << " " << g << ";";
      }
    }
    if (chance(30)) {
      const std::uint64_t threshold = 1 + rng() % 12;
      m->setAutoConsolidateGroupsThreshold(threshold, "all");
      out << " consolidate below " << threshold << ";";
    }
    if (chance(20)) {
      m->setIsDynamicSectionForAllGroups(true);
      out << " all dynamic;";
    }
    how = out.str();
    return *m;
  }

  std::shared_ptr<viewtest::Calls> calls = std::make_shared<viewtest::Calls>();
  DizEvozidizConnection::Ptr writer, display;
};

TEST_F(ViewChangeSetOracle, ReportedChangesTurnTheOldListIntoTheNewOne) {
  const std::uint64_t rounds = envNumber("ZORVEL_VIEW_ORACLE_ROUNDS", 1500);
  const std::uint64_t seed = envNumber("ZORVEL_VIEW_ORACLE_SEED", 20261210);
  std::mt19937_64 rng(seed);
  // `rows` mirrors the "things" collection. `usedValues` keeps all values distinct, so ordering
  // rows by value has no ties.
  std::map<std::string, std::int64_t> rows;  // key -> value
  std::set<std::int64_t> usedValues;
  int nextKey = 0;
  auto freshValue = [&] {
    std::int64_t v;
    do v = 1 + static_cast<std::int64_t>(rng() % 400);
    while (usedValues.contains(v));
    usedValues.insert(v);
    return v;
  };
  // Needs a non-empty `rows`. Callers reach it only then, because an empty `rows` always takes the
  // insert branch.
  auto randomKey = [&]() -> std::string {
    auto it = rows.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
    return it->first;
  };

  // The long-lived read transaction pins the display's snapshot, so `before` is read from the
  // state the mappings were last updated to.
  display->beginLongLivedReadTransaction();
  std::string how;
  std::optional<Mappings> mappings;
  std::uint64_t checked = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // New mappings are drawn every 25 rounds and brought up to the pinned snapshot.
    if (round % 25 == 0) {
      mappings = randomMappings(rng, how);
      display->readWithBlock([&](DizEvozidizReadTransaction& t) { mappings->updateWithTransaction(t); });
    }
    const Display before = read(*mappings);
    std::ostringstream ops;
    // Each round runs 1 to 3 commits of 1 to 5 operations each.
    const int commits = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < commits; ++c) {
      EXPECT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
          const unsigned what = static_cast<unsigned>(rng() % 100);
          // `what` picks the operation. Below 3 with more than 60 rows, it removes everything.
          // Below 40, or with no rows, it inserts. 40 to 59 removes, 60 to 84 gives a new value,
          // and 85 to 99 touches. With 60 rows or fewer, a `what` below 3 inserts.
          if (rows.size() > 60 && what < 3) {
            t.removeAllObjectsInCollection("things");
            rows.clear();
            usedValues.clear();
            ops << " removeAll";
          } else if (rows.empty() || what < 40) {
            const std::string key = "k" + std::to_string(nextKey++);
            rows[key] = freshValue();
            t.setObject(platform::Value(rows[key]), key, "things");
            ops << " +" << key << "=" << rows[key];
          } else if (what < 60) {
            const std::string key = randomKey();
            t.removeObjectForKey(key, "things");
            usedValues.erase(rows[key]);
            rows.erase(key);
            ops << " -" << key;
          } else if (what < 85) {
            const std::string key = randomKey();
            // The old value is released first, so the draw may give it back, and then the write
            // leaves the row's value unchanged.
            usedValues.erase(rows[key]);
            rows[key] = freshValue();
            t.setObject(platform::Value(rows[key]), key, "things");
            ops << " " << key << "=" << rows[key];
          } else {
            const std::string key = randomKey();
            t.touchObjectForKey(key, "things");
            ops << " touch " << key;
          }
        }
      }));
      ops << " |";
    }
    // Moves the display to the latest commit. The notifications returned cover every commit since
    // the previous snapshot.
    const auto notifications = display->beginLongLivedReadTransaction();
    auto view = std::dynamic_pointer_cast<DizEvozidizViewConnection>(display->ext("order"));
    ASSERT_TRUE(view);
    // The mappings are copied before `getSectionChanges` is given them, so the report can show
    // both states.
    const Mappings previous = mappings->copy();
    DizEvozidizViewChange::SectionChanges sections;
    DizEvozidizViewChange::RowChanges changes;
    view->getSectionChanges(&sections, &changes, notifications, &*mappings);
    // `after` is read through the same mappings object that was just passed to
    // `getSectionChanges`.
    const Display after = read(*mappings);
    Display applied;
    const std::string error = apply(before, sections, changes, applied);
    // Section names and row counts must match exactly. A "+" row matches any key, since the insert
    // that made it gave no key.
    bool same = error.empty() && applied.size() == after.size();
    for (std::size_t s = 0; same && s < after.size(); ++s) {
      same = applied[s].name == after[s].name && applied[s].keys.size() == after[s].keys.size();
      for (std::size_t i = 0; same && i < after[s].keys.size(); ++i)
        same = applied[s].keys[i] == "+" || applied[s].keys[i] == after[s].keys[i];
    }
    if (!same) {
      std::ostringstream report;
      report << "round " << round << " (seed " << seed << "), mappings: " << how << "\nops:" << ops.str()
             << "\nbefore:\n"
             << describe(before) << "after:\n"
             << describe(after) << "applied:\n"
             << describe(applied) << (error.empty() ? "" : "error: " + error + "\n") << "changes:\n";
      for (const auto& s : sections) report << "  " << s->description() << "\n";
      for (const auto& r : changes) report << "  " << r->description() << "\n";
      report << previous.description() << "\n" << mappings->description();
      FAIL() << report.str();
    }
    ++checked;
  }
  // `FAIL` and `ASSERT` leave the test, so this point is reached only if every round ran.
  EXPECT_EQ(checked, rounds);
  // Ends the long-lived read transaction, which has been renewed in every round.
  display->endLongLivedReadTransaction();
}

}  // namespace
