#pragma once

// Resolves addresses of a crashed process to symbols, source files and lines of this process.
//
// The crashed process's images come from its "binary_images.bbxrecord": each line with a "load"
// object whose "base" and "size" are there and not null contributes that object ("path", "uuid",
// "base", "size"), kept sorted by ascending base. An address resolves when (in this order) it is
// not zero; it lies in a recorded image [base, base + size) (the first in base order); and an
// image with the same "uuid" (GNU build-id) is loaded in this process. The address is translated
// into that image (this image's base + address - recorded base) and looked up:
// - a return address (every frame of a stack but the first, see BBXSymbolication.h) is looked up
//   at address - 1: it follows a call, which may be its function's last instruction (a call to a
//   function that never returns, such as abort, ends its caller), so the address itself can be the
//   next function's first byte; a precise address (the first frame) is looked up as it is;
// - the symbol: the exported one that dladdr finds, else the image's own symbol table, which also
//   holds local (static) functions, read from the image's file or, for a stripped image, from its
//   separate debug file found by build-id under the resolver's debug folders (BBXImageSymbols.h);
// - the source file and line: the DWARF line table of the image's file or of that debug file.
// The frame gets the symbol's name (as symbol and raw symbol), its offset (the address, not the
// looked-up one, minus the symbol's start, when positive), the file and line when known, and the
// image's file name as library.
//
// Failure: false (or null) for what does not resolve; an image record that yields nothing logs
// "[Blackbox:Crash:SymbolResolver] failed to read binary image file <path>" on the console.
//
// Threads: one thread at a time (the report operation that owns it); the image files it opened
// stay open, one per build-id, until it is destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXImageSymbols.h"
#include "nlohmann/json.hpp"
#include "platform/runtime/object.h"

struct BBXStackFrame;

class BBXSymbolResolver : public platform::Object {
  ZORVEL_CLASS(BBXSymbolResolver, platform::Object)

 public:
  // Debug files are looked up under `debugFolders`, in order (the system's folder by default).
  static std::shared_ptr<BBXSymbolResolver> make(std::vector<std::string> debugFolders = std::vector<std::string>{
                                                     kBBXSystemDebugFolder});

  // The recorded images, sorted by ascending "base".
  const std::vector<nlohmann::json>& binaryImages() const { return binaryImages_; }
  // Adds the images of a binary-image record; false for an empty path or a file without sections.
  [[nodiscard]] bool loadBinaryImagesFromFile(const std::string& path);
  // The recorded image whose range holds `pc`, or nullopt.
  std::optional<nlohmann::json> loadedBinaryImageForPC(std::uint64_t pc) const;
  // The image with build-id `uuid` loaded in this process, as {"base", "size", "path", "uuid"};
  // false when none is.
  [[nodiscard]] bool fillInImageDetails(nlohmann::json& details, const std::string& uuid) const;
  // Resolves the frame in place (symbol, raw symbol, offset, file, line, library); false when it
  // does not resolve. `isReturnAddress`: looked up at address - 1 (see the banner).
  [[nodiscard]] bool updateStackFrame(BBXStackFrame& frame, bool isReturnAddress = true) const;
  // A resolved frame for the address, or nullopt.
  std::optional<BBXStackFrame> frameForAddress(std::uint64_t address, bool isReturnAddress = true) const;
  // Whether the recorded address is the first byte of the C library's signal return trampoline
  // (the code a signal handler returns into): the frame above it was interrupted, not calling, so
  // its address is precise.
  bool isSignalTrampoline(std::uint64_t address) const;

 private:
  BBXSymbolResolver() = default;

  // The recorded image holding `address` and the same image loaded here, or false.
  bool localImageFor(std::uint64_t address, nlohmann::json& recorded, nlohmann::json& local) const;
  // The opened file of the image with build-id `uuid` at `path`, or null (remembered either way).
  const BBXImageSymbols* imageSymbols(const std::string& uuid, const std::string& path) const;

  std::vector<nlohmann::json> binaryImages_;
  std::vector<std::string> debugFolders_;
  mutable std::map<std::string, std::unique_ptr<BBXImageSymbols>> imageSymbols_;  // by build-id
};
using BBXSymbolResolverPtr = std::shared_ptr<BBXSymbolResolver>;
