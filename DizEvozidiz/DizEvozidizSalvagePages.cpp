// Reading a damaged store file from its pages and its WAL frame by frame (see the internal header).
//
// The file format, as SQLite documents it: a file of equal pages numbered from 1; page 1 starts with
// a 100-byte header (page size at 16, reserved bytes per page at 20, the first freelist trunk page
// at 32) and holds the schema's root. A b-tree page starts with a header (its type, 2 or 10 for an
// index's interior or leaf page, 5 or 13 for a table's; the cell count at 3, the start of the cell
// content at 5, the right child at 8 on interior pages) followed by the cells' offsets. A table leaf
// cell is the payload size and the rowid (varints) and the payload, whose tail goes to a chain of
// overflow pages when it is larger than the page takes; a record is a header of serial types and
// the values in that order. A WAL is a 32-byte header and frames of a 24-byte header and a page,
// each frame's checksum continuing its predecessor's.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_set>

#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"

namespace diz_detail {
namespace {

constexpr std::uint32_t kSalvageWalMagic = 0x377f0682;  // the low bit chooses big-endian checksums
constexpr std::size_t kSalvageWalHeaderSize = 32;
constexpr std::size_t kSalvageFrameHeaderSize = 24;
constexpr std::size_t kSalvageFileHeaderSize = 100;
constexpr std::uint8_t kIndexInterior = 2;
constexpr std::uint8_t kTableInterior = 5;
constexpr std::uint8_t kIndexLeaf = 10;
constexpr std::uint8_t kTableLeaf = 13;
// Deeper than any tree a file of 2^32 pages can hold: a walk deeper than this is going round.
constexpr int kSalvageMaxDepth = 64;
// SQLite's largest row; a payload size beyond it is damage.
constexpr std::uint64_t kSalvageMaxPayload = 1'000'000'000;

std::uint16_t salvageBe16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

std::uint32_t salvageBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint32_t salvageLe32(const std::uint8_t* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[0]);
}

bool salvageIsPageSize(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// ---- The WAL ----

struct SalvageChecksum {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const SalvageChecksum&) const = default;
};

// SQLite's WAL checksum over `length` bytes (a multiple of 8), continuing from `from`.
SalvageChecksum salvageWalChecksum(bool bigEndianWords, const std::uint8_t* bytes, std::size_t length,
                                   SalvageChecksum from) {
  std::uint32_t s1 = from.first;
  std::uint32_t s2 = from.second;
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    const std::uint32_t x0 = bigEndianWords ? salvageBe32(bytes + i) : salvageLe32(bytes + i);
    const std::uint32_t x1 = bigEndianWords ? salvageBe32(bytes + i + 4) : salvageLe32(bytes + i + 4);
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  return {s1, s2};
}

// One way of reading a WAL's frames: byte order, page size, and the generation's salts (taken from
// the header when it can be trusted, else from the first frame).
struct SalvageWalReading {
  bool bigEndianWords = false;
  bool headerSound = false;
  bool saltsFromHeader = false;
  std::uint32_t pageSize = 0;
};

SalvageWalFrames salvageScanWal(SalvageBytes wal, const SalvageWalReading& reading) {
  SalvageWalFrames result;
  result.pageSize = reading.pageSize;
  result.headerSound = reading.headerSound;
  result.headerFieldsKnown = reading.saltsFromHeader;
  const std::size_t frameSize = kSalvageFrameHeaderSize + reading.pageSize;
  const std::size_t frames = (wal.size() - kSalvageWalHeaderSize) / frameSize;
  if (frames == 0) return result;
  const std::uint8_t* header = wal.data();
  auto frameAt = [&](std::size_t index) { return wal.data() + kSalvageWalHeaderSize + index * frameSize; };
  const std::uint8_t* salts = reading.saltsFromHeader ? header + 16 : frameAt(0) + 8;
  const std::uint32_t salt1 = salvageBe32(salts);
  const std::uint32_t salt2 = salvageBe32(salts + 4);

  // A frame is sound when it is of the generation and its checksum continues the one stored before it
  // (the header's, for the first): a damaged frame costs its own page, not those after it.
  std::vector<std::uint8_t> sound(frames, 0);
  std::vector<std::uint8_t> ofGeneration(frames, 0);
  SalvageChecksum previous{salvageBe32(header + 24), salvageBe32(header + 28)};
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = frameAt(i);
    ofGeneration[i] = salvageBe32(frame + 8) == salt1 && salvageBe32(frame + 12) == salt2;
    SalvageChecksum expected = salvageWalChecksum(reading.bigEndianWords, frame, 8, previous);
    expected = salvageWalChecksum(reading.bigEndianWords, frame + kSalvageFrameHeaderSize, reading.pageSize, expected);
    const SalvageChecksum stored{salvageBe32(frame + 16), salvageBe32(frame + 20)};
    sound[i] = ofGeneration[i] && expected == stored && salvageBe32(frame) != 0;
    previous = stored;
  }
  // What SQLite reads: the sound frames from the first on, up to the last commit among them.
  std::size_t readBySqlite = 0;
  if (reading.headerSound) {
    for (std::size_t i = 0; i < frames && sound[i]; ++i)
      if (salvageBe32(frameAt(i) + 4) != 0) readBySqlite = i + 1;
  }
  // Committed: a sound frame followed, within its generation, by a sound commit frame.
  std::vector<std::uint8_t> committed(frames, 0);
  bool commitFollows = false;
  for (std::size_t i = frames; i-- > 0;) {
    if (!ofGeneration[i]) {
      commitFollows = false;
      continue;
    }
    if (sound[i] && salvageBe32(frameAt(i) + 4) != 0) commitFollows = true;
    committed[i] = sound[i] && commitFollows;
  }
  for (std::size_t i = 0; i < frames; ++i)
    if (committed[i])
      result.committed.push_back({salvageBe32(frameAt(i)), i, i < readBySqlite, salvageBe32(frameAt(i) + 4)});
  return result;
}

// ---- Pages ----

// The file's pages with the newest committed version of each page from the WAL applied over them.
// The database ends where the WAL's newest commit says it does (pages past that end were given up
// by a later commit, and are left out), else where the file ends. Only pages that the file or the
// WAL holds take room (a "slot" each, the file's first and in order): a page number read from hostile
// bytes costs nothing, and the file may hold none of the pages (emptied, or cut inside page 1).
class SalvageImage {
 public:
  SalvageImage(SalvageBytes file, SalvageBytes wal, std::uint32_t pageSize, std::uint32_t usable,
               const SalvageWalFrames* frames)
      : pageSize_(pageSize), usable_(usable) {
    const bool walApplies = frames && frames->pageSize == pageSize && !frames->committed.empty();
    const std::size_t filePages = file.size() / pageSize;
    // The newest committed frame ends a commit: its header holds the database's size after it.
    const std::size_t count = walApplies ? frames->committed.back().commitPages : filePages;
    count_ = std::uint32_t(std::min<std::size_t>(count, 0xFFFFFFFFu));
    filePages_ = std::uint32_t(std::min<std::size_t>(filePages, count_));
    if (walApplies) {
      for (const auto& frame : frames->committed)
        if (frame.page > filePages_ && frame.page <= count_ && frames->pageOffset(frame) + pageSize <= wal.size())
          beyond_.push_back(frame.page);
      std::sort(beyond_.begin(), beyond_.end());
      beyond_.erase(std::unique(beyond_.begin(), beyond_.end()), beyond_.end());
    }
    const std::size_t slots = std::size_t(filePages_) + beyond_.size();
    pages_.assign(slots, nullptr);
    walOrder_.assign(slots, 0);
    walCommit_.assign(slots, 0);
    unreadFrame_.assign(slots, 0);
    for (std::size_t n = 1; n <= filePages_; ++n) pages_[n - 1] = file.data() + (n - 1) * pageSize;
    if (!walApplies) return;
    // The frame ending each frame's commit (every committed frame has one after it).
    std::vector<std::size_t> commitOf(frames->committed.size(), 0);
    for (std::size_t i = frames->committed.size(), commit = 0; i-- > 0;) {
      if (frames->committed[i].commitPages != 0) commit = frames->committed[i].index;
      commitOf[i] = commit;
    }
    for (std::size_t i = 0; i < frames->committed.size(); ++i) {
      const auto& frame = frames->committed[i];
      const std::optional<std::size_t> slot = slotOf(frame.page);
      const std::size_t offset = frames->pageOffset(frame);
      if (!slot || offset + pageSize > wal.size()) continue;
      pages_[*slot] = wal.data() + offset;
      walOrder_[*slot] = frame.index + 1;
      walCommit_[*slot] = commitOf[i] + 1;
      unreadFrame_[*slot] = !frame.readBySqlite;
    }
  }

  // The database's size in pages: the highest page number it can hold.
  std::uint32_t pageCount() const { return count_; }
  // The pages the file or the WAL holds, as slots 0 to slots() - 1, in order of their numbers.
  std::size_t slots() const { return pages_.size(); }
  std::uint32_t numberAt(std::size_t slot) const {
    return slot < filePages_ ? std::uint32_t(slot + 1) : beyond_[slot - filePages_];
  }
  std::optional<std::size_t> slotOf(std::uint32_t number) const {
    if (number == 0 || number > count_) return std::nullopt;
    if (number <= filePages_) return std::size_t(number - 1);
    const auto it = std::lower_bound(beyond_.begin(), beyond_.end(), number);
    if (it == beyond_.end() || *it != number) return std::nullopt;
    return std::size_t(filePages_) + std::size_t(it - beyond_.begin());
  }
  std::uint32_t pageSize() const { return pageSize_; }
  std::uint32_t usable() const { return usable_; }
  // The page's bytes (pageSize() of them), or nullptr when the file and the WAL have none.
  const std::uint8_t* page(std::uint32_t number) const {
    const std::optional<std::size_t> slot = slotOf(number);
    return slot ? pages_[*slot] : nullptr;
  }
  std::uint64_t walOrder(std::uint32_t number) const {
    const std::optional<std::size_t> slot = slotOf(number);
    return slot ? walOrder_[*slot] : 0;
  }
  std::uint64_t walCommit(std::uint32_t number) const {
    const std::optional<std::size_t> slot = slotOf(number);
    return slot ? walCommit_[*slot] : 0;
  }
  bool fromUnreadFrame(std::uint32_t number) const {
    const std::optional<std::size_t> slot = slotOf(number);
    return slot && unreadFrame_[*slot];
  }

 private:
  std::uint32_t pageSize_;
  std::uint32_t usable_;
  std::uint32_t count_ = 0;
  std::uint32_t filePages_ = 0;        // the file's pages within the database: slots 0 to filePages_ - 1
  std::vector<std::uint32_t> beyond_;  // the WAL's pages past them, ascending: the slots after
  std::vector<const std::uint8_t*> pages_;
  std::vector<std::uint64_t> walOrder_;
  std::vector<std::uint64_t> walCommit_;
  std::vector<std::uint8_t> unreadFrame_;
};

// A b-tree page's header, checked against the page's bounds.
struct SalvageNode {
  const std::uint8_t* bytes = nullptr;
  std::uint8_t type = 0;
  std::uint32_t cells = 0;
  std::size_t pointers = 0;     // where the cells' offsets start
  std::size_t pointersEnd = 0;  // the first byte past them: no cell starts before it
  std::uint32_t rightChild = 0;
  bool leaf() const { return type == kTableLeaf || type == kIndexLeaf; }
};

std::optional<SalvageNode> salvageNodeOf(const std::uint8_t* bytes, std::uint32_t number, std::uint32_t usable) {
  if (!bytes) return std::nullopt;
  const std::size_t at = number == 1 ? kSalvageFileHeaderSize : 0;
  if (at + 12 > usable) return std::nullopt;
  SalvageNode node;
  node.bytes = bytes;
  node.type = bytes[at];
  if (node.type != kIndexInterior && node.type != kTableInterior && node.type != kIndexLeaf && node.type != kTableLeaf)
    return std::nullopt;
  node.cells = salvageBe16(bytes + at + 3);
  std::uint32_t contentStart = salvageBe16(bytes + at + 5);
  if (contentStart == 0) contentStart = 65536;
  node.pointers = at + (node.leaf() ? 8 : 12);
  node.pointersEnd = node.pointers + 2 * std::size_t(node.cells);
  if (node.pointersEnd > usable || contentStart < node.pointersEnd || contentStart > usable) return std::nullopt;
  if (!node.leaf()) node.rightChild = salvageBe32(bytes + at + 8);
  return node;
}

// Where the cell's bytes start, or nullopt when its offset points outside the cell content.
std::optional<std::size_t> salvageCellAt(const SalvageNode& node, std::uint32_t cell, std::uint32_t usable) {
  const std::size_t at = salvageBe16(node.bytes + node.pointers + 2 * std::size_t(cell));
  if (at < node.pointersEnd || at >= usable) return std::nullopt;
  return at;
}

// A varint in [at, end): its length (0 when it runs past `end`).
std::size_t salvageVarint(const std::uint8_t* bytes, std::size_t at, std::size_t end, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at + i >= end) return 0;
    const std::uint8_t b = bytes[at + i];
    if (i == 8) {
      value = (v << 8) | b;
      return 9;
    }
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      value = v;
      return i + 1;
    }
  }
  return 0;
}

// How many bytes of a payload of `total` bytes stay on the page (the rest overflows).
std::uint64_t salvageLocalSize(std::uint64_t total, std::uint32_t usable, bool table) {
  const std::uint64_t u = usable;
  const std::uint64_t most = table ? u - 35 : ((u - 12) * 64 / 255) - 23;
  if (total <= most) return total;
  const std::uint64_t least = ((u - 12) * 32 / 255) - 23;
  const std::uint64_t keep = least + ((total - least) % (u - 4));
  return keep <= most ? keep : least;
}

// The payload of `total` bytes whose first bytes are at `at` on `page`, with its overflow chain
// followed; nullopt when it does not fit its page or its chain is broken, cyclic or does not end
// where the payload does.
std::optional<std::vector<std::uint8_t>> salvagePayload(const SalvageImage& image, const std::uint8_t* page,
                                                        std::size_t at, std::uint64_t total, bool table) {
  const std::uint32_t usable = image.usable();
  if (total > kSalvageMaxPayload) return std::nullopt;
  const std::uint64_t local = salvageLocalSize(total, usable, table);
  const bool overflows = total > local;
  if (at + local + (overflows ? 4 : 0) > usable) return std::nullopt;
  // The chain has at most one page of the file per page-worth of the rest.
  if (overflows && (total - local) / (usable - 4) >= image.slots()) return std::nullopt;
  std::vector<std::uint8_t> payload(page + at, page + at + local);
  if (!overflows) return payload;
  payload.reserve(total);
  std::uint32_t next = salvageBe32(page + at + local);
  std::uint64_t remaining = total - local;
  std::unordered_set<std::uint32_t> passed;
  while (remaining > 0) {
    if (next < 2 || !passed.insert(next).second) return std::nullopt;
    const std::uint8_t* overflow = image.page(next);
    if (!overflow) return std::nullopt;
    const std::uint64_t take = std::min<std::uint64_t>(remaining, usable - 4);
    payload.insert(payload.end(), overflow + 4, overflow + 4 + take);
    remaining -= take;
    next = salvageBe32(overflow);
  }
  // The last page of a chain ends it: anything else is a page written over since.
  if (next != 0) return std::nullopt;
  return payload;
}

// One value of a record.
struct SalvageValue {
  std::uint64_t serialType = 0;
  std::int64_t integer = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  bool isNull() const { return serialType == 0; }
  bool isText() const { return serialType >= 13 && (serialType & 1); }
  bool isBlob() const { return serialType >= 12 && !(serialType & 1); }
  bool isInteger() const { return (serialType >= 1 && serialType <= 6) || serialType == 8 || serialType == 9; }
  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes), size); }
};

// The values of a record of at most `maxColumns` columns; nullopt when its header and values do not
// fill the payload exactly.
std::optional<std::vector<SalvageValue>> salvageRecord(const std::vector<std::uint8_t>& payload,
                                                       std::size_t maxColumns) {
  std::uint64_t headerSize = 0;
  std::size_t at = salvageVarint(payload.data(), 0, payload.size(), headerSize);
  if (at == 0 || headerSize < at || headerSize > payload.size()) return std::nullopt;
  std::vector<SalvageValue> values;
  std::size_t body = std::size_t(headerSize);
  while (at < headerSize) {
    SalvageValue value;
    const std::size_t length = salvageVarint(payload.data(), at, std::size_t(headerSize), value.serialType);
    if (length == 0 || values.size() == maxColumns) return std::nullopt;
    at += length;
    std::uint64_t size = 0;
    switch (value.serialType) {
      case 0:
      case 8:
      case 9:
        size = 0;
        break;
      case 1:
      case 2:
      case 3:
      case 4:
        size = value.serialType;
        break;
      case 5:
        size = 6;
        break;
      case 6:
      case 7:
        size = 8;
        break;
      case 10:
      case 11:
        return std::nullopt;
      default:
        size = (value.serialType - 12) / 2;
    }
    if (size > payload.size() - body) return std::nullopt;
    value.bytes = payload.data() + body;
    value.size = std::size_t(size);
    if (value.serialType >= 1 && value.serialType <= 6) {
      std::uint64_t bits = value.bytes[0] & 0x80 ? ~std::uint64_t(0) : 0;
      for (std::size_t i = 0; i < value.size; ++i) bits = (bits << 8) | value.bytes[i];
      value.integer = std::int64_t(bits);
    } else if (value.serialType == 8 || value.serialType == 9) {
      value.integer = std::int64_t(value.serialType - 8);
    }
    body += value.size;
    values.push_back(value);
  }
  if (body != payload.size()) return std::nullopt;
  return values;
}

// A record of "database2" exactly as the store writes it: the rowid column (NULL, the rowid is the
// cell's), collection TEXT, key TEXT, data BLOB, metadata BLOB or NULL.
bool salvageHasRowShape(const std::vector<SalvageValue>& values) {
  return values.size() == 5 && values[0].isNull() && values[1].isText() && values[2].isText() && values[3].isBlob() &&
         (values[4].isBlob() || values[4].isNull());
}

// A cell of a table leaf page: its rowid and its payload (nullopt when the payload does not decode).
struct SalvageLeafCell {
  std::int64_t rowid = 0;
  std::optional<std::vector<std::uint8_t>> payload;
};

std::optional<SalvageLeafCell> salvageTableLeafCell(const SalvageImage& image, const SalvageNode& node,
                                                    std::uint32_t cell) {
  const std::uint32_t usable = image.usable();
  const std::optional<std::size_t> at = salvageCellAt(node, cell, usable);
  if (!at) return std::nullopt;
  std::uint64_t total = 0;
  std::uint64_t rowid = 0;
  const std::size_t first = salvageVarint(node.bytes, *at, usable, total);
  if (first == 0) return std::nullopt;
  const std::size_t second = salvageVarint(node.bytes, *at + first, usable, rowid);
  if (second == 0) return std::nullopt;
  SalvageLeafCell result;
  result.rowid = std::int64_t(rowid);
  result.payload = salvagePayload(image, node.bytes, *at + first + second, total, true);
  return result;
}

// An index cell's payload (leaf or interior), or nullopt.
std::optional<std::vector<std::uint8_t>> salvageIndexCell(const SalvageImage& image, const SalvageNode& node,
                                                          std::uint32_t cell) {
  const std::uint32_t usable = image.usable();
  const std::optional<std::size_t> at = salvageCellAt(node, cell, usable);
  if (!at) return std::nullopt;
  const std::size_t start = *at + (node.leaf() ? 0 : 4);
  std::uint64_t total = 0;
  const std::size_t length = salvageVarint(node.bytes, start, usable, total);
  if (length == 0) return std::nullopt;
  return salvagePayload(image, node.bytes, start + length, total, false);
}

// Walks the b-tree under `root` (a table's when `table`), calling `visit` on each sound page of that
// tree's kind once. The number of pages it reached that were not (or that `visit` refused): 0 when
// the tree reads whole.
template <typename Visit>
std::size_t salvageWalkTree(const SalvageImage& image, std::uint32_t root, bool table, Visit&& visit) {
  const std::uint8_t interior = table ? kTableInterior : kIndexInterior;
  const std::uint8_t leaf = table ? kTableLeaf : kIndexLeaf;
  std::vector<std::uint8_t> seen(image.slots(), 0);
  std::vector<std::pair<std::uint32_t, int>> pending{{root, 0}};
  std::size_t unsound = 0;
  while (!pending.empty()) {
    const auto [number, depth] = pending.back();
    pending.pop_back();
    // A page the database cannot hold, or that neither the file nor the WAL holds.
    const std::optional<std::size_t> slot = image.slotOf(number);
    if (!slot || seen[*slot] || depth > kSalvageMaxDepth) {
      ++unsound;
      continue;
    }
    seen[*slot] = 1;
    const std::optional<SalvageNode> node = salvageNodeOf(image.page(number), number, image.usable());
    if (!node || (node->type != interior && node->type != leaf)) {
      ++unsound;
      continue;
    }
    if (!visit(number, *node)) ++unsound;
    if (node->leaf()) continue;
    for (std::uint32_t cell = 0; cell < node->cells; ++cell) {
      const std::optional<std::size_t> at = salvageCellAt(*node, cell, image.usable());
      if (!at || *at + 4 > image.usable()) {
        ++unsound;
        continue;
      }
      pending.push_back({salvageBe32(node->bytes + *at), depth + 1});
    }
    pending.push_back({node->rightChild, depth + 1});
  }
  return unsound;
}

// Whether the page's cells all sit within it with a payload that fits: a table leaf page that
// reads as one (for choosing the page size).
bool salvageIsSoundLeaf(const std::uint8_t* bytes, std::uint32_t number, std::uint32_t pageSize) {
  const std::optional<SalvageNode> node = salvageNodeOf(bytes, number, pageSize);
  if (!node || node->type != kTableLeaf || node->cells == 0) return false;
  for (std::uint32_t cell = 0; cell < node->cells; ++cell) {
    const std::optional<std::size_t> at = salvageCellAt(*node, cell, pageSize);
    if (!at) return false;
    std::uint64_t total = 0;
    std::uint64_t rowid = 0;
    const std::size_t first = salvageVarint(bytes, *at, pageSize, total);
    const std::size_t second = first ? salvageVarint(bytes, *at + first, pageSize, rowid) : 0;
    if (second == 0 || total > kSalvageMaxPayload) return false;
    const std::uint64_t local = salvageLocalSize(total, pageSize, true);
    if (*at + first + second + local + (total > local ? 4 : 0) > pageSize) return false;
  }
  return true;
}

std::optional<std::uint32_t> salvageFileHeaderPageSize(SalvageBytes file) {
  static constexpr char kMagic[] = "SQLite format 3";
  if (file.size() < kSalvageFileHeaderSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint32_t field = salvageBe16(file.data() + 16);
  const std::uint32_t size = field == 1 ? 65536 : field;
  if (!salvageIsPageSize(size)) return std::nullopt;
  return size;
}

}  // namespace

SalvageWalFrames salvageWalFrames(SalvageBytes wal, std::uint32_t pageSizeHint) {
  SalvageWalFrames none;
  if (wal.size() < kSalvageWalHeaderSize) return none;
  const std::uint8_t* header = wal.data();
  const std::uint32_t magic = salvageBe32(header);
  const std::uint32_t headerPageSize = salvageBe32(header + 8);
  const SalvageChecksum stored{salvageBe32(header + 24), salvageBe32(header + 28)};
  auto fieldsHold = [&](std::uint32_t withMagic) {
    std::array<std::uint8_t, 24> fields{};
    std::memcpy(fields.data(), header, fields.size());
    fields[0] = std::uint8_t(withMagic >> 24);
    fields[1] = std::uint8_t(withMagic >> 16);
    fields[2] = std::uint8_t(withMagic >> 8);
    fields[3] = std::uint8_t(withMagic);
    return salvageIsPageSize(headerPageSize) &&
           salvageWalChecksum(withMagic & 1u, fields.data(), fields.size(), {}) == stored;
  };
  if ((magic & ~1u) == kSalvageWalMagic && fieldsHold(magic))
    return salvageScanWal(wal, {(magic & 1u) != 0, true, true, headerPageSize});
  // SQLite takes none of the frames now. The rest of the header holds when its checksum does under
  // either magic; else the frames go by the first frame's salts, under both byte orders.
  for (const std::uint32_t candidate : {kSalvageWalMagic, kSalvageWalMagic | 1u})
    if (fieldsHold(candidate)) return salvageScanWal(wal, {(candidate & 1u) != 0, false, true, headerPageSize});
  if (!salvageIsPageSize(pageSizeHint)) return none;
  SalvageWalFrames best;
  for (const bool bigEndianWords : {false, true}) {
    SalvageWalFrames frames = salvageScanWal(wal, {bigEndianWords, false, false, pageSizeHint});
    if (frames.committed.size() > best.committed.size() || best.pageSize == 0) best = std::move(frames);
  }
  return best;
}

bool salvageWalLosesCommits(SalvageBytes file, SalvageBytes wal, const SalvageWalFrames& frames) {
  if (!salvageIsPageSize(frames.pageSize)) return false;
  // Per page: the newest frame SQLite reads and the newest committed frame of all.
  std::map<std::uint32_t, const SalvageWalFrames::Frame*> read;
  std::map<std::uint32_t, const SalvageWalFrames::Frame*> newest;
  for (const auto& frame : frames.committed) {
    if (frames.pageOffset(frame) + frames.pageSize > wal.size()) continue;
    newest[frame.page] = &frame;
    if (frame.readBySqlite) read[frame.page] = &frame;
  }
  const std::size_t pageSize = frames.pageSize;
  for (const auto& [page, frame] : newest) {
    if (frame->readBySqlite) continue;
    const std::uint8_t* unread = wal.data() + frames.pageOffset(*frame);
    const std::uint8_t* seen = nullptr;
    if (auto it = read.find(page); it != read.end())
      seen = wal.data() + frames.pageOffset(*it->second);
    else if (std::size_t(page) * pageSize <= file.size())
      seen = file.data() + (std::size_t(page) - 1) * pageSize;
    if (!seen || std::memcmp(seen, unread, pageSize) != 0) return true;
  }
  return false;
}

SalvageSqliteView salvageSqliteView(SalvageBytes file, SalvageBytes wal) {
  SalvageSqliteView view;
  const std::optional<std::uint32_t> filePageSize = salvageFileHeaderPageSize(file);
  const SalvageWalFrames frames = salvageWalFrames(wal, filePageSize.value_or(0));
  const bool walRead = frames.headerSound && salvageIsPageSize(frames.pageSize) && !frames.committed.empty() &&
                       frames.committed.front().readBySqlite;
  view.pageSize = frames.headerSound && salvageIsPageSize(frames.pageSize) ? frames.pageSize : filePageSize.value_or(0);
  if (!view.pageSize) return view;
  if (walRead) {
    for (const auto& frame : frames.committed) {
      if (!frame.readBySqlite) break;
      if (frames.pageOffset(frame) + view.pageSize > wal.size()) break;
      view.walPages[frame.page] = frames.pageOffset(frame);
      if (frame.commitPages) view.pageCount = frame.commitPages;
    }
    return view;
  }
  // No frame read: the size the file's header names where it is valid (written by the commit that
  // last changed the file's change counter) and the file holds it (SQLite takes a larger one for
  // damage), else the file's own.
  const std::size_t pages = (file.size() + view.pageSize - 1) / view.pageSize;
  view.pageCount = std::uint32_t(std::min<std::size_t>(pages, 0xFFFFFFFFu));
  if (filePageSize && file.size() >= kSalvageFileHeaderSize) {
    const std::uint32_t named = salvageBe32(file.data() + 28);
    if (named != 0 && named <= view.pageCount && std::memcmp(file.data() + 24, file.data() + 92, 4) == 0)
      view.pageCount = named;
  }
  return view;
}

std::vector<std::uint8_t> SalvageSqliteView::page(SalvageBytes file, SalvageBytes wal, std::uint32_t number) const {
  std::vector<std::uint8_t> bytes(pageSize, 0);
  if (number == 0 || number > pageCount) return bytes;
  if (const auto it = walPages.find(number); it != walPages.end()) {
    std::memcpy(bytes.data(), wal.data() + it->second, pageSize);
    return bytes;
  }
  const std::size_t at = std::size_t(number - 1) * pageSize;
  if (at < file.size()) std::memcpy(bytes.data(), file.data() + at, std::min<std::size_t>(pageSize, file.size() - at));
  return bytes;
}

bool salvageSameDatabase(SalvageBytes fileA, SalvageBytes walA, SalvageBytes fileB, SalvageBytes walB) {
  const SalvageSqliteView a = salvageSqliteView(fileA, walA);
  const SalvageSqliteView b = salvageSqliteView(fileB, walB);
  if (!a.pageSize || !b.pageSize) {
    auto same = [](SalvageBytes x, SalvageBytes y) {
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    };
    return !a.pageSize && !b.pageSize && same(fileA, fileB) && same(walA, walB);
  }
  if (a.pageSize != b.pageSize || a.pageCount != b.pageCount) return false;
  for (std::uint32_t number = 1; number <= a.pageCount && number != 0; ++number)
    if (a.page(fileA, walA, number) != b.page(fileB, walB, number)) return false;
  return true;
}

std::uint32_t salvageGuessPageSize(SalvageBytes file) {
  std::uint32_t best = 0;
  std::size_t bestLeaves = 0;
  for (const bool whole : {true, false}) {
    for (std::uint32_t size = 512; size <= 65536; size *= 2) {
      if (file.size() < size || (whole && file.size() % size != 0)) continue;
      std::size_t leaves = 0;
      for (std::size_t n = 1; n * size <= file.size(); ++n)
        leaves += salvageIsSoundLeaf(file.data() + (n - 1) * size, std::uint32_t(n), size);
      if (leaves > bestLeaves) {
        best = size;
        bestLeaves = leaves;
      }
    }
    if (best) break;
  }
  return best;
}

SalvagedPages salvagePages(SalvageBytes file, SalvageBytes wal) {
  SalvagedPages result;
  // The page size: the header's; with the header broken, the WAL's (when its header holds), else the
  // size under which the file reads best.
  std::uint32_t pageSize = salvageFileHeaderPageSize(file).value_or(0);
  std::uint32_t reserved = pageSize ? file[20] : 0;
  SalvageWalFrames frames = salvageWalFrames(wal, pageSize);
  if (!pageSize && frames.headerFieldsKnown) pageSize = frames.pageSize;
  if (!pageSize) {
    pageSize = salvageGuessPageSize(file);
    if (!pageSize) return result;
    frames = salvageWalFrames(wal, pageSize);
  }
  if (pageSize - reserved < 480) reserved = 0;  // a damaged field: SQLite never leaves less
  const SalvageImage image(file, wal, pageSize, pageSize - reserved, &frames);
  if (image.slots() == 0) return result;
  result.pageSize = pageSize;
  const std::uint32_t usable = image.usable();

  // The freelist, as far as it reads: rows on free pages were deleted or live on elsewhere.
  std::vector<std::uint8_t> free(image.slots(), 0);  // by slot
  if (const std::uint8_t* first = image.page(1); first && salvageFileHeaderPageSize({first, pageSize})) {
    std::uint32_t trunk = salvageBe32(first + 32);
    for (std::optional<std::size_t> slot; trunk >= 2 && (slot = image.slotOf(trunk)) && !free[*slot];) {
      free[*slot] = 1;
      const std::uint8_t* bytes = image.page(trunk);
      if (!bytes) break;
      const std::uint32_t count = std::min<std::uint32_t>(salvageBe32(bytes + 4), (usable - 8) / 4);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t leaf = salvageBe32(bytes + 8 + 4 * std::size_t(i));
        if (const std::optional<std::size_t> leafSlot = leaf >= 2 ? image.slotOf(leaf) : std::nullopt)
          free[*leafSlot] = 1;
      }
      trunk = salvageBe32(bytes);
    }
  }

  // The schema (the table under page 1), as far as it reads: the roots of database2 and its index.
  std::uint32_t tableRoot = 0;
  std::uint32_t indexRoot = 0;
  salvageWalkTree(image, 1, true, [&](std::uint32_t, const SalvageNode& node) {
    if (!node.leaf()) return true;
    for (std::uint32_t cell = 0; cell < node.cells; ++cell) {
      const std::optional<SalvageLeafCell> entry = salvageTableLeafCell(image, node, cell);
      if (!entry || !entry->payload) continue;
      const auto values = salvageRecord(*entry->payload, 5);
      if (!values || values->size() != 5 || !(*values)[0].isText() || !(*values)[1].isText() ||
          !(*values)[3].isInteger())
        continue;
      const std::int64_t root = (*values)[3].integer;
      if (root < 2 || root > std::int64_t(image.pageCount())) continue;
      const std::string type = (*values)[0].text();
      const std::string name = (*values)[1].text();
      if (type == "table" && name == "database2") tableRoot = std::uint32_t(root);
      if (type == "index" && name == "true_primary_key") indexRoot = std::uint32_t(root);
    }
    return true;
  });
  result.schemaRead = tableRoot != 0;

  // The leaf pages reached from database2's root.
  std::vector<std::uint8_t> reached(image.slots(), 0);  // by slot
  if (tableRoot) {
    result.unsoundPagesReached =
        salvageWalkTree(image, tableRoot, true, [&](std::uint32_t number, const SalvageNode& node) {
          if (node.leaf()) reached[*image.slotOf(number)] = 1;
          return true;
        });
    result.treeWhole = result.unsoundPagesReached == 0;
  }

  // Every table leaf page not on the freelist, cell by cell. Of two copies of a rowid that decode,
  // the one on a page reached from database2's root wins; else the newer: a page from the WAL over
  // a page of the file, a later frame over an earlier one; else the one on the higher page.
  using Rank = std::tuple<bool, std::uint64_t, std::uint32_t>;
  struct Candidate {
    Rank rank;
    std::vector<std::uint8_t> payload;
    std::uint32_t page = 0;
  };
  std::map<std::int64_t, Candidate> candidates;
  for (std::size_t slot = 0; slot < image.slots(); ++slot) {
    if (free[slot]) continue;
    const std::uint32_t number = image.numberAt(slot);
    const std::optional<SalvageNode> node = salvageNodeOf(image.page(number), number, usable);
    if (!node || node->type != kTableLeaf) continue;
    for (std::uint32_t cell = 0; cell < node->cells; ++cell) {
      std::optional<SalvageLeafCell> entry = salvageTableLeafCell(image, *node, cell);
      std::optional<std::vector<SalvageValue>> values;
      if (entry && entry->payload) values = salvageRecord(*entry->payload, 5);
      if (!values || !salvageHasRowShape(*values)) {
        // On database2's own pages, a row lost; elsewhere, most likely a row of another table.
        if (reached[slot]) {
          ++result.rowsDropped;
          result.treeWhole = false;
          if (entry) result.brokenRowids.push_back(entry->rowid);
        }
        continue;
      }
      const Rank rank{reached[slot] != 0, image.walOrder(number), number};
      auto [it, added] = candidates.try_emplace(entry->rowid);
      if (added || rank > it->second.rank) it->second = {rank, std::move(*entry->payload), number};
    }
  }

  result.rows.reserve(candidates.size());
  for (auto& [rowid, candidate] : candidates) {
    const auto values = salvageRecord(candidate.payload, 5);
    if (!values) continue;  // decoded once already
    SalvagedRow row;
    row.rowid = rowid;
    row.collection = (*values)[1].text();
    row.key = (*values)[2].text();
    row.data.assign((*values)[3].bytes, (*values)[3].bytes + (*values)[3].size);
    if ((*values)[4].isBlob()) row.metadata.emplace((*values)[4].bytes, (*values)[4].bytes + (*values)[4].size);
    row.reached = std::get<0>(candidate.rank);
    row.walOrder = std::get<1>(candidate.rank);
    row.walCommit = image.walCommit(candidate.page);
    row.newerThanTree = image.fromUnreadFrame(candidate.page);
    result.readsBeyondTree = result.readsBeyondTree || row.newerThanTree;
    result.rows.push_back(std::move(row));
  }
  for (std::size_t slot = 0; slot < image.slots() && !result.readsBeyondTree; ++slot)
    result.readsBeyondTree = image.fromUnreadFrame(image.numberAt(slot));

  // The unique index, when it reads whole: (collection TEXT, key TEXT, rowid INTEGER) in every cell,
  // interior ones too.
  if (indexRoot) {
    std::map<std::string, std::uint64_t> counts;
    std::vector<std::int64_t> rowids;
    bool cellsWhole = true;
    const std::size_t unsound = salvageWalkTree(image, indexRoot, false, [&](std::uint32_t, const SalvageNode& node) {
      for (std::uint32_t cell = 0; cell < node.cells && cellsWhole; ++cell) {
        const std::optional<std::vector<std::uint8_t>> payload = salvageIndexCell(image, node, cell);
        const auto values = payload ? salvageRecord(*payload, 3) : std::nullopt;
        if (!values || values->size() != 3 || !(*values)[0].isText() || !(*values)[1].isText() ||
            !(*values)[2].isInteger()) {
          cellsWhole = false;
          break;
        }
        ++counts[(*values)[0].text()];
        rowids.push_back((*values)[2].integer);
      }
      return cellsWhole;
    });
    if (unsound == 0 && cellsWhole) {
      std::sort(rowids.begin(), rowids.end());
      result.indexedRowsByCollection = std::move(counts);
      result.indexedRowids = std::move(rowids);
    }
  }
  return result;
}

}  // namespace diz_detail
