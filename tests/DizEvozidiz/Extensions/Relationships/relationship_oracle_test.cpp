// An oracle for the delete rules: random writes, updates, removals and manual edits over a small
// graph, each committed and then compared with a model that applies the rules until nothing more
// changes: the rows left and the edge table must be the model's.

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"

namespace {

using namespace reltest;

// The keys are k0 to k7. Writes draw their key from this range, and the row check after each step
// probes every one of them.
constexpr int kNodes = 8;
// The random writes draw from these rule sets: no rule, each delete bit alone, and each
// all-sources or all-destinations bit paired with its single counterpart. No notify bit is
// included because the model only applies delete rules.
constexpr std::uint16_t kRules[] = {0,
                                    DizDeleteSourceIfDestinationDeleted,
                                    DizDeleteDestinationIfSourceDeleted,
                                    DizDeleteSourceIfAllDestinationsDeleted,
                                    DizDeleteDestinationIfAllSourcesDeleted,
                                    DizDeleteDestinationIfAllSourcesDeleted | DizDeleteDestinationIfSourceDeleted,
                                    DizDeleteSourceIfAllDestinationsDeleted | DizDeleteSourceIfDestinationDeleted};

// Ordering on all four fields lets the edge be a std::map key. A rewrite of the same name, source
// and destination then replaces its rules instead of adding a second entry.
struct ModelEdge {
  std::string name, src, dst;
  bool manual;
  bool operator<(const ModelEdge& o) const {
    return std::tie(name, src, dst, manual) < std::tie(o.name, o.src, o.dst, o.manual);
  }
};

// The stored edges (with their rules) and the rows.
struct Model {
  // Keys of the rows the model expects the store to hold after the last commit.
  std::set<std::string> alive;
  // Each stored edge mapped to its rule bits, mirroring one row of the edge table.
  std::map<ModelEdge, std::uint16_t> edges;

  // Applies the rules after `removed` rows went and `dropped` edges stopped being declared (as if
  // their source were gone), until nothing changes; then forgets what the removed rows touched.
  void settle(std::set<std::string> removed, const std::map<ModelEdge, std::uint16_t>& dropped) {
    // Dropped edges were already erased from `edges` by the put step, so they are merged back
    // here. They can then fire once and count in the lookups below.
    auto all = edges;
    for (const auto& [e, rules] : dropped) all.emplace(e, rules);
    auto gone = [&](const std::string& k) { return removed.count(k) != 0; };
    // The passes repeat until one adds no removal, because a removal found late in a pass can
    // trigger an edge visited earlier. For example, in a 0x08 chain a->b->c, removing a adds b and
    // then c.
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [edge, rules] : all) {
        const auto& e = edge;  // the lambdas below capture it, which clang does not allow of a structured binding
        // A dropped edge acts as if its source row were gone, even though that row is still alive.
        const bool srcGone = dropped.count(e) || gone(e.src);
        const bool dstGone = gone(e.dst);
        // True when another live edge of the same name still reaches e.dst from a source that is
        // not removed. Dropped edges never count.
        auto othersTo = [&] {
          for (const auto& [o, r] : all)
            if (!dropped.count(o) && o.name == e.name && o.dst == e.dst && o.src != e.src && !gone(o.src)) return true;
          return false;
        };
        auto othersFrom = [&] {
          for (const auto& [o, r] : all)
            if (!dropped.count(o) && o.name == e.name && o.src == e.src && o.dst != e.dst && !gone(o.dst)) return true;
          return false;
        };
        // An edge fires only when exactly one end is gone. When the all-sources bit is set it
        // alone decides: with a->d and c->d both under 0x20, removing a finds c, so d stays.
        if (srcGone && !dstGone) {
          if ((rules & DizDeleteDestinationIfAllSourcesDeleted) ? !othersTo()
                                                                : (rules & DizDeleteDestinationIfSourceDeleted))
            changed |= removed.insert(e.dst).second;
        } else if (dstGone && !srcGone) {
          if ((rules & DizDeleteSourceIfAllDestinationsDeleted) ? !othersFrom()
                                                                : (rules & DizDeleteSourceIfDestinationDeleted))
            changed |= removed.insert(e.src).second;
        }
      }
    }
    // Once the fixed point is reached, removed rows leave `alive` and every edge touching them
    // leaves `edges`.
    for (const auto& k : removed) alive.erase(k);
    for (auto it = edges.begin(); it != edges.end();)
      it = gone(it->first.src) || gone(it->first.dst) ? edges.erase(it) : std::next(it);
  }

  // Renders the edges in the same text as storedEdges(), sorted so the two lists compare directly.
  Strings lines() const {
    Strings out;
    for (const auto& [e, rules] : edges)
      out.push_back(e.name + " nodes/" + e.src + "->nodes/" + e.dst + " " + std::to_string(rules) +
                    (e.manual ? " manual" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

class RelationshipOracle : public reltest::RelationshipFixture {};

TEST_F(RelationshipOracle, RandomGraphsFollowTheModel) {
  // RELATIONSHIP_ORACLE_SEED repeats a run.
  const char* given = std::getenv("RELATIONSHIP_ORACLE_SEED");
  // A seed from the environment replays a failing run. The SCOPED_TRACE below prints the seed
  // used.
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Returns a value in [0, n). Callers only pass n > 0: someLiving runs only when `living` is
  // non-empty.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto key = [](int i) { return "k" + std::to_string(i); };
  Model model;
  std::ostringstream history;

  for (int step = 0; step < 300; ++step) {
    // Snapshot taken at the start of the step. someLiving may return the same key twice.
    const Strings living(model.alive.begin(), model.alive.end());
    auto someLiving = [&] { return living[static_cast<std::size_t>(pick(static_cast<int>(living.size())))]; };
    // With fewer than three living rows the step always writes, so the graph grows before removals
    // start.
    const int op = living.size() < 3 ? 0 : pick(5);
    std::set<std::string> removed;
    std::map<ModelEdge, std::uint16_t> dropped;
    bool ok = true;
    if (op == 0) {
      // Write a node (new or again) declaring up to two edges to other living nodes.
      const std::string k = key(pick(kNodes));
      std::vector<EdgeSpec> specs;
      std::set<std::pair<std::string, std::string>> used;
      // Declares up to two edges. A self-edge or a repeated (name, destination) pair is skipped,
      // so fewer may result.
      for (int i = pick(3); i > 0 && !living.empty(); --i) {
        const std::string d = someLiving();
        const std::string name = pick(2) ? "e" : "f";
        if (d == k || !used.insert({name, d}).second) continue;
        specs.push_back(EdgeSpec{name, d, "nodes", kRules[pick(std::size(kRules))]});
      }
      history << step << ": put " << k << " [";
      for (const EdgeSpec& e : specs) history << " " << e.name << "->" << e.key << " " << e.rules;
      history << " ]\n";
      // Non-manual edges from k that the new list does not redeclare move from `edges` to
      // `dropped`. Manual edges outlive rewrites.
      for (auto it = model.edges.begin(); it != model.edges.end();) {
        const ModelEdge& e = it->first;
        const bool keep = e.manual || e.src != k || used.count({e.name, e.dst});
        if (keep) {
          ++it;
        } else {
          dropped.emplace(e, it->second);
          it = model.edges.erase(it);
        }
      }
      model.alive.insert(k);
      // A redeclared edge takes the new rules, overwriting the old value in the map.
      for (const EdgeSpec& s : specs) model.edges[ModelEdge{s.name, k, s.key, false}] = s.rules;
      ok = write([&](DizEvozidizReadWriteTransaction& t) { t.setObject(Value(Node::make(k, specs)), k, "nodes"); });
    } else if (op == 1 || op == 2) {
      // Remove one node, or two in one transaction.
      removed.insert(someLiving());
      // Drawing the same key twice leaves a single removal in the set.
      if (op == 2) removed.insert(someLiving());
      for (const auto& k : removed) history << step << ": remove " << k << "\n";
      ok = write([&](DizEvozidizReadWriteTransaction& t) {
        for (const auto& k : removed) t.removeObjectForKey(k, "nodes");
      });
    } else if (op == 3) {
      const std::string s = someLiving(), d = someLiving();
      // `continue` skips this step's commit and checks.
      if (s == d) continue;
      const std::uint16_t rules = kRules[pick(std::size(kRules))];
      history << step << ": add m " << s << "->" << d << " " << rules << "\n";
      model.edges[ModelEdge{"m", s, d, true}] = rules;
      ok = write([&](DizEvozidizReadWriteTransaction& t) {
        rel(t)->addEdge(Edge::manualEdgeWithName("m", s, "nodes", d, "nodes", rules));
      });
    } else {
      std::vector<ModelEdge> manual;
      for (const auto& [e, r] : model.edges)
        if (e.manual) manual.push_back(e);
      // With no manual edge to remove, the step is skipped.
      if (manual.empty()) continue;
      const ModelEdge e = manual[static_cast<std::size_t>(pick(static_cast<int>(manual.size())))];
      history << step << ": remove m " << e.src << "->" << e.dst << "\n";
      // In the model, removing a manual edge changes no row: the edge only leaves the map, and
      // settle gets nothing dropped.
      model.edges.erase(e);
      ok = write([&](DizEvozidizReadWriteTransaction& t) {
        rel(t)->removeEdgeWithName("m", e.src, "nodes", e.dst, "nodes", DizEdgeProcessingNone);
      });
    }
    ASSERT_TRUE(ok) << history.str();
    // The rules are applied to the model only after the store committed the same change.
    model.settle(removed, dropped);

    Strings keys;
    // Probing keys in order k0..k7 gives sorted order, which matches the std::set order of
    // `alive`.
    for (int i = 0; i < kNodes; ++i)
      if (exists(key(i))) keys.push_back(key(i));
    ASSERT_EQ(keys, Strings(model.alive.begin(), model.alive.end())) << history.str();
    history << "   rows:";
    for (const auto& k : keys) history << " " << k;
    history << "\n";
    // The whole edge table, rules and manual flags included, must equal the model's.
    ASSERT_EQ(storedEdges(), model.lines()) << history.str();
  }
}

}  // namespace
