#include "app/ui/ZRVUnsavedDataAlert.h"

#include <string>

namespace {

constexpr const char* kAlertName = "unsavedDataAlert";

}  // namespace

GtkWidget* ZRVUnsavedDataAlertMake(GtkWindow* parent, std::string_view informative) {
  const std::string message(ZRVUnsavedDataAlertMessage);
  GtkWidget* alert = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL), GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", std::string(informative).c_str());
  gtk_window_set_title(GTK_WINDOW(alert), "Zorvel");
  gtk_dialog_add_button(GTK_DIALOG(alert), std::string(ZRVUnsavedDataAlertOk).c_str(), ZRVAlertFirstButtonReturn);
  gtk_dialog_add_button(GTK_DIALOG(alert), std::string(ZRVUnsavedDataAlertCancel).c_str(), ZRVAlertSecondButtonReturn);
  // The safe answer is the default: Return keeps the changes, as Escape does.
  gtk_dialog_set_default_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn);
  if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn))
    gtk_window_set_focus(GTK_WINDOW(alert), cancel);
  gtk_widget_set_name(alert, kAlertName);
  return alert;
}

GtkWidget* ZRVUnsavedDataAlertShown() {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWidget* shown = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !shown; ++i) {
    auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
    if (gtk_widget_get_visible(window) && g_strcmp0(gtk_widget_get_name(window), kAlertName) == 0) shown = window;
    g_object_unref(window);
  }
  return shown;
}
