// The crash kit's questions as GTK message dialogs, shown for real on the test's display: the
// kit's texts and buttons, the answer for each button and for closing the dialog, and one question
// at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ZRVPromptPresenter.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

// Xlib last: its macros clash with names above.
#include <gdk/x11/gdkx.h>

namespace {

const std::vector<std::string> kReportButtons = {"Send", "Always Send", "Don't Send"};

std::string stringProperty(GtkWidget* widget, const char* name) {
  char* value = nullptr;
  g_object_get(widget, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

std::string buttonLabel(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

class PromptPresenter : public ::testing::Test {
 protected:
  void SetUp() override { ZORVEL_ASSERT_DISPLAY(); }
  void TearDown() override { presenter = nullptr; }

  std::shared_ptr<ZRVPromptPresenter> presenter = ZRVPromptPresenter::create(nullptr);
};

TEST_F(PromptPresenter, ShowsTheKitsTextsAndButtonsInAModalDialog) {
  presenter->present("Send Crash Report?", "Looks like we crashed!", kReportButtons, [](std::size_t) {});
  GtkWidget* dialog = presenter->dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(zorvel::test::nextFrame(dialog));
  EXPECT_TRUE(gtk_widget_get_mapped(dialog));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(stringProperty(dialog, "text"), "Send Crash Report?");
  EXPECT_EQ(stringProperty(dialog, "secondary-text"), "Looks like we crashed!");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buttonLabel(dialog, i), kReportButtons[std::size_t(i)]) << i;
  EXPECT_EQ(buttonLabel(dialog, 3), "") << "no other button";
}

TEST_F(PromptPresenter, AnswersWithThePressedButtonAndClosingIsTheLastOne) {
  struct Case {
    const char* label;
    std::optional<int> button;  // nullopt: the dialog is closed
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"Send", 0, 0}, {"Always Send", 1, 1}, {"Don't Send", 2, 2}, {"closed", std::nullopt, 2}};
  for (const auto& c : cases) {
    std::vector<std::size_t> answers;
    presenter->present("Send Crash Report?", "message", kReportButtons,
                       [&](std::size_t pressed) { answers.push_back(pressed); });
    GtkWidget* dialog = presenter->dialog();
    ASSERT_NE(dialog, nullptr) << c.label;
    ASSERT_TRUE(zorvel::test::nextFrame(dialog)) << c.label;
    if (c.button)
      gtk_widget_activate(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), *c.button));
    else
      gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answers.empty(); }, 5)) << c.label;
    EXPECT_EQ(answers, std::vector<std::size_t>{c.expected}) << c.label;
    EXPECT_EQ(presenter->dialog(), nullptr) << c.label << ": the dialog is gone";
  }
}

TEST_F(PromptPresenter, ShowsOneQuestionAtATimeInTheOrderAsked) {
  std::vector<std::string> answered;
  presenter->present("New Build Available", "A new version", {"Install", "Cancel"}, [&](std::size_t pressed) {
    answered.push_back("beta:" + std::to_string(pressed));
    // A question asked from an answer waits behind the ones already waiting.
    presenter->present("Third", "m", {"OK"}, [&](std::size_t p) { answered.push_back("third:" + std::to_string(p)); });
  });
  presenter->present("Send Crash Report?", "m", kReportButtons,
                     [&](std::size_t pressed) { answered.push_back("report:" + std::to_string(pressed)); });
  ASSERT_NE(presenter->dialog(), nullptr);
  EXPECT_EQ(stringProperty(presenter->dialog(), "text"), "New Build Available");
  EXPECT_EQ(presenter->waitingCount(), 1u);

  const std::vector<std::pair<std::string, int>> steps = {
      {"New Build Available", 1}, {"Send Crash Report?", 0}, {"Third", 0}};
  for (const auto& [title, button] : steps) {
    GtkWidget* dialog = presenter->dialog();
    ASSERT_NE(dialog, nullptr) << title;
    EXPECT_EQ(stringProperty(dialog, "text"), title);
    ASSERT_TRUE(zorvel::test::nextFrame(dialog)) << title;
    const std::size_t before = answered.size();
    gtk_widget_activate(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), button));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return answered.size() > before; }, 5)) << title;
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"beta:1", "report:0", "third:0"}));
  EXPECT_EQ(presenter->dialog(), nullptr);
  EXPECT_EQ(presenter->waitingCount(), 0u);
}

TEST_F(PromptPresenter, AQuestionWithoutButtonsIsAnsweredAtOnce) {
  std::vector<std::size_t> answers;
  presenter->present("title", "message", {}, [&](std::size_t pressed) { answers.push_back(pressed); });
  EXPECT_EQ(answers, std::vector<std::size_t>{0});
  EXPECT_EQ(presenter->dialog(), nullptr);
}

}  // namespace

namespace {

// The application's notices: a warning with one "OK", queued behind a question that is up, and
// dismissed (by OK or by closing) before the next one shows.
TEST_F(PromptPresenter, NoticesShowTheirTextWithOKAndQueueWithTheQuestions) {
  std::vector<std::string> order;
  presenter->present("Send Crash Report?", "message", kReportButtons,
                     [&](std::size_t) { order.push_back("question"); });
  presenter->notify("Your change was not saved", "Adding an event was not saved: ...",
                    [&] { order.push_back("notice"); });
  presenter->notify("Your data file was damaged", "set aside", [&] { order.push_back("second notice"); });
  EXPECT_EQ(presenter->waitingCount(), 2u) << "behind the question";
  GtkWidget* dialog = presenter->dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_widget_activate(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return presenter->dialog() && order.size() == 1; }, 5));

  dialog = presenter->dialog();
  ASSERT_TRUE(zorvel::test::nextFrame(dialog));
  EXPECT_STREQ(gtk_widget_get_name(dialog), "noticeDialog");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(stringProperty(dialog, "text"), "Your change was not saved");
  EXPECT_EQ(stringProperty(dialog, "secondary-text"), "Adding an event was not saved: ...");
  EXPECT_EQ(buttonLabel(dialog, 0), "OK");
  EXPECT_EQ(buttonLabel(dialog, 1), "") << "one button";
  gtk_widget_activate(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return order.size() == 2 && presenter->dialog(); }, 5));

  // Closing a notice dismisses it too.
  EXPECT_EQ(stringProperty(presenter->dialog(), "text"), "Your data file was damaged");
  gtk_window_close(GTK_WINDOW(presenter->dialog()));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return order.size() == 3; }, 5));
  EXPECT_EQ(order, (std::vector<std::string>{"question", "notice", "second notice"}));
  EXPECT_EQ(presenter->dialog(), nullptr);
}

}  // namespace

namespace {

// Gives the dialog the X server's input focus (there is no window manager to give it) and waits
// until GTK has it active.
bool giveKeys(GtkWidget* dialog) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(dialog))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  return platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(dialog)); }, 5);
}

bool anyButtonHasFocus(GtkWidget* dialog, int buttons) {
  for (int i = 0; i < buttons; ++i)
    if (gtk_widget_has_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i))) return true;
  return false;
}

// A dialog that comes up while the user is typing elsewhere is not answered by what they type:
// Return, Space and Escape pressed on it as it comes up do nothing, and none of its buttons has the
// focus; a click on a button answers at once.
TEST_F(PromptPresenter, KeysPressedAsADialogComesUpDoNotAnswerItButAClickDoes) {
  const struct {
    const char* label;
    bool notice;
    int clicked;
  } cases[] = {{"a notice", true, 0}, {"a question", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Keys held far longer than the test runs: whatever the machine's load, they come in the moment.
    auto held = ZRVPromptPresenter::create(nullptr, std::chrono::hours(1));
    std::vector<std::size_t> answers;
    if (c.notice)
      held->notify("Your data file was replaced", "message", [&] { answers.push_back(0); });
    else
      held->present("Send Crash Report?", "message", kReportButtons, [&](std::size_t p) { answers.push_back(p); });
    GtkWidget* dialog = held->dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(zorvel::test::nextFrame(dialog));
    ASSERT_TRUE(giveKeys(dialog));
    const int buttons = c.notice ? 1 : 3;
    for (const char* key : {"Return", "space", "Escape", "Tab", "space", "KP_Enter"}) {
      zorvel::test::xdotool(std::string("key ") + key);
      ASSERT_TRUE(zorvel::test::nextFrame(dialog)) << key;
      EXPECT_TRUE(answers.empty()) << key << " answered it";
      EXPECT_EQ(held->dialog(), dialog) << key;
      EXPECT_FALSE(anyButtonHasFocus(dialog, buttons)) << key;
    }
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.clicked);
    ASSERT_TRUE(zorvel::test::click(button, gtk_widget_get_width(button) / 2.0, gtk_widget_get_height(button) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answers.empty(); }, 5)) << "the click did not answer";
    EXPECT_EQ(answers, std::vector<std::size_t>{std::size_t(c.clicked)});
    EXPECT_EQ(held->dialog(), nullptr);
  }
}

// Keys that go on coming (someone still typing a name) start the moment again: the dialog takes
// keys only after a pause in them, so a word typed over a second and more never answers it.
TEST_F(PromptPresenter, KeysThatGoOnComingKeepTheDialogFromTakingKeys) {
  constexpr auto kHold = std::chrono::milliseconds(2000);
  auto held = ZRVPromptPresenter::create(nullptr, kHold);
  std::vector<std::size_t> answers;
  held->notify("Your data file was replaced", "message", [&] { answers.push_back(0); });
  GtkWidget* dialog = held->dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(zorvel::test::nextFrame(dialog));
  ASSERT_TRUE(giveKeys(dialog));
  // Keys for three seconds, one every 0.3 s: longer than the moment, never a pause as long.
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000)) {
    zorvel::test::xdotool("key space");
    platform::runMainLoopUntil([] { return false; }, 0.3);
    const auto now = std::chrono::steady_clock::now();
    // (A machine that stalls for the whole moment between two keys makes a pause of its own.)
    if (now - last >= kHold / 2) GTEST_SKIP() << "the keys came too far apart on this machine";
    last = now;
    ASSERT_TRUE(answers.empty()) << "a key typed on answered it";
    ASSERT_FALSE(anyButtonHasFocus(dialog, 1)) << "it took keys while they went on coming";
  }
  // After the pause it takes them, and Return answers.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return anyButtonHasFocus(dialog, 1); }, 10)) << "it never took keys";
  zorvel::test::xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answers.empty(); }, 5)) << "Return did not answer";
}

// The moment is counted from when the dialog is on screen: a notice that waited behind a question
// for longer still takes no keys when it comes up. Once its moment has passed its first button has
// the focus, and Return answers.
TEST_F(PromptPresenter, ReturnAnswersOnceTheDialogHasBeenOnScreenForAMoment) {
  std::vector<std::string> answered;
  presenter->present("Send Crash Report?", "message", kReportButtons,
                     [&](std::size_t pressed) { answered.push_back("question:" + std::to_string(pressed)); });
  presenter->notify("Your data file was replaced", "message", [&] { answered.push_back("notice"); });
  GtkWidget* question = presenter->dialog();
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(zorvel::test::nextFrame(question));
  ASSERT_TRUE(giveKeys(question));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return anyButtonHasFocus(question, 3); }, 10))
      << "the question never took keys";
  EXPECT_TRUE(gtk_widget_has_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(question), 0)));
  zorvel::test::xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !answered.empty(); }, 5)) << "Return did not answer";
  EXPECT_EQ(answered, std::vector<std::string>{"question:0"});

  GtkWidget* notice = presenter->dialog();
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(zorvel::test::nextFrame(notice));
  EXPECT_FALSE(anyButtonHasFocus(notice, 1)) << "the notice took keys as it came up";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return anyButtonHasFocus(notice, 1); }, 10))
      << "the notice never took keys";
  ASSERT_TRUE(giveKeys(notice));
  zorvel::test::xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return answered.size() == 2; }, 5)) << "Return did not answer";
  EXPECT_EQ(answered, (std::vector<std::string>{"question:0", "notice"}));
  EXPECT_EQ(presenter->dialog(), nullptr);
}

}  // namespace
