/*
 * Queues notices and questions and shows them one at a time, as a banner in a notice area; a
 * separate queue holds modal warning dialogs. present, notify and enqueue add to waiting_.
 * showNext puts the front question's banner into the area that setNoticeArea set, and the banner's
 * answer comes back through answered, which drops the question, runs its completion and shows the
 * next. Each question carries an id, so an answer for one already gone is ignored. Without a
 * display, every request is answered at once.
 */
#include "app/shell/ZRVPromptPresenter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/ZRVLogManager.h"
#include "app/ui/ZRVNoticeBanner.h"

namespace {

constexpr std::string_view kPresenterClassName = "PromptPresenter";

bool presenterHasDisplay() { return gtk_is_initialized() && gdk_display_get_default(); }

}  // namespace

std::shared_ptr<ZRVPromptPresenter> ZRVPromptPresenter::create(GtkApplication* application) {
  return platform::make<ZRVPromptPresenter>(Key{}, application);
}

// The application is referenced for the dialogs' parent and owner, and it is released in the
// destructor.
ZRVPromptPresenter::ZRVPromptPresenter(Key, GtkApplication* application) : application_(application) {
  if (application_) g_object_ref(application_);
}

ZRVPromptPresenter::~ZRVPromptPresenter() {
  // What is still open when the presenter goes is dropped unanswered; the banner goes with it.
  if (auto banner = banner_.lock())
    if (GtkWidget* parent = gtk_widget_get_parent(banner->widget())) gtk_box_remove(GTK_BOX(parent), banner->widget());
  if (dialog_) gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  if (application_) g_object_unref(application_);
}

void ZRVPromptPresenter::present(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons,
                                 std::function<void(std::size_t pressed)> completion) {
  // With no buttons there is nothing to show, and the answer is 0 at once.
  if (buttons.empty()) {
    if (completion) completion(0);
    return;
  }
  // Without a display the last button is taken as the answer: {"Cancel", "Delete"} answers 1.
  if (!presenterHasDisplay()) {
    if (completion) completion(buttons.size() - 1);
    return;
  }
  Question raised{title, message, buttons, std::move(completion), 0, nullptr};
  if (isNotice(raised)) {
    // The same notice waiting or shown already: it answers for both.
    auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Question& q) {
      // Only plain notices merge, since a composed notice may read differently by the time it is
      // shown.
      return isNotice(q) && !q.compose && q.title == raised.title && q.message == raised.message;
    });
    if (same != waiting_.end()) {
      if (raised.completion) {
        if (!same->completion) {
          same->completion = raised.completion;
        } else {
          // Both completions run with the same index, the earlier one first.
          same->completion = [first = std::move(same->completion), then = raised.completion](std::size_t pressed) {
            first(pressed);
            then(pressed);
          };
        }
      }
      return;
    }
  }
  enqueue(std::move(raised));
}

void ZRVPromptPresenter::enqueue(Question raised) {
  // Only notices are capped, at kMostNotices waiting; questions with other buttons always queue. A
  // notice over the cap is logged and is not queued.
  if (isNotice(raised) && std::count_if(waiting_.begin(), waiting_.end(), isNotice) >= std::ptrdiff_t(kMostNotices)) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ %{public}@ notices wait already; not shown: %{public}@: %{public}@",
           kPresenterClassName, "present", std::to_string(kMostNotices), raised.title, raised.message);
    return;
  }
  // Ids grow with each queued question. answered and withdraw find questions by their ids, and a
  // shownId_ of 0 means no banner is shown.
  raised.id = nextId_++;
  waiting_.push_back(std::move(raised));
  // When nothing new could be shown (a banner is already up, or there is no area), the shown
  // banner's count still takes in the new question.
  if (!showNext()) updatePlace();
}

bool ZRVPromptPresenter::isNotice(const Question& question) {
  // A notice has kNoticeButton as its only button, so its answer is always index 0.
  return question.buttons.size() == 1 && question.buttons[0] == kNoticeButton;
}

void ZRVPromptPresenter::updatePlace() {
  // The place counts the run answered so far: two answered and three waiting (the shown one
  // included) give place 3 of 5.
  if (GtkWidget* shown = banner())
    ZRVNoticeBanner::setPlace(shown, answeredInRow_ + 1, answeredInRow_ + waiting_.size());
}

void ZRVPromptPresenter::notify(const std::string& title, const std::string& message, std::function<void()> done) {
  std::function<void(std::size_t)> completion;
  if (done) completion = [done = std::move(done)](std::size_t) { done(); };
  present(title, message, {std::string(kNoticeButton)}, std::move(completion));
}

void ZRVPromptPresenter::notify(const std::string& title, std::function<std::string()> compose,
                                std::function<void()> done) {
  // Without a composer it is a plain notice with an empty message.
  if (!compose) return notify(title, std::string(), std::move(done));
  // The display is checked here too, since this path does not go through present.
  if (!presenterHasDisplay()) {
    if (done) done();
    return;
  }
  std::function<void(std::size_t)> completion;
  if (done) completion = [done = std::move(done)](std::size_t) { done(); };
  // Composed now for the journal and for the queue's count; again as it comes to the front.
  std::string message = compose();
  enqueue({title, std::move(message), {std::string(kNoticeButton)}, std::move(completion), 0, std::move(compose)});
}

void ZRVPromptPresenter::recompose() {
  GtkWidget* shown = banner();
  if (!shown) return;
  auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Question& q) { return q.id == shownId_; });
  // A question with a fixed message is left as it is shown.
  if (found == waiting_.end() || !found->compose) return;
  std::string message = found->compose();
  // An unchanged text leaves both the banner and the log alone.
  if (message == found->message) return;
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@: %{public}@",
         kPresenterClassName, "recompose", found->title, message);
  found->message = std::move(message);
  ZRVNoticeBanner::setMessage(shown, found->message);
}

void ZRVPromptPresenter::notifyInDialog(const std::string& title, const std::string& message,
                                        std::function<void()> done) {
  if (!presenterHasDisplay()) {
    if (done) done();
    return;
  }
  // Dialogs are queued apart from the banner's notices and are neither capped nor merged.
  dialogs_.push_back({title, message, std::move(done)});
  showNextDialog();
}

void ZRVPromptPresenter::showNextDialog() {
  // One dialog is open at a time; the next opens only once dialogDidEnd clears dialog_.
  if (dialog_ || dialogs_.empty()) return;
  const DialogNotice& notice = dialogs_.front();
  GtkWindow* parent = application_ ? gtk_application_get_active_window(application_) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             notice.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.message.c_str());
  // The only button has response 0 and is the default, so Return closes the dialog.
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(kNoticeButton).c_str(), 0);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_widget_set_name(dialog, "noticeDialog");
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  if (application_) gtk_window_set_application(GTK_WINDOW(dialog), application_);
  using Holder = std::weak_ptr<ZRVPromptPresenter>;
  // Any response ends the dialog, closing the window included. The weak holder keeps a dialog from
  // reaching a presenter that is already gone, and it is freed with the closure.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer data) {
        if (auto presenter = static_cast<Holder*>(data)->lock()) presenter->dialogDidEnd();
      }),
      new Holder(std::static_pointer_cast<ZRVPromptPresenter>(shared_from_this())),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  dialog_ = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void ZRVPromptPresenter::dialogDidEnd() {
  // A response that comes with nothing open or queued is ignored.
  if (!dialog_ || dialogs_.empty()) return;
  gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  DialogNotice ended = std::move(dialogs_.front());
  dialogs_.pop_front();
  // Kept alive while the completion runs: it may drop the last reference to the presenter.
  auto self = shared_from_this();
  if (ended.done) ended.done();
  showNextDialog();
}

void ZRVPromptPresenter::raise() {
  if (dialog_) gtk_window_present(GTK_WINDOW(dialog_));
}

void ZRVPromptPresenter::setNoticeArea(GtkWidget* area, std::function<void()> changed) {
  auto now = area_.lock();
  areaChanged_ = std::move(changed);
  // Setting the same area again only replaces the change callback.
  if (now && now->widget() == area) return;
  // The banner shown in the area before goes with it (the panel that closed); its notice waits.
  if (auto banner = banner_.lock())
    if (GtkWidget* parent = gtk_widget_get_parent(banner->widget()); parent && (!now || parent == now->widget()))
      gtk_box_remove(GTK_BOX(parent), banner->widget());
  // The front question stays first in waiting_, so showNext below shows it again in the new area.
  banner_.reset();
  shownId_ = 0;
  // A null area leaves none, and nothing is shown until an area is set.
  area_ = area ? std::weak_ptr<platform::View>(platform::View::forWidget(area)) : std::weak_ptr<platform::View>();
  showNext();
}

bool ZRVPromptPresenter::showNext() {
  // Returns false when nothing is waiting, a banner is already up or the area is gone, so that
  // enqueue updates the count instead.
  if (waiting_.empty() || banner()) return false;
  auto area = area_.lock();
  if (!area) return false;
  Question& first = waiting_.front();
  // Told as it holds now that it comes to the front.
  if (first.compose) first.message = first.compose();
  using Holder = std::weak_ptr<ZRVPromptPresenter>;
  Holder weak = std::static_pointer_cast<ZRVPromptPresenter>(shared_from_this());
  GtkWidget* banner =
      ZRVNoticeBanner::make(first.title, first.message, first.buttons, [weak, id = first.id](std::size_t pressed) {
        if (auto presenter = weak.lock()) presenter->answered(id, pressed);
      });
  gtk_box_append(GTK_BOX(area->widget()), banner);
  banner_ = platform::View::forWidget(banner);
  shownId_ = first.id;
  updatePlace();
  if (areaChanged_) areaChanged_();
  return true;
}

void ZRVPromptPresenter::answered(std::uint64_t id, std::size_t pressed) {
  auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Question& q) { return q.id == id; });
  // An id that is no longer waiting, such as one withdrawn or answered twice, is ignored.
  if (found == waiting_.end()) return;
  Question answered = std::move(*found);
  waiting_.erase(found);
  // The run starts over once the queue empties; otherwise the next banner's place moves on by one.
  answeredInRow_ = waiting_.empty() ? 0 : answeredInRow_ + 1;
  bool taken = false;
  if (shownId_ == id) {
    if (auto banner = banner_.lock())
      if (GtkWidget* parent = gtk_widget_get_parent(banner->widget())) {
        gtk_box_remove(GTK_BOX(parent), banner->widget());
        taken = true;
      }
    banner_.reset();
    shownId_ = 0;
  }
  // Kept alive while the completion runs: it may drop the last reference to the presenter.
  auto self = shared_from_this();
  // The pressed index is kept within the buttons: 5 with two buttons gives 1.
  if (answered.completion) answered.completion(std::min(pressed, answered.buttons.size() - 1));
  showNext();
  // Called only when the banner came out and showNext put none in its place, since showNext
  // reports its own additions.
  if (taken && !banner() && areaChanged_) areaChanged_();
}

bool ZRVPromptPresenter::withdraw(const std::string& title, const std::string& message) {
  // A composed notice matches on its current message.
  auto found = std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const Question& q) { return isNotice(q) && q.title == title && q.message == message; });
  if (found == waiting_.end()) return false;
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@: %{public}@",
         kPresenterClassName, "withdraw", title, message);
  const std::uint64_t id = found->id;
  // A shown notice is handled as an answer of 0, which also moves answeredInRow_ on and shows the
  // next.
  if (shownId_ == id) {
    // Shown: taken away as after an answer, the keys back where they were.
    if (GtkWidget* shown = banner()) ZRVNoticeBanner::giveKeysBack(shown);
    answered(id, 0);
    return true;
  }
  // Still waiting behind another: it goes from the count the banner shows.
  Question withdrawn = std::move(*found);
  waiting_.erase(found);
  updatePlace();
  auto self = shared_from_this();
  if (withdrawn.completion) withdrawn.completion(0);
  return true;
}

std::vector<ZRVPromptPresenter::Shown> ZRVPromptPresenter::unanswered() const {
  std::vector<Shown> shown;
  for (const Question& q : waiting_)
    shown.push_back({q.title, q.compose && q.id != shownId_ ? q.compose() : q.message, q.buttons});
  return shown;
}

GtkWidget* ZRVPromptPresenter::banner() const {
  auto banner = banner_.lock();
  // A banner taken out of its box counts as none, even while its view is still alive.
  return banner && gtk_widget_get_parent(banner->widget()) ? banner->widget() : nullptr;
}
