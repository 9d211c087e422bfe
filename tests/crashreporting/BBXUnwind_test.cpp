// The unwinder: the expression machine and the call-frame rules on byte images built here, the
// walk of this thread's stack beside glibc's backtrace(), and the walk of a crashed child's stack
// (a chain of five functions at -O0 and at -O2 without frame pointers) beside gdb's backtrace of
// the same core.

#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXDwarf.h"
#include "crashreporting/BBXUnwind.h"
#include "tests/crashreporting/crash_child_support.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes value as unsigned LEB128: seven bits per byte, with the high bit set on every byte but
// the last. The do-while emits a single 0 byte for zero. For example, 144 gives 0x90 0x01, which
// is the operand the plus_uconst case reads back as 144.
void appendULEB(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
}

// Writes value as signed LEB128. The shift is arithmetic, and the loop stops once the rest is all
// sign bits and bit 6 of the last byte already carries that sign. For example, -8 gives 0x78 and
// -16 gives 0x70, one byte each, while 64 needs 0xc0 0x00 because 0x40 on its own would read back
// as negative.
void appendSLEB(Bytes& out, std::int64_t value) {
  for (;;) {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    const bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    if (!done) byte |= 0x80;
    out.push_back(byte);
    if (done) return;
  }
}

// A length-prefixed expression.
Bytes expression(const Bytes& ops) {
  Bytes out;
  // The prefix is a ULEB count, so an expression longer than 127 bytes gets a two-byte prefix.
  appendULEB(out, ops.size());
  out.insert(out.end(), ops.begin(), ops.end());
  return out;
}

// The bounds are the live addresses of the vector's buffer, and the code under test reads the
// bytes through them. They hold only while that vector is neither resized nor destroyed.
BBXDwarfBounds boundsOf(const Bytes& bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  return {start, start + bytes.size()};
}

Bytes sleb(std::int64_t value) {
  Bytes out;
  appendSLEB(out, value);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// --- The expression machine -----------------------------------------------------------------------

TEST(BBXDwarfExpression, EvaluatesTheOpcodesAndRefusesWhatItCannotRun) {
  // Static and 8-aligned, so the deref cases read a fixed address. The machine is little-endian,
  // so deref_size 4 on word 0 yields its low half 0x33334444 and deref_size 1 yields 0x44.
  alignas(8) static std::uint64_t memory[4] = {0x1111222233334444u, 0xdeadbeefcafef00du, 0, 0};
  BBXThreadState registers{};
  // rsp points at memory[0], so breg7 offsets address the array: breg7 8 followed by deref reads
  // memory[1].
  registers.rsp = reinterpret_cast<std::uint64_t>(&memory[0]);
  registers.rbp = 0x1000;
  registers.rip = 0x401000;
  const Bytes hundredPushes(100, 0x30);          // with the initial value, 101 entries
  const Bytes loopForever = {0x2f, 0xfd, 0xff};  // DW_OP_skip -3: jumps to itself
  // Each case runs as one length-prefixed expression with initial as its starting value, and
  // result is checked only when success is expected.
  struct Case {
    const char* label;
    Bytes ops;
    std::uint64_t initial;
    bool ok;
    std::uint64_t result;
  };
  // Worked cases: plus_uconst with 0x90 0x01 adds 144 to 10, giving 154. The and case pushes 0x10
  // with ULEB 0xff 0x01, which is 255, then 0x3f, and masks to 0x0f. bra with the two-byte offset
  // 1 jumps over the one-byte lit5, so only lit6 is pushed.
  const Case cases[] = {
      {"the initial value alone", {0x96}, 7, true, 7},
      {"lit5 pushes 5", {0x35}, 0, true, 5},
      {"lit31 pushes 31", {0x4f}, 0, true, 31},
      {"plus adds the top two", {0x33, 0x34, 0x22}, 0, true, 7},
      {"plus_uconst adds its operand", {0x23, 0x90, 0x01}, 10, true, 154},
      {"and masks", {0x10, 0xff, 0x01, 0x3f, 0x1a}, 0, true, 0x0f},
      {"dup then plus doubles", {0x12, 0x22}, 21, true, 42},
      {"swap exchanges the top two", {0x31, 0x32, 0x16}, 0, true, 1},
      {"ne of different values", {0x31, 0x32, 0x2e}, 0, true, 1},
      {"ne of equal values", {0x32, 0x32, 0x2e}, 0, true, 0},
      {"breg7 adds rsp and an offset", concat({{0x77}, sleb(8)}), 0, true, registers.rsp + 8},
      {"breg6 with a negative offset", concat({{0x76}, sleb(-16)}), 0, true, 0x1000 - 16},
      {"breg16 reads the return address register", concat({{0x80}, sleb(0)}), 0, true, 0x401000},
      {"breg7 and deref read memory at rsp + 8", concat({{0x77}, sleb(8), {0x06}}), 0, true, memory[1]},
      {"deref_size 4 reads four bytes", concat({{0x77}, sleb(0), {0x94, 4}}), 0, true, 0x33334444u},
      {"deref_size 1 reads one byte", concat({{0x77}, sleb(0), {0x94, 1}}), 0, true, 0x44u},
      {"the stack-pointer-relative PLT rule (ge, shl)",
       concat({{0x77}, sleb(8), {0x80}, sleb(0), {0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22}}), 0, true,
       registers.rsp + 8},
      {"bra skips when the top is non-zero", {0x31, 0x28, 0x01, 0x00, 0x35, 0x36}, 0, true, 6},
      {"bra falls through on zero", {0x30, 0x28, 0x01, 0x00, 0x35}, 0, true, 5},
      {"deref_size 3 is refused", concat({{0x77}, sleb(0), {0x94, 3}}), 0, false, 0},
      {"deref of an unmapped address fails without a fault", {0x30, 0x06}, 0, false, 0},
      {"breg17 is refused", concat({{0x81}, sleb(0)}), 0, false, 0},
      {"an unknown opcode is refused (DW_OP_addr)", {0x03, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, 0},
      {"a 101st push overflows the stack", hundredPushes, 0, false, 0},
      {"popping an empty stack fails", {0x13, 0x13}, 0, false, 0},
      {"a branch loop ends at the step limit", loopForever, 0, false, 0},
      {"an operand cut off by the end fails", {0x23}, 0, false, 0},
  };
  for (const Case& c : cases) {
    const Bytes bytes = expression(c.ops);
    std::uint64_t result = 0;
    // The bounds cover only the expression's own bytes, so any operand or length reaching past
    // them must fail rather than read on.
    const bool ok = BBXDwarfEvaluateExpression(bytes.data(), boundsOf(bytes), &registers, c.initial, nullptr, &result);
    EXPECT_EQ(ok, c.ok) << c.label;
    // When ok and c.ok differ, the first EXPECT has already reported it, and a result the call did
    // not produce is not worth comparing.
    if (ok && c.ok) {
      EXPECT_EQ(result, c.result) << c.label;
    }
  }

  // A lone length byte of zero means no opcode at all, and the machine refuses it rather than
  // returning the initial value.
  const Bytes empty = {0};
  std::uint64_t result = 0;
  EXPECT_FALSE(BBXDwarfEvaluateExpression(empty.data(), boundsOf(empty), &registers, 0, nullptr, &result))
      << "a zero-length expression";
  // The prefix still says 3, but pop_back leaves two opcode bytes, so the stated length runs one
  // byte past the bounds.
  Bytes truncated = expression({0x35, 0x36, 0x22});
  truncated.pop_back();
  EXPECT_FALSE(BBXDwarfEvaluateExpression(truncated.data(), boundsOf(truncated), &registers, 0, nullptr, &result))
      << "a length running past the bounds";
}

// --- Call-frame rules on byte images --------------------------------------------------------------

// An .eh_frame image of one CIE (augmentation "zR", pc-relative 4-byte pointers, code alignment 1,
// data alignment -8, return address in column 16, CFA = rsp + 8 and the return address at CFA - 8)
// and one FDE over [pcStart, pcStart + 0x100) with the given instructions, then a terminator.
struct EhFrame {
  // The whole image is the CIE, the FDE and the zero terminator. fdeOffset is where the FDE's
  // length field starts, and pcStart is the absolute address its pc-relative start field resolves
  // to.
  Bytes bytes;
  std::size_t fdeOffset = 0;
  std::uintptr_t pcStart = 0;
};

// Each option breaks one part of an otherwise well-formed image, for the malformed-record test.
struct EhFrameOptions {
  const char* augmentation = "zR";
  bool lengthTooLong = false;               // the FDE claims 64 bytes more than there are
  std::optional<std::uint32_t> ciePointer;  // instead of the distance to the CIE
};

EhFrame buildEhFrame(const Bytes& fdeInstructions, const EhFrameOptions& options = {}) {
  EhFrame frame;
  frame.bytes.reserve(4096);    // the pc-relative field addresses must not move
  Bytes cie = {0, 0, 0, 0, 1};  // CIE id, version 1
  for (const char* a = options.augmentation; *a; ++a) cie.push_back(static_cast<std::uint8_t>(*a));
  cie.push_back(0);
  // Code alignment 1, data alignment -8 and return-address column 16, so a factored offset of 2 in
  // an instruction means CFA - 16.
  appendULEB(cie, 1);
  appendSLEB(cie, -8);
  cie.push_back(16);
  // Only a 'z' string gets augmentation data. "zX" still gets this R byte, so the unknown X is
  // what the parser has to refuse.
  if (options.augmentation[0] == 'z') {
    cie.push_back(1);     // augmentation data length
    cie.push_back(0x1b);  // R: pc-relative sdata4
  }
  const Bytes cieInstructions = {0x0c, 7, 8, 0x90, 1};  // def_cfa rsp+8; offset r16 at cfa-8
  cie.insert(cie.end(), cieInstructions.begin(), cieInstructions.end());
  while ((cie.size() + 4) % 8) cie.push_back(0);  // DW_CFA_nop padding
  // The nops make the length field plus the CIE a multiple of 8. For "zR" the body is 18 bytes; 18
  // + 4 = 22, two nops bring the body to 20, and the FDE then starts at offset 24.
  const auto cieLength = static_cast<std::uint32_t>(cie.size());
  frame.bytes.resize(4);
  std::memcpy(frame.bytes.data(), &cieLength, 4);
  frame.bytes.insert(frame.bytes.end(), cie.begin(), cie.end());

  frame.fdeOffset = frame.bytes.size();
  frame.bytes.resize(frame.bytes.size() + 16);
  std::uint8_t* base = frame.bytes.data();
  // The default CIE pointer is the distance back from its own field to the CIE at offset 0. With
  // fdeOffset 24 the field sits at 28 and holds 28.
  const auto ciePointer = options.ciePointer.value_or(static_cast<std::uint32_t>(frame.fdeOffset + 4));
  std::memcpy(base + frame.fdeOffset + 4, &ciePointer, 4);
  const auto startField = reinterpret_cast<std::uintptr_t>(base + frame.fdeOffset + 8);
  // The start field is sdata4 relative to its own address, so pcStart depends on where the buffer
  // lives. That is why the reserve above must keep the later inserts from moving it.
  frame.pcStart = startField + 0x10000;
  const std::int32_t relative = 0x10000;
  std::memcpy(base + frame.fdeOffset + 8, &relative, 4);
  const std::uint32_t range = 0x100;
  std::memcpy(base + frame.fdeOffset + 12, &range, 4);
  if (options.augmentation[0] == 'z') frame.bytes.push_back(0);  // no augmentation data
  frame.bytes.insert(frame.bytes.end(), fdeInstructions.begin(), fdeInstructions.end());
  // The length counts everything after the length field itself. lengthTooLong adds 64, so the
  // record claims to run past the terminator and the end of the buffer.
  auto fdeLength = static_cast<std::uint32_t>(frame.bytes.size() - frame.fdeOffset - 4);
  if (options.lengthTooLong) fdeLength += 64;
  std::memcpy(frame.bytes.data() + frame.fdeOffset, &fdeLength, 4);
  // A zero length ends the table, which is where a linear search such as BBXDwarfFindFDE's stops.
  frame.bytes.insert(frame.bytes.end(), {0, 0, 0, 0});  // terminator
  return frame;
}

TEST(BBXDwarfRules, ComputeTheCallersRegistersOrFailCleanly) {
  // A fake stack: words 0 to 2 are saved values and return addresses, word 3 points at word 8
  // (for the CFA read from memory), words 7 and 8 are that frame's.
  alignas(16) static std::uint64_t stack[16];
  // Distinct values 0x5000 + i make a read from the wrong slot show up in the expected value.
  for (int i = 0; i < 16; ++i) stack[i] = 0x5000 + static_cast<std::uint64_t>(i);
  // stack[3] holds the address of stack[8]. The def_cfa_expression case reads it through breg7 24
  // and deref, giving CFA = sp + 64 and the return address at CFA - 8, which is stack[7].
  stack[3] = reinterpret_cast<std::uint64_t>(&stack[8]);
  const auto sp = reinterpret_cast<std::uint64_t>(&stack[0]);
  // rbp0 is a marker: a case that gets it back had no rule that touched rbp.
  const std::uint64_t rbp0 = 0x7777;

  // rbpBefore matters only once the CFA is based on rbp. rbx is checked only when non-zero, which
  // only the val_offset case uses, expecting sp.
  struct Case {
    const char* label;
    Bytes instructions;
    std::uint64_t pcOffset;  // of the pc in the function
    bool precise;            // a fault site rather than a return address
    bool ok;
    std::uint64_t rip = 0, rsp = 0, rbp = 0;  // expected when ok
    std::uint64_t rbpBefore = rbp0;
    std::uint64_t rbx = 0;  // checked when not 0
    const char* augmentation = "zR";
  };
  // In the body rules, 0x86 2 saves rbp at 2 × -8 = CFA - 16. With CFA = rsp + 16 that slot is
  // stack[0], and the return address at CFA - 8 is stack[1]. Once the CFA is rbp + 16 with
  // rbpBefore = sp + 8, CFA = sp + 24, so rip comes from stack[2] and rbp from stack[1]. In the
  // _sf case, 0x7e is SLEB -2, and -2 × -8 = 16.
  const Case cases[] = {
      {"CIE rules only: return address at rsp", {}, 4, false, true, stack[0], sp + 8, rbp0},
      {"after push rbp: CFA rsp+16, rbp saved below the return address",
       {0x41, 0x0e, 16, 0x86, 2},
       8,
       false,
       true,
       stack[1],
       sp + 16,
       stack[0]},
      {"a precise pc on a row's location gets that row",
       {0x41, 0x0e, 16, 0x86, 2},
       1,
       true,
       true,
       stack[1],
       sp + 16,
       stack[0]},
      {"a return address on a row's location looks up the call before it",
       {0x41, 0x0e, 16, 0x86, 2},
       1,
       false,
       true,
       stack[0],
       sp + 8,
       rbp0},
      {"def_cfa_register rbp once the frame is set up",
       {0x41, 0x0e, 16, 0x86, 2, 0x43, 0x0d, 6},
       8,
       false,
       true,
       stack[2],
       sp + 24,
       stack[1],
       sp + 8},
      {"restore_state brings back the body's rules after the epilogue",
       {0x41, 0x0e, 16, 0x86, 2, 0x44, 0x0a, 0x41, 0x0e, 8, 0xc6, 0x41, 0x0b},
       20,
       false,
       true,
       stack[1],
       sp + 16,
       stack[0]},
      {"between remember_state and restore_state the epilogue's rules hold",
       {0x41, 0x0e, 16, 0x86, 2, 0x44, 0x0a, 0x41, 0x0e, 8, 0xc6, 0x41, 0x0b},
       7,
       false,
       true,
       stack[0],
       sp + 8,
       rbp0},
      {"restore gives a register back its CIE rule",
       {0x41, 0x0e, 16, 0x86, 2, 0x41, 0xc6},
       8,
       false,
       true,
       stack[1],
       sp + 16,
       rbp0},
      {"offset_extended_sf and def_cfa_sf",
       {0x41, 0x12, 7, 0x7e, 0x11, 6, 0x02},
       8,
       false,
       true,
       stack[1],
       sp + 16,
       stack[0]},
      {"GNU_args_size is accepted", {0x2e, 0x10}, 4, false, true, stack[0], sp + 8, rbp0},
      {"val_offset gives a register the value CFA + offset",
       {0x14, 3, 0x01},
       4,
       false,
       true,
       stack[0],
       sp + 8,
       rbp0,
       rbp0,
       sp},
      {"def_cfa_expression breg7 deref reads the CFA from memory at rsp + 24",
       concat({{0x0f, 3, 0x77}, sleb(24), {0x06}}), 4, false, true, stack[7], sp + 64, rbp0},
      {"an undefined return address ends the walk with rip 0", {0x07, 16}, 4, false, true, 0, sp + 8, rbp0},
      {"rules that leave the stack pointer in place fail", {0x0e, 0}, 4, false, false},
      {"a return address without a rule fails", {0x08, 16}, 4, false, false},
      {"a CFA that moves inwards fails", {0x12, 7, 2}, 4, false, false},
      {"restore_state without remember_state fails", {0x0b}, 4, false, false},
      {"a register number above 16 fails", {0x0c, 17, 8}, 4, false, false},
      {"an unknown instruction fails", {0x3f}, 4, false, false},
      {"an instruction cut off by the record's end fails", {0x0c}, 4, false, false},
      {"an augmentation other than z, L, P, R, S fails", {}, 4, false, false, 0, 0, 0, rbp0, 0, "zX"},
  };
  for (const Case& c : cases) {
    EhFrameOptions options;
    options.augmentation = c.augmentation;
    // Each case gets a fresh image, so pcStart changes from case to case. The expected values
    // therefore refer only to sp and the fake stack.
    const EhFrame frame = buildEhFrame(c.instructions, options);
    const BBXDwarfBounds bounds = boundsOf(frame.bytes);
    BBXDwarfFDERecord fde;
    BBXDwarfCIERecord cie;
    // A parse failure passes only for cases that expect failure. Every case that expects success
    // must also parse.
    const bool parsed = BBXDwarfParseFDERecord(&fde, true, &cie, frame.bytes.data() + frame.fdeOffset, bounds);
    if (!parsed) {
      EXPECT_FALSE(c.ok) << c.label << ": the FDE does not parse";
      continue;
    }
    EXPECT_EQ(fde.pcStart, frame.pcStart) << c.label;
    EXPECT_EQ(fde.pcRange, 0x100u) << c.label;
    BBXThreadState registers{};
    registers.rsp = sp;
    registers.rbp = c.rbpBefore;
    registers.rip = frame.pcStart + c.pcOffset;
    // A return address points just past its call, so the lookup steps one byte back into the
    // calling instruction's row, while a fault site is looked up as it is. For example, offset 1
    // with precise false looks up offset 0 and gets the CIE row.
    const std::uintptr_t lookup = c.precise ? registers.rip : registers.rip - 1;
    const BBXThreadState before = registers;
    const bool ok = BBXDwarfUnwindComputeRegisters(&fde, &cie, bounds, lookup, &registers, nullptr);
    EXPECT_EQ(ok, c.ok) << c.label;
    if (!ok) {
      // A failed computation must leave every register exactly as it was, bit for bit.
      EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0) << c.label << ": registers untouched";
      continue;
    }
    EXPECT_EQ(registers.rip, c.rip) << c.label;
    EXPECT_EQ(registers.rsp, c.rsp) << c.label;
    EXPECT_EQ(registers.rbp, c.rbp) << c.label;
    if (c.rbx != 0) {
      EXPECT_EQ(registers.rbx, c.rbx) << c.label;
    }
  }
}

TEST(BBXDwarfRules, MalformedRecordsAreRefusedWithoutReadingPastThem) {
  BBXDwarfFDERecord fde;
  BBXDwarfCIERecord cie;
  struct Case {
    const char* label;
    EhFrameOptions options;
  };
  const Case cases[] = {
      {"an FDE whose length runs past the table", {"zR", true, std::nullopt}},
      {"a CIE pointer of zero", {"zR", false, 0u}},
      {"a CIE pointer before the table", {"zR", false, 100'000u}},
      {"a CIE pointer at the FDE itself (an FDE is no CIE)", {"zR", false, 4u}},
  };
  for (const Case& c : cases) {
    const EhFrame frame = buildEhFrame({0x41, 0x0e, 16}, c.options);
    EXPECT_FALSE(BBXDwarfParseFDERecord(&fde, true, &cie, frame.bytes.data() + frame.fdeOffset, boundsOf(frame.bytes)))
        << c.label;
  }
  {
    const EhFrame frame = buildEhFrame({0x41, 0x0e, 16});
    BBXDwarfBounds bounds = boundsOf(frame.bytes);
    // The end now falls at fdeOffset + 10, inside the pc start field, so the record's fixed fields
    // cannot all be read.
    bounds.end = bounds.start + frame.fdeOffset + 10;
    EXPECT_FALSE(BBXDwarfParseFDERecord(&fde, true, &cie, frame.bytes.data() + frame.fdeOffset, bounds))
        << "bounds that end inside the record";
  }
  {
    // Without .eh_frame_hdr the search walks the records up to the terminator.
    const EhFrame frame = buildEhFrame({});
    const BBXDwarfBounds bounds = boundsOf(frame.bytes);
    // The covered range is half-open. pcStart + 0x100 is the first pc past it and pcStart - 1 lies
    // before it, so only the first search finds the FDE.
    EXPECT_TRUE(BBXDwarfFindFDE(0, bounds.start, bounds, frame.pcStart + 0x10, &fde, &cie));
    EXPECT_FALSE(BBXDwarfFindFDE(0, bounds.start, bounds, frame.pcStart + 0x100, &fde, &cie));
    EXPECT_FALSE(BBXDwarfFindFDE(0, bounds.start, bounds, frame.pcStart - 1, &fde, &cie));
  }
}

// --- Walks --------------------------------------------------------------------------------------

class UnwindWalk : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static zorvel::test::TempDir folder("bbx-unwind");  // outlives the tests, goes at exit
    zorvel::test::TempDir* dir = &folder;
    // Static, so the string and the c_str() pointer handed to the context stay valid for every
    // test in the suite, not only during this call.
    static const std::string report = dir->path().string();
    BBXContextInitData init;
    init.reportPath = report.c_str();
    ASSERT_TRUE(BBXContextInitialize(&init));
  }
};

// noinline keeps this function a frame of its own. Both walks start inside it, so the return
// addresses of its callers line up one for one.
__attribute__((noinline)) void walkHereAndBacktrace(std::vector<std::uintptr_t>& ours,
                                                    std::vector<std::uintptr_t>& theirs) {
  BBXMachineContext registers{};
  // The registers are captured here and backtrace() is called from the next line, so the two
  // frame-0 pcs are different call sites. The comparison therefore starts at frame 1.
  BBXCaptureCurrentRegisters(&registers);
  void* addresses[256];
  const int count = backtrace(addresses, 256);
  BBXUnwindContext cursor;
  // The walk starts from the captured registers. Each NextFrame steps to the caller, and GetPC
  // gives that frame's pc.
  ASSERT_TRUE(BBXUnwindInit(&cursor, &registers, true));
  while (BBXUnwindNextFrame(&cursor)) ours.push_back(BBXUnwindGetPC(&cursor));
  // Under a sanitizer backtrace() is reached through the runtime's interceptor, whose own return
  // address comes first (in a library of its own with GCC, linked into the program with clang):
  // leave out the leading frames that are not in this function. Its first is the return address
  // of the backtrace() call above, a little way into it.
  const auto start = reinterpret_cast<std::uintptr_t>(&walkHereAndBacktrace);
  // An address counts as inside this function when it lies above its entry and less than 16 KiB
  // past it.
  constexpr std::uintptr_t kFunctionSizeBound = 16 * 1024;
  int first = 0;
  while (first < count) {
    const auto address = reinterpret_cast<std::uintptr_t>(addresses[first]);
    if (address > start && address - start < kFunctionSizeBound) break;
    ++first;
  }
  if (first == count) first = 0;  // not found: compare everything, and the test says how they differ
  for (int i = first; i < count; ++i) theirs.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]));
  asm volatile("" ::: "memory");
}

TEST_F(UnwindWalk, ThisThreadsStackMatchesGlibcBacktrace) {
  std::vector<std::uintptr_t> ours, theirs;
  walkHereAndBacktrace(ours, theirs);
  // Frame 0 differs (each is its own call site inside the helper); every caller's must agree.
  ASSERT_GE(ours.size(), 5u);
  // Equal lengths mean both walks ended at the same outermost frame. From index 1 on, the callers
  // are compared pc by pc.
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 1; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "frame " << i;
}

// Stacks of different shapes, each walked at its far end beside backtrace().
struct Walks {
  std::vector<std::uintptr_t> ours, theirs;
};

// Gives 150 frames of one function, whose return addresses repeat from frame to frame, above the
// walking frame.
__attribute__((noinline)) int recurse(int depth, Walks& walks) {
  if (depth == 0) {
    walkHereAndBacktrace(walks.ours, walks.theirs);
    return 0;
  }
  const int result = recurse(depth - 1, walks);
  asm volatile("" ::: "memory");
  return result + 1;
}

// Each N is a separate instantiation, so chain<48> builds 49 distinct functions, with chain<0>
// doing the walk.
template <int N>
__attribute__((noinline)) int chain(Walks& walks) {
  if constexpr (N == 0) {
    walkHereAndBacktrace(walks.ours, walks.theirs);
    return 0;
  } else {
    const int result = chain<N - 1>(walks);
    asm volatile("" ::: "memory");
    return result + N;
  }
}

int roundB(int rounds, Walks& walks);
int roundC(int rounds, Walks& walks);
// A cycle of three: A calls B, B calls C, and C calls A with one round fewer. Forty rounds give
// 120 frames of these above the roundA(0) call that walks.
__attribute__((noinline)) int roundA(int rounds, Walks& walks) {
  if (rounds == 0) {
    walkHereAndBacktrace(walks.ours, walks.theirs);
    return 0;
  }
  const int result = roundB(rounds, walks);
  asm volatile("" ::: "memory");
  return result + 1;
}
__attribute__((noinline)) int roundB(int rounds, Walks& walks) {
  const int result = roundC(rounds, walks);
  asm volatile("" ::: "memory");
  return result + 2;
}
__attribute__((noinline)) int roundC(int rounds, Walks& walks) {
  const int result = roundA(rounds - 1, walks);
  asm volatile("" ::: "memory");
  return result + 3;
}

TEST_F(UnwindWalk, StacksOfRepeatedAndManyDistinctFramesMatchGlibcBacktrace) {
  struct Case {
    const char* label;
    int (*build)(Walks&);
    std::size_t leastFrames;
  };
  const Case cases[] = {
      {"one function recursing 150 deep", [](Walks& w) { return recurse(150, w); }, 150},
      {"48 distinct functions, more than the walk keeps rules for", [](Walks& w) { return chain<48>(w); }, 48},
      {"three functions calling each other in turn, 40 rounds", [](Walks& w) { return roundA(40, w); }, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Walks walks;
    c.build(walks);
    // leastFrames counts only the frames this shape builds. The test framework's frames below them
    // add more.
    ASSERT_GE(walks.ours.size(), c.leastFrames);
    ASSERT_EQ(walks.ours.size(), walks.theirs.size());
    for (std::size_t i = 1; i < walks.ours.size(); ++i) EXPECT_EQ(walks.ours[i], walks.theirs[i]) << "frame " << i;
  }
}

TEST_F(UnwindWalk, AFramePointerLoopEndsTheWalk) {
  // Code addresses outside every object force the frame-pointer road; the saved rbp points at
  // itself, so the second step would not move outwards.
  alignas(16) std::uint64_t stack[8] = {};
  // The saved rbp at stack[4] holds its own address, and the return address above it at stack[5]
  // is 0x20000. The first frame-pointer step yields pc 0x20000 with the same rbp; the next step
  // would not move outwards, so the walk stops at two pcs.
  stack[4] = reinterpret_cast<std::uint64_t>(&stack[4]);
  stack[5] = 0x20000;
  BBXMachineContext registers{};
  registers.threadState.rip = 0x10000;
  registers.threadState.rsp = reinterpret_cast<std::uint64_t>(&stack[0]);
  registers.threadState.rbp = reinterpret_cast<std::uint64_t>(&stack[4]);
  BBXUnwindContext cursor;
  ASSERT_TRUE(BBXUnwindInit(&cursor, &registers, false));
  std::vector<std::uintptr_t> pcs;
  while (BBXUnwindNextFrame(&cursor)) pcs.push_back(BBXUnwindGetPC(&cursor));
  EXPECT_EQ(pcs, (std::vector<std::uintptr_t>{0x10000, 0x20000}));
}

TEST_F(UnwindWalk, ABadStackPointerEndsTheWalkAtOnce) {
  BBXMachineContext registers{};
  registers.threadState.rip = 0x10000;
  // An rsp of 8 cannot be a stack address, so the walk must end at its first step.
  registers.threadState.rsp = 8;
  BBXUnwindContext cursor;
  ASSERT_TRUE(BBXUnwindInit(&cursor, &registers, false));
  EXPECT_FALSE(BBXUnwindNextFrame(&cursor));
  // Init refuses a null cursor.
  EXPECT_FALSE(BBXUnwindInit(nullptr, &registers, false));
}

// The crashed child's frames, as its own handler unwound them, beside gdb's backtrace of the
// child stopped at the fault (gdb attached once the child is ready).
void expectChainMatchesGdb(const char* program) {
  // GTEST_SKIP in this helper returns from it, so the calling test ends as skipped.
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  if (auto why = zorvel::test::gdbUnavailable()) {
    // On CI a missing gdb fails the test; elsewhere it only skips.
    if (zorvel::test::runningOnCI()) GTEST_FAIL() << *why << ": CI must compare the unwinder with gdb";
    GTEST_SKIP() << *why;
  }
  zorvel::test::TempDir dir("bbx-chain");
  const std::filesystem::path report = dir / "report";
  std::filesystem::create_directory(report);
  const std::filesystem::path output = dir / "frames.txt";
  const zorvel::test::GdbRun run =
      zorvel::test::attachGdbWhenReady(program, {report.string(), output.string()}, dir.path(), "SIGSEGV");
  ASSERT_EQ(run.terminatingSignal, SIGSEGV) << run.output;
  // The child's crash handler writes one pc per line in hex to the output file.
  const std::vector<std::uint64_t> ours = zorvel::test::readHexLines(output);
  const std::vector<zorvel::test::GdbFrame>& gdb = run.frames;
  ASSERT_GE(gdb.size(), 6u) << run.output;
  const char* chain[] = {"chain5", "chain4", "chain3", "chain2", "chain1", "main"};
  // gdb's first six frames must run from the faulting chain5 down to main, so that both listings
  // describe the expected stack before their pcs are compared.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(gdb[i].function, chain[i]) << "gdb frame " << i;
  ASSERT_EQ(ours.size(), gdb.size()) << run.output;
  for (std::size_t i = 0; i < gdb.size(); ++i) {
    // Unlike the in-process walks, frame 0 is compared too, since both sides start at the same
    // fault.
    EXPECT_EQ(ours[i], gdb[i].pc) << "frame " << i << " (" << gdb[i].function << ")";
  }
}

TEST(UnwindCrashedChild, UnoptimisedChainMatchesGdb) { expectChainMatchesGdb(BBX_UNWIND_CHAIN_O0); }
TEST(UnwindCrashedChild, OptimisedChainWithoutFramePointersMatchesGdb) { expectChainMatchesGdb(BBX_UNWIND_CHAIN_O2); }

}  // namespace
