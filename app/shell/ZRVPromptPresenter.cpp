#include "app/shell/ZRVPromptPresenter.h"

#include <utility>

std::shared_ptr<ZRVPromptPresenter> ZRVPromptPresenter::create(GtkApplication* application) {
  return platform::make<ZRVPromptPresenter>(Key{}, application);
}

ZRVPromptPresenter::ZRVPromptPresenter(Key, GtkApplication* application) : application_(application) {
  if (application_) g_object_ref(application_);
}

ZRVPromptPresenter::~ZRVPromptPresenter() {
  // Questions still open when the presenter goes are dropped unanswered.
  if (dialog_) gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  if (application_) g_object_unref(application_);
}

void ZRVPromptPresenter::present(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons,
                                 std::function<void(std::size_t pressed)> completion) {
  if (buttons.empty()) {
    if (completion) completion(0);
    return;
  }
  if (!gtk_is_initialized() || !gdk_display_get_default()) {
    if (completion) completion(buttons.size() - 1);
    return;
  }
  waiting_.push_back({title, message, buttons, std::move(completion)});
  if (!dialog_) showNext();
}

void ZRVPromptPresenter::notify(const std::string& title, const std::string& message, std::function<void()> done) {
  if (!gtk_is_initialized() || !gdk_display_get_default()) {
    if (done) done();
    return;
  }
  std::function<void(std::size_t)> completion;
  if (done) completion = [done = std::move(done)](std::size_t) { done(); };
  waiting_.push_back({title, message, {std::string(kNoticeButton)}, std::move(completion), true});
  if (!dialog_) showNext();
}

void ZRVPromptPresenter::raise() {
  if (dialog_) gtk_window_present(GTK_WINDOW(dialog_));
}

void ZRVPromptPresenter::showNext() {
  if (dialog_ || waiting_.empty()) return;
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  GtkWindow* parent = application_ ? gtk_application_get_active_window(application_) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL),
                                             current_.notice ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", current_.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", current_.message.c_str());
  for (std::size_t i = 0; i < current_.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), current_.buttons[i].c_str(), int(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_widget_set_name(dialog, current_.notice ? "noticeDialog" : "promptDialog");
  gtk_window_set_title(GTK_WINDOW(dialog), current_.title.c_str());
  if (application_) gtk_window_set_application(GTK_WINDOW(dialog), application_);
  using Holder = std::weak_ptr<ZRVPromptPresenter>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
        if (auto presenter = static_cast<Holder*>(data)->lock()) presenter->dialogDidEnd(response);
      }),
      new Holder(std::static_pointer_cast<ZRVPromptPresenter>(shared_from_this())),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  dialog_ = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void ZRVPromptPresenter::dialogDidEnd(int response) {
  if (!dialog_) return;
  gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  Question answered = std::move(current_);
  current_ = {};
  // Closing the dialog (a negative response) is the last button: the kit's cancel.
  const std::size_t last = answered.buttons.size() - 1;
  const std::size_t pressed = response >= 0 && std::size_t(response) <= last ? std::size_t(response) : last;
  // Kept alive while the completion runs: it may drop the last reference to the presenter.
  auto self = shared_from_this();
  if (answered.completion) answered.completion(pressed);
  showNext();
}
