#include "app/ui/ZRVButtonPress.h"

#include <utility>

namespace {

struct Watch {
  std::function<void(guint32)> pressed;
  std::function<void()> ended;
};

}  // namespace

void ZRVWatchButtonPress(GtkWidget* button, std::function<void(guint32 time)> pressed, std::function<void()> ended) {
  if (!button) return;
  // In the capture phase: before the button's own gesture, which emits the click as it handles the
  // release.
  GtkEventController* controller = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  g_signal_connect_data(
      controller, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) -> gboolean {
        const GdkEventType type = gdk_event_get_event_type(event);
        if ((type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) || gdk_button_event_get_button(event) != 1)
          return FALSE;
        const auto& watch = *static_cast<Watch*>(data);
        if (type == GDK_BUTTON_PRESS) {
          if (watch.pressed) watch.pressed(gdk_event_get_time(event));
          return FALSE;
        }
        // The click comes as the button handles the release, after this: the end is told once it has.
        if (watch.ended)
          g_idle_add_full(
              G_PRIORITY_HIGH,
              [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
              },
              new std::function<void()>(watch.ended),
              [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return FALSE;
      }),
      new Watch{std::move(pressed), std::move(ended)},
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
  gtk_widget_add_controller(button, controller);
}
