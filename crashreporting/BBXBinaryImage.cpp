/*
 * Keeps two views of the loaded ELF objects in step: the crash context's fixed slot table, read
 * without locks at crash time, and a record file of "load" and "unload" lines. The exported dlopen
 * and dlclose call the system's versions and then BBXBinaryImageRefresh, which queues
 * refreshOnQueue. That compares dl_iterate_phdr's current list with trackerState().recorded, keyed
 * by base address, and for each difference frees or claims a slot through storeNode and writes a
 * line through recordEvent. BBXBinaryImageInit must run first: it clears the table and sets the
 * record path, without which Refresh does nothing. Crash-time lookups scan the slots and fall back
 * to walking the dynamic linker's link map.
 */
#include "crashreporting/BBXBinaryImage.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/BBXElfImage.h"

namespace {

// The exception-header encoding byte that marks a value as absent; a pointer with this encoding
// cannot be read.
constexpr std::uint8_t kEncodingOmit = 0xff;

// Reads the pointer that follows the header of .eh_frame_hdr (eh_frame_ptr): the encodings GCC and
// the linkers write (absolute or pc-relative; 4 or 8 bytes).
bool readEhFramePointer(std::uintptr_t field, std::uint8_t encoding, std::uintptr_t* out) {
  if (encoding == kEncodingOmit) return false;
  std::uint64_t value = 0;
  // The low four bits choose the stored form: 4-byte unsigned, 4-byte signed, or one of the 8-byte
  // forms, which are read whole; any other form is refused.
  switch (encoding & 0x0f) {
    case 0x03: {  // udata4
      std::uint32_t v = 0;
      if (!BBXReadMemory(reinterpret_cast<const void*>(field), &v, sizeof v)) return false;
      value = v;
      break;
    }
    case 0x0b: {  // sdata4
      std::int32_t v = 0;
      if (!BBXReadMemory(reinterpret_cast<const void*>(field), &v, sizeof v)) return false;
      // Sign extension lets a negative pc-relative value move the result backwards once the
      // field's address is added below.
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    case 0x00:
    case 0x04:
    case 0x0c:
      if (!BBXReadMemory(reinterpret_cast<const void*>(field), &value, sizeof value)) return false;
      break;
    default:
      return false;
  }
  // The next three bits choose how the value is applied: as it stands, or relative to the field's
  // own address. For example, a field at 0x7000 holding sdata4 -0x100 with bit 0x10 set gives
  // 0x6F00; any other application is refused.
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      value += field;
      break;
    default:
      return false;
  }
  *out = static_cast<std::uintptr_t>(value);
  return true;
}

// Null until a crash context is published; each entry point below checks it before touching the
// table.
BBXWritableContext* writableContext() { return bbx_detail::gWritableContext.load(std::memory_order_acquire); }

// Queue-owned state of the binary-images queue: the record path and what has been recorded as
// loaded (also objects the full table could not hold), so that unloads can be written.
struct TrackerState {
  std::string recordPath;
  std::map<std::uintptr_t, BBXBinaryImageDetails> recorded;
};
// Allocated once and never freed, so no destructor runs for it at exit.
TrackerState& trackerState() {
  static TrackerState* state = new TrackerState;  // lives until exit; used only on the queue
  return *state;
}

// Each byte becomes two lower-case digits, high nibble first: {0xab, 0x01} gives "ab01".
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

std::string executablePath() {
  char buffer[4096];
  // One byte of the buffer is kept back. readlink adds no terminator, so the returned length alone
  // bounds the string, and a failure (-1) gives an empty path.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// This is the dl_iterate_phdr callback. Returning 0 keeps the iteration going, so an object whose
// program headers yield no node is skipped rather than ending the walk.
int collectImage(struct dl_phdr_info* info, std::size_t, void* context) {
  auto* images = static_cast<std::vector<BBXBinaryImageDetails>*>(context);
  BBXBinaryImageDetails details;
  if (!BBXBinaryImageNodeFromProgramHeaders(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, &details.node)) {
    return 0;
  }
  // Only the first collected entry, the main program, whose loader name is empty, takes
  // /proc/self/exe. A later unnamed object gets an empty path, which recordEvent writes as null.
  details.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : (images->empty() ? executablePath() : "");
  if (auto id = BBXElfBuildIDFromProgramHeaders(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum)) {
    details.uuidString = hexOf(*id);
  }
  // The ELF header sits at the lowest loaded address; a failed read or a wrong magic gives
  // "unknown" rather than a guessed architecture.
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(details.node.baseAddress);
  ElfW(Ehdr) header{};
  details.architecture = BBXReadMemory(elf, &header, sizeof header) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0
                             ? BBXElfArchitectureName(header.e_machine)
                             : "unknown";
  images->push_back(std::move(details));
  return 0;
}

// For a load, this takes the first slot whose claim is 0; for an unload, the slot whose claim
// equals the base. The claim array decides ownership, while a node's own baseAddress is what
// crash-time readers look at.
void storeNode(bool loaded, const BBXBinaryImageNode& node) {
  BBXWritableContext* writable = writableContext();
  if (!writable) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Writable context is NULL\n");
    return;
  }
  BBXBinaryImageTable& table = writable->binaryImages;
  for (std::size_t i = 0; i < kBBXBinaryImageSlots; ++i) {
    std::uintptr_t expected = loaded ? 0 : node.baseAddress;
    if (table.claimed[i].load(std::memory_order_acquire) != expected) continue;
    if (loaded) {
      // The slot is claimed with a zero base so a reader never sees a half-written node.
      if (!table.claimed[i].compare_exchange_strong(expected, node.baseAddress, std::memory_order_acq_rel)) continue;
      // All fields are written while the node's baseAddress is still 0, and the base is stored
      // last with release order. A reader that loads a nonzero base with acquire therefore sees
      // the whole node.
      table.nodes[i] = node;
      __atomic_store_n(&table.nodes[i].baseAddress, node.baseAddress, __ATOMIC_RELEASE);
      return;
    }
    // The node's base goes to 0 before the claim is released, so readers stop matching the slot
    // before a later load can reuse and rewrite it.
    __atomic_store_n(&table.nodes[i].baseAddress, std::uintptr_t{0}, __ATOMIC_RELEASE);
    if (!table.claimed[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Failed to swap during image unload\n");
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to track a %s node %p\n", "unloaded",
                  reinterpret_cast<void*>(node.baseAddress));
      return;
    }
    return;
  }
  // Reached only after every slot was scanned: for a load the table is full, and for an unload the
  // base was never in the table. The caller still writes the line.
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to track a %s node %p\n", loaded ? "loaded" : "unloaded",
              reinterpret_cast<void*>(node.baseAddress));
}

// Writes one "load" or "unload" line (on the binary-images queue).
void recordEvent(BBXFile* openFile, bool loaded, const BBXBinaryImageDetails& details) {
  // Writes into the caller's open file when there is one (Init passes its fresh file); otherwise
  // it opens the record path itself and closes it again after this one line.
  BBXFile own;
  BBXFile* file = openFile;
  if (!file || file->fd < 0) {
    if (!BBXFileInit(&own, trackerState().recordPath.c_str(), false)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to open binary image log file\n");
      return;
    }
    file = &own;
  }
  // The chain stops at the first failed write, so a line may be left partial; the failure is only
  // logged.
  const bool ok = BBXFileWriteSectionStart(file, loaded ? "load" : "unload") && BBXFileWriteHashStart(file) &&
                  BBXFileWriteHashEntryString(file, "path", details.path.empty() ? nullptr : details.path.c_str()) &&
                  BBXFileWriteHashEntryString(file, "uuid", details.uuidString.c_str()) &&
                  BBXFileWriteHashEntryUint64(file, "base", details.node.baseAddress) &&
                  BBXFileWriteHashEntryUint64(file, "size", details.node.size) && BBXFileWriteHashEnd(file) &&
                  BBXFileWriteSectionEnd(file);
  if (!ok) BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to write a binary image record\n");
  if (file == &own && !BBXFileClose(&own)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to close binary image log file\n");
  }
}

// On the binary-images queue.
void refreshOnQueue(BBXFile* openFile) {
  ZORVEL_ASSERT_THREAD(BBXIsOnBinaryImagesQueue(), "BBXBinaryImage: slots change only on the binary-images queue");
  if (!writableContext()) return;
  const std::vector<BBXBinaryImageDetails> images = BBXBinaryImageLoadedImages();
  std::map<std::uintptr_t, const BBXBinaryImageDetails*> now;
  // The map holds pointers into `images`, which outlives it within this call.
  for (const auto& image : images) now[image.node.baseAddress] = &image;
  auto& recorded = trackerState().recorded;
  // Unloads are handled first, so their slots are free before new objects claim slots. If one
  // object is unloaded and another is loaded at the same base between two refreshes, they share a
  // key and produce no event.
  for (auto it = recorded.begin(); it != recorded.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    storeNode(false, it->second.node);
    recordEvent(openFile, false, it->second);
    // erase returns the following element, which keeps the walk valid while removing.
    it = recorded.erase(it);
  }
  for (const auto& image : images) {
    if (recorded.count(image.node.baseAddress)) continue;
    storeNode(true, image.node);
    recordEvent(openFile, true, image);
    recorded.emplace(image.node.baseAddress, image);
  }
}

// The link map's objects, read with checked reads (crash time).
bool findInLinkMap(std::uintptr_t address, BBXBinaryImageNode* out) {
  // Every read here is checked because the list is walked at crash time. The guard of 4096 steps
  // ends a walk that would otherwise loop forever on a cyclic list.
  std::uintptr_t entry = 0;
  if (!BBXReadMemory(&_r_debug.r_map, &entry, sizeof entry)) return false;
  for (int guard = 0; entry != 0 && guard < 4096; ++guard) {
    struct link_map map {};
    if (!BBXReadMemory(reinterpret_cast<const void*>(entry), &map, sizeof map)) return false;
    ElfW(Ehdr) header{};
    // Entries with a zero load bias are skipped. For the rest, the ELF header is read at the bias
    // and its program headers are located through e_phoff.
    if (map.l_addr != 0 && BBXReadMemory(reinterpret_cast<const void*>(map.l_addr), &header, sizeof header) &&
        memcmp(header.e_ident, ELFMAG, SELFMAG) == 0) {
      BBXBinaryImageNode node{};
      const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(map.l_addr + header.e_phoff);
      if (BBXBinaryImageNodeFromProgramHeaders(map.l_addr, headers, header.e_phnum, &node) &&
          address >= node.baseAddress && address - node.baseAddress < node.size) {
        *out = node;
        return true;
      }
    }
    entry = reinterpret_cast<std::uintptr_t>(map.l_next);
  }
  return false;
}

}  // namespace

// Makes two passes over the headers. The first spans all PT_LOAD segments and the PF_X ones and
// notes PT_GNU_EH_FRAME; the second finds the loaded segment holding .eh_frame_hdr. Example: bias
// 0x10000, a read-only segment at vaddr 0 of size 0x1000 and an executable one at 0x1000 of size
// 0x2000 give base 0x10000, size 0x3000 and text [0x11000, 0x13000).
bool BBXBinaryImageNodeFromProgramHeaders(std::uintptr_t bias, const ElfW(Phdr) * headers, std::size_t count,
                                          BBXBinaryImageNode* out) {
  // The count limit bounds the work done on headers of doubtful validity.
  if (!out || BBXPointerIsAbsent(headers) || count == 0 || count > 4096) return false;
  BBXBinaryImageNode node{};
  std::uintptr_t low = UINTPTR_MAX, high = 0, textLow = UINTPTR_MAX, textHigh = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ElfW(Phdr) header{};
    if (!BBXReadMemory(headers + i, &header, sizeof header)) return false;
    if (header.p_type == PT_GNU_EH_FRAME) node.ehFrameHdr = bias + header.p_vaddr;
    if (header.p_type != PT_LOAD) continue;
    const std::uintptr_t start = bias + header.p_vaddr, end = start + header.p_memsz;
    if (start < low) low = start;
    if (end > high) high = end;
    if (header.p_flags & PF_X) {
      if (start < textLow) textLow = start;
      if (end > textHigh) textHigh = end;
    }
  }
  // With no PT_LOAD header, low stays at UINTPTR_MAX and high at 0, so this test rejects the
  // object.
  if (high <= low) return false;
  node.baseAddress = low;
  node.size = high - low;
  if (textHigh > textLow) {
    node.textStart = textLow;
    node.textEnd = textHigh;
  }
  if (node.ehFrameHdr != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      ElfW(Phdr) header{};
      if (!BBXReadMemory(headers + i, &header, sizeof header) || header.p_type != PT_LOAD) continue;
      const std::uintptr_t start = bias + header.p_vaddr, end = start + header.p_memsz;
      if (node.ehFrameHdr >= start && node.ehFrameHdr < end) {
        node.tableStart = start;
        node.tableEnd = end;
      }
    }
    // .eh_frame_hdr starts with a version byte (which must be 1) and eh_frame_ptr's encoding byte;
    // the pointer itself follows at offset 4.
    std::uint8_t prefix[4] = {};
    std::uintptr_t ehFrame = 0;
    // The unwind tables are kept only when .eh_frame resolves into the same loaded segment as its
    // header. Otherwise every table field is zeroed, so the unwinder never reads them.
    if (node.tableEnd != 0 && BBXReadMemory(reinterpret_cast<const void*>(node.ehFrameHdr), prefix, sizeof prefix) &&
        prefix[0] == 1 && readEhFramePointer(node.ehFrameHdr + 4, prefix[1], &ehFrame) && ehFrame >= node.tableStart &&
        ehFrame < node.tableEnd) {
      node.ehFrame = ehFrame;
    } else {
      node.ehFrameHdr = 0;
      node.tableStart = node.tableEnd = 0;
    }
  }
  *out = node;
  return true;
}

std::vector<BBXBinaryImageDetails> BBXBinaryImageLoadedImages() {
  std::vector<BBXBinaryImageDetails> images;
  // The loader calls collectImage once per object, main program first, so the vector keeps the
  // loader's order.
  dl_iterate_phdr(collectImage, &images);
  return images;
}

void BBXBinaryImageInit(const char* recordPath) {
  BBXWritableContext* writable = writableContext();
  if (!writable || BBXPointerIsAbsent(recordPath)) return;
  // Slots are cleared with relaxed stores, and the fence below orders them before any later claim.
  for (std::size_t i = 0; i < kBBXBinaryImageSlots; ++i) {
    writable->binaryImages.claimed[i].store(0, std::memory_order_relaxed);
    writable->binaryImages.nodes[i] = BBXBinaryImageNode{};
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::string path = recordPath;
  // Uses sync: this returns only after the queue has reset the tracker state, replaced the file
  // and recorded every object loaded now.
  BBXBinaryImagesQueue()->sync([path] {
    trackerState().recordPath = path;
    trackerState().recorded.clear();
    // The old file is removed first so the new one begins empty; a failed removal is logged and
    // init carries on.
    if (!BBXFileUnlinkIfExists(path.c_str())) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to reset the binary image log file %s\n", strerror(errno));
    }
    BBXFile file;
    const bool opened = BBXFileInitNew(&file, path.c_str(), false);  // rewritten: a new file
    if (!opened) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to open the binary image log file during init\n");
    }
    // Without an open file, each line opens the record path on its own.
    refreshOnQueue(opened ? &file : nullptr);
    if (opened && !BBXFileClose(&file)) {
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to close binary image log file\n");
    }
  });
}

void BBXBinaryImageRefresh() {
  if (!writableContext()) return;
  BBXBinaryImagesQueue()->async([] {
    // An empty record path means Init has not run, so no refresh takes place.
    if (!trackerState().recordPath.empty()) refreshOnQueue(nullptr);
  });
}

bool BBXBinaryImageSafeFindImageForAddress(std::uintptr_t address, BBXBinaryImageNode* out) {
  BBXWritableContext* writable = writableContext();
  if (!writable || BBXPointerIsAbsent(out) || address == 0) return false;
  const BBXBinaryImageTable& table = writable->binaryImages;
  for (std::size_t i = 0; i < kBBXBinaryImageSlots; ++i) {
    // The acquire load pairs with storeNode's release store of the base; a base of 0 marks a slot
    // that is free or still being written.
    const std::uintptr_t base = __atomic_load_n(&table.nodes[i].baseAddress, __ATOMIC_ACQUIRE);
    if (base == 0 || address < base) continue;
    const BBXBinaryImageNode& node = table.nodes[i];
    // Subtracting only after the `address < base` test keeps the comparison free of wrap-around.
    // When a slot matched but its base changed during the copy, false is returned without trying
    // the link map.
    if (address - base < node.size) {
      *out = node;
      return out->baseAddress == base;  // not freed while it was copied
    }
  }
  // Reached only when no slot covers the address, such as an object loaded through a dlopen that
  // bypassed the exported one.
  return findInLinkMap(address, out);
}

bool BBXBinaryImageSafeAddressIsExecutable(std::uintptr_t address) {
  BBXBinaryImageNode node{};
  // An object without an executable segment keeps textStart and textEnd at 0, so every address in
  // it is refused.
  return BBXBinaryImageSafeFindImageForAddress(address, &node) && address >= node.textStart && address < node.textEnd;
}

bool BBXBinaryImageFindImageForUUID(const std::string& uuid, BBXBinaryImageDetails* out) {
  if (uuid.empty() || !out) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] null input\n");
    return false;
  }
  // Each call walks the loader's list afresh and allocates, so this belongs outside crash-time
  // code.
  for (auto& image : BBXBinaryImageLoadedImages()) {
    if (image.uuidString == uuid) {
      *out = std::move(image);
      return true;
    }
  }
  return false;
}

bool BBXBinaryImageRecordMainExecutable(BBXFile* file) {
  const std::vector<BBXBinaryImageDetails> images = BBXBinaryImageLoadedImages();
  if (images.empty()) return false;
  // The loader lists the main program first.
  const BBXBinaryImageDetails& main = images.front();
  return BBXFileWriteSectionStart(file, "executable") && BBXFileWriteHashStart(file) &&
         BBXFileWriteHashEntryString(file, "architecture", main.architecture.c_str()) &&
         BBXFileWriteHashEntryString(file, "uuid", main.uuidString.c_str()) &&
         BBXFileWriteHashEntryUint64(file, "base", main.node.baseAddress) &&
         BBXFileWriteHashEntryUint64(file, "size", main.node.size) &&
         BBXFileWriteHashEntryBoolean(file, "encrypted", false) &&
         BBXFileWriteHashEntryString(file, "minimum_sdk_version", "0.0.0") &&
         BBXFileWriteHashEntryString(file, "built_sdk_version", "0.0.0") && BBXFileWriteHashEnd(file) &&
         BBXFileWriteSectionEnd(file);
}

// The kit's dlopen and dlclose: the system's, then a comparison of the loader's list with the
// table. Calls made inside this program bind here; the system's are found with RTLD_NEXT.
extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  // The system's dlopen is looked up once; when it cannot be found, every call returns null.
  static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  void* handle = next ? next(file, mode) : nullptr;
  // The refresh runs only after a successful open, and asynchronously, so dlopen does not wait on
  // the binary-images queue.
  if (handle) BBXBinaryImageRefresh();
  return handle;
}

extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  // -1 stands for failure when the system's dlclose cannot be found; only a result of 0 triggers a
  // refresh.
  const int result = next ? next(handle) : -1;
  if (result == 0) BBXBinaryImageRefresh();
  return result;
}
