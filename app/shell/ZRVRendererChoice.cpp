#include "app/shell/ZRVRendererChoice.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

// Xlib last: its macros (Bool, Status...) clash with names of ours.
#include <X11/Xlib.h>

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::string_view(value) != "0";
}

// An X display whose server offers direct rendering by a GPU (DRI3 or DRI2); Xvfb offers neither.
bool xDisplayHasDirectRendering(const char* name) {
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                      XQueryExtension(display, "DRI2", &opcode, &event, &error);
  XCloseDisplay(display);
  return direct;
}

// A GPU's render node, which a Wayland compositor's clients render through.
bool hasRenderNode() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace

std::string ZRVRendererFor(const ZRVRendererFacts& facts) {
  if (!facts.chosen.empty()) return "";
  if (facts.softwareForced || !facts.hardwareGLAvailable) return "cairo";
  return "";
}

ZRVRendererFacts ZRVCurrentRendererFacts() {
  ZRVRendererFacts facts{};
  if (const char* chosen = std::getenv("GSK_RENDERER")) facts.chosen = chosen;
  facts.softwareForced = isSet("LIBGL_ALWAYS_SOFTWARE");
  const char* backend = std::getenv("GDK_BACKEND");
  const bool x11 = backend ? std::string_view(backend).find("x11") == 0 : !isSet("WAYLAND_DISPLAY");
  if (x11 && isSet("DISPLAY"))
    facts.hardwareGLAvailable = xDisplayHasDirectRendering(std::getenv("DISPLAY"));
  else
    facts.hardwareGLAvailable = hasRenderNode();
  return facts;
}

std::string ZRVChooseRenderer() {
  const std::string renderer = ZRVRendererFor(ZRVCurrentRendererFacts());
  if (!renderer.empty()) g_setenv("GSK_RENDERER", renderer.c_str(), FALSE);
  return renderer;
}
