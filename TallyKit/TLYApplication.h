#pragma once

// Facts about the host application, from its information property list (the main bundle's unless
// another dictionary is given): identifier, versions, and whether it is an application extension
// (an "NSExtension" dictionary with an "NSExtensionPointIdentifier" string). A mal-formed entry is
// logged to the debug console and counts as absent.
//
// Threads: immutable; any thread.

#include <optional>
#include <string>

#include "platform/runtime/value.h"

class TLYApplication {
 public:
  // The main bundle's.
  static TLYApplication hostApplication();
  explicit TLYApplication(platform::Value infoPlistDict) : info_(std::move(infoPlistDict)) {}

  const platform::Value& infoPlistDict() const { return info_; }
  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> shortVersionString() const;
  platform::Value extensionDefinitionDictionary() const;
  std::optional<std::string> extensionPointIdentifier() const;
  bool isExtension() const { return extensionPointIdentifier().has_value(); }

 private:
  platform::Value info_;
};
