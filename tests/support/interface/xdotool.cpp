// The command-line side of pointer.h: xdotool commands and screen points, apart from the X11
// headers, whose macros collide with GoogleTest's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/interface/pointer.h"

namespace zorvel::test {

void xdotool(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  ASSERT_TRUE(takeInput()) << "the input of xdotool " << arguments << " was not taken in";
}

std::string screenPoint(GtkWidget* widget, double x, double y) {
  graphene_point_t at;
  const graphene_point_t from = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(gtk_widget_get_root(widget)), &from, &at)) return "0 0";
  return std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y));
}

}  // namespace zorvel::test
