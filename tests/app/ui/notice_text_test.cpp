// A notice's message laid out for its banner: the paths it names are named by their last parts in
// its lead, and the folders they are in follow it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/ZRVNoticeText.h"

namespace {

TEST(NoticeText, ThePathsAreNamedByTheirLastPartsAndTheirFoldersFollow) {
  // Each case pairs a message with the lead and the per-folder lines expected from it; `places` is
  // empty when nothing in the message is taken as a path.
  struct Case {
    const char* label;
    std::string message;
    std::string lead;
    std::vector<std::string> places;
  };
  // Across the cases, a quoted path from `/` or `~` is cut to its last part in place. Its folder
  // gets one line, listing each name once in first-seen order, with one line per folder in the
  // order first named. A trailing separator is dropped before the cut. A quoted word, a bare `/`,
  // a relative path or a quote left open stays as written.
  const Case cases[] = {
      {"one path",
       "Zorvel could not read part of its data file \"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite\", so "
       "some events may be missing. Quit Zorvel and start it again.",
       "Zorvel could not read part of its data file \"zorvelDatabase.sqlite\", so some events may be missing. Quit "
       "Zorvel and start it again.",
       {"In /home/someone/.local/share/zorvel: zorvelDatabase.sqlite"}},
      {"two paths in one folder, one named twice",
       "In place of \"/d/zorvel/zorvelDatabase.sqlite\". Kept as \"/d/zorvel/zorvelDatabase.sqlite.1.corrupt\", "
       "beside \"/d/zorvel/zorvelDatabase.sqlite\".",
       "In place of \"zorvelDatabase.sqlite\". Kept as \"zorvelDatabase.sqlite.1.corrupt\", beside "
       "\"zorvelDatabase.sqlite\".",
       {"In /d/zorvel: zorvelDatabase.sqlite, zorvelDatabase.sqlite.1.corrupt"}},
      {"paths in two folders, in the order named",
       "Set aside as \"/b/old/x.corrupt\", made \"/a/new/x\".",
       "Set aside as \"x.corrupt\", made \"x\".",
       {"In /b/old: x.corrupt", "In /a/new: x"}},
      {"a folder, with its separator at the end",
       "Zorvel cannot write to its data folder \"/home/someone/.local/share/zorvel/\" (it is read-only).",
       "Zorvel cannot write to its data folder \"zorvel\" (it is read-only).",
       {"In /home/someone/.local/share: zorvel"}},
      {"a path in the home folder",
       "Kept as \"~/zorvel.sqlite\".",
       "Kept as \"zorvel.sqlite\".",
       {"In ~: zorvel.sqlite"}},
      {"quoted words and a root path stay",
       "Say \"yes\" to \"/\" or \"relative/path\".",
       "Say \"yes\" to \"/\" or \"relative/path\".",
       {}},
      {"no quotes", "The disk is full.", "The disk is full.", {}},
      {"a quote left open", "Kept as \"/a/b and more", "Kept as \"/a/b and more", {}},
      {"an empty message", "", "", {}},
  };
  // SCOPED_TRACE puts the case's label on any failure inside the loop, since the cases share one
  // body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ZRVNoticeText text = ZRVNoticeText::fromMessage(c.message);
    EXPECT_EQ(text.lead, c.lead);
    EXPECT_EQ(text.places, c.places);
    // The shown text is the lead, a blank line only when there are places, then one place per
    // line. For the third case that gives "Set aside as \"x.corrupt\", made \"x\".\n\nIn /b/old:
    // x.corrupt\nIn /a/new: x".
    std::string shown = c.lead;
    if (!c.places.empty()) shown += "\n";
    for (const std::string& place : c.places) shown += "\n" + place;
    EXPECT_EQ(text.shown(), shown);
  }
}

}  // namespace
