// The salvage's page reader on arbitrary bytes: a damaged store file and its WAL. The first four
// bytes say how many of the rest are the WAL (at the end); the others are the file. Reading must
// never crash, hang, leak or read past the bytes it is given (each part is copied to a buffer of
// its own exact size), and what it answers must hold together.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"
#include "fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t given = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                              (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
  const std::size_t rest = size - 4;
  const std::size_t walLength = given % (rest + 1);
  const std::vector<std::uint8_t> file(data + 4, data + size - walLength);
  const std::vector<std::uint8_t> wal(data + size - walLength, data + size);

  const diz_detail::SalvagedPages pages = diz_detail::salvagePages(file, wal);
  FUZZ_REQUIRE(pages.pageSize == 0 ||
               (pages.pageSize >= 512 && pages.pageSize <= 65536 && (pages.pageSize & (pages.pageSize - 1)) == 0));
  for (std::size_t i = 0; i < pages.rows.size(); ++i) {
    const diz_detail::SalvagedRow& row = pages.rows[i];
    FUZZ_REQUIRE(i == 0 || pages.rows[i - 1].rowid < row.rowid);  // one row per rowid, in order
    // Every byte of a row comes from the input.
    FUZZ_REQUIRE(row.collection.size() + row.key.size() + row.data.size() <= size);
    FUZZ_REQUIRE(!row.newerThanTree || row.walOrder > 0);
  }
  if (pages.indexedRowsByCollection) {
    std::uint64_t counted = 0;
    for (const auto& [collection, rows] : *pages.indexedRowsByCollection) counted += rows;
    FUZZ_REQUIRE(counted == pages.indexedRowids.size());
  }

  const diz_detail::SalvageWalFrames frames = diz_detail::salvageWalFrames(wal, pages.pageSize ? pages.pageSize : 512);
  for (const auto& frame : frames.committed) {
    FUZZ_REQUIRE(frames.pageOffset(frame) + frames.pageSize <= wal.size());
    FUZZ_REQUIRE(!frame.readBySqlite || frames.headerSound);
  }
  static_cast<void>(diz_detail::salvageWalLosesCommits(file, wal, frames));  // only that it reads safely
  return 0;
}
