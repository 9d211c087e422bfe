#pragma once

// A debug-symbol bundle ("<name>.dSYM") and a code mapping: plain readers and values, built on the
// Mach-O readers (BBXMachO.h); neither needs anything of the platform the images ran on.
//
// A dSYM bundle is a folder holding "Contents/Info.plist" (its identifier and versions) and the
// folder "Contents/Resources/DWARF" whose first entry (by name; hidden entries skipped) is the
// Mach-O file with the debug information. The bundle's identifier loses the prefix
// "com.apple.xcode.dsym." that the tools put before the program's own.
//
// A code mapping names where code came from: a URL, a source number (set by its user) and the
// source's name (none is given by these readers).
//
// Failure: dSYMWithPath answers null for a missing path, a path that is not a folder, a missing
// DWARF folder, an empty one, or a first entry that cannot be mapped; nothing is logged.
// Threads: immutable once made (the mapping's source excepted, which its one user sets); any
// thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/services/bundle.h"
#include "sdkhost/BBXMachO.h"

class BBXdSYM {
 public:
  static std::shared_ptr<BBXdSYM> dSYMWithPath(const std::filesystem::path& path);

  // The bundle, with the information dictionary of "Contents/Info.plist" (empty when unreadable).
  const platform::BundlePtr& bundle() const { return bundle_; }
  const std::shared_ptr<BBXMachOBinary>& binary() const { return binary_; }
  // "CFBundleIdentifier" without the "com.apple.xcode.dsym." prefix; nullopt without one.
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  // "Contents/MacOS/<CFBundleExecutable>" when the information dictionary names an executable.
  std::optional<std::filesystem::path> executablePath() const;
  std::optional<std::string> bundleVersion() const;       // "CFBundleVersion"
  std::optional<std::string> shortBundleVersion() const;  // "CFBundleShortVersionString"
  // (uuid, architecture name) per slice of the binary, in file order.
  void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;

 private:
  BBXdSYM() = default;
  std::optional<std::string> infoString(const char* key) const;

  platform::BundlePtr bundle_;
  std::shared_ptr<BBXMachOBinary> binary_;
  std::optional<std::string> bundleIdentifier_;
};

class BBXCodeMapping {
 public:
  static std::shared_ptr<BBXCodeMapping> mappingWithURL(std::string url);

  const std::string& URL() const { return url_; }
  std::int32_t source() const { return source_; }
  void setSource(std::int32_t source) { source_ = source; }
  const std::optional<std::string>& sourceName() const { return sourceName_; }

 private:
  explicit BBXCodeMapping(std::string url) : url_(std::move(url)) {}

  const std::string url_;
  std::int32_t source_ = 0;
  const std::optional<std::string> sourceName_;
};
