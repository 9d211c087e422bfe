/*
 * Unwinds one x86-64 call frame from DWARF call-frame information in a mapped eh_frame section.
 * BBXDwarfFindFDE locates the FDE that covers a pc, either by binary search in the eh_frame_hdr
 * table or by walking the records, and parses its CIE. BBXDwarfRulesForPC runs the CIE's initial
 * instructions and then the FDE's instructions up to the pc, producing a row of rules.
 * BBXDwarfApplyRules turns that row into the caller's registers, evaluating DWARF expressions
 * where needed. Every parse is confined to the caller's bounds, memory reads go through a
 * BBXMemoryReader whose one-window cache must first be set up by BBXMemoryReaderReset, and an
 * optional CIE cache lets parsed CIEs and their initial rules be reused across calls.
 */
#include "crashreporting/BBXDwarf.h"

#include <errno.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"

namespace {

// All bits set: the address parser's failure value. A real address with this value cannot be told
// apart from a failure.
constexpr std::uint64_t kInvalidAddress = ~std::uint64_t{0};
// Expression stack depth. A push onto a full stack fails the whole evaluation instead of
// overwriting anything.
constexpr int kExpressionStackSize = 100;
// Bounds the number of opcodes one expression may execute, so a backward skip or bra that loops
// forever still ends in a failure.
constexpr int kExpressionStepLimit = 10'000;

// This process's id, kept so that starting a reader makes no system call; fork() gives the child
// its own before it returns.
std::atomic<pid_t> gProcessId{getpid()};
// Runs pthread_atfork once, during static initialisation. Only its side effect matters; the
// constant itself is never read.
[[maybe_unused]] const int kForkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { gProcessId.store(getpid(), std::memory_order_relaxed); });

// A cursor over bytes that may be read directly; any read past `end` clears `ok`.
struct ByteCursor {
  // `p` is the next byte to read and `end` is one past the last readable byte. `ok` is sticky:
  // after the first short read every later has() answers false.
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool ok;

  // Written as a subtraction so that a large `n` cannot overflow a pointer sum. `p <= end` also
  // covers a cursor that was moved past `end` by hand.
  bool has(std::size_t n) const { return ok && p <= end && static_cast<std::size_t>(end - p) >= n; }
  template <typename T>
  T read() {
    T value{};
    // On a short input the value stays zero-initialised and `p` does not move.
    if (!has(sizeof value)) {
      ok = false;
      return value;
    }
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return value;
  }
  // Unsigned LEB128, seven bits per byte with the low group first. For example, e5 8e 26 gives
  // 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. At most ten bytes are taken, and bits beyond 64
  // are dropped. Running out of bytes, or a tenth byte that still has its continuation bit set,
  // clears `ok` and returns 0.
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (!has(1)) break;
      const std::uint8_t byte = *p++;
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    ok = false;
    return 0;
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (!has(1)) break;
      const std::uint8_t byte = *p++;
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        // Sign-extends from the last byte's bit 6. The single byte 7f gives 0x7f | (~0 << 7),
        // which is -1.
        if (shift + 7 < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << (shift + 7);
        return static_cast<std::int64_t>(value);
      }
    }
    ok = false;
    return 0;
  }
};

// Cursors built on this end may read up to bounds.end but never past it.
const std::uint8_t* boundsEnd(BBXDwarfBounds bounds) { return reinterpret_cast<const std::uint8_t*>(bounds.end); }

// True when all `n` bytes from `p` lie inside the bounds. Comparing the space left against `n`
// avoids overflowing `a + n`.
bool inBounds(const void* p, std::size_t n, BBXDwarfBounds bounds) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a >= bounds.start && a <= bounds.end && bounds.end - a >= n;
}

// The record at `address`: its length and where its contents (after the length) start and end.
bool recordExtent(const std::uint8_t* address, BBXDwarfBounds bounds, std::uint64_t* length,
                  const std::uint8_t** contents, const std::uint8_t** end) {
  // A 4-byte length of 0xffffffff announces a 64-bit length that follows it. A zero length is the
  // section terminator: the function returns true with *length 0 and leaves *contents and *end as
  // they were.
  if (!inBounds(address, 4, bounds)) return false;
  ByteCursor c{address, boundsEnd(bounds), true};
  std::uint64_t value = c.read<std::uint32_t>();
  if (value == 0xffffffffu) value = c.read<std::uint64_t>();
  if (!c.ok || value == 0) {
    *length = 0;
    return c.ok;
  }
  // The whole body must fit inside the bounds, so later cursors bounded by *end never leave the
  // section.
  if (!c.has(value)) return false;
  *length = value;
  *contents = c.p;
  *end = c.p + value;
  return true;
}

// The register numbering of the thread state (DWARF order).
std::uint64_t* registerSlot(BBXThreadState* s, std::uint64_t number) {
  // DWARF x86-64 numbering: 0 to 7 are rax, rdx, rcx, rbx, rsi, rdi, rbp and rsp, then r8 to r15,
  // and 16 is the return-address column stored in rip. Any higher number (vector registers, for
  // instance) has no slot, and callers treat nullptr as an unknown register.
  switch (number) {
    case 0:
      return &s->rax;
    case 1:
      return &s->rdx;
    case 2:
      return &s->rcx;
    case 3:
      return &s->rbx;
    case 4:
      return &s->rsi;
    case 5:
      return &s->rdi;
    case 6:
      return &s->rbp;
    case 7:
      return &s->rsp;
    case 8:
      return &s->r8;
    case 9:
      return &s->r9;
    case 10:
      return &s->r10;
    case 11:
      return &s->r11;
    case 12:
      return &s->r12;
    case 13:
      return &s->r13;
    case 14:
      return &s->r14;
    case 15:
      return &s->r15;
    case 16:
      return &s->rip;
    default:
      return nullptr;
  }
}

}  // namespace

// Must run before a reader's first read. It takes the process id from the cached value, so no
// system call is made, and it empties the cache so the next read refills it. A null reader is
// ignored.
void BBXMemoryReaderReset(BBXMemoryReader* reader) {
  if (!reader) return;
  reader->pid = gProcessId.load(std::memory_order_relaxed);
  reader->cacheStart = 0;
  reader->cacheLength = 0;
}

// Addresses below kBBXSmallestValidPointer, a null destination and zero lengths are refused. With
// no reader, or a request larger than the cache, the read goes straight to BBXReadMemory without
// being cached.
bool BBXMemoryReaderRead(BBXMemoryReader* reader, std::uintptr_t address, void* out, std::size_t length) {
  if (address < kBBXSmallestValidPointer || !out || length == 0) return false;
  if (!reader || length > sizeof reader->cache)
    return BBXReadMemory(reinterpret_cast<const void*>(address), out, length);
  // A hit needs the whole range [address, address + length) inside the cached window. Example:
  // with cacheStart 0x1000 and cacheLength 0x200, 8 bytes at 0x11f8 hit. 8 bytes at 0x11fc miss
  // because only 4 remain, so the window is refilled starting at 0x11fc.
  if (reader->cacheLength == 0 || address < reader->cacheStart || address - reader->cacheStart > reader->cacheLength ||
      reader->cacheLength - (address - reader->cacheStart) < length) {
    // As much as can be read from `address` on: the kernel stops at the first unreadable page.
    iovec local{reader->cache, sizeof reader->cache};
    iovec remote{reinterpret_cast<void*>(address), sizeof reader->cache};
    ssize_t got = -1;
    // Retried only when a signal interrupts the call. Any other error ends the read.
    do {
      got = process_vm_readv(reader->pid, &local, 1, &remote, 1, 0);
    } while (got < 0 && errno == EINTR);
    // A refill that came up short of `length` empties the cache so no stale window remains. A
    // short refill that still covers the request is kept, with its shorter length.
    if (got < 0 || static_cast<std::size_t>(got) < length) {
      reader->cacheLength = 0;
      return false;
    }
    reader->cacheStart = address;
    reader->cacheLength = static_cast<std::size_t>(got);
  }
  // Copies from the window whether it was already there or has just been refilled.
  std::memcpy(out, reader->cache + (address - reader->cacheStart), length);
  return true;
}

// Succeeds only for numbers that registerSlot maps and when `value` is non-null. The warning is
// logged on either failure.
bool BBXDwarfGetRegister(const BBXThreadState* registers, std::uint64_t number, std::uint64_t* value) {
  std::uint64_t* slot = registers ? registerSlot(const_cast<BBXThreadState*>(registers), number) : nullptr;
  if (!slot || !value) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized get register number %u\n",
                static_cast<std::uint32_t>(number));
    return false;
  }
  *value = *slot;
  return true;
}

// Writes through the same mapping as BBXDwarfGetRegister. An unmapped number leaves the state
// untouched.
bool BBXDwarfSetRegister(BBXThreadState* registers, std::uint64_t number, std::uint64_t value) {
  std::uint64_t* slot = registers ? registerSlot(registers, number) : nullptr;
  if (!slot) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unrecognized set register number %u\n",
                static_cast<std::uint32_t>(number));
    return false;
  }
  *slot = value;
  return true;
}

// The low nibble selects the field format: 00, 04 and 0c are 8 bytes, 01 is ULEB128, 02 and 03 are
// unsigned 2 and 4 bytes, 09 is SLEB128, and 0a and 0b are signed 2 and 4 bytes. Bits 0x70 allow
// only absolute (0x00) or relative to the field's own address (0x10). Bit 0x80 then loads the
// final value from that address. Example: encoding 0x1b with the field at 0x4000 holding -16 gives
// 0x3ff0.
std::uint64_t BBXParseAddressWithEncodingAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end,
                                                    std::uint8_t encoding) {
  if (!cursor || !*cursor || !end) return kInvalidAddress;
  // An omitted value reads as 0 and the cursor does not move.
  if (encoding == 0xff) return 0;
  const std::uint8_t* field = *cursor;
  ByteCursor c{field, end, true};
  std::uint64_t value = 0;
  switch (encoding & 0x0f) {
    case 0x00:
    case 0x04:
    case 0x0c:
      value = c.read<std::uint64_t>();
      break;
    case 0x01:
      value = c.uleb();
      break;
    case 0x02:
      value = c.read<std::uint16_t>();
      break;
    case 0x03:
      value = c.read<std::uint32_t>();
      break;
    case 0x09:
      value = static_cast<std::uint64_t>(c.sleb());
      break;
    case 0x0a:
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.read<std::int16_t>()));
      break;
    case 0x0b:
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.read<std::int32_t>()));
      break;
    default:
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unhandled: encoding 0x%x\n", static_cast<std::uint32_t>(encoding));
      return kInvalidAddress;
  }
  if (!c.ok) return kInvalidAddress;
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      value += reinterpret_cast<std::uintptr_t>(field);
      break;
    default:
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unhandled: relative encoding 0x%x\n",
                  static_cast<std::uint32_t>(encoding));
      return kInvalidAddress;
  }
  if (encoding & 0x80) {
    std::uint64_t target = 0;
    // The indirect target is read through BBXReadMemory. A target of 0 counts as a failure, the
    // same as an unreadable one.
    if (!BBXReadMemory(reinterpret_cast<const void*>(value), &target, sizeof target) || target == 0) {
      return kInvalidAddress;
    }
    value = target;
  }
  *cursor = c.p;
  return value;
}

// Record layout: length, a 4-byte CIE id, a version (1 and 3 are accepted), a NUL-terminated
// augmentation string, the code and data alignment factors, the return-address register, then
// optional augmentation data. The output is zeroed first; on a bad length it keeps length 0, which
// BBXDwarfParseFDERecord later rejects.
bool BBXDwarfParseCIERecord(BBXDwarfCIERecord* cie, const std::uint8_t* address, BBXDwarfBounds bounds) {
  if (!cie || !address) return false;
  std::memset(cie, 0, sizeof *cie);
  const std::uint8_t *contents = nullptr, *end = nullptr;
  if (!recordExtent(address, bounds, &cie->length, &contents, &end) || cie->length == 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: CIE length invalid\n");
    cie->length = 0;
    return false;
  }
  ByteCursor c{contents, end, true};
  // A nonzero id is only logged, and parsing goes on regardless.
  if (c.read<std::uint32_t>() != 0) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: CIE flag not found\n");
  cie->version = c.read<std::uint8_t>();
  if (!c.ok || (cie->version != 1 && cie->version != 3)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: CIE version %u unsupported\n",
                static_cast<std::uint32_t>(cie->version));
    return false;
  }
  // Points into the mapped record, so it stays usable only while that memory does.
  cie->augmentation = reinterpret_cast<const char*>(c.p);
  while (c.has(1) && *c.p != 0) ++c.p;
  // An augmentation string with no NUL inside the record fails the parse.
  if (!c.has(1)) return false;
  ++c.p;
  cie->codeAlignmentFactor = c.uleb();
  cie->dataAlignmentFactor = c.sleb();
  // Version 1 stores the return-address register as one byte, while version 3 uses ULEB128.
  cie->returnAddressRegister = cie->version == 3 ? c.uleb() : c.read<std::uint8_t>();
  cie->pointerEncoding = 0;  // absolute 8-byte pointers unless "R" says otherwise
  // 0xff means "omitted", the same value the address parser answers with 0.
  cie->lsdaEncoding = 0xff;
  cie->personalityEncoding = 0xff;
  if (!c.ok) return false;
  // With a leading 'z', a ULEB128 length is followed by one entry per remaining letter, in letter
  // order. 'L' and 'R' are each one encoding byte, 'S' carries no data, and 'P' is an encoding
  // byte plus a pointer. Any other letter fails the parse. Example: "zR" with data length 1 and
  // byte 0x1b makes the FDEs' pc fields 4-byte, self-relative values.
  if (cie->augmentation[0] == 'z') {
    cie->hasAugmentationData = true;
    const std::uint64_t dataLength = c.uleb();
    if (!c.has(dataLength)) return false;
    const std::uint8_t* dataEnd = c.p + dataLength;
    for (const char* a = cie->augmentation + 1; *a; ++a) {
      switch (*a) {
        case 'L':
          cie->lsdaEncoding = c.read<std::uint8_t>();
          break;
        case 'R':
          cie->pointerEncoding = c.read<std::uint8_t>();
          break;
        case 'S':
          cie->signalFrame = true;
          break;
        case 'P': {
          cie->personalityEncoding = c.read<std::uint8_t>();
          const std::uint8_t* p = c.p;
          // The personality pointer is usually indirect through the GOT; only its place matters here.
          const std::uint64_t value = BBXParseAddressWithEncodingAndAdvance(
              &p, dataEnd, static_cast<std::uint8_t>(cie->personalityEncoding & 0x7f));
          if (value == kInvalidAddress) {
            BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid start address\n");
            return false;
          }
          cie->personalityFunction = static_cast<std::uintptr_t>(value);
          c.p = p;
          break;
        }
        default:
          BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unhandled augmentation string entry %s\n", a);
          return false;
      }
      // Each entry must stay within the augmentation data that the length announced.
      if (!c.ok || c.p > dataEnd) return false;
    }
    // Any bytes the entries left unread in the data block are skipped.
    c.p = dataEnd;
  } else if (cie->augmentation[0] != '\0') {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unimplemented: augmentation string %s\n", cie->augmentation);
    return false;
  }
  // The instructions run from here to the end of the record, including any trailing padding.
  cie->instructions = {c.p, static_cast<std::uint64_t>(end - c.p)};
  return true;
}

// With `parseCIE` false, the caller supplies an already parsed `cie` (for example from the cache),
// and it is only checked here. The 4-byte CIE pointer counts back from its own position; zero
// would mark a CIE rather than an FDE.
bool BBXDwarfParseFDERecord(BBXDwarfFDERecord* fde, bool parseCIE, BBXDwarfCIERecord* cie, const std::uint8_t* address,
                            BBXDwarfBounds bounds) {
  if (!fde || !cie || !address) return false;
  std::memset(fde, 0, sizeof *fde);
  const std::uint8_t *contents = nullptr, *end = nullptr;
  if (!recordExtent(address, bounds, &fde->length, &contents, &end) || fde->length == 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: FDE has zero length\n");
    return false;
  }
  ByteCursor c{contents, end, true};
  const std::uint8_t* ciePointerField = c.p;
  fde->cieOffset = c.read<std::uint32_t>();
  if (!c.ok || fde->cieOffset == 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: CIE offset invalid\n");
    return false;
  }
  if (parseCIE) {
    // Example: a pointer field at 0x2010 holding 0x18 puts the CIE at 0x1ff8. The CIE must lie
    // inside the bounds and no later than the field.
    const auto cieAddress = reinterpret_cast<std::uintptr_t>(ciePointerField) - fde->cieOffset;
    if (cieAddress < bounds.start || cieAddress > reinterpret_cast<std::uintptr_t>(ciePointerField) ||
        !BBXDwarfParseCIERecord(cie, reinterpret_cast<const std::uint8_t*>(cieAddress), bounds)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to parse CIE record\n");
      return false;
    }
  }
  // Also rejects a caller-supplied CIE that never parsed, since its length would still be 0.
  if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: CIE invalid\n");
    return false;
  }
  const std::uint8_t* p = c.p;
  // The start address uses the CIE's full 'R' encoding.
  const std::uint64_t start = BBXParseAddressWithEncodingAndAdvance(&p, end, cie->pointerEncoding);
  if (start == kInvalidAddress) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid start address\n");
    return false;
  }
  // The range is a byte count rather than an address, so only the format nibble applies: no
  // self-relative offset and no indirection. With encoding 0x1b, a stored 0x40 gives pcRange 0x40.
  const std::uint64_t range = BBXParseAddressWithEncodingAndAdvance(&p, end, cie->pointerEncoding & 0x0f);
  if (range == kInvalidAddress) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid address range\n");
    return false;
  }
  fde->pcStart = static_cast<std::uintptr_t>(start);
  fde->pcRange = static_cast<std::uintptr_t>(range);
  c.p = p;
  // When the CIE has 'z', each FDE carries its own augmentation-data length. That data (such as an
  // LSDA pointer) is skipped whole.
  if (cie->hasAugmentationData) {
    const std::uint64_t skip = c.uleb();
    if (!c.has(skip)) return false;
    c.p += skip;
  }
  if (!c.ok) return false;
  fde->instructions = {c.p, static_cast<std::uint64_t>(end - c.p)};
  return true;
}

namespace {

// Numbers at or above kBBXDwarfRegisterCount have no rule slot, so an instruction naming one
// fails.
bool validRegister(std::uint64_t number, const char* instruction) {
  if (number < kBBXDwarfRegisterCount) return true;
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid %s register number\n", instruction);
  return false;
}

// Sets register `reg`'s rule (reg < 17) and its bit in `withRule`.
void setRule(BBXDwarfRules& rules, std::uint64_t reg, BBXDwarfSaveLocation where) {
  rules.registers[reg] = where;
  const std::uint32_t bit = 1u << reg;
  // An "unchanged" rule clears the register's bit, so BBXDwarfApplyRules skips it and the register
  // keeps its current value. Every other kind sets the bit.
  rules.withRule = where.kind == kBBXDwarfSaveUnchanged ? rules.withRule & ~bit : rules.withRule | bit;
}

// A length-prefixed block at the cursor: its start (the length) and the cursor moved past it.
const std::uint8_t* takeBlock(ByteCursor& c) {
  const std::uint8_t* block = c.p;
  const std::uint64_t length = c.uleb();
  if (!c.has(length)) {
    c.ok = false;
    return nullptr;
  }
  // The returned pointer is at the ULEB128 length, which BBXDwarfEvaluateExpression reads itself.
  c.p += length;
  return block;
}

}  // namespace

// Interprets call-frame instructions and updates *state->rules in place. `location` starts at 0
// and advances in units of the CIE's code alignment factor. The DW_CFA_restore forms reset a
// register to its rule in `initial`, or to a zeroed rule when `initial` is null. Remember and
// restore state use state's stack, which the caller must zero first. Empty instructions succeed
// without changing anything.
bool BBXDwarfInstructionsEnumerate(BBXDwarfInstructions instructions, const BBXDwarfCIERecord* cie,
                                   BBXDwarfState* state, std::uint64_t pcOffset, const BBXDwarfRules* initial,
                                   BBXDwarfBounds bounds) {
  if (!cie || !state || !state->rules || (!instructions.start && instructions.length != 0)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: inputs invalid\n");
    return false;
  }
  if (instructions.length == 0) return true;
  if (!inBounds(instructions.start, instructions.length, bounds)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: inputs invalid\n");
    return false;
  }
  ByteCursor c{instructions.start, instructions.start + instructions.length, true};
  std::uint64_t location = 0;
  BBXDwarfRules& rules = *state->rules;
  auto advance = [&](std::uint64_t delta) { location += delta * cie->codeAlignmentFactor; };
  auto fail = [](std::uint8_t opcode) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Failed to execute dwarf instruction 0x%x\n",
                static_cast<std::uint32_t>(opcode));
    return false;
  };
  // Stops once an advance moves the location past pcOffset. Example: code alignment 1, pcOffset 4.
  // After advance 1 and advance 3 the location is 4, so the following instructions still apply. A
  // further advance 2 moves it to 6 and stops the loop. A pcOffset of ~0 runs everything.
  while (c.has(1) && location <= pcOffset) {
    const std::uint8_t opcode = c.read<std::uint8_t>();
    // The top two bits select the three primary opcodes, which carry their operand (a delta or a
    // register) in the low six bits.
    const std::uint8_t high = opcode & 0xc0, low = opcode & 0x3f;
    if (high == 0x40) {  // DW_CFA_advance_loc
      advance(low);
      continue;
    }
    if (high == 0x80) {  // DW_CFA_offset
      // The stored offset is scaled by the data alignment factor. With factor -8 and operand 2,
      // the register is saved at CFA-16.
      const std::int64_t offset = static_cast<std::int64_t>(c.uleb()) * cie->dataAlignmentFactor;
      if (!c.ok || !validRegister(low, "DW_CFA_offset")) return fail(opcode);
      setRule(rules, low, {kBBXDwarfSaveAtCFAOffset, offset, nullptr});
      continue;
    }
    if (high == 0xc0) {  // DW_CFA_restore
      if (!validRegister(low, "DW_CFA_restore")) return fail(opcode);
      // Returns the register to the rule the CIE set up.
      setRule(rules, low, initial ? initial->registers[low] : BBXDwarfSaveLocation{});
      continue;
    }
    switch (opcode) {
      case 0x00:  // DW_CFA_nop
        break;
      case 0x01: {  // DW_CFA_set_loc
        const std::uint8_t* p = c.p;
        const std::uint64_t address = BBXParseAddressWithEncodingAndAdvance(&p, c.end, cie->pointerEncoding);
        if (address == kInvalidAddress) return fail(opcode);
        c.p = p;
        location = address;  // an absolute location; callers pass pc offsets, so this rarely matters
        break;
      }
      // DW_CFA_advance_loc1, 2 and 4: unsigned deltas of one, two and four bytes, scaled like
      // advance_loc.
      case 0x02:
        advance(c.read<std::uint8_t>());
        break;
      case 0x03:
        advance(c.read<std::uint16_t>());
        break;
      case 0x04:
        advance(c.read<std::uint32_t>());
        break;
      case 0x05:    // DW_CFA_offset_extended
      case 0x11:    // DW_CFA_offset_extended_sf
      case 0x14:    // DW_CFA_val_offset
      case 0x15:    // DW_CFA_val_offset_sf
      case 0x2f: {  // DW_CFA_GNU_negative_offset_extended
        // One path serves all five forms. The _sf forms read a signed factor, and the GNU form
        // negates an unsigned one. Example for 0x2f: operand 2 with data alignment -8 gives -2 *
        // -8 = 16.
        const std::uint64_t reg = c.uleb();
        const bool isSigned = opcode == 0x11 || opcode == 0x15;
        std::int64_t factor = isSigned ? c.sleb() : static_cast<std::int64_t>(c.uleb());
        if (opcode == 0x2f) factor = -factor;
        if (!c.ok || !validRegister(reg, "DW_CFA_offset_extended")) return fail(opcode);
        // The val_ forms make the register's value CFA+offset itself, instead of the value stored
        // at that address.
        const bool value = opcode == 0x14 || opcode == 0x15;
        setRule(rules, reg,
                {value ? kBBXDwarfSaveValueCFAOffset : kBBXDwarfSaveAtCFAOffset, factor * cie->dataAlignmentFactor,
                 nullptr});
        break;
      }
      case 0x06:    // DW_CFA_restore_extended
      case 0x07:    // DW_CFA_undefined
      case 0x08: {  // DW_CFA_same_value
        const std::uint64_t reg = c.uleb();
        if (!c.ok || !validRegister(reg, "DW_CFA_same_value")) return fail(opcode);
        // restore_extended goes back to the initial rule. undefined marks the register as lost,
        // and same_value clears its rule bit.
        if (opcode == 0x06) {
          setRule(rules, reg, initial ? initial->registers[reg] : BBXDwarfSaveLocation{});
        } else {
          setRule(rules, reg, {opcode == 0x07 ? kBBXDwarfSaveUndefined : kBBXDwarfSaveUnchanged, 0, nullptr});
        }
        break;
      }
      case 0x09: {  // DW_CFA_register
        const std::uint64_t reg = c.uleb(), other = c.uleb();
        if (!c.ok || !validRegister(reg, "DW_CFA_register") || !validRegister(other, "DW_CFA_register")) {
          return fail(opcode);
        }
        // The operand holds the number of the register that carries the value.
        setRule(rules, reg, {kBBXDwarfSaveInRegister, static_cast<std::int64_t>(other), nullptr});
        break;
      }
      case 0x0a:  // DW_CFA_remember_state
        // The remembered stack holds kBBXDwarfRememberDepth rows; pushing a full stack fails the
        // run.
        if (state->rememberedCount >= kBBXDwarfRememberDepth) return fail(opcode);
        state->remembered[state->rememberedCount++] = rules;
        break;
      case 0x0b: {  // DW_CFA_restore_state: the CFA rule stays as it is (as GCC expects)
        if (state->rememberedCount <= 0) return fail(opcode);
        const BBXDwarfRules& saved = state->remembered[--state->rememberedCount];
        // The saved row replaces the register rules, the rule mask, and the CFA register, offset
        // and expression.
        std::memcpy(rules.registers, saved.registers, sizeof rules.registers);
        rules.withRule = saved.withRule;
        rules.cfaRegister = saved.cfaRegister;
        rules.cfaOffset = saved.cfaOffset;
        rules.cfaExpression = saved.cfaExpression;
        break;
      }
      case 0x0c:    // DW_CFA_def_cfa
      case 0x12: {  // DW_CFA_def_cfa_sf
        const std::uint64_t reg = c.uleb();
        const std::int64_t offset =
            opcode == 0x0c ? static_cast<std::int64_t>(c.uleb()) : c.sleb() * cie->dataAlignmentFactor;
        if (!c.ok || !validRegister(reg, "DW_CFA_def_cfa")) return fail(opcode);
        rules.cfaRegister = reg;
        rules.cfaOffset = offset;
        // Clearing the expression makes the register-plus-offset CFA rule the one in force.
        rules.cfaExpression = nullptr;
        break;
      }
      case 0x0d: {  // DW_CFA_def_cfa_register
        const std::uint64_t reg = c.uleb();
        if (!c.ok || !validRegister(reg, "DW_CFA_def_cfa_register")) return fail(opcode);
        // The CFA offset is kept; only the base register changes.
        rules.cfaRegister = reg;
        rules.cfaExpression = nullptr;
        break;
      }
      case 0x0e:    // DW_CFA_def_cfa_offset
      case 0x13: {  // DW_CFA_def_cfa_offset_sf
        const std::int64_t offset =
            opcode == 0x0e ? static_cast<std::int64_t>(c.uleb()) : c.sleb() * cie->dataAlignmentFactor;
        if (!c.ok) return fail(opcode);
        rules.cfaOffset = offset;
        break;
      }
      case 0x0f: {  // DW_CFA_def_cfa_expression
        const std::uint8_t* block = takeBlock(c);
        if (!block) return fail(opcode);
        // The marker register value tells BBXDwarfApplyRules to compute the CFA from the block,
        // which points at its own ULEB128 length.
        rules.cfaRegister = kBBXDwarfCFAExpressionRegister;
        rules.cfaExpression = block;
        break;
      }
      case 0x10:    // DW_CFA_expression
      case 0x16: {  // DW_CFA_val_expression
        const std::uint64_t reg = c.uleb();
        const std::uint8_t* block = takeBlock(c);
        if (!block || !validRegister(reg, "DW_CFA_expression")) return fail(opcode);
        // The operand is unused for these kinds: the block alone computes the address or value.
        setRule(rules, reg, {opcode == 0x10 ? kBBXDwarfSaveAtExpression : kBBXDwarfSaveValueExpression, 0, block});
        break;
      }
      case 0x2e:  // DW_CFA_GNU_args_size: only matters to exception handling
        (void)c.uleb();
        break;
      // Any other opcode, including vendor extensions, fails the whole run, so no partial rows are
      // used.
      default:
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized DWARF instruction 0x%x\n",
                    static_cast<std::uint32_t>(opcode));
        return fail(opcode);
    }
    // An operand cut short by the end of the instructions fails the run even when the opcode
    // itself was handled.
    if (!c.ok) return fail(opcode);
  }
  return true;
}

// `expression` points at a ULEB128 length followed by that many opcode bytes, all inside `bounds`.
// `initial` is pushed first: the CFA for register rules, 0 for a CFA expression. The answer is the
// top of the stack when the bytes run out. Memory is read through `reader`, and stack size and
// step count are both limited.
bool BBXDwarfEvaluateExpression(const std::uint8_t* expression, BBXDwarfBounds bounds, const BBXThreadState* registers,
                                std::uint64_t initial, BBXMemoryReader* reader, std::uint64_t* result) {
  if (!expression || !registers || !result) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: DWARF machine pointers invalid\n");
    return false;
  }
  if (!inBounds(expression, 1, bounds)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to prepare for execution\n");
    return false;
  }
  ByteCursor c{expression, boundsEnd(bounds), true};
  const std::uint64_t length = c.uleb();
  if (!c.ok || length == 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: DWARF expression length is zero\n");
    return false;
  }
  if (!c.has(length)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to prepare for execution\n");
    return false;
  }
  const std::uint8_t* begin = c.p;
  // Narrowing the cursor's end keeps every operand read and every jump inside this expression.
  c.end = c.p + length;
  std::uint64_t stack[kExpressionStackSize];
  int depth = 0;
  bool ok = true;
  auto push = [&](std::uint64_t value) {
    // Assigning false to `ok` both returns false and stops the evaluation loop.
    if (depth >= kExpressionStackSize) return ok = false;
    stack[depth++] = value;
    return true;
  };
  auto pop = [&]() -> std::uint64_t {
    if (depth <= 0) {
      ok = false;
      return 0;
    }
    return stack[--depth];
  };
  push(initial);
  for (int steps = 0; ok && c.p < c.end; ++steps) {
    if (steps >= kExpressionStepLimit) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: DWARF expression hasn't completed execution\n");
      return false;
    }
    const std::uint8_t opcode = c.read<std::uint8_t>();
    if (opcode >= 0x30 && opcode <= 0x4f) {  // DW_OP_lit0..31
      push(opcode - 0x30u);
    } else if (opcode >= 0x70 && opcode <= 0x8f) {  // DW_OP_breg0..31
      const std::int64_t offset = c.sleb();
      std::uint64_t value = 0;
      if (!BBXDwarfGetRegister(registers, opcode - 0x70u, &value)) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: DW_OP_breg invalid register number\n");
        return false;
      }
      push(value + static_cast<std::uint64_t>(offset));
    } else {
      switch (opcode) {
        case 0x06: {  // DW_OP_deref
          std::uint64_t value = 0;
          // Pops an address and pushes the 8 bytes stored there. An unreadable address fails the
          // evaluation.
          ok = ok && BBXMemoryReaderRead(reader, pop(), &value, sizeof value) && push(value);
          break;
        }
        case 0x94: {  // DW_OP_deref_size
          const std::uint8_t size = c.read<std::uint8_t>();
          if (size != 1 && size != 2 && size != 4 && size != 8) {
            BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unrecognized DW_OP_deref_size argument %x\n",
                        static_cast<std::uint32_t>(size));
            return false;
          }
          std::uint64_t value = 0;
          // Reads only `size` bytes into a zeroed 8-byte value.
          ok = ok && BBXMemoryReaderRead(reader, pop(), &value, size) && push(value);
          break;
        }
        case 0x08:
          push(c.read<std::uint8_t>());
          break;  // const1u
        case 0x09:
          // The signed constant forms are sign-extended to 64 bits before being pushed.
          push(static_cast<std::uint64_t>(static_cast<std::int64_t>(c.read<std::int8_t>())));
          break;
        case 0x0a:
          push(c.read<std::uint16_t>());
          break;
        case 0x0b:
          push(static_cast<std::uint64_t>(static_cast<std::int64_t>(c.read<std::int16_t>())));
          break;
        case 0x0c:
          push(c.read<std::uint32_t>());
          break;
        case 0x0d:
          push(static_cast<std::uint64_t>(static_cast<std::int64_t>(c.read<std::int32_t>())));
          break;
        case 0x0e:
        case 0x0f:
          // Both 8-byte constant forms push the same bits, since no extension is needed.
          push(c.read<std::uint64_t>());
          break;
        case 0x10:
          push(c.uleb());
          break;  // constu
        case 0x11:
          push(static_cast<std::uint64_t>(c.sleb()));
          break;      // consts
        case 0x12: {  // dup
          const std::uint64_t top = pop();
          push(top);
          push(top);
          break;
        }
        case 0x13:
          (void)pop();
          break;      // drop
        case 0x14: {  // over
          // Fails at once, without the final log, when fewer than two entries exist.
          if (depth < 2) return false;
          push(stack[depth - 2]);
          break;
        }
        case 0x15: {  // pick
          const std::uint8_t index = c.read<std::uint8_t>();
          // Index 0 is the top of the stack; an index at or beyond the depth fails.
          if (index >= depth) return false;
          push(stack[depth - 1 - index]);
          break;
        }
        case 0x16: {  // swap
          const std::uint64_t a = pop(), b = pop();
          push(a);
          push(b);
          break;
        }
        case 0x1a:
        case 0x1c:
        case 0x1e:
        case 0x21:
        case 0x22:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0x29:
        case 0x2a:
        case 0x2b:
        case 0x2c:
        case 0x2d:
        case 0x2e: {
          // The top entry is the right-hand operand. With a=5 and b=3, minus gives 2. Comparisons
          // are signed and push 1 or 0. Shift counts of 64 or more give 0 (or all sign bits for
          // shra) instead of an undefined shift.
          const std::uint64_t b = pop(), a = pop();
          const auto sa = static_cast<std::int64_t>(a), sb = static_cast<std::int64_t>(b);
          std::uint64_t r = 0;
          switch (opcode) {
            case 0x1a:
              r = a & b;
              break;  // and
            case 0x1c:
              r = a - b;
              break;  // minus
            case 0x1e:
              r = a * b;
              break;  // mul
            case 0x21:
              r = a | b;
              break;  // or
            case 0x22:
              r = a + b;
              break;  // plus
            case 0x24:
              r = b < 64 ? a << b : 0;
              break;  // shl
            case 0x25:
              r = b < 64 ? a >> b : 0;
              break;  // shr
            case 0x26:
              r = static_cast<std::uint64_t>(b < 64 ? sa >> b : (sa < 0 ? -1 : 0));
              break;  // shra
            case 0x27:
              r = a ^ b;
              break;  // xor
            case 0x29:
              r = sa == sb;
              break;  // eq
            case 0x2a:
              r = sa >= sb;
              break;  // ge
            case 0x2b:
              r = sa > sb;
              break;  // gt
            case 0x2c:
              r = sa <= sb;
              break;  // le
            case 0x2d:
              r = sa < sb;
              break;  // lt
            case 0x2e:
              r = sa != sb;
              break;  // ne
          }
          push(r);
          break;
        }
        case 0x1f:
          push(-pop());
          break;  // neg
        case 0x20:
          push(~pop());
          break;  // not
        case 0x23:
          push(pop() + c.uleb());
          break;      // plus_uconst
        case 0x2f:    // skip
        case 0x28: {  // bra
          // The signed 2-byte offset counts from just after the operand, and bra jumps only when
          // the popped value is nonzero. The target may equal the end, which finishes evaluation.
          // A skip with offset -3 lands back on itself, and that loop is stopped by the step
          // limit.
          const std::int16_t offset = c.read<std::int16_t>();
          if (opcode == 0x28 && pop() == 0) break;
          const std::uint8_t* target = c.p + offset;
          if (target < begin || target > c.end) return false;
          c.p = target;
          break;
        }
        case 0x96:
          break;  // nop
        default:
          BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized DWARF expression opcode 0x%x\n",
                      static_cast<std::uint32_t>(opcode));
          return false;
      }
    }
    // A truncated operand read ends the evaluation as a failure.
    if (!c.ok) ok = false;
  }
  // An empty stack fails (for example after the initial entry is dropped); otherwise the top entry
  // is the result.
  if (!ok || depth <= 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to execute DWARF machine opcode\n");
    return false;
  }
  *result = stack[depth - 1];
  return true;
}

// Prefers the eh_frame_hdr search table and falls back to walking eh_frame. The `covers` helper
// parses one FDE, taking its CIE from the cache when the CIE's address matches, and checks that pc
// is in [pcStart, pcStart + pcRange). A newly parsed CIE replaces cache slots in round-robin order
// with haveRules cleared. On success, *fde and *cie describe the match.
bool BBXDwarfFindFDE(std::uintptr_t ehFrameHdr, std::uintptr_t ehFrame, BBXDwarfBounds bounds, std::uintptr_t pc,
                     BBXDwarfFDERecord* fde, BBXDwarfCIERecord* cie, BBXDwarfCIECache* cache) {
  if (!fde || !cie) return false;
  auto covers = [&](const std::uint8_t* record) {
    // The CIE pointer sits after the 4-byte length (FDEs longer than 4 GiB do not occur).
    std::uint32_t cieOffset = 0;
    if (!inBounds(record, 8, bounds)) return false;
    std::memcpy(&cieOffset, record + 4, sizeof cieOffset);
    // The same back-reference arithmetic as BBXDwarfParseFDERecord, used here only as the cache
    // key.
    const std::uintptr_t cieAddress = reinterpret_cast<std::uintptr_t>(record) + 4 - cieOffset;
    const BBXDwarfCIECacheEntry* cached = nullptr;
    if (cache) {
      for (const BBXDwarfCIECacheEntry& entry : cache->entries) {
        // If several entries match, the last one wins.
        if (entry.address != 0 && entry.address == cieAddress) cached = &entry;
      }
    }
    if (cached) *cie = cached->cie;
    if (!BBXDwarfParseFDERecord(fde, !cached, cie, record, bounds)) return false;
    if (cache && !cached) {
      // `next` cycles 0, 1, ..., kBBXDwarfCIECacheSize-1 and back to 0, so the oldest insertion is
      // overwritten.
      BBXDwarfCIECacheEntry& entry = cache->entries[cache->next % kBBXDwarfCIECacheSize];
      cache->next = (cache->next + 1) % kBBXDwarfCIECacheSize;
      entry.address = cieAddress;
      entry.cie = *cie;
      entry.haveRules = false;
    }
    return pc >= fde->pcStart && pc - fde->pcStart < fde->pcRange;
  };
  const auto* hdr = reinterpret_cast<const std::uint8_t*>(ehFrameHdr);
  // Version 1 with table encoding 0x3b: 4-byte signed values relative to the header, as the table
  // read below assumes. Any other header falls back to the linear walk.
  if (ehFrameHdr != 0 && inBounds(hdr, 4, bounds) && hdr[0] == 1 && hdr[3] == 0x3b) {
    const std::uint8_t* p = hdr + 4;
    // The eh_frame pointer is parsed only to step past it.
    if (BBXParseAddressWithEncodingAndAdvance(&p, boundsEnd(bounds), hdr[1]) == kInvalidAddress) return false;
    const std::uint64_t count = BBXParseAddressWithEncodingAndAdvance(&p, boundsEnd(bounds), hdr[2]);
    // Each table entry is 8 bytes, and the whole table must lie inside the bounds.
    if (count == kInvalidAddress || count == 0 || !inBounds(p, count * 8, bounds)) return false;
    // Sorted pairs of (initial location, FDE address), each 4 bytes relative to the header.
    std::uint64_t low = 0, high = count;
    // Finds the last entry whose start is at or below pc. Starts hdr+0x100, +0x200, +0x300 with pc
    // at hdr+0x250: middle 1 holds 0x200, which is not above pc, so low becomes 1. Middle 2 holds
    // 0x300, above pc, so high becomes 2 and low 1 is chosen.
    while (high - low > 1) {
      const std::uint64_t middle = low + (high - low) / 2;
      std::int32_t start = 0;
      std::memcpy(&start, p + middle * 8, sizeof start);
      if (ehFrameHdr + static_cast<std::intptr_t>(start) <= pc) {
        low = middle;
      } else {
        high = middle;
      }
    }
    std::int32_t start = 0, record = 0;
    std::memcpy(&start, p + low * 8, sizeof start);
    std::memcpy(&record, p + low * 8 + 4, sizeof record);
    // A pc below the first entry has no FDE.
    if (ehFrameHdr + static_cast<std::intptr_t>(start) > pc) return false;
    // Only that one candidate is tried. A pc past its range answers false.
    return covers(reinterpret_cast<const std::uint8_t*>(ehFrameHdr + static_cast<std::intptr_t>(record)));
  }
  if (ehFrame == 0) return false;
  // No search table: walk the records up to the terminator.
  auto* at = reinterpret_cast<const std::uint8_t*>(ehFrame);
  // Caps the walk at a million records, so a corrupt section cannot keep it going forever.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    std::uint64_t length = 0;
    const std::uint8_t *contents = nullptr, *end = nullptr;
    // The terminator, or a record that does not fit, ends the search with no match.
    if (!recordExtent(at, bounds, &length, &contents, &end) || length == 0) return false;
    std::uint32_t id = 0;
    // An id of 0 marks a CIE, which is skipped. FDEs carry a nonzero back-reference there.
    if (length >= 4) std::memcpy(&id, contents, sizeof id);
    if (id != 0 && covers(at)) return true;
    at = end;
  }
  return false;
}

// Produces the rule row for `pc` in *rules. The CIE's instructions run fully first; then the FDE's
// run up to pc - pcStart, with the CIE row as the base for restores. A cache entry for the same
// CIE (matched by instruction start) supplies that row when haveRules is set, and otherwise
// receives it.
bool BBXDwarfRulesForPC(const BBXDwarfFDERecord* fde, const BBXDwarfCIERecord* cie, BBXDwarfBounds bounds,
                        std::uintptr_t pc, BBXDwarfRules* rules, BBXDwarfCIECache* cache) {
  if (!fde || !cie || !rules) return false;
  // pc must lie at or after the FDE's start, since the offset below is unsigned.
  if (pc < fde->pcStart) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  // The rules are built in place: the CIE's (or a copy of those the cache holds), then the FDE's.
  BBXDwarfState state;
  state.rules = rules;
  state.rememberedCount = 0;
  BBXDwarfCIECacheEntry* sameCIE = nullptr;
  if (cache) {
    for (BBXDwarfCIECacheEntry& entry : cache->entries) {
      if (entry.address != 0 && entry.cie.instructions.start == cie->instructions.start) sameCIE = &entry;
    }
  }
  BBXDwarfRules own;
  const BBXDwarfRules* initial = &own;
  if (sameCIE && sameCIE->haveRules) {
    initial = &sameCIE->initial;
    *rules = *initial;
  } else {
    // Before the CIE runs, every rule is zeroed and the mask is empty.
    std::memset(rules, 0, sizeof *rules);
    // A pcOffset of ~0 runs every CIE instruction. Without an initial row, any restore inside the
    // CIE resets the register to a zeroed rule.
    if (!BBXDwarfInstructionsEnumerate(cie->instructions, cie, &state, ~std::uint64_t{0}, nullptr, bounds)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to run CIE instructions\n");
      return false;
    }
    // Kept in the cache entry so the next FDE sharing this CIE skips the CIE run, and this FDE's
    // restores read the cached row.
    if (sameCIE) {
      sameCIE->initial = *rules;
      sameCIE->haveRules = true;
      initial = &sameCIE->initial;
    } else {
      // Without a cache entry, a local copy serves as the restore base.
      own = *rules;
    }
  }
  // States remembered during the CIE run are discarded before the FDE runs.
  state.rememberedCount = 0;
  if (!BBXDwarfInstructionsEnumerate(fde->instructions, cie, &state, pc - fde->pcStart, initial, bounds)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to run FDE instructions\n");
    return false;
  }
  return true;
}

// Replaces *registers with the caller's frame when both steps succeed. *registers is left as it
// was when the rules cannot be built or any rule fails to apply.
bool BBXDwarfUnwindComputeRegisters(const BBXDwarfFDERecord* fde, const BBXDwarfCIERecord* cie, BBXDwarfBounds bounds,
                                    std::uintptr_t pc, BBXThreadState* registers, BBXMemoryReader* reader,
                                    BBXDwarfCIECache* cache) {
  if (!registers) return false;
  BBXDwarfRules rules;
  return BBXDwarfRulesForPC(fde, cie, bounds, pc, &rules, cache) &&
         BBXDwarfApplyRules(&rules, cie->signalFrame, bounds, registers, reader);
}

namespace {

// An 8-byte read that the reader's cache holds is answered here; the rest go to the reader.
inline bool readThroughCache(BBXMemoryReader* reader, std::uint64_t address, std::uint64_t* out) {
  // Answers 8-byte reads that lie wholly inside the cached window; the subtraction form avoids
  // overflow. Anything else goes to BBXMemoryReaderRead, which may refill the window.
  if (reader && reader->cacheLength >= sizeof *out && address >= reader->cacheStart &&
      address - reader->cacheStart <= reader->cacheLength - sizeof *out) {
    std::memcpy(out, reader->cache + (address - reader->cacheStart), sizeof *out);
    return true;
  }
  return BBXMemoryReaderRead(reader, address, out, sizeof *out);
}

}  // namespace

// Computes the CFA, then every register that has a rule, from the current (callee) values. It
// checks that the frame makes progress, then commits the new values and sets rsp to the CFA.
// Example: CFA rule rsp+16 with rsp 0x7ffc0000 gives CFA 0x7ffc0010, and a return-address rule
// CFA-8 reads rip from 0x7ffc0008.
bool BBXDwarfApplyRules(const BBXDwarfRules* rulesIn, bool signalFrame, BBXDwarfBounds bounds,
                        BBXThreadState* registers, BBXMemoryReader* reader) {
  if (!rulesIn || !registers) return false;
  const BBXDwarfRules& rules = *rulesIn;
  std::uint64_t cfa = 0;
  if (rules.cfaRegister == kBBXDwarfCFAExpressionRegister) {
    if (!BBXDwarfEvaluateExpression(rules.cfaExpression, bounds, registers, 0, reader, &cfa)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to compute CFA expression\n");
      return false;
    }
  } else {
    std::uint64_t base = 0;
    if (!BBXDwarfGetRegister(registers, rules.cfaRegister, &base)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to get CFA\n");
      return false;
    }
    cfa = base + static_cast<std::uint64_t>(rules.cfaOffset);
  }
  // The new values are gathered first and written only once every check has passed.
  std::uint64_t values[kBBXDwarfRegisterCount];
  std::uint32_t changed = 0;
  // Visits only the set bits of the mask, lowest first; `pending &= pending - 1` clears the lowest
  // one. A mask of 0x10040 visits registers 6 (rbp) and 16 (rip).
  for (std::uint32_t pending = rules.withRule & ((1u << kBBXDwarfRegisterCount) - 1); pending != 0;
       pending &= pending - 1) {
    const auto r = static_cast<std::uint64_t>(__builtin_ctz(pending));
    const BBXDwarfSaveLocation& where = rules.registers[r];
    std::uint64_t value = 0;
    switch (where.kind) {
      case kBBXDwarfSaveUndefined:
        // An undefined register is given 0.
        value = 0;
        break;
      case kBBXDwarfSaveAtCFAOffset:
        if (!readThroughCache(reader, cfa + static_cast<std::uint64_t>(where.operand), &value)) {
          BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to read CFA value\n");
          return false;
        }
        break;
      case kBBXDwarfSaveValueCFAOffset:
        value = cfa + static_cast<std::uint64_t>(where.operand);
        break;
      case kBBXDwarfSaveInRegister:
        // Reads the other register's value from before this frame's changes, because no values are
        // written until every rule has been evaluated.
        if (!BBXDwarfGetRegister(registers, static_cast<std::uint64_t>(where.operand), &value)) return false;
        break;
      case kBBXDwarfSaveAtExpression:
      case kBBXDwarfSaveValueExpression: {
        std::uint64_t computed = 0;
        // Expression rules start with the CFA on the stack.
        if (!BBXDwarfEvaluateExpression(where.expression, bounds, registers, cfa, reader, &computed)) {
          BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to evaluate expression\n");
          return false;
        }
        if (where.kind == kBBXDwarfSaveValueExpression) {
          value = computed;
        } else if (!BBXMemoryReaderRead(reader, computed, &value, sizeof value)) {
          BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to read memory computed from expression\n");
          return false;
        }
        break;
      }
      default:
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized register save location 0x%x\n",
                    static_cast<std::uint32_t>(where.kind));
        return false;
    }
    values[r] = value;
    changed |= 1u << r;
  }
  // An undefined return address marks the outermost frame: the walk ends there (rip 0).
  const bool outermost = rules.registers[kBBXDwarfReturnAddressRegister].kind == kBBXDwarfSaveUndefined;
  if (!outermost) {
    // A CFA equal to the current rsp means the walk would not move up the stack.
    if (cfa == registers->rsp) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Stack pointer hasn't changed\n");
      return false;
    }
    // A return address without a rule stays what it was: the walk would go round in place. (A pc
    // equal to the last one is fine when a rule gave it: that is recursion.)
    if (rules.registers[kBBXDwarfReturnAddressRegister].kind == kBBXDwarfSaveUnchanged) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: PC hasn't changed\n");
      return false;
    }
    // A CFA below rsp is accepted only for a signal frame (CIE 'S'), whose saved context may lie
    // anywhere.
    if (cfa < registers->rsp && !signalFrame) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Stack pointer moved inwards\n");
      return false;
    }
  }
  // Writes only the registers that were computed. Any register without a rule keeps its value.
  for (std::uint64_t r = 0; changed != 0; ++r, changed >>= 1) {
    if (changed & 1) *registerSlot(registers, r) = values[r];  // r < 17: every number has a slot
  }
  // rip 0 tells the caller the walk has ended.
  if (outermost) registers->rip = 0;
  // Applied last, so the stack pointer is always the CFA, even when a rule computed a different
  // value for register 7.
  registers->rsp = cfa;
  return true;
}
