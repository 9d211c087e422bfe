// Layout files: the GtkBuilder files under ui/ of the interface's resources, one per screen,
// item or window, named like the controller that loads them (ui/ZRVReviewViewController.ui).
// Every widget a controller fills in code has the id of its outlet ("titleLabel"); the root of a
// view controller's file is "view" (the launch window's is "window").
//
// Failure: a layout file that is missing or does not build gives nullptr and the error.
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

// Makes the widget types of our own controls known to GtkBuilder (the types layout files name:
// ZRVHoverButton, ZRVHoverImageView, PellDatePicker, ZRVParticlesStarsImageView). Idempotent.
void ZRVRegisterControlTypes();

// The resource path of the layout file `name` ("ZRVReviewViewController").
std::string ZRVLayoutPath(std::string_view name);

// Builds the layout file `name` (registering the resources and control types first, and installing
// the style kit's style sheet on the default display, whose classes the files name). The caller
// owns the builder; on failure nullptr, and `error` (when given) describes why.
[[nodiscard]] GtkBuilder* ZRVLoadLayout(std::string_view name, GError** error = nullptr);

// Parents a popover to a widget that does not lay out popovers of its own: the popover is
// presented (sized and placed at its parent) on every frame while it is shown. The caller unparents
// it before the parent goes.
void ZRVAttachPopover(GtkWidget* popover, GtkWidget* parent);

// Points a popover at `target`, a widget inside the popover's parent (from which the popover
// hangs); leaves it as it was when the target lies elsewhere.
void ZRVPointPopoverAt(GtkWidget* popover, GtkWidget* target);

// Closes every shown popover under `root` (popovers are children of the widgets they hang from,
// and so are drop-down lists and menus). A window, or a widget holding a popover, that goes away
// while the popover is shown takes GTK's hold on the pointer with it and leaves the application
// deaf to clicks and keys: close its popovers first. Answers how many were shown.
int ZRVPopDownPopovers(GtkWidget* root);
