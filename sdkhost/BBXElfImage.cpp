/*
 * Gives this process's ELF identity and sections. BBXElfImageGetCurrent walks the loader's list of
 * loaded objects and keeps only the first. It reads that object's build-id from the PT_NOTE
 * segments already mapped in memory, through BBXElfBuildIDFromProgramHeaders and then
 * BBXElfBuildIDFromNotes. The path comes from /proc/self/exe and the architecture from the target
 * this code was compiled for. BBXElfFileSections instead reads the whole file and parses its
 * section header table, in 32- or 64-bit layout.
 */
#include "sdkhost/BBXElfImage.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Rounds up to a multiple of 4, the padding that follows a note's name and its descriptor: 5 gives
// 8, while 4 stays 4.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Carries the callback's result out of dl_iterate_phdr through its void* context; seen tells a
// visited object apart from an empty list.
struct Found {
  bool seen = false;
  BBXElfImage image;
};

int visitMain(struct dl_phdr_info* info, std::size_t, void* context) {
  auto* found = static_cast<Found*>(context);
  // The first object the loader lists is the main program.
  found->seen = true;
  found->image.loadBias = info->dlpi_addr;
  if (auto id = BBXElfBuildIDFromProgramHeaders(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum)) {
    found->image.buildID = std::move(*id);
  }
  // A nonzero return stops dl_iterate_phdr, so no object after the first is visited.
  return 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BBXElfBuildIDFromNotes(const std::uint8_t* notes, std::size_t size) {
  if (!notes) return std::nullopt;
  std::size_t at = 0;
  // Each note is a header, then the name padded to 4 bytes, then the descriptor padded to 4. at
  // never passes size, so this subtraction cannot wrap.
  while (size - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    // Copied out because the note bytes need not be aligned for the header type.
    std::memcpy(&note, notes + at, sizeof note);
    std::size_t nameAt = at + sizeof note;
    if (note.n_namesz > size - nameAt) return std::nullopt;
    std::size_t descAt = nameAt + align4(note.n_namesz);
    // Every size is checked against what remains before it is used, so a truncated note ends the
    // search with nullopt instead of reading past size.
    if (descAt > size || note.n_descsz > size - descAt) return std::nullopt;
    // The GNU owner name is "GNU" with its terminating NUL, 4 bytes.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + nameAt, "GNU", 4) == 0)
      return std::vector<std::uint8_t>(notes + descAt, notes + descAt + note.n_descsz);
    std::size_t next = descAt + align4(note.n_descsz);
    // With a 12-byte header, a 4-byte name and a 20-byte descriptor at 0, the name is at 12, the
    // descriptor at 16 and the next note at 36. A step that does not move forward or that runs
    // past the end stops the walk.
    if (next <= at || next > size) return std::nullopt;
    at = next;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> BBXElfBuildIDFromProgramHeaders(ElfW(Addr) loadBias,
                                                                         const ElfW(Phdr) * headers, ElfW(Half) count) {
  for (ElfW(Half) i = 0; i < count; ++i) {
    const ElfW(Phdr)& header = headers[i];
    if (header.p_type != PT_NOTE) continue;
    // p_vaddr is the address as linked, so adding the load bias gives where the segment lies in
    // this process; p_memsz bounds the read.
    auto id = BBXElfBuildIDFromNotes(reinterpret_cast<const std::uint8_t*>(loadBias + header.p_vaddr), header.p_memsz);
    if (id) return id;
  }
  return std::nullopt;
}

std::string BBXElfArchitectureName(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "arm64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "armv7";
    default:
      return "unknown";
  }
}

std::optional<BBXElfImage> BBXElfImageGetCurrent() {
  Found found;
  dl_iterate_phdr(visitMain, &found);
  if (!found.seen) return std::nullopt;
  char path[4096];
  // readlink writes no terminating NUL, so only length bytes are taken; when it fails, path stays
  // empty.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) found.image.path.assign(path, static_cast<std::size_t>(length));
  // The compile target is mapped through the same names as e_machine; any other target passes
  // EM_NONE and so gets "unknown".
  found.image.architectureName = BBXElfArchitectureName(
#if defined(__x86_64__)
      EM_X86_64
#elif defined(__aarch64__)
      EM_AARCH64
#elif defined(__i386__)
      EM_386
#elif defined(__arm__)
      EM_ARM
#else
      EM_NONE
#endif
  );
  return found.image;
}

namespace {

// Ehdr and Shdr pick the 32- or 64-bit layout. A mismatched entry size, or a table that does not
// fit in the file, gives an empty list.
template <class Ehdr, class Shdr>
std::vector<BBXElfSection> sectionsOf(const std::string& bytes) {
  std::vector<BBXElfSection> sections;
  if (bytes.size() < sizeof(Ehdr)) return sections;
  Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_shentsize != sizeof(Shdr) || header.e_shoff > bytes.size()) return sections;
  // Dividing the remaining bytes by the entry size avoids multiplying e_shnum and so cannot
  // overflow.
  if (header.e_shnum > (bytes.size() - header.e_shoff) / sizeof(Shdr)) return sections;
  std::vector<Shdr> table(header.e_shnum);
  if (!table.empty()) std::memcpy(table.data(), bytes.data() + header.e_shoff, table.size() * sizeof(Shdr));
  // An out-of-range string-table index still lists every section, each with an empty name.
  const Shdr* names = header.e_shstrndx < table.size() ? &table[header.e_shstrndx] : nullptr;
  for (const Shdr& entry : table) {
    BBXElfSection section;
    section.address = entry.sh_addr;
    section.size = entry.sh_size;
    section.offset = entry.sh_offset;
    // A name is read only when its start lies inside both the string table and the file. strnlen
    // is capped by whichever ends first, so an unterminated name stops at that boundary.
    if (names && names->sh_offset <= bytes.size() && entry.sh_name < names->sh_size &&
        names->sh_offset + entry.sh_name < bytes.size()) {
      const char* start = bytes.data() + names->sh_offset + entry.sh_name;
      std::size_t limit =
          std::min<std::size_t>(bytes.size() - (names->sh_offset + entry.sh_name), names->sh_size - entry.sh_name);
      section.name.assign(start, strnlen(start, limit));
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace

std::vector<BBXElfSection> BBXElfFileSections(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The magic bytes are checked first, then the class byte picks the layout.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {};
  if (bytes[EI_CLASS] == ELFCLASS64) return sectionsOf<Elf64_Ehdr, Elf64_Shdr>(bytes);
  if (bytes[EI_CLASS] == ELFCLASS32) return sectionsOf<Elf32_Ehdr, Elf32_Shdr>(bytes);
  return {};
}
