// Damage met while the file is in use: the copy made at once, the marker that tells the next
// opening, and the stored values that no longer decode.
//
// The marker beside the file ("<path>.damage-found"; "<path>-damaged" as earlier versions named it)
// holds one line per record, its fields separated by tabs: "copy <path of the copy made at the first
// damage>", "value <collection> <key>" (both in hexadecimal) for each value that did not decode,
// and "found <what>" (in hexadecimal) where the caller found damage SQLite does not see. An empty
// marker (as an older version wrote it) records damage and nothing more.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"

namespace {

constexpr std::string_view kRecordCopy = "copy";
constexpr std::string_view kRecordValue = "value";
constexpr std::string_view kRecordFound = "found";

std::string hexOfText(const std::string& text) { return platform::hexEncode(platform::bytesOf(text)); }

std::optional<std::string> textOfHex(std::string_view hex) {
  std::optional<platform::Bytes> bytes = platform::hexDecode(hex);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string valueRecord(const DizDamagedValue& value) {
  return std::string(kRecordValue) + "\t" + hexOfText(value.collection) + "\t" + hexOfText(value.key) + "\n";
}

// Writes `text` at the end of the file at `path` (created when missing) and syncs it; errno's text
// when it failed.
std::optional<std::string> appendToDamageMarker(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += std::size_t(wrote);
  }
  const int failure = done < text.size() || ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 || failure != 0) return std::string(std::strerror(failure ? failure : errno));
  return std::nullopt;
}

// Writes `size` bytes that `read` gives (from offset 0 on, a chunk at a time; false on a failed
// read) to a new file at `to` (never over an existing one) with permissions `mode`, and syncs it.
// errno's text when it failed (a partial copy is removed).
[[nodiscard]] std::optional<std::string> writeCopy(
    const std::string& to, mode_t mode, std::uint64_t size,
    const std::function<bool(char* into, std::size_t length, std::uint64_t at)>& read) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (out < 0) return std::string(std::strerror(errno));
  int failure = 0;
  std::vector<char> buffer(std::size_t(1) << 16);
  for (std::uint64_t at = 0; at < size && failure == 0;) {
    const std::size_t length = std::size_t(std::min<std::uint64_t>(buffer.size(), size - at));
    if (!read(buffer.data(), length, at)) {
      failure = errno ? errno : EIO;
      break;
    }
    for (std::size_t done = 0; done < length && failure == 0;) {
      const ssize_t wrote = ::write(out, buffer.data() + done, length - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0)
        failure = wrote < 0 ? errno : EIO;
      else
        done += std::size_t(wrote);
    }
    at += length;
  }
  if (failure == 0 && ::fsync(out) != 0) failure = errno;
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure == 0) return std::nullopt;
  ::unlink(to.c_str());
  return std::string(std::strerror(failure));
}

// Copies what SQLite's open file `from` holds (read through the file's own methods, so through
// the descriptor SQLite keeps) to a new file at `to`, byte for byte, with the permissions of the
// file at `fromPath`.
[[nodiscard]] std::optional<std::string> copyThroughSqlite(sqlite3_file* from, const std::string& fromPath,
                                                           const std::string& to) {
  sqlite3_int64 size = 0;
  if (!from || !from->pMethods || from->pMethods->xFileSize(from, &size) != SQLITE_OK || size < 0)
    return std::string("SQLite could not tell the size of the file");
  struct stat info = {};
  const mode_t mode = ::stat(fromPath.c_str(), &info) == 0 ? info.st_mode : 0644;
  return writeCopy(to, mode, std::uint64_t(size), [&](char* into, std::size_t length, std::uint64_t at) {
    errno = 0;
    return from->pMethods->xRead(from, into, int(length), sqlite3_int64(at)) == SQLITE_OK;
  });
}

}  // namespace

std::optional<std::string> DizEvozidizInternal::copyFileBytes(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::string(std::strerror(errno));
  struct stat info = {};
  std::optional<std::string> failure;
  if (::fstat(in, &info) != 0)
    failure = std::string(std::strerror(errno));
  else
    failure =
        writeCopy(to, info.st_mode, std::uint64_t(info.st_size), [&](char* into, std::size_t length, std::uint64_t at) {
          std::size_t done = 0;
          while (done < length) {
            const ssize_t got = ::pread(in, into + done, length - done, off_t(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
              if (got == 0) errno = EIO;  // the file shrank meanwhile
              return false;
            }
            done += std::size_t(got);
          }
          return true;
        });
  ::close(in);
  return failure;
}

std::string DizEvozidizInternal::freeDamagedCopyPath(const std::string& databasePath) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  for (int n = 0;; ++n) {
    const std::string target = platform::appendingPathExtension(databasePath, platform::format("%d.corrupt", n));
    if (!files.fileExists(target) && !files.fileExists(target + "-wal") && !files.fileExists(target + "-shm") &&
        !files.fileExists(unmatchedWalPath(target)))
      return target;
  }
}

bool DizEvozidizInternal::sameAsDamagedCopy(const std::string& setAsidePath, const std::string& copyPath) {
  struct stat info = {};
  if (::stat(copyPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto file = readFileBytes(setAsidePath, false);
  const auto wal = readFileBytes(setAsidePath + "-wal", true);
  const auto copy = readFileBytes(copyPath, false);
  const auto copyWal = readFileBytes(copyPath + "-wal", true);
  if (!file || !wal || !copy || !copyWal) return false;
  return diz_detail::salvageSameDatabase(*file, *wal, *copy, *copyWal);
}

void DizEvozidizInternal::adoptEarlierDamageMarker(const std::string& databasePath) {
  const std::string earlier = earlierDamageMarkerPath(databasePath);
  if (::access(earlier.c_str(), F_OK) != 0) return;
  const std::string marker = damageMarkerPath(databasePath);
  // Where no marker of this version is there, the earlier one becomes it as it is.
  if (::access(marker.c_str(), F_OK) != 0) {
    if (::rename(earlier.c_str(), marker.c_str()) != 0)
      DIZ_DB_LOG_ERROR("%@: Error renaming %@ to %@: %s", earlier, marker, std::strerror(errno));
    return;
  }
  // Both (an earlier version ran in between): every record of either one stands, one line each.
  std::optional<std::vector<std::uint8_t>> records = readFileBytes(earlier, false);
  if (!records) {
    DIZ_DB_LOG_ERROR("%@: Error reading %@; it stays", earlier);
    return;
  }
  std::string text(records->begin(), records->end());
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (std::optional<std::string> failure = appendToDamageMarker(marker, text)) {
    DIZ_DB_LOG_ERROR("%@: Error adding %@ to %@: %@", earlier, marker, *failure);
    return;
  }
  if (::unlink(earlier.c_str()) != 0) DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", earlier, std::strerror(errno));
}

DizEvozidizInternal::DamageRecord DizEvozidizInternal::readDamageRecord(const std::string& markerPath) {
  DamageRecord record;
  std::ifstream in(markerPath);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() == 2 && fields[0] == kRecordCopy) {
      record.copyPath = fields[1];
    } else if (!fields.empty() && fields[0] == kRecordFound) {
      record.foundByCaller = true;
    } else if (fields.size() == 3 && fields[0] == kRecordValue) {
      std::optional<std::string> collection = textOfHex(fields[1]);
      std::optional<std::string> key = textOfHex(fields[2]);
      if (collection && key) record.values.push_back({std::move(*collection), std::move(*key)});
    }
  }
  return record;
}

void DizEvozidizInternal::noteDamagedFile(const DizDamagedValue* value) {
  {
    platform::MutexLock lock(shared_->damageMutex);
    const std::string marker = damageMarkerPath(databasePath_);
    if (!shared_->damageCopyTried) {
      // The first damage: the copy comes before anything else can be written to the file.
      shared_->damageCopyTried = true;
      shared_->damageCopyPath = copyDamagedFileAside();
      DIZ_DB_LOG_ERROR(
          "%@: Database file is damaged: reads may miss rows it holds; it is checked when next opened (%@)%@", marker,
          shared_->damageCopyPath.empty() ? std::string() : "; copied aside as " + shared_->damageCopyPath);
    }
    std::string text;
    if (!shared_->damageRecorded && !shared_->damageCopyPath.empty())
      text = std::string(kRecordCopy) + "\t" + shared_->damageCopyPath + "\n";
    const bool newValue = value && !shared_->damagedValuesRecorded.contains(*value);
    if (newValue) {
      DIZ_DB_LOG_ERROR("%@: A stored value of collection(%@) key(%@) does not decode: the file is damaged",
                       value->collection, value->key);
      text += valueRecord(*value);
    }
    if (!shared_->damageRecorded || newValue) {
      if (std::optional<std::string> failure = appendToDamageMarker(marker, text)) {
        DIZ_DB_LOG_ERROR("%@: Error recording the damage in %@: %@", marker, *failure);
      } else {
        shared_->damageRecorded = true;
        if (value) shared_->damagedValuesRecorded.insert(*value);
      }
    }
  }
  if (!shared_->damageMet.exchange(true)) {
    platform::ValueDictionary userInfo{{"databasePath", platform::Value(databasePath_)}};
    // (No share in the database: this may run under a block's use of it.)
    platform::NotificationCenter::defaultCenter()->postOnMainQueueAsync(platform::Notification::makeWithWeakReference(
        std::string(DizEvozidizDamagedFileNotification), shared_->owner, platform::Value(std::move(userInfo))));
  }
}

void DizEvozidizInternal::noteDamageFoundByCaller(std::string_view what) {
  DIZ_DB_LOG_ERROR("%@: Database file is damaged: %@ (name=%@)", std::string(what),
                   platform::lastPathComponent(databasePath_));
  noteDamagedFile();
  // The next opening is not to trust SQLite's check.
  platform::MutexLock lock(shared_->damageMutex);
  const std::string marker = damageMarkerPath(databasePath_);
  const std::string text = std::string(kRecordFound) + "\t" + hexOfText(std::string(what)) + "\n";
  if (std::optional<std::string> failure = appendToDamageMarker(marker, text))
    DIZ_DB_LOG_ERROR("%@: Error recording the damage in %@: %@", marker, *failure);
}

std::string DizEvozidizInternal::copyDamagedFileAside() {
  if (options_.corruptAction != DizEvozidizCorruptActionRename) return {};
  // Inside a read-write transaction its writer is the only one.
  if (isOnWriteQueue()) return copyDamagedFileHoldingHandle(false);
  // Otherwise new writers wait at the gate, and SQLite's write lock waits for the one committing now.
  shared_->damageCopyRunning.store(true, std::memory_order_release);
  platform::MutexLock gate(shared_->damageCopyGate);
  std::string copy = copyDamagedFileHoldingHandle(true);
  shared_->damageCopyRunning.store(false, std::memory_order_release);
  return copy;
}

std::string DizEvozidizInternal::copyDamagedFileHoldingHandle(bool holdBackWriters) {
  platform::MutexLock lock(shared_->handleMutex);
  sqlite3* db = shared_->db;
  bool holdsWriters = false;
  if (db && holdBackWriters) {
    sqlite3_busy_timeout(db, kDamageCopyWriterWaitMilliseconds);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr);
    holdsWriters = rc == SQLITE_OK;
    if (!holdsWriters)
      DIZ_DB_LOG_WARN("%@: Copying the damaged file while a writer may still commit: %d %s", rc, sqlite3_errmsg(db));
  }
  const std::string copy = freeDamagedCopyPath(databasePath_);
  // Through the own handle's open files: a descriptor of this process's own on the database file,
  // closed again, would drop every lock SQLite holds on it. The WAL carries no lock: where the
  // handle has not opened it (none was there), one beside the file now is read directly.
  sqlite3_file* file = nullptr;
  sqlite3_file* walFile = nullptr;
  if (db) {
    sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &walFile);
  }
  std::optional<std::string> failure =
      file ? copyThroughSqlite(file, databasePath_, copy) : std::optional<std::string>("the store has no open file");
  // A WAL that holds no byte (emptied into the file) is not kept: an empty file beside the copy
  // under a WAL's name would hold nothing, and be taken for the copy's WAL.
  const std::string wal = databasePath_wal();
  sqlite3_int64 walBytes = 0;
  struct stat walInfo = {};
  if (!failure && walFile && walFile->pMethods) {
    if (walFile->pMethods->xFileSize(walFile, &walBytes) != SQLITE_OK || walBytes != 0)
      failure = copyThroughSqlite(walFile, wal, copy + "-wal");
  } else if (!failure && ::stat(wal.c_str(), &walInfo) == 0 && walInfo.st_size != 0) {
    failure = copyFileBytes(wal, copy + "-wal");
  }
  if (failure) ::unlink(copy.c_str());
  if (holdsWriters && sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
    DIZ_DB_LOG_ERROR("%@: Error ending the hold on writers: %s", sqlite3_errmsg(db));
  if (db && holdBackWriters) installBusyHandling(*shared_);
  if (!failure) return copy;
  DIZ_DB_LOG_ERROR("%@: Error copying the damaged file aside as %@: %@", copy, *failure);
  return {};
}

bool DizEvozidizInternal::recordedValuesStillDamaged(const std::vector<DizDamagedValue>& values) {
  if (values.empty()) return false;
  platform::MutexLock lock(shared_->handleMutex);
  sqlite3* db = shared_->db;
  if (!db) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT data, metadata FROM database2 WHERE collection = ?1 AND key = ?2;", -1, &statement,
                         nullptr) != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error reading the values recorded as damaged: %s", sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return false;
  }
  bool damaged = false;
  for (const DizDamagedValue& value : values) {
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, value.collection.data(), int(value.collection.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, value.key.data(), int(value.key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      damaged = damagedColumns(statement, 0, value.collection, value.key);
    } else if (rc != SQLITE_DONE) {
      // A row that cannot even be read is damage too.
      damaged = ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB);
    }
    if (damaged) {
      DIZ_DB_LOG_ERROR("%@: The value of collection(%@) key(%@) recorded as damaged still does not decode",
                       value.collection, value.key);
      break;
    }
  }
  sqlite3_finalize(statement);
  return damaged;
}

bool DizEvozidizInternal::damagedColumns(sqlite3_stmt* statement, int column, const std::string& collection,
                                         const std::string& key) const {
  const DizEvozidizDeserializer* readers[] = {&closures_.objectDeserializer, &closures_.metadataDeserializer};
  for (int i = 0; i < 2; ++i) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column + i));
    const std::span<const std::uint8_t> value(
        bytes, bytes ? std::size_t(sqlite3_column_bytes(statement, column + i)) : std::size_t(0));
    if (value.empty() || !*readers[i]) continue;
    if ((*readers[i])(collection, key, value).isNil() && isDamagedValue(collection, value)) return true;
  }
  return false;
}

std::uint64_t DizEvozidizInternal::dropDamagedValues(DizEvozidizDamagedFileSalvage& salvage) {
  if (!options_.valueIsDamaged || !salvage.copyReadable) return 0;
  platform::MutexLock lock(shared_->handleMutex);
  sqlite3* db = shared_->db;
  if (!db) return 0;
  std::vector<std::pair<std::int64_t, std::string>> damaged;  // rowid, collection
  sqlite3_stmt* statement = nullptr;
  int rc =
      sqlite3_prepare_v2(db, "SELECT rowid, collection, key, data, metadata FROM database2;", -1, &statement, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* collection = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
    const std::string collectionText = collection ? collection : "";
    if (damagedColumns(statement, 3, collectionText, key ? key : ""))
      damaged.emplace_back(sqlite3_column_int64(statement, 0), collectionText);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error reading the carried rows' values: %d %s", rc, sqlite3_errmsg(db));
    return 0;
  }
  if (damaged.empty()) return 0;
  statement = nullptr;
  rc = sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "DELETE FROM database2 WHERE rowid = ?1;", -1, &statement, nullptr);
  for (const auto& [rowid, collection] : damaged) {
    if (rc != SQLITE_OK) break;
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, rowid);
    rc = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db);
  }
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error leaving out the carried rows whose values are damaged: %d %s", rc, sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    return 0;
  }
  for (const auto& [rowid, collection] : damaged) {
    auto it = salvage.rowsByCollection.find(collection);
    if (it != salvage.rowsByCollection.end() && it->second > 0 && --it->second == 0) salvage.rowsByCollection.erase(it);
  }
  salvage.unreadableStretches += damaged.size();
  DIZ_DB_LOG_ERROR("%@: Left out %llu carried rows whose values are damaged",
                   static_cast<unsigned long long>(damaged.size()));
  return damaged.size();
}
