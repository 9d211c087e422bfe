/*
 * Opens a dSYM bundle from disk. It checks the folder layout, picks the DWARF binary and reads
 * Info.plist into a platform bundle. It then answers identifier, version and UUID questions from
 * the bundle and the binary. BBXCodeMapping only holds a URL and is made through its factory.
 */
#include "sdkhost/BBXdSYM.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/codecs/property_list.h"
#include "platform/services/files.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXcodeIdentifierPrefix = "com.apple.xcode.dsym.";

// An information dictionary is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaximumInfoSize = 1 << 20;

platform::Value readInfo(const fs::path& file) {
  std::error_code error;
  // If file_size fails it returns the largest uintmax_t, which is above the 1 MiB cap, and error
  // is checked as well. Any stat failure therefore gives a nil value.
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMaximumInfoSize || error) return {};
  auto bytes = platform::FileManager::defaultManager().readFile(file);
  return bytes ? platform::propertyListWithData(*bytes) : platform::Value();
}

}  // namespace

std::shared_ptr<BBXdSYM> BBXdSYM::dSYMWithPath(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return nullptr;
  const fs::path dwarf = path / "Contents" / "Resources" / "DWARF";
  if (!fs::is_directory(dwarf, error)) return nullptr;
  std::vector<fs::path> entries;
  // The error_code overloads keep the loop from throwing. A failed step ends the loop, and the
  // check after it rejects the partial list.
  for (fs::directory_iterator it(dwarf, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') entries.push_back(it->path());
  }
  if (error || entries.empty()) return nullptr;
  // Sorting makes the choice independent of directory order. For example, given "App" and
  // "App.debug", "App" is used.
  std::sort(entries.begin(), entries.end());
  auto binary = BBXMachOBinary::MachOBinaryWithPath(entries.front());
  if (!binary) return nullptr;

  // new is used because the constructor is private.
  std::shared_ptr<BBXdSYM> dSYM(new BBXdSYM);
  dSYM->bundle_ = platform::Bundle::bundleWithInfoDictionary(path, readInfo(path / "Contents" / "Info.plist"));
  dSYM->binary_ = std::move(binary);
  if (auto identifier = dSYM->bundle_->bundleIdentifier()) {
    // For example, "com.apple.xcode.dsym.net.example.app" becomes "net.example.app". An identifier
    // without the prefix is kept whole.
    if (identifier->starts_with(kXcodeIdentifierPrefix)) identifier->erase(0, kXcodeIdentifierPrefix.size());
    dSYM->bundleIdentifier_ = std::move(identifier);
  }
  return dSYM;
}

std::optional<std::string> BBXdSYM::infoString(const char* key) const {
  const platform::Value& value = bundle_->objectForInfoDictionaryKey(key);
  // A value that is not a string, such as a number stored under the key, reads as absent.
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

std::optional<fs::path> BBXdSYM::executablePath() const {
  auto name = infoString("CFBundleExecutable");
  // An empty name is rejected, since it would point at the MacOS folder itself.
  if (!name || name->empty()) return std::nullopt;
  return bundle_->bundlePath() / "Contents" / "MacOS" / *name;
}

std::optional<std::string> BBXdSYM::bundleVersion() const { return infoString("CFBundleVersion"); }
std::optional<std::string> BBXdSYM::shortBundleVersion() const { return infoString("CFBundleShortVersionString"); }

void BBXdSYM::enumerateUUIDs(
    const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
  binary_->enumerateUUIDs(block);
}

std::shared_ptr<BBXCodeMapping> BBXCodeMapping::mappingWithURL(std::string url) {
  return std::shared_ptr<BBXCodeMapping>(new BBXCodeMapping(std::move(url)));
}
