// The application's named colours, and the style sheet made from them.
//
// Colours are GdkRGBA values made once, on first use, and kept for the life of the process. The
// derived ones follow their bases: a shadow of level l mixes a colour with black by l, a
// highlight mixes it with white by l; both keep the colour's alpha.
//
// The style sheet gives every colour to CSS: `@define-color <name> ...;` for each, plus two
// classes per colour, `.<name>` (text colour) and `.<name>-background` (background colour), e.g.
// `.mainSummaryNameColor` and `.mainDimmedColor-background`. installStyleSheet() adds it to a
// display once, above the theme, with the interface's own rules (resources/zorvel.css), and turns
// the dark theme preference off: the interface is light and sets every colour it shows. From then
// on every pop-up (popover, menu, tooltip) is drawn square, opaque and without an arrow where its
// display composites nothing (gdk_display_is_composited, as it is when the pop-up shows), since what
// it leaves transparent shows black there; where a compositing manager runs it keeps the theme's
// look.
// ZRVLoadLayout() installs it on the default display, so every screen built from a layout file
// has it.
//
// Failure: none; a display that refuses the sheet is a programming error reported through
// diagnostics.
// Threads: the colours may be read from any thread; installStyleSheet() only on the main thread.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>
#include <vector>

class ZRVStyleKit {
 public:
  static const GdkRGBA& mainBackgroundColor();
  static const GdkRGBA& mainBackgroundAltColor();
  static const GdkRGBA& mainDimmedColor();
  // Backgrounds chosen so that the text colours below read on them at a contrast of 4.5:1 or more:
  // the editor and the archived items (dark), the toolbar with the summary and the plates under the
  // list items' texts (darker still), the archive's header (light, under its dark title).
  static const GdkRGBA& mainBackgroundDarkColor();
  static const GdkRGBA& mainBarColor();
  static const GdkRGBA& mainBackgroundLightColor();
  static const GdkRGBA& mainArchivedItemLabelsColor();
  static const GdkRGBA& mainArchivedItemLabelsAltColor();
  static const GdkRGBA& mainArchivedTitleLabelColor();
  static const GdkRGBA& mainSummaryNameColor();
  static const GdkRGBA& mainSummaryValueColor();
  static const GdkRGBA& reviewWriteButtonLabelColor();
  static const GdkRGBA& reviewRemindButtonLabelColor();
  static const GdkRGBA& reviewNoButtonLabelColor();

  struct NamedColor {
    std::string_view name;
    const GdkRGBA* color;
  };
  // Every colour with its name, in the order above.
  static const std::vector<NamedColor>& allColors();

  // The colour mixed with black by `level` (0 to 1); alpha kept.
  static GdkRGBA shadowWithLevel(const GdkRGBA& color, double level);
  // The colour mixed with white by `level` (0 to 1); alpha kept.
  static GdkRGBA highlightWithLevel(const GdkRGBA& color, double level);
  static GdkRGBA colorWithAlphaComponent(const GdkRGBA& color, double alpha);

  // The CSS made from the colours (see above).
  static std::string styleSheet();
  // Adds the style sheet to the display (once per display) and asks for the light theme.
  static void installStyleSheet(GdkDisplay* display);
};
