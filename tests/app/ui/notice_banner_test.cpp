// A notice banner in the panel's own layout (the main view controller's layout file, at the panel's
// smallest size): it reads (its texts at 4.5:1 or more against what is painted behind them, its
// buttons' labels on their plates) in the light theme and in a dark one, and it fits the panel
// without pushing the list out, the longest notice's message scrolling inside the banner.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVNoticeBanner.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/contrast.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"

namespace {

using namespace zorvel::test;

// The panel's smallest size (ZRVResizablePopover::kMinHeight, the layout's width).
constexpr int kPanelWidth = 375;
constexpr int kPanelHeight = 235;

// The longest notice Zorvel raises at run time: a replaced data file, with long paths, and an
// earlier replacement not yet told.
const std::string kLongMessage =
    "While Zorvel was running, another program put another copy of its data file in place of "
    "\"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite\". It holds 148 events, and Zorvel goes on with "
    "that copy. What Zorvel held until then (151 events) is kept as "
    "\"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite.1.corrupt\", with its journal file beside it: "
    "nothing is lost. Another copy had been put in place before that: what Zorvel held then (150 events) is kept "
    "as \"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite.0.corrupt\".";

GtkWidget* named(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = named(child, name)) return found;
  return nullptr;
}

// The panel's content from its layout file in a window of the panel's smallest size, with a banner.
class Panel {
 public:
  Panel(const std::string& message, const std::vector<std::string>& buttons) {
    builder_ = ZRVLoadLayout("ZRVMainViewController");
    if (!builder_) return;
    GtkWidget* view = outlet("view");
    banner = ZRVNoticeBanner::make("Your data file was replaced", message, buttons, [](std::size_t) {});
    gtk_box_append(GTK_BOX(outlet("noticesView")), banner);
    // As the main view controller has it while a banner shows.
    gtk_widget_set_visible(outlet("addFirstEventImageView"), FALSE);
    window = showInWindow(view, kPanelWidth, kPanelHeight);
  }
  ~Panel() {
    if (window) gtk_window_destroy(GTK_WINDOW(window));
    if (builder_) g_object_unref(builder_);
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  GtkWidget* outlet(const char* id) const { return GTK_WIDGET(gtk_builder_get_object(builder_, id)); }

  GtkWidget* window = nullptr;
  GtkWidget* banner = nullptr;

 private:
  GtkBuilder* builder_ = nullptr;
};

class NoticeBanner : public ::testing::Test {
 protected:
  void SetUp() override { ZORVEL_ASSERT_DISPLAY(); }
  void TearDown() override { g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr); }
};

// Its texts and its buttons' labels read in the light theme and in a dark one (the desktop's
// theme draws the buttons; the band and its texts are the panel's own colours).
TEST_F(NoticeBanner, ItsTextsAndButtonsReadInTheLightAndTheDarkTheme) {
  GdkRGBA buttonPlate[2] = {};
  int look = 0;
  for (const char* theme : {"Adwaita", "Adwaita-dark"}) {
    SCOPED_TRACE(theme);
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme, nullptr);
    Panel panel("It holds 2 events.", {"Send", "Always Send", "Don't Send"});
    ASSERT_TRUE(panel.window);
    ASSERT_TRUE(nextFrame(panel.window));
    ASSERT_TRUE(nextFrame(panel.window));
    GtkWidget* root = panel.outlet("view");
    // For a person to look at (a failure to save is no failure of the banner).
    static_cast<void>(saveScreenshot(root, std::string("notice-banner-") + theme));
    const Painted painted = paint(root);
    ASSERT_GT(painted.pixels.size(), 0u);
    for (const char* id : {"noticeTitleLabel", "noticeMessageLabel"}) {
      SCOPED_TRACE(id);
      GtkWidget* label = named(panel.banner, id);
      ASSERT_TRUE(label);
      const GdkRGBA fg = textColor(label);
      const GdkRGBA bg = painted.background(boundsIn(label, root));
      EXPECT_GE(contrast(fg, bg), 4.5);
      // The band stands apart from the panel's dark list below it.
      const GdkRGBA list = painted.background(boundsIn(panel.outlet("scrollView"), root));
      EXPECT_GE(contrast(bg, list), 3.0);
    }
    for (GtkWidget* button : ZRVNoticeBanner::buttons(panel.banner)) {
      SCOPED_TRACE(gtk_button_get_label(GTK_BUTTON(button)));
      EXPECT_GE(paintedMarkContrast(root, button, gtk_button_get_child(GTK_BUTTON(button))), 4.5);
    }
    GtkWidget* first = ZRVNoticeBanner::buttons(panel.banner).at(0);
    const graphene_rect_t b = boundsIn(first, root);
    buttonPlate[look++] = painted.at(int(b.origin.x + 3), int(b.origin.y + b.size.height / 2));
  }
  // (The dark theme was in force: its buttons are painted otherwise.)
  EXPECT_GT(contrast(buttonPlate[0], buttonPlate[1]), 1.5) << "the dark theme did not load";
}

// At the panel's smallest size the longest notice leaves the list most of its room: its message
// shows a few lines and scrolls inside the banner beyond them (all of it is there), and the panel
// is not made any bigger.
TEST_F(NoticeBanner, TheLongestNoticeFitsThePanelAtItsSmallestSize) {
  Panel panel(kLongMessage, {"OK"});
  ASSERT_TRUE(panel.window);
  ASSERT_TRUE(nextFrame(panel.window));
  ASSERT_TRUE(nextFrame(panel.window));
  EXPECT_EQ(gtk_widget_get_width(panel.window), kPanelWidth) << "the banner widened the panel";
  EXPECT_EQ(gtk_widget_get_height(panel.window), kPanelHeight) << "the banner grew the panel";
  GtkWidget* root = panel.outlet("view");
  const graphene_rect_t banner = boundsIn(panel.banner, root);
  const graphene_rect_t list = boundsIn(panel.outlet("scrollView"), root);
  const graphene_rect_t toolbar = boundsIn(panel.outlet("toolbarView"), root);
  EXPECT_GE(banner.origin.y, toolbar.origin.y + toolbar.size.height - 0.5) << "not under the toolbar";
  EXPECT_LE(banner.origin.y + banner.size.height, list.origin.y + 0.5) << "not above the list";
  EXPECT_LE(banner.size.height, 0.5 * kPanelHeight) << "the banner takes the panel";
  EXPECT_GE(list.size.height, 60) << "the list has no room left";
  // For a person to look at (a failure to save is no failure of the banner).
  static_cast<void>(saveScreenshot(root, "notice-banner-longest"));
  // The whole message is in the banner, a few lines in sight and the rest a scroll away.
  GtkWidget* message = named(panel.banner, "noticeMessageLabel");
  GtkWidget* scroller = named(panel.banner, "noticeMessageView");
  ASSERT_TRUE(message && scroller);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), kLongMessage.c_str());
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  EXPECT_GT(gtk_adjustment_get_upper(scroll), gtk_adjustment_get_page_size(scroll)) << "cut, not scrolled";
  EXPECT_GE(gtk_adjustment_get_upper(scroll), gtk_widget_get_height(message));
  // Its buttons are whole inside the panel.
  for (GtkWidget* button : ZRVNoticeBanner::buttons(panel.banner)) {
    const graphene_rect_t b = boundsIn(button, root);
    EXPECT_GE(b.origin.x, 0);
    EXPECT_LE(b.origin.x + b.size.width, kPanelWidth);
    EXPECT_LE(b.origin.y + b.size.height, banner.origin.y + banner.size.height);
  }
}

// A short notice shows whole, with no scrolling and no room to spare under it.
TEST_F(NoticeBanner, AShortNoticeShowsWhole) {
  Panel panel("Adding an event was not saved: the disk is full.", {"OK"});
  ASSERT_TRUE(panel.window);
  ASSERT_TRUE(nextFrame(panel.window));
  ASSERT_TRUE(nextFrame(panel.window));
  GtkWidget* scroller = named(panel.banner, "noticeMessageView");
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  EXPECT_LE(gtk_adjustment_get_upper(scroll), gtk_adjustment_get_page_size(scroll));
  GtkWidget* label = named(panel.banner, "noticeMessageLabel");
  int needed = 0;
  gtk_widget_measure(label, GTK_ORIENTATION_VERTICAL, gtk_widget_get_width(label), nullptr, &needed, nullptr, nullptr);
  EXPECT_GE(gtk_widget_get_height(scroller), needed);
  EXPECT_LE(gtk_widget_get_height(scroller), needed + 2) << "blank lines under the message";
}

}  // namespace
