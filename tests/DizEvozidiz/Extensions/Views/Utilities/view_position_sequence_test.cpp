// DizViewPositionSequence against a plain vector that holds the same values: the identity at the
// start, each operation alone, operations past the stored part, and long random runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "DizEvozidiz/Extensions/Views/Utilities/DizViewPositionSequenceInternal.h"

namespace {

// The same sequence kept the plain way: the first `stored.size()` values, then the identity shifted
// by `tail`.
struct Model {
  // Beyond `stored`, the value at `p` is `tail + p`. An edit first fills in `stored` up to the
  // edited place.
  std::vector<std::uint64_t> stored;
  std::int64_t tail = 0;

  // Example: with `tail` -1 and 2 values stored, `extendTo(4)` appends 1 and 2.
  void extendTo(std::uint64_t n) {
    while (stored.size() < n)
      stored.push_back(static_cast<std::uint64_t>(tail + static_cast<std::int64_t>(stored.size())));
  }
  std::uint64_t valueAt(std::uint64_t p) const {
    return p < stored.size() ? stored[p] : static_cast<std::uint64_t>(tail + static_cast<std::int64_t>(p));
  }
  // Everything past `q` moves one place right, so its value at `p + 1` must equal the old `tail +
  // p`. That makes the new `tail` one lower.
  void insertAt(std::uint64_t q, std::uint64_t value) {
    extendTo(q);
    stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(q), value);
    --tail;
  }
  // Everything past `q` moves one place left, so `tail` rises by one.
  void removeAt(std::uint64_t q) {
    extendTo(q + 1);
    stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(q));
    ++tail;
  }
  // Inserts a copy of the value at `q` right after it. For example, duplicating 5 on the identity
  // gives ..., 5, 5, 6.
  void duplicateAt(std::uint64_t q) {
    extendTo(q + 1);
    insertAt(q + 1, stored[q]);
  }
};

enum class Op { Insert, Remove, Duplicate };
struct Step {
  Op op;
  std::uint64_t position;
  std::uint64_t value = 0;  // inserts only
};

// Runs the same step on both the sequence under test and the model, so they can be compared at any
// position.
void apply(const Step& step, DizViewPositionSequence& sequence, Model& model) {
  switch (step.op) {
    case Op::Insert:
      sequence.insertAt(step.position, step.value);
      model.insertAt(step.position, step.value);
      break;
    case Op::Remove:
      sequence.removeAt(step.position);
      model.removeAt(step.position);
      break;
    case Op::Duplicate:
      sequence.duplicateAt(step.position);
      model.duplicateAt(step.position);
      break;
  }
}

TEST(DizViewPositionSequence, StartsAsTheIdentity) {
  DizViewPositionSequence sequence;
  for (std::uint64_t p : std::vector<std::uint64_t>{0, 1, 2, 49, 1000000, std::uint64_t{1} << 40})
    EXPECT_EQ(sequence.valueAt(p), p) << p;
}

TEST(DizViewPositionSequence, EachOperationMatchesThePlainSequence) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::uint64_t> expectedFirst;  // the values at positions 0, 1, ...
  };
  // The last case traces as follows. Duplicating 9 gives 0..9, 9, 10. Removing 4 gives 0, 1, 2, 3,
  // 5, 6, 7, 8, 9, 9, 10. Inserting 50 at 6 gives the list expected.
  const std::vector<Case> cases = {
      {"insert at the front", {{Op::Insert, 0, 100}}, {100, 0, 1, 2}},
      {"insert in the middle", {{Op::Insert, 2, 100}}, {0, 1, 100, 2, 3}},
      {"insert far past the stored part", {{Op::Insert, 1000, 7}}, {0, 1, 2}},
      {"remove the front", {{Op::Remove, 0}}, {1, 2, 3}},
      {"remove in the middle", {{Op::Remove, 2}}, {0, 1, 3, 4}},
      {"remove twice at one place", {{Op::Remove, 1}, {Op::Remove, 1}}, {0, 3, 4, 5}},
      {"duplicate the front", {{Op::Duplicate, 0}}, {0, 0, 1, 2}},
      {"duplicate past the stored part", {{Op::Duplicate, 5}}, {0, 1, 2, 3, 4, 5, 5, 6}},
      {"insert then remove it", {{Op::Insert, 3, 100}, {Op::Remove, 3}}, {0, 1, 2, 3, 4}},
      {"remove then insert back", {{Op::Remove, 3}, {Op::Insert, 3, 3}}, {0, 1, 2, 3, 4}},
      {"a run cut in the middle",
       {{Op::Duplicate, 9}, {Op::Remove, 4}, {Op::Insert, 6, 50}},
       {0, 1, 2, 3, 5, 6, 50, 7, 8, 9, 9, 10}},
  };
  for (const auto& c : cases) {
    DizViewPositionSequence sequence;
    Model model;
    for (const auto& step : c.steps) apply(step, sequence, model);
    for (std::uint64_t p = 0; p < c.expectedFirst.size(); ++p)
      EXPECT_EQ(sequence.valueAt(p), c.expectedFirst[p]) << c.label << ", position " << p;
    // 2000 positions reach past every place these steps touch, so the shifted tail is checked as
    // well.
    for (std::uint64_t p = 0; p < 2000; ++p) ASSERT_EQ(sequence.valueAt(p), model.valueAt(p)) << c.label << ", " << p;
  }
}

// On the identity, inserting 7 at 1000 leaves 0..999 as they were. Everything after it is shifted
// by one, so 1001 holds 1000 and 5000 holds 4999.
TEST(DizViewPositionSequence, InsertFarPastTheStoredPartShiftsOnlyWhatFollows) {
  DizViewPositionSequence sequence;
  sequence.insertAt(1000, 7);
  EXPECT_EQ(sequence.valueAt(999), 999u);
  EXPECT_EQ(sequence.valueAt(1000), 7u);
  EXPECT_EQ(sequence.valueAt(1001), 1000u);
  EXPECT_EQ(sequence.valueAt(5000), 4999u);
}

TEST(DizViewPositionSequence, RandomRunsMatchThePlainSequence) {
  std::mt19937_64 random(20261211);
  for (int run = 0; run < 20; ++run) {
    DizViewPositionSequence sequence;
    Model model;
    // `span` is 1 to 300. Probes go up to 49 past it, into the tail.
    const std::uint64_t span = 1 + random() % 300;  // positions touched mostly fall below this
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t position = random() % span;
      const int which = static_cast<int>(random() % 3);
      const Step step{which == 0 ? Op::Insert : which == 1 ? Op::Remove : Op::Duplicate, position, random() % 10000};
      apply(step, sequence, model);
      const std::uint64_t probe = random() % (span + 50);
      ASSERT_EQ(sequence.valueAt(probe), model.valueAt(probe)) << "run " << run << ", step " << i;
    }
    // The final sweep goes 2100 past `span`, past the stored part and into the tail.
    for (std::uint64_t p = 0; p < span + 2100; ++p)
      ASSERT_EQ(sequence.valueAt(p), model.valueAt(p)) << "run " << run << ", position " << p;
  }
}

// Long runs over many positions: the sequence spreads over many leaves, which fill, split and
// empty again, and the search for a position crosses them.
TEST(DizViewPositionSequence, LongRunsOverManyPositionsMatchThePlainSequence) {
  struct Case {
    const char* label;
    std::uint64_t span;
    int steps;
    int removeWeight;  // of 4: removes; the rest inserts and duplicates
  };
  const std::vector<Case> cases = {
      {"growing over thousands of positions", 5000, 20000, 1},
      {"balanced over tens of thousands", 40000, 30000, 2},
      {"shrinking: leaves empty out", 3000, 12000, 3},
  };
  for (const auto& c : cases) {
    // Seeding with `span` keeps each case reproducible and distinct from the others.
    std::mt19937_64 random(c.span);
    DizViewPositionSequence sequence;
    Model model;
    for (int i = 0; i < c.steps; ++i) {
      const std::uint64_t position = random() % c.span;
      const int which = static_cast<int>(random() % 4);
      // Weight 1 gives remove for 0, insert for 2, and duplicate for 1 and 3. Weight 2 gives
      // remove for 0 and 1, insert for 2, and duplicate for 3. Weight 3 gives no inserts at all: 0
      // to 2 remove and 3 duplicates.
      const Op op = which < c.removeWeight ? Op::Remove : (which % 2 == 0 ? Op::Insert : Op::Duplicate);
      apply(Step{op, position, random()}, sequence, model);
      const std::uint64_t probe = random() % (c.span + 50);
      ASSERT_EQ(sequence.valueAt(probe), model.valueAt(probe)) << c.label << ", step " << i;
    }
    // The sweep covers the whole stored part and 100 positions of the tail after it.
    for (std::uint64_t p = 0; p < model.stored.size() + 100; ++p)
      ASSERT_EQ(sequence.valueAt(p), model.valueAt(p)) << c.label << ", position " << p;
  }
}

// Many operations at one place: the tree stays shallow enough for its recursion and keeps the order.
TEST(DizViewPositionSequence, ManyInsertsAtTheFrontKeepTheirOrder) {
  DizViewPositionSequence sequence;
  constexpr std::uint64_t kCount = 200000;
  // The values are pushed in descending order at the front, so the last one pushed, `0 + 2^32`,
  // ends first and the list ascends. Adding 2^32 keeps them apart from the identity values.
  for (std::uint64_t i = 0; i < kCount; ++i) sequence.insertAt(0, kCount - 1 - i + (1ull << 32));
  for (std::uint64_t p : std::vector<std::uint64_t>{0, 1, kCount / 2, kCount - 1})
    EXPECT_EQ(sequence.valueAt(p), p + (1ull << 32)) << p;
  // After 200000 front inserts, `tail` is -200000, so position 200000 holds the identity's first
  // value, 0.
  EXPECT_EQ(sequence.valueAt(kCount), 0u);
}

}  // namespace
