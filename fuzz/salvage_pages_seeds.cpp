// Writes the seed inputs of the salvage's page reader fuzzer into a folder: a small store file of
// 512-byte pages written by SQLite (a few rows, one longer than a page, the unique index), with
// commits left in its WAL, as the fuzzer reads them (four bytes of the WAL's length, the file, the
// WAL), and the same with page 1 zeroed, with the WAL's magic broken, and with the file emptied or
// cut inside its header beside the WAL.
//   salvage_pages_seeds <folder>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool writeSeed(const std::filesystem::path& path, const std::vector<std::uint8_t>& file,
               const std::vector<std::uint8_t>& wal) {
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t length = std::uint32_t(wal.size());
  const char prefix[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  out.write(prefix, 4);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  out.write(reinterpret_cast<const char*>(wal.data()), std::streamsize(wal.size()));
  return bool(out.flush());
}

bool exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  char scratchName[] = "/tmp/salvage-seeds-XXXXXX";
  if (!::mkdtemp(scratchName)) return 1;
  const std::filesystem::path scratch = scratchName;
  const std::filesystem::path path = scratch / "seed.sqlite";
  sqlite3* db = nullptr;
  bool made = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  int unused = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
  made = made && exec(db, "PRAGMA page_size = 512;") && exec(db, "PRAGMA journal_mode = WAL;") &&
         exec(db,
              "CREATE TABLE \"database2\" (\"rowid\" INTEGER PRIMARY KEY,  \"collection\" CHAR NOT NULL,  \"key\" "
              "CHAR NOT NULL,  \"data\" BLOB,  \"metadata\" BLOB );"
              "CREATE UNIQUE INDEX \"true_primary_key\" ON \"database2\" ( \"collection\", \"key\" );"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
              "INSERT INTO database2 (collection, key, data, metadata) SELECT 'c' || (i % 2), 'k' || i, "
              "randomblob(CASE WHEN i = 3 THEN 1200 ELSE 60 END), CASE WHEN i % 2 THEN x'0102' END FROM n;") &&
         exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_wal_autocheckpoint(db, 0);
  made = made && exec(db, "INSERT INTO database2 (collection, key, data) VALUES ('c0', 'wal1', x'0a0b0c');") &&
         exec(db, "DELETE FROM database2 WHERE key = 'k2';");
  sqlite3_close(db);
  if (!made) return 1;

  std::vector<std::uint8_t> file = bytesOf(path);
  std::vector<std::uint8_t> wal = bytesOf(path.string() + "-wal");
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(folder);
  bool written = writeSeed(folder / "file-only", file, {}) && writeSeed(folder / "file-and-wal", file, wal);
  if (wal.size() >= 4) {
    std::vector<std::uint8_t> broken = wal;
    broken[0] = broken[1] = broken[2] = broken[3] = 0;
    written = written && writeSeed(folder / "wal-magic-broken", file, broken);
  }
  if (file.size() >= 512) {
    std::vector<std::uint8_t> zeroed = file;
    std::fill(zeroed.begin(), zeroed.begin() + 512, 0);
    written = written && writeSeed(folder / "page-one-zeroed", zeroed, wal);
  }
  written = written && writeSeed(folder / "emptied-beside-wal", {}, wal);
  if (file.size() >= 50)
    written = written && writeSeed(folder / "cut-inside-header-beside-wal", {file.begin(), file.begin() + 50}, wal);
  return written ? 0 : 1;
}
