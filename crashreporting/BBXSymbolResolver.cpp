/*
 * Pairs images recorded by a crashed process with the same build-id loaded here and fills frames
 * from dladdr, the image's symbol table and its line table. loadBinaryImagesFromFile must run
 * first: it fills the base-sorted list that loadedBinaryImageForPC scans. updateStackFrame and
 * isSignalTrampoline both go through localImageFor, which translates a recorded address into this
 * process. Opened image files are cached per build-id.
 */
#include "crashreporting/BBXSymbolResolver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSymbolication.h"
#include "platform/system/console.h"

namespace {

// is_number_unsigned rejects null, strings, negative and floating values, which lets addressOf
// call get<uint64_t> on every stored image.
bool isAddress(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned();
}

std::uint64_t addressOf(const nlohmann::json& object, const char* key) { return object[key].get<std::uint64_t>(); }

// A path ending in a separator has no file name, so its parent is used: "/usr/lib/" gives "lib".
std::string lastPathComponent(const std::string& path) {
  std::filesystem::path file(path);
  if (!file.has_filename()) file = file.parent_path();
  return file.filename().string();
}

}  // namespace

std::shared_ptr<BBXSymbolResolver> BBXSymbolResolver::make(std::vector<std::string> debugFolders) {
  auto resolver = platform::make<BBXSymbolResolver>();
  resolver->debugFolders_ = std::move(debugFolders);
  return resolver;
}

bool BBXSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  std::optional<std::vector<nlohmann::json>> sections = BBXFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) {
    platform::consoleLog("[Blackbox:Crash:SymbolResolver] failed to read binary image file " + path);
    return false;
  }
  // Lines that are not objects or lack a usable range are skipped; a readable file with no usable
  // image still returns true.
  for (nlohmann::json& section : *sections) {
    if (!section.is_object()) continue;
    auto load = section.find("load");
    // Only an image with a usable range can hold an address.
    if (load == section.end() || !load->is_object() || !isAddress(*load, "base") || !isAddress(*load, "size")) {
      continue;
    }
    binaryImages_.push_back(std::move(*load));
  }
  // Sorted after each load so several files stay ordered together; stable keeps equal bases in
  // load order, so the earlier one is found first.
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return addressOf(a, "base") < addressOf(b, "base");
  });
  return true;
}

std::optional<nlohmann::json> BBXSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  for (const nlohmann::json& image : binaryImages_) {
    const std::uint64_t base = addressOf(image, "base");
    // Testing pc - base < size cannot overflow as base + size could; base 0x1000, size 0x200 holds
    // 0x1000 through 0x11ff.
    if (pc >= base && pc - base < addressOf(image, "size")) return image;
  }
  return std::nullopt;
}

bool BBXSymbolResolver::fillInImageDetails(nlohmann::json& details, const std::string& uuid) const {
  // details is only replaced on success.
  if (uuid.empty()) return false;
  BBXBinaryImageDetails loaded;
  if (!BBXBinaryImageFindImageForUUID(uuid, &loaded)) return false;
  details = {{"base", static_cast<std::uint64_t>(loaded.node.baseAddress)},
             {"size", static_cast<std::uint64_t>(loaded.node.size)},
             {"path", loaded.path},
             {"uuid", loaded.uuidString}};
  return true;
}

bool BBXSymbolResolver::localImageFor(std::uint64_t address, nlohmann::json& recorded, nlohmann::json& local) const {
  if (address == 0) return false;
  std::optional<nlohmann::json> image = loadedBinaryImageForPC(address);
  if (!image) return false;
  auto uuid = image->find("uuid");
  if (uuid == image->end() || !uuid->is_string()) return false;
  if (!fillInImageDetails(local, uuid->get<std::string>())) return false;
  // Both outputs are written only when every step succeeded.
  recorded = std::move(*image);
  return true;
}

const BBXImageSymbols* BBXSymbolResolver::imageSymbols(const std::string& uuid, const std::string& path) const {
  auto found = imageSymbols_.find(uuid);
  if (found == imageSymbols_.end()) {
    // A null result from open is cached too, so a missing file is not reopened for each frame.
    found = imageSymbols_.emplace(uuid, BBXImageSymbols::open(path, uuid, debugFolders_)).first;
  }
  return found->second.get();
}

bool BBXSymbolResolver::updateStackFrame(BBXStackFrame& frame, bool isReturnAddress) const {
  nlohmann::json recorded, local;
  if (!localImageFor(frame.address, recorded, local)) return false;
  const std::uint64_t localBase = addressOf(local, "base");
  // Recorded base 0x7f0000000000, address 0x7f0000001234 and local base 0x550000000000 give
  // 0x550000001234.
  const std::uint64_t localAddress = localBase + (frame.address - addressOf(recorded, "base"));
  // At the image base itself the address is not stepped below the image.
  const std::uint64_t lookup = isReturnAddress && localAddress > localBase ? localAddress - 1 : localAddress;

  bool resolved = false;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
    // A match counts as resolved even without a symbol name.
    resolved = true;
    if (info.dli_sname) {
      frame.symbol = info.dli_sname;
      frame.rawSymbol = info.dli_sname;
    }
    const auto start = reinterpret_cast<std::uint64_t>(info.dli_saddr);
    // Measured from the unadjusted address; at or below the symbol's start the offset keeps its
    // earlier value.
    if (info.dli_saddr && localAddress > start) frame.offset = localAddress - start;
  }
  const BBXImageSymbols* file = imageSymbols(local["uuid"].get<std::string>(), local["path"].get<std::string>());
  if (file) {
    const std::uint64_t imageAddress = file->addressForOffset(lookup - localBase);
    // The symbol table is consulted only when dladdr gave no name, and its offset is measured from
    // the exact address too.
    if (!frame.symbol) {
      if (std::optional<BBXImageSymbol> symbol = file->symbolForAddress(imageAddress)) {
        resolved = true;
        frame.symbol = symbol->name;
        frame.rawSymbol = symbol->name;
        const std::uint64_t exact = file->addressForOffset(localAddress - localBase);
        frame.offset = exact > symbol->start ? exact - symbol->start : 0;
      }
    }
    // Looked up at the adjusted address, so a return address maps to the line of its call.
    if (std::optional<BBXSourceLocation> location = file->sourceLocationForAddress(imageAddress)) {
      frame.fileName = location->file;
      frame.lineNumber = location->line;
    }
  }
  // A source location alone does not count; fields already set stay set when false is returned.
  if (!resolved) return false;
  auto path = recorded.find("path");
  // The recorded path is preferred when it is a non-empty string, otherwise the local image's path
  // names the library.
  const std::string imagePath = path != recorded.end() && path->is_string() && !path->get<std::string>().empty()
                                    ? path->get<std::string>()
                                    : local["path"].get<std::string>();
  frame.library = lastPathComponent(imagePath);
  return true;
}

std::optional<BBXStackFrame> BBXSymbolResolver::frameForAddress(std::uint64_t address, bool isReturnAddress) const {
  BBXStackFrame frame = BBXStackFrame::stackFrameWithAddress(address);
  if (!updateStackFrame(frame, isReturnAddress)) return std::nullopt;
  return frame;
}

bool BBXSymbolResolver::isSignalTrampoline(std::uint64_t address) const {
  // x86-64: mov $15 (rt_sigreturn), %rax; syscall.
  static constexpr unsigned char kSigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  nlohmann::json recorded, local;
  if (!localImageFor(address, recorded, local)) return false;
  const std::uint64_t localAddress = addressOf(local, "base") + (address - addressOf(recorded, "base"));
  unsigned char code[sizeof kSigreturn];
  // A failed read gives false.
  return BBXReadMemory(reinterpret_cast<const void*>(localAddress), code, sizeof code) &&
         std::memcmp(code, kSigreturn, sizeof code) == 0;
}
