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
// it is then, read through the writer's own open database file (no descriptor of the store's own:
// see DizEvozidiz.h). The record is synced before the header is written, so that a WAL of a
// generation on disk always has its record on disk. The previous generation's record is kept beside
// it: a run that ends after the record was written and before the header was leaves the previous
// generation's WAL (wholly checkpointed) beside its record.
//
// Record: "DizEvozidizWalBase 1\n", the number of generations (1 or 2, newest first), and for each
// its salts, checkpoint sequence and page size (big-endian 32-bit words), the file's size in bytes
// and its number of pages (64-bit), a 64-bit digest per page (the first 8 bytes of its SHA-1; a last
// page cut short is digested as it is), then a 64-bit FNV-1a checksum of all that. A record that
// does not read whole is no record.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"
#include "platform/services/files.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"

namespace {

constexpr std::string_view kWalBaseRecordMagic = "DizEvozidizWalBase 1\n";
constexpr std::size_t kWalBaseHeaderSize = 32;
constexpr std::uint32_t kWalBaseWalMagic = 0x377f0682;  // the low bit chooses big-endian checksums

std::uint32_t walBaseBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// One generation of the WAL and the file it began over.
struct WalGeneration {
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t checkpointSequence = 0;
  std::uint32_t pageSize = 0;
  std::uint64_t fileBytes = 0;
  std::vector<std::uint64_t> pages;  // a digest per page of the file

  bool sameGeneration(const WalGeneration& other) const {
    return salt1 == other.salt1 && salt2 == other.salt2 && pageSize == other.pageSize;
  }
};

// A WAL header's generation (its page size and salts), when the header is one SQLite writes.
std::optional<WalGeneration> generationOfHeader(const std::uint8_t* header) {
  if ((walBaseBe32(header) & ~1u) != kWalBaseWalMagic) return std::nullopt;
  WalGeneration generation;
  generation.pageSize = walBaseBe32(header + 8);
  generation.checkpointSequence = walBaseBe32(header + 12);
  generation.salt1 = walBaseBe32(header + 16);
  generation.salt2 = walBaseBe32(header + 20);
  const std::uint32_t size = generation.pageSize;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return generation;
}

std::uint64_t walBasePageDigest(const std::uint8_t* bytes, std::size_t length) {
  const platform::Sha1Digest digest = platform::sha1(platform::ByteSpan(bytes, length));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[std::size_t(i)];
  return value;
}

std::uint64_t walBaseChecksum(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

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
  platform::Bytes finish() {
    wide(walBaseChecksum(bytes_.data(), bytes_.size()));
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
  std::size_t at() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

platform::Bytes encodeWalBase(const std::vector<WalGeneration>& generations) {
  WalBaseWriter out;
  out.text(kWalBaseRecordMagic);
  out.word(std::uint32_t(generations.size()));
  for (const WalGeneration& g : generations) {
    out.word(g.salt1);
    out.word(g.salt2);
    out.word(g.checkpointSequence);
    out.word(g.pageSize);
    out.wide(g.fileBytes);
    out.wide(g.pages.size());
    for (const std::uint64_t digest : g.pages) out.wide(digest);
  }
  return out.finish();
}

std::vector<WalGeneration> decodeWalBase(const std::vector<std::uint8_t>& bytes) {
  WalBaseReader in(bytes);
  std::vector<WalGeneration> generations;
  const std::optional<std::uint32_t> count = in.text(kWalBaseRecordMagic) ? in.word() : std::nullopt;
  if (!count || *count == 0 || *count > 2) return {};
  for (std::uint32_t i = 0; i < *count; ++i) {
    WalGeneration g;
    const auto salt1 = in.word();
    const auto salt2 = in.word();
    const auto sequence = in.word();
    const auto pageSize = in.word();
    const auto fileBytes = in.wide();
    const auto pages = in.wide();
    if (!salt1 || !salt2 || !sequence || !pageSize || !fileBytes || !pages || *pages > in.left() / 8) return {};
    std::tie(g.salt1, g.salt2, g.checkpointSequence, g.pageSize, g.fileBytes) =
        std::tie(*salt1, *salt2, *sequence, *pageSize, *fileBytes);
    g.pages.reserve(std::size_t(*pages));
    for (std::uint64_t n = 0; n < *pages; ++n) g.pages.push_back(*in.wide());
    generations.push_back(std::move(g));
  }
  const std::size_t summed = in.at();
  const std::optional<std::uint64_t> checksum = in.wide();
  if (!checksum || in.left() != 0 || *checksum != walBaseChecksum(bytes.data(), summed)) return {};
  return generations;
}

std::vector<WalGeneration> readWalBase(const std::string& recordPath) {
  const std::optional<std::vector<std::uint8_t>> bytes = DizEvozidizInternal::readFileBytes(recordPath, true);
  return bytes ? decodeWalBase(*bytes) : std::vector<WalGeneration>();
}

}  // namespace

int DizEvozidizInternal::walBegins(void* context, diz_file* /*wal*/, diz_file* database, const unsigned char* header) {
  auto& shared = *static_cast<Shared*>(context);
  platform::MutexLock lock(shared.walBaseMutex);
  std::optional<WalGeneration> generation = generationOfHeader(header);
  const std::string recordPath = walBasePath(shared.databasePath);
  platform::FileManager& files = platform::FileManager::defaultManager();
  auto forget = [&](const char* why) {
    // A record of an older generation names other salts than the WAL's: the next opening then
    // knows nothing of the WAL, and uses it as SQLite does.
    DIZ_DB_LOG_ERROR("%@: The base of the WAL's new generation is not recorded (%@)",
                     platform::lastPathComponent(shared.databasePath), std::string(why));
    platform::ErrorPtr error;
    if (files.fileExists(recordPath) && !files.removeItem(recordPath, &error))
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", recordPath, error);
    return SQLITE_OK;
  };
  if (!generation) return forget("the header is not one SQLite writes");
  sqlite3_file* file = database ? database->real_file : nullptr;
  sqlite3_int64 size = 0;
  if (!file || !file->pMethods || file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0)
    return forget("the database file's size is not known");
  generation->fileBytes = std::uint64_t(size);
  const std::size_t pageSize = generation->pageSize;
  const std::uint64_t pages = (generation->fileBytes + pageSize - 1) / pageSize;
  generation->pages.reserve(std::size_t(pages));
  // Read a stretch of pages at a time, through the descriptor SQLite keeps.
  constexpr std::size_t kStretch = 64 * 1024;
  std::vector<std::uint8_t> buffer(std::max(kStretch, pageSize));
  for (std::uint64_t at = 0; at < generation->fileBytes;) {
    const std::size_t length = std::size_t(std::min<std::uint64_t>(buffer.size(), generation->fileBytes - at));
    if (file->pMethods->xRead(file, buffer.data(), int(length), sqlite3_int64(at)) != SQLITE_OK)
      return forget("the database file could not be read");
    for (std::size_t offset = 0; offset < length; offset += pageSize)
      generation->pages.push_back(walBasePageDigest(buffer.data() + offset, std::min(pageSize, length - offset)));
    at += length;
  }

  std::vector<WalGeneration> record{std::move(*generation)};
  // The newest generation recorded before (another process's, maybe) stays as the previous one.
  std::vector<WalGeneration> before = readWalBase(recordPath);
  if (!before.empty() && !before.front().sameGeneration(record.front())) record.push_back(std::move(before.front()));
  platform::ErrorPtr error;
  if (!files.writeFileAtomically(recordPath, encodeWalBase(record), &error)) {
    DIZ_DB_LOG_ERROR("%@: Error writing %@: %@", recordPath, error);
    return forget("it could not be written");
  }
  return SQLITE_OK;
}

DizEvozidizInternal::WalBase DizEvozidizInternal::walBaseOf(const std::string& databasePath) {
  const std::optional<std::vector<std::uint8_t>> wal = readFileBytes(databasePath + "-wal", true);
  if (!wal || wal->size() < kWalBaseHeaderSize) return WalBase::Unknown;
  const std::optional<WalGeneration> generation = generationOfHeader(wal->data());
  if (!generation) return WalBase::Unknown;
  const std::vector<WalGeneration> record = readWalBase(walBasePath(databasePath));
  const auto base =
      std::find_if(record.begin(), record.end(), [&](const WalGeneration& g) { return g.sameGeneration(*generation); });
  if (base == record.end()) return WalBase::Unknown;
  const std::optional<std::vector<std::uint8_t>> file = readFileBytes(databasePath, true);
  if (!file) return WalBase::Unknown;
  const diz_detail::SalvageSqliteView view = diz_detail::salvageSqliteView(*file, *wal);
  if (view.walPages.empty() || view.pageSize != generation->pageSize) return WalBase::Unknown;
  // Every page SQLite would read from the file must be the page the generation began over.
  const std::size_t pageSize = view.pageSize;
  for (std::uint32_t number = 1; number <= view.pageCount && number != 0; ++number) {
    if (view.walPages.contains(number)) continue;
    const std::size_t at = std::size_t(number - 1) * pageSize;
    const bool inFile = at < file->size();
    const bool inBase = number <= base->pages.size();
    if (!inFile && !inBase) continue;
    if (!inFile || !inBase ||
        walBasePageDigest(file->data() + at, std::min(pageSize, file->size() - at)) != base->pages[number - 1])
      return WalBase::Differs;
  }
  return WalBase::Matches;
}
