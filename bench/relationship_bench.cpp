// The relationship extension's delete rules at scale: 10,000 source rows, each owning 10 destination
// rows through edges with "remove the destination when the source goes", are removed in one
// read-write transaction, and the rules take the 100,000 destinations with them. The baseline
// removes the same 110,000 rows itself in one transaction of a store without the extension. Both
// check that every row is gone afterwards.

#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.h"
#include "bench/support/compare.h"
#include "bench/support/store_support.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;
using zorvel::bench::requireSuccess;
using zorvel::test::TempDir;

// Together with kEdgesPerSource this fixes each fill at 10,000 sources times 10 edges, which gives
// 100,000 destinations and 110,000 rows in all.
constexpr int kSources = 10000;
constexpr int kEdgesPerSource = 10;

// Keys carry both indexes with a dash between them, so source 12, edge 3 gives "d12-3". fill, the
// owners' edges and the baseline's key list all call this, so every side names the same rows.
std::string destinationKey(int source, int edge) { return "d" + std::to_string(source) + "-" + std::to_string(edge); }

// A source row: declares its edges to its destinations.
class OwnerNode : public platform::Object, public DizEvozidizRelationshipNode {
  ZORVEL_CLASS(OwnerNode, platform::Object)

 public:
  // index_ is set after construction. It is the only state the edges and the serialized text
  // depend on.
  static std::shared_ptr<OwnerNode> make(int index) {
    auto node = platform::make<OwnerNode>();
    node->index_ = index;
    return node;
  }
  int index() const { return index_; }
  // The edges are built anew on each call from index_ alone. There are ten "owns" edges to the
  // "dst" keys destinationKey(index_, 0…9), each with DizDeleteDestinationIfSourceDeleted. That
  // rule is what lets removing a source take its destinations with it.
  std::vector<DizEvozidizRelationshipEdgePtr> dizEvozidizRelationshipEdges() const override {
    std::vector<DizEvozidizRelationshipEdgePtr> edges;
    for (int e = 0; e < kEdgesPerSource; ++e)
      edges.push_back(DizEvozidizRelationshipEdge::edgeWithName("owns", destinationKey(index_, e), "dst",
                                                                DizDeleteDestinationIfSourceDeleted));
    return edges;
  }

 protected:
  OwnerNode() = default;

 private:
  int index_ = 0;
};

// Owners are stored as "owner:<index>", everything else as its bytes.
DizEvozidizClosures ownerClosures() {
  DizEvozidizClosures closures = zorvel::bench::passThrough();
  // An OwnerNode is written as text, so index 42 is stored as "owner:42". Any other value is
  // written as its data bytes, which covers the payload rows.
  closures.objectSerializer = [](const std::string&, const std::string&, const Value& v) {
    if (auto owner = v.as<OwnerNode>()) {
      const std::string text = "owner:" + std::to_string(owner->index());
      return platform::Bytes(text.begin(), text.end());
    }
    return v.asData();
  };
  // A row whose text begins with "owner:" is read back by parsing what follows the six-character
  // prefix. "owner:42" becomes OwnerNode::make(42), which declares the same edges again. Any other
  // bytes come back unchanged as Bytes.
  closures.objectDeserializer = [](const std::string&, const std::string&, std::span<const std::uint8_t> b) {
    const std::string text(b.begin(), b.end());
    if (text.rfind("owner:", 0) == 0) return Value(OwnerNode::make(std::stoi(text.substr(6))));
    return Value(platform::Bytes(b.begin(), b.end()));
  };
  return closures;
}

// All 110,000 rows go into one transaction, each source's ten destinations before the source
// itself. With owners true the "src" rows are OwnerNodes that carry edges. With owners false they
// are plain payloads, so the baseline has the same keys and row count but no edges.
void fill(const DizEvozidizConnection::Ptr& connection, bool owners) {
  const Value payload(platform::Bytes(24, 0x5a));
  requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (int s = 0; s < kSources; ++s) {
      for (int e = 0; e < kEdgesPerSource; ++e) t.setObject(payload, destinationKey(s, e), "dst");
      t.setObject(owners ? Value(OwnerNode::make(s)) : payload, "s" + std::to_string(s), "src");
    }
  }));
}

// The emptiness check counts keys across all collections. Any row left behind, such as a
// destination the cascade missed, makes requireSuccess fail.
void requireEmpty(const DizEvozidizConnection::Ptr& connection) {
  std::uint64_t left = 0;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { left = t.numberOfKeysInAllCollections(); });
  requireSuccess(left == 0);
}

std::vector<std::string> sourceKeys() {
  std::vector<std::string> keys;
  for (int s = 0; s < kSources; ++s) keys.push_back("s" + std::to_string(s));
  return keys;
}

// Only the removal of the 10,000 source keys is timed. Filling, the emptiness check and
// deliverMainQueue run while timing is paused, so the commits' notifications are delivered before
// the next timed removal.
void BM_RemoveSourcesCascading(benchmark::State& state) {
  zorvel::bench::runGuarded(state, [&] {
    TempDir dir{"zorvel-relationship-bench"};
    auto database = DizEvozidiz::create(dir.file("cascade.sqlite"), ownerClosures());
    auto connection = database->newConnection();
    requireSuccess(database->registerExtension(DizEvozidizRelationship::make(), "rel", connection));
    const std::vector<std::string> sources = sourceKeys();
    for (auto _ : state) {
      state.PauseTiming();
      fill(connection, true);
      zorvel::bench::deliverMainQueue();
      state.ResumeTiming();
      requireSuccess(connection->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) { t.removeObjectsForKeys(sources, "src"); }));
      state.PauseTiming();
      requireEmpty(connection);
      zorvel::bench::deliverMainQueue();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSources);
  });
}

// The baseline uses the same closures and the same fill, but registers no extension. The 100,000
// destination keys are listed once, before the loop. Items processed are sources here as well, not
// all 110,000 rows, so both rates are in sources per second and can be compared directly.
void BM_RemoveSameRowsWithoutExtension(benchmark::State& state) {
  zorvel::bench::runGuarded(state, [&] {
    TempDir dir{"zorvel-relationship-bench"};
    auto database = DizEvozidiz::create(dir.file("plain.sqlite"), ownerClosures());
    auto connection = database->newConnection();
    const std::vector<std::string> sources = sourceKeys();
    std::vector<std::string> destinations;
    for (int s = 0; s < kSources; ++s)
      for (int e = 0; e < kEdgesPerSource; ++e) destinations.push_back(destinationKey(s, e));
    for (auto _ : state) {
      state.PauseTiming();
      fill(connection, false);
      zorvel::bench::deliverMainQueue();
      state.ResumeTiming();
      requireSuccess(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.removeObjectsForKeys(sources, "src");
        t.removeObjectsForKeys(destinations, "dst");
      }));
      state.PauseTiming();
      requireEmpty(connection);
      zorvel::bench::deliverMainQueue();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSources);
  });
}

BENCHMARK(BM_RemoveSourcesCascading)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RemoveSameRowsWithoutExtension)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

// Goal: the cascade takes at most 5x the time of removing the same rows by hand, i.e. at least 1/5
// of its sources per second.
int main(int argc, char** argv) {
  // The cascade must reach at least 1.0/5, i.e. 0.2, of the baseline's sources per second. The
  // names include "/iterations:1/real_time" because the registrations above use Iterations(1) and
  // UseRealTime().
  return zorvel::bench::runAndCompare(argc, argv,
                                      {{"BM_RemoveSourcesCascading/iterations:1/real_time",
                                        "BM_RemoveSameRowsWithoutExtension/iterations:1/real_time", 1.0 / 5}});
}
