#pragma once

// DWARF call-frame information: the .eh_frame records (CIE and FDE) of a loaded object, the rule
// table their instructions build, and the expression machine, for x86-64 (DWARF registers 0 to
// 16: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15, and 16 the return address).
//
// Beyond the base set of instructions (nop, set_loc, advance_loc*, offset, same_value, register,
// def_cfa, def_cfa_register, def_cfa_offset, def_cfa_expression, expression, val_expression) the
// machine runs what GCC and the system's libraries emit: offset_extended(_sf), restore(_extended),
// undefined, remember_state / restore_state (8 levels), def_cfa_sf, def_cfa_offset_sf,
// val_offset(_sf), GNU_args_size and GNU_negative_offset_extended. A row applies from its
// location on: a precise pc (a fault site) that lies exactly on a row's location gets that row.
// The expression machine runs the literal, register, stack, arithmetic, comparison and branch
// opcodes (a branch counts towards a limit of 10,000 steps, so no expression runs forever).
//
// Safety: the .eh_frame and .eh_frame_hdr bytes are read directly but only inside the bounds the
// caller gives (the loaded segment that holds them, BBXBinaryImageNode::tableStart/tableEnd); every
// record, operand and expression is checked against them and against its own record's end. All
// other memory (the stack, CFA-relative slots, DW_OP_deref) is read through the checked read
// (BBXMemoryReaderRead). Nothing allocates or locks: all of it is async-signal-safe.
//
// Failure: every function answers false (or -1 for an address) and logs the reason to "sdk.log";
// a failed step ends that thread's walk (BBXUnwind.h).
// Threads: stack-only state; any thread, also inside a signal handler.

#include <cstddef>
#include <cstdint>

#include "crashreporting/BBXMachineContext.h"

// A range of bytes that may be read directly.
struct BBXDwarfBounds {
  std::uintptr_t start;
  std::uintptr_t end;
};

// Checked reads of process memory with a cache (stack frames of one walk sit close together, so
// most reads are answered from it): a miss copies up to 32 KiB from the address on, as much as is
// readable, in one process_vm_readv (whose cost is mostly the system call: one large read costs
// less than two small ones).
struct BBXMemoryReader {
  int pid;  // this process, taken at reset (a forked child resets its own reader)
  std::uintptr_t cacheStart;
  std::size_t cacheLength;
  std::uint8_t cache[32768];
};
void BBXMemoryReaderReset(BBXMemoryReader* reader);
// False when any byte cannot be read (or `reader` is null and the direct checked read fails).
[[nodiscard]] bool BBXMemoryReaderRead(BBXMemoryReader* reader, std::uintptr_t address, void* out, std::size_t length);

struct BBXDwarfInstructions {
  const std::uint8_t* start;
  std::uint64_t length;
};

struct BBXDwarfCIERecord {
  std::uint64_t length;
  std::uint8_t version;
  const char* augmentation;
  std::uint64_t codeAlignmentFactor;
  std::int64_t dataAlignmentFactor;
  std::uint64_t returnAddressRegister;
  std::uint8_t pointerEncoding;  // "R"
  std::uint8_t lsdaEncoding;     // "L"
  std::uint8_t personalityEncoding;
  std::uintptr_t personalityFunction;
  bool signalFrame;  // "S"
  bool hasAugmentationData;
  BBXDwarfInstructions instructions;
};

struct BBXDwarfFDERecord {
  std::uint64_t length;
  std::uint64_t cieOffset;
  std::uintptr_t pcStart;
  std::uintptr_t pcRange;
  BBXDwarfInstructions instructions;
};

inline constexpr std::uint64_t kBBXDwarfRegisterCount = 17;
inline constexpr std::uint64_t kBBXDwarfReturnAddressRegister = 16;
inline constexpr std::uint64_t kBBXDwarfStackPointerRegister = 7;
inline constexpr std::uint64_t kBBXDwarfCFAExpressionRegister = 17;  // the CFA comes from an expression
inline constexpr int kBBXDwarfRememberDepth = 8;

enum BBXDwarfSaveKind : std::uint8_t {
  kBBXDwarfSaveUnchanged = 0,       // same value (no rule)
  kBBXDwarfSaveAtCFAOffset = 1,     // at CFA + offset
  kBBXDwarfSaveValueCFAOffset = 2,  // the value CFA + offset
  kBBXDwarfSaveInRegister = 3,
  kBBXDwarfSaveAtExpression = 4,
  kBBXDwarfSaveValueExpression = 5,
  kBBXDwarfSaveUndefined = 6,
};

struct BBXDwarfSaveLocation {
  std::uint8_t kind;
  std::int64_t operand;            // offset or register
  const std::uint8_t* expression;  // length-prefixed block (kinds 4 and 5)
};

struct BBXDwarfRules {
  std::uint64_t cfaRegister;
  std::int64_t cfaOffset;
  const std::uint8_t* cfaExpression;  // length-prefixed block, or null
  BBXDwarfSaveLocation registers[kBBXDwarfRegisterCount];
  std::uint32_t withRule;  // bit n: registers[n] has a rule (a kind other than unchanged)
};

// The rule table as the instructions build it, in `*rules` (which holds the starting rules). Only
// `rules` and `rememberedCount` need starting values; `remembered` holds what remember_state saved
// below the count.
struct BBXDwarfState {
  BBXDwarfRules* rules;
  int rememberedCount;
  BBXDwarfRules remembered[kBBXDwarfRememberDepth];
};

// Reads a pointer of the given DW_EH_PE encoding at `*cursor` (not past `end`) and advances the
// cursor; -1 (all bits set) for an unhandled encoding, a short read or a null cursor. 0xff (omit)
// yields 0.
std::uint64_t BBXParseAddressWithEncodingAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end,
                                                    std::uint8_t encoding);

[[nodiscard]] bool BBXDwarfParseCIERecord(BBXDwarfCIERecord* cie, const std::uint8_t* address, BBXDwarfBounds bounds);
// Parses the FDE at `address` and, with `parseCIE`, its CIE into `cie` (which must be valid
// either way: pcStart uses its pointer encoding).
[[nodiscard]] bool BBXDwarfParseFDERecord(BBXDwarfFDERecord* fde, bool parseCIE, BBXDwarfCIERecord* cie,
                                          const std::uint8_t* address, BBXDwarfBounds bounds);

// Runs `instructions` into `state` while the location stays at or below `pcOffset` (all of them
// for pcOffset = UINT64_MAX). `initial` holds the rules after the CIE's instructions (for
// DW_CFA_restore); null while running the CIE's own.
[[nodiscard]] bool BBXDwarfInstructionsEnumerate(BBXDwarfInstructions instructions, const BBXDwarfCIERecord* cie,
                                                 BBXDwarfState* state, std::uint64_t pcOffset,
                                                 const BBXDwarfRules* initial, BBXDwarfBounds bounds);

// Evaluates a length-prefixed expression with `initial` as the first stack entry.
[[nodiscard]] bool BBXDwarfEvaluateExpression(const std::uint8_t* expression, BBXDwarfBounds bounds,
                                              const BBXThreadState* registers, std::uint64_t initial,
                                              BBXMemoryReader* reader, std::uint64_t* result);

// A DWARF register's value, and setting one. False for numbers above 16.
[[nodiscard]] bool BBXDwarfGetRegister(const BBXThreadState* registers, std::uint64_t number, std::uint64_t* value);
[[nodiscard]] bool BBXDwarfSetRegister(BBXThreadState* registers, std::uint64_t number, std::uint64_t value);

// The CIEs a walk used last, with the rules their instructions build: FDEs of one object mostly
// share one CIE, and a walk goes back and forth between a few objects. Zero it before the walk.
inline constexpr int kBBXDwarfCIECacheSize = 4;
struct BBXDwarfCIECacheEntry {
  std::uintptr_t address;  // 0: empty
  BBXDwarfCIERecord cie;
  bool haveRules;
  BBXDwarfRules initial;
};
struct BBXDwarfCIECache {
  BBXDwarfCIECacheEntry entries[kBBXDwarfCIECacheSize];
  std::uint32_t next;  // the entry a new CIE takes
};

// Finds the FDE that covers `pc` through the object's .eh_frame_hdr search table (or, without
// one, a scan of .eh_frame) and parses it with its CIE.
// `cache` (optional) saves parsing a CIE a recent lookup already parsed.
[[nodiscard]] bool BBXDwarfFindFDE(std::uintptr_t ehFrameHdr, std::uintptr_t ehFrame, BBXDwarfBounds bounds,
                                   std::uintptr_t pc, BBXDwarfFDERecord* fde, BBXDwarfCIERecord* cie,
                                   BBXDwarfCIECache* cache = nullptr);

// The rules in force at `pc` (the pc to look the rules up for: a return address minus one, or a
// precise pc): the CIE's instructions (their rules taken from `cache` when it holds that CIE's),
// then the FDE's up to pc. False when pc lies before the FDE or an instruction cannot run.
[[nodiscard]] bool BBXDwarfRulesForPC(const BBXDwarfFDERecord* fde, const BBXDwarfCIERecord* cie, BBXDwarfBounds bounds,
                                      std::uintptr_t pc, BBXDwarfRules* rules, BBXDwarfCIECache* cache = nullptr);

// One step outwards with the rules of the frame's pc: computes the caller's registers and writes
// them into `registers`. `signalFrame` is the CIE's "S" (the frame of a signal trampoline, whose
// caller's stack pointer may lie inwards). False (registers untouched) when a rule cannot be
// evaluated, when the stack pointer or the pc does not change, or when the stack pointer moves
// inwards outside a signal frame. A return address whose rule is "undefined" (the outermost frame)
// yields rip 0 and succeeds. The rules' expressions are read inside `bounds`.
[[nodiscard]] bool BBXDwarfApplyRules(const BBXDwarfRules* rules, bool signalFrame, BBXDwarfBounds bounds,
                                      BBXThreadState* registers, BBXMemoryReader* reader);

// Both of the above: the FDE's rules at `pc`, applied to `registers`.
[[nodiscard]] bool BBXDwarfUnwindComputeRegisters(const BBXDwarfFDERecord* fde, const BBXDwarfCIERecord* cie,
                                                  BBXDwarfBounds bounds, std::uintptr_t pc, BBXThreadState* registers,
                                                  BBXMemoryReader* reader, BBXDwarfCIECache* cache = nullptr);
