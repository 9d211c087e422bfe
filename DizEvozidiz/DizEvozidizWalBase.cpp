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
// generation writes the record without reading the file. They are read from the file (through the
// writer's own open database file: no descriptor of the store's own, see DizEvozidiz.h) only for
// the run's first generation, after a generation this process did not begin (another program wrote
// the WAL: its checkpoints may have written pages unheard), and at every generation where other
// processes of the store share the file. The record is written in one piece over the last one and,
// where the store syncs, synced before the header is written, so that a WAL of a generation on disk
// has its record on disk; a record that could not be written is removed (and written again after
// the next commit), and one cut short reads as none. The generation the WAL held until then is
// named too: its frames are all in the file, so the file's other pages are what it began over as
// well, and a run that ends after the record was written and before the header was leaves that
// generation's WAL beside it. A record never vouches for a WAL it did not see begin: it goes when
// the WAL is emptied or removed, and a WAL with frames of a generation no record names, beside a
// record, is not the file's.
//
// Record: "DizEvozidizWalBase 2\n", the number of generations (1 or 2, newest first), and for each
// its salts, checkpoint sequence and page size (big-endian 32-bit words); the file's size in bytes
// and its number of pages (64-bit) when the newest began; a 64-bit digest per page (walBaseDigest; a
// last page cut short is digested as it is); then the digest of all that. An earlier version wrote
// "DizEvozidizWalBase 1\n": each generation with its own size, page count and digests (the first 8
// bytes of each page's SHA-1), then a 64-bit FNV-1a checksum; such a record is still read. A record
// that does not read whole is no record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "platform/services/files.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"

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

// What this process knows of the file's pages, between the generations of the WAL (walBaseMutex).
struct DizWalBaseState {
  // The digests below are those of the file as it is now: every write since they were read was
  // heard. Unknown before the first generation of the run, or after a write they cannot follow.
  bool known = false;
  std::uint32_t pageSize = 0;
  std::uint64_t fileBytes = 0;
  std::vector<std::uint64_t> digests;  // walBaseDigest of each page
  // The last generation whose header this process wrote, and the one its record named before it;
  // whether the WAL was emptied (by this process) since.
  std::optional<DizWalGeneration> last;
  std::optional<DizWalGeneration> lastPrevious;
  bool walEmptied = false;
  // The record of the WAL's current generation when its write failed, to be written again.
  platform::Bytes pendingRecord;
  std::optional<DizWalGeneration> pendingFor;
};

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

// A record as read: its generations, newest first, and the digests each began over (an earlier
// version's records hold SHA-1 digests, one array per generation; this version's one array for both).
struct WalBaseRecord {
  bool sha1 = false;
  std::vector<DizWalGeneration> generations;
  std::vector<std::uint64_t> fileBytes;
  std::vector<std::vector<std::uint64_t>> digests;  // one per generation, or one for all

  const std::vector<std::uint64_t>& digestsOf(std::size_t generation) const {
    return digests[std::min(generation, digests.size() - 1)];
  }
};

class WalBaseWriter {
 public:
  explicit WalBaseWriter(std::size_t capacity) { bytes_.reserve(capacity); }
  void word(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
  }
  void wide(std::uint64_t value) {
    word(std::uint32_t(value >> 32));
    word(std::uint32_t(value));
  }
  void text(std::string_view value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
  platform::Bytes finish() {
    wide(walBaseDigest(bytes_.data(), bytes_.size()));
    return std::move(bytes_);
  }

 private:
  platform::Bytes bytes_;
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
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

platform::Bytes encodeWalBase(const std::vector<DizWalGeneration>& generations, const DizWalBaseState& state) {
  WalBaseWriter out(kWalBaseRecordMagic2.size() + 4 + 16 * generations.size() + 16 + 8 * state.digests.size() + 8);
  out.text(kWalBaseRecordMagic2);
  out.word(std::uint32_t(generations.size()));
  for (const DizWalGeneration& g : generations) {
    out.word(g.salt1);
    out.word(g.salt2);
    out.word(g.checkpointSequence);
    out.word(g.pageSize);
  }
  out.wide(state.fileBytes);
  out.wide(state.digests.size());
  for (const std::uint64_t digest : state.digests) out.wide(digest);
  return out.finish();
}

std::optional<WalBaseRecord> decodeWalBase(const std::vector<std::uint8_t>& bytes) {
  WalBaseReader in(bytes);
  WalBaseRecord record;
  const bool first = in.text(kWalBaseRecordMagic1);
  record.sha1 = first;
  const std::optional<std::uint32_t> count = first || in.text(kWalBaseRecordMagic2) ? in.word() : std::nullopt;
  if (!count || *count == 0 || *count > 2) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::optional<DizWalGeneration> generation = in.generation();
    if (!generation) return std::nullopt;
    record.generations.push_back(*generation);
    if (!first) continue;
    const auto fileBytes = in.wide();
    const auto pages = fileBytes ? in.wide() : std::nullopt;
    auto digests = pages ? in.digests(*pages) : std::nullopt;
    if (!digests) return std::nullopt;
    record.fileBytes.push_back(*fileBytes);
    record.digests.push_back(std::move(*digests));
  }
  if (!first) {
    const auto fileBytes = in.wide();
    const auto pages = fileBytes ? in.wide() : std::nullopt;
    auto digests = pages ? in.digests(*pages) : std::nullopt;
    if (!digests) return std::nullopt;
    record.fileBytes.push_back(*fileBytes);
    record.digests.push_back(std::move(*digests));
  }
  const std::size_t summed = in.at();
  const std::optional<std::uint64_t> checksum = in.wide();
  const std::uint64_t expected = first ? walBaseFnv1a(bytes.data(), summed) : walBaseDigest(bytes.data(), summed);
  if (!checksum || in.left() != 0 || *checksum != expected) return std::nullopt;
  return record;
}

// Writes `bytes` to the file at `path` in one piece, over what it held (created when missing, with
// the folder synced then too where `sync`); errno's text when that failed.
std::optional<std::string> writeWalBaseRecord(const std::string& path, const platform::Bytes& bytes, bool sync) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int code = wrote < 0 ? errno : ENOSPC;
      ::close(fd);
      return std::string(std::strerror(code));
    }
    done += std::size_t(wrote);
  }
  if (sync && ::fdatasync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::string(std::strerror(code));
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  if (sync && !existed) {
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
  return true;
}

// The digests follow the file's size: pages it gained hold zeros until written (a size hint or a
// truncation that made the file longer), and a last page cut short is digested as the file holds it.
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
    state.digests.resize(pages, walBaseDigest(zeros.data(), zeros.size()));
  } else {
    state.digests.resize(pages);
  }
  state.fileBytes = fileBytes;
}

}  // namespace

void DizEvozidizInternal::databaseFileWritten(void* context, diz_file* /*database*/, const void* buffer, int amount,
                                              sqlite3_int64 offset) {
  auto& shared = *static_cast<Shared*>(context);
  if (shared.options.enableMultiProcessSupport || offset < 0) return;  // read anew at every generation
  // The digest is taken before the lock: a checkpoint's pages are hashed beside the writers.
  std::optional<std::uint64_t> digest;
  if (buffer && amount > 0) digest = walBaseDigest(static_cast<const std::uint8_t*>(buffer), std::size_t(amount));
  platform::MutexLock lock(shared.walBaseMutex);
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
  state.digests[std::size_t(std::uint64_t(offset) / pageSize)] = *digest;
}

void DizEvozidizInternal::walEmptied(void* context) {
  auto& shared = *static_cast<Shared*>(context);
  platform::MutexLock lock(shared.walBaseMutex);
  // Every frame is in the file: a record would vouch only for a WAL it did not see begin.
  static_cast<void>(removeWalBaseRecord(walBasePath(shared.databasePath)));
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (!shared.walBase) return;
  shared.walBase->walEmptied = true;
  shared.walBase->pendingRecord.clear();
  shared.walBase->pendingFor.reset();
}

int DizEvozidizInternal::walBegins(void* context, diz_file* wal, diz_file* database, const unsigned char* header) {
  auto& shared = *static_cast<Shared*>(context);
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
  };
  auto forget = [&](const std::string& why) {
    notRecorded(why);
    state.known = false;
    state.last.reset();
    state.lastPrevious.reset();
    state.walEmptied = false;
    state.pendingRecord.clear();
    state.pendingFor.reset();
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
  // Every write to the file since the digests were taken was heard only where this process began
  // the generation the WAL holds now (or emptied the WAL since), and no other process shares it.
  const bool followed = state.known && state.pageSize == generation->pageSize &&
                        !shared.options.enableMultiProcessSupport &&
                        (before ? state.last && *before == *state.last && !state.walEmptied : state.walEmptied);
  if (followed) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0)
      return forget("the database file's size is not known");
    resizeDigests(state, std::uint64_t(size));
  }
  if (!state.known || !followed) {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
    if (!readAllDigests(file, state, generation->pageSize)) return forget("the database file could not be read");
  }

  std::vector<DizWalGeneration> generations{*generation};
  if (before && !(*before == *generation))
    generations.push_back(*before);
  else if (before && state.last && *state.last == *generation && state.lastPrevious)
    generations.push_back(*state.lastPrevious);  // the same header written again
  platform::Bytes record = encodeWalBase(generations, state);
  state.last = *generation;
  state.lastPrevious = generations.size() > 1 ? std::optional(generations[1]) : std::nullopt;
  state.walEmptied = false;
  state.pendingRecord.clear();
  state.pendingFor.reset();
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (std::optional<std::string> failure =
          writeWalBaseRecord(recordPath, record, shared.options.pragmaSynchronous != 0)) {
    notRecorded("it could not be written: " + *failure);
    // Another process of the store may begin the next generation, and write its record, first.
    if (!shared.options.enableMultiProcessSupport) {
      state.pendingRecord = std::move(record);
      state.pendingFor = *generation;
      shared.walBaseRecordPending.store(true, std::memory_order_relaxed);
    }
  }
  return SQLITE_OK;
}

void DizEvozidizInternal::writePendingWalBaseRecord() {
  Shared& shared = *shared_;
  if (!shared.walBaseRecordPending.load(std::memory_order_relaxed)) return;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase || shared.walBase->pendingRecord.empty()) return;
  DizWalBaseState& state = *shared.walBase;
  // Only for the generation the WAL holds still: one begun since wrote its own.
  if (!state.pendingFor || !state.last || !(*state.pendingFor == *state.last) || state.walEmptied) return;
  const std::string recordPath = walBasePath(shared.databasePath);
  if (std::optional<std::string> failure =
          writeWalBaseRecord(recordPath, state.pendingRecord, shared.options.pragmaSynchronous != 0)) {
    static_cast<void>(removeWalBaseRecord(recordPath));
    return;
  }
  DIZ_DB_LOG_WARN("%@: The base of the WAL's generation is recorded now (name=%@)",
                  platform::lastPathComponent(shared.databasePath));
  state.pendingRecord.clear();
  state.pendingFor.reset();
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

WalBaseFrames walBaseFramesRead(const WalBaseFileReader& wal, const std::uint8_t* header,
                                const DizWalGeneration& generation) {
  WalBaseFrames frames;
  const bool bigEndian = (walBaseBe32(header) & 1u) != 0;
  std::uint32_t sum[2] = {0, 0};
  walBaseChecksum(bigEndian, header, 24, sum);
  if (sum[0] != walBaseBe32(header + 24) || sum[1] != walBaseBe32(header + 28)) return frames;  // SQLite reads none
  const std::size_t frameSize = kWalBaseFrameHeaderSize + generation.pageSize;
  // A stretch of whole frames at a time.
  const std::size_t perStretch = std::max<std::size_t>(1, (1024 * 1024) / frameSize);
  std::vector<std::uint8_t> buffer(perStretch * frameSize);
  std::vector<std::uint32_t> uncommitted;
  for (std::uint64_t at = kWalBaseHeaderSize;;) {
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
      if (const std::uint32_t commitPages = walBaseBe32(frame + 4); commitPages != 0) {
        frames.pages.insert(uncommitted.begin(), uncommitted.end());
        uncommitted.clear();
        frames.pageCount = commitPages;
      }
    }
    if (*got < buffer.size()) break;
    at += *got;
  }
  return frames;
}

}  // namespace

DizEvozidizInternal::WalBase DizEvozidizInternal::walBaseOf(const std::string& databasePath) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  if (!wal.isOpen() || wal.read(header, sizeof header, 0).value_or(0) != sizeof header) return WalBase::Unknown;
  const std::optional<DizWalGeneration> generation = generationOfHeader(header);
  if (!generation) return WalBase::Unknown;
  const WalBaseFrames frames = walBaseFramesRead(wal, header, *generation);
  if (frames.pages.empty()) return WalBase::Unknown;  // SQLite reads no frame of it
  const std::optional<std::vector<std::uint8_t>> bytes = readFileBytes(walBasePath(databasePath), false);
  const std::optional<WalBaseRecord> record = bytes ? decodeWalBase(*bytes) : std::nullopt;
  if (!record) return WalBase::Unknown;  // an earlier version's WAL, or its record lost
  const auto named = std::find(record->generations.begin(), record->generations.end(), *generation);
  // Beside a record, a WAL of a generation it does not name began over some other file (a record
  // put back from a backup beside the WAL of another copy).
  if (named == record->generations.end()) return WalBase::Differs;
  const std::vector<std::uint64_t>& base = record->digestsOf(std::size_t(named - record->generations.begin()));

  // Every page SQLite would read from the file must be the page the generation began over; the file
  // is read a stretch at a time, and a stretch the file system holds no data for (a hole) reads as
  // zeros without being read.
  const WalBaseFileReader file(databasePath);
  const std::optional<std::uint64_t> fileBytes = file.size();
  if (!fileBytes) return WalBase::Unknown;
  const std::size_t pageSize = generation->pageSize;
  const std::uint64_t lockBytePage = walBaseLockBytePage(generation->pageSize);
  auto digestOf = [&](const std::uint8_t* page, std::size_t length) {
    return record->sha1 ? walBaseSha1Digest(page, length) : walBaseDigest(page, length);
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
