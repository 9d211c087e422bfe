// The WAL's base: what ties a WAL to the database file beside it.
//
// A WAL holds only the pages its commits wrote; every other page SQLite reads from the file. A WAL
// therefore belongs to a file only where the file holds, on every page the WAL does not hold, what
// the file held when the WAL's current generation began: SQLite begins a generation (it writes a
// new header, with new salts, at the WAL's start) only when the WAL is empty or every frame of it is
// checkpointed, so the file is then whole, and from then on only checkpoints of the generation's own
// frames write to it (the pages the WAL holds). Its frames carry the generation's salts; a frame of
// another generation is never read.
//
// So before a header reaches the WAL (through the file-system shims, on the writer's thread, under
// SQLite's write lock of the WAL: one writer in every process at a time), the store records beside
// the file ("<path>-walbase") the new generation's salts and, page by page, a digest of the file as
// it is then. The digests are kept in memory from one generation to the next: the shims hear of
// every write to the file (a checkpoint's pages) and of every change of its size, so a new
// generation writes its record without reading the file. They are learnt at the start (from the
// record of the file at rest that the last run left, where the file is as it left it, else read
// from the file), and read from the file again (through the writer's own open database file: no
// descriptor of the store's own, see DizEvozidiz.h) after a generation this process did not begin
// (another program wrote the WAL: its checkpoints may have written pages unheard). Another process
// on the file (a second store without multi-process support, or a shell's automatic checkpoint)
// writes pages unheard only when it checkpoints, and a checkpoint shows in the WAL index (the shared
// memory): it moves the counts of frames copied into the file past those this process's own
// checkpoints left (each heard while it holds the WAL's checkpoint lock, which every checkpoint
// takes), or begins the WAL again. Digests such a checkpoint may have left behind are never
// trusted: until they are read anew at the next generation (which also reads the file where frames
// of the last one lie past those this process copied), a check compares the file with the record
// instead. Where other processes of the store share the file their checkpoints are not heard: a new
// generation then takes the file's pages from the base of the generation it follows (kept in memory
// where this process began it, else from the record) with the latest committed frame of each page
// the WAL holds applied (the WAL is wholly checkpointed when a generation begins), and the WAL
// emptied likewise; the file is read only where neither is known.
//
// The record is a log: a generation appends a block of its own (the pages written since the last
// block), synced where the store syncs, before its header is written, so that a WAL of a generation
// on disk has its record on disk. It is written anew, every page's digest first, where there is
// none of this process's or it has grown past twice that size. The generation the WAL held until
// then is named too: its frames are all in the file, so the file's other pages are what it began
// over as well, and a run that ends after the record was written and before the header was leaves
// that generation's WAL beside it. A record that could not be written is removed (and written again
// after the next commit), and a block cut short ends the record (one that names no generation is
// none). A record never vouches for a WAL it did not see begin: when the WAL is emptied or removed
// it says so (the file at rest: its identity and times of change, and the pages written since the
// last block; a checkpoint has put every frame in the file), or goes where that cannot be said,
// and a WAL with frames of a generation that the record beside it does not name is not the file's.
// The file at rest tells a check beside an empty WAL what the file holds, and the next start
// whether the file is still as the last run left it (a start reads it before anything opens the
// file). A WAL with committed frames and no record beside it (an earlier version's, before there
// were records, or one whose record could not be written or was deleted) is vouched for by nothing:
// the file is checked as SQLite would read it through the WAL, and where that does not hold the WAL
// is another copy's. A run of this version always leaves a record beside such a WAL, so the check
// (SQLite's full one, which reads every page and looks every row up in each index) is paid only on
// that rare road.
//
// Record: "DizEvozidizWalBase 2\n", then blocks: a kind and the payload's length (big-endian 32-bit
// words), the payload, and a 64-bit chain value (walBaseDigest of the last block's chain value, 0
// before the first, and this block's kind, length and payload). The first block (kind 1) holds
// every page: the page size, the file's size in bytes and its number of pages (64-bit), and a
// 64-bit digest per page (walBaseDigest; a last page cut short is digested as it is). Each later
// block (kind 2) is a generation's: its salts, checkpoint sequence and page size, the file's size
// when it began (64-bit; pages it gained read as zeros until written), the number of pages written
// since the last block, and each page's index (from 0) and digest. A block of the file at rest
// (kind 3) holds the file's size, inode, and times of modification and change (64-bit, the times in
// nanoseconds), the number of pages written since the last block, and each page's index and digest.
// An earlier version wrote
// "DizEvozidizWalBase 1\n", the number of generations (1 or 2, newest first) and each with its own
// size, page count and digests (the first 8 bytes of each page's SHA-1), then a 64-bit FNV-1a
// checksum; such a record is still read, and one that does not read whole is none.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "platform/services/files.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"
#include "platform/system/this_thread.h"

namespace {

constexpr std::string_view kWalBaseRecordMagic1 = "DizEvozidizWalBase 1\n";
constexpr std::string_view kWalBaseRecordMagic2 = "DizEvozidizWalBase 2\n";
constexpr std::size_t kWalBaseHeaderSize = 32;
constexpr std::size_t kWalBaseFrameHeaderSize = 24;
constexpr std::uint32_t kWalBaseWalMagic = 0x377f0682;  // the low bit chooses big-endian checksums
// SQLite's lock bytes lie on this page of a file past 1 GiB: it never writes nor reads it.
constexpr std::uint64_t kWalBasePendingByte = 0x40000000;

std::uint32_t walBaseBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint64_t walBaseLe64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::uint64_t walBaseRotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// A page's digest in the record: a 64-bit hash of its bytes, four lanes of 64-bit words mixed by
// multiplication (a few GB a second), folded with the length. Not cryptographic: it tells another
// copy of a page from the one recorded, which nobody forges.
std::uint64_t walBaseDigest(const std::uint8_t* bytes, std::size_t length) {
  constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
  std::uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  std::size_t at = 0;
  for (; at + 32 <= length; at += 32)
    for (int lane = 0; lane < 4; ++lane)
      lanes[lane] = walBaseRotate(lanes[lane] + walBaseLe64(bytes + at + 8 * lane) * kPrime2, 31) * kPrime1;
  std::uint64_t hash = walBaseRotate(lanes[0], 1) + walBaseRotate(lanes[1], 7) + walBaseRotate(lanes[2], 12) +
                       walBaseRotate(lanes[3], 18) + length * kPrime3;
  for (; at + 8 <= length; at += 8)
    hash = walBaseRotate(hash ^ (walBaseLe64(bytes + at) * kPrime2), 27) * kPrime1 + kPrime3;
  for (; at < length; ++at) hash = walBaseRotate(hash ^ (bytes[at] * kPrime1), 11) * kPrime2;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  return hash ^ (hash >> 32);
}

// The digest an earlier version recorded: the first 8 bytes of the page's SHA-1.
std::uint64_t walBaseSha1Digest(const std::uint8_t* bytes, std::size_t length) {
  const platform::Sha1Digest digest = platform::sha1(platform::ByteSpan(bytes, length));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[std::size_t(i)];
  return value;
}

std::uint64_t walBaseFnv1a(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// The page of a file with pages of `pageSize` bytes that holds SQLite's lock bytes.
std::uint64_t walBaseLockBytePage(std::uint32_t pageSize) { return kWalBasePendingByte / pageSize + 1; }

}  // namespace

// One generation of the WAL: what its header names.
struct DizWalGeneration {
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t checkpointSequence = 0;
  std::uint32_t pageSize = 0;

  bool operator==(const DizWalGeneration& other) const {
    return salt1 == other.salt1 && salt2 == other.salt2 && checkpointSequence == other.checkpointSequence &&
           pageSize == other.pageSize;
  }
};

// What this process knows of the file's pages, between the generations of the WAL, and of the
// record it writes (walBaseMutex).
struct DizWalBaseState {
  // The digests below are those of the file as it is now: every write since they were read was
  // heard. Unknown before the first generation of the run, or after a write they cannot follow.
  bool known = false;
  std::uint32_t pageSize = 0;
  std::uint64_t fileBytes = 0;
  std::vector<std::uint64_t> digests;  // walBaseDigest of each page
  // The pages written (or gained) since the record's last block, each once.
  std::vector<std::uint32_t> changed;
  std::vector<std::uint8_t> changedMark;  // by page index: in `changed`
  // The last generation whose header this process wrote; whether the WAL was emptied since.
  std::optional<DizWalGeneration> last;
  bool walEmptied = false;
  // The record as this process wrote it: its length and the chain value of its last block (none
  // written, or it is gone: the next generation writes it whole).
  bool recordWritten = false;
  int recordFd = -1;  // open on the record while it is this process's, for the next block
  std::uint64_t recordBytes = 0;
  std::uint64_t recordChain = 0;
  std::uint64_t fullBlockBytes = 0;  // the length of the record's block of all pages
  // The generation whose record could not be written, and the one before it: written after the
  // next commit.
  std::optional<DizWalGeneration> pendingFor;
  std::optional<DizWalGeneration> pendingBefore;
  // The WAL index as this process's own checkpoints and its last new generation left it: the
  // generation's salts, and how many of its frames were copied into the file (and were to be).
  struct IndexSeen {
    bool known = false;
    std::uint32_t salt1 = 0, salt2 = 0, backfilled = 0, attempted = 0;
  } indexSeen;
  // Counts of a generation that this process's checkpoint copied whole.
  static constexpr std::uint32_t kEveryFrame = UINT32_MAX;
  // Another process copied frames into the file since the digests were read (a checkpoint lock
  // found the counts moved): the digests are not followed into the next generation.
  bool checkpointedElsewhere = false;
  // This process emptied the WAL while it held the checkpoint lock (a truncation): the counts it
  // leaves are those of the WAL begun again.
  bool emptiedUnderCheckpoint = false;
  // A checkpoint of this process's holds the lock: a page it wrote may not be heard yet. The salts
  // of the generation the WAL held when it took the lock.
  bool checkpointing = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> checkpointBegan;

  DizWalBaseState() = default;
  DizWalBaseState(const DizWalBaseState&) = delete;
  DizWalBaseState& operator=(const DizWalBaseState&) = delete;
  ~DizWalBaseState() { closeRecord(); }
  // The record is not this process's any more (written anew next).
  void closeRecord() {
    recordWritten = false;
    if (recordFd >= 0) ::close(recordFd);
    recordFd = -1;
  }

  void noteChanged(std::size_t index) {
    if (changedMark.size() <= index) changedMark.resize(index + 1, 0);
    if (changedMark[index]) return;
    changedMark[index] = 1;
    changed.push_back(std::uint32_t(index));
  }
  void clearChanged() {
    for (const std::uint32_t index : changed)
      if (index < changedMark.size()) changedMark[index] = 0;
    changed.clear();
  }
};

// Beside other processes of the store, whose checkpoints are not heard: the pages of the file once
// the WAL beside `databasePath` is wholly in it, learnt into `state` (known then, the record to be
// written anew): the base of the WAL's generation (kept in `state` where this process began it,
// else as the record names it) with the latest committed frame of each page applied and the size
// its last commit gave; beside a WAL without a generation, the file at rest as the record says.
// False (`state` as it was) where neither is known. Reads the WAL and the record directly.
bool walBaseLearnFromWal(const std::string& databasePath, DizWalBaseState& state);

namespace {

// A WAL header's generation (its page size, checkpoint sequence and salts), when the header is one
// SQLite writes.
std::optional<DizWalGeneration> generationOfHeader(const std::uint8_t* header) {
  if ((walBaseBe32(header) & ~1u) != kWalBaseWalMagic) return std::nullopt;
  DizWalGeneration generation;
  generation.pageSize = walBaseBe32(header + 8);
  generation.checkpointSequence = walBaseBe32(header + 12);
  generation.salt1 = walBaseBe32(header + 16);
  generation.salt2 = walBaseBe32(header + 20);
  const std::uint32_t size = generation.pageSize;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return generation;
}

// What the WAL index (the first region of the shared memory, as SQLite lays it out: two copies of
// its 48-byte header, then the checkpoint's counts) says now: the generation's salts (as the WAL's
// header holds them, big-endian) and how many of its frames were copied into the file and were to
// be. A writer rewrites the header at each commit, one copy after the other: the salts are taken
// where both copies hold the same ones (a commit leaves them as they are), read again a few times
// while they differ. None while the handle has the index unmapped, or the copies keep differing.
struct WalIndexNow {
  std::uint32_t salt1 = 0, salt2 = 0, backfilled = 0, attempted = 0;
};
std::optional<WalIndexNow> readWalIndex(const diz_file* database) {
  const volatile std::uint8_t* index =
      database ? static_cast<const volatile std::uint8_t*>(database->shm_index) : nullptr;
  if (!index) return std::nullopt;
  constexpr std::size_t kHeaderSize = 48;
  constexpr std::size_t kSalts = 32;
  constexpr std::size_t kBackfilled = 96;
  constexpr std::size_t kAttempted = 128;
  std::uint8_t bytes[kAttempted + 4];
  for (int tries = 0; tries < 100; ++tries) {
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = index[i];
    if (std::memcmp(bytes + kSalts, bytes + kHeaderSize + kSalts, 8) != 0) continue;
    auto native = [&](std::size_t at) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes + at, sizeof value);
      return value;
    };
    return WalIndexNow{walBaseBe32(bytes + kSalts), walBaseBe32(bytes + kSalts + 4), native(kBackfilled),
                       native(kAttempted)};
  }
  return std::nullopt;
}

// The WAL index header's database size in bytes at the last commit and the bytes of its frames
// (SQLite's own byte order; a page size of 65536 is kept as 1), read as readWalIndex does.
struct WalIndexSizes {
  std::uint64_t databaseBytes = 0, frameBytes = 0;
};
std::optional<WalIndexSizes> readWalIndexSizes(const diz_file* database) {
  const volatile std::uint8_t* index =
      database ? static_cast<const volatile std::uint8_t*>(database->shm_index) : nullptr;
  if (!index) return std::nullopt;
  constexpr std::size_t kHeaderSize = 48;
  constexpr std::size_t kPageSize = 14;
  constexpr std::size_t kFrames = 16;
  constexpr std::size_t kPages = 20;
  std::uint8_t bytes[2 * kHeaderSize];
  for (int tries = 0; tries < 100; ++tries) {
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = index[i];
    if (std::memcmp(bytes, bytes + kHeaderSize, kHeaderSize) != 0) continue;
    std::uint16_t field = 0;
    std::uint32_t frames = 0, pages = 0;
    std::memcpy(&field, bytes + kPageSize, sizeof field);
    std::memcpy(&frames, bytes + kFrames, sizeof frames);
    std::memcpy(&pages, bytes + kPages, sizeof pages);
    const std::uint64_t pageSize = (std::uint64_t(field) & 0xfe00) + ((std::uint64_t(field) & 0x0001) << 16);
    if (pageSize == 0) return std::nullopt;
    return WalIndexSizes{std::uint64_t(pages) * pageSize, std::uint64_t(frames) * pageSize};
  }
  return std::nullopt;
}

// The record's blocks: a kind, the payload's length and the payload, then a chain value: the digest
// of the last block's chain value and this block's bytes, so that only blocks written one after the
// other, whole, read.
enum : std::uint32_t { kWalBaseAllPages = 1, kWalBaseGeneration = 2, kWalBaseAtRest = 3 };

class WalBaseWriter {
 public:
  void word(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
  }
  void wide(std::uint64_t value) {
    word(std::uint32_t(value >> 32));
    word(std::uint32_t(value));
  }
  void text(std::string_view value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
  void generation(const DizWalGeneration& g) {
    word(g.salt1);
    word(g.salt2);
    word(g.checkpointSequence);
    word(g.pageSize);
  }
  // Begins a block; ended by endBlock, which chains it to `chain` and answers its chain value.
  void beginBlock(std::uint32_t kind) {
    blockStart_ = bytes_.size();
    word(kind);
    word(0);  // the payload's length, set by endBlock
  }
  std::uint64_t endBlock(std::uint64_t chain) {
    const std::uint32_t length = std::uint32_t(bytes_.size() - blockStart_ - 8);
    for (int i = 0; i < 4; ++i) bytes_[blockStart_ + 4 + std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
    std::vector<std::uint8_t> chained(8);
    for (int i = 0; i < 8; ++i) chained[std::size_t(i)] = std::uint8_t(chain >> (56 - 8 * i));
    chained.insert(chained.end(), bytes_.begin() + std::ptrdiff_t(blockStart_), bytes_.end());
    const std::uint64_t value = walBaseDigest(chained.data(), chained.size());
    wide(value);
    return value;
  }
  std::size_t size() const { return bytes_.size(); }
  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
  const platform::Bytes& bytes() const { return bytes_; }

 private:
  platform::Bytes bytes_;
  std::size_t blockStart_ = 0;
};

class WalBaseReader {
 public:
  explicit WalBaseReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool text(std::string_view value) {
    if (bytes_.size() - at_ < value.size() || std::memcmp(bytes_.data() + at_, value.data(), value.size()) != 0)
      return false;
    at_ += value.size();
    return true;
  }
  std::optional<std::uint32_t> word() {
    if (bytes_.size() - at_ < 4) return std::nullopt;
    at_ += 4;
    return walBaseBe32(bytes_.data() + at_ - 4);
  }
  std::optional<std::uint64_t> wide() {
    const auto high = word();
    const auto low = word();
    if (!high || !low) return std::nullopt;
    return (std::uint64_t(*high) << 32) | *low;
  }
  std::optional<DizWalGeneration> generation() {
    const auto salt1 = word();
    const auto salt2 = word();
    const auto sequence = word();
    const auto pageSize = word();
    if (!salt1 || !salt2 || !sequence || !pageSize) return std::nullopt;
    return DizWalGeneration{*salt1, *salt2, *sequence, *pageSize};
  }
  // `count` digests (64-bit words), or none when fewer are left.
  std::optional<std::vector<std::uint64_t>> digests(std::uint64_t count) {
    if (count > left() / 8) return std::nullopt;
    std::vector<std::uint64_t> values;
    values.reserve(std::size_t(count));
    for (std::uint64_t n = 0; n < count; ++n) values.push_back(*wide());
    return values;
  }
  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }
  std::size_t left() const { return bytes_.size() - at_; }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// What the record beside a WAL says of the WAL's generation.
struct WalBaseJudgement {
  enum class Kind { NoRecord, NotNamed, Named } kind = Kind::NoRecord;
  bool sha1 = false;  // an earlier version's digests
  std::vector<std::uint64_t> digests;
};

// An earlier version's record: each generation with its own digests, then an FNV-1a checksum.
WalBaseJudgement judgeFirstVersion(WalBaseReader& in, const std::vector<std::uint8_t>& bytes,
                                   const DizWalGeneration& wanted) {
  WalBaseJudgement judgement;
  const std::optional<std::uint32_t> count = in.word();
  if (!count || *count == 0 || *count > 2) return judgement;
  std::optional<std::vector<std::uint64_t>> named;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::optional<DizWalGeneration> generation = in.generation();
    const auto fileBytes = generation ? in.wide() : std::nullopt;
    const auto pages = fileBytes ? in.wide() : std::nullopt;
    auto digests = pages ? in.digests(*pages) : std::nullopt;
    if (!digests) return judgement;
    if (!named && *generation == wanted) named = std::move(*digests);
  }
  const std::size_t summed = in.at();
  const std::optional<std::uint64_t> checksum = in.wide();
  if (!checksum || in.left() != 0 || *checksum != walBaseFnv1a(bytes.data(), summed)) return judgement;
  judgement.sha1 = true;
  judgement.kind = named ? WalBaseJudgement::Kind::Named : WalBaseJudgement::Kind::NotNamed;
  if (named) judgement.digests = std::move(*named);
  return judgement;
}

// This version's record: its blocks replayed, up to the generation `wanted`, over the digests of all
// pages its first block holds; without one, up to the end, and where the last block is of the file
// at rest, what it says of the file (`rest`). Blocks after one cut short are not read.
WalBaseJudgement replayRecord(const std::vector<std::uint8_t>& bytes, const DizWalGeneration* wanted,
                              std::optional<DizEvozidizInternal::FileAtRest>* rest) {
  WalBaseReader in(bytes);
  if (wanted && in.text(kWalBaseRecordMagic1)) return judgeFirstVersion(in, bytes, *wanted);
  WalBaseJudgement judgement;
  if (!in.text(kWalBaseRecordMagic2)) return judgement;
  std::vector<std::uint64_t> digests;
  std::uint64_t chain = 0;
  bool first = true;
  std::uint32_t pageSize = 0;
  const std::vector<std::uint8_t> zeros(65536, 0);
  std::optional<DizEvozidizInternal::FileAtRest> atRest;
  while (in.left() >= 8) {
    const std::size_t start = in.at();
    const std::uint32_t kind = *in.word();
    const std::uint32_t length = *in.word();
    if (length > in.left() || in.left() - length < 8) break;
    const std::size_t payloadEnd = in.at() + length;
    std::vector<std::uint8_t> chained(8);
    for (int i = 0; i < 8; ++i) chained[std::size_t(i)] = std::uint8_t(chain >> (56 - 8 * i));
    chained.insert(chained.end(), bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(payloadEnd));
    in.seek(payloadEnd);
    const std::uint64_t value = *in.wide();
    if (value != walBaseDigest(chained.data(), chained.size())) break;  // cut short, or not this record's
    chain = value;
    WalBaseReader payload(bytes);
    payload.seek(start + 8);
    atRest.reset();
    if (kind == kWalBaseAllPages) {
      const auto size = payload.word();
      const auto fileBytes = size ? payload.wide() : std::nullopt;
      const auto count = fileBytes ? payload.wide() : std::nullopt;
      auto all = count ? payload.digests(*count) : std::nullopt;
      if (!all || !first) return WalBaseJudgement{};
      pageSize = *size;
      digests = std::move(*all);
    } else if ((kind == kWalBaseGeneration || kind == kWalBaseAtRest) && !first) {
      std::optional<DizWalGeneration> generation;
      std::optional<std::uint64_t> fileBytes;
      DizEvozidizInternal::FileAtRest rested;
      if (kind == kWalBaseGeneration) {
        generation = payload.generation();
        if (!generation || generation->pageSize != pageSize) return WalBaseJudgement{};
        fileBytes = payload.wide();
      } else {
        fileBytes = payload.wide();
        const auto inode = fileBytes ? payload.wide() : std::nullopt;
        const auto modified = inode ? payload.wide() : std::nullopt;
        const auto changed = modified ? payload.wide() : std::nullopt;
        if (!changed) return WalBaseJudgement{};
        rested.identity = {*inode, *fileBytes, std::int64_t(*modified), std::int64_t(*changed)};
      }
      const auto count = fileBytes ? payload.word() : std::nullopt;
      if (!count || pageSize == 0) return WalBaseJudgement{};
      // The file's size when the generation began (or when the WAL was emptied), then the pages
      // written since the last block.
      const std::size_t pages = std::size_t((*fileBytes + pageSize - 1) / pageSize);
      digests.resize(pages, walBaseDigest(zeros.data(), pageSize));
      for (std::uint32_t n = 0; n < *count; ++n) {
        const auto page = payload.word();
        const auto digest = page ? payload.wide() : std::nullopt;
        if (!digest) return WalBaseJudgement{};
        if (*page < digests.size()) digests[*page] = *digest;
      }
      judgement.kind = WalBaseJudgement::Kind::NotNamed;
      if (wanted && generation && *generation == *wanted) {
        judgement.kind = WalBaseJudgement::Kind::Named;
        judgement.digests = std::move(digests);
        return judgement;
      }
      if (kind == kWalBaseAtRest) {
        rested.pageSize = pageSize;
        rested.fileBytes = *fileBytes;
        atRest = std::move(rested);
      }
    } else {
      return WalBaseJudgement{};
    }
    first = false;
  }
  if (wanted && atRest) {
    // A generation begun after the file was at rest (another program's, whose record is not kept)
    // began over the file as it was then.
    judgement.kind = WalBaseJudgement::Kind::Named;
    judgement.digests = std::move(digests);
    return judgement;
  }
  if (rest && atRest) {
    atRest->digests = std::move(digests);
    *rest = std::move(atRest);
  }
  // A record cut short before it named a generation is none.
  return judgement;
}

WalBaseJudgement judgeRecord(const std::vector<std::uint8_t>& bytes, const DizWalGeneration& wanted) {
  return replayRecord(bytes, &wanted, nullptr);
}

// Writes `bytes` (whole blocks) at `offset` of the record at `path` through `fd` (opened when it is
// not), after its last block, or, with `whole`, anew from its start; synced where `sync` (the folder
// too when the record is new). errno's text when that failed (`fd` closed then).
std::optional<std::string> writeWalBaseBlocks(const std::string& path, const platform::Bytes& bytes,
                                              std::uint64_t offset, bool whole, bool sync, int& fd) {
  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return std::optional<std::string>(std::strerror(code));
  };
  const bool created = sync && (whole || fd < 0) && ::access(path.c_str(), F_OK) != 0;
  if (whole && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (whole ? O_TRUNC : 0), 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(wrote < 0 ? errno : ENOSPC);
    done += std::size_t(wrote);
  }
  if (sync && ::fdatasync(fd) != 0) return fail(errno);
  if (created) {
    const std::string folder = platform::deletingLastPathComponent(path);
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
      ::fsync(folderFd);
      ::close(folderFd);
    }
  }
  return std::nullopt;
}

// Takes the record away: removed, or, where it cannot be (a folder that cannot be written), emptied
// in place, which reads as no record. False (logged) when neither worked.
bool removeWalBaseRecord(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  const int unlinkError = errno;
  if (::truncate(path.c_str(), 0) == 0) return true;
  DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", path, std::strerror(unlinkError));
  return false;
}

// Reads `length` bytes at `offset` of a file SQLite has open, through its wrapped methods; a read
// past the end leaves zeros (SQLite's short read).
bool readThroughSqlite(sqlite3_file* file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  const int rc = file->pMethods->xRead(file, buffer, int(length), sqlite3_int64(offset));
  return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
}

// How many of the WAL's frames are in the database file open as `file` (a checkpoint's backfill, in
// the WAL's shared memory SQLite keeps mapped: the first field after the two copies of the WAL
// index's header, in the machine's byte order); none where the shared memory is not mapped.
std::optional<std::uint32_t> walBaseBackfilled(sqlite3_file* file) {
  if (!file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) return std::nullopt;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  constexpr std::size_t kBackfillField = 2 * 48 / sizeof(std::uint32_t);
  return static_cast<volatile std::uint32_t*>(region)[kBackfillField];
}

// The digests of the whole file, read through the writer's own open database file.
bool readAllDigests(sqlite3_file* file, DizWalBaseState& state, std::uint32_t pageSize) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
  state.pageSize = pageSize;
  state.fileBytes = std::uint64_t(size);
  state.digests.clear();
  state.digests.reserve(std::size_t((state.fileBytes + pageSize - 1) / pageSize));
  constexpr std::size_t kStretch = 256 * 1024;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(kStretch, pageSize));
  for (std::uint64_t at = 0; at < state.fileBytes;) {
    const std::size_t length = std::size_t(std::min<std::uint64_t>(buffer.size(), state.fileBytes - at));
    if (file->pMethods->xRead(file, buffer.data(), int(length), sqlite3_int64(at)) != SQLITE_OK) return false;
    for (std::size_t offset = 0; offset < length; offset += pageSize)
      state.digests.push_back(walBaseDigest(buffer.data() + offset, std::min<std::size_t>(pageSize, length - offset)));
    at += length;
  }
  state.known = true;
  state.checkpointedElsewhere = false;
  // Every page is new to the record: it is written whole next.
  state.closeRecord();
  state.clearChanged();
  return true;
}

// The digests follow the file's size: pages it gained hold zeros until written (a size hint or a
// truncation that made the file longer).
void resizeDigests(DizWalBaseState& state, std::uint64_t fileBytes) {
  const std::uint32_t pageSize = state.pageSize;
  const std::size_t pages = std::size_t((fileBytes + pageSize - 1) / pageSize);
  if (fileBytes % pageSize != 0 || state.fileBytes % pageSize != 0) {
    // Only SQLite's own pages are followed: a file whose size is no whole number of them is read
    // again at the next generation.
    state.known = false;
    return;
  }
  if (pages > state.digests.size()) {
    const std::vector<std::uint8_t> zeros(pageSize, 0);
    const std::size_t before = state.digests.size();
    state.digests.resize(pages, walBaseDigest(zeros.data(), zeros.size()));
    for (std::size_t index = before; index < pages; ++index) state.noteChanged(index);
  } else {
    state.digests.resize(pages);
  }
  state.fileBytes = fileBytes;
}

// The record's block of every page, as the file is now.
void appendAllPages(WalBaseWriter& out, const DizWalBaseState& state, std::uint64_t& chain) {
  out.beginBlock(kWalBaseAllPages);
  out.word(state.pageSize);
  out.wide(state.fileBytes);
  out.wide(state.digests.size());
  for (const std::uint64_t digest : state.digests) out.wide(digest);
  chain = out.endBlock(chain);
}

// A block's list of the pages written since the record's last block: their count, then each one's
// index and digest (none where `withChanges` is false).
void appendChangedPages(WalBaseWriter& out, const DizWalBaseState& state, bool withChanges) {
  std::uint32_t count = 0;
  if (withChanges)
    for (const std::uint32_t index : state.changed) count += index < state.digests.size();
  out.word(count);
  if (withChanges)
    for (const std::uint32_t index : state.changed)
      if (index < state.digests.size()) {
        out.word(index);
        out.wide(state.digests[index]);
      }
}

// The record's block of a generation: the file's size when it began and the pages written since
// the record's last block (`withChanges`; none where that block holds every page as it is now).
void appendGeneration(WalBaseWriter& out, const DizWalBaseState& state, const DizWalGeneration& generation,
                      bool withChanges, std::uint64_t& chain) {
  out.beginBlock(kWalBaseGeneration);
  out.generation(generation);
  out.wide(state.fileBytes);
  appendChangedPages(out, state, withChanges);
  chain = out.endBlock(chain);
}

// The record's block of the file at rest (the WAL emptied): its identity and times, and the pages
// written since the record's last block (`withChanges`; none where that block holds every page as
// it is now).
void appendAtRest(WalBaseWriter& out, const DizWalBaseState& state, const DizEvozidizInternal::FileIdentity& identity,
                  bool withChanges, std::uint64_t& chain) {
  out.beginBlock(kWalBaseAtRest);
  out.wide(state.fileBytes);
  out.wide(identity.inode);
  out.wide(std::uint64_t(identity.modified));
  out.wide(std::uint64_t(identity.changed));
  appendChangedPages(out, state, withChanges);
  chain = out.endBlock(chain);
}

// Writes blocks of the record: after the record's last one (`blocks` given `anew` false: the pages
// written since then go with them), or, where there is no record of this process's, it has grown
// long, or `whole`, the record anew (every page, then `blocks` with `anew` true). errno's text when
// that failed; the record is then not this process's any more.
std::optional<std::string> writeRecord(DizWalBaseState& state, const std::string& path, bool sync, bool whole,
                                       const std::function<void(WalBaseWriter&, bool anew, std::uint64_t&)>& blocks) {
  WalBaseWriter out;
  // The record this process wrote is still the one at the path (nobody took it away or put another
  // there): otherwise it is written anew.
  auto stillThere = [&] {
    struct stat open = {};
    struct stat named = {};
    std::uint8_t chain[8] = {};
    return state.recordFd >= 0 && ::fstat(state.recordFd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino &&
           std::uint64_t(open.st_size) == state.recordBytes && state.recordBytes >= sizeof chain &&
           ::pread(state.recordFd, chain, sizeof chain, off_t(state.recordBytes - sizeof chain)) == sizeof chain &&
           ((std::uint64_t(walBaseBe32(chain)) << 32) | walBaseBe32(chain + 4)) == state.recordChain;
  };
  const bool anew =
      whole || !state.recordWritten || state.recordBytes > 2 * state.fullBlockBytes + 4096 || !stillThere();
  std::uint64_t chain = anew ? 0 : state.recordChain;
  std::size_t fullBlock = 0;
  if (anew) {
    out.reserve(kWalBaseRecordMagic2.size() + 40 + 8 * state.digests.size() + 100);
    out.text(kWalBaseRecordMagic2);
    const std::size_t start = out.size();
    appendAllPages(out, state, chain);
    fullBlock = out.size() - start;
  }
  blocks(out, anew, chain);
  const std::uint64_t offset = anew ? 0 : state.recordBytes;
  if (std::optional<std::string> failure = writeWalBaseBlocks(path, out.bytes(), offset, anew, sync, state.recordFd)) {
    state.closeRecord();
    return failure;
  }
  state.recordWritten = true;
  state.recordBytes = offset + out.size();
  state.recordChain = chain;
  if (anew) state.fullBlockBytes = fullBlock;
  state.clearChanged();
  return std::nullopt;
}

// Writes the record of `generation` (following `before`, the generation the WAL held until now):
// a block of its own after the record's last one, or the record anew (every page, then the
// generations; `whole` always). errno's text when that failed.
std::optional<std::string> recordGeneration(DizWalBaseState& state, const std::string& path,
                                            const DizWalGeneration& generation,
                                            const std::optional<DizWalGeneration>& before, bool sync,
                                            bool whole = false) {
  return writeRecord(state, path, sync, whole, [&](WalBaseWriter& out, bool anew, std::uint64_t& chain) {
    // The generation the WAL holds still: its frames are all in the file, so the file's other pages
    // are those it began over.
    if (anew && before && !(*before == generation)) appendGeneration(out, state, *before, false, chain);
    appendGeneration(out, state, generation, !anew, chain);
  });
}

// Writes the record of the file at rest, its identity `identity`, as recordGeneration does.
std::optional<std::string> recordAtRest(DizWalBaseState& state, const std::string& path,
                                        const DizEvozidizInternal::FileIdentity& identity, bool sync,
                                        bool whole = false) {
  return writeRecord(state, path, sync, whole, [&](WalBaseWriter& out, bool anew, std::uint64_t& chain) {
    appendAtRest(out, state, identity, !anew, chain);
  });
}

}  // namespace

namespace {

void walBaseChecksum(bool bigEndian, const std::uint8_t* bytes, std::size_t length, std::uint32_t sum[2]);

// Whether the WAL `wal`, whose header `header` begins the generation `generation`, holds a frame of
// that generation after its first `copied` frames (one SQLite wrote after them: its salts are the
// generation's and its checksum follows theirs), read through SQLite's open file.
bool walHoldsFrameAfter(sqlite3_file* wal, const std::uint8_t* header, const DizWalGeneration& generation,
                        std::uint32_t copied) {
  const std::uint64_t frameSize = kWalBaseFrameHeaderSize + generation.pageSize;
  std::uint32_t sum[2] = {walBaseBe32(header + 24), walBaseBe32(header + 28)};
  if (copied > 0) {
    std::uint8_t last[kWalBaseFrameHeaderSize];
    if (!readThroughSqlite(wal, last, sizeof last, kWalBaseHeaderSize + (copied - 1) * frameSize)) return true;
    sum[0] = walBaseBe32(last + 16);
    sum[1] = walBaseBe32(last + 20);
  }
  sqlite3_int64 walBytes = 0;
  const std::uint64_t at = kWalBaseHeaderSize + copied * frameSize;
  if (wal->pMethods->xFileSize(wal, &walBytes) != SQLITE_OK) return true;  // not known: as if it did
  if (walBytes < 0 || std::uint64_t(walBytes) < at + frameSize) return false;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(frameSize));
  if (!readThroughSqlite(wal, frame.data(), frame.size(), at)) return true;
  if (walBaseBe32(frame.data()) == 0 || walBaseBe32(frame.data() + 8) != generation.salt1 ||
      walBaseBe32(frame.data() + 12) != generation.salt2)
    return false;
  const bool bigEndian = (walBaseBe32(header) & 1u) != 0;
  walBaseChecksum(bigEndian, frame.data(), 8, sum);
  walBaseChecksum(bigEndian, frame.data() + kWalBaseFrameHeaderSize, generation.pageSize, sum);
  return sum[0] == walBaseBe32(frame.data() + 16) && sum[1] == walBaseBe32(frame.data() + 20);
}

}  // namespace

void DizEvozidizInternal::checkpointLockHeard(void* context, diz_file* database, bool taken) {
  auto& shared = *static_cast<Shared*>(context);
  const std::optional<WalIndexNow> index = readWalIndex(database);
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase) return;
  DizWalBaseState& state = *shared.walBase;
  DizWalBaseState::IndexSeen& seen = state.indexSeen;
  const bool sameGeneration = index && seen.known && index->salt1 == seen.salt1 && index->salt2 == seen.salt2;
  state.checkpointing = taken;
  if (taken) {
    state.emptiedUnderCheckpoint = false;
    state.checkpointBegan.reset();
    if (index) state.checkpointBegan = std::pair(index->salt1, index->salt2);
    // Frames copied since this process last let the lock go, of its generation or of one another
    // process began: another process's checkpoint, unheard. (A WAL begun again with nothing copied
    // since is told by its generation: the next one's, or a check's comparison.)
    if (state.known && (!index || !seen.known ||
                        (sameGeneration ? index->backfilled != seen.backfilled || index->attempted != seen.attempted
                                        : index->backfilled != 0 || index->attempted != 0)))
      state.checkpointedElsewhere = true;
    return;
  }
  const bool begunAgain = index && !sameGeneration && index->backfilled == 0 && index->attempted == 0;
  if (sameGeneration) {
    seen.backfilled = index->backfilled;
    seen.attempted = index->attempted;
  } else if (begunAgain && state.emptiedUnderCheckpoint) {
    seen = {true, index->salt1, index->salt2, 0, 0};  // this truncation began the WAL again
  } else if (begunAgain && seen.known && state.checkpointBegan == std::pair(seen.salt1, seen.salt2)) {
    // A writer began the WAL again once this checkpoint had copied its last frames, before it let
    // the lock go (SQLite begins it again only once every frame is in the file, and nobody else
    // copied any meanwhile): every frame of the generation is this process's copy. The writer's new
    // generation notes its own counts.
    seen.backfilled = seen.attempted = DizWalBaseState::kEveryFrame;
  } else if (!index) {
    seen.known = false;
  }
  // Otherwise a WAL begun again by another process, which is not this process's to note.
  state.emptiedUnderCheckpoint = false;
  state.checkpointBegan.reset();
}

void DizEvozidizInternal::databaseFileWritten(void* context, diz_file* database, const void* buffer, int amount,
                                              sqlite3_int64 offset) {
  auto& shared = *static_cast<Shared*>(context);
  // The digest is taken before the lock: a checkpoint's pages are hashed beside the writers.
  std::optional<std::uint64_t> digest;
  if (buffer && amount > 0 && offset >= 0)
    digest = walBaseDigest(static_cast<const std::uint8_t*>(buffer), std::size_t(amount));
  platform::MutexLock lock(shared.walBaseMutex);
  if (shared.journal) journalWritten(shared, database, offset, buffer ? amount : 0, digest);
  // Beside other processes a new generation takes the file's pages from the WAL instead: their
  // checkpoints are not heard.
  if (shared.options.enableMultiProcessSupport) return;
  if (offset < 0) {
    // A write or truncation that failed: what it left of the file is not known.
    if (shared.walBase) shared.walBase->known = false;
    return;
  }
  if (!shared.walBase || !shared.walBase->known) return;
  DizWalBaseState& state = *shared.walBase;
  const std::uint32_t pageSize = state.pageSize;
  if (!buffer) {
    resizeDigests(state, std::uint64_t(offset));
    return;
  }
  if (std::uint64_t(amount) != pageSize || std::uint64_t(offset) % pageSize != 0) {
    state.known = false;
    return;
  }
  const std::uint64_t end = std::uint64_t(offset) + pageSize;
  if (end > state.fileBytes) resizeDigests(state, end);
  if (!state.known) return;
  const std::size_t index = std::size_t(std::uint64_t(offset) / pageSize);
  state.digests[index] = *digest;
  state.noteChanged(index);
}

sqlite3_file* DizEvozidizInternal::mainFileOf(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return nullptr;
  return file;
}

std::uint64_t DizEvozidizInternal::pageDigest(const std::uint8_t* bytes, std::size_t length) {
  return walBaseDigest(bytes, length);
}

bool DizEvozidizInternal::fileRewrittenUnder(Shared& shared, bool wholeFile) {
  if (shared.fileRewrittenFound.load(std::memory_order_acquire)) return true;
  sqlite3_file* file = mainFileOf(shared.db);
  if (!file) return false;
  // What another program did before now is heard first.
  drainWatch(shared);
  wholeFile |= shared.fileCheckDue.exchange(0, std::memory_order_acq_rel) == 2;
  return fileDiffersNow(shared, file, wholeFile);
}

namespace {

// The identity, size and times of change of the file at `path`, by path.
std::optional<DizEvozidizInternal::FileIdentity> walBaseIdentityAt(const std::string& path, std::uint64_t* device) {
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (device) *device = std::uint64_t(info.st_dev);
  return DizEvozidizInternal::FileIdentity{std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                                           std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                                           std::int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// A time of change this close to now may be followed by another write within the file system's
// clock tick, which would leave it as it is: a file seen so is not taken for one that kept still.
constexpr std::int64_t kWalBaseRacyNanoseconds = 100000000;

bool walBaseTooRecent(const DizEvozidizInternal::FileIdentity& identity) {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nanoseconds = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  return nanoseconds - std::max(identity.modified, identity.changed) < kWalBaseRacyNanoseconds;
}

}  // namespace

std::optional<DizEvozidizInternal::FileIdentity> DizEvozidizInternal::fileIdentityAt(const std::string& path) {
  return walBaseIdentityAt(path, nullptr);
}

bool DizEvozidizInternal::fileShorterThanWalAllows(sqlite3_file* file) {
  const std::optional<WalIndexSizes> sizes = readWalIndexSizes(diz_vfs_shim_file_of(file));
  sqlite3_int64 size = 0;
  if (!sizes || !file || file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
  constexpr std::uint64_t kLockBytePage = 65536;
  return std::uint64_t(size) + kLockBytePage + sizes->frameBytes < sizes->databaseBytes;
}

bool DizEvozidizInternal::fileDiffersNow(Shared& shared, sqlite3_file* file, bool wholeFile) {
  const bool multiProcess = shared.options.enableMultiProcessSupport;
  if (shared.watchRunning.load(std::memory_order_acquire)) {
    // Beside other processes a modification heard is most often their checkpoint's, which writes
    // only pages the WAL holds: the file is compared where the watch heard another program.
    if (multiProcess) return wholeFile && fileDiffersFromBase(shared, file);
    return fileDiffersFromDigests(shared, file, wholeFile);
  }
  if (!shared.unwatchedLogged.exchange(true, std::memory_order_acq_rel))
    DIZ_DB_LOG_WARN(
        "%@: No watch hears the data file's folder: every page of the file is compared whenever its size or times "
        "of change moved (name=%@)",
        platform::lastPathComponent(shared.databasePath));
  // Without the watch: every page, where the file's size or times moved since it was last found
  // whole (a check that found it so took its identity before it read it).
  std::uint64_t device = 0;
  const std::optional<FileIdentity> identity = walBaseIdentityAt(shared.databasePath, &device);
  std::optional<Shared::FileSeen> seen;
  if (identity) seen = Shared::FileSeen{device, identity->inode, identity->size, identity->modified, identity->changed};
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!wholeFile && seen && shared.fileSeen == seen) return false;
  }
  const bool differs = multiProcess ? fileDiffersFromBase(shared, file) : fileDiffersFromDigests(shared, file, true);
  if (!differs && seen && !walBaseTooRecent(*identity)) {
    platform::MutexLock lock(shared.walBaseMutex);
    shared.fileSeen = seen;
  }
  return differs;
}

bool DizEvozidizInternal::fileDiffersFromDigests(Shared& shared, sqlite3_file* file, bool wholeFile) {
  // Other processes checkpoint unheard: the digests are not kept from one generation to the next.
  if (shared.options.enableMultiProcessSupport) return false;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!shared.walBase) return false;
    DizWalBaseState& state = *shared.walBase;
    if (state.checkpointedElsewhere) {
      // Not followed since another process's checkpoint: until the next generation reads them anew,
      // the file is compared with the record of the WAL's base, as beside other processes (every
      // page, where a whole check is asked for).
      if (!wholeFile) return false;
    } else {
      if (!state.known || state.pageSize == 0) return false;
      auto differs = [&]() -> std::optional<bool> {  // none: the file could not be read
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return std::nullopt;
        const std::uint64_t fileBytes = std::uint64_t(size);
        const std::uint32_t pageSize = state.pageSize;
        // Shorter than this process left it: only a truncation of its own makes the file shorter, and
        // it is heard. Longer: SQLite may grow a mapped file ahead of a checkpoint (a size hint)
        // unheard, with zeros; otherwise only a write of its own makes the file longer.
        if (fileBytes < state.fileBytes || (fileBytes > state.fileBytes && shared.options.pragmaMMapSize <= 0))
          return true;
        const std::vector<std::uint8_t> zeros(pageSize, 0);
        std::vector<std::uint8_t> page(pageSize);
        const std::uint64_t pages = (fileBytes + pageSize - 1) / pageSize;
        const std::uint64_t compared = wholeFile ? pages : std::min<std::uint64_t>(pages, 1);
        for (std::uint64_t index = 0; index < compared; ++index) {
          const std::uint64_t at = index * pageSize;
          const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
          if (!readThroughSqlite(file, page.data(), length, at)) return std::nullopt;
          const std::uint64_t digest = walBaseDigest(page.data(), length);
          // A page past what this process wrote is one SQLite grew the file by: zeros.
          const std::uint64_t expected =
              index < state.digests.size() ? state.digests[std::size_t(index)] : walBaseDigest(zeros.data(), length);
          if (digest != expected) return true;
        }
        return false;
      }();
      if (differs != true) return false;
      // A page a checkpoint of this process's has just written, not heard yet: only a check under
      // the own handle's mutex, beside none of them, looks further.
      if (state.checkpointing) return true;
      // Another process's checkpoint writes the file unheard. It shows in the WAL index (read after
      // the file: a checkpoint counts the frames it is to copy before it writes them), which must be
      // as this process's own checkpoints and its generation left it for the digests to hold.
      const DizWalBaseState::IndexSeen& seen = state.indexSeen;
      const std::optional<WalIndexNow> index = readWalIndex(diz_vfs_shim_file_of(file));
      const bool heardAll = seen.known && index && index->salt1 == seen.salt1 && index->salt2 == seen.salt2 &&
                            index->backfilled == seen.backfilled && index->attempted == seen.attempted;
      if (heardAll) return true;
      DIZ_DB_LOG_WARN(
          "%@: Another process copied the WAL into the database file; its pages are compared with the record of "
          "the WAL's base until the next generation (name=%@)",
          platform::lastPathComponent(shared.databasePath));
      state.checkpointedElsewhere = true;
    }
  }
  return fileDiffersFromBase(shared, file);
}

bool DizEvozidizInternal::fileRewrittenUnder(bool wholeFile, sqlite3* through) {
  if (fileRewrittenFound()) return true;
  // What another program did before now is heard first; every page where it opened, wrote or
  // closed the file (a commit does not wait for the watch's own check).
  drainWatch(*shared_);
  wholeFile |= shared_->fileCheckDue.exchange(0, std::memory_order_acq_rel) == 2;
  // Beside other processes: the pages compared are those the WAL does not hold, which no checkpoint
  // writes; one read torn by another process's writing is read again before it counts. Alone: first
  // through the caller's handle, beside a checkpoint of the own handle that may be running: only a
  // difference found (another program's writing, or that checkpoint's page written and not yet
  // heard) waits for the own handle, under whose mutex no write of this process is half made.
  sqlite3_file* file = mainFileOf(through);
  if (file && shared_->options.enableMultiProcessSupport) return fileDiffersNow(*shared_, file, wholeFile);
  if (file && !fileDiffersNow(*shared_, file, wholeFile)) return false;
  platform::MutexLock lock(shared_->handleMutex);
  if (fileRewrittenFound()) return true;
  sqlite3_file* own = mainFileOf(shared_->db);
  return own && fileDiffersNow(*shared_, own, wholeFile);
}

int DizEvozidizInternal::walEmptied(void* context) {
  auto& shared = *static_cast<Shared*>(context);
  const std::string name = platform::lastPathComponent(shared.databasePath);
  bool inWindow = false;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    inWindow = shared.journal != nullptr;
  }
  // The WAL keeps what was committed while the file is found written over, and where a
  // checkpoint's writes do not read back as the store made them.
  if (shared.fileRewrittenFound.load(std::memory_order_acquire) || (inWindow && !writeWindowHolds(shared))) {
    DIZ_DB_LOG_ERROR("%@: Another program wrote over the database file; the WAL keeps its frames (name=%@)", name);
    return SQLITE_IOERR;
  }
  // Every frame is in the file: the record says what the file holds now, at rest, or goes.
  const std::string recordPath = walBasePath(shared.databasePath);
  const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
  const bool multiProcess = shared.options.enableMultiProcessSupport;
  platform::MutexLock lock(shared.walBaseMutex);
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  state.pendingFor.reset();
  state.pendingBefore.reset();
  // Beside other processes, whose checkpoints are not heard, the pages come from the WAL. Alone,
  // the digests followed hold unless another process checkpointed unheard.
  const bool known =
      multiProcess ? walBaseLearnFromWal(shared.databasePath, state) : state.known && !state.checkpointedElsewhere;
  state.walEmptied = true;
  state.emptiedUnderCheckpoint = true;
  if (known && identity) {
    const std::optional<std::string> failure =
        recordAtRest(state, recordPath, *identity, shared.options.pragmaSynchronous != 0);
    if (!failure) return SQLITE_OK;
    DIZ_DB_LOG_ERROR("%@: The file at rest is not recorded (%@; name=%@)", *failure, name);
  }
  // Nothing vouches for what the file holds.
  static_cast<void>(removeWalBaseRecord(recordPath));
  state.closeRecord();
  if (multiProcess || !known) state.known = false;
  return SQLITE_OK;
}

int DizEvozidizInternal::walBegins(void* context, diz_file* wal, diz_file* database, const unsigned char* header) {
  auto& shared = *static_cast<Shared*>(context);
  // A file found written over: the WAL keeps its frames (what was committed since its last
  // checkpoint, which is kept aside with the file as found); the commit fails, and is refused.
  if (shared.fileRewrittenFound.load(std::memory_order_acquire)) return SQLITE_IOERR_WRITE;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  const std::optional<DizWalGeneration> generation = generationOfHeader(header);
  const std::string recordPath = walBasePath(shared.databasePath);
  const std::string name = platform::lastPathComponent(shared.databasePath);
  auto notRecorded = [&](const std::string& why) {
    DIZ_DB_LOG_ERROR("%@: The base of the WAL's new generation is not recorded (%@; name=%@)", why, name);
    // A record of another generation would say that the WAL is not the file's: the next opening
    // knows nothing of the WAL instead, and uses it as SQLite does.
    static_cast<void>(removeWalBaseRecord(recordPath));
    state.closeRecord();
  };
  auto forget = [&](const std::string& why) {
    notRecorded(why);
    state.known = false;
    state.last.reset();
    state.walEmptied = false;
    state.pendingFor.reset();
    state.pendingBefore.reset();
    shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
    return SQLITE_OK;
  };
  if (!generation) return forget("the header is not one SQLite writes");
  sqlite3_file* file = database ? database->real_file : nullptr;
  sqlite3_file* walFile = wal ? wal->real_file : nullptr;
  if (!file || !file->pMethods || !walFile || !walFile->pMethods) return forget("the database file is not known");

  // The generation the WAL holds until this header is written: its frames are all in the file.
  std::uint8_t current[kWalBaseHeaderSize] = {};
  sqlite3_int64 walSize = 0;
  const bool walHeld = walFile->pMethods->xFileSize(walFile, &walSize) == SQLITE_OK &&
                       walSize >= sqlite3_int64(kWalBaseHeaderSize) &&
                       readThroughSqlite(walFile, current, sizeof current, 0);
  const std::optional<DizWalGeneration> before = walHeld ? generationOfHeader(current) : std::nullopt;
  // The same header written again (a first commit of the generation that failed): recorded already.
  if (before && *before == *generation && state.last && *state.last == *generation && state.recordWritten &&
      !state.walEmptied)
    return SQLITE_OK;
  // Every write to the file since the digests were taken was heard only where this process began
  // the generation the WAL holds now (or emptied the WAL since), no other process shares it, and
  // no other process copied frames into the file meanwhile: none at a checkpoint lock of this
  // process's, nor after the last one (a frame of the generation lies after those it copied).
  const DizWalBaseState::IndexSeen& seen = state.indexSeen;
  const bool followed = state.known && state.pageSize == generation->pageSize &&
                        !shared.options.enableMultiProcessSupport && !state.checkpointedElsewhere &&
                        (before ? state.last && *before == *state.last && !state.walEmptied && seen.known &&
                                      seen.salt1 == before->salt1 && seen.salt2 == before->salt2 &&
                                      (seen.backfilled == DizWalBaseState::kEveryFrame ||
                                       !walHoldsFrameAfter(walFile, current, *before, seen.backfilled))
                                : state.walEmptied);
  if (followed) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0)
      return forget("the database file's size is not known");
    resizeDigests(state, std::uint64_t(size));
  }
  // Beside other processes: the base of the generation the WAL holds with its frames applied, or
  // the file at rest the record says it holds (a WAL emptied); the record is written anew unless it
  // is still the one this process wrote when that generation began.
  const bool learnt = !followed && shared.options.enableMultiProcessSupport &&
                      walBaseLearnFromWal(shared.databasePath, state) && state.pageSize == generation->pageSize;
  // Beside other processes, a WAL emptied over a file that is no longer as the record says it was at
  // rest, while nothing of SQLite's moved in the WAL index since this process last saw it (another
  // process of the store, or a shell, moves it whenever it writes or checkpoints): a program outside
  // SQLite wrote the file. Where its pages differ from those at rest, that is a copy written over the
  // file, which SQLite's caches know nothing of: no generation begins over it.
  std::optional<FileAtRest> restBefore;
  if (!followed && !learnt && shared.options.enableMultiProcessSupport) {
    const std::optional<WalIndexNow> index = readWalIndex(database);
    const DizWalBaseState::IndexSeen& seen = state.indexSeen;
    const bool indexStill = index && seen.known && index->salt1 == seen.salt1 && index->salt2 == seen.salt2 &&
                            index->backfilled == seen.backfilled && index->attempted == seen.attempted;
    if (indexStill) restBefore = fileAtRest(shared.databasePath);
    const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
    if (restBefore && (!identity || identity->inode != restBefore->identity.inode ||
                       *identity == restBefore->identity || restBefore->pageSize != generation->pageSize))
      restBefore.reset();
  }
  if (!learnt && (!state.known || !followed)) {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
    if (!readAllDigests(file, state, generation->pageSize)) return forget("the database file could not be read");
    if (restBefore && (restBefore->fileBytes != state.fileBytes || restBefore->digests != state.digests)) {
      DIZ_DB_LOG_ERROR(
          "%@: The database file was written by another program since its WAL was emptied; no generation of the "
          "WAL begins over it (name=%@)",
          name);
      state.known = false;
      noteFileRewritten(shared);
      return SQLITE_IOERR_WRITE;
    }
  }
  // A record this process did not write (another process's, or one taken away) is written anew.
  if (!followed && !learnt) state.closeRecord();

  state.last = *generation;
  state.walEmptied = false;
  // The writer begins the WAL again with no frame copied (SQLite empties the index's counts first).
  state.indexSeen = {true, generation->salt1, generation->salt2, 0, 0};
  state.pendingFor.reset();
  state.pendingBefore.reset();
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (std::optional<std::string> failure =
          recordGeneration(state, recordPath, *generation, before, shared.options.pragmaSynchronous != 0)) {
    notRecorded("it could not be written: " + *failure);
    // Another process of the store may begin the next generation, and write its record, first.
    if (!shared.options.enableMultiProcessSupport) {
      state.pendingFor = *generation;
      state.pendingBefore = before;
      shared.walBaseRecordPending.store(true, std::memory_order_relaxed);
    }
  }
  return SQLITE_OK;
}

void DizEvozidizInternal::forgetWalBase() {
  platform::MutexLock lock(shared_->walBaseMutex);
  static_cast<void>(removeWalBaseRecord(walBasePath(databasePath_)));
  shared_->walBase.reset();
  shared_->walBaseRecordPending.store(false, std::memory_order_relaxed);
}

void DizEvozidizInternal::writePendingWalBaseRecord() {
  Shared& shared = *shared_;
  if (!shared.walBaseRecordPending.load(std::memory_order_relaxed)) return;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase || !shared.walBase->pendingFor) return;
  DizWalBaseState& state = *shared.walBase;
  // Only for the generation the WAL holds still: one begun since wrote its own. The pages its
  // checkpoints wrote since it began are the WAL's, which no opening compares: the file's others
  // are still what it began over.
  if (!state.known || !state.last || !(*state.pendingFor == *state.last) || state.walEmptied) return;
  const std::string recordPath = walBasePath(shared.databasePath);
  state.closeRecord();
  if (recordGeneration(state, recordPath, *state.pendingFor, state.pendingBefore,
                       shared.options.pragmaSynchronous != 0)) {
    static_cast<void>(removeWalBaseRecord(recordPath));
    return;
  }
  DIZ_DB_LOG_WARN("%@: The base of the WAL's generation is recorded now (name=%@)",
                  platform::lastPathComponent(shared.databasePath));
  state.pendingFor.reset();
  state.pendingBefore.reset();
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
}

namespace {

// Reads a file that no handle of this process holds from its start, a stretch at a time, through a
// descriptor of its own.
class WalBaseFileReader {
 public:
  explicit WalBaseFileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~WalBaseFileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  WalBaseFileReader(const WalBaseFileReader&) = delete;
  WalBaseFileReader& operator=(const WalBaseFileReader&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  std::optional<std::uint64_t> size() const {
    struct stat info = {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
    return std::uint64_t(info.st_size);
  }
  // Where the file's next data from `offset` begins (past the end: no data after it); none where the
  // file system cannot tell.
  std::optional<std::uint64_t> dataFrom(std::uint64_t offset) const {
    const off_t data = ::lseek(fd_, off_t(offset), SEEK_DATA);
    if (data >= 0) return std::uint64_t(data);
    if (errno == ENXIO) return size();
    return std::nullopt;
  }
  // Up to `length` bytes at `offset` into `buffer`: how many (fewer at the end), none on failure.
  std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd_, buffer + done, length - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      done += std::size_t(got);
    }
    return done;
  }

 private:
  int fd_;
};

// SQLite's WAL checksum over `bytes` (a whole number of 8-byte pairs), from `sum`.
void walBaseChecksum(bool bigEndian, const std::uint8_t* bytes, std::size_t length, std::uint32_t sum[2]) {
  std::uint32_t s1 = sum[0];
  std::uint32_t s2 = sum[1];
  auto word = [&](const std::uint8_t* p) {
    return bigEndian ? walBaseBe32(p)
                     : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
  };
  for (std::size_t at = 0; at + 8 <= length; at += 8) {
    s1 += word(bytes + at) + s2;
    s2 += word(bytes + at + 4) + s1;
  }
  sum[0] = s1;
  sum[1] = s2;
}

// What SQLite reads of a WAL: the pages its committed frames of its header's generation hold (up to
// the first frame that does not check out) and the database's size after the last such commit.
struct WalBaseFrames {
  std::set<std::uint32_t> pages;
  std::uint32_t pageCount = 0;
};

// A page's committed frames: each one's number (from 1) and the digest of the page it holds, in
// the order of the WAL.
using WalBaseVersions = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>>;

// With `versions`, also each page's committed frames.
WalBaseFrames walBaseFramesRead(const WalBaseFileReader& wal, const std::uint8_t* header,
                                const DizWalGeneration& generation, WalBaseVersions* versions = nullptr) {
  WalBaseFrames frames;
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>> uncommittedVersions;
  const bool bigEndian = (walBaseBe32(header) & 1u) != 0;
  std::uint32_t sum[2] = {0, 0};
  walBaseChecksum(bigEndian, header, 24, sum);
  if (sum[0] != walBaseBe32(header + 24) || sum[1] != walBaseBe32(header + 28)) return frames;  // SQLite reads none
  const std::size_t frameSize = kWalBaseFrameHeaderSize + generation.pageSize;
  // A stretch of whole frames at a time, a few first (the frames of the header's generation may be
  // followed by many of an older one, never read), then more up to a megabyte.
  const std::size_t mostPerStretch = std::max<std::size_t>(1, (1024 * 1024) / frameSize);
  std::size_t perStretch = std::min<std::size_t>(mostPerStretch, 8);
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint32_t> uncommitted;
  for (std::uint64_t at = kWalBaseHeaderSize;; perStretch = std::min(mostPerStretch, 2 * perStretch)) {
    buffer.resize(perStretch * frameSize);
    const std::optional<std::size_t> got = wal.read(buffer.data(), buffer.size(), at);
    if (!got || *got < frameSize) break;
    for (std::size_t offset = 0; offset + frameSize <= *got; offset += frameSize) {
      const std::uint8_t* frame = buffer.data() + offset;
      const std::uint32_t page = walBaseBe32(frame);
      if (page == 0 || walBaseBe32(frame + 8) != generation.salt1 || walBaseBe32(frame + 12) != generation.salt2)
        return frames;
      walBaseChecksum(bigEndian, frame, 8, sum);
      walBaseChecksum(bigEndian, frame + kWalBaseFrameHeaderSize, generation.pageSize, sum);
      if (sum[0] != walBaseBe32(frame + 16) || sum[1] != walBaseBe32(frame + 20)) return frames;
      uncommitted.push_back(page);
      if (versions) {
        const std::uint32_t number = std::uint32_t((at - kWalBaseHeaderSize + offset) / frameSize + 1);
        uncommittedVersions.emplace_back(
            page, std::pair(number, walBaseDigest(frame + kWalBaseFrameHeaderSize, generation.pageSize)));
      }
      if (const std::uint32_t commitPages = walBaseBe32(frame + 4); commitPages != 0) {
        frames.pages.insert(uncommitted.begin(), uncommitted.end());
        uncommitted.clear();
        frames.pageCount = commitPages;
        for (const auto& [number, version] : uncommittedVersions) (*versions)[number].push_back(version);
        uncommittedVersions.clear();
      }
    }
    if (*got < buffer.size()) break;
    at += *got;
  }
  return frames;
}

// What SQLite's full check says of the file as it reads it through the WAL beside it: whether the
// tables and their indexes agree, and every page is where the trees say. Not checked where the check
// does not run to its verdict.
enum class WalBaseReadThrough { Holds, Fails, NotChecked };

WalBaseReadThrough walBaseCheckReadThrough(const std::string& databasePath) {
  sqlite3* db = nullptr;
  // Read-only, with no checkpoint on close: the file and the WAL stay as they are (SQLite rebuilds
  // the shared memory, which indexes the WAL only).
  int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  int noCheckpoint = 0;
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &noCheckpoint);
  sqlite3_stmt* statement = nullptr;
  // The first fault found is enough.
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1);", -1, &statement, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
  }
  const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  const std::string name = platform::lastPathComponent(databasePath);
  if (rc == SQLITE_ROW) {
    if (verdict == "ok") return WalBaseReadThrough::Holds;
    DIZ_DB_LOG_ERROR("%@: The database file read through its WAL fails its check: %@ (name=%@)", verdict, name);
    return WalBaseReadThrough::Fails;
  }
  // A file SQLite cannot even read the schema of through the WAL is left to the opening, which
  // fails on it and applies the corrupt action as for any damaged file; nor does any other failure
  // (a folder that cannot take the shared memory, no memory) tell which copy the WAL is of.
  DIZ_DB_LOG_WARN("%@: The database file read through its WAL could not be checked: %d %@ (name=%@)", rc, error, name);
  return WalBaseReadThrough::NotChecked;
}

// The WAL beside `databasePath` (its generation and the pages its frames hold) and what the record
// beside it says of that generation; none where the WAL holds no frame SQLite reads.
struct WalBaseBeside {
  DizWalGeneration generation;
  WalBaseFrames frames;
  WalBaseJudgement record;
  WalBaseVersions versions;  // with `withVersions`
};
std::optional<WalBaseBeside> walBaseBeside(const std::string& databasePath, bool withVersions = false) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  if (!wal.isOpen() || wal.read(header, sizeof header, 0).value_or(0) != sizeof header) return std::nullopt;
  const std::optional<DizWalGeneration> generation = generationOfHeader(header);
  if (!generation) return std::nullopt;
  WalBaseVersions versions;
  WalBaseFrames frames = walBaseFramesRead(wal, header, *generation, withVersions ? &versions : nullptr);
  if (frames.pages.empty()) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes =
      DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
  return WalBaseBeside{*generation, std::move(frames), bytes ? judgeRecord(*bytes, *generation) : WalBaseJudgement{},
                       std::move(versions)};
}

// Whether `file` (`fileBytes` long) holds, on every page from 1 to `pageCount` that `skip` does not
// name, the page `digests` names (a page neither holds differs in nothing); SQLite's lock-byte page
// is not compared.
bool walBaseFileHolds(const WalBaseFileReader& file, std::uint64_t fileBytes, const std::vector<std::uint64_t>& digests,
                      std::uint32_t pageSize, std::uint64_t pageCount, const std::set<std::uint32_t>* skip, bool sha1) {
  if (pageSize == 0) return false;
  const std::uint64_t lockBytePage = walBaseLockBytePage(pageSize);
  std::vector<std::uint8_t> page(pageSize);
  for (std::uint64_t number = 1; number <= pageCount; ++number) {
    if ((skip && skip->contains(std::uint32_t(number))) || number == lockBytePage) continue;
    const std::uint64_t at = (number - 1) * pageSize;
    const bool inFile = at < fileBytes;
    const bool inBase = number <= digests.size();
    if (!inFile && !inBase) continue;
    if (!inFile || !inBase) return false;
    const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
    if (file.read(page.data(), length, at).value_or(0) != length) return false;
    const std::uint64_t digest = sha1 ? walBaseSha1Digest(page.data(), length) : walBaseDigest(page.data(), length);
    if (digest != digests[std::size_t(number - 1)]) return false;
  }
  return true;
}

// Whether a file `fileBytes` long, whose pages `read` gives, is the one beside the WAL `beside` (a
// record naming its generation), of whose frames the first `backfilled` are in the file (none:
// not known): every page SQLite reads from the file (one the WAL does not hold, up to the size its
// last commit gave) is the page the generation began over; every page the WAL holds is, where each
// of its frames is backfilled, the latest of them. A checkpoint skips a page whose latest frame lies
// past what it may write (a reader still needs the WAL up to there: it reads that page from the
// WAL, as every later reader does), so where a frame lies past the backfill the file may still hold
// the page the generation began over, or any of its frames; so may it where the backfill counts
// fewer frames than the file holds (shared memory made anew from the WAL counts none). The lock-byte
// page is not compared. Unknown where the file could not be read.
DizEvozidizInternal::WalBase walBaseFileBesideWal(
    const WalBaseBeside& beside, std::optional<std::uint32_t> backfilled, std::uint64_t fileBytes,
    const std::function<bool(std::uint8_t* into, std::size_t length, std::uint64_t at)>& read) {
  using WalBase = DizEvozidizInternal::WalBase;
  const WalBaseFrames& frames = beside.frames;
  const WalBaseJudgement& record = beside.record;
  const std::size_t pageSize = beside.generation.pageSize;
  const std::uint64_t lockBytePage = walBaseLockBytePage(beside.generation.pageSize);
  std::vector<std::uint8_t> page(pageSize);
  for (std::uint32_t number = 1; number <= frames.pageCount && number != 0; ++number) {
    if (number == lockBytePage) continue;
    const std::uint64_t at = std::uint64_t(number - 1) * pageSize;
    const bool inFile = at < fileBytes;
    const bool inBase = number <= record.digests.size();
    const auto held = beside.versions.find(number);
    if (held != beside.versions.end()) {
      const auto& versions = held->second;
      const bool backfilledAll = backfilled && versions.back().first <= *backfilled;
      if (!inFile) {
        if (backfilledAll) return WalBase::Differs;
        continue;
      }
      const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
      if (!read(page.data(), length, at)) return WalBase::Unknown;
      const std::uint64_t digest = walBaseDigest(page.data(), length);
      bool found = backfilledAll ? versions.back().second == digest
                                 : inBase && !record.sha1 && digest == record.digests[number - 1];
      for (std::size_t i = 0; i < versions.size() && !found && !backfilledAll; ++i)
        found = versions[i].second == digest;
      if (!found && !(!backfilledAll && record.sha1)) return WalBase::Differs;
      continue;
    }
    if (!inFile && !inBase) continue;
    if (!inFile || !inBase) return WalBase::Differs;
    const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
    if (!read(page.data(), length, at)) return WalBase::Unknown;
    const std::uint64_t digest =
        record.sha1 ? walBaseSha1Digest(page.data(), length) : walBaseDigest(page.data(), length);
    if (digest != record.digests[number - 1]) return WalBase::Differs;
  }
  return WalBase::Matches;
}

// The file at rest as the record beside the file at `databasePath` says (its last block), or none.
std::optional<DizEvozidizInternal::FileAtRest> walBaseRestOf(const std::string& databasePath) {
  const std::optional<std::vector<std::uint8_t>> bytes =
      DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
  if (!bytes) return std::nullopt;
  std::optional<DizEvozidizInternal::FileAtRest> rest;
  static_cast<void>(replayRecord(*bytes, nullptr, &rest));
  return rest;
}

}  // namespace

bool walBaseLearnFromWal(const std::string& databasePath, DizWalBaseState& state) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  const bool headed = wal.isOpen() && wal.read(header, sizeof header, 0).value_or(0) == sizeof header;
  const std::optional<DizWalGeneration> generation = headed ? generationOfHeader(header) : std::nullopt;
  if (!generation) {
    // No generation: the file is at rest, as the record's last block says, where it still is that
    // file, as it was then (a record left beside another file tells nothing of it).
    std::optional<DizEvozidizInternal::FileAtRest> rest = walBaseRestOf(databasePath);
    if (!rest || DizEvozidizInternal::fileIdentityAt(databasePath) != rest->identity) return false;
    state.pageSize = rest->pageSize;
    state.fileBytes = rest->fileBytes;
    state.digests = std::move(rest->digests);
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
    return true;
  }
  // The generation's base: kept in memory where this process began it (its pages are not followed
  // beside other processes), the record it wrote then naming it; else as the record names it.
  const std::uint32_t pageSize = generation->pageSize;
  if (!(state.known && state.last && *state.last == *generation && !state.walEmptied && state.pageSize == pageSize)) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
    WalBaseJudgement record = bytes ? judgeRecord(*bytes, *generation) : WalBaseJudgement{};
    if (record.kind != WalBaseJudgement::Kind::Named || record.sha1) return false;
    state.pageSize = pageSize;
    state.digests = std::move(record.digests);
    state.fileBytes = std::uint64_t(state.digests.size()) * pageSize;
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
  }
  // Its committed frames, the latest of each page, are all in the file when the WAL begins again or
  // is emptied: only they change the pages (the record's next block names them).
  WalBaseVersions versions;
  const WalBaseFrames frames = walBaseFramesRead(wal, header, *generation, &versions);
  if (frames.pageCount != 0) resizeDigests(state, std::uint64_t(frames.pageCount) * pageSize);
  if (!state.known) return false;
  for (const auto& [number, written] : versions) {
    if (number < 1 || number > state.digests.size()) continue;
    state.digests[number - 1] = written.back().second;
    state.noteChanged(number - 1);
  }
  return true;
}

namespace {}  // namespace

bool DizEvozidizInternal::fileDiffersFromBase(Shared& shared, sqlite3_file* file) {
  const std::string& path = shared.databasePath;
  platform::MutexLock lock(shared.walBaseMutex);
  // One pass of the comparison: Differs, or Matches / Unknown. Other processes may write the WAL and
  // checkpoint into the file meanwhile: a difference is looked for again before it counts.
  auto compare = [&]() -> WalBase {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return WalBase::Unknown;
    const std::uint64_t fileBytes = std::uint64_t(size);
    // How far the WAL is in the file: the pages of the frames up to there must be those frames' (or
    // later ones', written meanwhile); a copy written over the file put older pages back there, which
    // no checkpoint writes again. Read before the WAL (it only grows within a generation).
    const std::optional<std::uint32_t> backfilled = walBaseBackfilled(file);
    const std::optional<WalBaseBeside> beside = walBaseBeside(path, true);
    if (!beside) {
      // A WAL that holds no frame: every page is the file's, as the record says it was at rest (a
      // record of another file, left beside this one, tells nothing of it).
      const std::optional<FileAtRest> rest = walBaseRestOf(path);
      const std::optional<FileIdentity> identity = fileIdentityAt(path);
      if (!rest || rest->pageSize == 0 || !identity || identity->inode != rest->identity.inode) return WalBase::Unknown;
      if (fileBytes != rest->fileBytes) return WalBase::Differs;
      std::vector<std::uint8_t> page(rest->pageSize);
      const std::uint64_t lockBytePage = walBaseLockBytePage(rest->pageSize);
      for (std::uint64_t index = 0; index < rest->digests.size(); ++index) {
        if (index + 1 == lockBytePage) continue;
        const std::uint64_t at = index * rest->pageSize;
        const std::size_t length = std::size_t(std::min<std::uint64_t>(rest->pageSize, fileBytes - at));
        if (!readThroughSqlite(file, page.data(), length, at)) return WalBase::Unknown;
        if (walBaseDigest(page.data(), length) != rest->digests[std::size_t(index)]) return WalBase::Differs;
      }
      return WalBase::Matches;
    }
    if (beside->record.kind != WalBaseJudgement::Kind::Named) return WalBase::Unknown;
    return walBaseFileBesideWal(*beside, backfilled, fileBytes,
                                [&](std::uint8_t* into, std::size_t length, std::uint64_t at) {
                                  return readThroughSqlite(file, into, length, at);
                                });
  };
  WalBase found = compare();
  for (int again = 0; again < 2 && found == WalBase::Differs; ++again) {
    platform::sleepFor(0.05);
    found = compare();
  }
  return found == WalBase::Differs;
}

DizEvozidizInternal::WalBase DizEvozidizInternal::walBaseOf(const std::string& databasePath) {
  const std::optional<WalBaseBeside> beside = walBaseBeside(databasePath);
  if (!beside) return WalBase::Unknown;  // SQLite reads no frame of the WAL
  const DizWalGeneration* generation = &beside->generation;
  const WalBaseFrames& frames = beside->frames;
  const WalBaseJudgement& record = beside->record;
  // No record: an earlier version's WAL, a record that could not be written, or one deleted. Nothing
  // vouches for the WAL: the file is checked as the WAL would leave it (SQLite's full check: its
  // quick check passes tables and indexes that disagree, as an older copy of the file read through
  // a later copy's WAL leaves them), and one that does not hold is another copy's.
  if (record.kind == WalBaseJudgement::Kind::NoRecord) {
    DIZ_DB_LOG_WARN(
        "%@: No record vouches for the WAL beside the database file; checking the file as the WAL leaves it "
        "(name=%@)",
        platform::lastPathComponent(databasePath));
    return walBaseCheckReadThrough(databasePath) == WalBaseReadThrough::Fails ? WalBase::Differs : WalBase::Unknown;
  }
  // Beside a record, a WAL of a generation it does not name began over some other file (a record
  // put back from a backup beside the WAL of another copy).
  if (record.kind == WalBaseJudgement::Kind::NotNamed) return WalBase::Differs;
  const std::vector<std::uint64_t>& base = record.digests;

  // Every page SQLite would read from the file must be the page the generation began over; the file
  // is read a stretch at a time, and a stretch the file system holds no data for (a hole) reads as
  // zeros without being read.
  const WalBaseFileReader file(databasePath);
  const std::optional<std::uint64_t> fileBytes = file.size();
  if (!fileBytes) return WalBase::Unknown;
  const std::size_t pageSize = generation->pageSize;
  const std::uint64_t lockBytePage = walBaseLockBytePage(generation->pageSize);
  auto digestOf = [&](const std::uint8_t* page, std::size_t length) {
    return record.sha1 ? walBaseSha1Digest(page, length) : walBaseDigest(page, length);
  };
  const std::vector<std::uint8_t> zeros(pageSize, 0);
  const std::uint64_t zeroDigest = digestOf(zeros.data(), pageSize);
  const std::size_t perStretch = std::max<std::size_t>(1, (1024 * 1024) / pageSize);
  std::vector<std::uint8_t> buffer(perStretch * pageSize);
  std::uint64_t stretchStart = 0;
  std::uint64_t stretchEnd = 0;  // the buffer holds the file's bytes from stretchStart up to here
  std::uint64_t holeEnd = 0;     // the bytes from stretchStart up to here are a hole
  for (std::uint32_t number = 1; number <= frames.pageCount && number != 0; ++number) {
    if (frames.pages.contains(number) || number == lockBytePage) continue;
    const std::uint64_t at = std::uint64_t(number - 1) * pageSize;
    const bool inFile = at < *fileBytes;
    const bool inBase = number <= base.size();
    if (!inFile && !inBase) continue;
    if (!inFile || !inBase) return WalBase::Differs;
    const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, *fileBytes - at));
    const bool inHole = at >= stretchStart && at + length <= holeEnd;
    if (!inHole && (at < stretchStart || at + length > stretchEnd)) {
      stretchStart = at;
      holeEnd = std::min(file.dataFrom(at).value_or(at), *fileBytes);
      stretchEnd = at;
      if (at + length > holeEnd) {
        const std::optional<std::size_t> got = file.read(buffer.data(), buffer.size(), at);
        if (!got || *got < length) return WalBase::Unknown;
        stretchEnd = at + *got;
        holeEnd = at;
      }
    }
    const bool zero = at + length <= holeEnd;
    const std::uint64_t digest = zero ? (length == pageSize ? zeroDigest : digestOf(zeros.data(), length))
                                      : digestOf(buffer.data() + (at - stretchStart), length);
    if (digest != base[number - 1]) return WalBase::Differs;
  }
  return WalBase::Matches;
}

void DizEvozidizInternal::tidyWalBase(const std::string& databasePath) {
  // The temporary files of record writes an earlier version cut short (".<name>-walbase.tmp-<random>").
  const std::string folder = platform::deletingLastPathComponent(databasePath);
  const std::string leftover = "." + platform::lastPathComponent(walBasePath(databasePath)) + ".tmp-";
  platform::FileManager& files = platform::FileManager::defaultManager();
  platform::ErrorPtr error;
  const std::optional<std::vector<std::string>> entries =
      files.contentsOfDirectory(folder.empty() ? "." : folder, &error);
  for (const std::string& entry : entries.value_or(std::vector<std::string>())) {
    if (!entry.starts_with(leftover)) continue;
    const std::string path = platform::appendingPathComponent(folder, entry);
    platform::ErrorPtr removeError;
    if (!files.removeItem(path, &removeError)) DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", path, removeError);
  }
  // A record beside a WAL that holds no frame vouches for nothing: the next generation writes its own.
  if (!walHoldsFrames(databasePath) && ::access(walBasePath(databasePath).c_str(), F_OK) == 0)
    static_cast<void>(removeWalBaseRecord(walBasePath(databasePath)));
}

std::optional<DizEvozidizInternal::FileAtRest> DizEvozidizInternal::fileAtRest(const std::string& databasePath) {
  return walBaseRestOf(databasePath);
}

std::optional<DizEvozidizInternal::FileAtRest> DizEvozidizInternal::fileAtRestUnchanged(
    const std::string& databasePath) {
  if (walHoldsFrames(databasePath)) return std::nullopt;
  std::optional<FileAtRest> rest = walBaseRestOf(databasePath);
  const std::optional<FileIdentity> identity = fileIdentityAt(databasePath);
  if (!rest || !identity || !(rest->identity == *identity) || rest->fileBytes != identity->size) return std::nullopt;
  return rest;
}

void DizEvozidizInternal::learnFileAtStart(Shared& shared) {
  std::optional<FileAtRest> rest = std::move(shared.restAtStart);
  shared.restAtStart.reset();
  sqlite3_file* file = mainFileOf(shared.db);
  const std::uint32_t pageSize = std::uint32_t(shared.pageSize.load(std::memory_order_relaxed));
  if (!file || pageSize == 0) return;
  // The generation of a WAL a run that did not end left (its frames go into the file next, heard).
  std::optional<DizWalGeneration> generation;
  {
    const WalBaseFileReader wal(shared.databasePath + "-wal");
    std::uint8_t header[kWalBaseHeaderSize];
    if (wal.isOpen() && wal.read(header, sizeof header, 0).value_or(0) == sizeof header &&
        walHoldsFrames(shared.databasePath))
      generation = generationOfHeader(header);
  }
  // The WAL index as it is before the file is read: a checkpoint of another process's from then on
  // moves its counts (checkpointLockHeard).
  const std::optional<WalIndexNow> index = readWalIndex(diz_vfs_shim_file_of(file));
  platform::MutexLock lock(shared.walBaseMutex);
  if (shared.walBase && shared.walBase->known) return;  // a generation began already
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  state.indexSeen = {};
  if (index) state.indexSeen = {true, index->salt1, index->salt2, index->backfilled, index->attempted};
  if (rest && rest->pageSize == pageSize) {
    state.pageSize = rest->pageSize;
    state.fileBytes = rest->fileBytes;
    state.digests = std::move(rest->digests);
    state.known = true;
    state.checkpointedElsewhere = false;
    state.closeRecord();
    state.clearChanged();
  } else if (!readAllDigests(file, state, pageSize)) {
    DIZ_DB_LOG_WARN(
        "%@: The database file could not be read at the start; a copy written over it is seen once the "
        "WAL begins (name=%@)",
        platform::lastPathComponent(shared.databasePath));
    return;
  } else {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
  }
  state.last = generation;
  state.walEmptied = !generation;
  // Beside other processes the checks read the file at rest from the record (where nobody else
  // had the file open at the start: what was read is the file as it is).
  if (shared.options.enableMultiProcessSupport && !generation && shared.aloneAtStart)
    if (const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath))
      if (std::optional<std::string> failure = recordAtRest(state, walBasePath(shared.databasePath), *identity,
                                                            shared.options.pragmaSynchronous != 0, true))
        DIZ_DB_LOG_ERROR("%@: The file at rest is not recorded (%@; name=%@)", *failure,
                         platform::lastPathComponent(shared.databasePath));
}

bool DizEvozidizInternal::fileAtPathIsOwnFile() {
  const WalBaseFileReader file(databasePath_);
  const std::optional<std::uint64_t> fileBytes = file.isOpen() ? file.size() : std::nullopt;
  if (!fileBytes) return false;
  // The file the store has open: its size, and how far the WAL is in it.
  std::optional<std::uint64_t> ownBytes;
  std::optional<std::uint32_t> backfilled;
  {
    platform::MutexLock lock(shared_->handleMutex);
    sqlite3_file* own = mainFileOf(shared_->db);
    sqlite3_int64 size = 0;
    if (own && own->pMethods->xFileSize(own, &size) == SQLITE_OK && size >= 0) ownBytes = std::uint64_t(size);
    backfilled = walBaseBackfilled(own);
  }
  if (!ownBytes || *ownBytes != *fileBytes) return false;
  // Alone on the file: every page as this process keeps their digests (its file as it is now),
  // where they are followed still (no other process checkpointed since they were read).
  std::optional<std::vector<std::uint64_t>> digests;
  std::uint32_t pageSize = 0;
  if (!options_.enableMultiProcessSupport) {
    platform::MutexLock lock(shared_->walBaseMutex);
    if (!shared_->walBase || !shared_->walBase->checkpointedElsewhere) {
      if (!shared_->walBase || !shared_->walBase->known || shared_->walBase->fileBytes != *fileBytes) return false;
      digests = shared_->walBase->digests;
      pageSize = shared_->walBase->pageSize;
    }
  }
  if (digests) return walBaseFileHolds(file, *fileBytes, *digests, pageSize, digests->size(), nullptr, false);
  // Beside other processes (or once another process checkpointed unheard), as the record says, compared as the
  // live check compares the file (walBaseFileBesideWal); beside a WAL that holds no frame, the file's page when
  // the WAL was emptied.
  if (std::optional<WalBaseBeside> beside = walBaseBeside(databasePath_, true)) {
    if (beside->record.kind != WalBaseJudgement::Kind::Named || beside->record.sha1) return false;
    return walBaseFileBesideWal(*beside, backfilled, *fileBytes,
                                [&](std::uint8_t* into, std::size_t length, std::uint64_t at) {
                                  return file.read(into, length, at).value_or(0) == length;
                                }) == WalBase::Matches;
  }
  const std::optional<FileAtRest> rest = walBaseRestOf(databasePath_);
  return rest && rest->fileBytes == *fileBytes &&
         walBaseFileHolds(file, *fileBytes, rest->digests, rest->pageSize, rest->digests.size(), nullptr, false);
}

void DizEvozidizInternal::learnFileAgain() {
  platform::MutexLock lock(shared_->handleMutex);
  {
    platform::MutexLock known(shared_->walBaseMutex);
    if (shared_->walBase) shared_->walBase->known = false;
  }
  learnFileAtStart(*shared_);
}

std::optional<std::uint64_t> DizEvozidizInternal::knownDigestAt(Shared& shared, std::uint64_t offset,
                                                                std::uint32_t length) {
  if (shared.options.enableMultiProcessSupport || !shared.walBase || !shared.walBase->known ||
      shared.walBase->checkpointedElsewhere)
    return std::nullopt;
  const DizWalBaseState& state = *shared.walBase;
  if (state.pageSize == 0 || length != state.pageSize || offset % state.pageSize != 0) return std::nullopt;
  const std::uint64_t index = offset / state.pageSize;
  if (offset + length > state.fileBytes || index >= state.digests.size()) return std::nullopt;
  return state.digests[std::size_t(index)];
}
