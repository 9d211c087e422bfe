#include "crashreporting/BBXSymbolResolver.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXSymbolication.h"
#include "platform/system/console.h"

namespace {

bool isAddress(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned();
}

std::uint64_t addressOf(const nlohmann::json& object, const char* key) { return object[key].get<std::uint64_t>(); }

std::string lastPathComponent(const std::string& path) {
  std::filesystem::path file(path);
  if (!file.has_filename()) file = file.parent_path();
  return file.filename().string();
}

}  // namespace

std::shared_ptr<BBXSymbolResolver> BBXSymbolResolver::make() { return platform::make<BBXSymbolResolver>(); }

bool BBXSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  std::optional<std::vector<nlohmann::json>> sections = BBXFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) {
    platform::consoleLog("[Blackbox:Crash:SymbolResolver] failed to read binary image file " + path);
    return false;
  }
  for (nlohmann::json& section : *sections) {
    if (!section.is_object()) continue;
    auto load = section.find("load");
    // Only an image with a usable range can hold an address.
    if (load == section.end() || !load->is_object() || !isAddress(*load, "base") || !isAddress(*load, "size")) {
      continue;
    }
    binaryImages_.push_back(std::move(*load));
  }
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return addressOf(a, "base") < addressOf(b, "base");
  });
  return true;
}

std::optional<nlohmann::json> BBXSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  for (const nlohmann::json& image : binaryImages_) {
    const std::uint64_t base = addressOf(image, "base");
    if (pc >= base && pc - base < addressOf(image, "size")) return image;
  }
  return std::nullopt;
}

bool BBXSymbolResolver::fillInImageDetails(nlohmann::json& details, const std::string& uuid) const {
  if (uuid.empty()) return false;
  BBXBinaryImageDetails loaded;
  if (!BBXBinaryImageFindImageForUUID(uuid, &loaded)) return false;
  details = {{"base", static_cast<std::uint64_t>(loaded.node.baseAddress)},
             {"size", static_cast<std::uint64_t>(loaded.node.size)},
             {"path", loaded.path},
             {"uuid", loaded.uuidString}};
  return true;
}

bool BBXSymbolResolver::updateStackFrame(BBXStackFrame& frame) const {
  if (frame.address == 0) return false;
  std::optional<nlohmann::json> recorded = loadedBinaryImageForPC(frame.address);
  if (!recorded) return false;
  auto uuid = recorded->find("uuid");
  if (uuid == recorded->end() || !uuid->is_string()) return false;
  nlohmann::json local;
  if (!fillInImageDetails(local, uuid->get<std::string>())) return false;

  const std::uint64_t localAddress = addressOf(local, "base") + (frame.address - addressOf(*recorded, "base"));
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(localAddress), &info) == 0) return false;
  if (info.dli_saddr && reinterpret_cast<std::uint64_t>(info.dli_saddr) == localAddress) {
    // A return address at a function's first byte follows a call at the end of the one before.
    info = Dl_info{};
    if (dladdr(reinterpret_cast<void*>(localAddress - 2), &info) == 0) return false;
  }
  if (info.dli_sname) {
    frame.symbol = info.dli_sname;
    frame.rawSymbol = info.dli_sname;
  }
  const auto start = reinterpret_cast<std::uint64_t>(info.dli_saddr);
  if (info.dli_saddr && localAddress > start) frame.offset = localAddress - start;
  auto path = recorded->find("path");
  const std::string imagePath = path != recorded->end() && path->is_string() && !path->get<std::string>().empty()
                                    ? path->get<std::string>()
                                    : local["path"].get<std::string>();
  frame.library = lastPathComponent(imagePath);
  return true;
}

std::optional<BBXStackFrame> BBXSymbolResolver::frameForAddress(std::uint64_t address) const {
  BBXStackFrame frame = BBXStackFrame::stackFrameWithAddress(address);
  if (!updateStackFrame(frame)) return std::nullopt;
  return frame;
}
