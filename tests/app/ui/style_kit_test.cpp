/*
 * Checks the style kit's colour table, its shadow, highlight and alpha helpers, the CSS text it
 * generates, and what GTK applies and paints from that CSS. The kColors table drives three of the
 * tests. Each row gives a colour accessor, its expected float components and their rounded 0–255
 * values, and allColors() must list the colours in the same order. The display tests need a shown
 * window. styledTextColor reads the colour that the style context computed for a label.
 * paintedColor renders a widget offscreen, reads back its middle pixel and un-premultiplies it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "app/ui/ZRVStyleKit.h"
#include "platform/dispatch/run_loop.h"
#include "support/german_locale.h"
#include "support/interface/test_window.h"
#include "support/temp_dir.h"

namespace {

// One row per style-kit colour: the name it is defined under in the style sheet and listed under
// by allColors(), the accessor that returns it, its expected float components, and the 8-bit
// values those floats round to.
struct ColorCase {
  const char* name;
  // The accessor returns a reference, so the test can check that repeated calls give the very same
  // object.
  const GdkRGBA& (*color)();
  double red, green, blue, alpha;
  // Each is std::lround(component * 255); for example, red 0.236 * 255 = 60.18 rounds to 60.
  int red255, green255, blue255;  // rounded
};

// clang-format off
const ColorCase kColors[] = {
    {"mainBackgroundColor",            ZRVStyleKit::mainBackgroundColor,            0.236,  0.26,   0.265,  1.0,  60,  66,  68},
    {"mainBackgroundAltColor",         ZRVStyleKit::mainBackgroundAltColor,         0.1888, 0.208,  0.212,  1.0,  48,  53,  54},
    {"mainDimmedColor",                ZRVStyleKit::mainDimmedColor,                0.1888, 0.208,  0.212,  0.77, 48,  53,  54},
    {"mainBackgroundDarkColor",        ZRVStyleKit::mainBackgroundDarkColor,        0.118,  0.13,   0.1325, 1.0,  30,  33,  34},
    {"mainBarColor",                   ZRVStyleKit::mainBarColor,                   0.0472, 0.052,  0.053,  1.0,  12,  13,  14},
    {"mainBackgroundLightColor",       ZRVStyleKit::mainBackgroundLightColor,       0.8472, 0.852,  0.853,  1.0, 216, 217, 218},
    {"mainArchivedItemLabelsColor",    ZRVStyleKit::mainArchivedItemLabelsColor,    0.486,  0.59,   0.613,  1.0, 124, 150, 156},
    {"mainArchivedItemLabelsAltColor", ZRVStyleKit::mainArchivedItemLabelsAltColor, 0.5888, 0.672,  0.6904, 1.0, 150, 171, 176},
    {"mainArchivedTitleLabelColor",    ZRVStyleKit::mainArchivedTitleLabelColor,    0.271,  0.312,  0.321,  1.0,  69,  80,  82},
    {"mainSummaryNameColor",           ZRVStyleKit::mainSummaryNameColor,           0.388,  0.503,  0.528,  1.0,  99, 128, 135},
    {"mainSummaryValueColor",          ZRVStyleKit::mainSummaryValueColor,          0.5104, 0.6024, 0.6224, 1.0, 130, 154, 159},
    {"reviewWriteButtonLabelColor",    ZRVStyleKit::reviewWriteButtonLabelColor,    0.203,  0.328,  0.055,  1.0,  52,  84,  14},
    {"reviewRemindButtonLabelColor",   ZRVStyleKit::reviewRemindButtonLabelColor,   0.469,  0.555,  0.625,  1.0, 120, 142, 159},
    {"reviewNoButtonLabelColor",       ZRVStyleKit::reviewNoButtonLabelColor,       0.208,  0.608,  0.969,  1.0,  53, 155, 247},
};
// clang-format on

constexpr double kFloat = 1e-6;

// Compares each accessor with its row to within 1e-6, then checks the rounded 8-bit values.
// mainDimmedColor has the same components as mainBackgroundAltColor and differs only in alpha
// 0.77, so the alpha check is what tells the two apart.
TEST(StyleKit, ColoursHaveTheirComponentsAndDerivedColoursFollowTheirBases) {
  for (const ColorCase& c : kColors) {
    // Labels every failure inside the loop with the colour's name.
    SCOPED_TRACE(c.name);
    const GdkRGBA& color = c.color();
    EXPECT_NEAR(color.red, c.red, kFloat);
    EXPECT_NEAR(color.green, c.green, kFloat);
    EXPECT_NEAR(color.blue, c.blue, kFloat);
    EXPECT_NEAR(color.alpha, c.alpha, kFloat);
    // Alpha has no rounded column, so only the three colour channels are checked at 8 bits.
    EXPECT_EQ(std::lround(color.red * 255), c.red255);
    EXPECT_EQ(std::lround(color.green * 255), c.green255);
    EXPECT_EQ(std::lround(color.blue * 255), c.blue255);
    // The same colour every time.
    EXPECT_EQ(&c.color(), &color);
  }
}

// allColors() must hold exactly as many entries as kColors, in the same order, each with the same
// name and a pointer to the object that its accessor returns.
TEST(StyleKit, EveryColourIsListedByItsNameInOrder) {
  const auto& all = ZRVStyleKit::allColors();
  // ASSERT stops the test here, so the loop never indexes past the shorter list.
  ASSERT_EQ(all.size(), std::size(kColors));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, kColors[i].name);
    // Compares addresses, not values, so a copy with equal components would fail.
    EXPECT_EQ(all[i].color, &kColors[i].color());
  }
}

// Worked example: shadow level 0.2 scales each channel by 1 - 0.2, so red 0.5 becomes 0.4 and blue
// 1.0 becomes 0.8. Highlight 0.2 moves each channel a fifth of the way to 1, so red 0.5 becomes
// 0.6, green 0.25 becomes 0.4 and blue 1.0 stays at 1.0. Both leave alpha at 0.4, and level 0
// returns the input unchanged.
TEST(StyleKit, ShadowAndHighlightMixWithBlackAndWhiteAndKeepAlpha) {
  // GdkRGBA holds floats, hence the f literals. The results are compared within kFloat rather than
  // exactly.
  const GdkRGBA color{0.5f, 0.25f, 1.0f, 0.4f};
  struct Case {
    const char* label;
    GdkRGBA result;
    GdkRGBA expected;
  } cases[] = {
      {"shadow 0.2", ZRVStyleKit::shadowWithLevel(color, 0.2), {0.4f, 0.2f, 0.8f, 0.4f}},
      {"shadow 0", ZRVStyleKit::shadowWithLevel(color, 0), color},
      {"shadow 1", ZRVStyleKit::shadowWithLevel(color, 1), {0, 0, 0, 0.4f}},
      {"highlight 0.2", ZRVStyleKit::highlightWithLevel(color, 0.2), {0.6f, 0.4f, 1.0f, 0.4f}},
      {"highlight 1", ZRVStyleKit::highlightWithLevel(color, 1), {1, 1, 1, 0.4f}},
      {"alpha 0.77", ZRVStyleKit::colorWithAlphaComponent(color, 0.77), {0.5f, 0.25f, 1.0f, 0.77f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(c.result.red, c.expected.red, kFloat);
    EXPECT_NEAR(c.result.green, c.expected.green, kFloat);
    EXPECT_NEAR(c.result.blue, c.expected.blue, kFloat);
    EXPECT_NEAR(c.result.alpha, c.expected.alpha, kFloat);
  }
}

// On a desktop whose numbers have a decimal comma too: CSS reads numbers with a decimal point.
TEST(StyleKit, TheStyleSheetWritesItsColoursWithDecimalPointsInAnyLocale) {
  ZORVEL_ASSERT_DISPLAY();
  // Runs the whole check once under each locale the helper sets up. A formatter that followed the
  // locale's decimal separator would then show up as a comma inside a component.
  zorvel::test::inCAndGermanLocales([&] {
    const std::string css = ZRVStyleKit::styleSheet();
    for (const ColorCase& c : kColors) {
      SCOPED_TRACE(c.name);
      // Each colour must appear as "@define-color <name> rgba(", with its components running up to
      // the next ");".
      const std::string start = std::string("@define-color ") + c.name + " rgba(";
      const std::size_t at = css.find(start);
      ASSERT_NE(at, std::string::npos);
      const std::size_t end = css.find(");", at);
      ASSERT_NE(end, std::string::npos);
      // Only the text between "rgba(" and ");" is kept, leaving the four numbers and their
      // separators.
      const std::string components = css.substr(at + start.size(), end - at - start.size());
      // Four numbers apart by ", ", each with a point and four digits after it.
      const double expected[] = {c.red * 255, c.green * 255, c.blue * 255, c.alpha};
      std::size_t from = 0;
      for (int k = 0; k < 4; ++k) {
        // The first three numbers end at ", ", and the fourth runs to the end of the components.
        const std::size_t comma = k < 3 ? components.find(", ", from) : components.size();
        ASSERT_NE(comma, std::string::npos) << components;
        const std::string number = components.substr(from, comma - from);
        const std::size_t point = number.find('.');
        ASSERT_NE(point, std::string::npos) << components;
        // From the point to the end there must be five characters: the point plus four digits.
        EXPECT_EQ(number.size() - point, 5u) << components;
        double value = 0;
        // std::from_chars ignores the locale and accepts only a decimal point, so it reads the
        // text the way CSS does. The whole number must be consumed.
        const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        EXPECT_TRUE(error == std::errc() && last == number.data() + number.size()) << components;
        EXPECT_NEAR(value, expected[k], 1e-3) << components;
        // Skips the two characters of ", ".
        from = comma + 2;
      }
    }
    // The toolkit reads all of it.
    GtkCssProvider* provider = gtk_css_provider_new();
    // Counts every parsing-error the provider emits while loading; zero means GTK accepted every
    // rule.
    int errors = 0;
    g_signal_connect(provider, "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, const GError*, gpointer count) {
                       ++*static_cast<int*>(count);
                     }),
                     &errors);
    // Parsing happens during this call, so every error is counted before the provider is released
    // and before errors is read.
    gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()));
    g_object_unref(provider);
    EXPECT_EQ(errors, 0) << css;
  });
}

// The colour GTK computed for a label after the style sheet was installed.
GdkRGBA styledTextColor(GtkWidget* label) {
  // Reads the colour that the style context computed. The call is deprecated, so deprecation
  // warnings are switched off around it.
  GdkRGBA color;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(label), &color);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return color;
}

// The colour of the pixel in the middle of a widget painted on its own.
GdkRGBA paintedColor(GtkWidget* widget) {
  // Wraps the widget's current rendering in a paintable and records it into a snapshot at the
  // widget's allocated size.
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  const int w = gtk_widget_get_width(widget), h = gtk_widget_get_height(widget);
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), w, h);
  // Frees the snapshot and yields its render node. When nothing was drawn the node is null, and
  // the result stays transparent black.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  GdkRGBA color{0, 0, 0, 0};
  if (!node) return color;
  // Uses the renderer of the native surface the widget sits in, so the widget must be in a shown
  // window.
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  // Four bytes per pixel, with rows packed at a stride of w * 4.
  std::vector<guchar> pixels(static_cast<size_t>(w) * h * 4);
  gdk_texture_download(texture, pixels.data(), static_cast<gsize>(w) * 4);
  g_object_unref(texture);
  // Premultiplied BGRA on little-endian machines.
  const guchar* p = &pixels[(static_cast<size_t>(h / 2) * w + w / 2) * 4];
  // The middle pixel is stored premultiplied, so each channel is divided by alpha. For
  // mainDimmedColor the stored red is round(0.1888 * 0.77 * 255) = 37 at alpha 196, and 37 / 196 ≈
  // 0.189.
  const double a = p[3] / 255.0;
  // A fully transparent pixel carries no colour, so it stays transparent black instead of dividing
  // by zero.
  if (a > 0)
    color = {static_cast<float>(p[2] / 255.0 / a), static_cast<float>(p[1] / 255.0 / a),
             static_cast<float>(p[0] / 255.0 / a), static_cast<float>(a)};
  return color;
}

// Installs the style sheet on the test window's display. For each colour, a label with the
// colour's class must get it as its text colour, and a label with the "-background" class must
// paint it.
TEST(StyleKit, TheGeneratedStyleSheetGivesEveryColourToTextAndBackgrounds) {
  ZORVEL_ASSERT_DISPLAY();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* window = zorvel::test::showInWindow(box, 200, 300);
  ASSERT_TRUE(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  ZRVStyleKit::installStyleSheet(display);
  ZRVStyleKit::installStyleSheet(display);  // once per display
  // Starts as TRUE, so the check fails unless g_object_get actually writes FALSE.
  gboolean dark = TRUE;
  g_object_get(gtk_settings_get_for_display(display), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // The dark-theme preference must read false on this display.
  EXPECT_FALSE(dark);

  const std::string css = ZRVStyleKit::styleSheet();
  for (const ColorCase& c : kColors) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(css.find(std::string("@define-color ") + c.name + " rgba("), std::string::npos);
    const std::string name = c.name;
    GtkWidget* label = gtk_label_new("text");
    // The colour's bare name is the class that sets the text colour.
    gtk_widget_add_css_class(label, name.c_str());
    GtkWidget* filled = gtk_label_new(nullptr);
    // The 20×4 request gives the empty label an area to paint, so its middle pixel lies inside the
    // background.
    gtk_widget_set_size_request(filled, 20, 4);
    gtk_widget_add_css_class(filled, (name + "-background").c_str());
    // Widgets pile up in the box across iterations; each new pair is measured on its own.
    gtk_box_append(GTK_BOX(box), label);
    gtk_box_append(GTK_BOX(box), filled);
    // Waits for a frame, so styles are computed and the new widgets have sizes before they are
    // read.
    ASSERT_TRUE(zorvel::test::nextFrame(window));
    const GdkRGBA text = styledTextColor(label);
    // The computed colour keeps float precision, so 1e-4 is enough.
    EXPECT_NEAR(text.red, c.red, 1e-4);
    EXPECT_NEAR(text.green, c.green, 1e-4);
    EXPECT_NEAR(text.blue, c.blue, 1e-4);
    EXPECT_NEAR(text.alpha, c.alpha, 1e-4);
    // Painted: 8 bits per channel, the alpha of the dimmed colour included.
    const GdkRGBA painted = paintedColor(filled);
    // 2.5/255 allows for rounding to 8 bits, which the division by alpha enlarges when alpha is
    // below 1.
    EXPECT_NEAR(painted.red, c.red, 2.5 / 255);
    EXPECT_NEAR(painted.green, c.green, 2.5 / 255);
    EXPECT_NEAR(painted.blue, c.blue, 2.5 / 255);
    EXPECT_NEAR(painted.alpha, c.alpha, 1.5 / 255);
  }
  // Destroying the window also takes the box and all its labels with it.
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
