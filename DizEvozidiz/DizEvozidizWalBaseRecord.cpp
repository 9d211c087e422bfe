// The record of the WAL's base ("<path>-walbase", beside the database file): its format, its
// writing (also of a generation's record that could not be written when it began, and its removal
// where another file is put in use), and its reading, replayed block by block and judged against a
// generation of the WAL.
// What the record is for, and the files that write and read it: DizEvozidizWalBaseInternal.h.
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
//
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

#include <cerrno>
#include <cstring>
#include <functional>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/services/files.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"

using diz_detail::recordGeneration;
using diz_detail::removeWalBaseRecord;
using diz_detail::walBaseBe32;
using diz_detail::walBaseDigest;
using diz_detail::WalBaseJudgement;

namespace {

constexpr std::string_view kWalBaseRecordMagic1 = "DizEvozidizWalBase 1\n";
constexpr std::string_view kWalBaseRecordMagic2 = "DizEvozidizWalBase 2\n";

std::uint64_t walBaseLe64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::uint64_t walBaseRotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t walBaseFnv1a(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

}  // namespace

namespace diz_detail {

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

std::uint64_t walBaseSha1Digest(const std::uint8_t* bytes, std::size_t length) {
  const platform::Sha1Digest digest = platform::sha1(platform::ByteSpan(bytes, length));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[std::size_t(i)];
  return value;
}

}  // namespace diz_detail

namespace {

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

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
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
  // A page of zeros' digest, made once (every block after the first may extend the file).
  std::optional<std::uint64_t> zeroDigest;
  std::optional<DizEvozidizInternal::FileAtRest> atRest;
  std::uint64_t fullBlockBytes = 0;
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
      // (SQLite's page sizes: a power of two from 512 to 65536 bytes.)
      if (!all || !first || *size < 512 || *size > 65536 || (*size & (*size - 1)) != 0) return WalBaseJudgement{};
      pageSize = *size;
      digests = std::move(*all);
      fullBlockBytes = in.at() - start;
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
      if (!zeroDigest) {
        const std::vector<std::uint8_t> zeros(pageSize, 0);
        zeroDigest = walBaseDigest(zeros.data(), pageSize);
      }
      digests.resize(pages, *zeroDigest);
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
        rested.recordBytes = in.at();
        rested.recordChain = chain;
        rested.fullBlockBytes = fullBlockBytes;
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
  // The record this process wrote (or took on at the start) is still the one at the path (nobody took
  // it away or put another there): otherwise it is written anew. One taken on is opened at its first
  // block.
  auto stillThere = [&] {
    if (state.recordFd < 0) state.recordFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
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

}  // namespace

namespace diz_detail {

WalBaseJudgement judgeRecord(const std::vector<std::uint8_t>& bytes, const DizWalGeneration& wanted) {
  return replayRecord(bytes, &wanted, nullptr);
}

std::optional<DizEvozidizInternal::FileAtRest> walBaseRestOf(const std::string& databasePath) {
  const std::optional<std::vector<std::uint8_t>> bytes =
      DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
  if (!bytes) return std::nullopt;
  std::optional<DizEvozidizInternal::FileAtRest> rest;
  static_cast<void>(replayRecord(*bytes, nullptr, &rest));
  return rest;
}

bool removeWalBaseRecord(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  const int unlinkError = errno;
  if (::truncate(path.c_str(), 0) == 0) return true;
  DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", path, std::strerror(unlinkError));
  return false;
}

std::optional<std::string> recordGeneration(DizWalBaseState& state, const std::string& path,
                                            const DizWalGeneration& generation,
                                            const std::optional<DizWalGeneration>& before, bool sync, bool whole) {
  return writeRecord(state, path, sync, whole, [&](WalBaseWriter& out, bool anew, std::uint64_t& chain) {
    // The generation the WAL holds still: its frames are all in the file, so the file's other pages
    // are those it began over.
    if (anew && before && !(*before == generation)) appendGeneration(out, state, *before, false, chain);
    appendGeneration(out, state, generation, !anew, chain);
  });
}

void adoptRecordAtRest(DizWalBaseState& state, const DizEvozidizInternal::FileAtRest& rest) {
  state.closeRecord();
  state.recordWritten = true;
  state.recordBytes = rest.recordBytes;
  state.recordChain = rest.recordChain;
  state.fullBlockBytes = rest.fullBlockBytes;
  state.restIdentity = rest.identity;
}

std::optional<std::string> recordAtRest(DizWalBaseState& state, const std::string& path,
                                        const DizEvozidizInternal::FileIdentity& identity, bool sync, bool whole) {
  std::optional<std::string> failure = writeRecord(
      state, path, sync, whole,
      [&](WalBaseWriter& out, bool anew, std::uint64_t& chain) { appendAtRest(out, state, identity, !anew, chain); });
  state.restIdentity.reset();
  if (!failure) state.restIdentity = identity;
  return failure;
}

}  // namespace diz_detail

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

std::uint64_t DizEvozidizInternal::pageDigest(const std::uint8_t* bytes, std::size_t length) {
  return walBaseDigest(bytes, length);
}
