#pragma once

// Which of GTK's renderers the program draws with. GTK's default is its GL renderer; on a display
// without hardware GL (no GPU, a virtual X server) that renderer runs on a software rasteriser
// (Mesa's llvmpipe), where it costs the panel several times the CPU and about 100 MB more memory
// than the cairo renderer for the same pictures (bench/panel_stars_bench). There the program asks
// for the cairo renderer, unless the user chose one (GSK_RENDERER set).
//
// Failure: none; a display that cannot be asked counts as one without hardware GL.
// Threads: the main thread, before GTK draws its first window (GTK reads GSK_RENDERER once).

#include <string>

// What the choice depends on.
struct ZRVRendererFacts {
  std::string chosen;        // GSK_RENDERER as the user set it ("" when unset)
  bool softwareForced;       // LIBGL_ALWAYS_SOFTWARE set (to anything but "0" or "")
  bool hardwareGLAvailable;  // the display offers direct rendering (X11: DRI3 or DRI2; Wayland: a render node)
};

// The renderer to ask for: "" to leave GTK's choice, else the renderer's name ("cairo").
std::string ZRVRendererFor(const ZRVRendererFacts& facts);

// The facts of this process's environment and display.
ZRVRendererFacts ZRVCurrentRendererFacts();

// Sets GSK_RENDERER as ZRVRendererFor says for this process; answers the renderer asked for ("" for
// GTK's choice).
std::string ZRVChooseRenderer();
