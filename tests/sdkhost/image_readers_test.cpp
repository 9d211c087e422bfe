/*
 * Builds Mach-O images byte by byte in memory and checks the image readers against them. Writer
 * emits words in a chosen byte order. thinImage lays out a header followed by UUID,
 * version-minimum, dylib and segment commands, and fatImage places thin images at given offsets
 * behind a big-endian fat table. Other tests damage those bytes to check that walks stay inside
 * the buffer. The dSYM tests write the same bytes into a bundle under a temporary directory. The
 * last tests read the ELF image of the running process, compare its build ID with what readelf
 * prints, and parse hand-made note bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "sdkhost/BBXElfImage.h"
#include "sdkhost/BBXMachO.h"
#include "sdkhost/BBXdSYM.h"
#include "sdkhost/HBRApplicationIdentiferModel.h"
#include "sdkhost/HBRHost.h"
#include "support/temp_dir.h"

using zorvel::test::TempDir;

namespace {

// The CPU types used both to build headers and to check the architecture names the reader reports.
constexpr std::int32_t kX86_64 = 0x01000007, kI386 = 7, kArm64 = 0x0100000c, kArm = 12;

// Writes words in the image's byte order.
struct Writer {
  explicit Writer(bool bigEndian) : big(bigEndian) {}
  bool big = false;
  std::vector<std::uint8_t> out;
  void u32(std::uint32_t v) {
    // Big-endian writes the most significant byte first: 0x01020304 gives 01 02 03 04, and
    // little-endian gives 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big ? 56 - 8 * i : 8 * i)));
  }
  void name(const std::string& text) {
    // A fixed 16-byte name field: shorter text is zero-padded, and longer text is cut at 16 bytes.
    for (std::size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  }
  void bytes(const std::vector<std::uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }
};

// Tests fill this by position (is64, big, cputype, cpusubtype, uuid, uuidSeed, versionMin), so the
// field order matters.
struct ImageSpec {
  bool is64 = true;
  bool big = false;
  std::int32_t cputype = kX86_64;
  std::int32_t cpusubtype = 3;
  bool uuid = true;
  // The UUID bytes are seed, seed+1, …, seed+15.
  std::uint8_t uuidSeed = 0x10;
  bool versionMin = true;
};

// Matches the default uuidSeed, for images built from a default spec.
const std::uint8_t kFirstUUIDByte = 0x10;

// A thin image: UUID, version-minimum, a linked library and a __TEXT segment with __text and
// __eh_frame, then padding to 0x300 bytes.
std::vector<std::uint8_t> thinImage(const ImageSpec& spec) {
  // Each command is built in a Writer of its own, so its size is known before the header's total
  // is written.
  std::vector<Writer> commands;
  if (spec.uuid) {
    Writer c{spec.big};
    c.u32(kBBXLoadCommandUUID);
    // 24 = the command and size words (8 bytes) plus the 16 UUID bytes.
    c.u32(24);
    for (int i = 0; i < 16; ++i) c.out.push_back(static_cast<std::uint8_t>(spec.uuidSeed + i));
    commands.push_back(c);
  }
  if (spec.versionMin) {
    Writer c{spec.big};
    c.u32(kBBXLoadCommandVersionMinMacOS);
    // 16 = the command and size words plus two version words.
    c.u32(16);
    c.u32(0x000a0900);  // 10.9.0
    c.u32(0x000a0c01);  // 10.12.1
    commands.push_back(c);
  }
  {
    Writer c{spec.big};
    std::string name = "/usr/lib/libSystem.B.dylib";
    c.u32(kBBXLoadCommandLoadDylib);
    // 52 = a 24-byte fixed part plus 28 bytes for the 26-character path, its terminator and one
    // byte of padding.
    c.u32(24 + 28);
    // The path begins 24 bytes into the command, right after the fixed words.
    c.u32(24);
    c.u32(2);
    c.u32(0x10000);
    c.u32(0x10000);
    for (char ch : name) c.out.push_back(static_cast<std::uint8_t>(ch));
    // Zero-fills after the path, which also supplies its terminator.
    c.out.resize(24 + 28, 0);
    commands.push_back(c);
  }
  {
    Writer c{spec.big};
    c.u32(spec.is64 ? kBBXLoadCommandSegment64 : kBBXLoadCommandSegment);
    // The segment header plus two section records: 72 + 160 = 232 bytes for 64-bit, 56 + 136 = 192
    // bytes for 32-bit.
    c.u32(spec.is64 ? 72 + 2 * 80 : 56 + 2 * 68);
    c.name("__TEXT");
    if (spec.is64) {
      c.u64(0x100000000);
      c.u64(0x4000);
      c.u64(0);
      c.u64(0x4000);
    } else {
      c.u32(0x1000);
      c.u32(0x4000);
      c.u32(0);
      c.u32(0x4000);
    }
    c.u32(5);
    c.u32(5);
    // Two sections, matching the two section() calls below.
    c.u32(2);
    c.u32(0);
    auto section = [&](const std::string& name, std::uint64_t address, std::uint64_t size, std::uint32_t offset) {
      c.name(name);
      c.name("__TEXT");
      if (spec.is64) {
        c.u64(address);
        c.u64(size);
      } else {
        // The 32-bit form keeps only the low word, so 0x100000200 becomes 0x200; the test masks
        // addresses to compare both forms.
        c.u32(static_cast<std::uint32_t>(address));
        c.u32(static_cast<std::uint32_t>(size));
      }
      c.u32(offset);
      // Offset plus 7 words is 32 bytes, so a 64-bit record is 16+16+16+32 = 80; offset plus 6
      // words is 28 bytes, so a 32-bit one is 16+16+8+28 = 68.
      for (int i = 0; i < (spec.is64 ? 7 : 6); ++i) c.u32(0);
    };
    // __text spans file offsets 0x200–0x27f and ends where __eh_frame begins at 0x280.
    section("__text", 0x100000200, 0x80, 0x200);
    section("__eh_frame", 0x100000280, 0x40, 0x280);
    commands.push_back(c);
  }
  Writer image{spec.big};
  image.u32(spec.is64 ? kBBXMachOMagic64 : kBBXMachOMagic32);
  image.u32(static_cast<std::uint32_t>(spec.cputype));
  image.u32(static_cast<std::uint32_t>(spec.cpusubtype));
  image.u32(2);
  image.u32(static_cast<std::uint32_t>(commands.size()));
  std::uint32_t total = 0;
  // The header's size-of-commands is the sum of the command buffers built above.
  for (const auto& c : commands) total += static_cast<std::uint32_t>(c.out.size());
  image.u32(total);
  image.u32(0);
  // Only the 64-bit header has this extra word, making 32 bytes against 28; the damage offsets 16
  // and 36 below assume the 64-bit layout.
  if (spec.is64) image.u32(0);
  for (const auto& c : commands) image.bytes(c.out);
  // Padded to 0x300, the slice size each fat entry declares.
  image.out.resize(0x300, 0);
  return image.out;
}

// A fat file: header and entries big-endian (or the magic alone stored in the other order).
std::vector<std::uint8_t> fatImage(const std::vector<std::pair<ImageSpec, std::uint32_t>>& slices,
                                   bool littleEndianMagic = false) {
  Writer fat{true};
  if (littleEndianMagic) {
    // The magic's bytes alone go in little-endian order, while the count and the entries stay
    // big-endian.
    Writer m{false};
    m.u32(kBBXMachOFatMagic);
    fat.bytes(m.out);
  } else {
    fat.u32(kBBXMachOFatMagic);
  }
  fat.u32(static_cast<std::uint32_t>(slices.size()));
  for (const auto& [spec, offset] : slices) {
    fat.u32(static_cast<std::uint32_t>(spec.cputype));
    fat.u32(static_cast<std::uint32_t>(spec.cpusubtype));
    fat.u32(offset);
    fat.u32(0x300);
    fat.u32(12);
  }
  for (const auto& [spec, offset] : slices) {
    // Zero-fills up to the slice's offset; offsets must rise and lie past the table, or resize
    // would cut earlier bytes.
    fat.out.resize(offset, 0);
    fat.bytes(thinImage(spec));
  }
  return fat.out;
}

// Builds the same 16 bytes as thinImage and formats them with the reader's own function, so both
// sides use one format.
std::string expectedUUID(std::uint8_t seed) {
  std::array<std::uint8_t, 16> bytes;
  for (int i = 0; i < 16; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + i);
  return BBXMachONormalizeUUID(bytes);
}

}  // namespace

TEST(BBXMachO, ThinImagesInEitherByteOrderAnswerTheSame) {
  struct Case {
    const char* label;
    ImageSpec spec;
    const char* architecture;
  };
  const Case cases[] = {
      {"64-bit little-endian", {true, false, kX86_64, 3}, "x86_64"},
      {"64-bit big-endian", {true, true, kX86_64, 3}, "x86_64"},
      {"32-bit little-endian", {false, false, kI386, 3}, "i386"},
      {"32-bit big-endian", {false, true, kI386, 3}, "i386"},
      {"arm64", {true, false, kArm64, 0}, "arm64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = thinImage(c.spec);
    // A thin image is a single slice that begins at the buffer itself.
    auto slices = BBXMachOSlicesAtAddress(bytes.data(), bytes.size());
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].startAddress, bytes.data());
    EXPECT_EQ(slices[0].cputype, c.spec.cputype);
    EXPECT_EQ(slices[0].cpusubtype, c.spec.cpusubtype);
    EXPECT_EQ(BBXMachOSliceIs64Bit(slices[0]), c.spec.is64);
    auto info = BBXMachOSliceInfoFor(slices[0]);
    EXPECT_EQ(info.architectureName, c.architecture);
    EXPECT_EQ(info.uuid, expectedUUID(kFirstUUIDByte));
    EXPECT_EQ(info.minimumOSVersion, (BBXMachOVersion{10, 9, 0}));
    EXPECT_EQ(info.linkedSDKVersion, (BBXMachOVersion{10, 12, 1}));
    EXPECT_EQ(info.linkedDylibs, std::vector<std::string>{"/usr/lib/libSystem.B.dylib"});

    BBXMachOSection section;
    ASSERT_TRUE(BBXMachOSliceGetSectionByName(slices[0], "__TEXT", "__eh_frame", &section));
    EXPECT_EQ(section.size, 0x40u);
    EXPECT_EQ(section.offset, 0x280u);
    // Masked so the truncated 32-bit address and the 64-bit one compare alike.
    EXPECT_EQ(section.address & 0xffffffff, 0x00000280u);
    const std::uint8_t* address = nullptr;
    ASSERT_TRUE(BBXMachOSliceGetSectionAddress(slices[0], "__TEXT", "__text", &address));
    // The section's address in memory is the slice start plus its file offset of 0x200.
    EXPECT_EQ(address, bytes.data() + 0x200);
    EXPECT_FALSE(BBXMachOSliceGetSectionByName(slices[0], "__TEXT", "__unwind_info", &section));
    EXPECT_FALSE(BBXMachOSliceGetSectionByName(slices[0], "__DATA", "__text", &section));

    std::vector<BBXMachOSegment> segments;
    BBXMachOSlice slice = slices[0];
    slice.cputype = 0;  // the walk fills the architecture in
    ASSERT_TRUE(BBXMachOSliceEnumerateLoadCommands(slice, [&](const BBXMachOLoadCommand& command) {
      BBXMachOSegment segment = BBXMachOGetSegmentInfo(command);
      // Of the four commands, only the segment yields a nonzero size, as the count of one below
      // requires.
      if (segment.size) segments.push_back(segment);
    }));
    EXPECT_EQ(slice.cputype, c.spec.cputype);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_STREQ(segments[0].name.data(), "__TEXT");
    EXPECT_EQ(segments[0].size, 0x4000u);
  }
}

TEST(BBXMachO, FatHeadersGiveOneSlicePerEntryInFileOrder) {
  // Different seeds keep the two slices' UUIDs apart.
  ImageSpec x86{true, false, kX86_64, 3, true, 0x50};
  ImageSpec i386{false, false, kI386, 3, true, 0x10};
  for (bool littleMagic : {false, true}) {
    SCOPED_TRACE(littleMagic ? "magic stored little-endian" : "magic big-endian");
    // The table takes 8 + 2 * 20 = 48 bytes, well before the first slice at 0x1000.
    auto bytes = fatImage({{x86, 0x1000}, {i386, 0x2000}}, littleMagic);
    auto slices = BBXMachOSlicesAtAddress(bytes.data(), bytes.size());
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].startAddress, bytes.data() + 0x1000);
    EXPECT_EQ(slices[0].cputype, kX86_64);
    EXPECT_EQ(slices[1].startAddress, bytes.data() + 0x2000);
    EXPECT_EQ(BBXMachOSliceInfoFor(slices[1]).uuid, expectedUUID(0x10));
  }
  // Through a file: the instance identifier joins the UUIDs in the order i386, x86_64.
  TempDir dir;
  auto path = dir.path() / "universal";
  auto bytes = fatImage({{x86, 0x1000}, {i386, 0x2000}});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto binary = BBXMachOBinary::MachOBinaryWithPath(path);
  ASSERT_TRUE(binary);
  std::vector<std::string> order;
  binary->enumerateUUIDs([&](const std::string&, const std::string& architecture) { order.push_back(architecture); });
  // The UUIDs are enumerated in file order, x86_64 before i386.
  EXPECT_EQ(order, (std::vector<std::string>{"x86_64", "i386"}));
  EXPECT_EQ(binary->instanceIdentifier(), BBXMachOBinary::hashString(expectedUUID(0x10) + expectedUUID(0x50)));
  ASSERT_TRUE(binary->sliceForArchitecture("i386"));
  EXPECT_FALSE(binary->sliceForArchitecture("arm64"));
}

TEST(BBXMachO, UnknownShortAndDamagedImagesStayInsideTheirBytes) {
  // Bytes with no recognised magic still yield one slice, with cputype 0; walking its commands
  // fails and visits nothing.
  std::vector<std::uint8_t> unknown(64, 0x42);
  auto slices = BBXMachOSlicesAtAddress(unknown.data(), unknown.size());
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].cputype, 0);
  EXPECT_EQ(slices[0].cpusubtype, 0);
  BBXMachOSlice slice = slices[0];
  int calls = 0;
  EXPECT_FALSE(BBXMachOSliceEnumerateLoadCommands(slice, [&](const BBXMachOLoadCommand&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(BBXMachOSlicesAtAddress(nullptr, 0).empty());

  struct Case {
    const char* label;
    std::size_t at;  // where a word is overwritten
    std::uint32_t value;
    int commands;  // commands still walked
  };
  // Offset 16 is the command count; 32 + 4 is the first command's size word, right after the
  // 32-byte 64-bit header.
  const Case cases[] = {
      {"command count far too large", 16, 0xffffffff, 4},
      {"first command of size zero", 32 + 4, 0, 0},
      {"first command larger than the image", 32 + 4, 0x100000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = thinImage({});
    // Writes the word in this machine's byte order into the little-endian default image.
    std::memcpy(bytes.data() + c.at, &c.value, 4);
    BBXMachOSlice thin{bytes.data(), bytes.size(), 0, 0};
    int seen = 0;
    // These damages still let the walk succeed; they only limit how many commands it visits.
    EXPECT_TRUE(BBXMachOSliceEnumerateLoadCommands(thin, [&](const BBXMachOLoadCommand&) { ++seen; }));
    EXPECT_EQ(seen, c.commands);
  }
  // A fat header that promises more entries than there are bytes.
  auto fat = fatImage({{ImageSpec{}, 0x1000}});
  // The big-endian entry count goes from 00 00 00 01 to 00 00 ff ff, that is 65535.
  fat[6] = 0xff;
  fat[7] = 0xff;
  auto many = BBXMachOSlicesAtAddress(fat.data(), fat.size());
  // The file is 0x1000 + 0x300 = 4864 bytes, so at most (4864 - 8) / 20 = 242 entries fit.
  EXPECT_LE(many.size(), (fat.size() - 8) / 20);  // only entries that are there, pointing inside
  for (const auto& slice : many) EXPECT_LE(slice.startAddress + slice.size, fat.data() + fat.size());
  // 20 bytes is the 8-byte header plus 12 bytes of a 20-byte entry.
  fat.resize(20);  // the one entry cut short
  EXPECT_TRUE(BBXMachOSlicesAtAddress(fat.data(), fat.size()).empty());
}

TEST(BBXMachO, SliceWithoutUUIDOrVersionsAndArchitectureNames) {
  // A 64-bit x86_64 image without the UUID and version-minimum commands.
  auto bytes = thinImage({true, false, kX86_64, 3, false, 0, false});
  auto info = BBXMachOSliceInfoFor(BBXMachOSlicesAtAddress(bytes.data(), bytes.size()).at(0));
  EXPECT_FALSE(info.uuid);
  EXPECT_EQ(info.minimumOSVersion, BBXMachOVersion{});
  // A zeroed version formats as "0.0.0", while a null pointer gives no string at all.
  EXPECT_EQ(BBXMachOFormatVersion(&info.linkedSDKVersion), "0.0.0");
  EXPECT_FALSE(BBXMachOFormatVersion(nullptr));

  struct Case {
    std::int32_t type, subtype;
    const char* name;
  };
  const Case cases[] = {{kArm64, 0, "arm64"},   {kArm, 11, "armv7s"}, {kArm, 12, "armv7k"}, {kArm, 9, "armv7"},
                        {kX86_64, 3, "x86_64"}, {kI386, 3, "i386"},   {99, 1, "unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(BBXMachOSliceGetArchitectureName({nullptr, 0, c.type, c.subtype}), c.name) << c.name;
}

namespace {

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // Creates the parent folders first, so any nested bundle path can be written.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The version values match those the dSYM test expects, 124 and 3.8.6.
std::string infoPlist(const std::string& identifier) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         "<key>CFBundleIdentifier</key><string>" +
         identifier +
         "</string><key>CFBundleVersion</key><string>124</string>"
         "<key>CFBundleShortVersionString</key><string>3.8.6</string></dict></plist>";
}

}  // namespace

// A dSYM bundle the test makes: its identifier (without the tools' prefix), versions and the
// first entry of its DWARF folder as a Mach-O binary.
TEST(BBXdSYM, ReadsTheBundleAndItsFirstDWARFEntry) {
  struct Case {
    const char* label;
    std::string identifier;
    std::optional<std::string> expected;
  };
  // The tools' prefix is stripped; an identifier without it is kept whole; the prefix alone leaves
  // an empty string, not an absent one.
  const Case cases[] = {
      {"made by the tools", "com.apple.xcode.dsym.org.zorvel.app", "org.zorvel.app"},
      {"without the tools' prefix", "org.zorvel.app", "org.zorvel.app"},
      {"the prefix alone", "com.apple.xcode.dsym.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto bundle = dir.path() / "App.dSYM";
    const auto dwarf = bundle / "Contents" / "Resources" / "DWARF";
    ImageSpec x86{true, false, kX86_64, 3, true, 0x50};
    ImageSpec i386{false, false, kI386, 3, true, 0x10};
    writeBytes(dwarf / "App", fatImage({{x86, 0x1000}, {i386, 0x2000}}));
    writeBytes(dwarf / "Zzz", {1, 2, 3});  // later by name: not the binary
    // '.' sorts before 'A', yet the binary read is App, so this dot entry is passed over.
    writeBytes(dwarf / ".hidden", {});
    std::ofstream(bundle / "Contents" / "Info.plist") << infoPlist(c.identifier);
    auto dSYM = BBXdSYM::dSYMWithPath(bundle);
    ASSERT_TRUE(dSYM);
    EXPECT_EQ(dSYM->bundleIdentifier(), c.expected);
    EXPECT_EQ(dSYM->bundleVersion(), "124");
    EXPECT_EQ(dSYM->shortBundleVersion(), "3.8.6");
    EXPECT_FALSE(dSYM->executablePath());
    EXPECT_EQ(dSYM->binary()->path(), dwarf / "App");
    std::vector<std::pair<std::string, std::string>> uuids;
    dSYM->enumerateUUIDs(
        [&](const std::string& uuid, const std::string& architecture) { uuids.emplace_back(uuid, architecture); });
    // Each UUID comes with its architecture, in the fat file's order.
    EXPECT_EQ(uuids, (std::vector<std::pair<std::string, std::string>>{{expectedUUID(0x50), "x86_64"},
                                                                       {expectedUUID(0x10), "i386"}}));
  }
}

TEST(BBXdSYM, RefusesWhatIsNoDebugSymbolBundle) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path& bundle)> make;
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"a file",
       [](const std::filesystem::path& bundle) {
         writeBytes(bundle, {1, 2, 3});
       }},
      {"no DWARF folder",
       [](const std::filesystem::path& bundle) { std::filesystem::create_directories(bundle / "Contents"); }},
      {"DWARF is a file",
       [](const std::filesystem::path& bundle) { writeBytes(bundle / "Contents" / "Resources" / "DWARF", {1}); }},
      {"an empty DWARF folder",
       [](const std::filesystem::path& bundle) {
         std::filesystem::create_directories(bundle / "Contents" / "Resources" / "DWARF");
       }},
      {"a first entry too short to map",
       [](const std::filesystem::path& bundle) {
         writeBytes(bundle / "Contents" / "Resources" / "DWARF" / "App", {1, 2, 3});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto bundle = dir.path() / "App.dSYM";
    c.make(bundle);
    // Every one of these layouts yields no bundle.
    EXPECT_FALSE(BBXdSYM::dSYMWithPath(bundle));
  }
  // Without an information list the binary still reads; the bundle's values are absent.
  TempDir dir;
  const auto bundle = dir.path() / "Bare.dSYM";
  writeBytes(bundle / "Contents" / "Resources" / "DWARF" / "Bare", thinImage({}));
  auto dSYM = BBXdSYM::dSYMWithPath(bundle);
  ASSERT_TRUE(dSYM);
  // Absent here, unlike the empty identifier that an information list holding only the prefix
  // gives.
  EXPECT_FALSE(dSYM->bundleIdentifier());
  EXPECT_FALSE(dSYM->bundleVersion());
  EXPECT_EQ(dSYM->binary()->slices().size(), 1u);
}

TEST(BBXCodeMapping, HoldsItsURLAndTheSourceItIsGiven) {
  auto mapping = BBXCodeMapping::mappingWithURL("file:///opt/zorvel/maps/app.map");
  EXPECT_EQ(mapping->URL(), "file:///opt/zorvel/maps/app.map");
  // A new mapping has source 0 and no source name until one is set.
  EXPECT_EQ(mapping->source(), 0);
  EXPECT_FALSE(mapping->sourceName());
  mapping->setSource(3);
  EXPECT_EQ(mapping->source(), 3);
}

TEST(BBXMachO, OnlyRegularFilesOfSixteenBytesOpen) {
  TempDir dir;
  std::ofstream(dir.path() / "short", std::ios::binary) << std::string(15, 'x');
  std::ofstream(dir.path() / "enough", std::ios::binary) << std::string(16, 'x');
  // 15 bytes is one short of the 16-byte minimum; a directory and a missing path are refused as
  // well.
  EXPECT_FALSE(BBXMachOBinary::MachOBinaryWithPath(dir.path() / "short"));
  EXPECT_FALSE(BBXMachOBinary::MachOBinaryWithPath(dir.path()));
  EXPECT_FALSE(BBXMachOBinary::MachOBinaryWithPath(dir.path() / "missing"));
  auto enough = BBXMachOBinary::MachOBinaryWithPath(dir.path() / "enough");
  ASSERT_TRUE(enough);
  ASSERT_EQ(enough->slices().size(), 1u);
  // Sixteen bytes with no known magic give one slice named "unknown".
  EXPECT_EQ(enough->slices()[0].architectureName, "unknown");
}

// --- The ELF images this process runs ------------------------------------------------------------

namespace {

std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

}  // namespace

TEST(BBXElfImage, BuildIDReadFromMemoryIsTheOneTheToolsPrint) {
  auto image = BBXElfImageGetCurrent();
  ASSERT_TRUE(image);
  ASSERT_FALSE(image->path.empty());
  std::string notes = commandOutput("readelf -n '" + image->path + "'");
  auto at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  // Takes the text after the 10-character "Build ID: " label, up to the end of that line.
  std::string printed = notes.substr(at + 10, notes.find('\n', at) - at - 10);
  std::string read = HBRHexStringFromData(platform::Bytes(image->buildID.begin(), image->buildID.end()));
  EXPECT_EQ(read, printed);
#if defined(__x86_64__)
  EXPECT_EQ(image->architectureName, "x86_64");
#endif
  // The identity names the slice by architecture with the build-id standing for its UUID.
  auto model = HBRApplicationIdentiferModel::make("id");
  ASSERT_TRUE(model);
  // The identity model maps this image's architecture to its build ID string.
  EXPECT_EQ(model->architectureUUIDMap().at(image->architectureName), printed);
  EXPECT_EQ(model->instanceIdentifier(), BBXMachOBinary::hashString(printed));

  auto sections = BBXElfFileSections(image->path);
  const BBXElfSection* note = nullptr;
  bool text = false;
  for (const auto& section : sections) {
    if (section.name == ".note.gnu.build-id") note = &section;
    if (section.name == ".text") text = section.size > 0;
  }
  EXPECT_TRUE(text);
  ASSERT_TRUE(note);
  // The section in memory holds the same note.
  auto fromSection =
      BBXElfBuildIDFromNotes(reinterpret_cast<const std::uint8_t*>(image->loadBias + note->address), note->size);
  ASSERT_TRUE(fromSection);
  EXPECT_EQ(*fromSection, image->buildID);
  // An unreadable path gives no sections.
  EXPECT_TRUE(BBXElfFileSections("/nonexistent").empty());
}

TEST(BBXElfImage, DamagedNotesGiveNoBuildID) {
  // namesz, descsz, type, "GNU\0", 4 bytes of id.
  std::vector<std::uint8_t> good = {4, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0, 1, 2, 3, 4};
  auto id = BBXElfBuildIDFromNotes(good.data(), good.size());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  auto longDesc = good;
  // descsz 200 runs past the 20-byte buffer.
  longDesc[4] = 200;  // the id runs past the notes
  EXPECT_FALSE(BBXElfBuildIDFromNotes(longDesc.data(), longDesc.size()));
  auto otherType = good;
  // Type 1 instead of 3, so the note is not taken as a build ID.
  otherType[8] = 1;
  EXPECT_FALSE(BBXElfBuildIDFromNotes(otherType.data(), otherType.size()));
  EXPECT_FALSE(BBXElfBuildIDFromNotes(nullptr, 0));
}
