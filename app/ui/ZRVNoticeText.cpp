/*
 * Rewrites a notice message so that each quoted path is named by its last part, and collects the
 * folders of those paths so they can be shown after it. fromMessage walks the message one pair of
 * double quotes at a time and builds the lead text and a list of folders with their names; shown
 * then joins the lead and the folder lines into the text the banner displays.
 */
#include "app/ui/ZRVNoticeText.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

bool isPath(const std::string& text) { return text.starts_with("/") || text.starts_with("~/"); }

}  // namespace

// The lead, then an empty line, then one line per folder; for example lead "Could not open
// \"c.db\"" with places {"In /a/b: c.db"} gives "Could not open \"c.db\"\n\nIn /a/b: c.db".
std::string ZRVNoticeText::shown() const {
  std::string text = lead;
  if (!places.empty()) text += "\n";
  for (const std::string& place : places) text += "\n" + place;
  return text;
}

ZRVNoticeText ZRVNoticeText::fromMessage(const std::string& message) {
  ZRVNoticeText text;
  // Each folder and the names in it, in the order they are first named.
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  std::size_t at = 0;
  // An opening quote with no closing quote after it sends the rest of the message into the lead
  // unchanged.
  while (at < message.size()) {
    const std::size_t open = message.find('"', at);
    const std::size_t close = open == std::string::npos ? std::string::npos : message.find('"', open + 1);
    if (close == std::string::npos) {
      text.lead += message.substr(at);
      break;
    }
    const std::string quoted = message.substr(open + 1, close - open - 1);
    // The text before the quote, with the quote itself, always goes into the lead, whether or not
    // the quoted text turns out to be a path.
    text.lead += message.substr(at, open + 1 - at);
    at = close + 1;
    std::filesystem::path path(quoted);
    // (A folder's path may end with its separator.)
    if (!path.has_filename() && path.has_parent_path() && path.parent_path() != path.root_path())
      path = path.parent_path();
    const std::string name = path.filename().string();
    const std::string folder = path.parent_path().string();
    // Quoted text that is not a path, or "/" alone (whose name is empty), is kept whole. "/a/b/"
    // first becomes "/a/b", so it gives the name "b" in the folder "/a".
    if (!isPath(quoted) || name.empty() || folder.empty()) {
      text.lead += quoted + "\"";
      continue;
    }
    text.lead += name + "\"";
    auto known = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (known == folders.end()) known = folders.insert(folders.end(), {folder, {}});
    // A name is listed once for each folder, however often the message repeats it.
    if (std::find(known->second.begin(), known->second.end(), name) == known->second.end())
      known->second.push_back(name);
  }
  for (const auto& [folder, names] : folders) {
    std::string place = "In " + folder + ": ";
    for (std::size_t i = 0; i < names.size(); ++i) place += (i ? ", " : "") + names[i];
    text.places.push_back(place);
  }
  return text;
}
