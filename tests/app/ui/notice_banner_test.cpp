// A notice banner in the panel's own layout (the main view controller's layout file, at the panel's
// smallest size): it reads (its texts at 4.5:1 or more against what is painted behind them, its
// buttons' labels on their plates) in the light theme and in a dark one, and it fits the panel
// without pushing the list out, the longest notice's message scrolling inside the banner.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVNoticeBanner.h"
#include "app/ui/ZRVNoticeText.h"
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
    "Another program replaced your data file while Zorvel was running. Nothing is lost: Zorvel goes on with that copy "
    "and kept what it held until then (151 events). That copy holds 148 events. Your data file is "
    "\"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite\"; what Zorvel held is kept as "
    "\"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite.1.corrupt\", with its journal file beside it. "
    "Another copy had been put in place before that: what Zorvel held then (150 events) is kept as "
    "\"/home/someone/.local/share/zorvel/zorvelDatabase.sqlite.0.corrupt\".";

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
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), ZRVNoticeText::fromMessage(kLongMessage).shown());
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

// (Tests read the message as told where the banner keeps it.)
static_assert(std::string_view(ZRVNoticeBanner::kToldMessageKey) == kNoticeToldMessageKey);

// Where `text` lies in the message's sight (the scrolled view's visible part, scrolled to its top),
// in pixels from its top: where its first character's top is and where its last's bottom is;
// nullopt where the message does not hold it.
std::optional<std::pair<double, double>> placeInSight(GtkWidget* label, GtkWidget* scroller, const std::string& text) {
  const std::string shown = gtk_label_get_text(GTK_LABEL(label));
  const std::size_t at = shown.find(text);
  if (at == std::string::npos || text.empty()) return std::nullopt;
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
  PangoRectangle first, last;
  pango_layout_index_to_pos(layout, int(at), &first);
  pango_layout_index_to_pos(layout, int(at + text.size() - 1), &last);
  int dx = 0, dy = 0;
  gtk_label_get_layout_offsets(GTK_LABEL(label), &dx, &dy);
  const graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  graphene_point_t labelTop;
  if (!gtk_widget_compute_point(label, scroller, &origin, &labelTop)) return std::nullopt;
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  const double top = labelTop.y + gtk_adjustment_get_value(scroll) + dy;
  return std::pair{top + double(first.y) / PANGO_SCALE, top + double(last.y + last.height) / PANGO_SCALE};
}

// At the panel's smallest size the lines of a message in sight (before any scrolling) say what
// happened and what to do: a path there filled a line and a half, and pushed them out of sight. The
// paths' folders follow, after them.
TEST_F(NoticeBanner, TheLinesInSightSayWhatHappenedAndWhatToDoAndThePathsFollow) {
  const std::string folder = "/home/someone/.local/share/zorvel";
  struct Case {
    const char* label;
    std::string message;
    std::string inSight;  // what happened, or what to do
  };
  const Case cases[] = {
      {"a data file replaced", kLongMessage, "Nothing is lost"},
      {"a data file replaced, reminders stopping",
       "Another program replaced your data file while Zorvel was running: Zorvel goes on with that copy and kept what "
       "it held until then (151 events). The reminders of the 3 events that only the kept copy holds stop once you "
       "close this notice. That copy holds 148 events. Your data file is \"" +
           folder + "/zorvelDatabase.sqlite\"; what Zorvel held is kept as \"" + folder +
           "/zorvelDatabase.sqlite.1.corrupt\", with its journal file beside it.",
       "Zorvel goes on with that copy"},
      {"damage met while running",
       "Zorvel could not read part of its data file, so some events may be missing from the list. Quit Zorvel and "
       "start it again: it then sets the damaged file aside, keeping it, and copies every event it can still read "
       "into a new data file. The reminders of the events it recovers are kept; those of the events it cannot read "
       "are removed. Your data file is \"" +
           folder + "/zorvelDatabase.sqlite\".",
       "Quit Zorvel and start it again"},
      {"a save refused for the data folder moved",
       "The event was not saved: Zorvel's data folder was moved, renamed or deleted while Zorvel was running. Put "
       "the folder back where it was to save changes: Zorvel looks for its data only there, also when it starts "
       "again. Zorvel keeps its data in \"" +
           folder + "/zorvelDatabase.sqlite\".",
       "Put the folder back where it was"},
      {"a data folder that cannot be written",
       "Zorvel cannot write to its data folder \"" + folder +
           "\" (it is read-only), so nothing you change can be saved until it can be written. Make it writable, "
           "then quit Zorvel and start it again. Your events are shown as they are.",
       "nothing you change can be saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Panel panel(c.message, {"OK"});
    ASSERT_TRUE(panel.window);
    ASSERT_TRUE(nextFrame(panel.window));
    ASSERT_TRUE(nextFrame(panel.window));
    GtkWidget* message = named(panel.banner, "noticeMessageLabel");
    GtkWidget* scroller = named(panel.banner, "noticeMessageView");
    ASSERT_TRUE(message && scroller);
    const double sight = gtk_widget_get_height(scroller);
    const auto lead = placeInSight(message, scroller, c.inSight);
    ASSERT_TRUE(lead) << "not in the message: " << gtk_label_get_text(GTK_LABEL(message));
    EXPECT_LE(lead->second, sight + 0.5) << "\"" << c.inSight << "\" out of sight (" << lead->second << " of " << sight
                                         << " pixels down)";
    const auto path = placeInSight(message, scroller, "/home/");
    ASSERT_TRUE(path) << "the folder is left out: " << gtk_label_get_text(GTK_LABEL(message));
    EXPECT_GE(path->first, sight - 0.5) << "a path in sight, " << path->first << " of " << sight << " pixels down";
    // The folders follow (each file is named in the lead).
    EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(message))).find("In /home/someone/.local/share"),
              std::string::npos)
        << gtk_label_get_text(GTK_LABEL(message));
    const auto* told =
        static_cast<const std::string*>(g_object_get_data(G_OBJECT(panel.banner), kNoticeToldMessageKey));
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, c.message);
  }
}

// With more notices waiting the banner says which it is beside its title, and the title, that and
// its OK stay whole in the panel at its smallest size, a long message and all.
TEST_F(NoticeBanner, ItSaysWhichOfTheNoticesWaitingItIs) {
  Panel panel(kLongMessage, {"OK"});
  ASSERT_TRUE(panel.window);
  GtkWidget* place = named(panel.banner, "noticePlaceLabel");
  ASSERT_TRUE(place);
  EXPECT_FALSE(gtk_widget_get_visible(place)) << "a notice alone";
  ZRVNoticeBanner::setPlace(panel.banner, 1, 3);
  ASSERT_TRUE(nextFrame(panel.window));
  ASSERT_TRUE(nextFrame(panel.window));
  GtkWidget* root = panel.outlet("view");
  // For a person to look at (a failure to save is no failure of the banner).
  static_cast<void>(saveScreenshot(root, "notice-banner-1-of-3"));
  EXPECT_TRUE(gtk_widget_get_mapped(place));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(place)), "1 of 3");
  const graphene_rect_t banner = boundsIn(panel.banner, root);
  for (GtkWidget* part : {named(panel.banner, "noticeTitleLabel"), place, ZRVNoticeBanner::buttons(panel.banner)[0]}) {
    SCOPED_TRACE(gtk_widget_get_name(part));
    const graphene_rect_t b = boundsIn(part, root);
    EXPECT_GT(b.size.width, 0);
    EXPECT_GE(b.origin.x, banner.origin.x);
    EXPECT_LE(b.origin.x + b.size.width, banner.origin.x + banner.size.width);
  }
  // Its text reads on the band.
  const Painted painted = paint(root);
  EXPECT_GE(contrast(textColor(place), painted.background(boundsIn(place, root))), 4.5);
  ZRVNoticeBanner::setPlace(panel.banner, 1, 1);
  EXPECT_FALSE(gtk_widget_get_visible(place)) << "the last one alone";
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
