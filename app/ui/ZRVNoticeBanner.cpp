#include "app/ui/ZRVNoticeBanner.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/ui/ZRVFocus.h"
#include "app/ui/ZRVNoticeText.h"
#include "platform/interface/view.h"
#include "platform/interface/widget_tree.h"

namespace {

constexpr const char* kBannerStateKey = "zorvel-notice-banner";

// What a banner keeps (the banner owns it).
struct NoticeBannerState {
  ZRVNoticeBanner::Answered answered;
  std::vector<GtkWidget*> buttons;  // children of the banner, gone with it
  GtkWidget* place = nullptr;       // its "1 of 3" label, a child of the banner
  GtkWidget* message = nullptr;     // its message's label, a child of the banner
  int lineHeight = 1;               // of the message's font
  bool done = false;
  // The control that had the keys last outside the banner, and the one they came from into it.
  std::weak_ptr<platform::View> lastOutside;
  ZRVFocusReturn cameFrom;
  bool keysCameFromOutside = false;
  GtkWidget* watchedWindow = nullptr;  // a weak pointer: cleared when the window goes
  gulong focusHandler = 0;

  ~NoticeBannerState() {
    if (watchedWindow) {
      g_signal_handler_disconnect(watchedWindow, focusHandler);
      g_object_remove_weak_pointer(G_OBJECT(watchedWindow), reinterpret_cast<gpointer*>(&watchedWindow));
    }
  }
};

NoticeBannerState* bannerStateOf(GtkWidget* banner) {
  return static_cast<NoticeBannerState*>(g_object_get_data(G_OBJECT(banner), kBannerStateKey));
}

bool bannerHoldsFocus(GtkWidget* banner, GtkWidget* focus) {
  return focus && (focus == banner || gtk_widget_is_ancestor(focus, banner));
}

// The window's focus moved: where it comes from when it enters the banner is where it goes back
// after an answer.
void bannerFocusMoved(GtkWindow* window, GParamSpec*, gpointer data) {
  auto* banner = static_cast<GtkWidget*>(data);
  NoticeBannerState* state = bannerStateOf(banner);
  if (!state) return;
  GtkWidget* focus = gtk_window_get_focus(window);
  if (!bannerHoldsFocus(banner, focus)) {
    state->lastOutside =
        focus ? std::weak_ptr<platform::View>(platform::View::forWidget(focus)) : std::weak_ptr<platform::View>();
    state->keysCameFromOutside = false;
    return;
  }
  if (state->keysCameFromOutside) return;
  state->keysCameFromOutside = true;
  auto previous = state->lastOutside.lock();
  state->cameFrom = previous ? ZRVFocusReturn::to(previous->widget()) : ZRVFocusReturn();
}

// Follows the focus of the window the banner is shown in.
void bannerMapped(GtkWidget* banner, gpointer) {
  NoticeBannerState* state = bannerStateOf(banner);
  GtkRoot* root = gtk_widget_get_root(banner);
  if (!state || !root || !GTK_IS_WINDOW(root) || state->watchedWindow == GTK_WIDGET(root)) return;
  if (state->watchedWindow) {
    g_signal_handler_disconnect(state->watchedWindow, state->focusHandler);
    g_object_remove_weak_pointer(G_OBJECT(state->watchedWindow), reinterpret_cast<gpointer*>(&state->watchedWindow));
  }
  state->watchedWindow = GTK_WIDGET(root);
  g_object_add_weak_pointer(G_OBJECT(state->watchedWindow), reinterpret_cast<gpointer*>(&state->watchedWindow));
  state->focusHandler =
      g_signal_connect(state->watchedWindow, "notify::focus-widget", G_CALLBACK(bannerFocusMoved), banner);
  bannerFocusMoved(GTK_WINDOW(root), nullptr, banner);
}

void bannerButtonClicked(GtkButton* button, gpointer data) {
  auto* banner = static_cast<GtkWidget*>(data);
  NoticeBannerState* state = bannerStateOf(banner);
  if (!state || state->done) return;
  std::size_t index = 0;
  while (index < state->buttons.size() && state->buttons[index] != GTK_WIDGET(button)) ++index;
  if (index == state->buttons.size()) return;
  state->done = true;
  ZRVNoticeBanner::giveKeysBack(banner);
  // The completion may take the banner away: it is kept until the call is over.
  g_object_ref(banner);
  ZRVNoticeBanner::Answered answered = std::move(state->answered);
  if (answered) answered(index);
  g_object_unref(banner);
}

// The banner is as high as the message needs, up to those lines, for the width it wraps to (the
// scrolled window asks its text for its height at no width, which is many lines of a wrapped
// text), and keeps all but one of them on a panel too short for the whole banner, where the list
// gives up its room first. Until the message has a width of its own, the width it will have is
// the banner's place's less the banner's edge and padding (zorvel.css), so that its first frame
// is laid out as the next. (Again for the new words of a message set later.)
void fitMessage(GtkWidget* scroller, int lineHeight) {
  gtk_widget_add_tick_callback(
      scroller,
      [](GtkWidget* scroller, GdkFrameClock*, gpointer data) -> gboolean {
        int width = gtk_widget_get_width(scroller);
        const bool known = width > 0;
        if (!known) {
          GtkWidget* banner = gtk_widget_get_parent(scroller);
          GtkWidget* place = banner ? gtk_widget_get_parent(banner) : nullptr;
          width = place ? gtk_widget_get_width(place) - ZRVNoticeBanner::kEdgeAndPadding : 0;
        }
        if (width <= 0) return G_SOURCE_CONTINUE;
        GtkWidget* label = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scroller));
        if (label && !GTK_IS_LABEL(label)) label = gtk_widget_get_first_child(label);  // (its viewport's)
        int natural = 0;
        if (label) gtk_widget_measure(label, GTK_ORIENTATION_VERTICAL, width, nullptr, &natural, nullptr, nullptr);
        const int line = GPOINTER_TO_INT(data);
        const int most = std::max(std::min(natural, line * ZRVNoticeBanner::kMessageLines), 1);
        // No scroll bar where it all shows (one that may show makes the message at least its height).
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                       natural > most ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
        const int least = std::max(std::min(natural, line * (ZRVNoticeBanner::kMessageLines - 1)), 1);
        // (The most first where the least would pass the old most, else the least first: GTK wants
        // the least never above the most.)
        if (least > gtk_scrolled_window_get_max_content_height(GTK_SCROLLED_WINDOW(scroller))) {
          gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), most);
          gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), least);
        } else {
          gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), least);
          gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), most);
        }
        return known ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      GINT_TO_POINTER(lineHeight), nullptr);
}

}  // namespace

GtkWidget* ZRVNoticeBanner::make(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons, Answered answered) {
  GtkWidget* banner = GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "spacing", 4,
                                              "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT, nullptr));
  gtk_widget_set_name(banner, "noticeBanner");
  gtk_widget_add_css_class(banner, "noticeBanner");

  GtkWidget* titleLabel = gtk_label_new(title.c_str());
  gtk_widget_set_name(titleLabel, "noticeTitleLabel");
  gtk_widget_add_css_class(titleLabel, "noticeTitle");
  gtk_label_set_wrap(GTK_LABEL(titleLabel), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(titleLabel), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(titleLabel), 0);
  gtk_widget_set_hexpand(titleLabel, TRUE);

  // What happened and what to do first, the folders of the paths it names after.
  GtkWidget* messageLabel = gtk_label_new(ZRVNoticeText::fromMessage(message).shown().c_str());
  gtk_widget_set_name(messageLabel, "noticeMessageLabel");
  platform::interface::setWidgetFullText(messageLabel, message);
  gtk_widget_add_css_class(messageLabel, "noticeMessage");
  gtk_label_set_wrap(GTK_LABEL(messageLabel), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(messageLabel), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(messageLabel), 0);
  gtk_label_set_yalign(GTK_LABEL(messageLabel), 0);
  // Whole up to a few lines; beyond them the message scrolls inside the banner.
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_widget_set_name(scroller, "noticeMessageView");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  // A scroll bar that stays while there is more to read (an overlaid one shows only under the
  // pointer, and a message cut short would not say so).
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), messageLabel);
  // The message takes no focus: Tab goes past it to the buttons (a scrolled window with nothing to
  // focus inside claims the Tab that reaches it and keeps the keys where they were).
  gtk_widget_set_can_focus(scroller, FALSE);
  // As high as that many lines of the message's font.
  std::string lines = "X";
  for (int i = 1; i < kMessageLines; ++i) lines += "\nX";
  PangoLayout* layout = gtk_widget_create_pango_layout(messageLabel, lines.c_str());
  int linesHeight = 0;
  pango_layout_get_pixel_size(layout, nullptr, &linesHeight);
  g_object_unref(layout);
  const int lineHeight = std::max(linesHeight / kMessageLines, 1);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), lineHeight * kMessageLines);
  fitMessage(scroller, lineHeight);

  auto* state = new NoticeBannerState();
  state->answered = std::move(answered);
  state->message = messageLabel;
  state->lineHeight = lineHeight;
  // Which of the notices waiting it is, beside its title (while more wait).
  state->place = gtk_label_new(nullptr);
  gtk_widget_set_name(state->place, "noticePlaceLabel");
  gtk_widget_add_css_class(state->place, "noticeTitle");
  gtk_widget_set_valign(state->place, GTK_ALIGN_START);
  gtk_widget_set_visible(state->place, FALSE);
  for (const std::string& answer : buttons) {
    GtkWidget* button = gtk_button_new_with_label(answer.c_str());
    gtk_widget_set_name(button, "noticeButton");
    gtk_widget_set_valign(button, GTK_ALIGN_START);
    // A click answers and leaves the keys where they are.
    gtk_widget_set_focus_on_click(button, FALSE);
    g_signal_connect(button, "clicked", G_CALLBACK(bannerButtonClicked), banner);
    state->buttons.push_back(button);
  }
  // A notice's one button ("OK") beside the title; a question's answers in a row under the message.
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(top), titleLabel);
  gtk_box_append(GTK_BOX(top), state->place);
  gtk_box_append(GTK_BOX(banner), top);
  gtk_box_append(GTK_BOX(banner), scroller);
  if (state->buttons.size() == 1) {
    gtk_box_append(GTK_BOX(top), state->buttons[0]);
  } else {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    for (GtkWidget* button : state->buttons) gtk_box_append(GTK_BOX(row), button);
    gtk_box_append(GTK_BOX(banner), row);
  }

  g_object_set_data_full(G_OBJECT(banner), kBannerStateKey, state,
                         [](gpointer data) { delete static_cast<NoticeBannerState*>(data); });
  g_object_set_data_full(G_OBJECT(banner), kToldMessageKey, new std::string(message),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  g_signal_connect(banner, "map", G_CALLBACK(bannerMapped), nullptr);
  // What the banner keeps goes with it, not later when its last reference does.
  g_signal_connect(banner, "destroy", G_CALLBACK(+[](GtkWidget* banner, gpointer) {
                     g_object_set_data(G_OBJECT(banner), kBannerStateKey, nullptr);
                   }),
                   nullptr);
  gtk_accessible_update_relation(GTK_ACCESSIBLE(banner), GTK_ACCESSIBLE_RELATION_LABELLED_BY, titleLabel, nullptr,
                                 GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, messageLabel, nullptr, -1);
  return banner;
}

bool ZRVNoticeBanner::isBanner(GtkWidget* widget) { return widget && bannerStateOf(widget); }

void ZRVNoticeBanner::giveKeysBack(GtkWidget* banner) {
  NoticeBannerState* state = banner ? bannerStateOf(banner) : nullptr;
  GtkRoot* root = banner ? gtk_widget_get_root(banner) : nullptr;
  if (!state || !root || !GTK_IS_WINDOW(root) || !bannerHoldsFocus(banner, gtk_root_get_focus(root))) return;
  // Where they came from, else the panel's first control (GTK would leave them with no control).
  state->cameFrom.restore(false);
  if (bannerHoldsFocus(banner, gtk_root_get_focus(root))) {
    gtk_root_set_focus(root, nullptr);
    gtk_widget_child_focus(GTK_WIDGET(root), GTK_DIR_TAB_FORWARD);
    if (bannerHoldsFocus(banner, gtk_root_get_focus(root))) gtk_root_set_focus(root, nullptr);
  }
}

std::vector<GtkWidget*> ZRVNoticeBanner::buttons(GtkWidget* banner) {
  NoticeBannerState* state = banner ? bannerStateOf(banner) : nullptr;
  return state ? state->buttons : std::vector<GtkWidget*>{};
}

void ZRVNoticeBanner::setPlace(GtkWidget* banner, std::size_t place, std::size_t count) {
  NoticeBannerState* state = banner ? bannerStateOf(banner) : nullptr;
  if (!state || !state->place) return;
  const bool shown = count > 1;
  const std::string text = shown ? std::to_string(place) + " of " + std::to_string(count) : std::string();
  gtk_label_set_text(GTK_LABEL(state->place), text.c_str());
  gtk_widget_set_visible(state->place, shown);
}

void ZRVNoticeBanner::setMessage(GtkWidget* banner, const std::string& message) {
  NoticeBannerState* state = banner ? bannerStateOf(banner) : nullptr;
  if (!state || !state->message) return;
  gtk_label_set_text(GTK_LABEL(state->message), ZRVNoticeText::fromMessage(message).shown().c_str());
  platform::interface::setWidgetFullText(state->message, message);
  g_object_set_data_full(G_OBJECT(banner), kToldMessageKey, new std::string(message),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  // As high as the new words need, for the width the banner has.
  if (GtkWidget* scroller = gtk_widget_get_ancestor(state->message, GTK_TYPE_SCROLLED_WINDOW))
    fitMessage(scroller, state->lineHeight);
}
