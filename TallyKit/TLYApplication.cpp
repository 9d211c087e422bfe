/*
 * Reads bundle and extension keys from one property-list Value and returns std::nullopt for
 * anything missing or of the wrong type. The extension lookup goes through
 * extensionDefinitionDictionary, so a mal-formed "NSExtension" is logged once there and then
 * counts as no extension.
 */
#include "TallyKit/TLYApplication.h"

#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/services/bundle.h"

using namespace platform;

namespace {
// Non-string entries, such as a version stored as a number, count as absent.
std::optional<std::string> text(const Value& value) {
  return value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt;
}
}  // namespace

TLYApplication TLYApplication::hostApplication() { return TLYApplication(Bundle::main()->infoDictionary()); }

std::optional<std::string> TLYApplication::bundleIdentifier() const { return text(info_["CFBundleIdentifier"]); }
std::optional<std::string> TLYApplication::bundleVersion() const { return text(info_["CFBundleVersion"]); }
std::optional<std::string> TLYApplication::shortVersionString() const {
  return text(info_["CFBundleShortVersionString"]);
}

Value TLYApplication::extensionDefinitionDictionary() const {
  const Value& entry = info_["NSExtension"];
  // A missing entry is returned as nil without a log line. Only a present entry that is not a
  // dictionary is reported.
  if (entry.isNil() || entry.isDictionary()) return entry;
  TLYLogger::sharedLogger().log(format("Error: NSExtension Info.plist entry is mal-formed %@\n", entry));
  return Value();
}

std::optional<std::string> TLYApplication::extensionPointIdentifier() const {
  Value definition = extensionDefinitionDictionary();
  // This nil covers both a missing and a mal-formed "NSExtension", so isExtension is false in both
  // cases.
  if (definition.isNil()) return std::nullopt;
  const Value& identifier = definition["NSExtensionPointIdentifier"];
  if (identifier.isString()) return identifier.asString();
  TLYLogger::sharedLogger().log("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
  return std::nullopt;
}
