#pragma once

// Measuring how well texts and controls read: a widget painted as it is on screen, the colours
// of its pixels, and the WCAG contrast ratio between two colours. Tests measure painted pixels
// of real widgets against what is painted behind them, never colours taken from a style sheet.
//
// Threads: main thread only, like every GTK call.

#include <gtk/gtk.h>

#include <vector>

namespace zorvel::test {

// The WCAG contrast ratio of two opaque colours (alpha is not looked at): 1 to 21.
double contrast(const GdkRGBA& a, const GdkRGBA& b);

// The colour a label draws its text in: its own foreground attribute, else its style's colour.
GdkRGBA textColor(GtkWidget* label);

// A widget painted as it is on screen.
struct Painted {
  int width = 0, height = 0;
  std::vector<guchar> pixels;  // premultiplied BGRA, as GDK downloads them

  // The opaque colour at (x, y), which must lie inside.
  GdkRGBA at(int x, int y) const;
  // The most frequent colour in the rectangle: what lies behind a text.
  GdkRGBA background(const graphene_rect_t& r) const;
};

// Paints the widget (mapped and laid out) with its window's renderer. Empty when nothing could be
// painted.
Painted paint(GtkWidget* widget);

// The widget's bounds in `in`'s coordinates (zero when they cannot be computed).
graphene_rect_t boundsIn(GtkWidget* widget, GtkWidget* in);

// How a control's mark (an icon, a glyph) reads: `with` is the area painted with the mark and
// `without` the same area painted with the mark made transparent. Among the pixels the mark
// changes inside `r`, the best contrast between the painted pixel and the one behind it (the
// mark's own colour where it covers a pixel fully); 1 when the mark changes no pixel.
double markContrast(const Painted& with, const Painted& without, const graphene_rect_t& r);

// markContrast of `mark` (a text, an icon: `control` itself or a part of it) over `control`'s
// bounds, painted as it is in `painted` (a mapped widget or pop-up that holds the control): the
// widget is painted after its next frame, then again with the mark transparent. The mark is
// opaque again afterwards.
double paintedMarkContrast(GtkWidget* painted, GtkWidget* control, GtkWidget* mark);

}  // namespace zorvel::test
