/*
 * Keeps a position-to-value map that begins as the identity and stores only the runs that edits
 * have touched. Every edit first calls extendTo so that its position becomes stored. locate then
 * finds the leaf, run and offset, and the edit changes that run in place. After that it updates
 * the leaf's total, the Fenwick totals, size_ and tail_, and splits the leaf if it overfilled.
 * tail_ moves opposite to size_ on each insert or remove, so the implicit values beyond the stored
 * part shift along with the stored ones.
 */
#include <bit>

#include "DizEvozidiz/Extensions/Views/Utilities/DizViewPositionSequenceInternal.h"

std::uint64_t DizViewPositionSequence::valueAt(std::uint64_t p) const {
  // Positions that are not stored are computed. After insertAt(3, 100) on a fresh sequence, tail_
  // is -1, so valueAt(5) is 4: the old position 4 moved up by one.
  if (p >= size_) return static_cast<std::uint64_t>(tail_ + static_cast<std::int64_t>(p));
  const Place place = locate(p);
  return leaves_[place.leaf].runs[place.run].start + place.offset;
}

void DizViewPositionSequence::insertAt(std::uint64_t q, std::uint64_t value) {
  // This makes positions below q stored, so the branch below can only meet q == size_ or q <
  // size_.
  extendTo(q);
  if (q == size_) {
    // If value directly follows the last stored run, append merges it into that run instead of
    // adding a run of length 1.
    append(value, 1);
  } else {
    const Place place = locate(q);
    Leaf& leaf = leaves_[place.leaf];
    const auto at = leaf.runs.begin() + static_cast<std::ptrdiff_t>(place.run);
    if (place.offset == 0) {
      leaf.runs.insert(at, Run{value, 1});
    } else {
      // The run is cut at q; the value goes between its two parts.
      const Run run = *at;
      at->length = place.offset;
      // Run {10,5} cut at offset 2 becomes {10,2}, {value,1}, {12,3}. Inserting two runs can take
      // a leaf to kMaxRuns + 2 runs, which is the capacity reserved for it.
      leaf.runs.insert(at + 1, {Run{value, 1}, Run{run.start + place.offset, run.length - place.offset}});
    }
    ++leaf.total;
    addToTotals(place.leaf, 1);
    ++size_;
    splitIfFull(place.leaf);
  }
  // This applies to both branches: the implicit value now at position p was at p - 1, so tail_
  // drops by one.
  --tail_;
}

void DizViewPositionSequence::removeAt(std::uint64_t q) {
  // This stores every position up to and including q, so locate's precondition q < size_ holds.
  extendTo(q + 1);
  const Place place = locate(q);
  Leaf& leaf = leaves_[place.leaf];
  const auto at = leaf.runs.begin() + static_cast<std::ptrdiff_t>(place.run);
  if (at->length == 1) {
    leaf.runs.erase(at);  // a leaf left empty stays: it holds no position, so no search stops in it
  } else if (place.offset == 0) {
    ++at->start;
    --at->length;
  } else if (place.offset == at->length - 1) {
    --at->length;
  } else {
    const Run run = *at;
    at->length = place.offset;
    // Removing offset 2 from run {10,5} leaves {10,2} and {13,2}, which hold the values 10, 11, 13
    // and 14.
    leaf.runs.insert(at + 1, Run{run.start + place.offset + 1, run.length - place.offset - 1});
  }
  --leaf.total;
  addToTotals(place.leaf, -1);
  --size_;
  ++tail_;
  splitIfFull(place.leaf);
}

void DizViewPositionSequence::duplicateAt(std::uint64_t q) {
  extendTo(q + 1);
  // The copy goes after q, so everything from q + 1 onward moves up. insertAt stores the positions
  // up to q + 1 on its own.
  insertAt(q + 1, valueAt(q));
}

DizViewPositionSequence::Place DizViewPositionSequence::locate(std::uint64_t p) const {
  // The first leaf whose end lies past p: the Fenwick descent adds whole blocks of leaves that end
  // at or before p.
  std::size_t before = 0;
  for (std::size_t step = highestStep_; step != 0; step >>= 1) {
    const std::size_t next = before + step;
    // Leaves with a total of 0 always pass this test, so the descent goes past empty leaves. With
    // leaf totals [3,0,5] and p = 4, it takes the block ending at leaf 2 (sum 3) and stops at leaf
    // index 2 with p = 1.
    if (next <= leaves_.size() && totals_[next] <= p) {
      before = next;
      p -= totals_[next];
    }
  }
  // Here p is an offset into this leaf and is smaller than its total, so the run scan below stays
  // inside runs.
  const std::vector<Run>& runs = leaves_[before].runs;
  std::size_t run = 0;
  while (p >= runs[run].length) p -= runs[run++].length;
  return Place{before, run, p};
}

void DizViewPositionSequence::addToTotals(std::size_t leaf, std::int64_t delta) {
  for (std::size_t i = leaf + 1; i <= leaves_.size(); i += i & (~i + 1))
    totals_[i] += static_cast<std::uint64_t>(delta);  // wraps to a subtraction for a negative delta
}

void DizViewPositionSequence::rebuildTotals() {
  const std::size_t n = leaves_.size();
  totals_.assign(n + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    totals_[i] += leaves_[i - 1].total;
    // Adding i's lowest set bit gives the Fenwick parent. Because i rises, each node is complete
    // before it is added to its parent, so the build takes O(leaves) steps.
    const std::size_t parent = i + (i & (~i + 1));
    if (parent <= n) totals_[parent] += totals_[i];
  }
  highestStep_ = n == 0 ? 0 : std::bit_floor(n);
}

void DizViewPositionSequence::splitIfFull(std::size_t leaf) {
  if (leaves_[leaf].runs.size() <= kMaxRuns) return;
  Leaf upper;
  std::vector<Run>& runs = leaves_[leaf].runs;
  const auto half = runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2);
  // This reserve matches the one in append, so later two-run inserts into the new leaf do not
  // reallocate.
  upper.runs.reserve(kMaxRuns + 2);
  upper.runs.assign(half, runs.end());
  runs.erase(half, runs.end());
  for (const Run& run : upper.runs) upper.total += run.length;
  leaves_[leaf].total -= upper.total;
  leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(leaf) + 1, std::move(upper));
  // The leaves after the split shift by one index, so every Fenwick node may have changed. The
  // tree is rebuilt rather than patched.
  rebuildTotals();
}

void DizViewPositionSequence::append(std::uint64_t start, std::uint64_t length) {
  if (leaves_.empty()) {
    leaves_.emplace_back();
    leaves_.back().runs.reserve(kMaxRuns + 2);
    rebuildTotals();
  }
  const std::size_t last = leaves_.size() - 1;
  Leaf& leaf = leaves_[last];
  // Merging keeps consecutive values in a single run. For example, extendTo after an append of
  // value 5 onto run {0,5} only lengthens that run.
  if (!leaf.runs.empty() && leaf.runs.back().start + leaf.runs.back().length == start)
    leaf.runs.back().length += length;
  else
    leaf.runs.push_back(Run{start, length});
  leaf.total += length;
  addToTotals(last, static_cast<std::int64_t>(length));
  size_ += length;
  splitIfFull(last);
}

void DizViewPositionSequence::extendTo(std::uint64_t n) {
  if (size_ >= n) return;
  // The implicit values from size_ to n - 1 are tail_ + size_ onward and are consecutive, so one
  // run covers all of them.
  append(static_cast<std::uint64_t>(tail_ + static_cast<std::int64_t>(size_)), n - size_);
}
