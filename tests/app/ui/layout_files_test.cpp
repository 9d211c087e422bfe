/*
 * Checks the interface's GtkBuilder layout files against a table of the outlets each controller
 * expects. layoutFiles() gives, per file, object ids and a GType name each object must be or
 * derive from. Each file is loaded through ZRVLoadLayout, its outlets are looked up by id and
 * checked with g_type_is_a, and then each view is shown in a window and searched for its outlets.
 * Other tests compare the table with the `.ui` resources in both directions, rebuild a single
 * preferences cell from its file, and expect an unknown file name to yield a GError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVStyleKit.h"
#include "app/ui/ZRVUIResources.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"

namespace {

// An outlet id is passed as is to gtk_builder_get_object, and its type name is resolved through
// g_type_from_name. A name GType does not know therefore fails at that outlet instead of passing.
struct Outlet {
  const char* id;
  const char* type;  // the object's type or one it derives from
};

// name is handed to ZRVLoadLayout and also compared with the resource file names stripped of their
// `.ui` suffix.
struct LayoutFile {
  const char* name;
  std::vector<Outlet> outlets;
};

// These are the buttons shared by the item files built with withItemButtons; the edit item's file
// does not use them.
const std::vector<Outlet> kItemButtons = {
    {"actionButton", "GtkButton"}, {"linkButton", "GtkButton"}, {"shareButton", "GtkButton"}};

// Takes the list by value so the braced list at each call site can be extended in place. The
// shared buttons follow the file's own outlets, and no test depends on that order.
std::vector<Outlet> withItemButtons(std::vector<Outlet> outlets) {
  outlets.insert(outlets.end(), kItemButtons.begin(), kItemButtons.end());
  return outlets;
}

// Every layout file of the interface with the outlets its controller fills.
const std::vector<LayoutFile>& layoutFiles() {
  // Function-local static, built on the first call and then shared by every test in this file.
  static const std::vector<LayoutFile> files = {
      {"Launch",
       {{"window", "GtkWindow"},
        {"view", "GtkWidget"},
        {"versionLabel", "GtkLabel"},
        {"waitingLabel", "GtkLabel"},
        {"quitButton", "GtkButton"}}},
      {"ZRVMainViewController",
       {{"view", "GtkWidget"},
        {"collectionView", "GtkWidget"},
        {"scrollView", "GtkScrolledWindow"},
        {"addButton", "ZRVHoverButton"},
        {"optionsButton", "ZRVHoverButton"},
        {"optionsMenu", "GMenuModel"},
        {"addFirstEventImageView", "ZRVHoverImageView"},
        {"summaryView", "GtkBox"},
        {"completeStackView", "GtkBox"},
        {"completeNameLabel", "GtkLabel"},
        {"completeValueLabel", "GtkLabel"},
        {"activeStackView", "GtkBox"},
        {"activeNameLabel", "GtkLabel"},
        {"activeValueLabel", "GtkLabel"},
        {"archivedStackView", "GtkBox"},
        {"archivedNameLabel", "GtkLabel"},
        {"archivedValueLabel", "GtkLabel"},
        {"resizingCornerImageView", "ZRVHoverImageView"},
        {"aboutPopoverReferenceView", "GtkWidget"},
        {"noticesView", "GtkBox"}}},
      {"ZRVMainEditCollectionViewItem",
       {{"view", "GtkWidget"},
        {"backgroundView", "GtkWidget"},
        {"deleteButton", "GtkButton"},
        {"cancelButton", "GtkButton"},
        {"acceptButton", "GtkButton"},
        {"eventNameTextField", "GtkEntry"},
        {"linkTextField", "GtkEntry"},
        {"nameMessageLabel", "GtkLabel"},
        {"linkMessageLabel", "GtkLabel"},
        {"dateMessageLabel", "GtkLabel"},
        {"timeMessageLabel", "GtkLabel"},
        {"eventDatePicker", "PellDatePicker"},
        {"eventTimePicker", "GtkWidget"},
        {"yearsCounterLabel", "GtkLabel"},
        {"daysCounterLabel", "GtkLabel"},
        {"hoursCounterLabel", "GtkLabel"},
        {"minutesCounterLabel", "GtkLabel"},
        {"secondsCounterLabel", "GtkLabel"},
        {"yearsNameLabel", "GtkLabel"},
        {"daysNameLabel", "GtkLabel"},
        {"hoursNameLabel", "GtkLabel"},
        {"minutesNameLabel", "GtkLabel"},
        {"secondsNameLabel", "GtkLabel"},
        {"skinCollectionPopUp", "GtkDropDown"},
        {"nextSkinButton", "GtkButton"},
        {"prevSkinButton", "GtkButton"},
        {"pageControllerView", "GtkStack"}}},
      {"ZRVMainCompletedCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                              {"nameLabel", "GtkLabel"},
                                                              {"dateLabel", "GtkLabel"},
                                                              {"animatedSkinImageView", "ZRVParticlesStarsImageView"},
                                                              {"archiveButton", "GtkButton"}})},
      {"ZRVMainArchivedCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                             {"nameLabel", "GtkLabel"},
                                                             {"dateLabel", "GtkLabel"},
                                                             {"daysLabel", "GtkLabel"},
                                                             {"waitedLabel", "GtkLabel"}})},
      {"ZRVMainLargeCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                          {"nameLabel", "GtkLabel"},
                                                          {"dateLabel", "GtkLabel"},
                                                          {"hoursCounterLabel", "GtkLabel"},
                                                          {"minutesCounterLabel", "GtkLabel"},
                                                          {"secondsCounterLabel", "GtkLabel"},
                                                          {"hoursNameLabel", "GtkLabel"},
                                                          {"minutesNameLabel", "GtkLabel"},
                                                          {"secondsNameLabel", "GtkLabel"},
                                                          {"skinImageView", "GtkPicture"}})},
      {"ZRVMainMediumCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                           {"nameLabel", "GtkLabel"},
                                                           {"dateLabel", "GtkLabel"},
                                                           {"daysCounterLabel", "GtkLabel"},
                                                           {"hoursCounterLabel", "GtkLabel"},
                                                           {"minutesCounterLabel", "GtkLabel"},
                                                           {"secondsCounterLabel", "GtkLabel"},
                                                           {"daysNameLabel", "GtkLabel"},
                                                           {"hoursNameLabel", "GtkLabel"},
                                                           {"minutesNameLabel", "GtkLabel"},
                                                           {"secondsNameLabel", "GtkLabel"},
                                                           {"skinImageView", "GtkPicture"}})},
      {"ZRVMainSmallCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                          {"nameLabel", "GtkLabel"},
                                                          {"dateLabel", "GtkLabel"},
                                                          {"daysCounterLabel", "GtkLabel"},
                                                          {"daysNameLabel", "GtkLabel"},
                                                          {"skinImageView", "GtkPicture"}})},
      {"ZRVMainTinyCollectionViewItem", withItemButtons({{"view", "GtkWidget"},
                                                         {"nameLabel", "GtkLabel"},
                                                         {"daysCounterLabel", "GtkLabel"},
                                                         {"daysYearsLabel", "GtkLabel"},
                                                         {"plusLabel", "GtkLabel"},
                                                         {"skinImageView", "GtkPicture"}})},
      {"ZRVMainArchivedSectionHeaderView", {{"view", "GtkWidget"}, {"titleLabel", "GtkLabel"}}},
      {"ZRVMainEditSkinViewController", {{"view", "GtkWidget"}, {"skinImageView", "GtkPicture"}}},
      {"ZRVPreferencesViewController",
       {{"view", "GtkWidget"},
        {"titleLabel", "GtkLabel"},
        {"notificationsGroup", "GtkFrame"},
        {"tableView", "GtkListBox"},
        {"tableScrollView", "GtkScrolledWindow"},
        {"listControlsView", "GtkWidget"},
        {"addTriggerButton", "GtkButton"},
        {"removeTriggerButton", "GtkButton"},
        {"valueMessageLabel", "GtkLabel"},
        {"applyButton", "GtkButton"},
        {"cancelButton", "GtkButton"},
        // The cells of a row, by the table's cell identifiers, and their controls.
        {"Enabled Cell", "GtkWidget"},
        {"checkButton", "GtkCheckButton"},
        {"Unit Cell System", "GtkWidget"},
        {"Unit Cell User", "GtkWidget"},
        {"unitPopUpButton", "GtkDropDown"},
        {"Value Cell", "GtkWidget"},
        {"valueTextField", "GtkEntry"},
        {"When Cell", "GtkWidget"}}},
      {"ZRVAboutViewController",
       {{"view", "GtkWidget"},
        {"titleLabel", "GtkLabel"},
        {"versionLabel", "GtkLabel"},
        {"facebookButton", "GtkButton"},
        {"twitterButton", "GtkButton"}}},
      {"ZRVReviewViewController",
       {{"view", "GtkWidget"},
        {"titleLabel", "GtkLabel"},
        {"descriptionLabel", "GtkLabel"},
        {"writeButton", "ZRVHoverButton"},
        {"remindButton", "ZRVHoverButton"},
        {"noButton", "GtkButton"}}},
  };
  return files;
}

// An ASSERT inside the loop ends the whole test at the first failing file. SCOPED_TRACE adds the
// file name and outlet id to each failure message, so the failure still names its file.
TEST(LayoutFiles, EveryLayoutFileBuildsAndHasEveryOutletWithItsType) {
  ZORVEL_ASSERT_DISPLAY();
  for (const LayoutFile& file : layoutFiles()) {
    SCOPED_TRACE(file.name);
    GError* error = nullptr;
    // On failure ZRVLoadLayout fills error and its message is printed; an empty string is streamed
    // when error stays null.
    GtkBuilder* builder = ZRVLoadLayout(file.name, &error);
    ASSERT_NE(builder, nullptr) << (error ? error->message : "");
    for (const Outlet& outlet : file.outlets) {
      SCOPED_TRACE(outlet.id);
      GObject* object = gtk_builder_get_object(builder, outlet.id);
      ASSERT_NE(object, nullptr) << "missing outlet";
      // Asserted apart from the type check so a misspelled or unregistered type name is reported
      // as such, not as a wrong type.
      const GType type = g_type_from_name(outlet.type);
      ASSERT_NE(type, G_TYPE_INVALID) << outlet.type;
      // g_type_is_a accepts subclasses, so a "GtkWidget" entry passes for any widget.
      EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(object), type)) << G_OBJECT_TYPE_NAME(object) << " is no " << outlet.type;
    }
    // The root of a view controller's file stands alone, ready to be put in place.
    if (GObject* view = gtk_builder_get_object(builder, "view"); view && std::string(file.name) != "Launch") {
      // Launch is excluded because its "view" lives inside the file's own "window".
      EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view)), nullptr);
    }
    // GTK keeps toplevel windows alive on its own, so the window is destroyed explicitly;
    // unreffing the builder would leave it open.
    if (GObject* window = gtk_builder_get_object(builder, "window")) gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(builder);
  }
}

// The style sheet is installed first so sizes and layout follow the styled appearance.
TEST(LayoutFiles, EveryViewLaysOutInAWindowWithItsOutletsOnShow) {
  ZORVEL_ASSERT_DISPLAY();
  ZRVStyleKit::installStyleSheet(gdk_display_get_default());
  for (const LayoutFile& file : layoutFiles()) {
    SCOPED_TRACE(file.name);
    GtkBuilder* builder = ZRVLoadLayout(file.name);
    ASSERT_NE(builder, nullptr);
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    // A file with its own window is presented as it is; any other view is placed in a 375 by 100
    // test window.
    if (GObject* own = gtk_builder_get_object(builder, "window")) {
      window = GTK_WIDGET(own);
      view = GTK_WIDGET(gtk_builder_get_object(builder, "view"));
      gtk_window_present(GTK_WINDOW(window));
      // Waits, within the limit of 10, for the window to map, then for one frame so sizes are
      // allocated before they are read.
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(window); }, 10));
      ASSERT_TRUE(zorvel::test::nextFrame(window));
    } else {
      view = GTK_WIDGET(gtk_builder_get_object(builder, "view"));
      window = zorvel::test::showInWindow(view, 375, 100);
      ASSERT_TRUE(window);
    }
    int requestedWidth = 0, requestedHeight = 0;
    gtk_widget_get_size_request(view, &requestedWidth, &requestedHeight);
    // An unset size request is -1, so these checks pass trivially for views without one.
    EXPECT_GE(gtk_widget_get_width(view), requestedWidth);
    EXPECT_GE(gtk_widget_get_height(view), requestedHeight);
    // Hidden widgets are included so outlets that start hidden are still found by id.
    const nlohmann::json tree = zorvel::test::widgetTree(view, {.includeHidden = true});
    for (const Outlet& outlet : file.outlets) {
      GObject* object = gtk_builder_get_object(builder, outlet.id);
      // Skips non-widgets such as the GMenuModel options menu, windows, and the view itself, which
      // is the tree's root.
      if (!GTK_IS_WIDGET(object) || GTK_IS_WINDOW(object) || GTK_WIDGET(object) == view) continue;
      // Cells of the preferences are built for rows, not shown with the screen.
      if (!gtk_widget_is_ancestor(GTK_WIDGET(object), view)) continue;
      EXPECT_TRUE(zorvel::test::findWidget(tree, outlet.id).has_value()) << outlet.id;
    }
    (void)zorvel::test::saveScreenshot(view, std::string("layout_") + file.name);
    // The window goes before the builder, the same order as in the first test.
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(builder);
  }
}

// Compares sets, so the order and any duplicates in the table do not matter. A `.ui` resource
// without a table entry fails here, as does an entry without a file.
TEST(LayoutFiles, TheTableCoversEveryLayoutFileOfTheResources) {
  ZRVRegisterUIResources();
  // The error is discarded; a null result, as when the `ui/` path does not exist, fails the next
  // assert.
  char** children =
      g_resources_enumerate_children(ZRVResourcePath("ui/").c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(children, nullptr);
  std::set<std::string> inResources;
  for (char** child = children; *child; ++child) {
    std::string name = *child;
    // Every child must be a `.ui` file, so a subdirectory fails here. Dropping three characters
    // turns "Launch.ui" into "Launch".
    ASSERT_TRUE(name.ends_with(".ui")) << name;
    inResources.insert(name.substr(0, name.size() - 3));
  }
  // g_strfreev frees the strings and the array returned by the enumeration.
  g_strfreev(children);
  std::set<std::string> inTable;
  for (const LayoutFile& file : layoutFiles()) inTable.insert(file.name);
  EXPECT_EQ(inResources, inTable);
}

// Uses a fresh builder on each of two passes to show that the cell can be instantiated once per
// table row.
TEST(LayoutFiles, ACellOfThePreferencesBuildsAgainForEachRow) {
  ZORVEL_ASSERT_DISPLAY();
  ZRVRegisterUIResources();
  ZRVRegisterControlTypes();
  for (int row = 0; row < 2; ++row) {
    GtkBuilder* builder = gtk_builder_new();
    // A NULL-terminated list of ids. Building an object also builds its children, so the cell's
    // unitPopUpButton comes along.
    const char* objects[] = {"Unit Cell User", nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(gtk_builder_add_objects_from_resource(builder, ZRVLayoutPath("ZRVPreferencesViewController").c_str(),
                                                      objects, &error))
        << error->message;
    EXPECT_NE(gtk_builder_get_object(builder, "unitPopUpButton"), nullptr);
    EXPECT_EQ(gtk_builder_get_object(builder, "view"), nullptr);  // only the cell
    GListModel* units = gtk_drop_down_get_model(GTK_DROP_DOWN(gtk_builder_get_object(builder, "unitPopUpButton")));
    // Six units in the drop-down, from "years" at index 0 to "seconds" at index 5.
    ASSERT_EQ(g_list_model_get_n_items(units), 6u);
    EXPECT_STREQ(gtk_string_list_get_string(GTK_STRING_LIST(units), 0), "years");
    EXPECT_STREQ(gtk_string_list_get_string(GTK_STRING_LIST(units), 5), "seconds");
    g_object_unref(builder);
  }
}

// An unknown name returns nullptr and sets error; the test frees the error itself.
TEST(LayoutFiles, AMissingLayoutFileIsAnError) {
  GError* error = nullptr;
  EXPECT_EQ(ZRVLoadLayout("NoSuchController", &error), nullptr);
  ASSERT_NE(error, nullptr);
  g_error_free(error);
}

}  // namespace
