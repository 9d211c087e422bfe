// The application's notices and the crash kit's questions as banners in the panel's notices view
// (here a box in a window laid out as the panel is: a control above it, a text field below), shown
// for real on the test's display and driven with real keys and clicks: their texts, buttons and
// role, the answer for each button, one at a time, waiting while there is no panel, the keys never
// taken, and the one notice that stays a dialog.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/shell/ZRVPromptPresenter.h"
#include "app/ui/ZRVNoticeBanner.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

namespace {

const std::vector<std::string> kReportButtons = {"Send", "Always Send", "Don't Send"};

std::string stringProperty(GtkWidget* widget, const char* name) {
  char* value = nullptr;
  g_object_get(widget, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// The first descendant of `root` (or itself) named `name`.
GtkWidget* named(GtkWidget* root, const char* name) {
  if (!root) return nullptr;
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = named(child, name)) return found;
  return nullptr;
}

std::vector<std::string> buttonLabels(GtkWidget* banner) {
  std::vector<std::string> labels;
  for (GtkWidget* button : ZRVNoticeBanner::buttons(banner)) labels.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  return labels;
}

std::size_t toplevelCount() { return g_list_model_get_n_items(gtk_window_get_toplevels()); }

// A window like the panel: a button above the notices view (the toolbar's last control), the view,
// and a text field below it (the editor's name).
class PanelLike {
 public:
  PanelLike() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    before = gtk_button_new_with_label("Options");
    area = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    field = gtk_entry_new();
    gtk_box_append(GTK_BOX(box), before);
    gtk_box_append(GTK_BOX(box), area);
    gtk_box_append(GTK_BOX(box), field);
    window = zorvel::test::showInWindow(box, 375, 300);
  }
  ~PanelLike() {
    if (window) gtk_window_destroy(GTK_WINDOW(window));
  }
  PanelLike(const PanelLike&) = delete;
  PanelLike& operator=(const PanelLike&) = delete;

  bool takeKeys() const { return zorvel::test::giveKeys(window); }
  GtkWidget* focus() const { return gtk_window_get_focus(GTK_WINDOW(window)); }
  bool fieldHasKeys() const {
    GtkWidget* now = focus();
    return now && (now == field || gtk_widget_is_ancestor(now, field));
  }
  std::string fieldText() const { return gtk_editable_get_text(GTK_EDITABLE(field)); }

  GtkWidget* window = nullptr;
  GtkWidget* before = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* field = nullptr;
};

class PromptPresenter : public ::testing::Test {
 protected:
  void SetUp() override { ZORVEL_ASSERT_DISPLAY(); }
  void TearDown() override { presenter = nullptr; }

  std::shared_ptr<ZRVPromptPresenter> presenter = ZRVPromptPresenter::create(nullptr);
};

// A notice and a question each show as a banner in the panel, not as a window: the title, the
// message and one button per answer, in the kit's order ("OK" for a notice), with the alert role
// that a screen reader announces, labelled by the title and described by the message.
TEST_F(PromptPresenter, EachShowsAsABannerInThePanelWithItsTextsButtonsAndTheAlertRole) {
  const struct {
    const char* label;
    bool notice;
    std::vector<std::string> buttons;
  } cases[] = {{"a notice", true, {"OK"}}, {"a question", false, kReportButtons}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PanelLike panel;
    presenter = ZRVPromptPresenter::create(nullptr);
    presenter->setNoticeArea(panel.area);
    const std::size_t windows = toplevelCount();
    if (c.notice)
      presenter->notify("Your data file was replaced", "It holds 2 events.");
    else
      presenter->present("Your data file was replaced", "It holds 2 events.", c.buttons, [](std::size_t) {});
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(zorvel::test::nextFrame(panel.window));
    EXPECT_EQ(toplevelCount(), windows) << "a window of its own";
    EXPECT_EQ(gtk_widget_get_parent(banner), panel.area);
    EXPECT_TRUE(gtk_widget_get_mapped(banner));
    EXPECT_STREQ(gtk_widget_get_name(banner), "noticeBanner");
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(banner)), GTK_ACCESSIBLE_ROLE_ALERT);
    GtkWidget* title = named(banner, "noticeTitleLabel");
    GtkWidget* message = named(banner, "noticeMessageLabel");
    ASSERT_TRUE(title && message);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Your data file was replaced");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), "It holds 2 events.");
    EXPECT_EQ(buttonLabels(banner), c.buttons);
    for (GtkWidget* button : ZRVNoticeBanner::buttons(banner)) {
      EXPECT_STREQ(gtk_widget_get_name(button), "noticeButton");
      EXPECT_TRUE(gtk_widget_get_focusable(button)) << "the keyboard reaches it";
      EXPECT_FALSE(gtk_widget_get_focus_on_click(button)) << "a click takes the keys";
    }
    const auto unanswered = presenter->unanswered();
    ASSERT_EQ(unanswered.size(), 1u);
    EXPECT_EQ(unanswered[0].title, "Your data file was replaced");
    EXPECT_EQ(unanswered[0].buttons, c.buttons);
    presenter = nullptr;
    EXPECT_EQ(gtk_widget_get_first_child(panel.area), nullptr) << "the banner stayed after its presenter";
  }
}

// A click on a button answers at once with its index, takes the banner away, and leaves the keys
// in the field they were in.
TEST_F(PromptPresenter, AClickOnAButtonAnswersAtOnceAndTheKeysStayInTheirField) {
  const struct {
    const char* label;
    bool notice;
    std::size_t clicked;
  } cases[] = {{"Send", false, 0}, {"Always Send", false, 1}, {"Don't Send", false, 2}, {"the notice's OK", true, 0}};
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  ASSERT_TRUE(panel.takeKeys());
  gtk_widget_grab_focus(panel.field);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::size_t> answers;
    if (c.notice)
      presenter->notify("Your change was not saved", "message", [&] { answers.push_back(0); });
    else
      presenter->present("Send Crash Report?", "message", kReportButtons,
                         [&](std::size_t pressed) { answers.push_back(pressed); });
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(zorvel::test::nextFrame(banner));
    ASSERT_TRUE(panel.fieldHasKeys()) << "the banner took the keys as it came";
    GtkWidget* button = ZRVNoticeBanner::buttons(banner).at(c.clicked);
    ASSERT_TRUE(zorvel::test::click(button, gtk_widget_get_width(button) / 2.0, gtk_widget_get_height(button) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answers.empty(); }, 5)) << "the click did not answer";
    EXPECT_EQ(answers, std::vector<std::size_t>{c.clicked});
    EXPECT_EQ(presenter->banner(), nullptr);
    EXPECT_EQ(gtk_widget_get_first_child(panel.area), nullptr);
    EXPECT_TRUE(presenter->unanswered().empty());
    EXPECT_TRUE(panel.fieldHasKeys()) << "the click took the keys";
  }
}

// Keys typed as a banner comes up, and after, land in the field that has them: Space, Return,
// Escape and letters never reach the banner, which stays up, unanswered.
TEST_F(PromptPresenter, KeysTypedAsABannerComesUpStayInTheField) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  ASSERT_TRUE(panel.takeKeys());
  gtk_widget_grab_focus(panel.field);
  ASSERT_TRUE(zorvel::test::nextFrame(panel.window));
  zorvel::test::xdotool("type --delay 20 'The quick'");
  std::vector<std::size_t> answers;
  presenter->notify("Your data file was replaced", "message", [&] { answers.push_back(0); });
  presenter->present("Send Crash Report?", "message", kReportButtons,
                     [&](std::size_t pressed) { answers.push_back(pressed); });
  zorvel::test::xdotool("type --delay 20 ' brown fox'");
  for (const char* key : {"Return", "space", "Escape", "KP_Enter"}) zorvel::test::xdotool(std::string("key ") + key);
  ASSERT_TRUE(zorvel::test::nextFrame(panel.window));
  EXPECT_EQ(panel.fieldText(), "The quick brown fox ");
  EXPECT_TRUE(panel.fieldHasKeys());
  EXPECT_TRUE(answers.empty()) << "a key answered it";
  EXPECT_NE(presenter->banner(), nullptr);
  EXPECT_EQ(presenter->unanswered().size(), 2u);
}

// With the keyboard: Tab from the control above the banner reaches its first button, Tab again the
// next, and Return (or Space) answers at once, the keys going back to the control they came from.
TEST_F(PromptPresenter, TabReachesTheBannerAndReturnAnswersAtOnce) {
  const struct {
    const char* label;
    bool notice;
    int tabs;  // from the control above
    const char* key;
    std::size_t answer;
  } cases[] = {{"a notice, Return", true, 1, "Return", 0},
               {"a question's second answer, Return", false, 2, "Return", 1},
               {"a question's first answer, Space", false, 1, "space", 0}};
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  ASSERT_TRUE(panel.takeKeys());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::size_t> answers;
    if (c.notice)
      presenter->notify("Your change was not saved", "message", [&] { answers.push_back(0); });
    else
      presenter->present("Send Crash Report?", "message", kReportButtons,
                         [&](std::size_t pressed) { answers.push_back(pressed); });
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr);
    gtk_widget_grab_focus(panel.before);
    ASSERT_TRUE(zorvel::test::nextFrame(banner));
    for (int i = 0; i < c.tabs; ++i) zorvel::test::xdotool("key Tab");
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return panel.focus() == ZRVNoticeBanner::buttons(banner).at(std::size_t(c.tabs - 1)); }, 5))
        << "Tab did not reach the banner's button but "
        << (panel.focus() ? G_OBJECT_TYPE_NAME(panel.focus()) : "nothing") << " "
        << (panel.focus() ? gtk_widget_get_name(panel.focus()) : "");
    zorvel::test::xdotool(std::string("key ") + c.key);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answers.empty(); }, 5)) << c.key << " did not answer";
    EXPECT_EQ(answers, std::vector<std::size_t>{c.answer});
    EXPECT_EQ(presenter->banner(), nullptr);
    EXPECT_EQ(panel.focus(), panel.before) << "the keys did not go back";
  }
}

// One at a time, in the order raised; one raised from an answer waits behind those already
// waiting.
TEST_F(PromptPresenter, ShowsOneAtATimeInTheOrderRaised) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  std::vector<std::string> answered;
  presenter->present("New Build Available", "A new version", {"Install", "Cancel"}, [&](std::size_t pressed) {
    answered.push_back("beta:" + std::to_string(pressed));
    presenter->notify("Third", "m", [&] { answered.push_back("third"); });
  });
  presenter->present("Send Crash Report?", "m", kReportButtons,
                     [&](std::size_t pressed) { answered.push_back("report:" + std::to_string(pressed)); });
  presenter->notify("Your change was not saved", "m", [&] { answered.push_back("notice"); });
  EXPECT_EQ(presenter->unanswered().size(), 3u);

  const std::vector<std::pair<std::string, std::size_t>> steps = {
      {"New Build Available", 1}, {"Send Crash Report?", 0}, {"Your change was not saved", 0}, {"Third", 0}};
  for (const auto& [title, button] : steps) {
    SCOPED_TRACE(title);
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr);
    int shown = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(panel.area); child; child = gtk_widget_get_next_sibling(child))
      ++shown;
    EXPECT_EQ(shown, 1) << "one banner at a time";
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(banner, "noticeTitleLabel"))), title.c_str());
    EXPECT_EQ(presenter->unanswered().at(0).title, title);
    const std::size_t before = answered.size();
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(button), "clicked");
    ASSERT_EQ(answered.size(), before + 1);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"beta:1", "report:0", "notice", "third"}));
  EXPECT_EQ(presenter->banner(), nullptr);
  EXPECT_TRUE(presenter->unanswered().empty());
}

// While the panel is closed (no area) a notice waits, unanswered and shown nowhere; it shows when
// the panel opens, and one still up as the panel closes waits again for the next opening. Only an
// answer runs its completion, once.
TEST_F(PromptPresenter, WithoutAPanelTheyWaitAndOneLeftUnansweredShowsAgainAtTheNextOpening) {
  int done = 0;
  const std::size_t windows = toplevelCount();
  presenter->notify("Your data file was replaced", "message", [&] { ++done; });
  // (The main loop served a moment: nothing comes up later either.)
  static_cast<void>(platform::runMainLoopUntil([] { return false; }, 0.2));
  EXPECT_EQ(presenter->banner(), nullptr);
  EXPECT_EQ(toplevelCount(), windows) << "a window of its own";
  EXPECT_EQ(presenter->unanswered().size(), 1u);

  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    PanelLike panel;
    int changed = 0;
    presenter->setNoticeArea(panel.area, [&] { ++changed; });
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr) << "not shown as the panel opened";
    EXPECT_EQ(gtk_widget_get_parent(banner), panel.area);
    EXPECT_EQ(changed, 1);
    ASSERT_TRUE(zorvel::test::nextFrame(banner));
    if (opening == 0) {
      // The panel closes with it up.
      presenter->setNoticeArea(nullptr);
      EXPECT_EQ(gtk_widget_get_first_child(panel.area), nullptr);
      EXPECT_EQ(presenter->banner(), nullptr);
      EXPECT_EQ(done, 0) << "answered by the closing";
      EXPECT_EQ(presenter->unanswered().size(), 1u);
      continue;
    }
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(0), "clicked");
    EXPECT_EQ(done, 1);
    EXPECT_EQ(changed, 2) << "told that the banner went";
    EXPECT_TRUE(presenter->unanswered().empty());
    presenter->setNoticeArea(nullptr);
  }
  EXPECT_EQ(done, 1);
}

// The one notice that stays a dialog (there is no panel to show it in: a start that cannot go on):
// a modal warning with its title, its message and "OK", which answers it; one raised meanwhile
// shows after it.
TEST_F(PromptPresenter, ANoticeWithoutAPanelIsADialogOfItsOwn) {
  std::vector<std::string> done;
  presenter->notifyInDialog("Zorvel cannot start", "The reason.", [&] { done.push_back("first"); });
  presenter->notifyInDialog("Second", "Another.", [&] { done.push_back("second"); });
  for (const char* title : {"Zorvel cannot start", "Second"}) {
    SCOPED_TRACE(title);
    GtkWidget* dialog = presenter->dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(zorvel::test::nextFrame(dialog));
    EXPECT_STREQ(gtk_widget_get_name(dialog), "noticeDialog");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(stringProperty(dialog, "text"), title);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
    EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1), nullptr) << "one button";
    gtk_widget_activate(ok);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return presenter->dialog() != dialog; }, 5));
  }
  EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(presenter->dialog(), nullptr);
}

// The same notice raised again while it waits or shows (each refused write raised another "not
// saved" banner, each needing its own OK) is the one waiting: one OK answers it, and what each
// raiser waits for runs then. Notices that differ in title or message, and the crash kit's
// questions, each wait their turn.
TEST_F(PromptPresenter, TheSameNoticeRaisedAgainFoldsIntoTheOneWaiting) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  std::vector<std::string> done;
  auto notify = [&](const char* title, const char* message, const char* tag) {
    presenter->notify(title, message, [&done, tag] { done.push_back(tag); });
  };
  notify("Your change was not saved", "The disk is full.", "refused 1");  // shown
  notify("Your change was not saved", "The disk is full.", "refused 2");  // the one shown
  notify("Your data file is damaged", "Quit Zorvel.", "damaged 1");
  notify("Your change was not saved", "The disk is full.", "refused 3");  // the one shown
  notify("Your data file is damaged", "Quit Zorvel.", "damaged 2");       // the one waiting
  presenter->notify("Your data file is damaged", "Quit Zorvel.");         // (nothing to run)
  notify("Your data file is damaged", "Another message.", "other message");
  notify("Your change was not saved", "Quit Zorvel.", "other title");
  presenter->present("Send Crash Report?", "m", kReportButtons, [&](std::size_t) { done.push_back("question 1"); });
  presenter->present("Send Crash Report?", "m", kReportButtons, [&](std::size_t) { done.push_back("question 2"); });

  struct Step {
    const char* title;
    std::vector<std::string> done;  // what runs on its answer
  };
  const Step steps[] = {
      {"Your change was not saved", {"refused 1", "refused 2", "refused 3"}},
      {"Your data file is damaged", {"damaged 1", "damaged 2"}},
      {"Your data file is damaged", {"other message"}},
      {"Your change was not saved", {"other title"}},
      {"Send Crash Report?", {"question 1"}},
      {"Send Crash Report?", {"question 2"}},
  };
  ASSERT_EQ(presenter->unanswered().size(), std::size(steps)) << "identical notices were not folded";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(banner, "noticeTitleLabel"))), step.title);
    done.clear();
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(0), "clicked");
    EXPECT_EQ(done, step.done);
  }
  EXPECT_EQ(presenter->banner(), nullptr);
}

// At most kMostNotices notices wait: one raised beyond them shows nowhere and its done never runs
// (it is told again at the next start where it lasts); a question of the crash kit still waits its
// turn behind them, and once answered the notices are taken again.
TEST_F(PromptPresenter, TheNoticesWaitingAreBounded) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  const std::size_t most = ZRVPromptPresenter::kMostNotices;
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < most + 3; ++i)
    presenter->notify("Notice " + std::to_string(i), "m", [&done, i] { done.push_back(i); });
  std::size_t asked = 0;
  presenter->present("Send Crash Report?", "m", kReportButtons, [&](std::size_t) { ++asked; });
  const auto unanswered = presenter->unanswered();
  ASSERT_EQ(unanswered.size(), most + 1) << "the notices waiting have no bound";
  EXPECT_EQ(unanswered.at(most - 1).title, "Notice " + std::to_string(most - 1)) << "the first raised wait";
  EXPECT_EQ(unanswered.back().title, "Send Crash Report?");
  for (std::size_t i = 0; i <= most; ++i) {
    GtkWidget* banner = presenter->banner();
    ASSERT_NE(banner, nullptr) << i;
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(0), "clicked");
  }
  EXPECT_EQ(done.size(), most) << "a notice beyond the bound had its done run";
  EXPECT_EQ(asked, 1u);
  presenter->notify("Later", "m");
  EXPECT_EQ(presenter->unanswered().size(), 1u) << "taken again once answered";
}

// With more notices waiting the banner says which of them it is ("1 of 3"), counted from the
// first shown since none waited, a notice raised meanwhile counted at once; a notice alone says
// nothing of it.
TEST_F(PromptPresenter, TheBannerSaysWhichOfTheWaitingNoticesItIs) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  auto place = [&]() -> std::optional<std::string> {
    GtkWidget* label = named(presenter->banner(), "noticePlaceLabel");
    if (!label) return "(no place label)";
    if (!gtk_widget_get_visible(label)) return std::nullopt;
    return std::string(gtk_label_get_text(GTK_LABEL(label)));
  };
  auto answer = [&] {
    ASSERT_NE(presenter->banner(), nullptr);
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(presenter->banner()).at(0), "clicked");
  };
  presenter->notify("First", "m");
  EXPECT_EQ(place(), std::nullopt) << "a notice alone";
  presenter->notify("Second", "m");
  presenter->notify("Third", "m");
  EXPECT_EQ(place(), "1 of 3");
  presenter->notify("Third", "m");  // the same again: no other notice
  EXPECT_EQ(place(), "1 of 3");
  ASSERT_NO_FATAL_FAILURE(answer());
  EXPECT_EQ(place(), "2 of 3");
  presenter->notify("Fourth", "m");
  EXPECT_EQ(place(), "2 of 4");
  ASSERT_NO_FATAL_FAILURE(answer());
  EXPECT_EQ(place(), "3 of 4");
  ASSERT_NO_FATAL_FAILURE(answer());
  EXPECT_EQ(place(), "4 of 4");
  ASSERT_NO_FATAL_FAILURE(answer());
  EXPECT_EQ(presenter->banner(), nullptr);
  // Counted anew once none waits.
  presenter->notify("Fifth", "m");
  EXPECT_EQ(place(), std::nullopt);
  presenter->notify("Sixth", "m");
  EXPECT_EQ(place(), "1 of 2");
}

// A notice whose news no longer holds is withdrawn by whoever raised it: shown, it goes as if
// answered (its completion runs once, the next shows in its place, and keys on its banner go back
// where they came from); waiting, it leaves the count the banner shows. A question is never
// withdrawn, nor is a notice not raised.
TEST_F(PromptPresenter, ANoticeWithdrawnGoesAsIfAnsweredAndTheNextShowsInItsPlace) {
  PanelLike panel;
  presenter->setNoticeArea(panel.area);
  ASSERT_TRUE(panel.takeKeys());
  auto place = [&]() -> std::string {
    GtkWidget* label = named(presenter->banner(), "noticePlaceLabel");
    return label && gtk_widget_get_visible(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
  };
  std::vector<std::string> done;
  presenter->notify("Your change was not saved", "The event was not saved: the disk is full.",
                    [&] { done.push_back("saved"); });
  presenter->notify("Your change was not saved", "The new event was not added: the disk is full.",
                    [&] { done.push_back("added"); });
  presenter->present("Send Crash Report?", "m", kReportButtons, [&](std::size_t) { done.push_back("report"); });
  ASSERT_NE(presenter->banner(), nullptr);
  EXPECT_EQ(place(), "1 of 3");

  // Not raised, or a question: nothing goes.
  EXPECT_FALSE(presenter->withdraw("Your change was not saved", "The event was not deleted: the disk is full."));
  EXPECT_FALSE(presenter->withdraw("Send Crash Report?", "m")) << "a question was withdrawn";
  EXPECT_EQ(presenter->unanswered().size(), 3u);

  // Waiting behind the one shown: it leaves the count, the one shown stays.
  GtkWidget* shown = presenter->banner();
  EXPECT_TRUE(presenter->withdraw("Your change was not saved", "The new event was not added: the disk is full."));
  EXPECT_EQ(done, std::vector<std::string>{"added"});
  EXPECT_EQ(presenter->banner(), shown) << "the notice shown went with the one waiting";
  EXPECT_EQ(place(), "1 of 2");

  // Shown, with the keys on its button (Tabbed there from the control above): it goes, the keys
  // go back, and the question shows in its place.
  gtk_widget_grab_focus(panel.before);
  ASSERT_TRUE(zorvel::test::nextFrame(shown));
  zorvel::test::xdotool("key Tab");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return panel.focus() == ZRVNoticeBanner::buttons(shown).at(0); }, 5))
      << "Tab did not reach the banner";
  EXPECT_TRUE(presenter->withdraw("Your change was not saved", "The event was not saved: the disk is full."));
  EXPECT_EQ(done, (std::vector<std::string>{"added", "saved"}));
  ASSERT_NE(presenter->banner(), nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(presenter->banner(), "noticeTitleLabel"))), "Send Crash Report?");
  EXPECT_EQ(panel.focus(), panel.before) << "the keys did not go back from the banner withdrawn";
  EXPECT_EQ(presenter->unanswered().size(), 1u);
  EXPECT_FALSE(presenter->withdraw("Your change was not saved", "The event was not saved: the disk is full."))
      << "withdrawn twice";
  EXPECT_EQ(done.size(), 2u) << "a completion ran twice";

  // Shown while the keys are in the field: they stay there.
  presenter->notify("Your change was not saved", "The event was not saved: the disk is full.");
  g_signal_emit_by_name(ZRVNoticeBanner::buttons(presenter->banner()).at(0), "clicked");
  ASSERT_NE(presenter->banner(), nullptr);
  gtk_widget_grab_focus(panel.field);
  ASSERT_TRUE(panel.fieldHasKeys());
  EXPECT_TRUE(presenter->withdraw("Your change was not saved", "The event was not saved: the disk is full."));
  EXPECT_EQ(presenter->banner(), nullptr);
  EXPECT_TRUE(panel.fieldHasKeys()) << "the keys left the field as the banner went";
  EXPECT_TRUE(presenter->unanswered().empty());
}

// A notice whose words depend on what holds when it is read (how many reminders its OK stops) is
// composed as it comes to the front, not as it was raised, and again while it shows: its banner
// says the new words in place, the keys staying in the field. It used to say what held when it was
// raised, however long it waited or showed.
TEST_F(PromptPresenter, ANoticeComposedAsItIsReadSaysWhatHoldsWhenItShowsAndWhileItShows) {
  PanelLike panel;
  int stopping = 3;
  int answered = 0;
  auto words = [&] { return "The reminders of the " + std::to_string(stopping) + " events stop."; };
  presenter->notify("Your data file was replaced", words, [&] { ++answered; });
  presenter->notify("Your change was not saved", "The event was not saved: the disk is full.");
  auto shownWords = [&]() -> std::string {
    GtkWidget* message = named(presenter->banner(), "noticeMessageLabel");
    return message ? gtk_label_get_text(GTK_LABEL(message)) : "(no banner)";
  };
  auto toldWords = [&]() -> std::string {
    auto* told = static_cast<const std::string*>(
        presenter->banner() ? g_object_get_data(G_OBJECT(presenter->banner()), ZRVNoticeBanner::kToldMessageKey)
                            : nullptr);
    return told ? *told : "(none)";
  };

  // Waiting while the panel is closed: told as it would show now.
  stopping = 2;
  ASSERT_EQ(presenter->unanswered().size(), 2u);
  EXPECT_EQ(presenter->unanswered()[0].message, words());
  // Comes to the front: composed then.
  stopping = 1;
  presenter->setNoticeArea(panel.area);
  ASSERT_NE(presenter->banner(), nullptr);
  EXPECT_EQ(shownWords(), "The reminders of the 1 events stop.") << "the words of when it was raised";
  EXPECT_EQ(toldWords(), words());

  // While it shows, with the keys in the field: the same banner says the new words.
  ASSERT_TRUE(panel.takeKeys());
  gtk_widget_grab_focus(panel.field);
  ASSERT_TRUE(zorvel::test::nextFrame(panel.window));
  GtkWidget* shown = presenter->banner();
  stopping = 0;
  presenter->recompose();
  EXPECT_EQ(presenter->banner(), shown) << "another banner in its place";
  EXPECT_EQ(shownWords(), "The reminders of the 0 events stop.");
  EXPECT_EQ(toldWords(), words());
  EXPECT_EQ(presenter->unanswered().at(0).message, words());
  ASSERT_TRUE(zorvel::test::nextFrame(panel.window));
  EXPECT_TRUE(panel.fieldHasKeys()) << "the new words took the keys";
  EXPECT_EQ(answered, 0) << "answered by its new words";

  // A notice raised with the same words is one of its own, not folded into it.
  presenter->notify("Your data file was replaced", words());
  EXPECT_EQ(presenter->unanswered().size(), 3u);

  // The one behind it is as raised; answered, the composed one's done runs once.
  g_signal_emit_by_name(ZRVNoticeBanner::buttons(shown).at(0), "clicked");
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(shownWords(), "The event was not saved: the disk is full.");
  presenter->recompose();
  EXPECT_EQ(shownWords(), "The event was not saved: the disk is full.");
}

TEST_F(PromptPresenter, AQuestionWithoutButtonsIsAnsweredAtOnce) {
  std::vector<std::size_t> answers;
  presenter->present("title", "message", {}, [&](std::size_t pressed) { answers.push_back(pressed); });
  EXPECT_EQ(answers, std::vector<std::size_t>{0});
  EXPECT_TRUE(presenter->unanswered().empty());
}

}  // namespace
