/*
 * Finds a pc's entry in a compact unwind table and restores the caller's x86-64 registers from it.
 * BBXCompactUnwindInit records the table's bounds and checks its version. BBXCompactUnwindLookup
 * walks the first-level index and stores the chosen page and function offsets in the context; the
 * page lookups then read those offsets to get the function's range and encoding.
 * BBXCompactUnwindComputeRegisters decodes the encoding's mode: frame-based, frameless, or a
 * reference into .eh_frame for the DWARF unwinder. Table reads are bounds-checked by readTable and
 * other reads go through the cursor's memory reader, so damaged input ends in false with a log
 * line.
 */
#include "crashreporting/BBXCompactUnwind.h"

#include <cstring>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "crashreporting/BBXUnwind.h"

namespace {

// A first-level index entry is three 32-bit words: function offset, second-level page offset and
// LSDA index offset.
constexpr std::uint64_t kFirstLevelEntrySize = 12;
// A regular-page entry is two 32-bit words: function offset and encoding.
constexpr std::uint64_t kRegularEntrySize = 8;
// The encodings have room for at most six saved callee-saved registers.
constexpr std::uint32_t kMaxSavedRegisters = 6;
constexpr std::uint32_t kRegisterRBP = 6;

// Values below kBBXSmallestValidPointer count as absent, for table addresses and computed pcs
// alike.
bool valid(std::uint64_t value) { return value >= kBBXSmallestValidPointer; }

// Reads `length` bytes at `offset` into the table, only when they lie wholly inside it.
bool readTable(const BBXCompactUnwindContext* context, std::uint64_t offset, void* out, std::size_t length,
               BBXMemoryReader* reader) {
  // Both tests avoid overflow in offset + length. With a 0x100-byte table, offset 0xFC and length
  // 8 fail because 8 > 0x100 - 0xFC = 4.
  const std::uint64_t size = context->unwindInfoEnd - context->unwindInfo;
  if (offset > size || length > size - offset) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unwind info offset %llx is outside the section\n",
                static_cast<unsigned long long>(offset));
    return false;
  }
  if (!BBXMemoryReaderRead(reader, context->unwindInfo + offset, out, length)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  return true;
}

template <typename T>
bool readTableValue(const BBXCompactUnwindContext* context, std::uint64_t offset, T* out, BBXMemoryReader* reader) {
  return readTable(context, offset, out, sizeof *out, reader);
}

bool readStackWord(BBXMemoryReader* reader, std::uint64_t address, std::uint64_t* out) {
  if (!BBXMemoryReaderRead(reader, address, out, sizeof *out)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                reinterpret_cast<void*>(address));
    return false;
  }
  return true;
}

// The register a compact-unwind register number (1 to 6) names.
std::uint64_t* compactRegister(BBXThreadState* registers, std::uint32_t number) {
  // Numbers 0 and 7 name no register and give null. frameBased treats null as a broken encoding;
  // frameless only passes the numbers 1 to 6 produced by the remapping.
  switch (number) {
    case 1:
      return &registers->rbx;
    case 2:
      return &registers->r12;
    case 3:
      return &registers->r13;
    case 4:
      return &registers->r14;
    case 5:
      return &registers->r15;
    case kRegisterRBP:
      return &registers->rbp;
    default:
      return nullptr;
  }
}

// The last entry of a sorted array of `count` entries whose key is at or below `target`; false
// when the first key is already above it. `key` answers false for an unreadable entry.
template <typename Key>
bool searchLastAtOrBelow(std::uint32_t count, std::uint32_t target, Key key, std::uint32_t* found) {
  std::uint32_t low = 0, high = count;  // the answer lies in [low - 1, high)
  // Invariant: every key before `low` is at or below the target, and every key from `high` on is
  // above it. With keys 0x100, 0x200 and 0x300 and target 0x250, middle 1 moves low to 2, middle 2
  // moves high to 2, and the answer is index 1.
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    std::uint32_t value = 0;
    // An unreadable key ends the search as not found instead of guessing a side.
    if (!key(middle, &value)) return false;
    if (value <= target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) return false;
  *found = low - 1;
  return true;
}

bool lookupCompressedPage(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result,
                          BBXMemoryReader* reader) {
  const std::uint64_t page = context->secondLevelPageOffset;
  std::uint16_t fields[4] = {};  // entry offset, entry count, encodings offset, encodings count
  // After the 4-byte kind, the page header holds four 16-bit fields, each an offset or count
  // relative to the page start.
  if (!readTable(context, page + 4, fields, sizeof fields, reader)) return false;
  const std::uint64_t entries = page + fields[0];
  const std::uint32_t entryCount = fields[1];
  // Compressed entries store offsets from the first-level entry's function, not from the load
  // address.
  const std::uint64_t base = context->loadAddress + context->functionOffset;
  if (pc < base) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: PC is invalid\n");
    return false;
  }
  const std::uint64_t target = pc - base;  // below 2^32: the first level matched the pc
  std::uint32_t index = 0;
  // Each compressed entry packs the function offset in its low 24 bits and the encoding index in
  // its high 8; 0x02000040 means offset 0x40 and encoding index 2.
  const auto entryOffset = [&](std::uint32_t at, std::uint32_t* value) {
    std::uint32_t entry = 0;
    if (!readTableValue(context, entries + 4ull * at, &entry, reader)) return false;
    *value = entry & 0x00FFFFFF;
    return true;
  };
  if (!searchLastAtOrBelow(entryCount, static_cast<std::uint32_t>(target), entryOffset, &index)) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Unable to find PC in second level\n");
    return false;
  }
  std::uint32_t entry = 0;
  if (!readTableValue(context, entries + 4ull * index, &entry, reader)) return false;
  result->functionStart = base + (entry & 0x00FFFFFF);
  // A function ends where the next entry begins; the page's last entry ends at the next
  // first-level entry's function.
  if (index + 1 < entryCount) {
    std::uint32_t next = 0;
    if (!entryOffset(index + 1, &next)) return false;
    result->functionEnd = base + next;
  } else {
    result->functionEnd = context->loadAddress + context->nextFunctionOffset;
  }
  const std::uint32_t encodingIndex = entry >> 24;
  const std::uint32_t commonCount = context->header.commonEncodingsArrayCount;
  // Indexes below the table-wide common count select the shared encodings array, and higher ones
  // select the page's own array. For example, with 3 common encodings, index 5 is the page's entry
  // 2.
  if (encodingIndex < commonCount) {
    const std::uint64_t at = context->header.commonEncodingsArraySectionOffset + 4ull * encodingIndex;
    if (!readTableValue(context, at, &result->encoding, reader)) return false;
  } else if (encodingIndex - commonCount < fields[3]) {
    const std::uint64_t at = page + fields[2] + 4ull * (encodingIndex - commonCount);
    if (!readTableValue(context, at, &result->encoding, reader)) return false;
  } else {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: encoding index %u out of range\n", encodingIndex);
    return false;
  }
  return true;
}

bool lookupRegularPage(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result,
                       BBXMemoryReader* reader) {
  const std::uint64_t page = context->secondLevelPageOffset;
  std::uint16_t fields[2] = {};  // entry offset, entry count
  if (!readTable(context, page + 4, fields, sizeof fields, reader)) return false;
  const std::uint64_t entries = page + fields[0];
  const std::uint32_t entryCount = fields[1];
  // Regular entries store offsets from the load address itself.
  const std::uint64_t target = pc - context->loadAddress;  // below 2^32: the first level matched it
  std::uint32_t index = 0;
  const auto functionOffset = [&](std::uint32_t at, std::uint32_t* value) {
    return readTableValue(context, entries + kRegularEntrySize * at, value, reader);
  };
  if (!searchLastAtOrBelow(entryCount, static_cast<std::uint32_t>(target), functionOffset, &index)) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Unable to find PC in second level\n");
    return false;
  }
  std::uint32_t entry[2] = {};  // function offset, encoding
  // The whole entry is read again so the encoding comes from the same entry as the matched
  // function offset.
  if (!readTable(context, entries + kRegularEntrySize * index, entry, sizeof entry, reader)) return false;
  result->functionStart = context->loadAddress + entry[0];
  result->encoding = entry[1];
  if (index + 1 < entryCount) {
    std::uint32_t next = 0;
    if (!functionOffset(index + 1, &next)) return false;
    result->functionEnd = context->loadAddress + next;
  } else {
    result->functionEnd = context->loadAddress + context->nextFunctionOffset;
  }
  return true;
}

// rbp points at the caller's saved rbp, with the return address in the next word above it.
bool frameBased(std::uint32_t encoding, BBXThreadState* s, BBXMemoryReader* reader) {
  std::uint64_t frame[2] = {};  // saved rbp, return address
  if (!BBXMemoryReaderRead(reader, s->rbp, frame, sizeof frame)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                reinterpret_cast<void*>(s->rbp));
    return false;
  }
  // The saved registers lie `offset` words below rbp, one 3-bit register number per slot.
  const std::uint32_t offset = (encoding >> 16) & 0xFF;
  // Fifteen bits hold five 3-bit register numbers, slot 0 at the lowest address. With offset 2 and
  // slots holding rbx then r12, rbx is read at rbp - 16 and r12 at rbp - 8.
  const std::uint32_t saved = encoding & 0x7FFF;
  std::uint64_t at = s->rbp - 8ull * offset;
  // Works on a copy, so a failed read leaves the caller's state untouched.
  BBXThreadState caller = *s;
  for (int slot = 0; slot < 5; ++slot, at += 8) {
    const std::uint32_t number = (saved >> (3 * slot)) & 7;
    if (number == 0) continue;
    // A slot naming rbp (6) or the unused number 7 is rejected, since rbp comes from the frame
    // itself.
    std::uint64_t* target = number == kRegisterRBP ? nullptr : compactRegister(&caller, number);
    if (!target) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid saved register %u in encoding %x\n", number,
                  encoding);
      return false;
    }
    if (!readStackWord(reader, at, target)) return false;
  }
  caller.rip = frame[1];
  caller.rbp = frame[0];
  // The caller's stack pointer lies just above the saved rbp and the return address.
  caller.rsp = s->rbp + 16;
  *s = caller;
  return true;
}

bool frameless(std::uint32_t encoding, std::uintptr_t functionStart, BBXThreadState* s, BBXMemoryReader* reader) {
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Frameless unwind encountered with encoding %x\n", encoding);
  std::uint64_t stackSize = 0;
  if (!BBXCompactUnwindComputeStackSize(encoding, functionStart, reader, &stackSize)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to compute stack size for encoding %x\n", encoding);
    return false;
  }
  // Bits 10 to 12 hold how many registers were saved, and bits 0 to 9 their permutation.
  const std::uint32_t count = (encoding >> 10) & 7;
  std::uint32_t indexes[kMaxSavedRegisters] = {};
  std::uint32_t numbers[kMaxSavedRegisters] = {};
  if (count > 0) {
    if (!BBXCompactUnwindDecompressPermutation(encoding & 0x3FF, count, indexes)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to decompress registers %x\n", encoding);
      return false;
    }
    if (!BBXCompactUnwindRemapRegisters(indexes, count, numbers)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to remap registers %x\n", encoding);
      return false;
    }
  }
  // The frame holds, from the top: the return address, then the saved registers below it.
  if (stackSize < 8ull * (count + 1)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: stack size %llu too small for encoding %x\n",
                static_cast<unsigned long long>(stackSize), encoding);
    return false;
  }
  BBXThreadState caller = *s;
  // Example: with rsp 0x1000, a stack size of 32 and two registers, the registers are read at
  // 0x1008 and 0x1010 and the return address at 0x1018, and the caller's rsp becomes 0x1020.
  std::uint64_t at = s->rsp + stackSize - 8 - 8ull * count;
  for (std::uint32_t i = 0; i < count; ++i, at += 8) {
    if (!readStackWord(reader, at, compactRegister(&caller, numbers[i]))) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to restore registers\n");
      return false;
    }
  }
  std::uint64_t returnAddress = 0;
  if (!readStackWord(reader, at, &returnAddress)) return false;
  // A return address below the smallest valid pointer means the frame was misread.
  if (!valid(returnAddress)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: computed PC is invalid\n");
    return false;
  }
  caller.rip = returnAddress;
  caller.rsp = at + 8;
  *s = caller;
  return true;
}

bool dwarf(const BBXCompactUnwindContext* context, std::uint32_t encoding, std::uintptr_t pc,
           BBXUnwindContext* cursor) {
  // The low 24 bits are the FDE's offset inside .eh_frame; the resulting address must fall within
  // the section's bounds before it is parsed.
  const std::uint64_t offset = encoding & 0x00FFFFFF;
  BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Trying to read dwarf data with offset %lx\n",
              static_cast<unsigned long>(offset));
  const BBXDwarfBounds bounds = context->ehFrameBounds;
  const std::uint64_t address = context->ehFrame + offset;
  if (!valid(context->ehFrame) || address < bounds.start || address >= bounds.end) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to init FDE\n");
    return false;
  }
  BBXDwarfFDERecord fde;
  BBXDwarfCIERecord cie;
  if (!BBXDwarfParseFDERecord(&fde, true, &cie, reinterpret_cast<const std::uint8_t*>(address), bounds)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to init FDE\n");
    return false;
  }
  // The FDE must cover the pc, otherwise the encoding pointed at another function's record.
  if (pc < fde.pcStart || pc - fde.pcStart >= fde.pcRange) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] The FDE does not cover pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  // The DWARF unwinder writes straight into the cursor, so this mode returns without the rip and
  // rsp checks the other modes get.
  if (!BBXDwarfUnwindComputeRegisters(&fde, &cie, bounds, pc, &cursor->registers.threadState, &cursor->reader)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
    return false;
  }
  // The caller of a signal trampoline was interrupted, not calling: its pc is precise.
  cursor->pcIsReturnAddress = !cie.signalFrame;
  return true;
}

std::uintptr_t lookupPC(const BBXUnwindContext* cursor) {
  const std::uintptr_t pc = cursor->registers.threadState.rip;
  // A return address points just after the call; subtracting 1 keeps the lookup inside the calling
  // function even when the call is its last instruction.
  return cursor->pcIsReturnAddress ? pc - 1 : pc;
}

}  // namespace

bool BBXCompactUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t unwindInfo, std::size_t unwindInfoSize,
                          std::uintptr_t ehFrame, BBXDwarfBounds ehFrameBounds, std::uintptr_t loadAddress) {
  if (BBXPointerIsAbsent(context)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid context passed to compact unwind init");
    return false;
  }
  // Zeroing first means every field not set below, including the lookup offsets, starts at 0, and
  // an early failure leaves unwindInfo at 0, which BBXCompactUnwindLookup rejects.
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  if (!valid(unwindInfo) || unwindInfoSize > UINTPTR_MAX - unwindInfo) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (!valid(loadAddress)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid load address passed to compact unwind init");
    return false;
  }
  context->unwindInfo = unwindInfo;
  context->unwindInfoEnd = unwindInfo + unwindInfoSize;
  context->ehFrame = ehFrame;
  context->ehFrameBounds = ehFrameBounds;
  context->loadAddress = loadAddress;
  // The header is read through readTable with no memory reader.
  if (!readTable(context, 0, &context->header, sizeof context->header, nullptr)) {
    // A header that cannot be read or has the wrong version also resets unwindInfo, so later
    // lookups refuse this context.
    context->unwindInfo = 0;
    return false;
  }
  if (context->header.version != kBBXCompactUnwindVersion) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: bad unwind_info structure version (%d != %d)\n",
                static_cast<int>(context->header.version), static_cast<int>(kBBXCompactUnwindVersion));
    context->unwindInfo = 0;
    return false;
  }
  return true;
}

bool BBXCompactUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result,
                            BBXMemoryReader* reader) {
  if (BBXPointerIsAbsent(context) || BBXPointerIsAbsent(result) || !valid(context->unwindInfo)) return false;
  // The result is zeroed even when the lookup then fails.
  std::memset(static_cast<void*>(result), 0, sizeof *result);
  // A pc below the load address belongs to no function in this table.
  if (pc < context->loadAddress) return false;
  const std::uint64_t pcOffset = pc - context->loadAddress;

  // First level: the entry whose range [function offset, next entry's) holds the pc; the last
  // entry only ends the one before it.
  const BBXCompactUnwindHeader& header = context->header;
  const std::uint64_t index = header.indexSectionOffset;
  const std::uint64_t size = context->unwindInfoEnd - context->unwindInfo;
  // Dividing the remaining bytes by the entry size bounds the count without a multiplication that
  // could overflow.
  if (index > size || header.indexCount > (size - index) / kFirstLevelEntrySize) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: first-level index (%u entries at %u) is outside the section\n",
                header.indexCount, header.indexSectionOffset);
    return false;
  }
  bool matched = false;
  std::uint32_t entry[3] = {};  // function offset, second-level page offset, LSDA index offset
  // The pc is matched against consecutive pairs of entries, so at least two are needed. The first
  // is read here, and each loop step slides the pair along by one.
  if (header.indexCount >= 2 && !readTable(context, index, entry, sizeof entry, reader)) return false;
  for (std::uint32_t i = 0; i + 1 < header.indexCount; ++i) {
    std::uint32_t next[3] = {};
    if (!readTable(context, index + kFirstLevelEntrySize * (i + 1), next, sizeof next, reader)) return false;
    // With function offsets 0x0, 0x4000 and 0x9000 and a pcOffset of 0x5000, the second pair
    // matches, and the page and offsets of the entry at 0x4000 are kept.
    if (entry[0] <= pcOffset && pcOffset < next[0]) {
      context->secondLevelPageOffset = entry[1];
      context->lsdaIndexOffset = entry[2];
      context->functionOffset = entry[0];
      context->nextFunctionOffset = next[0];
      matched = true;
      break;
    }
    std::memcpy(entry, next, sizeof entry);
  }
  if (!matched) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to find pc in first level\n");
    return false;
  }
  BBX_SDK_LOG(kBBXLogLevelDebug, "DEBUG [%s:%d] Found first level (second => %u)\n", context->secondLevelPageOffset);

  // Second level, by the page's kind.
  std::uint32_t kind = 0;
  // A page offset of 0 names no second-level page.
  if (context->secondLevelPageOffset == 0 || !readTableValue(context, context->secondLevelPageOffset, &kind, reader)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: second-level page at %u is outside the section\n",
                context->secondLevelPageOffset);
    return false;
  }
  bool found = false;
  if (kind == kBBXCompactUnwindCompressedPage) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Found a second level compressed header\n");
    found = lookupCompressedPage(context, pc, result, reader);
  } else if (kind == kBBXCompactUnwindRegularPage) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Found a second level regular header\n");
    found = lookupRegularPage(context, pc, result, reader);
  } else {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unrecognized header kind - unable to continue\n");
    return false;
  }
  if (!found) return false;
  // The range check catches a page whose entries do not actually cover the pc.
  if (pc < result->functionStart || pc >= result->functionEnd) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] PC does not match computed function range\n");
    return false;
  }
  // An encoding of 0 means the function carries no unwind information.
  if (result->encoding == 0) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Entry has has no unwind info\n");
    return false;
  }
  return true;
}

bool BBXCompactUnwindComputeStackSize(std::uint32_t encoding, std::uintptr_t functionStart, BBXMemoryReader* reader,
                                      std::uint64_t* stackSize) {
  if (!stackSize) return false;
  // Bits 16 to 23 give the stack size in words for the immediate mode, or the offset of the 32-bit
  // immediate inside the function for the indirect mode.
  const std::uint32_t size = (encoding >> 16) & 0xFF;
  switch (encoding & kBBXCompactUnwindModeMask) {
    case kBBXCompactUnwindModeFramelessImmediate:
      *stackSize = 8ull * size;
      return true;
    case kBBXCompactUnwindModeFramelessIndirect: {
      // `size` is where the function's stack-adjusting instruction keeps its 32-bit immediate.
      std::uint32_t immediate = 0;
      if (!BBXMemoryReaderRead(reader, functionStart + size, &immediate, sizeof immediate)) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to read subl value\n");
        return false;
      }
      *stackSize = immediate + 8ull * ((encoding >> 13) & 7);
      return true;
    }
    default:
      return false;
  }
}

bool BBXCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count, std::uint32_t* indexes) {
  if (!indexes) return false;
  // Each position's index among the registers still unused, in a mixed radix: the first of n
  // saved registers has 6 choices, the next 5, and so on.
  static constexpr std::uint32_t kFactors[7][6] = {
      {}, {1}, {5, 1}, {20, 4, 1}, {60, 12, 3, 1}, {120, 24, 6, 2, 1}, {120, 24, 6, 2, 1, 1},
  };
  if (count == 0 || count > kMaxSavedRegisters) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unhandled number of register permutations for encoding %x\n",
                permutation);
    return false;
  }
  // Worked through for three registers, with factors 20, 4 and 1: permutation 27 gives 27/20 = 1
  // (7 left), 7/4 = 1 (3 left) and 3/1 = 3, so the indexes are 1, 1 and 3.
  for (std::uint32_t i = 0; i < count; ++i) {
    indexes[i] = permutation / kFactors[count][i];
    permutation -= indexes[i] * kFactors[count][i];
  }
  if (count == kMaxSavedRegisters) indexes[5] = 0;  // the last one has no choice left
  return true;
}

bool BBXCompactUnwindRemapRegisters(const std::uint32_t* indexes, std::uint32_t count, std::uint32_t* registers) {
  if (!indexes || !registers || count == 0 || count > kMaxSavedRegisters) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid register number count %d\n", static_cast<int>(count));
    return false;
  }
  // Each index counts among the register numbers 1 to 6 not yet taken. Indexes 1, 1 and 3 give 2,
  // then 3 (1 is still free, 2 is taken), then 6 (free are 1, 4, 5 and 6): that is, r12, r13 and
  // rbp.
  bool used[kMaxSavedRegisters + 1] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t unused = 0;
    registers[i] = 0;
    for (std::uint32_t number = 1; number <= kMaxSavedRegisters; ++number) {
      if (used[number]) continue;
      if (unused == indexes[i]) {
        registers[i] = number;
        used[number] = true;
        break;
      }
      ++unused;
    }
    // An index past the free numbers leaves 0 and fails the remap.
    if (registers[i] == 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: register index %u out of range\n", indexes[i]);
      return false;
    }
  }
  return true;
}

bool BBXCompactUnwindComputeRegisters(const BBXCompactUnwindContext* context, const BBXCompactUnwindResult* result,
                                      BBXUnwindContext* cursor) {
  if (BBXPointerIsAbsent(context) || BBXPointerIsAbsent(result) || BBXPointerIsAbsent(cursor)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] invalid inputs\n");
    return false;
  }
  const std::uint32_t encoding = result->encoding;
  BBX_SDK_LOG(kBBXLogLevelDebug, "DEBUG [%s:%d] Computing registers for encoding %x\n", encoding);
  // Works on a copy; the cursor changes only when the new state passes the checks below.
  BBXThreadState registers = cursor->registers.threadState;
  // Kept to check afterwards that the stack pointer moved outwards.
  const std::uint64_t sp = registers.rsp;
  switch (encoding & kBBXCompactUnwindModeMask) {
    case kBBXCompactUnwindModeFrame:
      if (!frameBased(encoding, &registers, &cursor->reader)) return false;
      break;
    case kBBXCompactUnwindModeFramelessImmediate:
    case kBBXCompactUnwindModeFramelessIndirect:
      if (!frameless(encoding, result->functionStart, &registers, &cursor->reader)) return false;
      break;
    case kBBXCompactUnwindModeDwarf:
      return dwarf(context, encoding, lookupPC(cursor), cursor);
    default:
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Invalid encoding %x\n", encoding);
      return false;
  }
  if (!valid(registers.rip)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: computed PC is invalid\n");
    return false;
  }
  // Requiring rsp to grow keeps a stack walk from looping on the same frame or stepping into an
  // inner one.
  if (registers.rsp <= sp) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: stack pointer does not move outwards\n");
    return false;
  }
  cursor->registers.threadState = registers;
  // The new pc is a return address, so the next lookup subtracts 1 from it.
  cursor->pcIsReturnAddress = true;
  return true;
}

bool BBXCompactUnwindLookupAndCompute(BBXCompactUnwindContext* context, BBXUnwindContext* cursor) {
  if (BBXPointerIsAbsent(context) || BBXPointerIsAbsent(cursor)) return false;
  const std::uintptr_t pc = lookupPC(cursor);
  BBXCompactUnwindResult result;
  if (!BBXCompactUnwindLookup(context, pc, &result, &cursor->reader)) {
    // A pc below the load address was never this table's, so its failure is not logged.
    if (pc >= context->loadAddress) {
      BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Unable to lookup compact unwind for pc %p\n",
                  reinterpret_cast<void*>(pc));
    }
    return false;
  }
  if (!BBXCompactUnwindComputeRegisters(context, &result, cursor)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to compute registers\n");
    return false;
  }
  return true;
}
