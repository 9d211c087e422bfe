#pragma once

// ZRVNoticeText: a notice's message laid out for its banner, what happened and what to do first and
// the paths after. A message names files by their paths ("... its data file
// \"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite\", so ..."), and a path alone fills a
// line and a half of the banner, pushing what happened and what to do out of sight: in the lead
// each quoted path is named by its last part ("zorvelDatabase.sqlite"), and the folders those
// names are in follow it, one line each ("In /home/someone/.local/share/zorvel: zorvelDatabase.sqlite,
// zorvelDatabase.sqlite.1.corrupt"). A path is text in double quotes that starts with "/" or "~/".
//
// Failure: none; a message without paths is left as it is. Threads: any.

#include <string>
#include <vector>

struct ZRVNoticeText {
  // The message with each quoted path named by its last part.
  std::string lead;
  // Each folder the paths are in, with the names in it, in the order the message first names them:
  // "In <folder>: <name>, <name>"
  std::vector<std::string> places;

  // The lead, then a blank line and the places, one a line (the lead alone without paths).
  std::string shown() const;

  static ZRVNoticeText fromMessage(const std::string& message);
};
