#include "crashreporting/BBXUnwind.h"

#include <cstring>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"

namespace {

bool valid(std::uintptr_t value) { return value >= kBBXSmallestValidPointer; }

// Makes the cursor's image the object holding `lookup`; false when no object holds it.
bool findImage(BBXUnwindContext* cursor, std::uintptr_t lookup) {
  BBXBinaryImageNode& image = cursor->image;
  if (image.baseAddress != 0 && lookup >= image.baseAddress && lookup - image.baseAddress < image.size) return true;
  cursor->compactUnwind.unwindInfo = 0;
  if (!BBXBinaryImageSafeFindImageForAddress(lookup, &image)) {
    image = BBXBinaryImageNode{};
    cursor->cie.address = 0;
    cursor->lastLookup = 0;
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to find binary for %p\n", reinterpret_cast<void*>(lookup));
    return false;
  }
  BBX_SDK_LOG(kBBXLogLevelDebug, "DEBUG [%s:%d] Binary image for %p at %p\n", reinterpret_cast<void*>(lookup),
              reinterpret_cast<void*>(image.baseAddress));
  return true;
}

// One step through the compact-unwind table of the cursor's image, when it has one.
bool stepWithCompactUnwind(BBXUnwindContext* cursor) {
  const BBXBinaryImageNode& image = cursor->image;
  if (image.unwindInfo == 0) return false;
  BBXCompactUnwindContext& compact = cursor->compactUnwind;
  if (compact.unwindInfo != image.unwindInfo) {
    // The section's size is not kept: the image's end bounds it.
    const std::uintptr_t imageEnd = image.baseAddress + image.size;
    const BBXDwarfBounds ehFrame = image.tableEnd != 0 ? BBXDwarfBounds{image.tableStart, image.tableEnd}
                                                       : BBXDwarfBounds{image.ehFrame, imageEnd};
    if (image.unwindInfo < image.baseAddress || image.unwindInfo >= imageEnd ||
        !BBXCompactUnwindInit(&compact, image.unwindInfo, imageEnd - image.unwindInfo, image.ehFrame, ehFrame,
                              image.baseAddress)) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to read unwind info\n");
      compact.unwindInfo = 0;
      return false;
    }
  }
  return BBXCompactUnwindLookupAndCompute(&compact, cursor);
}

// One step through the call-frame information of the cursor's image (which holds `lookup`).
// Answers whether the object had an FDE for it; `stepped` tells whether the step succeeded.
bool stepWithCallFrameInformation(BBXUnwindContext* cursor, std::uintptr_t lookup, bool* stepped) {
  *stepped = false;
  const BBXBinaryImageNode& image = cursor->image;
  if (image.ehFrame == 0 || image.tableEnd == 0) return false;
  const BBXDwarfBounds bounds{image.tableStart, image.tableEnd};
  BBXDwarfFDERecord fde;
  BBXDwarfCIERecord cie;
  if (cursor->lastLookup == lookup && cursor->cie.address != 0) {
    fde = cursor->lastFDE;
    cie = cursor->cie.cie;
  } else {
    cursor->lastLookup = 0;
    if (!BBXDwarfFindFDE(image.ehFrameHdr, image.ehFrame, bounds, lookup, &fde, &cie, &cursor->cie)) return false;
    cursor->lastLookup = lookup;
    cursor->lastFDE = fde;
  }
  if (!BBXDwarfUnwindComputeRegisters(&fde, &cie, bounds, lookup, &cursor->registers.threadState, &cursor->reader,
                                      &cursor->cie)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
    return true;
  }
  // The caller of a signal trampoline was interrupted, not calling: its pc is precise.
  cursor->pcIsReturnAddress = !cie.signalFrame;
  *stepped = true;
  return true;
}

}  // namespace

bool BBXUnwindInit(BBXUnwindContext* cursor, const BBXMachineContext* registers, bool firstPCIsReturnAddress) {
  if (!cursor || !registers) return false;
  std::memset(static_cast<void*>(cursor), 0, sizeof *cursor);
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
  for (std::uintptr_t at = start; at + 8 <= end; at += 8) {
    std::uint64_t value = 0;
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
  if (tryStackScan) {
    BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Attempting stack scan\n");
    std::uintptr_t found = 0, slot = 0;
    if (BBXUnwindFirstExecutableAddress(s.rsp, s.rbp, &found, &slot)) {
      BBX_SDK_LOG(kBBXLogLevelInfo, "INFO  [%s:%d] Stack scan successful\n");
      s.rip = found;
      s.rsp = slot + 8;  // where the stack pointer stands once that return address is taken
      cursor->pcIsReturnAddress = true;
      return true;
    }
  }
  std::uint64_t frame[2] = {};
  if (!BBXMemoryReaderRead(&cursor->reader, s.rbp, frame, sizeof frame)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                reinterpret_cast<void*>(s.rbp));
    return false;
  }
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
  if (!valid(s.rip) || !valid(s.rsp)) {
    if (cursor->frameCount == 0) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (cursor->frameCount >= kBBXUnwindMaxFrames) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Exceeded maximum number of frames\n");
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
    return false;
  }
  if (cursor->frameCount > 0) {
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
  if (!valid(s.rip)) return false;
  if (!valid(s.rsp)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n",
                reinterpret_cast<void*>(s.rsp));
    return false;
  }
  cursor->repeatCount = s.rip == cursor->lastPC ? cursor->repeatCount + 1 : 0;
  cursor->frameCount += 1;
  cursor->lastPC = s.rip;
  return true;
}
