#include "crashreporting/BBXImageSymbols.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

struct BBXImageSymbols::File {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;  // null when the file has no DWARF

  ~File() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

namespace {

using File = BBXImageSymbols::File;

std::string hexString(const void* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<const unsigned char*>(bytes)[i];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

// The ELF file at `path` when it is a regular file whose build-id is `buildID`.
std::unique_ptr<File> openFile(const std::string& path, const std::string& buildID) {
  static std::once_flag versionSet;
  std::call_once(versionSet, [] { elf_version(EV_CURRENT); });
  auto file = std::make_unique<File>();
  // Opening a FIFO planted in a debug folder does not wait for a writer; the type is checked next.
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  if (file->fd < 0 || fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  // Read, not mapped: a file cut short while it is read must not fault this process.
  file->elf = elf_begin(file->fd, ELF_C_READ, nullptr);
  if (!file->elf || elf_kind(file->elf) != ELF_K_ELF) return nullptr;
  const void* id = nullptr;
  const ssize_t length = dwelf_elf_gnu_build_id(file->elf, &id);
  if (length <= 0 || hexString(id, static_cast<std::size_t>(length)) != buildID) return nullptr;
  file->dwarf = dwarf_begin_elf(file->elf, DWARF_C_READ, nullptr);
  return file;
}

Elf_Scn* sectionOfType(Elf* elf, GElf_Word type) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) && header.sh_type == type) return section;
  }
  return nullptr;
}

std::uint64_t lowestLoadAddress(Elf* elf) {
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return 0;
  std::uint64_t lowest = UINT64_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf, static_cast<int>(i), &header) && header.p_type == PT_LOAD && header.p_vaddr < lowest) {
      lowest = header.p_vaddr;
    }
  }
  return lowest == UINT64_MAX ? 0 : lowest;
}

}  // namespace

std::unique_ptr<BBXImageSymbols> BBXImageSymbols::open(const std::string& path, const std::string& buildID,
                                                       const std::vector<std::string>& debugFolders) {
  if (path.empty() || buildID.size() < 4) return nullptr;
  std::unique_ptr<File> image = openFile(path, buildID);
  if (!image) return nullptr;
  std::unique_ptr<BBXImageSymbols> symbols(new BBXImageSymbols());
  symbols->lowestLoadAddress_ = lowestLoadAddress(image->elf);
  Elf_Scn* table = sectionOfType(image->elf, SHT_SYMTAB);
  Elf* tableElf = image->elf;
  if (!table || !image->dwarf) {
    // Stripped of one or the other: the separate debug file has both.
    const std::string relative = "/.build-id/" + buildID.substr(0, 2) + "/" + buildID.substr(2) + ".debug";
    for (const std::string& folder : debugFolders) {
      if ((symbols->debugFile_ = openFile(folder + relative, buildID))) break;
    }
  }
  if (!table && symbols->debugFile_) {
    table = sectionOfType(symbols->debugFile_->elf, SHT_SYMTAB);
    tableElf = symbols->debugFile_->elf;
  }
  if (!table) {
    table = sectionOfType(image->elf, SHT_DYNSYM);
    tableElf = image->elf;
  }
  GElf_Shdr header;
  Elf_Data* data = table ? elf_getdata(table, nullptr) : nullptr;
  if (data && gelf_getshdr(table, &header) && header.sh_entsize > 0) {
    const std::size_t count = header.sh_size / header.sh_entsize;
    // Global names first among those that start at the same address: they are the ones callers use.
    std::vector<std::pair<bool, Symbol>> found;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (!gelf_getsym(data, static_cast<int>(i), &symbol)) break;
      const int type = GELF_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) continue;
      const char* name = elf_strptr(tableElf, header.sh_link, symbol.st_name);
      if (!name || !*name) continue;
      found.push_back({GELF_ST_BIND(symbol.st_info) == STB_LOCAL, Symbol{symbol.st_value, symbol.st_size, name}});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.second.start != b.second.start ? a.second.start < b.second.start : a.first < b.first;
    });
    symbols->symbols_.reserve(found.size());
    for (auto& entry : found) symbols->symbols_.push_back(std::move(entry.second));
  }
  symbols->image_ = std::move(image);
  if (symbols->image_->dwarf) {
    symbols->lines_ = symbols->image_.get();
  } else if (symbols->debugFile_ && symbols->debugFile_->dwarf) {
    symbols->lines_ = symbols->debugFile_.get();
  }
  return symbols;
}

BBXImageSymbols::~BBXImageSymbols() = default;

std::optional<BBXImageSymbol> BBXImageSymbols::symbolForAddress(std::uint64_t address) const {
  // The nearest symbol at or below the address that holds it (a few steps back, past the small
  // symbols a larger one may hold), then, of the names that start there, the first (a global one).
  constexpr int kMaximumSteps = 64;
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](std::uint64_t value, const Symbol& symbol) { return value < symbol.start; });
  const Symbol* best = nullptr;
  int steps = 0;
  for (auto it = after; it != symbols_.begin() && steps < kMaximumSteps; ++steps) {
    --it;
    if (best) {
      if (it->start != best->start) break;
      best = &*it;
    } else if (address - it->start < it->size) {
      best = &*it;
    }
  }
  if (!best) return std::nullopt;
  return BBXImageSymbol{best->name, best->start};
}

std::optional<BBXSourceLocation> BBXImageSymbols::sourceLocationForAddress(std::uint64_t address) const {
  if (!lines_ || !lines_->dwarf) return std::nullopt;
  Dwarf_Die unit;
  Dwarf_Die* found = dwarf_addrdie(lines_->dwarf, address, &unit);
  if (!found) {
    // Without address ranges (.debug_aranges) each unit says what it covers.
    Dwarf_CU* cu = nullptr;
    std::uint8_t unitType = 0;
    while (!found && dwarf_get_units(lines_->dwarf, cu, &cu, nullptr, &unitType, &unit, nullptr) == 0) {
      if (dwarf_haspc(&unit, address) > 0) found = &unit;
    }
  }
  if (!found) return std::nullopt;
  Dwarf_Line* line = dwarf_getsrc_die(found, address);
  int number = 0;
  const char* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
  if (!file || dwarf_lineno(line, &number) != 0 || number <= 0) return std::nullopt;
  std::filesystem::path path(file);
  if (path.is_relative()) {
    // Named relative to the folder the unit was compiled in.
    Dwarf_Attribute attribute;
    const char* folder = dwarf_formstring(dwarf_attr(found, DW_AT_comp_dir, &attribute));
    if (folder) path = (std::filesystem::path(folder) / path).lexically_normal();
  }
  return BBXSourceLocation{path.string(), static_cast<std::uint32_t>(number)};
}
