#pragma once

// Damaging the data file as a failing disk or a stray write does (random bytes over chosen pages
// or over part of the WAL), finding the pages through SQLite's dbstat table, and asking the
// `sqlite3` shell which events a file still gives back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zorvel::test {

// The pages of `table` of the given dbstat page type ("leaf", "internal"), and the page size,
// read from a closed store's file (its WAL is checkpointed into it first).
struct TablePages {
  std::int64_t pageSize = 0;
  std::vector<std::int64_t> pages;
};

inline TablePages pagesOfTable(const std::filesystem::path& file, const std::string& table,
                               const std::string& pageType) {
  TablePages result;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &s, nullptr), SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) result.pageSize = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  const std::string sql = "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = ?2 ORDER BY pageno;";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, pageType.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) result.pages.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return result;
}

// The number of cells on page `page` of a sound, closed file (dbstat's count).
inline std::int64_t cellsOnPage(const std::filesystem::path& file, std::int64_t page) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::int64_t cells = -1;
  if (sqlite3_prepare_v2(db, "SELECT ncell FROM dbstat WHERE pageno = ?1;", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(s, 1, page);
    if (sqlite3_step(s) == SQLITE_ROW) cells = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return cells;
}

// `length` bytes of the file from `offset` (fewer where the file ends before them).
inline std::string bytesAt(const std::filesystem::path& file, std::int64_t offset, std::int64_t length) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  in.seekg(offset);
  in.read(bytes.data(), length);
  bytes.resize(in ? bytes.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Overwrites `length` bytes of the file from `offset` with bytes of a fixed random sequence, as
// `dd if=/dev/urandom conv=notrunc` does.
inline void scramble(const std::filesystem::path& file, std::int64_t offset, std::int64_t length, unsigned seed = 62) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(stream) << file;
  std::mt19937 random(seed);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  stream.seekp(offset);
  stream.write(bytes.data(), length);
  ASSERT_TRUE(stream.flush());
}

inline bool haveSqliteShell() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// The keys of the "Events" rows (with their whole data) that the `sqlite3` shell reads from the
// file at `file`, asked one rowid at a time up to `highest` (a read that fails costs only its row).
// The shell works on a copy of the file and its WAL in `scratch`, so that the file stays as it is.
inline std::set<std::string> eventKeysTheShellReads(const std::filesystem::path& file, std::int64_t highest,
                                                    const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  fs::create_directories(scratch);
  const fs::path copy = scratch / "copy.sqlite";
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  if (fs::exists(file.string() + "-wal"))
    fs::copy_file(file.string() + "-wal", copy.string() + "-wal", fs::copy_options::overwrite_existing);
  const fs::path script = scratch / "read.sql";
  {
    std::ofstream out(script);
    for (std::int64_t rowid = 1; rowid <= highest; ++rowid)
      out << "SELECT key || '|' || length(hex(data)) FROM database2 WHERE rowid = " << rowid
          << " AND collection = 'Events';\n";
  }
  const std::string command = "sqlite3 -batch '" + copy.string() + "' < '" + script.string() + "' 2>/dev/null";
  std::set<std::string> keys;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_TRUE(pipe);
  if (!pipe) return keys;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    const auto bar = text.find('|');
    if (bar != std::string::npos) keys.insert(text.substr(0, bar));
  }
  pclose(pipe);
  return keys;
}

// Every row of "database2" in the data file at `path`, as SQLite gives it (the WAL's commits
// included), read without checkpointing the WAL into the file when the handle closes.
inline std::vector<std::string> fileRows(const std::filesystem::path& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int off = 0;
  EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT rowid || ' ' || collection || ' ' || key || ' ' || hex(data) || ' ' || "
                               "ifnull(hex(metadata), '-') FROM database2 ORDER BY rowid;",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace zorvel::test
