#include "app/ui/ZRVStyleKit.h"

#include <gtk/gtk.h>

#include <string>

#include "app/ui/ZRVUIResources.h"
#include "platform/system/decimal_text.h"
#include "platform/system/diagnostics.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

namespace {

GdkRGBA components(double red, double green, double blue, double alpha) {
  return GdkRGBA{static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                 static_cast<float>(alpha)};
}

// Made once, in dependency order: a derived colour after the colour it derives from.
struct Palette {
  GdkRGBA mainBackground = components(0.236, 0.26, 0.265, 1.0);
  GdkRGBA mainBackgroundAlt = ZRVStyleKit::shadowWithLevel(mainBackground, 0.2);
  GdkRGBA mainDimmed = ZRVStyleKit::colorWithAlphaComponent(mainBackgroundAlt, 0.77);
  GdkRGBA mainBackgroundDark = ZRVStyleKit::shadowWithLevel(mainBackground, 0.5);
  GdkRGBA mainBar = ZRVStyleKit::shadowWithLevel(mainBackground, 0.8);
  GdkRGBA mainBackgroundLight = ZRVStyleKit::highlightWithLevel(mainBackground, 0.8);
  GdkRGBA mainArchivedItemLabels = components(0.486, 0.59, 0.613, 1.0);
  GdkRGBA mainArchivedItemLabelsAlt = ZRVStyleKit::highlightWithLevel(mainArchivedItemLabels, 0.2);
  GdkRGBA mainArchivedTitleLabel = components(0.271, 0.312, 0.321, 1.0);
  GdkRGBA mainSummaryName = components(0.388, 0.503, 0.528, 1.0);
  GdkRGBA mainSummaryValue = ZRVStyleKit::highlightWithLevel(mainSummaryName, 0.2);
  GdkRGBA reviewWriteButtonLabel = components(0.203, 0.328, 0.055, 1.0);
  GdkRGBA reviewRemindButtonLabel = components(0.469, 0.555, 0.625, 1.0);
  GdkRGBA reviewNoButtonLabel = components(0.208, 0.608, 0.969, 1.0);
};

const Palette& palette() {
  static const Palette p;
  return p;
}

float mix(float value, float with, double level) { return static_cast<float>(value * (1.0 - level) + with * level); }

// CSS numbers have a decimal point, whatever the locale's numbers have.
void appendColor(std::string& css, const GdkRGBA& c) {
  css += "rgba(" + platform::fixedDecimalText(c.red * 255.0, 4) + ", " +
         platform::fixedDecimalText(c.green * 255.0, 4) + ", " + platform::fixedDecimalText(c.blue * 255.0, 4) + ", " +
         platform::fixedDecimalText(c.alpha, 4) + ")";
}

// Pop-ups (popovers, menus, tooltips) on a display that composites nothing show black where they
// leave pixels transparent: their rounded corners, shadow and the popovers' arrow. As each one
// shows, it is made square there (the class "uncomposited", whose rules are in zorvel.css) and a
// popover loses its arrow; shown where a compositing manager runs, it has both back. So a manager
// started or stopped while Zorvel runs counts from the next pop-up on.
constexpr const char* kUncompositedClass = "uncomposited";

gboolean popUpShown(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  static const GQuark arrowTaken = g_quark_from_static_string("zorvel-style-kit-arrow-taken");
  GObject* object = count > 0 ? static_cast<GObject*>(g_value_get_object(&values[0])) : nullptr;
  if (!object || !GTK_IS_WIDGET(object)) return TRUE;
  GtkWidget* widget = GTK_WIDGET(object);
  const bool popover = GTK_IS_POPOVER(widget);
  if (!popover && g_strcmp0(gtk_widget_get_css_name(widget), "tooltip") != 0) return TRUE;
  const bool square = !gdk_display_is_composited(gtk_widget_get_display(widget));
  if (square) {
    gtk_widget_add_css_class(widget, kUncompositedClass);
  } else {
    gtk_widget_remove_css_class(widget, kUncompositedClass);
  }
  if (!popover) return TRUE;
  GtkPopover* p = GTK_POPOVER(widget);
  if (square && gtk_popover_get_has_arrow(p)) {
    gtk_popover_set_has_arrow(p, FALSE);
    g_object_set_qdata(object, arrowTaken, GINT_TO_POINTER(1));
  } else if (!square && g_object_get_qdata(object, arrowTaken)) {
    gtk_popover_set_has_arrow(p, TRUE);
    g_object_set_qdata(object, arrowTaken, nullptr);
  }
  return TRUE;
}

}  // namespace

const GdkRGBA& ZRVStyleKit::mainBackgroundColor() { return palette().mainBackground; }
const GdkRGBA& ZRVStyleKit::mainBackgroundAltColor() { return palette().mainBackgroundAlt; }
const GdkRGBA& ZRVStyleKit::mainDimmedColor() { return palette().mainDimmed; }
const GdkRGBA& ZRVStyleKit::mainBackgroundDarkColor() { return palette().mainBackgroundDark; }
const GdkRGBA& ZRVStyleKit::mainBarColor() { return palette().mainBar; }
const GdkRGBA& ZRVStyleKit::mainBackgroundLightColor() { return palette().mainBackgroundLight; }
const GdkRGBA& ZRVStyleKit::mainArchivedItemLabelsColor() { return palette().mainArchivedItemLabels; }
const GdkRGBA& ZRVStyleKit::mainArchivedItemLabelsAltColor() { return palette().mainArchivedItemLabelsAlt; }
const GdkRGBA& ZRVStyleKit::mainArchivedTitleLabelColor() { return palette().mainArchivedTitleLabel; }
const GdkRGBA& ZRVStyleKit::mainSummaryNameColor() { return palette().mainSummaryName; }
const GdkRGBA& ZRVStyleKit::mainSummaryValueColor() { return palette().mainSummaryValue; }
const GdkRGBA& ZRVStyleKit::reviewWriteButtonLabelColor() { return palette().reviewWriteButtonLabel; }
const GdkRGBA& ZRVStyleKit::reviewRemindButtonLabelColor() { return palette().reviewRemindButtonLabel; }
const GdkRGBA& ZRVStyleKit::reviewNoButtonLabelColor() { return palette().reviewNoButtonLabel; }

const std::vector<ZRVStyleKit::NamedColor>& ZRVStyleKit::allColors() {
  static const std::vector<NamedColor> colors = {
      {"mainBackgroundColor", &mainBackgroundColor()},
      {"mainBackgroundAltColor", &mainBackgroundAltColor()},
      {"mainDimmedColor", &mainDimmedColor()},
      {"mainBackgroundDarkColor", &mainBackgroundDarkColor()},
      {"mainBarColor", &mainBarColor()},
      {"mainBackgroundLightColor", &mainBackgroundLightColor()},
      {"mainArchivedItemLabelsColor", &mainArchivedItemLabelsColor()},
      {"mainArchivedItemLabelsAltColor", &mainArchivedItemLabelsAltColor()},
      {"mainArchivedTitleLabelColor", &mainArchivedTitleLabelColor()},
      {"mainSummaryNameColor", &mainSummaryNameColor()},
      {"mainSummaryValueColor", &mainSummaryValueColor()},
      {"reviewWriteButtonLabelColor", &reviewWriteButtonLabelColor()},
      {"reviewRemindButtonLabelColor", &reviewRemindButtonLabelColor()},
      {"reviewNoButtonLabelColor", &reviewNoButtonLabelColor()},
  };
  return colors;
}

GdkRGBA ZRVStyleKit::shadowWithLevel(const GdkRGBA& color, double level) {
  return GdkRGBA{mix(color.red, 0, level), mix(color.green, 0, level), mix(color.blue, 0, level), color.alpha};
}

GdkRGBA ZRVStyleKit::highlightWithLevel(const GdkRGBA& color, double level) {
  return GdkRGBA{mix(color.red, 1, level), mix(color.green, 1, level), mix(color.blue, 1, level), color.alpha};
}

GdkRGBA ZRVStyleKit::colorWithAlphaComponent(const GdkRGBA& color, double alpha) {
  return GdkRGBA{color.red, color.green, color.blue, static_cast<float>(alpha)};
}

std::string ZRVStyleKit::styleSheet() {
  std::string css;
  for (const NamedColor& named : allColors()) {
    const std::string name(named.name);
    css += "@define-color " + name + " ";
    appendColor(css, *named.color);
    css += ";\n";
  }
  for (const NamedColor& named : allColors()) {
    const std::string name(named.name);
    css += "." + name + " { color: @" + name + "; }\n";
    css += "." + name + "-background { background-color: @" + name + "; }\n";
  }
  return css;
}

void ZRVStyleKit::installStyleSheet(GdkDisplay* display) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "the style sheet is installed on the main thread");
  static const GQuark installed = g_quark_from_static_string("zorvel-style-kit-installed");
  if (!display || g_object_get_qdata(G_OBJECT(display), installed)) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  g_signal_connect(
      provider, "parsing-error", G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, const GError* error, gpointer) {
        ZORVEL_DIAGNOSTIC_ERROR(std::string("style kit: the generated style sheet does not parse: ") + error->message);
      }),
      nullptr);
  const std::string css = styleSheet();
  gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()));
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps the providers for as long as it lives.
  g_object_set_qdata_full(G_OBJECT(display), installed, provider, g_object_unref);
  // The interface's own rules (sizes of the editor's controls), which use the colours above.
  ZRVRegisterUIResources();
  GtkCssProvider* rules = gtk_css_provider_new();
  g_signal_connect(rules, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, const GError* error, gpointer) {
                     ZORVEL_DIAGNOSTIC_ERROR(std::string("style kit: the interface's style sheet does not parse: ") +
                                             error->message);
                   }),
                   nullptr);
  gtk_css_provider_load_from_resource(rules, ZRVResourcePath("zorvel.css").c_str());
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(rules),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  static const GQuark rulesKey = g_quark_from_static_string("zorvel-style-kit-rules");
  g_object_set_qdata_full(G_OBJECT(display), rulesKey, rules, g_object_unref);
  // Once for the process: every display's pop-ups follow whether it composites. (A widget's
  // signals exist once its class is made, which may not have happened yet: the launch loads its
  // first layout file before it makes a widget. The class is kept for the process.)
  static const bool followingCompositing = [] {
    g_type_class_ref(GTK_TYPE_WIDGET);
    const guint show = g_signal_lookup("show", GTK_TYPE_WIDGET);
    if (show == 0) {
      ZORVEL_DIAGNOSTIC_ERROR("style kit: no \"show\" signal to follow the pop-ups by");
      return false;
    }
    g_signal_add_emission_hook(show, 0, &popUpShown, nullptr, nullptr);
    return true;
  }();
  static_cast<void>(followingCompositing);
  // Set only when it differs: setting it reloads the theme, all of it, even to the same value.
  if (GtkSettings* settings = gtk_settings_get_for_display(display)) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if (dark) g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  }
}
