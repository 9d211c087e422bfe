#pragma once

// A widget tree as JSON, for looking at an interface without comparing pixels: the program's debug
// interface hands it out over D-Bus and tests assert on it.
//
// Each widget is a node
//   {"type": "GtkLabel", "id": "nameLabel", "text": "Birthday", "visible": true,
//    "sensitive": true, "geometry": {"x": 10, "y": 4, "width": 120, "height": 17},
//    "children": [...]}
// - "id": the id the widget had in its layout file (GtkBuilder), else the name set with
//   gtk_widget_set_name, else absent.
// - "text": a label's text, a button's or check button's label, an editable's text; absent for
//   other widgets.
// - "fullText": where a label shows a shortened form of a longer text (paths named by their last
//   part, say), the whole text, kept on the label with setWidgetFullText; absent elsewhere.
// - "visible": whether the widget is drawn (it and all its ancestors are visible); "sensitive":
//   whether it takes input (it and its ancestors are sensitive).
// - "opacity": the widget's own opacity, only where it is below 1 (a widget at 0 is visible but
//   not seen; its ancestors' opacities multiply it).
// - "focus": true on the widget that has its window's focus (absent elsewhere), whether or not the
//   window has the keys.
// - "active": on a window, whether it has the keys (the window manager gave it the input focus):
//   keys typed go to its focus widget only while it is.
// - "geometry": the widget's bounds, rounded to whole points (see WidgetTreeOptions for where they
//   are measured from); absent while the widget is not mapped.
// - "children": absent when there are none.
// A hidden widget is in the dump, marked, but its children are left out (the dump shows what is
// visible), and so are popovers and other surfaces of their own that are not shown.
//
// Failure: none; a widget that cannot be measured has no "geometry".
// Threads: main thread only, like every GTK call.

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::interface {

struct WidgetTreeOptions {
  // Hidden widgets' children and popovers that are not shown are dumped too.
  bool includeHidden = false;
  // Unset: every geometry is in the root's coordinates. Set: where a surface's own coordinates
  // start (e.g. on the screen) for the root and for each popover, whose descendants are then
  // measured in the popover's own coordinates plus its origin.
  std::function<graphene_point_t(GtkWidget* surface)> surfaceOrigin = nullptr;
};

// `root` and its descendants.
nlohmann::json widgetTree(GtkWidget* root, const WidgetTreeOptions& options = {});

// Keeps `text` on `widget` as the whole of what it shows shortened (its "fullText" in the tree).
void setWidgetFullText(GtkWidget* widget, const std::string& text);

}  // namespace platform::interface
