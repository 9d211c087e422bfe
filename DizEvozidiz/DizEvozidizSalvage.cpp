// Damaged files: whether a WAL holds committed frames SQLite would drop, and carrying the readable
// rows of a damaged copy into a new file.
//
// The installed SQLite has no recovery interface (sqlite3_recover is not part of the library the
// system ships), so the rows are read through plain statements: "database2" in rowid order, and,
// where a read fails, sought again a little further on, so that a damaged page costs the rows it
// holds and no more. The rowids the unique index still lists tell where rows lie beyond a longer
// damaged stretch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"

namespace {

// ---- The WAL ----

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit chooses big-endian checksums
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kWalFrameHeaderSize = 24;
// SQLite's lock bytes in the shared-memory file: every connection holds a shared lock on this one.
constexpr off_t kShmDeadManSwitchByte = 128;

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
         std::uint32_t(bytes[3]);
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t(bytes[3]) << 24) | (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[1]) << 8) |
         std::uint32_t(bytes[0]);
}

struct WalChecksum {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const WalChecksum&) const = default;
};

// SQLite's WAL checksum over `length` bytes (a multiple of 8), continuing from `from`.
WalChecksum walChecksum(bool bigEndianWords, const std::uint8_t* bytes, std::size_t length, WalChecksum from) {
  std::uint32_t s1 = from.first;
  std::uint32_t s2 = from.second;
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    const std::uint32_t x0 = bigEndianWords ? bigEndian32(bytes + i) : littleEndian32(bytes + i);
    const std::uint32_t x1 = bigEndianWords ? bigEndian32(bytes + i + 4) : littleEndian32(bytes + i + 4);
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  return {s1, s2};
}

// Whether a process other than this one has the database open: it holds SQLite's lock byte in the
// shared-memory file.
bool openedElsewhere(const std::string& databasePath) {
  const int fd = ::open((databasePath + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kShmDeadManSwitchByte;
  probe.l_len = 1;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The page size the database file's header names (0 when it names none that is valid).
std::uint32_t pageSizeOfDatabase(const std::string& databasePath) {
  const int fd = ::open(databasePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<std::uint8_t, 2> bytes{};
  const bool read = ::pread(fd, bytes.data(), bytes.size(), 16) == 2;
  ::close(fd);
  if (!read) return 0;
  const std::uint32_t size = (std::uint32_t(bytes[0]) << 8) | bytes[1];
  return size == 1 ? 65536 : size;
}

bool isPageSize(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// One frame of the WAL as read from the file.
struct WalFrame {
  std::vector<std::uint8_t> bytes;  // header and page
  std::uint32_t commitSize() const { return bigEndian32(bytes.data() + 4); }
  std::uint32_t salt1() const { return bigEndian32(bytes.data() + 8); }
  std::uint32_t salt2() const { return bigEndian32(bytes.data() + 12); }
  WalChecksum stored() const { return {bigEndian32(bytes.data() + 16), bigEndian32(bytes.data() + 20)}; }
  // The checksum this frame should carry when it follows a frame (or header) whose checksum is `from`.
  WalChecksum expected(bool bigEndianWords, WalChecksum from) const {
    from = walChecksum(bigEndianWords, bytes.data(), 8, from);
    return walChecksum(bigEndianWords, bytes.data() + kWalFrameHeaderSize, bytes.size() - kWalFrameHeaderSize, from);
  }
};

}  // namespace

bool DizEvozidizInternal::walHoldsUnreadableCommits(const std::string& databasePath) {
  const std::string walPath = databasePath + "-wal";
  struct stat info = {};
  if (::stat(walPath.c_str(), &info) != 0 || std::size_t(info.st_size) <= kWalHeaderSize) return false;
  if (openedElsewhere(databasePath)) return false;
  const int fd = ::open(walPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;

  std::array<std::uint8_t, kWalHeaderSize> header{};
  bool headerSound = ::pread(fd, header.data(), header.size(), 0) == ssize_t(header.size());
  const std::uint32_t magic = bigEndian32(header.data());
  headerSound = headerSound && (magic & ~1u) == kWalMagic;
  const bool bigEndianWords = headerSound ? (magic & 1u) != 0 : true;
  std::uint32_t pageSize = headerSound ? bigEndian32(header.data() + 8) : 0;
  const WalChecksum headerChecksum{bigEndian32(header.data() + 24), bigEndian32(header.data() + 28)};
  headerSound =
      headerSound && isPageSize(pageSize) && walChecksum(bigEndianWords, header.data(), 24, {}) == headerChecksum;
  if (!headerSound) pageSize = pageSizeOfDatabase(databasePath);
  if (!isPageSize(pageSize)) {
    ::close(fd);
    return false;
  }
  const std::uint32_t salt1 = bigEndian32(header.data() + 16);
  const std::uint32_t salt2 = bigEndian32(header.data() + 20);

  const std::size_t frameSize = kWalFrameHeaderSize + pageSize;
  const std::size_t frames = (std::size_t(info.st_size) - kWalHeaderSize) / frameSize;
  auto readFrame = [&](std::size_t index, WalFrame& frame) {
    frame.bytes.resize(frameSize);
    return ::pread(fd, frame.bytes.data(), frameSize, off_t(kWalHeaderSize + index * frameSize)) == ssize_t(frameSize);
  };

  // The frames SQLite reads: those of the header's generation whose checksums hold, in order.
  std::size_t firstUnread = 0;
  WalFrame previous;
  WalFrame frame;
  if (headerSound) {
    WalChecksum running = headerChecksum;
    for (; firstUnread < frames; ++firstUnread) {
      if (!readFrame(firstUnread, frame)) break;
      if (frame.salt1() != salt1 || frame.salt2() != salt2) break;
      if (frame.expected(bigEndianWords, running) != frame.stored()) break;
      running = frame.stored();
      std::swap(previous, frame);
    }
  }
  // Beyond them: a transaction's last frame that checks out against the frame before it, both of
  // one generation (the header's, when it can be read) was committed, yet SQLite stops before it.
  bool damaged = false;
  if (firstUnread < frames && readFrame(firstUnread, previous)) {
    for (std::size_t index = firstUnread + 1; index < frames && !damaged; ++index) {
      if (!readFrame(index, frame)) break;
      const bool sameGeneration = frame.salt1() == previous.salt1() && frame.salt2() == previous.salt2() &&
                                  (!headerSound || (frame.salt1() == salt1 && frame.salt2() == salt2));
      damaged = sameGeneration && frame.commitSize() != 0 &&
                frame.expected(bigEndianWords, previous.stored()) == frame.stored();
      std::swap(previous, frame);
    }
  }
  ::close(fd);
  return damaged;
}

namespace {

// ---- Reading the copy ----

class SalvageStatement {
 public:
  SalvageStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~SalvageStatement() { sqlite3_finalize(statement_); }
  SalvageStatement(const SalvageStatement&) = delete;
  SalvageStatement& operator=(const SalvageStatement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }
  // Reset, with the first parameter bound to `value`.
  void restartAt(std::int64_t value) {
    sqlite3_reset(statement_);
    sqlite3_bind_int64(statement_, 1, value);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// How far past a row that cannot be read the next readable row is looked for, one rowid at a time,
// before the search jumps to the next rowid the index lists: more rows than a damaged page holds.
constexpr std::int64_t kProbeWindow = 256;

}  // namespace

DizEvozidizDamagedFileSalvage DizEvozidizInternal::salvageRows(const std::string& copyPath, sqlite3* target) {
  DizEvozidizDamagedFileSalvage salvage;
  salvage.copyPath = copyPath;
  if (!target) return salvage;
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(copyPath.c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error opening the damaged copy %@: %s", copyPath,
                     source ? sqlite3_errmsg(source) : "out of memory");
    sqlite3_close(source);
    return salvage;
  }
  // The copy stays as it was: no checkpoint of its WAL into it when it is closed.
  int unused = 0;
  sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
  sqlite3_busy_timeout(source, 2000);

  {
    SalvageStatement rows(source,
                          "SELECT rowid, collection, key, data, metadata FROM database2 WHERE rowid >= ?1 ORDER BY "
                          "rowid;");
    SalvageStatement probe(source, "SELECT rowid FROM database2 WHERE rowid >= ?1 ORDER BY rowid LIMIT 1;");
    if (!rows || !probe) {
      DIZ_DB_LOG_ERROR("%@: The damaged copy %@ shows no readable table of rows: %d %s", copyPath,
                       sqlite3_extended_errcode(source), sqlite3_errmsg(source));
      sqlite3_close(source);
      return salvage;
    }
    salvage.copyReadable = true;

    // Rowids the index lists (as far as it can be read), and the highest rowid.
    std::set<std::int64_t> listed;
    {
      SalvageStatement index(source, "SELECT rowid FROM database2 INDEXED BY true_primary_key;");
      while (index && sqlite3_step(index.get()) == SQLITE_ROW) listed.insert(sqlite3_column_int64(index.get(), 0));
      SalvageStatement highest(source, "SELECT max(rowid) FROM database2;");
      if (highest && sqlite3_step(highest.get()) == SQLITE_ROW && sqlite3_column_type(highest.get(), 0) != SQLITE_NULL)
        listed.insert(sqlite3_column_int64(highest.get(), 0));
    }
    auto listedAfter = [&](std::int64_t rowid) -> std::optional<std::int64_t> {
      auto it = listed.upper_bound(rowid);
      return it == listed.end() ? std::nullopt : std::optional<std::int64_t>(*it);
    };

    bool written = sqlite3_exec(target, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    SalvageStatement insert(target,
                            "INSERT OR IGNORE INTO database2 (rowid, collection, key, data, metadata) VALUES (?1, ?2, "
                            "?3, ?4, ?5);");
    written = written && insert;

    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::int64_t next = std::numeric_limits<std::int64_t>::min();  // the lowest rowid not yet read
    bool more = true;
    while (more && written) {
      rows.restartAt(next);
      int rc;
      while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(rows.get(), 0);
        if (rowid < next) continue;  // out of order: a damaged page that still parses
        sqlite3_stmt* add = insert.get();
        sqlite3_reset(add);
        sqlite3_bind_int64(add, 1, rowid);
        for (int column = 1; column <= 4; ++column)
          sqlite3_bind_value(add, column + 1, sqlite3_column_value(rows.get(), column));
        const int added = sqlite3_step(add);
        if (added != SQLITE_DONE) {
          DIZ_DB_LOG_ERROR("%@: Error writing a row carried from %@: %d %s", copyPath, added, sqlite3_errmsg(target));
          written = false;
          break;
        }
        if (sqlite3_changes(target) > 0) {
          const auto* collection = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
          ++salvage.rowsByCollection[collection ? collection : ""];
        }
        if (rowid == kLast) break;
        next = rowid + 1;
      }
      if (!written) break;
      if (rc == SQLITE_ROW) break;  // the highest possible rowid was read
      if (rc == SQLITE_DONE) {
        // The end of the table as far as it can be walked; rows the index lists further on may lie
        // beyond a page that ended the walk early.
        std::optional<std::int64_t> after = listedAfter(next - 1);
        if (after && *after == next) after = listedAfter(next);
        more = after.has_value();
        if (more) next = *after;
        continue;
      }
      // The row at `next` (or the page holding it) cannot be read: look for the next readable one.
      ++salvage.unreadableStretches;
      more = false;
      const std::int64_t windowEnd = next > kLast - kProbeWindow ? kLast : next + kProbeWindow;
      std::int64_t probed = next;
      while (probed < windowEnd) {
        const std::int64_t candidate = ++probed;
        probe.restartAt(candidate);
        const int found = sqlite3_step(probe.get());
        if (found == SQLITE_ROW) {
          next = candidate;
          more = true;
          break;
        }
        if (found == SQLITE_DONE) break;  // nothing above it, as far as the table can be walked
      }
      if (!more) {
        if (std::optional<std::int64_t> after = listedAfter(probed)) {
          next = *after;
          more = true;
        }
      }
    }
    sqlite3_reset(insert.get());
    if (written) written = sqlite3_exec(target, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!written) {
      DIZ_DB_LOG_ERROR("%@: Error writing the rows carried from %@: %d %s", copyPath, sqlite3_extended_errcode(target),
                       sqlite3_errmsg(target));
      sqlite3_exec(target, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
      salvage.rowsByCollection.clear();
      salvage.copyReadable = false;
    }
  }
  sqlite3_close(source);
  return salvage;
}
