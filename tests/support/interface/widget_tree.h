#pragma once

// Looking at an interface in tests without comparing pixels: the widget tree's JSON dump
// (platform/interface/widget_tree.h) that tests assert on, and screenshots of a widget saved as
// PNG for a person to look at (artefacts, never compared).
//
// Threads: main thread only, like every GTK call.

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/interface/widget_tree.h"

namespace zorvel::test {

using platform::interface::widgetTree;

// The first node of the dump (depth first) whose "id" is `id`.
std::optional<nlohmann::json> findWidget(const nlohmann::json& tree, const std::string& id);

// A message dialog's text and secondary text as one: "text\nsecondary text" (either part empty
// when unset); empty for no dialog.
std::string messageDialogText(GtkWidget* dialog);

// A notice banner's title and message as one, "title\nmessage": the text of its descendant named
// "noticeTitleLabel" and its message as told (its object data kNoticeToldMessageKey, else the text
// of "noticeMessageLabel", which shows it with its paths after it), ZRVNoticeBanner.h; empty for no
// banner.
inline constexpr const char* kNoticeToldMessageKey = "zorvel-notice-told-message";
std::string noticeBannerText(GtkWidget* banner);

// Renders the widget with its window's renderer and saves it as `name`.png in the folder named
// by ZORVEL_TEST_ARTIFACTS (the current folder when unset). The widget must be mapped and laid
// out. Returns the file's path, or nullopt when nothing could be rendered or saved.
[[nodiscard]] std::optional<std::string> saveScreenshot(GtkWidget* widget, const std::string& name);

}  // namespace zorvel::test
