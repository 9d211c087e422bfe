#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizEvozidizSalvagePagesInternal.h is internal to the store and its extensions"
#endif

// Reading a damaged store file from its pages, over SQLite's documented file format, where SQLite's
// own tree cannot be walked (a damaged header page, interior page or schema), and reading its WAL
// frame by frame.
//
// Everything here is a pure function over bytes held in memory: the whole file and the whole WAL as
// they were read from disk (or made up by a fuzzer). The bytes are hostile: every read is bounded by
// the page it belongs to and by the length given; no varint, size or page number is trusted; an
// overflow chain that leaves the file, breaks off or comes back to a page it passed drops its row;
// a tree walk that meets a page twice stops there. Nothing is kept between calls: any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace diz_detail {

using SalvageBytes = std::span<const std::uint8_t>;

// What a WAL holds: its committed frames whose checksums hold under their generation's salts.
struct SalvageWalFrames {
  struct Frame {
    std::uint32_t page = 0;         // the page of the database file the frame holds
    std::size_t index = 0;          // its place in the WAL (the page's bytes start at 32 + index*(24+pageSize) + 24)
    bool readBySqlite = false;      // SQLite reads it: the header is whole and no broken frame comes before it
    std::uint32_t commitPages = 0;  // a commit's last frame: the database's size in pages after it; else 0
  };
  std::uint32_t pageSize = 0;  // the page size the frames were read with (0: none)
  bool headerSound = false;    // SQLite takes the WAL's header as its own
  // The header's fields are known (sound, or sound but for its magic): its page size is the file's.
  bool headerFieldsKnown = false;
  std::vector<Frame> committed;  // in WAL order (the last one ends the newest commit)

  std::size_t pageOffset(const Frame& frame) const { return 32 + frame.index * (24 + std::size_t(pageSize)) + 24; }
};

// The frames of `wal`. A header SQLite refuses (its magic, its checksum) still names the frames'
// salts and checksum byte order when only its magic is broken; when more of it is, the frames of
// the generation of the first frame are read under both byte orders, with `pageSizeHint` (the
// database file's page size) as the page size. Frames of another generation (a WAL reset since)
// are never taken.
SalvageWalFrames salvageWalFrames(SalvageBytes wal, std::uint32_t pageSizeHint);

// Whether committed frames of `wal` that SQLite does not read hold pages other than those SQLite
// reads (the file's pages, under the frames it does read): commits SQLite would drop. A WAL whose
// unread frames only repeat what the file holds (a stale WAL, checkpointed before its header broke)
// loses nothing.
bool salvageWalLosesCommits(SalvageBytes file, SalvageBytes wal, const SalvageWalFrames& frames);

// What SQLite reads of `file` beside `wal` when it opens them: of each page, the newest copy among
// the frames it reads from the WAL (whose header is sound, up to the last commit before a frame
// that does not check out), else the file's.
struct SalvageSqliteView {
  // The WAL header's, else the file header's; 0: neither names one.
  std::uint32_t pageSize = 0;
  // The database's size in pages after the newest commit read from the WAL, else the file's.
  std::uint32_t pageCount = 0;
  // Page -> where the newest copy SQLite reads of it starts in the WAL.
  std::map<std::uint32_t, std::size_t> walPages;

  // Page `number` (from 1) as SQLite reads it, `pageSize` bytes: zeros where neither the WAL nor
  // the file holds them.
  std::vector<std::uint8_t> page(SalvageBytes file, SalvageBytes wal, std::uint32_t number) const;
};
SalvageSqliteView salvageSqliteView(SalvageBytes file, SalvageBytes wal);

// Whether `fileA` beside `walA` and `fileB` beside `walB` are the same database as SQLite reads
// them: the same page size and size, and every page the same bytes. A file whose WAL was
// checkpointed into it is the same database as the file and WAL it was. Where neither header names
// a page size, whether they are the same bytes.
bool salvageSameDatabase(SalvageBytes fileA, SalvageBytes walA, SalvageBytes fileB, SalvageBytes walB);

// The page size of `file` when its header cannot tell: of the sizes that make the file a whole
// number of pages (any size when none does), the one under which the most pages are sound table
// leaf pages; 0 when none gives one.
std::uint32_t salvageGuessPageSize(SalvageBytes file);

// One row of "database2" read from a table leaf page.
struct SalvagedRow {
  std::int64_t rowid = 0;
  std::string collection;
  std::string key;
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> metadata;  // none for NULL
  bool reached = false;                               // on a leaf page reached from database2's root
  std::uint64_t walOrder = 0;                         // 0: the file's page; else 1 + the WAL frame's index
  std::uint64_t walCommit = 0;  // 0: the file's page; else 1 + the index of the frame ending its frame's commit
  bool newerThanTree = false;   // from a WAL frame SQLite does not read: newer than all it reads
};

struct SalvagedPages {
  std::uint32_t pageSize = 0;  // 0: no page size gave a readable page
  bool schemaRead = false;     // the schema named database2's root page
  // Every page reached from database2's root was a sound table page, and every row on them decoded.
  bool treeWhole = false;
  bool readsBeyondTree = false;  // some page came from a WAL frame SQLite does not read
  // One row per rowid, in rowid order: the copies that decode, on pages not on the freelist; of two
  // copies of a rowid, the one on a page reached from the root, else the newer (see the .cpp).
  std::vector<SalvagedRow> rows;
  // Cells of database2 that did not decode (a broken overflow chain, a cell past its page), and pages
  // reached from the root that are no sound table page.
  std::uint64_t rowsDropped = 0;
  std::uint64_t unsoundPagesReached = 0;
  // The rowids of those cells, where they could be read: SQLite may still give such a row, read
  // through an overflow chain that is no longer the row's.
  std::vector<std::int64_t> brokenRowids;
  // The unique (collection, key) index of database2, when its tree reads whole: its rows by
  // collection and their rowids (ascending).
  std::optional<std::map<std::string, std::uint64_t>> indexedRowsByCollection;
  std::vector<std::int64_t> indexedRowids;
};

// The rows of "database2" that the table leaf pages hold: `file`'s, with the newest committed version
// of each page that `wal`'s sound frames give applied over them (checkpointed or not), up to the
// database's size after the WAL's newest commit. The file may hold no page at all (emptied, or cut
// inside page 1): the WAL's pages are read then, under the page size its header names, and the
// rows are found by what the pages hold where the schema on page 1 cannot be read.
SalvagedPages salvagePages(SalvageBytes file, SalvageBytes wal);

}  // namespace diz_detail
