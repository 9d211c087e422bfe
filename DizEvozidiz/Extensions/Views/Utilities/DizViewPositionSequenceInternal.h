#pragma once

#ifndef ZORVEL_INTERNAL_store
#error \
    "DizEvozidiz/Extensions/Views/Utilities/DizViewPositionSequenceInternal.h is internal to the store and its extensions"
#endif

// DizViewPositionSequence: a sequence of unsigned values addressed by position, kept as runs of
// consecutive values (start, start + 1, ...). Positions past the stored part hold `tail + position`,
// so a sequence starts as the identity (position p holds p) without storing anything, and a run is
// stored only where an operation touched it. The runs sit in order in short leaves (arrays of at
// most kMaxRuns runs); a Fenwick tree over the leaves' lengths finds the leaf of a position in
// O(log leaves) steps over one small array. An operation costs that search, a scan of one leaf and,
// when it overfills a leaf, the split of the leaf and a rebuild of the Fenwick tree (once every
// kMaxRuns / 2 insertions into a leaf at most). Large replays stay close to the memory they touch,
// where a tree of one node per run walks a node per level through memory that no cache holds.
// The change-set replay keeps one per group, to follow where each original row went.
//
// Failure: none; positions are not checked against an end (there is none: the identity goes on).
// Threads: none of its own; a sequence is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

class DizViewPositionSequence {
 public:
  // The value at position p.
  std::uint64_t valueAt(std::uint64_t p) const;
  // The value lands at q; the values from q on move one place up.
  void insertAt(std::uint64_t q, std::uint64_t value);
  // The value at q goes; the values after it move one place down.
  void removeAt(std::uint64_t q);
  // The value at q appears twice (at q and q + 1); the values after it move one place up.
  void duplicateAt(std::uint64_t q);

  static constexpr std::size_t kMaxRuns = 64;

 private:
  struct Run {
    std::uint64_t start;
    std::uint64_t length;
  };
  struct Leaf {
    std::vector<Run> runs;
    std::uint64_t total = 0;  // the positions of its runs
  };
  // Where a stored position lies: its leaf, its run in the leaf, its offset in the run.
  struct Place {
    std::size_t leaf;
    std::size_t run;
    std::uint64_t offset;
  };

  // p < size_.
  Place locate(std::uint64_t p) const;
  void addToTotals(std::size_t leaf, std::int64_t delta);
  void rebuildTotals();
  // Cuts a leaf of more than kMaxRuns runs in two.
  void splitIfFull(std::size_t leaf);
  // Appends a run at the end of the stored part.
  void append(std::uint64_t start, std::uint64_t length);
  // Stores the implicit values of the positions below n.
  void extendTo(std::uint64_t n);

  std::vector<Leaf> leaves_;
  // Fenwick tree over leaves_[i].total: totals_[i] (from 1) sums the leaves (i - lowbit(i), i].
  std::vector<std::uint64_t> totals_;
  std::size_t highestStep_ = 0;  // the largest power of two not above leaves_.size()
  std::uint64_t size_ = 0;
  std::int64_t tail_ = 0;  // size_ + tail_ never drops below 0
};
