// Compact-unwind tables built here byte by byte: lookups at and around page and function
// boundaries in compressed and regular pages, every encoding kind applied to a made-up register
// set and stack, malformed tables and encodings refused, and the stack walk stepping through an
// image that carries such a table.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crashreporting/BBXCompactUnwind.h"
#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXUnwind.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds compact-unwind sections in memory with serialise and checks the library against them. The
// lookup tests cover a pc in compressed and regular second-level pages, tables corrupted one field
// at a time, and a table that reaches into an unmapped page. Other tests decode saved-register
// permutations, compute a caller's registers for each encoding kind over a static stack array, and
// walk whole stacks through an anonymous mapping entered in the process context's image table.
// Each test builds its own bytes from TableContents, and the malformed cases locate the fields
// they change through the Layout that serialise fills in. The walk fixture runs
// BBXContextInitialize once, before track and untrack touch the image table.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  std::memcpy(bytes.data() + at, &value, 2);
}

// A table's contents. Compressed pages list (offset from the page's first function, encoding
// index); regular pages list (function offset from the load address, encoding).
struct Page {
  // True by default; a regular page must set it to false.
  bool compressed = true;
  std::uint32_t firstFunction = 0;
  // In a compressed page the first value must fit in 24 bits and the index in 8, because serialise
  // packs them into one word. An index below common.size() picks a common encoding and a higher
  // one picks the page's own: in sampleTable, index 2 with two common encodings gives kEncodingC.
  // In a regular page an encoding of 0 makes the lookup fail.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::uint32_t> encodings;  // a compressed page's own
};

struct TableContents {
  std::vector<std::uint32_t> common;
  std::vector<Page> pages;
  // Closes the last function's range: lookups at or past it fail.
  std::uint32_t endFunction = 0;  // the sentinel's function offset
};

// Where the serialised parts landed, for the malformed cases to change them.
struct Layout {
  // Byte offset of the first-level index, which starts right after the common encodings.
  std::size_t index = 0;
  // Byte offset of each second-level page, in the order of TableContents::pages.
  std::vector<std::size_t> pages;
};

// Header, common encodings, first-level index (with its sentinel), then the pages.
Bytes serialise(const TableContents& contents, Layout* layout = nullptr) {
  // The 28-byte header is zeroed first and filled in once the index position is known. For
  // sampleTable: common encodings at 28 to 36, three 12-byte index entries at 36 to 72, the
  // compressed page at 72 (entries at 84, its own encoding at 96), the regular page at 100, and
  // the end at 124.
  Bytes out(28, 0);
  const std::size_t common = out.size();
  for (std::size_t i = 0; i < contents.common.size(); ++i) put32(out, common + 4 * i, contents.common[i]);
  const std::size_t index = out.size();
  // One entry more than there are pages, for the sentinel.
  const std::size_t indexCount = contents.pages.size() + 1;
  // Resizing zero-fills, so each entry's third word and the sentinel's page offset stay 0.
  out.resize(index + 12 * indexCount);
  // Version 1, the common encodings' offset and count, the index offset written both at 12 and at
  // 20 with 0 at 16, and the index count at 24.
  put32(out, 0, 1);
  put32(out, 4, static_cast<std::uint32_t>(common));
  put32(out, 8, static_cast<std::uint32_t>(contents.common.size()));
  put32(out, 12, static_cast<std::uint32_t>(index));
  put32(out, 16, 0);
  put32(out, 20, static_cast<std::uint32_t>(index));
  put32(out, 24, static_cast<std::uint32_t>(indexCount));
  Layout where;
  where.index = index;
  for (std::size_t p = 0; p < contents.pages.size(); ++p) {
    const Page& page = contents.pages[p];
    // Each page starts at the current end of the buffer; put32 and put16 grow the buffer as they
    // write past it.
    const std::size_t at = out.size();
    where.pages.push_back(at);
    put32(out, index + 12 * p, page.firstFunction);
    put32(out, index + 12 * p + 4, static_cast<std::uint32_t>(at));
    if (page.compressed) {
      // Both offsets are relative to the page start and stored in 16 bits: the entries follow the
      // 12-byte page header, and the page's own encodings follow the entries.
      const std::size_t entries = 12;
      const std::size_t encodings = entries + 4 * page.entries.size();
      put32(out, at, 3);
      put16(out, at + 4, static_cast<std::uint16_t>(entries));
      put16(out, at + 6, static_cast<std::uint16_t>(page.entries.size()));
      put16(out, at + 8, static_cast<std::uint16_t>(encodings));
      put16(out, at + 10, static_cast<std::uint16_t>(page.encodings.size()));
      for (std::size_t i = 0; i < page.entries.size(); ++i) {
        // Offset in the low 24 bits and encoding index in the high 8.
        put32(out, at + entries + 4 * i, page.entries[i].first | (page.entries[i].second << 24));
      }
      for (std::size_t i = 0; i < page.encodings.size(); ++i) put32(out, at + encodings + 4 * i, page.encodings[i]);
    } else {
      put32(out, at, 2);
      // Regular entries start 8 bytes into the page, each 8 bytes long: a function offset from the
      // load address, then the raw encoding.
      put16(out, at + 4, 8);
      put16(out, at + 6, static_cast<std::uint16_t>(page.entries.size()));
      for (std::size_t i = 0; i < page.entries.size(); ++i) {
        put32(out, at + 8 + 8 * i, page.entries[i].first);
        put32(out, at + 12 + 8 * i, page.entries[i].second);
      }
    }
  }
  // The sentinel carries only the end offset; its page offset stays 0.
  put32(out, index + 12 * contents.pages.size(), contents.endFunction);
  if (layout) *layout = where;
  return out;
}

// The kind sits in the top byte; the compute test sets the low bits as per-kind fields.
constexpr std::uint32_t kFrame = 0x01000000;
constexpr std::uint32_t kFramelessImmediate = 0x02000000;
constexpr std::uint32_t kFramelessIndirect = 0x03000000;
constexpr std::uint32_t kDwarf = 0x04000000;

// Functions at 0x1000, 0x1100 and 0x1180 in a compressed page (the last with the page's own
// encoding), 0x1400 and 0x1500 (no unwind information) in a regular page, the end at 0x1600.
const std::uint32_t kEncodingA = kFrame | 0x10000;
const std::uint32_t kEncodingB = kFramelessImmediate | 0x20000;
const std::uint32_t kEncodingC = kFramelessImmediate | 0x30000;
const std::uint32_t kEncodingD = kFrame | 0x20000;

// Each function ends where the next entry begins, also across pages: 0x1180 ends at 0x1400, the
// regular page's first function.
TableContents sampleTable() {
  TableContents contents;
  contents.common = {kEncodingA, kEncodingB};
  Page compressed;
  compressed.firstFunction = 0x1000;
  compressed.entries = {{0x000, 0}, {0x100, 1}, {0x180, 2}};
  compressed.encodings = {kEncodingC};
  Page regular;
  regular.compressed = false;
  regular.firstFunction = 0x1400;
  regular.entries = {{0x1400, kEncodingD}, {0x1500, 0}};
  contents.pages = {compressed, regular};
  contents.endFunction = 0x1600;
  return contents;
}

// A load address that is readable and at least 4,096.
std::uintptr_t fakeLoadAddress() {
  // Static storage is readable, and its 0x2000 bytes cover every sample offset up to 0x1600, so
  // base + offset points into it.
  alignas(16) static std::uint8_t image[0x2000];
  return reinterpret_cast<std::uintptr_t>(image);
}

TEST(BBXCompactUnwindLookup, FindsEachFunctionsEncodingAndRangeAtTheBoundaries) {
  const Bytes table = serialise(sampleTable());
  const std::uintptr_t base = fakeLoadAddress();
  BBXCompactUnwindContext context;
  // Eh_frame address 0 and an empty range: this table carries no DWARF encodings.
  ASSERT_TRUE(
      BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(table.data()), table.size(), 0, {}, base));
  struct Case {
    const char* label;
    std::uint32_t pcOffset;
    bool ok;
    std::uint32_t encoding = 0, start = 0, end = 0;
  };
  const Case cases[] = {
      {"the first byte of the first function", 0x1000, true, kEncodingA, 0x1000, 0x1100},
      {"the last byte before the next function", 0x10ff, true, kEncodingA, 0x1000, 0x1100},
      {"the first byte of the second function", 0x1100, true, kEncodingB, 0x1100, 0x1180},
      {"a page's own encoding", 0x1200, true, kEncodingC, 0x1180, 0x1400},
      {"the last byte of a page ends at the next page", 0x13ff, true, kEncodingC, 0x1180, 0x1400},
      {"the first byte of a regular page", 0x1400, true, kEncodingD, 0x1400, 0x1500},
      {"the last byte of a regular page's first function", 0x14ff, true, kEncodingD, 0x1400, 0x1500},
      {"an entry without unwind information", 0x1500, false},
      {"the last byte before the end", 0x15ff, false},
      {"the end itself", 0x1600, false},
      {"before the first function", 0x0fff, false},
      {"far beyond the end", 0x7fffffff, false},
  };
  for (const Case& c : cases) {
    BBXCompactUnwindResult result;
    const bool ok = BBXCompactUnwindLookup(&context, base + c.pcOffset, &result);
    EXPECT_EQ(ok, c.ok) << c.label;
    // A mismatch in ok has already been reported, so the value checks are skipped.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(result.encoding, c.encoding) << c.label;
    EXPECT_EQ(result.functionStart, base + c.start) << c.label;
    EXPECT_EQ(result.functionEnd, base + c.end) << c.label;
    EXPECT_EQ(result.lsda, 0u) << c.label;
    EXPECT_EQ(result.personality, 0u) << c.label;
  }
  BBXCompactUnwindResult result;
  // A pc below the load address has no valid offset from it.
  EXPECT_FALSE(BBXCompactUnwindLookup(&context, base - 1, &result)) << "a pc below the load address";

  // A page of many entries: the search finds every one of them at its first and last byte.
  TableContents big;
  big.common = {kEncodingA, kEncodingB};
  Page page;
  page.firstFunction = 0x1000;
  // 200 functions 0x10 long in one page, alternating between common index 0 and 1; endFunction
  // closes the last one at 0x1000 + 0xc80 = 0x1c80.
  for (std::uint32_t i = 0; i < 200; ++i) page.entries.push_back({i * 0x10, i % 2});
  big.pages = {page};
  big.endFunction = 0x1000 + 200 * 0x10;
  const Bytes bigTable = serialise(big);
  ASSERT_TRUE(
      BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(bigTable.data()), bigTable.size(), 0, {}, base));
  for (std::uint32_t i = 0; i < 200; ++i) {
    // The first byte (+0) and the last byte (+0xf) of each 16-byte function.
    for (const std::uint32_t at : {0x1000 + i * 0x10, 0x1000 + i * 0x10 + 0xf}) {
      ASSERT_TRUE(BBXCompactUnwindLookup(&context, base + at, &result)) << "entry " << i;
      EXPECT_EQ(result.encoding, i % 2 ? kEncodingB : kEncodingA) << "entry " << i;
      EXPECT_EQ(result.functionStart, base + 0x1000 + i * 0x10) << "entry " << i;
    }
  }
}

TEST(BBXCompactUnwindLookup, MalformedTablesEndWithAnError) {
  const std::uintptr_t base = fakeLoadAddress();
  Layout layout;
  // For sampleTable the layout gives the index at 36 and the pages at 72 and 100.
  const Bytes good = serialise(sampleTable(), &layout);
  struct Case {
    const char* label;
    std::size_t offset;  // where to write `value` (SIZE_MAX: nowhere)
    std::uint32_t value;
    bool halfWord = false;
    // A nonzero size cuts the section short without changing its bytes.
    std::size_t size = 0;  // the section's size when not 0
  };
  const std::size_t page0 = layout.pages[0], page1 = layout.pages[1];
  // Each case changes one field of the good table. For example, page0 + 12 + 4 is the compressed
  // page's second entry (offset 0x100), and it gets index 9 although only three encodings exist:
  // two common and one of the page's own.
  const Case cases[] = {
      {"a header cut off", SIZE_MAX, 0, false, 20},
      {"an empty section", SIZE_MAX, 0, false, 0},
      {"version 2", 0, 2},
      {"an index count past the section", 24, 1000},
      {"an index count that overflows", 24, 0xffffffff},
      {"an index offset past the section", 20, 0x10000},
      {"a single index entry (only a sentinel)", 24, 1},
      {"no index entries", 24, 0},
      {"a page offset past the section", layout.index + 4, 0x10000},
      {"a page offset at the section's last byte", layout.index + 4, static_cast<std::uint32_t>(good.size() - 1)},
      {"a page offset of zero", layout.index + 4, 0},
      {"an unknown page kind", page0, 7},
      {"a compressed page's entry count past the section", page0 + 6, 0x4000, true},
      {"a compressed page's entries offset past the section", page0 + 4, 0xfff0, true},
      {"an encoding index past both arrays", page0 + 12 + 4, 0x100 | (9u << 24)},
      {"a page's encodings offset past the section", page0 + 8, 0xfff0, true},
      {"common encodings past the section", 4, 0x10000},
      {"a regular page's entry count past the section", page1 + 6, 0x4000, true},
      {"the table cut off inside the last page", SIZE_MAX, 0, false, page1 + 10},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    if (c.offset != SIZE_MAX) {
      if (c.halfWord) {
        put16(bytes, c.offset, static_cast<std::uint16_t>(c.value));
      } else {
        put32(bytes, c.offset, c.value);
      }
    }
    // A case with no write and no size is the empty section, so it gets size 0; every other case
    // with a write keeps the full length.
    const std::size_t size = c.size ? c.size : (c.offset == SIZE_MAX ? 0 : bytes.size());
    BBXCompactUnwindContext context;
    // Init may refuse a bad table outright; only a table it accepts has to fail in a lookup.
    if (!BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(bytes.data()), size, 0, {}, base)) continue;
    // Every function of the table: each lookup in a page the change touched fails, and none faults.
    bool anyFailed = false;
    // Three pcs in the compressed page and one in the regular page, so a change in either page
    // makes at least one lookup fail.
    for (const std::uint32_t pcOffset : {0x1000u, 0x1100u, 0x1200u, 0x1400u}) {
      BBXCompactUnwindResult result;
      anyFailed = anyFailed || !BBXCompactUnwindLookup(&context, base + pcOffset, &result);
    }
    EXPECT_TRUE(anyFailed) << c.label;
  }

  BBXCompactUnwindContext context;
  EXPECT_FALSE(BBXCompactUnwindInit(nullptr, reinterpret_cast<std::uintptr_t>(good.data()), good.size(), 0, {}, base));
  EXPECT_FALSE(BBXCompactUnwindInit(&context, 0, good.size(), 0, {}, base)) << "no table";
  // 16 is an unreadable low address standing for the table.
  EXPECT_FALSE(BBXCompactUnwindInit(&context, 16, good.size(), 0, {}, base)) << "a table below 4,096";
  EXPECT_FALSE(BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(good.data()), good.size(), 0, {}, 64))
      << "a load address below 4,096";
  BBXCompactUnwindResult result;
  // The context here is the one left by the failed init just above.
  EXPECT_FALSE(BBXCompactUnwindLookup(&context, base + 0x1000, &result)) << "a context whose init failed";
}

TEST(BBXCompactUnwindLookup, AnUnmappedTableFailsWithoutAFault) {
  // The section claims two pages; its first second-level page is moved into the second, which is
  // not mapped.
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Layout layout;
  Bytes table = serialise(sampleTable(), &layout);
  // The whole table must fit in the first page, which stays mapped.
  ASSERT_LE(table.size(), pageSize);
  // Page 0's offset in the first index entry now points 16 bytes into the second page.
  put32(table, layout.index + 4, static_cast<std::uint32_t>(pageSize + 16));
  void* mapping = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(mapping);
  std::memcpy(bytes, table.data(), table.size());
  // The section size passed to init still claims both pages, so init's bounds checks pass and only
  // the read itself can fail.
  ASSERT_EQ(munmap(bytes + pageSize, pageSize), 0);
  BBXCompactUnwindContext context;
  ASSERT_TRUE(
      BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(bytes), 2 * pageSize, 0, {}, fakeLoadAddress()));
  BBXCompactUnwindResult result;
  EXPECT_FALSE(BBXCompactUnwindLookup(&context, fakeLoadAddress() + 0x1000, &result));
  BBXMemoryReader reader;
  // The reader is reset before it is first used.
  BBXMemoryReaderReset(&reader);
  EXPECT_FALSE(BBXCompactUnwindLookup(&context, fakeLoadAddress() + 0x1000, &result, &reader)) << "through a reader";
  // The regular page at offset 100 still lies in the mapped first page.
  EXPECT_TRUE(BBXCompactUnwindLookup(&context, fakeLoadAddress() + 0x1400, &result, &reader)) << "the mapped page";
  // Only the first page is still mapped.
  munmap(bytes, pageSize);
}

TEST(BBXCompactUnwindPermutation, DecodesAndRemapsTheSavedRegisterOrder) {
  struct Case {
    const char* label;
    std::uint32_t count, permutation;
    bool ok;
    // Register numbers as the remapping returns them.
    std::vector<std::uint32_t> registers;  // 1 rbx, 2 r12, 3 r13, 4 r14, 5 r15, 6 rbp
  };
  // The digits of a permutation each pick, zero-based, among the registers not yet taken. For
  // three registers, 3 * 20 + 0 * 4 + 3 has the digits 3, 0 and 3: the fourth of 1 to 6 is 4, then
  // the first of {1,2,3,5,6} is 1, then the fourth of {2,3,5,6} is 6. For two registers the digits
  // are perm / 5 and perm % 5, so 25 gives rbp then rbx. 719 = 6! - 1 gives all six reversed.
  const Case cases[] = {
      {"one register: rbx", 1, 0, true, {1}},
      {"one register: rbp", 1, 5, true, {6}},
      {"two: rbp then rbx", 2, 25, true, {6, 1}},
      {"two: r12 then r15", 2, 8, true, {2, 5}},
      {"three: r14, rbx, rbp", 3, 3 * 20 + 0 * 4 + 3, true, {4, 1, 6}},
      {"four in order", 4, 0, true, {1, 2, 3, 4}},
      {"five: rbp, r15, r14, r13, r12", 5, 5 * 120 + 4 * 24 + 3 * 6 + 2 * 2 + 1, true, {6, 5, 4, 3, 2}},
      {"six in order", 6, 0, true, {1, 2, 3, 4, 5, 6}},
      {"six reversed", 6, 719, true, {6, 5, 4, 3, 2, 1}},
      {"one register with index 6 has no register", 1, 6, false, {}},
      {"two with the largest permutation", 2, 1023, false, {}},
      {"a count of 7", 7, 0, false, {}},
      {"a count of 0", 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    std::uint32_t indexes[6] = {};
    std::uint32_t numbers[6] = {};
    // The remapping runs only when decompression succeeded; either step can refuse its input.
    const bool ok = BBXCompactUnwindDecompressPermutation(c.permutation, c.count, indexes) &&
                    BBXCompactUnwindRemapRegisters(indexes, c.count, numbers);
    EXPECT_EQ(ok, c.ok) << c.label;
    if (ok && c.ok) {
      EXPECT_EQ(std::vector<std::uint32_t>(numbers, numbers + c.count), c.registers) << c.label;
    }
  }
}

// --- Computing the caller's registers ------------------------------------------------------------

// An .eh_frame of one CIE (no augmentation, absolute 8-byte pointers, CFA rsp + 8, return address
// at CFA - 8) and one FDE over [pcStart, pcStart + 0x100): after one byte, CFA rsp + 16 and rbp at
// CFA - 16. Answers the FDE's offset.
std::size_t buildEhFrame(Bytes& out, std::uintptr_t pcStart) {
  const Bytes cie = {16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0x78, 16, 0x0c, 7, 8, 0x90, 1, 0, 0};
  out = cie;
  const std::size_t fde = out.size();
  out.resize(fde + 4);
  // The CIE pointer holds the distance from its own word back to the CIE: the word is at 24 and
  // the CIE at 0, so the value is 24.
  put32(out, fde + 4, static_cast<std::uint32_t>(fde + 4));  // back to the CIE
  out.resize(fde + 8 + 16);
  std::memcpy(out.data() + fde + 8, &pcStart, 8);
  const std::uint64_t range = 0x100;
  std::memcpy(out.data() + fde + 16, &range, 8);
  for (const std::uint8_t op : {0x41, 0x0e, 16, 0x86, 2, 0, 0, 0}) out.push_back(op);
  // The length word counts everything after itself.
  put32(out, fde, static_cast<std::uint32_t>(out.size() - fde - 4));
  // A zero-length record ends the section.
  for (int i = 0; i < 4; ++i) out.push_back(0);  // terminator
  return fde;
}

TEST(BBXCompactUnwindCompute, EachEncodingGivesTheCallersRegisters) {
  alignas(16) static std::uint64_t stack[32];
  // Each word holds 0x5000 plus its index, so every expected value shows which word was read.
  for (int i = 0; i < 32; ++i) stack[i] = 0x5000 + static_cast<std::uint64_t>(i);
  stack[20] = 0;  // an invalid return address
  const auto at = [](int word) { return reinterpret_cast<std::uint64_t>(&stack[word]); };

  // The function's code: its stack-adjusting instruction keeps 24 at byte 4.
  alignas(16) static std::uint8_t code[0x100];
  const std::uint32_t immediate = 24;
  std::memcpy(code + 4, &immediate, 4);
  const auto functionStart = reinterpret_cast<std::uintptr_t>(code);

  Bytes ehFrame;
  const std::size_t fdeOffset = buildEhFrame(ehFrame, functionStart);
  const auto ehFrameAddress = reinterpret_cast<std::uintptr_t>(ehFrame.data());
  // This table only lets init succeed; each case hands its encoding to the compute call directly.
  const Bytes table = serialise(sampleTable());
  BBXCompactUnwindContext context;
  ASSERT_TRUE(BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(table.data()), table.size(),
                                   ehFrameAddress, {ehFrameAddress, ehFrameAddress + ehFrame.size()},
                                   fakeLoadAddress()));

  const std::uint64_t rbx0 = 0xb0, r12_0 = 0xc0, r15_0 = 0xf0;
  struct Case {
    const char* label;
    std::uint32_t encoding;
    std::uint64_t rbp;  // before
    bool ok;
    // By default rbx, r12 and r15 keep their starting values.
    std::uint64_t rip = 0, rsp = 0, rbpAfter = 0, rbx = rbx0, r12 = r12_0, r15 = r15_0;
  };
  // Frame-based, rbp = at(8): rbp becomes stack[8], rip stack[9] and rsp at(10). Bits 16 and up
  // give how many words below rbp the register slots start, and 3-bit register numbers fill the
  // slots from bit 0: (2 << 16) | 1 | (2 << 3) gives rbx = stack[6] and r12 = stack[7]. Frameless
  // immediate takes the stack size in words from bit 16, the count from bit 10 and the permutation
  // from bit 0; size 5 puts rip at stack[4] and rsp at at(5), with rbp and rbx just below in
  // stack[2] and stack[3].
  const Case cases[] = {
      {"frame-based: the rbp chain", kFrame, at(8), true, stack[9], at(10), stack[8]},
      {"frame-based with rbx and r12 saved two words below rbp", kFrame | (2 << 16) | 1 | (2 << 3), at(8), true,
       stack[9], at(10), stack[8], stack[6], stack[7]},
      {"frame-based with r15 in the third slot", kFrame | (3 << 16) | (5 << 6), at(8), true, stack[9], at(10), stack[8],
       rbx0, r12_0, stack[7]},
      {"frameless immediate, nothing saved", kFramelessImmediate | (3 << 16), at(8), true, stack[2], at(3), at(8)},
      {"frameless immediate, rbp then rbx saved", kFramelessImmediate | (5 << 16) | (2 << 10) | 25, at(8), true,
       stack[4], at(5), stack[2], stack[3]},
      {"frameless immediate, six saved in reverse", kFramelessImmediate | (8 << 16) | (6 << 10) | 719, at(8), true,
       stack[7], at(8), stack[1], stack[6], stack[5], stack[2]},
      {"frameless indirect: 24 from the code plus one word", kFramelessIndirect | (4 << 16) | (1 << 13), at(8), true,
       stack[3], at(4), at(8)},
      {"DWARF: the FDE's rules", kDwarf | static_cast<std::uint32_t>(fdeOffset), at(8), true, stack[1], at(2),
       stack[0]},
      {"DWARF with an offset past .eh_frame", kDwarf | 0x8000, at(8), false},
      {"DWARF at an offset that is no FDE", kDwarf | 2, at(8), false},
      {"an unsupported mode", 0x05000000, at(8), false},
      {"mode 0", 0x00000001, at(8), false},
      {"frameless with a count of 7", kFramelessImmediate | (8 << 16) | (7 << 10), at(8), false},
      {"frameless with a permutation out of range", kFramelessImmediate | (8 << 16) | (2 << 10) | 1023, at(8), false},
      {"frameless with a stack size too small for its registers", kFramelessImmediate | (1 << 16) | (1 << 10), at(8),
       false},
      {"frameless with a stack size of 0", kFramelessImmediate, at(8), false},
      {"frameless reading an invalid return address", kFramelessImmediate | (21 << 16), at(8), false},
      {"frameless indirect reading unmapped code", kFramelessIndirect | (4 << 16), at(8), false},
      {"frame-based with an invalid saved register number", kFrame | (1 << 16) | 7, at(8), false},
      {"frame-based with rbp saved as a register", kFrame | (1 << 16) | 6, at(8), false},
      {"frame-based with an unreadable rbp", kFrame, 0x10, false},
      {"frame-based with rbp below sp", kFrame, at(0) - 16, false},
      {"frame-based reading an invalid return address", kFrame, at(19), false},
  };
  for (const Case& c : cases) {
    BBXMachineContext registers{};
    registers.threadState.rip = functionStart + 4;
    registers.threadState.rsp = at(0);
    registers.threadState.rbp = c.rbp;
    registers.threadState.rbx = rbx0;
    registers.threadState.r12 = r12_0;
    registers.threadState.r15 = r15_0;
    BBXUnwindContext cursor;
    ASSERT_TRUE(BBXUnwindInit(&cursor, &registers, false));
    BBXCompactUnwindResult result{};
    result.encoding = c.encoding;
    // Only the unmapped case gets the low address 0x1000 as its start, so the frameless-indirect
    // read of the stack size fails.
    result.functionStart = std::string(c.label).find("unmapped") != std::string::npos ? 0x1000 : functionStart;
    result.functionEnd = functionStart + sizeof code;
    const bool ok = BBXCompactUnwindComputeRegisters(&context, &result, &cursor);
    EXPECT_EQ(ok, c.ok) << c.label;
    const BBXThreadState& s = cursor.registers.threadState;
    if (!ok) {
      // A failed compute must leave the cursor's registers equal to the starting ones, with no
      // partial update.
      EXPECT_EQ(std::memcmp(&s, &registers.threadState, sizeof s), 0) << c.label << ": registers untouched";
      continue;
    }
    // An unexpected success was reported above; its values are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(s.rip, c.rip) << c.label;
    EXPECT_EQ(s.rsp, c.rsp) << c.label;
    EXPECT_EQ(s.rbp, c.rbpAfter) << c.label;
    EXPECT_EQ(s.rbx, c.rbx) << c.label;
    EXPECT_EQ(s.r12, c.r12) << c.label;
    EXPECT_EQ(s.r15, c.r15) << c.label;
  }
  BBXUnwindContext cursor;
  BBXCompactUnwindResult result{};
  EXPECT_FALSE(BBXCompactUnwindComputeRegisters(&context, nullptr, &cursor));
  EXPECT_FALSE(BBXCompactUnwindComputeRegisters(&context, &result, nullptr));
}

// --- The walk through an image with a compact-unwind table ----------------------------------------

class CompactUnwindWalk : public testing::Test {
 protected:
  // The folder and the path string are static, so they last as long as the process-wide context
  // set up from them.
  static void SetUpTestSuite() {
    static zorvel::test::TempDir folder("bbx-compact-unwind");
    static const std::string report = folder.path().string();
    BBXContextInitData init;
    init.reportPath = report.c_str();
    ASSERT_TRUE(BBXContextInitialize(&init));
  }

  // Puts `node` in a free slot of the image table the walk reads; answers the slot.
  static std::size_t track(const BBXBinaryImageNode& node) {
    // The image table lives in the writable context that SetUpTestSuite set up.
    BBXBinaryImageTable& table = bbx_detail::gWritableContext.load()->binaryImages;
    for (std::size_t i = 0; i < kBBXBinaryImageSlots; ++i) {
      std::uintptr_t expected = 0;
      // A slot is claimed by swapping in the base address only where the claim is 0, so a slot
      // held by a loaded image is never overwritten.
      if (!table.claimed[i].compare_exchange_strong(expected, node.baseAddress)) continue;
      table.nodes[i] = node;
      return i;
    }
    ADD_FAILURE() << "no free image slot";
    return 0;
  }

  static void untrack(std::size_t slot) {
    BBXBinaryImageTable& table = bbx_detail::gWritableContext.load()->binaryImages;
    // The node's base address is cleared with release order before the claim is dropped, so the
    // slot reads as empty before it can be claimed again.
    __atomic_store_n(&table.nodes[slot].baseAddress, std::uintptr_t{0}, __ATOMIC_RELEASE);
    table.claimed[slot].store(0);
  }
};

TEST_F(CompactUnwindWalk, StepsThroughTheTableThenFallsBackToTheFramePointer) {
  // The image: code at 0x1000 to 0x1300, its table at 0x2000. Functions: 0x1000 frameless (one
  // word: the return address), 0x1100 frame-based, 0x1200 with a DWARF encoding whose FDE is not
  // there; 0x1300 to 0x1400 lies past the table's last function.
  // Mapped on its own: static storage would lie inside this program's image.
  constexpr std::size_t kImageSize = 0x3000;
  void* mapping = mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* image = static_cast<std::uint8_t*>(mapping);
  const auto base = reinterpret_cast<std::uintptr_t>(image);
  TableContents contents;
  // Index 0 is frameless with a one-word stack (only the return address), 1 is frame-based, and 2
  // is DWARF at offset 0x10 while the node names no eh_frame.
  contents.common = {kFramelessImmediate | (1 << 16), kFrame, kDwarf | 0x10};
  Page page;
  page.firstFunction = 0x1000;
  page.entries = {{0, 0}, {0x100, 1}, {0x200, 2}};
  contents.pages = {page};
  contents.endFunction = 0x1300;
  const Bytes table = serialise(contents);
  std::memcpy(image + 0x2000, table.data(), table.size());
  BBXBinaryImageNode node{};
  node.baseAddress = base;
  node.size = kImageSize;
  node.unwindInfo = base + 0x2000;
  const std::size_t slot = track(node);
  BBXBinaryImageNode found{};
  // Checks that the image lookup finds this node, with its table address, before any walk relies
  // on it.
  ASSERT_TRUE(BBXBinaryImageSafeFindImageForAddress(base + 0x1010, &found));
  ASSERT_EQ(found.unwindInfo, node.unwindInfo);

  alignas(16) static std::uint64_t stack[16];
  const auto at = [](int word) { return reinterpret_cast<std::uint64_t>(&stack[word]); };
  struct Case {
    const char* label;
    std::uint32_t pcOffset;
    std::vector<std::uintptr_t> expected;
  };
  // The walk reads rbp at(4): stack[5] gives this pc, and stack[4] = 0 ends the walk after it.
  const std::uintptr_t outside = 0x20000;  // in no image: the frame pointer takes over
  const Case cases[] = {
      {"frameless, then frame-based, then out of the image", 0x1010, {base + 0x1010, base + 0x1105, outside}},
      {"frame-based first", 0x1104, {base + 0x1104, outside}},
      {"no FDE behind the DWARF encoding: the frame pointer", 0x1204, {base + 0x1204, outside}},
      {"past the table's last function: the frame pointer", 0x1304, {base + 0x1304, outside}},
  };
  for (const Case& c : cases) {
    // The stack is reset for every case.
    std::memset(stack, 0, sizeof stack);
    stack[1] = base + 0x1105;  // the frameless function's return address
    stack[4] = 0;              // the frame-based function's saved rbp: the outermost frame
    stack[5] = outside;
    BBXMachineContext registers{};
    registers.threadState.rip = base + c.pcOffset;
    // Only the frameless start needs rsp on the return address word.
    registers.threadState.rsp = c.pcOffset == 0x1010 ? at(1) : at(2);
    registers.threadState.rbp = at(4);
    BBXUnwindContext cursor;
    ASSERT_TRUE(BBXUnwindInit(&cursor, &registers, false));
    std::vector<std::uintptr_t> pcs;
    while (BBXUnwindNextFrame(&cursor) && pcs.size() < 10) pcs.push_back(BBXUnwindGetPC(&cursor));
    EXPECT_EQ(pcs, c.expected) << c.label;
  }
  untrack(slot);
  munmap(mapping, kImageSize);
}

}  // namespace
