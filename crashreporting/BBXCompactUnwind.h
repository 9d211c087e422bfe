#pragma once

// The platform linker's compact-unwind tables ("__unwind_info", version 1) for x86-64: finding a
// function's 32-bit encoding for a pc, and computing the caller's registers from it.
//
// Layout read: the 28-byte header (version, common encodings, personalities, first-level index);
// first-level entries of 12 bytes (function offset, second-level page offset, LSDA index offset),
// the last one a sentinel that only ends the previous range; second-level pages of the regular
// kind (2: pairs of function offset and encoding) and of the compressed kind (3: 32-bit entries,
// a 24-bit function offset from the first-level entry's and an 8-bit index into the common
// encodings, then into the page's own). Encodings: frame-based (rbp chain, the saved registers
// below rbp), frameless with an immediate or an indirect stack size (the saved registers below
// the return address, in the order the 10-bit permutation gives), and the DWARF mode (the offset
// of the function's FDE in the image's .eh_frame, run by BBXDwarf.h). Personality and LSDA are not
// looked up: the walk needs neither. On Linux no image carries such a table
// (BBXBinaryImageNode::unwindInfo is 0), so real walks never come here.
//
// Safety: the table's bytes are read through the checked read, only inside the section's bounds
// given to BBXCompactUnwindInit; every offset and count is checked against them before it is used.
// Stack words are read through the cursor's reader. A step must move the stack pointer outwards.
// Malformed tables and encodings end with false (the reason in "sdk.log"), never with a fault or
// a loop.
//
// Threads: the context lives on the recording thread's stack; async-signal-safe (no allocation,
// no lock).

#include <cstddef>
#include <cstdint>

#include "crashreporting/BBXDwarf.h"

struct BBXUnwindContext;

inline constexpr std::uint32_t kBBXCompactUnwindVersion = 1;

// Encoding fields (x86-64).
inline constexpr std::uint32_t kBBXCompactUnwindModeMask = 0x0F000000;
inline constexpr std::uint32_t kBBXCompactUnwindModeFrame = 0x01000000;
inline constexpr std::uint32_t kBBXCompactUnwindModeFramelessImmediate = 0x02000000;
inline constexpr std::uint32_t kBBXCompactUnwindModeFramelessIndirect = 0x03000000;
inline constexpr std::uint32_t kBBXCompactUnwindModeDwarf = 0x04000000;

// Second-level page kinds.
inline constexpr std::uint32_t kBBXCompactUnwindRegularPage = 2;
inline constexpr std::uint32_t kBBXCompactUnwindCompressedPage = 3;

// The section's header, as stored.
struct BBXCompactUnwindHeader {
  std::uint32_t version;
  std::uint32_t commonEncodingsArraySectionOffset;
  std::uint32_t commonEncodingsArrayCount;
  std::uint32_t personalityArraySectionOffset;
  std::uint32_t personalityArrayCount;
  std::uint32_t indexSectionOffset;
  std::uint32_t indexCount;
};
static_assert(sizeof(BBXCompactUnwindHeader) == 28);

// One image's table and the last first-level match.
struct BBXCompactUnwindContext {
  std::uintptr_t unwindInfo;   // the section's address
  std::uintptr_t ehFrame;      // the image's .eh_frame (for the DWARF mode), or 0
  std::uintptr_t loadAddress;  // the image's header: function offsets are relative to it
  BBXCompactUnwindHeader header;
  std::uint32_t secondLevelPageOffset;
  std::uint32_t lsdaIndexOffset;
  std::uint32_t functionOffset;      // of the matched first-level entry
  std::uint32_t nextFunctionOffset;  // of the entry after it
  std::uintptr_t unwindInfoEnd;      // reads of the table stay below
  BBXDwarfBounds ehFrameBounds;      // where .eh_frame records may be read directly
};

// One lookup's outcome.
struct BBXCompactUnwindResult {
  std::uint32_t encoding;
  std::uintptr_t functionStart;
  std::uintptr_t functionEnd;
  std::uintptr_t lsda;         // always 0 (not looked up)
  std::uintptr_t personality;  // always 0 (not looked up)
};

// Reads and checks the header of the table at [unwindInfo, unwindInfo + unwindInfoSize). False
// for a null context, an absent table or load address, a table shorter than its header, an
// unreadable one, or a version other than 1.
[[nodiscard]] bool BBXCompactUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t unwindInfo,
                                        std::size_t unwindInfoSize, std::uintptr_t ehFrame,
                                        BBXDwarfBounds ehFrameBounds, std::uintptr_t loadAddress);

// The encoding and function range for `pc` (a precise pc, or a return address minus one). False
// when the table has no entry for it, the entry's encoding is 0, or the table is malformed.
// `reader` (optional) caches the table's reads.
[[nodiscard]] bool BBXCompactUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc,
                                          BBXCompactUnwindResult* result, BBXMemoryReader* reader = nullptr);

// Steps the cursor one frame outwards with the encoding found for the cursor's pc (its pc minus
// one when the pc is a return address). False, with the cursor untouched, when there is no entry
// or the encoding cannot be applied.
[[nodiscard]] bool BBXCompactUnwindLookupAndCompute(BBXCompactUnwindContext* context, BBXUnwindContext* cursor);

// Applies `result`'s encoding to the cursor's registers: rip, rsp, rbp and the saved registers
// the encoding names (rbx, r12 to r15) become the caller's. False, with the cursor untouched, for
// an unsupported mode, a malformed encoding, an unreadable stack word, a pc below 4,096 or a stack
// pointer that does not move outwards.
[[nodiscard]] bool BBXCompactUnwindComputeRegisters(const BBXCompactUnwindContext* context,
                                                    const BBXCompactUnwindResult* result, BBXUnwindContext* cursor);

// The frameless encodings' parts. The stack size includes the return address.
[[nodiscard]] bool BBXCompactUnwindComputeStackSize(std::uint32_t encoding, std::uintptr_t functionStart,
                                                    BBXMemoryReader* reader, std::uint64_t* stackSize);
// The 10-bit permutation of `count` (1 to 6) saved registers into indexes among the unused ones.
[[nodiscard]] bool BBXCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count,
                                                         std::uint32_t* indexes);
// The indexes as register numbers 1 to 6 (rbx, r12, r13, r14, r15, rbp), in the order saved.
[[nodiscard]] bool BBXCompactUnwindRemapRegisters(const std::uint32_t* indexes, std::uint32_t count,
                                                  std::uint32_t* registers);
