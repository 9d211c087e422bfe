#pragma once

// The binary image tracker: which ELF objects are loaded, where, and where their call-frame
// tables are, for the crash-time unwinder (a fixed table of 512 slots in the crash context) and
// for the report ("binary_images.bbxrecord": one "load" or "unload" line per event, with "path",
// "uuid" (the GNU build-id in lower-case hexadecimal; empty when the object has none), "base" and
// "size").
//
// How changes are seen: at start the loader's list (dl_iterate_phdr) fills the table; later the
// kit's dlopen and dlclose (this library defines both; each calls the system's and then compares
// the loader's list with the table on the binary-images queue) add and remove slots. Objects loaded
// behind the kit's back (a dlopen inside a shared library that binds to the system's directly) are
// still found at crash time: BBXBinaryImageSafeFindImageForAddress walks the dynamic linker's link
// map (_r_debug) with checked reads when the table has no slot for an address.
//
// Failure: a full table drops the slot (the event is still written); unreadable files drop lines;
// failures go to "sdk.log".
//
// Threads: slots are claimed and freed with compare-and-swap by the binary-images queue (the only
// writer); crash-time readers scan them without locks. BBXBinaryImageSafeFindImageForAddress and
// BBXBinaryImageNodeFromProgramHeaders are async-signal-safe; the rest allocate.

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BBXFile;

inline constexpr std::size_t kBBXBinaryImageSlots = 512;

// One table slot. Every address includes the object's load bias.
struct BBXBinaryImageNode {
  std::uintptr_t baseAddress;  // the lowest loaded address (where the ELF header is); 0: free
  std::uintptr_t size;         // up to the end of the highest loadable segment
  std::uintptr_t ehFrame;      // .eh_frame, or 0
  std::uintptr_t unwindInfo;   // always 0: no compact-unwind table exists on Linux
  std::uintptr_t crashInfo;    // always 0: no crash-annotation section exists on Linux
  std::uintptr_t ehFrameHdr;   // .eh_frame_hdr (PT_GNU_EH_FRAME), or 0
  std::uintptr_t textStart;    // the executable segments' range
  std::uintptr_t textEnd;
  std::uintptr_t tableStart;  // the loaded segment that holds .eh_frame_hdr and .eh_frame:
  std::uintptr_t tableEnd;    // the unwinder reads those tables only inside it
};

// The tracker's table: slots whose baseAddress is claimed by compare-and-swap.
struct BBXBinaryImageTable {
  std::atomic<std::uintptr_t> claimed[kBBXBinaryImageSlots];
  BBXBinaryImageNode nodes[kBBXBinaryImageSlots];
};

// Fills `out` from an object's program headers (read through the checked read, so `headers` may
// be of doubtful validity). False when no loadable segment could be read.
[[nodiscard]] bool BBXBinaryImageNodeFromProgramHeaders(std::uintptr_t bias, const ElfW(Phdr) * headers,
                                                        std::size_t count, BBXBinaryImageNode* out);

// Starts tracking into the crash context's table and the record file at `recordPath`: zeroes the
// table, writes a "load" line for every object loaded now. Returns once they are queued.
void BBXBinaryImageInit(const char* recordPath);
// Compares the loader's list with the table and records the differences; runs on the
// binary-images queue (asynchronously; the kit's dlopen and dlclose call it).
void BBXBinaryImageRefresh();

// The node whose [base, base + size) holds `address`: the table first, then the link map. False
// when the context is not initialised, `out` is absent or `address` is null or in no object.
[[nodiscard]] bool BBXBinaryImageSafeFindImageForAddress(std::uintptr_t address, BBXBinaryImageNode* out);
// Whether `address` lies in the executable part of a loaded object (the stack scan's test).
[[nodiscard]] bool BBXBinaryImageSafeAddressIsExecutable(std::uintptr_t address);

// What a loaded object is (not for crash time).
struct BBXBinaryImageDetails {
  std::string path;
  std::string uuidString;  // the build-id in lower-case hexadecimal
  std::string architecture;
  BBXBinaryImageNode node{};
};
// The objects the loader lists now, in its order (the main program first).
std::vector<BBXBinaryImageDetails> BBXBinaryImageLoadedImages();
// The loaded object whose build-id is `uuid`, if any.
[[nodiscard]] bool BBXBinaryImageFindImageForUUID(const std::string& uuid, BBXBinaryImageDetails* out);
// The "executable" section: "architecture", "uuid", "base", "size", "encrypted" (false),
// "minimum_sdk_version" and "built_sdk_version" ("0.0.0": ELF objects carry no such versions).
[[nodiscard]] bool BBXBinaryImageRecordMainExecutable(BBXFile* file);
