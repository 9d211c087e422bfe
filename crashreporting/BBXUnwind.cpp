/*
 * Steps a crash-time cursor one frame outwards per BBXUnwindNextFrame call. For each step it
 * tries, in turn, the compact-unwind table and then the call-frame information of the image
 * holding the looked-up pc, then the frame-pointer chain, with a stack scan on the first step.
 * findImage keeps the cursor's current image plus a four-slot ring of recent ones, so most steps
 * skip searching the image table. ruleSlot hashes the lookup pc into a 32-entry rule cache that
 * stepWithCallFrameInformation fills and reuses. BBXUnwindInit must run before the first
 * BBXUnwindNextFrame call, and that first call only checks and counts the initial registers
 * without stepping.
 */
#include "crashreporting/BBXUnwind.h"

#include <cstddef>
#include <cstring>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"

// The cursor lives on a crashing thread's signal stack (128 KiB for the kit's and dispatch threads).
static_assert(sizeof(BBXUnwindContext) <= 64 * 1024, "the cursor must leave most of a signal stack free");

namespace {

// Values below kBBXSmallestValidPointer count as absent; BBXUnwindNextFrame ends the walk on such
// a pc or sp.
bool valid(std::uintptr_t value) { return value >= kBBXSmallestValidPointer; }

// An image with base 0 is the empty node findImage stores after a failed search, so it never
// matches. Subtracting avoids overflowing base + size: with base 0x1000 and size 0x200, address
// 0x11ff gives 0x1ff (inside) and 0x1200 gives 0x200 (outside).
bool holds(const BBXBinaryImageNode& image, std::uintptr_t address) {
  return image.baseAddress != 0 && address >= image.baseAddress && address - image.baseAddress < image.size;
}

// Makes the cursor's image the object holding `lookup`; false when no object holds it. Objects
// this walk already found are taken again without searching the image table.
bool findImage(BBXUnwindContext* cursor, std::uintptr_t lookup) {
  BBXBinaryImageNode& image = cursor->image;
  if (holds(image, lookup)) return true;
  // Clearing this forces stepWithCompactUnwind to initialize again from whichever image is chosen
  // below, even one taken back from the ring.
  cursor->compactUnwind.unwindInfo = 0;
  for (const BBXBinaryImageNode& recent : cursor->recentImages) {
    if (holds(recent, lookup)) {
      // The cached node is copied into the current slot; the ring itself is not reordered.
      image = recent;
      return true;
    }
  }
  // On a miss the current image becomes empty, so the next holds() check fails and a later lookup
  // searches again.
  if (!BBXBinaryImageSafeFindImageForAddress(lookup, &image)) {
    image = BBXBinaryImageNode{};
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to find binary for %p\n", reinterpret_cast<void*>(lookup));
    return false;
  }
  BBX_SDK_LOG(kBBXLogLevelDebug, "DEBUG [%s:%d] Binary image for %p at %p\n", reinterpret_cast<void*>(lookup),
              reinterpret_cast<void*>(image.baseAddress));
  // The ring overwrites in turn: after four images, nextRecentImage is back at 0, so the fifth
  // image found replaces the first.
  cursor->recentImages[cursor->nextRecentImage] = image;
  cursor->nextRecentImage = (cursor->nextRecentImage + 1) % kBBXUnwindImageCacheSize;
  return true;
}

// The rule cache's slot for a lookup pc.
BBXUnwindRuleCacheEntry& ruleSlot(BBXUnwindContext* cursor, std::uintptr_t lookup) {
  // Multiplying spreads the pc's bits into the high bits; shifting right by 64 - 5 keeps the top
  // five, an index from 0 to 31. Different pcs can share a slot, and the stored lookup key tells
  // them apart.
  const std::uint64_t mixed = static_cast<std::uint64_t>(lookup) * 0x9e3779b97f4a7c15u;
  return cursor->rules[mixed >> (64 - kBBXUnwindRuleCacheBits)];
}

// One step through the compact-unwind table of the cursor's image, when it has one.
bool stepWithCompactUnwind(BBXUnwindContext* cursor) {
  const BBXBinaryImageNode& image = cursor->image;
  // Images without a compact-unwind table fall through to call-frame information.
  if (image.unwindInfo == 0) return false;
  BBXCompactUnwindContext& compact = cursor->compactUnwind;
  // The parsed table is reused while the cursor stays in one image; a different table address
  // means it must be read again.
  if (compact.unwindInfo != image.unwindInfo) {
    // The section's size is not kept: the image's end bounds it.
    const std::uintptr_t imageEnd = image.baseAddress + image.size;
    // With a known table end, the DWARF bounds are [tableStart, tableEnd); otherwise they run from
    // ehFrame to the image's end.
    const BBXDwarfBounds ehFrame = image.tableEnd != 0 ? BBXDwarfBounds{image.tableStart, image.tableEnd}
                                                       : BBXDwarfBounds{image.ehFrame, imageEnd};
    // A table address outside the image would make imageEnd - unwindInfo wrap, so it is refused
    // before init. Zeroing compact.unwindInfo on failure makes it differ from the image's again,
    // so the next step in this image retries init.
    if (image.unwindInfo < image.baseAddress || image.unwindInfo >= imageEnd ||
        !BBXCompactUnwindInit(&compact, image.unwindInfo, imageEnd - image.unwindInfo, image.ehFrame, ehFrame,
                              image.baseAddress)) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to read unwind info\n");
      compact.unwindInfo = 0;
      return false;
    }
  }
  // False from the lookup sends BBXUnwindNextFrame on to call-frame information.
  return BBXCompactUnwindLookupAndCompute(&compact, cursor);
}

// One step through the call-frame information of the cursor's image (which holds `lookup`).
// Answers whether the object had an FDE for it; `stepped` tells whether the step succeeded.
bool stepWithCallFrameInformation(BBXUnwindContext* cursor, std::uintptr_t lookup, bool* stepped) {
  *stepped = false;
  const BBXBinaryImageNode& image = cursor->image;
  // Both the .eh_frame address and a table end are required; without them the walk falls back to
  // the frame pointer.
  if (image.ehFrame == 0 || image.tableEnd == 0) return false;
  const BBXDwarfBounds bounds{image.tableStart, image.tableEnd};
  BBXUnwindRuleCacheEntry& entry = ruleSlot(cursor, lookup);
  // On a miss, or another pc in the same slot, the key is cleared first, so a failed search leaves
  // no rules filed under the old key.
  if (entry.lookup != lookup) {
    entry.lookup = 0;
    BBXDwarfFDERecord fde;
    BBXDwarfCIERecord cie;
    // False here means no FDE covers the pc, so BBXUnwindNextFrame moves on to the frame pointer.
    if (!BBXDwarfFindFDE(image.ehFrameHdr, image.ehFrame, bounds, lookup, &fde, &cie, &cursor->cie)) return false;
    if (!BBXDwarfRulesForPC(&fde, &cie, bounds, lookup, &entry.rules, &cursor->cie)) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
      // Answering true with stepped false tells BBXUnwindNextFrame that an FDE existed but could
      // not be used, which ends the walk instead of falling back to frame pointers.
      return true;
    }
    entry.signalFrame = cie.signalFrame;
    entry.lookup = lookup;
  }
  // The cached rules rewrite the register state in place, reading saved values through the
  // cursor's reader.
  if (!BBXDwarfApplyRules(&entry.rules, entry.signalFrame, bounds, &cursor->registers.threadState, &cursor->reader)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
    return true;
  }
  // The caller of a signal trampoline was interrupted, not calling: its pc is precise.
  cursor->pcIsReturnAddress = !entry.signalFrame;
  *stepped = true;
  return true;
}

}  // namespace

bool BBXUnwindInit(BBXUnwindContext* cursor, const BBXMachineContext* registers, bool firstPCIsReturnAddress) {
  if (!cursor || !registers) return false;
  // Zeroed up to the rule cache; of that and the reader only the keys and counts need starting values.
  std::memset(static_cast<void*>(cursor), 0, offsetof(BBXUnwindContext, rules));
  // Key 0 marks an empty slot, so an entry left from an earlier walk in the same memory never
  // counts as a hit.
  for (BBXUnwindRuleCacheEntry& entry : cursor->rules) entry.lookup = 0;
  cursor->registers = *registers;
  cursor->pcIsReturnAddress = firstPCIsReturnAddress;
  BBXMemoryReaderReset(&cursor->reader);
  return true;
}

std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* cursor) { return cursor ? cursor->registers.threadState.rip : 0; }
std::uintptr_t BBXUnwindGetSP(const BBXUnwindContext* cursor) { return cursor ? cursor->registers.threadState.rsp : 0; }
std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* cursor) { return cursor ? cursor->repeatCount : 0; }

bool BBXUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* address,
                                     std::uintptr_t* slot) {
  if (!address) return false;
  // Words are read at 8-byte steps from start, and a word that would cross end is not read. For
  // example, start 0x1000 and end 0x1010 read 0x1000 and 0x1008, and start >= end reads nothing
  // and answers false.
  for (std::uintptr_t at = start; at + 8 <= end; at += 8) {
    std::uint64_t value = 0;
    // A failed checked read ends the scan instead of skipping the word.
    if (!BBXReadMemory(reinterpret_cast<const void*>(at), &value, sizeof value)) return false;
    if (BBXBinaryImageSafeAddressIsExecutable(static_cast<std::uintptr_t>(value))) {
      *address = static_cast<std::uintptr_t>(value);
      if (slot) *slot = at;
      return true;
    }
  }
  return false;
}

bool BBXUnwindWithFramePointer(BBXUnwindContext* cursor, bool tryStackScan) {
  if (!cursor) return false;
  BBXThreadState& s = cursor->registers.threadState;
  // The scan takes the first word in [rsp, rbp) that points into executable code as the return
  // address.
  if (tryStackScan) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Attempting stack scan\n");
    std::uintptr_t found = 0, slot = 0;
    if (BBXUnwindFirstExecutableAddress(s.rsp, s.rbp, &found, &slot)) {
      BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Stack scan successful\n");
      s.rip = found;
      s.rsp = slot + 8;  // where the stack pointer stands once that return address is taken
      // rbp is left as it was, so the next step still follows the same frame pointer.
      cursor->pcIsReturnAddress = true;
      return true;
    }
  }
  // [rbp] holds the caller's saved frame pointer and [rbp + 8] the return address, both read
  // through the cursor's cached reader.
  std::uint64_t frame[2] = {};
  if (!BBXMemoryReaderRead(&cursor->reader, s.rbp, frame, sizeof frame)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                reinterpret_cast<void*>(s.rbp));
    return false;
  }
  // The caller's sp lies just past those two words and must be above the current sp. For example,
  // rbp 0x7000 with rsp 0x6f00 gives 0x7010, which is accepted; a chain pointing back below rsp is
  // refused, so a loop cannot repeat forever.
  const std::uint64_t sp = s.rbp + 16;
  if (sp <= s.rsp) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: frame pointer does not move outwards\n");
    return false;
  }
  s.rip = frame[1];
  s.rbp = frame[0];
  s.rsp = sp;
  cursor->pcIsReturnAddress = true;
  return true;
}

bool BBXUnwindNextFrame(BBXUnwindContext* cursor) {
  if (BBXPointerIsAbsent(cursor)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: invalid inputs\n");
    return false;
  }
  BBXThreadState& s = cursor->registers.threadState;
  // Checked before any step, so the first call refuses a thread whose own pc or sp is already
  // unusable.
  if (!valid(s.rip) || !valid(s.rsp)) {
    if (cursor->frameCount == 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  // frameCount counts yielded frames, so at most kBBXUnwindMaxFrames calls succeed.
  if (cursor->frameCount >= kBBXUnwindMaxFrames) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Exceeded maximum number of frames\n");
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
    return false;
  }
  // The first call yields the registers as given, without stepping.
  if (cursor->frameCount > 0) {
    // A return address follows the call instruction and can be the first byte of the next
    // function, while one byte back is inside the call. For example, a call ending a function at
    // 0x1fff returns to 0x2000, which is looked up at 0x1fff.
    const std::uintptr_t lookup = cursor->pcIsReturnAddress ? s.rip - 1 : s.rip;
    bool stepped = false;
    const bool haveImage = findImage(cursor, lookup);
    if (haveImage && stepWithCompactUnwind(cursor)) {
      // stepped
    } else if (haveImage && stepWithCallFrameInformation(cursor, lookup, &stepped)) {
      if (!stepped) {
        BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
      }
    } else if (s.rbp == 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] FP is zero, aborting unwind\n");
      s.rip = 0;
    } else if (!BBXUnwindWithFramePointer(cursor, cursor->frameCount == 1)) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to use frame pointer\n");
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
      return false;
    }
  }
  // An invalid pc after a step is the normal end of a walk and is not logged.
  if (!valid(s.rip)) return false;
  if (!valid(s.rsp)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n",
                reinterpret_cast<void*>(s.rsp));
    return false;
  }
  // Counts consecutive frames with the same pc: pcs A, A, A give 0, 1, 2. lastPC starts at 0 from
  // Init and a yielded pc is never 0, so the first frame gives 0.
  cursor->repeatCount = s.rip == cursor->lastPC ? cursor->repeatCount + 1 : 0;
  cursor->frameCount += 1;
  cursor->lastPC = s.rip;
  return true;
}
