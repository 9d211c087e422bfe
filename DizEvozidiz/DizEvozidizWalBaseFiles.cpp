// Reading what lies beside the store's file and in it, for the WAL's base: the WAL's header and
// frames as SQLite reads them, the WAL index in the shared memory, and the file's bytes, either
// through SQLite's own open files (no descriptor of the store's own while it has the file open) or,
// where no handle of this process holds the file, through a descriptor of the reader's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"

using diz_detail::walBaseBe32;

namespace {

// SQLite's WAL checksum over `bytes` (a whole number of 8-byte pairs), from `sum`.
void walBaseChecksum(bool bigEndian, const std::uint8_t* bytes, std::size_t length, std::uint32_t sum[2]) {
  std::uint32_t s1 = sum[0];
  std::uint32_t s2 = sum[1];
  // One 32-bit word in the byte order the magic's low bit chose: big-endian through walBaseBe32,
  // otherwise assembled little-endian.
  auto word = [&](const std::uint8_t* p) {
    return bigEndian ? walBaseBe32(p)
                     : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
  };
  // Only whole 8-byte pairs are summed, so a trailing remainder is ignored: a length of 24 gives
  // three pairs, 20 gives two. The sums wrap on unsigned overflow.
  for (std::size_t at = 0; at + 8 <= length; at += 8) {
    // Each sum feeds the other. s1 takes the first word plus s2, then s2 takes the second word
    // plus the new s1, so word order matters.
    s1 += word(bytes + at) + s2;
    s2 += word(bytes + at + 4) + s1;
  }
  // The sums are written back so the caller can chain header, frame header and page through
  // successive calls.
  sum[0] = s1;
  sum[1] = s2;
}

}  // namespace

namespace diz_detail {

std::optional<DizWalGeneration> generationOfHeader(const std::uint8_t* header) {
  // Masking the low bit accepts the magic with either checksum byte order.
  if ((walBaseBe32(header) & ~1u) != kWalBaseWalMagic) return std::nullopt;
  DizWalGeneration generation;
  generation.pageSize = walBaseBe32(header + 8);
  generation.checkpointSequence = walBaseBe32(header + 12);
  generation.salt1 = walBaseBe32(header + 16);
  generation.salt2 = walBaseBe32(header + 20);
  const std::uint32_t size = generation.pageSize;
  // The page size must be a power of two from 512 to 65536. For example, 4096 passes, while 3000
  // fails because 3000 & 2999 is nonzero.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return generation;
}

namespace {

// The WAL index's header is kept twice, one copy after the other.
constexpr std::size_t kWalIndexHeaderSize = 48;

// A 32- or 16-bit field of the WAL index, in the machine's byte order.
template <class Field>
Field walIndexField(const std::uint8_t* bytes, std::size_t at) {
  Field value = 0;
  // memcpy reads a field at any alignment, in native byte order.
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

}  // namespace

bool copySettledWalIndex(const diz_file* database, std::uint8_t* bytes, std::size_t length, std::size_t comparedFrom,
                         std::size_t comparedBytes) {
  const volatile std::uint8_t* index =
      database ? static_cast<const volatile std::uint8_t*>(database->shm_index) : nullptr;
  if (!index) return false;
  for (int tries = 0; tries < 100; ++tries) {
    // Each try copies all `length` bytes, then compares the requested range of the first header
    // copy with the same range 48 bytes later, in the second copy. The bytes are copied one at a
    // time because the source is volatile shared memory that another process may change meanwhile.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = index[i];
    if (std::memcmp(bytes + comparedFrom, bytes + kWalIndexHeaderSize + comparedFrom, comparedBytes) == 0) return true;
  }
  // After 100 tries whose copies never matched, the caller gets nothing.
  return false;
}

std::optional<WalIndexNow> readWalIndex(const diz_file* database) {
  constexpr std::size_t kSalts = 32;
  // The backfill count lies right after the two 48-byte header copies, at 96, and the attempted
  // count at 128.
  constexpr std::size_t kBackfilled = 96;
  constexpr std::size_t kAttempted = 128;
  // 132 bytes reach the end of the 4-byte field at 128.
  std::uint8_t bytes[kAttempted + 4];
  // Only the 8 salt bytes at 32 must agree between the copies; the counts are taken as copied.
  if (!copySettledWalIndex(database, bytes, sizeof bytes, kSalts, 8)) return std::nullopt;
  // The salts are read big-endian, as in the WAL's header; the counts are read in native order.
  return WalIndexNow{walBaseBe32(bytes + kSalts), walBaseBe32(bytes + kSalts + 4),
                     walIndexField<std::uint32_t>(bytes, kBackfilled), walIndexField<std::uint32_t>(bytes, kAttempted)};
}

std::optional<WalIndexSizes> readWalIndexSizes(const diz_file* database) {
  constexpr std::size_t kPageSize = 14;
  constexpr std::size_t kFrames = 16;
  constexpr std::size_t kPages = 20;
  std::uint8_t bytes[2 * kWalIndexHeaderSize];
  // Here the whole 48-byte header must agree in both copies.
  if (!copySettledWalIndex(database, bytes, sizeof bytes, 0, kWalIndexHeaderSize)) return std::nullopt;
  const auto field = walIndexField<std::uint16_t>(bytes, kPageSize);
  // For a field of 0x1000, 0x1000 & 0xfe00 gives 4096 plus 0. For a field of 1, the masked part is
  // 0 and the low bit adds 0x10000, giving 65536. A field of 0 gives 0, and the function returns
  // nothing.
  const std::uint64_t pageSize = (std::uint64_t(field) & 0xfe00) + ((std::uint64_t(field) & 0x0001) << 16);
  if (pageSize == 0) return std::nullopt;
  // The database bytes are the page count times the page size. The frame bytes are the frame count
  // times the page size, which leaves out the frame headers.
  return WalIndexSizes{std::uint64_t(walIndexField<std::uint32_t>(bytes, kPages)) * pageSize,
                       std::uint64_t(walIndexField<std::uint32_t>(bytes, kFrames)) * pageSize};
}

bool readThroughSqlite(sqlite3_file* file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  const int rc = file->pMethods->xRead(file, buffer, int(length), sqlite3_int64(offset));
  // A short read still counts as success, since SQLite fills the tail with zeros.
  return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
}

std::optional<std::uint32_t> walBaseBackfilled(sqlite3_file* file) {
  // xShmMap exists only from version 2 of the I/O methods.
  if (!file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) return std::nullopt;
  void volatile* region = nullptr;
  // Region 0 is asked for with extension off, so a region that is not yet mapped is not created.
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  // 2 * 48 / 4 = 24: the first 32-bit word after the two header copies.
  constexpr std::size_t kBackfillField = 2 * 48 / sizeof(std::uint32_t);
  return static_cast<volatile std::uint32_t*>(region)[kBackfillField];
}

bool walHoldsFrameAfter(sqlite3_file* wal, const std::uint8_t* header, const DizWalGeneration& generation,
                        std::uint32_t copied) {
  const std::uint64_t frameSize = kWalBaseFrameHeaderSize + generation.pageSize;
  // With nothing copied, the checksum chain starts from the header's own checksum at bytes 24 and
  // 28.
  std::uint32_t sum[2] = {walBaseBe32(header + 24), walBaseBe32(header + 28)};
  if (copied > 0) {
    std::uint8_t last[kWalBaseFrameHeaderSize];
    // Otherwise the chain continues from the checksum of the last copied frame. With 4096-byte
    // pages and 3 frames copied, that frame's header lies at 32 + 2 * 4120 = 8272. A failed read
    // answers true.
    if (!readThroughSqlite(wal, last, sizeof last, kWalBaseHeaderSize + (copied - 1) * frameSize)) return true;
    sum[0] = walBaseBe32(last + 16);
    sum[1] = walBaseBe32(last + 20);
  }
  sqlite3_int64 walBytes = 0;
  const std::uint64_t at = kWalBaseHeaderSize + copied * frameSize;
  if (wal->pMethods->xFileSize(wal, &walBytes) != SQLITE_OK) return true;  // not known: as if it did
  // A WAL too short to hold one whole frame after the copied ones holds none.
  if (walBytes < 0 || std::uint64_t(walBytes) < at + frameSize) return false;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(frameSize));
  if (!readThroughSqlite(wal, frame.data(), frame.size(), at)) return true;
  // A frame with page 0 or other salts belongs to no frame of this generation.
  if (walBaseBe32(frame.data()) == 0 || walBaseBe32(frame.data() + 8) != generation.salt1 ||
      walBaseBe32(frame.data() + 12) != generation.salt2)
    return false;
  const bool bigEndian = (walBaseBe32(header) & 1u) != 0;
  // The checksum covers the frame header's first 8 bytes (page number and commit size), then the
  // page.
  walBaseChecksum(bigEndian, frame.data(), 8, sum);
  walBaseChecksum(bigEndian, frame.data() + kWalBaseFrameHeaderSize, generation.pageSize, sum);
  return sum[0] == walBaseBe32(frame.data() + 16) && sum[1] == walBaseBe32(frame.data() + 20);
}

// On failure fd_ is -1, which isOpen reports and every other member checks or passes to the system
// as is.
WalBaseFileReader::WalBaseFileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

WalBaseFileReader::~WalBaseFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> WalBaseFileReader::size() const {
  struct stat info = {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
  return std::uint64_t(info.st_size);
}

std::optional<std::uint64_t> WalBaseFileReader::dataFrom(std::uint64_t offset) const {
  // SEEK_DATA skips holes. ENXIO means no data lies at or after `offset`, so the answer is the
  // file's size.
  const off_t data = ::lseek(fd_, off_t(offset), SEEK_DATA);
  if (data >= 0) return std::uint64_t(data);
  if (errno == ENXIO) return size();
  return std::nullopt;
}

std::optional<std::size_t> WalBaseFileReader::read(std::uint8_t* buffer, std::size_t length,
                                                   std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < length) {
    // The loop retries after EINTR, stops at end of file (0), and returns fewer bytes there.
    const ssize_t got = ::pread(fd_, buffer + done, length - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += std::size_t(got);
  }
  return done;
}

WalBaseFrames walBaseFramesRead(const WalBaseFileReader& wal, const std::uint8_t* header,
                                const DizWalGeneration& generation, WalBaseVersions* versions) {
  WalBaseFrames frames;
  // Each entry holds a page with its frame number and digest. Entries wait here until a commit
  // frame makes them count.
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>> uncommittedVersions;
  const bool bigEndian = (walBaseBe32(header) & 1u) != 0;
  std::uint32_t sum[2] = {0, 0};
  walBaseChecksum(bigEndian, header, 24, sum);
  // The header's checksum is taken over its first 24 bytes, starting from zeros.
  if (sum[0] != walBaseBe32(header + 24) || sum[1] != walBaseBe32(header + 28)) return frames;  // SQLite reads none
  const std::size_t frameSize = kWalBaseFrameHeaderSize + generation.pageSize;
  // A stretch of whole frames at a time, a few first (the frames of the header's generation may be
  // followed by many of an older one, never read), then more up to a megabyte.
  const std::size_t mostPerStretch = std::max<std::size_t>(1, (1024 * 1024) / frameSize);
  // The stretch doubles from 8 up to the cap. With 4096-byte pages, 1048576 / 4120 = 254, so reads
  // go 8, 16, 32, 64, 128, then 254 frames.
  std::size_t perStretch = std::min<std::size_t>(mostPerStretch, 8);
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint32_t> uncommitted;
  for (std::uint64_t at = kWalBaseHeaderSize;; perStretch = std::min(mostPerStretch, 2 * perStretch)) {
    buffer.resize(perStretch * frameSize);
    const std::optional<std::size_t> got = wal.read(buffer.data(), buffer.size(), at);
    // A failed read, or less than one frame, ends the reading.
    if (!got || *got < frameSize) break;
    for (std::size_t offset = 0; offset + frameSize <= *got; offset += frameSize) {
      const std::uint8_t* frame = buffer.data() + offset;
      const std::uint32_t page = walBaseBe32(frame);
      if (page == 0 || walBaseBe32(frame + 8) != generation.salt1 || walBaseBe32(frame + 12) != generation.salt2)
        return frames;
      // `sum` carries from frame to frame and across stretches.
      walBaseChecksum(bigEndian, frame, 8, sum);
      walBaseChecksum(bigEndian, frame + kWalBaseFrameHeaderSize, generation.pageSize, sum);
      if (sum[0] != walBaseBe32(frame + 16) || sum[1] != walBaseBe32(frame + 20)) return frames;
      uncommitted.push_back(page);
      if (versions) {
        // Frames are numbered from 1. The frame at offset 2 * frameSize of the first stretch is
        // number 3.
        const std::uint32_t number = std::uint32_t((at - kWalBaseHeaderSize + offset) / frameSize + 1);
        uncommittedVersions.emplace_back(
            page, std::pair(number, walBaseDigest(frame + kWalBaseFrameHeaderSize, generation.pageSize)));
      }
      // A nonzero commit size marks a commit frame: every frame since the last commit becomes
      // committed, and the size becomes pageCount.
      if (const std::uint32_t commitPages = walBaseBe32(frame + 4); commitPages != 0) {
        frames.pages.insert(uncommitted.begin(), uncommitted.end());
        uncommitted.clear();
        frames.pageCount = commitPages;
        // `uncommittedVersions` stays empty without `versions`, so this loop never dereferences a
        // null pointer.
        for (const auto& [number, version] : uncommittedVersions) (*versions)[number].push_back(version);
        uncommittedVersions.clear();
      }
    }
    // A short read means the end of the file was reached.
    if (*got < buffer.size()) break;
    at += *got;
  }
  return frames;
}

std::optional<WalBaseBeside> walBaseBeside(const std::string& databasePath, bool withVersions) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  // The 32-byte header must be read whole.
  if (!wal.isOpen() || wal.read(header, sizeof header, 0).value_or(0) != sizeof header) return std::nullopt;
  const std::optional<DizWalGeneration> generation = generationOfHeader(header);
  if (!generation) return std::nullopt;
  WalBaseVersions versions;
  WalBaseFrames frames = walBaseFramesRead(wal, header, *generation, withVersions ? &versions : nullptr);
  // With no committed frame, SQLite reads nothing of the WAL, and none is returned.
  if (frames.pages.empty()) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes =
      DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
  // An unreadable record gives the default judgement, NoRecord.
  return WalBaseBeside{*generation, std::move(frames), bytes ? judgeRecord(*bytes, *generation) : WalBaseJudgement{},
                       std::move(versions)};
}

}  // namespace diz_detail

sqlite3_file* DizEvozidizInternal::mainFileOf(sqlite3* db) {
  sqlite3_file* file = nullptr;
  // The file control yields the main database's open file. The function returns null for no
  // handle, a failed control, or a file without methods.
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return nullptr;
  return file;
}
