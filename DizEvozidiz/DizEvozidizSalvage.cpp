// Damaged files: whether a WAL holds committed frames SQLite would drop, whether a file has no
// header, and carrying the rows of a damaged copy into a new file.
//
// The installed SQLite has no recovery interface (sqlite3_recover is not part of the library the
// system ships), so the rows come two ways. SQLite reads them through plain statements: "database2"
// in rowid order, and, where a read fails, sought again a little further on, so that a damaged page
// costs the rows it holds and no more; the rowids the unique index still lists tell where rows lie
// beyond a longer damaged stretch. And the page reader (DizEvozidizSalvagePages.cpp) reads every table
// leaf page of the copy itself, with the WAL's sound committed frames applied, so that damage above
// the leaves (the header page, an interior page, the schema), a WAL whose header broke, or a file
// emptied or cut inside its header beside its WAL costs nothing that is intact below it. SQLite
// never opens a copy without a header: it would delete the WAL of an empty one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"

namespace {

// SQLite's lock bytes in the database file: the pending byte, the reserved byte after it and the
// shared range after that. Every lock SQLite takes on the file lies there, and a connection in WAL
// mode holds a shared one for as long as it is open; another program's lock on the whole file
// covers them too.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kDatabaseLockBytes = 2 + 510;
// SQLite's lock bytes in the shared-memory file: every connection holds a shared lock on this one.
constexpr off_t kShmDeadManSwitchByte = 128;

// Whether a process other than this one holds a lock on `length` bytes at `start` of the file at
// `path`. Asked without SQLite, which would delete the WAL of an empty database file.
bool lockedByAnotherProcess(const std::string& path, off_t start, off_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

bool DizEvozidizInternal::openedElsewhere(const std::string& databasePath) {
  return lockedByAnotherProcess(databasePath, kPendingByte, kDatabaseLockBytes) ||
         lockedByAnotherProcess(databasePath + "-shm", kShmDeadManSwitchByte, 1);
}

bool DizEvozidizInternal::journalCannotBeMade(const std::string& databasePath) {
  struct stat file = {};
  if (::stat(databasePath.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < kDizFileHeaderSize)
    return false;
  struct stat other = {};
  if (::stat((databasePath + "-wal").c_str(), &other) == 0 || ::stat((databasePath + "-shm").c_str(), &other) == 0)
    return false;
  const std::string::size_type slash = databasePath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : databasePath.substr(0, slash);
  // (An immutable folder answers EPERM, a read-only file system EROFS, permissions EACCES.)
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno != ENOENT;
  struct statx info = {};
  return ::statx(AT_FDCWD, folder.c_str(), AT_STATX_SYNC_AS_STAT, 0, &info) == 0 &&
         (info.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (info.stx_attributes & STATX_ATTR_IMMUTABLE);
}

std::string DizEvozidizInternal::openName() const {
  if (!opensImmutable_) return databasePath_;
  // A URI: the characters it gives a meaning to are escaped in the path.
  std::string uri = "file:";
  for (const char c : databasePath_) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

int DizEvozidizInternal::openFlags() const {
  if (!opensImmutable_) return kDizOpenFlags;
  return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
}

bool DizEvozidizInternal::openByAnotherProcess(const std::string& path) {
  struct stat file = {};
  if (::stat(path.c_str(), &file) != 0) return false;
  DIR* processes = ::opendir("/proc");
  if (!processes) return false;
  const std::string self = std::to_string(::getpid());
  bool open = false;
  while (!open) {
    const dirent* process = ::readdir(processes);
    if (!process) break;
    const std::string pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) continue;  // gone, or another user's
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      // Follows the link to the open file itself; opens nothing.
      struct stat target = {};
      if (::stat((folder + "/" + descriptor->d_name).c_str(), &target) == 0 && target.st_dev == file.st_dev &&
          target.st_ino == file.st_ino) {
        open = true;
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return open;
}

std::optional<std::vector<std::uint8_t>> DizEvozidizInternal::readFileBytes(const std::string& path,
                                                                            bool missingIsEmpty, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missingIsEmpty) return std::vector<std::uint8_t>();
    return std::nullopt;
  }
  struct stat info = {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(std::size_t(info.st_size), limit));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += std::size_t(got);
  }
  ::close(fd);
  bytes.resize(done);  // a file that shrank meanwhile: what was there
  return bytes;
}

bool DizEvozidizInternal::walHoldsUnreadableCommits(const std::string& databasePath) {
  return !openedElsewhere(databasePath) && walHoldsUnreadableCommitsBesideNobody(databasePath);
}

bool DizEvozidizInternal::walHoldsUnreadableCommitsBesideNobody(const std::string& databasePath) {
  const std::string walPath = databasePath + "-wal";
  struct stat info = {};
  if (::stat(walPath.c_str(), &info) != 0 || info.st_size <= 32) return false;
  const std::optional<std::vector<std::uint8_t>> wal = readFileBytes(walPath, false);
  if (!wal) return false;

  // The frames, read as SQLite reads them when the WAL's header holds; when it does not, under the
  // page size the database file names (or reads best under).
  std::optional<std::vector<std::uint8_t>> file = readFileBytes(databasePath, true, 100);
  std::uint32_t pageSizeHint = 0;
  if (file && file->size() >= 18) {
    const std::uint32_t field = (std::uint32_t((*file)[16]) << 8) | (*file)[17];
    pageSizeHint = field == 1 ? 65536 : field;
  }
  diz_detail::SalvageWalFrames frames = diz_detail::salvageWalFrames(*wal, pageSizeHint);
  if (!frames.headerFieldsKnown && frames.committed.empty()) {
    // Neither header names the page size SQLite wrote the frames with: the size the file reads best under.
    file = readFileBytes(databasePath, true);
    if (!file) return false;
    frames = diz_detail::salvageWalFrames(*wal, diz_detail::salvageGuessPageSize(*file));
  }
  // Committed frames SQLite does not read: damage unless they only repeat what it reads.
  const bool unread = std::any_of(frames.committed.begin(), frames.committed.end(),
                                  [](const diz_detail::SalvageWalFrames::Frame& frame) { return !frame.readBySqlite; });
  if (!unread) return false;
  if (!file || file->size() <= 100) file = readFileBytes(databasePath, true);
  if (!file) return false;
  return diz_detail::salvageWalLosesCommits(*file, *wal, frames);
}

bool DizEvozidizInternal::walHoldsFrames(const std::string& databasePath) {
  // A WAL's header and one frame's header, at least.
  constexpr off_t kFirstFrame = 32 + 24;
  struct stat wal = {};
  return ::stat((databasePath + "-wal").c_str(), &wal) == 0 && S_ISREG(wal.st_mode) && wal.st_size > kFirstFrame;
}

DizEvozidizInternal::Headerless DizEvozidizInternal::headerlessFile(const std::string& databasePath,
                                                                    std::optional<bool> heldElsewhere) {
  // A WAL's header without a frame after it.
  constexpr off_t kWalHeader = 32;
  struct stat file = {};
  if (::stat(databasePath.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_size >= kDizFileHeaderSize)
    return Headerless::No;
  if ((heldElsewhere ? *heldElsewhere : openedElsewhere(databasePath)) || openByAnotherProcess(databasePath))
    return Headerless::HeldElsewhere;
  struct stat wal = {};
  if (::stat((databasePath + "-wal").c_str(), &wal) == 0 && wal.st_size > kWalHeader) return Headerless::BesideFrames;
  return Headerless::Alone;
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
  void finalize() {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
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

namespace {

// Stretches of the index's rowids (ascending) missing from `carried`.
std::uint64_t missingStretches(const std::vector<std::int64_t>& listed, const std::set<std::int64_t>& carried) {
  std::uint64_t stretches = 0;
  bool inStretch = false;
  for (const std::int64_t rowid : listed) {
    const bool missing = !carried.contains(rowid);
    if (missing && !inStretch) ++stretches;
    inStretch = missing;
  }
  return stretches;
}

}  // namespace

DizEvozidizDamagedFileSalvage DizEvozidizInternal::salvageRows(const std::string& copyPath, sqlite3* target) {
  DizEvozidizDamagedFileSalvage salvage;
  salvage.copyPath = copyPath;
  if (!target) return salvage;

  // The pages first, before SQLite opens the copy.
  diz_detail::SalvagedPages pages;
  bool headerless = false;
  {
    const std::optional<std::vector<std::uint8_t>> file = readFileBytes(copyPath, false);
    const std::optional<std::vector<std::uint8_t>> wal = readFileBytes(copyPath + "-wal", true);
    if (file)
      pages = diz_detail::salvagePages(*file, wal ? *wal : std::vector<std::uint8_t>());
    else
      DIZ_DB_LOG_ERROR("%@: Error reading the damaged copy %@: %s", copyPath, std::strerror(errno));
    headerless = file && file->size() < std::size_t(kDizFileHeaderSize);
  }

  bool written = sqlite3_exec(target, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
  SalvageStatement insert(target,
                          "INSERT OR IGNORE INTO database2 (rowid, collection, key, data, metadata) VALUES (?1, ?2, "
                          "?3, ?4, ?5);");
  SalvageStatement replace(target,
                           "INSERT OR REPLACE INTO database2 (rowid, collection, key, data, metadata) VALUES (?1, "
                           "?2, ?3, ?4, ?5);");
  written = written && insert && replace;

  // Two rows of one collection and key (a file whose index lacked the first one when a write added
  // the second, or the pages of two copies mixed): the later save stays, where the store knows
  // which it is: a row from a WAL frame was saved after one from the file's pages, and one from a
  // later commit after one from an earlier commit. The other is an older version of the row, and
  // counts as carried. Where the store cannot know (both from the file's pages: two copies number
  // their rows each on their own, and an update keeps its row's rowid, so a rowid tells nothing),
  // the row the file's tree gives last stays in the new file and the other one is left in the
  // damaged copy kept aside, counted as not carried (rowsLeftInCopyByCollection), so that it is told.
  std::map<std::int64_t, std::uint64_t> savedInFrame;  // rowid -> the page reader's walCommit
  for (const diz_detail::SalvagedRow& row : pages.rows) savedInFrame[row.rowid] = row.walCommit;
  // Which of two rows of one key, at `kept` (in the new file) and `other`, is the later save: 1 the
  // other, -1 the kept one, 0 not known.
  auto laterSave = [&](std::int64_t kept, std::uint64_t otherFrame) {
    const auto it = savedInFrame.find(kept);
    if (it == savedInFrame.end() || it->second == otherFrame) return 0;
    return otherFrame > it->second ? 1 : -1;
  };
  auto frameOf = [&](std::int64_t rowid) {
    const auto it = savedInFrame.find(rowid);
    return it == savedInFrame.end() ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(it->second);
  };
  SalvageStatement sameKey(target, "SELECT rowid, data FROM database2 WHERE collection = ?1 AND key = ?2;");
  written = written && sameKey;
  std::set<std::int64_t> treeRowids;
  std::set<std::int64_t> superseded;
  // Rows left in the copy (not carried) by rowid, with their collections.
  std::map<std::int64_t, std::string> leftInCopy;
  // The row of the new file that holds the collection and key `bindKey` binds (as parameters 1 and
  // 2), under another rowid than `rowid`, and whether it holds the same bytes as `data`.
  struct HeldRow {
    std::int64_t rowid = 0;
    bool sameData = false;
  };
  auto heldUnderAnotherRowid = [&](const std::function<void(sqlite3_stmt*)>& bindKey, std::int64_t rowid,
                                   const void* data, int length) -> std::optional<HeldRow> {
    sqlite3_reset(sameKey.get());
    bindKey(sameKey.get());
    std::optional<HeldRow> held;
    if (sqlite3_step(sameKey.get()) == SQLITE_ROW && sqlite3_column_int64(sameKey.get(), 0) != rowid) {
      const int heldLength = sqlite3_column_bytes(sameKey.get(), 1);
      const void* heldData = sqlite3_column_blob(sameKey.get(), 1);
      held = HeldRow{sqlite3_column_int64(sameKey.get(), 0),
                     heldLength == length && (length == 0 || std::memcmp(heldData, data, std::size_t(length)) == 0)};
    }
    sqlite3_reset(sameKey.get());
    return held;
  };
  bool treeReadable = false;
  std::uint64_t treeStretches = 0;
  sqlite3* source = nullptr;
  // What SQLite makes beside the copy (made by the store, open nowhere else) while it reads it goes
  // after it: an empty WAL, and the shared memory where no WAL is left (the copy's WAL is never
  // checkpointed into it, so neither goes when it is closed). A WAL that holds frames stays.
  const std::string copyWal = copyPath + "-wal";
  const std::string copyShm = copyPath + "-shm";
  auto removeWhatSqliteMade = [&] {
    struct stat info = {};
    if (::stat(copyWal.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
      static_cast<void>(::unlink(copyWal.c_str()));
    if (::access(copyWal.c_str(), F_OK) != 0) static_cast<void>(::unlink(copyShm.c_str()));
  };
  // SQLite takes a copy without a header for a new file: it would delete the WAL of an empty one.
  // The page reader alone reads such a copy.
  if (headerless) {
    DIZ_DB_LOG_WARN("%@: The damaged copy %@ has no header: its rows are read from its pages alone", copyPath);
  } else if (sqlite3_open_v2(copyPath.c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
             SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error opening the damaged copy %@: %s", copyPath,
                     source ? sqlite3_errmsg(source) : "out of memory");
    sqlite3_close(source);
    source = nullptr;
    removeWhatSqliteMade();
  }
  if (source) {
    // The copy stays as it was: no checkpoint of its WAL into it when it is closed.
    int unused = 0;
    sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
    sqlite3_busy_timeout(source, 2000);

    SalvageStatement rows(source,
                          "SELECT rowid, collection, key, data, metadata FROM database2 WHERE rowid >= ?1 ORDER BY "
                          "rowid;");
    SalvageStatement probe(source, "SELECT rowid FROM database2 WHERE rowid >= ?1 ORDER BY rowid LIMIT 1;");
    treeReadable = rows && probe;
    if (!treeReadable)
      DIZ_DB_LOG_ERROR("%@: The damaged copy %@ shows SQLite no readable table of rows: %d %s", copyPath,
                       sqlite3_extended_errcode(source), sqlite3_errmsg(source));

    // Rowids the index lists (as far as it can be read), and the highest rowid.
    std::set<std::int64_t> listed;
    if (treeReadable) {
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

    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::int64_t next = std::numeric_limits<std::int64_t>::min();  // the lowest rowid not yet read
    bool more = treeReadable;
    while (more && written) {
      rows.restartAt(next);
      int rc;
      while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(rows.get(), 0);
        if (rowid < next) continue;  // out of order: a damaged page that still parses
        const std::optional<HeldRow> held = heldUnderAnotherRowid(
            [&](sqlite3_stmt* statement) {
              sqlite3_bind_value(statement, 1, sqlite3_column_value(rows.get(), 1));
              sqlite3_bind_value(statement, 2, sqlite3_column_value(rows.get(), 2));
            },
            rowid, sqlite3_column_blob(rows.get(), 3), sqlite3_column_bytes(rows.get(), 3));
        const std::optional<std::uint64_t> frame = frameOf(rowid);
        const int later = held && frame ? laterSave(held->rowid, *frame) : 0;
        if (held && later < 0) {
          // An older version of a row the new file holds: carried as that row.
          superseded.insert(rowid);
          treeRowids.insert(rowid);
          if (rowid == kLast) break;
          next = rowid + 1;
          continue;
        }
        if (held) {
          const auto* collection = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
          if (later == 0 && !held->sameData)
            leftInCopy[held->rowid] = collection ? collection : "";
          else
            superseded.insert(held->rowid);
        }
        sqlite3_stmt* add = replace.get();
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
        treeRowids.insert(rowid);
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
      ++treeStretches;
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
  }

  // The rows the pages give. Where the tree gave a rowid too, the tree's row stays, unless the page
  // came from a WAL frame SQLite does not read (its header broken, or a broken frame before it):
  // that copy is newer than anything SQLite read, and replaces it (and any row of its collection and
  // key), in order of rank so that the best copy comes last. The others only fill what is missing,
  // best first, so that of two rows of one collection and key the better one stays.
  if (written && !pages.rows.empty()) {
    std::vector<const diz_detail::SalvagedRow*> newer;
    std::vector<const diz_detail::SalvagedRow*> others;
    for (const diz_detail::SalvagedRow& row : pages.rows) {
      if (row.newerThanTree)
        newer.push_back(&row);
      else if (!treeRowids.contains(row.rowid))
        others.push_back(&row);
    }
    auto worse = [](const diz_detail::SalvagedRow* a, const diz_detail::SalvagedRow* b) {
      return std::tie(a->reached, a->walOrder, a->rowid) < std::tie(b->reached, b->walOrder, b->rowid);
    };
    std::sort(newer.begin(), newer.end(), worse);
    std::sort(others.begin(), others.end(), [&](auto* a, auto* b) { return worse(b, a); });
    auto put = [&](sqlite3_stmt* statement, const diz_detail::SalvagedRow& row) {
      sqlite3_reset(statement);
      sqlite3_bind_int64(statement, 1, row.rowid);
      sqlite3_bind_text64(statement, 2, row.collection.data(), row.collection.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_text64(statement, 3, row.key.data(), row.key.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_blob64(statement, 4, row.data.empty() ? "" : static_cast<const void*>(row.data.data()),
                          row.data.size(), SQLITE_STATIC);
      if (row.metadata)
        sqlite3_bind_blob64(statement, 5, row.metadata->empty() ? "" : static_cast<const void*>(row.metadata->data()),
                            row.metadata->size(), SQLITE_STATIC);
      else
        sqlite3_bind_null(statement, 5);
      const int rc = sqlite3_step(statement);
      sqlite3_reset(statement);
      if (rc == SQLITE_DONE) return true;
      DIZ_DB_LOG_ERROR("%@: Error writing a row carried from the pages of %@: %d %s", copyPath, rc,
                       sqlite3_errmsg(target));
      return false;
    };
    for (const auto* row : newer) written = written && put(replace.get(), *row);
    for (const auto* row : others) {
      if (!written) break;
      // A row of a collection and key the new file holds under another rowid: the later save stays
      // where the store knows it, else the new file's, this one left in the copy.
      const std::optional<HeldRow> held = heldUnderAnotherRowid(
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_text64(statement, 1, row->collection.data(), row->collection.size(), SQLITE_STATIC,
                                SQLITE_UTF8);
            sqlite3_bind_text64(statement, 2, row->key.data(), row->key.size(), SQLITE_STATIC, SQLITE_UTF8);
          },
          row->rowid, row->data.data(), int(row->data.size()));
      const int later = held ? laterSave(held->rowid, row->walCommit) : 0;
      if (held && later > 0) {
        superseded.insert(held->rowid);
        leftInCopy.erase(held->rowid);
        written = put(replace.get(), *row);
        continue;
      }
      if (held) {
        if (later == 0 && !held->sameData)
          leftInCopy[row->rowid] = row->collection;
        else
          superseded.insert(row->rowid);
        continue;
      }
      written = put(insert.get(), *row);
    }
    // A row whose overflow chain does not hold (it leaves the file, or goes on past the row's end:
    // a page written over) reads as other bytes: the tree's copy of it is not the row.
    std::set<std::int64_t> decoded;
    for (const diz_detail::SalvagedRow& row : pages.rows) decoded.insert(row.rowid);
    SalvageStatement dropBroken(target, "DELETE FROM database2 WHERE rowid = ?1;");
    written = written && dropBroken;
    for (const std::int64_t rowid : pages.brokenRowids) {
      if (!written || decoded.contains(rowid) || !treeRowids.contains(rowid)) continue;
      dropBroken.restartAt(rowid);
      written = sqlite3_step(dropBroken.get()) == SQLITE_DONE;
    }
    // The tree SQLite reads is older than the pages then: where the pages' own tree reads whole, a
    // row it no longer holds was deleted by the commits SQLite does not read.
    if (written && pages.readsBeyondTree && pages.treeWhole) {
      std::set<std::int64_t> kept;
      for (const diz_detail::SalvagedRow& row : pages.rows) kept.insert(row.rowid);
      SalvageStatement remove(target, "DELETE FROM database2 WHERE rowid = ?1;");
      written = static_cast<bool>(remove);
      for (const std::int64_t rowid : treeRowids) {
        if (!written || kept.contains(rowid)) continue;
        remove.restartAt(rowid);
        written = sqlite3_step(remove.get()) == SQLITE_DONE;
      }
    }
  }

  // What the new file now holds, and what the damaged one held.
  std::set<std::int64_t> carried;
  if (written) {
    SalvageStatement counts(target, "SELECT rowid, collection FROM database2;");
    written = static_cast<bool>(counts);
    int rc = SQLITE_DONE;
    while (written && (rc = sqlite3_step(counts.get())) == SQLITE_ROW) {
      carried.insert(sqlite3_column_int64(counts.get(), 0));
      const auto* collection = reinterpret_cast<const char*>(sqlite3_column_text(counts.get(), 1));
      ++salvage.rowsByCollection[collection ? collection : ""];
    }
    written = written && rc == SQLITE_DONE;
  }
  salvage.copyReadable = treeReadable || pages.schemaRead || !pages.rows.empty();
  for (const auto& [rowid, collection] : leftInCopy)
    if (!carried.contains(rowid)) ++salvage.rowsLeftInCopyByCollection[collection];
  if (pages.indexedRowsByCollection) {
    salvage.rowsKnownByCollection = *pages.indexedRowsByCollection;
    std::set<std::int64_t> accounted = carried;
    accounted.insert(superseded.begin(), superseded.end());
    salvage.unreadableStretches = missingStretches(pages.indexedRowids, accounted);
  } else {
    if (salvage.copyReadable) salvage.rowsKnownByCollection = salvage.rowsByCollection;
    salvage.unreadableStretches = pages.schemaRead ? pages.unsoundPagesReached + pages.rowsDropped : treeStretches;
  }
  // The rows left in the copy were in the file too: what it held counts them beside those carried.
  for (const auto& [collection, left] : salvage.rowsLeftInCopyByCollection) {
    std::uint64_t& known = salvage.rowsKnownByCollection[collection];
    known = std::max(known, salvage.rowsInCollection(collection) + left);
  }

  insert.finalize();
  replace.finalize();
  sameKey.finalize();
  if (written) written = sqlite3_exec(target, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!written) {
    DIZ_DB_LOG_ERROR("%@: Error writing the rows carried from %@: %d %s", copyPath, sqlite3_extended_errcode(target),
                     sqlite3_errmsg(target));
    sqlite3_exec(target, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    salvage.rowsByCollection.clear();
    salvage.rowsLeftInCopyByCollection.clear();
    salvage.copyReadable = false;
  }
  sqlite3_close(source);
  removeWhatSqliteMade();
  return salvage;
}
