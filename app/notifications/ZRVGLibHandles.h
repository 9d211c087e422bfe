#pragma once

// Owning handles for the GLib values the notification transport and the session timers keep: a
// GError freed with g_error_free, a GVariant released with g_variant_unref. Any thread.

#include <gio/gio.h>

#include <memory>

struct ZRVGErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ZRVGErrorPtr = std::unique_ptr<GError, ZRVGErrorDeleter>;

struct ZRVGVariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ZRVGVariantPtr = std::unique_ptr<GVariant, ZRVGVariantDeleter>;
