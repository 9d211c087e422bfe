#pragma once

// Stack unwinding at crash time: a cursor steps a thread's stack outwards from its registers and
// yields each frame's program counter (the innermost first), for the "stacktrace" arrays of a
// crash record.
//
// Methods, in order, for each step: the compact-unwind table of the object that holds the pc
// (BBXCompactUnwind.h), when it has one; the call-frame information (.eh_frame through
// .eh_frame_hdr, BBXDwarf.h) of that object; where neither answers, the frame-pointer chain; on
// the first step out of the crash site, a stack scan before the frame pointer. (The platform
// linker's compact-unwind tables have no producer on Linux: no ELF object carries one, so real
// walks start with the call-frame information.) A frame whose pc is a return address is looked up at pc - 1, so that a
// call at the end of a function finds that function; a precise pc (the first frame of a signal's or another thread's
// registers, or a frame reached through a signal trampoline) is looked up as it is.
//
// The cursor keeps the rules it found for recent pcs (32 slots, by pc) and the last 4 objects it
// found, so recursion and stacks that go back and forth between a few objects step without
// searching the tables again; an object is logged ("Binary image for") when the image table is
// searched for it. The cursor is about 50 KiB (the read cache and the rules are most of it).
//
// Limits: 600,000 frames; pc and sp below 4,096 end the walk; every step must move the stack
// pointer outwards (a signal frame excepted), so malformed tables or a looping frame chain end the
// walk instead of hanging it. Every read of the stack goes through the checked read.
//
// Failure: BBXUnwindNextFrame answers false when the walk ends (the reason goes to "sdk.log");
// frames already yielded stay valid.
// Threads: the cursor lives on the recording thread's (signal) stack; async-signal-safe (no allocation, no
// lock). The image table is read without locks.

#include <cstdint>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXCompactUnwind.h"
#include "crashreporting/BBXDwarf.h"
#include "crashreporting/BBXMachineContext.h"

inline constexpr std::uint32_t kBBXUnwindMaxFrames = 600'000;

inline constexpr int kBBXUnwindImageCacheSize = 4;
inline constexpr int kBBXUnwindRuleCacheBits = 5;
inline constexpr int kBBXUnwindRuleCacheSize = 1 << kBBXUnwindRuleCacheBits;

// The call-frame rules a walk found for one lookup pc: recursion (a stack overflow above all) and
// loops of calls repeat pcs, and their frames are stepped without searching the tables again.
struct BBXUnwindRuleCacheEntry {
  std::uintptr_t lookup;  // 0: empty
  bool signalFrame;       // the rules' CIE is a signal trampoline's
  BBXDwarfRules rules;
};

struct BBXUnwindContext {
  BBXMachineContext registers;
  std::uintptr_t lastPC;
  std::uint32_t frameCount;
  std::uint32_t repeatCount;  // consecutive frames with the same pc
  bool pcIsReturnAddress;     // the current pc is a return address (look it up at pc - 1)
  BBXBinaryImageNode image;   // the object of the last lookup (most frames share it)
  // The objects this walk found (a stack goes back and forth between a few), filled in turn.
  BBXBinaryImageNode recentImages[kBBXUnwindImageCacheSize];
  std::uint32_t nextRecentImage;
  BBXCompactUnwindContext compactUnwind;  // that object's compact-unwind table, once read
  BBXDwarfCIECache cie;                   // the CIEs of the last table searches
  // The large parts come last: BBXUnwindInit resets only their keys.
  BBXUnwindRuleCacheEntry rules[kBBXUnwindRuleCacheSize];  // by lookup pc
  BBXMemoryReader reader;
};

// Zeroes the cursor and copies the registers. `firstPCIsReturnAddress` is true for registers from
// BBXCaptureCurrentRegisters, false for a signal's or a stopped thread's. False for a null cursor
// or registers.
[[nodiscard]] bool BBXUnwindInit(BBXUnwindContext* cursor, const BBXMachineContext* registers,
                                 bool firstPCIsReturnAddress);
// The first call yields the thread's own pc; each later call steps one frame outwards.
[[nodiscard]] bool BBXUnwindNextFrame(BBXUnwindContext* cursor);

std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* cursor);
std::uintptr_t BBXUnwindGetSP(const BBXUnwindContext* cursor);
std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* cursor);

// One frame-pointer step (saved fp at [fp], return address at [fp + 8]); with `tryStackScan`, a
// scan from sp to fp for the first word that points into executable code comes first.
[[nodiscard]] bool BBXUnwindWithFramePointer(BBXUnwindContext* cursor, bool tryStackScan);
// The first 8-byte word in [start, end) whose value lies in the executable part of a loaded
// object; `slot` (optional) gets the word's address.
[[nodiscard]] bool BBXUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* address,
                                                   std::uintptr_t* slot);
