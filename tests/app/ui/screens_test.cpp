// The about screen, the launch window and the review panel: their texts, their buttons and the
// answers they record; where the launch window stands on the screen.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ZRVAnalytics.h"
#include "app/database/database_test_support.h"
#include "app/review/ZRVReviewManager.h"
#include "app/ui/ZRVAboutViewController.h"
#include "app/ui/ZRVHoverControls.h"
#include "app/ui/ZRVLaunchWindowController.h"
#include "app/ui/ZRVReviewViewController.h"
#include "app/ui/ZRVScreen.h"
#include "app/ui/ZRVStyleKit.h"
#include "app/ui/ZRVUnsavedDataAlert.h"
#include "app/ui/ZRVVersion.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/contrast.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

// Xlib's macros stay below every other header.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace {

using namespace zorvel::test;

// Records each content view as "name / type / id" in arrival order, so a test can compare the
// whole sequence with one vector; a view that carries attributes fails the test at once, and
// custom events are dropped.
struct RecordingSink : ZRVAnalyticsSink {
  void logContentView(std::string_view name, std::string_view type, std::string_view id,
                      const Attributes& attributes) override {
    EXPECT_TRUE(attributes.empty());
    views.push_back(std::string(name) + " / " + std::string(type) + " / " + std::string(id));
  }
  void logCustomEvent(std::string_view, const Attributes&) override {}
  std::vector<std::string> views;
};

// Every test here needs a display and a fresh recording sink; SetUp installs the sink as the
// shared analytics sink before any controller is made, and TearDown removes it so no later test
// logs into a sink this fixture no longer holds.
class Screens : public DatabaseTest {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    ZRVAnalytics::setSharedSink(sink);
  }
  void TearDown() override { ZRVAnalytics::setSharedSink(nullptr); }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

const char* labelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

TEST_F(Screens, VersionTexts) {
  struct Case {
    const char* version;
    const char* build;
    const char* about;
    const char* launch;
  };
  // Each case fixes both formats: the about label is "version (build)", so "1.2" and "34" give
  // "1.2 (34)", and the launch label puts "v. " before the same text.
  for (const Case& c : {Case{"2.0", "7", "2.0 (7)", "v. 2.0 (7)"}, Case{"1.2", "34", "1.2 (34)", "v. 1.2 (34)"}}) {
    SCOPED_TRACE(c.about);
    auto about = ZRVAboutViewController::create(c.version, c.build);
    ASSERT_TRUE(about);
    EXPECT_STREQ(labelText(about->outlet("titleLabel")), "Zorvel");
    EXPECT_STREQ(labelText(about->outlet("versionLabel")), c.about);
    auto launch = ZRVLaunchWindowController::create(c.version, c.build);
    ASSERT_TRUE(launch);
    EXPECT_STREQ(labelText(launch->versionLabel()), c.launch);
    // The launch window is shown without a title bar or frame.
    EXPECT_FALSE(gtk_window_get_decorated(launch->window()));
  }
  // The application's own numbers come from the build.
  auto launch = ZRVLaunchWindowController::create();
  // Comparing the C string with a std::string compares characters, not pointers; the expected text
  // is built from the build's version constants.
  EXPECT_EQ(labelText(launch->versionLabel()),
            "v. " + std::string(ZRVShortVersionString) + " (" + std::string(ZRVBuildVersionString) + ")");
}

// The launch window waiting for a data file that is not where it was: it says where Zorvel looked,
// and, beside the button that starts a new data file, that the reminders of the moved folder's
// events stop then (they follow the events of the file in use); the button and Quit do their part.
TEST_F(Screens, TheMissingDataFileTellsWhatANewDataFileCostsBeforeItIsMade) {
  auto launch = ZRVLaunchWindowController::create("1.0", "1");
  ASSERT_TRUE(launch);
  int startedAnew = 0;
  int quit = 0;
  // showMissingDataFile takes the path it looked at, then the new-file action, then the quit
  // action; the two counters show which action ran and how often.
  launch->showMissingDataFile(
      "/home/u/.local/share/zorvel/zorvelDatabase.sqlite", [&] { ++startedAnew; }, [&] { ++quit; });
  EXPECT_TRUE(launch->isShowingWaitingForDataFile());
  EXPECT_TRUE(gtk_widget_get_visible(launch->newFileButton()));
  const std::string text = labelText(launch->waitingLabel());
  // The path must appear quoted in the text exactly as it was given.
  EXPECT_NE(text.find("not at \"/home/u/.local/share/zorvel/zorvelDatabase.sqlite\""), std::string::npos) << text;
  EXPECT_NE(text.find("If you start with a new data file instead, its list starts empty, and the reminders of the "
                      "events in the moved folder stop."),
            std::string::npos)
      << "the window does not say that a new data file stops the moved events' reminders: " << text;
  EXPECT_NE(text.find("Zorvel makes the new file and its folder at that path at once: to put your folder back later, "
                      "quit Zorvel and move that folder away first."),
            std::string::npos)
      << "the window does not say that a new data file takes the folder's path at once: " << text;
  // Emitting "clicked" runs the button's handler before the call returns, so the counters can be
  // checked on the next line; only the new-file action may have run.
  g_signal_emit_by_name(launch->newFileButton(), "clicked");
  EXPECT_EQ(startedAnew, 1);
  EXPECT_EQ(quit, 0);
  launch->close();
}

TEST_F(Screens, AboutButtonsOpenTheirPagesAndReportIt) {
  std::vector<std::string> opened;
  auto about = ZRVAboutViewController::create("1.0", "1", [&](const std::string& url) { opened.push_back(url); });
  // Each click must open its page through the passed opener, in click order, and also log one
  // content view that names the button.
  g_signal_emit_by_name(about->outlet("facebookButton"), "clicked");
  g_signal_emit_by_name(about->outlet("twitterButton"), "clicked");
  EXPECT_EQ(opened, (std::vector<std::string>{std::string(ZRVAboutViewController::kFacebookURL),
                                              std::string(ZRVAboutViewController::kTwitterURL)}));
  EXPECT_EQ(sink->views, (std::vector<std::string>{"AppStore Version / About Window / Facebook Button Clicked",
                                                   "AppStore Version / About Window / Twitter Button Clicked"}));
}

// The About window (a pop-up in the panel) and the launch window read as they are painted: their
// version texts at 4.5:1 or more against what is behind them, the About window's buttons' marks at
// 3:1 or more, under the pointer too.
TEST_F(Screens, TheVersionTextsAndTheAboutButtonsReadOnTheirWindows) {
  auto about = ZRVAboutViewController::create("1.0", "1", [](const std::string&) {});
  ASSERT_TRUE(about);
  // The About view is shown the way the panel shows it: inside a popover that points down from a
  // label in a small window.
  GtkWidget* anchor = gtk_label_new("anchor");
  GtkWidget* window = showInWindow(anchor, 300, 40);
  GtkWidget* popover = gtk_popover_new();
  gtk_popover_set_child(GTK_POPOVER(popover), about->view());
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  gtk_widget_set_parent(popover, anchor);
  gtk_popover_popup(GTK_POPOVER(popover));
  // The popover maps asynchronously, so contrast is measured only once the view is mapped, after
  // at most five seconds of waiting.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(about->view()); }, 5));
  GtkWidget* version = about->outlet("versionLabel");
  // For a label the widget and its mark are the same, so the text is measured against what the
  // popover paints behind it.
  EXPECT_GE(paintedMarkContrast(popover, version, version), 4.5) << "About's version";
  for (const char* name : {"facebookButton", "twitterButton"}) {
    SCOPED_TRACE(name);
    GtkWidget* button = about->outlet(name);
    // The button's child is the mark, measured against the button's own painted background.
    GtkWidget* mark = gtk_button_get_child(GTK_BUTTON(button));
    EXPECT_GE(paintedMarkContrast(popover, button, mark), 3.0);
    // The pointer goes to the button's centre, and the wait below needs both GTK's prelight flag
    // and the hover control's own state, so the second measure is taken with the hover look
    // painted.
    ASSERT_TRUE(movePointer(button, gtk_widget_get_width(button) / 2.0, gtk_widget_get_height(button) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          return (gtk_widget_get_state_flags(button) & GTK_STATE_FLAG_PRELIGHT) &&
                 ZRVHoverButton::fromWidget(button)->isHovered();
        },
        5));
    EXPECT_GE(paintedMarkContrast(popover, button, mark), 3.0) << "under the pointer";
    // Moving to the anchor's corner ends the hover, and the wait confirms it, so the next button
    // is measured from its plain state.
    ASSERT_TRUE(movePointer(anchor, 1, 1));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !ZRVHoverButton::fromWidget(button)->isHovered(); }, 5));
  }
  gtk_popover_popdown(GTK_POPOVER(popover));
  // The popover was parented by hand, so it is unparented before its window is destroyed.
  gtk_widget_unparent(popover);
  gtk_window_destroy(GTK_WINDOW(window));

  auto launch = ZRVLaunchWindowController::create("1.0", "1");
  ASSERT_TRUE(launch);
  launch->showWindow();
  // Waiting one frame makes sure the window has been painted before its pixels are read.
  ASSERT_TRUE(nextFrame(GTK_WIDGET(launch->window())));
  GtkWidget* launchVersion = launch->versionLabel();
  EXPECT_GE(paintedMarkContrast(GTK_WIDGET(launch->window()), launchVersion, launchVersion), 4.5)
      << "the launch window's version";
  launch->close();
}

TEST_F(Screens, ReviewPanelTextsAndColours) {
  auto panel = ZRVReviewViewController::create(nullptr);
  ASSERT_TRUE(panel);
  EXPECT_STREQ(labelText(panel->outlet("titleLabel")), "We need your opinion!");
  EXPECT_STREQ(labelText(panel->outlet("descriptionLabel")), "Just a couple of minutes of your time to:");
  struct Case {
    const char* button;
    const char* title;
    const GdkRGBA& colour;
  };
  for (const Case& c : {Case{"writeButton", "Write a review", ZRVStyleKit::reviewWriteButtonLabelColor()},
                        Case{"remindButton", "Remind me later", ZRVStyleKit::reviewRemindButtonLabelColor()},
                        Case{"noButton", "No, thanks", ZRVStyleKit::reviewNoButtonLabelColor()}}) {
    SCOPED_TRACE(c.button);
    GtkLabel* label = panel->titleLabelOf(c.button);
    ASSERT_TRUE(label);
    EXPECT_STREQ(gtk_label_get_text(label), c.title);
    EXPECT_EQ(gtk_label_get_justify(label), GTK_JUSTIFY_CENTER);
    // The label carries its colour as a Pango foreground attribute; a new iterator stands at the
    // first run, so this reads the colour that covers the start of the title.
    PangoAttrIterator* it = pango_attr_list_get_iterator(gtk_label_get_attributes(label));
    auto* colour = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND));
    ASSERT_TRUE(colour);
    // Pango colours have 16 bits per channel, so the style kit's 0 to 1 component is scaled by
    // 65535 and truncated (0.5 gives 32767); only red and blue are compared.
    EXPECT_EQ(colour->color.red, guint16(c.colour.red * 65535));
    EXPECT_EQ(colour->color.blue, guint16(c.colour.blue * 65535));
    // No family attribute may be set, so the label keeps the font its layout gives it.
    EXPECT_EQ(pango_attr_iterator_get(it, PANGO_ATTR_FAMILY), nullptr) << "the font stays the layout file's";
    pango_attr_iterator_destroy(it);
  }
}

TEST_F(Screens, ReviewAnswersAreRecordedByTheReviewManager) {
  // The manager opens a fresh database bundle, written into the fixture's directory with an empty
  // value array.
  auto manager = open(writeBundle(dir.path(), Value(ValueArray{}), Value()));
  ASSERT_TRUE(manager);
  struct Case {
    ZRVReviewAction action;
    std::uint64_t status;
    const char* view;
    bool opens;
  };
  for (const Case& c : {Case{ZRVReviewActionWrite, ZRVReviewManager::kStatusReviewed,
                             "AppStore Version / Review Window / Write Review Pressed", true},
                        Case{ZRVReviewActionRemind, ZRVReviewManager::kStatusNotReviewed,
                             "AppStore Version / Review Window / Remind Later Pressed", false},
                        Case{ZRVReviewActionNo, ZRVReviewManager::kStatusDeclined,
                             "AppStore Version / Review Window / No Thanks Pressed", false}}) {
    SCOPED_TRACE(c.view);
    // Clearing every review first makes each case start with nothing stored, which is why one
    // answer leaves exactly one request counted.
    ASSERT_TRUE(manager->removeAllReviews());
    auto review = ZRVReviewManager::create(manager);
    sink->views.clear();
    std::vector<std::string> opened;
    ZRVReviewAction sent = ZRVReviewAction(99);
    // The panel's callback records the answer: it notes the action and hands it to performAction
    // with an opener that only collects URLs, so only the Write case should open a page.
    auto panel = ZRVReviewViewController::present(nullptr, [&](ZRVReviewViewController&, ZRVReviewAction action) {
      sent = action;
      EXPECT_TRUE(ZRVReviewViewController::performAction(*review, action,
                                                         [&](const std::string& url) { opened.push_back(url); }));
    });
    ASSERT_TRUE(panel);
    const char* button = c.action == ZRVReviewActionWrite    ? "writeButton"
                         : c.action == ZRVReviewActionRemind ? "remindButton"
                                                             : "noButton";
    g_signal_emit_by_name(panel->outlet(button), "clicked");
    EXPECT_EQ(sent, c.action);
    // After the click the panel must be gone and exactly one view must be logged for the answer.
    EXPECT_FALSE(ZRVReviewViewController::isAnyShown()) << "an answer closes the panel";
    EXPECT_EQ(sink->views, std::vector<std::string>{c.view});
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    // A second review manager over the same database reads the state back, so this checks what was
    // stored, not what the first manager holds.
    auto stored = ZRVReviewManager::create(manager)->currentReviewState();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status(), c.status);
    EXPECT_EQ(stored->numberOfRequests(), 1);
  }
}

TEST_F(Screens, ReviewPanelsDoNotStack) {
  auto first = ZRVReviewViewController::present(nullptr, nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ZRVReviewViewController::isAnyShown());
  // While a panel is shown, present returns null instead of stacking a second one; once the first
  // is closed, a new one can be presented.
  EXPECT_EQ(ZRVReviewViewController::present(nullptr, nullptr), nullptr);
  first->close();
  EXPECT_FALSE(ZRVReviewViewController::isAnyShown());
  auto second = ZRVReviewViewController::present(nullptr, nullptr);
  ASSERT_TRUE(second);
  second->close();
}

// A window's title is what the window is, in words (not the program's file name, which a window
// without a title is given).
TEST_F(Screens, EveryWindowIsTitledInPlainWords) {
  auto launch = ZRVLaunchWindowController::create("1.0", "1");
  ASSERT_TRUE(launch);
  auto review = ZRVReviewViewController::present(nullptr, nullptr);
  ASSERT_TRUE(review);
  // The alert is made without a parent and destroyed by hand at the end, while the two controllers
  // are closed.
  GtkWidget* alert = ZRVUnsavedDataAlertMake(nullptr, ZRVUnsavedDataAlertInformative);
  struct Case {
    const char* label;
    GtkWindow* window;
    const char* title;
  };
  const Case cases[] = {{"the launch window", launch->window(), "Zorvel"},
                        {"the review panel", review->window(), "Review Zorvel"},
                        {"the unsaved-data alert", GTK_WINDOW(alert), "Zorvel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(gtk_window_get_title(c.window), c.title);
  }
  gtk_window_destroy(GTK_WINDOW(alert));
  review->close();
  launch->close();
}

// ZRVCentredFrame puts the frame's centre on the area's centre, offset by the area's origin: (1280
// - 260) / 2 = 510 and (1024 - 120) / 2 = 452; under a top bar y is 30 + (770 - 120) / 2 = 355; on
// the monitor at x 1920 it is 1920 + 510 = 2430; half pixels round up, 509.5 to 510 and 339.5 to
// 340; a frame larger than the area keeps its size, with its corner at the area's origin.
TEST(CentredFrame, CentresOnTheAreaAndKeepsTheCornerInside) {
  using platform::Rect;
  struct Case {
    const char* label;
    platform::Size size;
    Rect area;
    platform::Point origin;
  };
  const Case cases[] = {
      {"the whole screen", {260, 120}, {{0, 0}, {1280, 1024}}, {510, 452}},
      {"a work area under a top bar", {260, 120}, {{0, 30}, {1280, 770}}, {510, 355}},
      {"a second monitor's offset", {260, 120}, {{1920, 0}, {1280, 800}}, {2430, 340}},
      {"an odd remainder rounds", {261, 121}, {{0, 0}, {1280, 800}}, {510, 340}},
      {"wider and taller than the area", {1400, 900}, {{0, 30}, {1280, 770}}, {0, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRVCentredFrame(c.size, c.area), (Rect{c.origin, c.size}));
  }
}

// The window's frame on the X server: where the server has it, not where GTK thinks it is.
platform::Rect serverFrame(GtkWindow* window) {
  // Only an X11 surface has a window on the server; on another backend or without a surface the
  // frame is empty, which the caller's width check catches.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return {};
  Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  // XSync waits until the server has handled every request sent so far, so the geometry read below
  // includes the latest move and resize.
  XSync(xdisplay, False);
  const Window xid = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(xdisplay, xid, &attributes)) return {};
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's own (0, 0) into root coordinates gives its absolute position; the
  // child window it also returns is not used.
  XTranslateCoordinates(xdisplay, xid, DefaultRootWindow(xdisplay), 0, 0, &x, &y, &child);
  return {{double(x), double(y)}, {double(attributes.width), double(attributes.height)}};
}

// Without a window manager (as here) a window the program does not place stands at (0, 0).
TEST_F(Screens, TheLaunchWindowStandsInTheMiddleOfTheScreen) {
  struct Case {
    const char* label;
    int width, height;  // 0: the layout file's size
  };
  const Case cases[] = {{"the layout's own size", 0, 0}, {"a wider window", 600, 200}};
  // The visible frame must be the test display's whole 1280 by 1024 screen, so the window's centre
  // belongs at (640, 512).
  const auto area = ZRVMainScreenVisibleFrame();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->size, (platform::Size{1280, 1024})) << "the test display's screen";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto launch = ZRVLaunchWindowController::create("1.0", "1");
    ASSERT_TRUE(launch);
    // A nonzero size replaces the layout's default before the window is first shown.
    if (c.width) gtk_window_set_default_size(launch->window(), c.width, c.height);
    launch->showWindow();
    // The frame is read from the server only after a frame has passed, when the window is mapped
    // and placed.
    ASSERT_TRUE(zorvel::test::nextFrame(GTK_WIDGET(launch->window())));
    const platform::Rect frame = serverFrame(launch->window());
    ASSERT_GT(frame.size.width, 0);
    if (c.width) {
      EXPECT_EQ(frame.size, (platform::Size{double(c.width), double(c.height)}));
    }
    // One pixel of slack covers an odd size, whose exact centre falls on a half pixel.
    EXPECT_NEAR(frame.origin.x + frame.size.width / 2, 640, 1) << frame.origin.x;
    EXPECT_NEAR(frame.origin.y + frame.size.height / 2, 512, 1) << frame.origin.y;
    launch->close();
  }
}

}  // namespace
