#pragma once

// Damages a store's file the way a failing disk or a stray write does: bytes of chosen b-tree pages
// inverted in place. The pages of a table or index are found through SQLite's dbstat table on the
// checkpointed file (the store must be closed).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace diztest {

// The pages of the named tables and indexes, and the file's page size, read from a checkpointed file.
struct PageMap {
  std::int64_t pageSize = 0;
  std::vector<std::int64_t> pages;
  std::vector<std::int64_t> roots;
};

inline PageMap pagesOf(const std::string& path, const std::vector<std::string>& names) {
  PageMap map;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
  auto column = [&](const std::string& sql, std::vector<std::int64_t>& into) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) into.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  };
  std::vector<std::int64_t> size;
  column("PRAGMA page_size;", size);
  map.pageSize = size.empty() ? 0 : size[0];
  for (const std::string& name : names) {
    column("SELECT pageno FROM dbstat WHERE name = '" + name + "';", map.pages);
    column("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "';", map.roots);
  }
  sqlite3_close(db);
  return map;
}

// Inverts `length` bytes from `offset` in each given page of the file.
inline void flipBytes(const std::string& path, std::int64_t pageSize, const std::vector<std::int64_t>& pages,
                      std::int64_t offset, std::int64_t length) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  for (std::int64_t page : pages) {
    const std::int64_t at = (page - 1) * pageSize + offset;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    file.seekg(at);
    file.read(bytes.data(), length);
    for (char& c : bytes) c = static_cast<char>(~c);
    file.seekp(at);
    file.write(bytes.data(), length);
  }
  ASSERT_TRUE(file.flush());
}

// Where each row of "database2" lies in a sound file (read through SQLite, its WAL included): the
// rowids on each leaf page, the row each overflow page carries part of, and the interior pages.
// dbstat names each page by its path from the root; the leaves in path order hold the rows in rowid
// order, and an overflow page's path is its cell's (the leaf's path and the cell's index).
struct RowPlaces {
  std::int64_t pageSize = 0;
  std::int64_t root = 0;
  std::map<std::int64_t, std::vector<std::int64_t>> leaves;
  std::map<std::int64_t, std::int64_t> overflow;
  std::vector<std::int64_t> interior;
};

inline RowPlaces rowPlacesOf(const std::string& path) {
  RowPlaces places;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int unused = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
  sqlite3_stmt* s = nullptr;
  std::vector<std::int64_t> rowids;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM database2 ORDER BY rowid;", -1, &s, nullptr), SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &s, nullptr), SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) places.pageSize = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'database2';", -1, &s, nullptr),
            SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) places.root = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  struct Page {
    std::string path;
    std::int64_t number;
    std::string type;
    std::int64_t cells;
  };
  std::vector<Page> pages;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT path, pageno, pagetype, ncell FROM dbstat WHERE name = 'database2';", -1, &s,
                               nullptr),
            SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW)
    pages.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int64(s, 1),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), sqlite3_column_int64(s, 3)});
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.path < b.path; });
  std::map<std::string, std::int64_t> leafByPath;
  std::size_t next = 0;
  for (const Page& page : pages) {
    if (page.type == "internal") places.interior.push_back(page.number);
    if (page.type != "leaf") continue;
    leafByPath[page.path] = page.number;
    auto& held = places.leaves[page.number];
    for (std::int64_t i = 0; i < page.cells && next < rowids.size(); ++i) held.push_back(rowids[next++]);
  }
  EXPECT_EQ(next, rowids.size()) << "every row lies on a leaf";
  for (const Page& page : pages) {
    if (page.type != "overflow") continue;
    const std::string cellPath = page.path.substr(0, page.path.find('+'));
    const std::string leafPath = cellPath.substr(0, cellPath.rfind('/') + 1);
    const std::size_t cell = std::stoul(cellPath.substr(cellPath.rfind('/') + 1), nullptr, 16);
    const auto leaf = leafByPath.find(leafPath);
    if (leaf != leafByPath.end() && cell < places.leaves[leaf->second].size())
      places.overflow[page.number] = places.leaves[leaf->second][cell];
  }
  return places;
}

}  // namespace diztest
