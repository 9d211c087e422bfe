/*
 * Reads the locale variables through ProcessInfo and turns POSIX locale names into language tags.
 * preferredLanguages picks the first non-empty locale variable, then maps each LANGUAGE entry, or
 * the locale alone, through languageTagForLocaleName; useDesktopLocaleWithCNumbers sets the
 * process locale.
 */
#include "platform/system/locale.h"

#include <algorithm>
#include <clocale>
#include <optional>

#include "platform/system/process.h"

namespace platform {

namespace {

// An empty variable counts as unset, so the search moves on to the next variable.
std::optional<std::string> nonEmptyVariable(std::string_view name) {
  std::optional<std::string> value = ProcessInfo::environmentValue(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string languageTagForLocaleName(std::string_view name) {
  // Cuts at the first '.' or '@': "pt_BR.UTF-8@euro" keeps "pt_BR", which becomes "pt-BR".
  std::string_view base = name.substr(0, name.find_first_of(".@"));
  if (base.empty() || base == "C" || base == "POSIX") return {};
  std::string tag(base);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::vector<std::string> preferredLanguages() {
  std::optional<std::string> locale = nonEmptyVariable("LC_ALL");
  if (!locale) locale = nonEmptyVariable("LC_MESSAGES");
  if (!locale) locale = nonEmptyVariable("LANG");
  // The locale only decides whether any language is stated; its own tag is used only when LANGUAGE
  // gives none.
  if (!locale || languageTagForLocaleName(*locale).empty()) return {};

  std::vector<std::string> languages;
  auto add = [&languages](std::string_view name) {
    std::string tag = languageTagForLocaleName(name);
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
      languages.push_back(std::move(tag));
  };
  if (std::optional<std::string> list = nonEmptyVariable("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      // An empty entry, as in "de::fr", gives an empty tag that add drops, so the result is de,
      // fr.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (languages.empty()) add(*locale);
  return languages;
}

bool useDesktopLocaleWithCNumbers() {
  const bool desktop = std::setlocale(LC_ALL, "") != nullptr;
  // Set after LC_ALL, which would otherwise reset it to the desktop's numeric category.
  std::setlocale(LC_NUMERIC, "C");
  return desktop;
}

}  // namespace platform
