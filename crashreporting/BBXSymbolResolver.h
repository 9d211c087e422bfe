#pragma once

// Resolves return addresses of a crashed process to symbols of this process.
//
// The crashed process's images come from its "binary_images.bbxrecord": each line with a "load"
// object whose "base" and "size" are there and not null contributes that object ("path", "uuid",
// "base", "size"), kept sorted by ascending base. An address resolves when (in this order) it is
// not zero; it lies in a recorded image [base, base + size) (the first in base order); an image
// with the same "uuid" (GNU build-id) is loaded in this process; and dladdr finds the exported
// symbol holding the translated address (this image's base + address - recorded base). An address
// that is exactly a symbol's start is looked up again 2 bytes lower: a return address at a
// function's boundary belongs to the call at the end of the function before it. The frame then
// gets the symbol's name (as symbol and raw symbol), its offset into the symbol (when positive) and
// the image's file name.
//
// Failure: false (or null) for what does not resolve; an image record that yields nothing logs
// "[Blackbox:Crash:SymbolResolver] failed to read binary image file <path>" on the console.
//
// Threads: one thread at a time (the report operation that owns it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/runtime/object.h"

struct BBXStackFrame;

class BBXSymbolResolver : public platform::Object {
  ZORVEL_CLASS(BBXSymbolResolver, platform::Object)

 public:
  static std::shared_ptr<BBXSymbolResolver> make();

  // The recorded images, sorted by ascending "base".
  const std::vector<nlohmann::json>& binaryImages() const { return binaryImages_; }
  // Adds the images of a binary-image record; false for an empty path or a file without sections.
  [[nodiscard]] bool loadBinaryImagesFromFile(const std::string& path);
  // The recorded image whose range holds `pc`, or nullopt.
  std::optional<nlohmann::json> loadedBinaryImageForPC(std::uint64_t pc) const;
  // The image with build-id `uuid` loaded in this process, as {"base", "size", "path", "uuid"};
  // false when none is.
  [[nodiscard]] bool fillInImageDetails(nlohmann::json& details, const std::string& uuid) const;
  // Resolves the frame in place (symbol, raw symbol, offset, library); false when it does not resolve.
  [[nodiscard]] bool updateStackFrame(BBXStackFrame& frame) const;
  // A resolved frame for the address, or nullopt.
  std::optional<BBXStackFrame> frameForAddress(std::uint64_t address) const;

 private:
  BBXSymbolResolver() = default;

  std::vector<nlohmann::json> binaryImages_;
};
using BBXSymbolResolverPtr = std::shared_ptr<BBXSymbolResolver>;
