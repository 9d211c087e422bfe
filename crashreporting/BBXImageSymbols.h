#pragma once

// What an ELF image's file says about its addresses, for symbolication (BBXSymbolResolver.h):
// the function that holds an address, from the image's symbol table (local symbols included,
// which the dynamic linker's dladdr never sees), and the source file and line, from its DWARF line
// table (elfutils: libelf and libdw).
//
// Where it looks: the image's own file first; for what the file lacks (a stripped program has no
// symbol table and no DWARF), its separate debug file, found by build-id as the system's debuggers
// find it: "<folder>/.build-id/<first two hex digits>/<the other digits>.debug" under each given
// folder in turn (the system's is kBBXSystemDebugFolder). A file is used only when it is a regular
// file whose build-id is the image's: a debug file of another build would name the wrong lines.
//
// Addresses are the image's own (ELF virtual addresses, as in its program headers and tables),
// not load addresses: addressForOffset turns an offset from the image's lowest loaded address (the
// "base" a binary-image record holds) into one.
//
// Failure: open answers null for a file that is missing, not ELF, not a regular file or of another
// build-id; lookups answer nullopt for what the tables do not cover. Malformed tables yield
// nothing rather than a fault (libelf and libdw check what they read).
// Threads: one thread at a time (the symbol resolver that owns it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr char kBBXSystemDebugFolder[] = "/usr/lib/debug";

struct BBXImageSymbol {
  std::string name;     // as in the symbol table (mangled)
  std::uint64_t start;  // the symbol's address
};

struct BBXSourceLocation {
  std::string file;  // a full path: a name the line table gives relative to the compilation folder is joined to it
  std::uint32_t line;
};

class BBXImageSymbols {
 public:
  // The image at `path` whose build-id is `buildID` (lower-case hexadecimal), with its debug
  // file looked up under `debugFolders`; null when the file is not that image.
  static std::unique_ptr<BBXImageSymbols> open(const std::string& path, const std::string& buildID,
                                               const std::vector<std::string>& debugFolders);
  ~BBXImageSymbols();
  BBXImageSymbols(const BBXImageSymbols&) = delete;
  BBXImageSymbols& operator=(const BBXImageSymbols&) = delete;

  // The image's address `offset` bytes above its lowest loadable segment.
  std::uint64_t addressForOffset(std::uint64_t offset) const { return lowestLoadAddress_ + offset; }
  // The function or object symbol whose [start, start + size) holds `address`.
  std::optional<BBXImageSymbol> symbolForAddress(std::uint64_t address) const;
  // The line-table row that covers `address`.
  std::optional<BBXSourceLocation> sourceLocationForAddress(std::uint64_t address) const;
  // Whether a separate debug file was found and is used.
  bool usesDebugFile() const { return debugFile_ != nullptr; }

  struct File;

 private:
  BBXImageSymbols() = default;

  std::uint64_t lowestLoadAddress_ = 0;
  std::unique_ptr<File> image_;
  std::unique_ptr<File> debugFile_;
  // The symbols of the first file that has a symbol table, sorted by start.
  struct Symbol {
    std::uint64_t start, size;
    std::string name;
  };
  std::vector<Symbol> symbols_;
  const File* lines_ = nullptr;  // the first file with DWARF, or null
};
