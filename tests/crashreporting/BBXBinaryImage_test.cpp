// The binary image tracker: the objects loaded at start, one loaded and unloaded later, and one
// loaded behind the tracker's back (found through the dynamic linker's link map).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXFile.h"
#include "tests/support/temp_dir.h"

namespace {

class BinaryImageTracker : public testing::Test {
 protected:
  // Initializes the crash context once for the whole suite, with its report folder inside a
  // temporary folder.
  static void SetUpTestSuite() {
    // The context outlives the tests; the folder goes when the program ends.
    static zorvel::test::TempDir folder("bbx-images");
    // The static folder lives until the program ends, so dir_ stays valid across tests.
    dir_ = &folder;
    // The string stays on the heap for the rest of the program, so the reportPath pointer given to
    // the context remains valid.
    report_ = new std::string(dir_->path().string());
    BBXContextInitData init;
    init.reportPath = report_->c_str();
    ASSERT_TRUE(BBXContextInitialize(&init));
  }
  // Lets the image queue finish its pending work, then reads every section of
  // binary_images.bbxrecord. A missing or unreadable file gives an empty list.
  static std::vector<nlohmann::json> records() {
    BBXBinaryImagesQueue()->sync([] {});
    return BBXFileReadSections(dir_->file("binary_images.bbxrecord").c_str(), false)
        .value_or(std::vector<nlohmann::json>{});
  }
  // Collects the inner object of each record of the given kind, "load" or "unload", whose path
  // contains pathPart.
  static std::vector<nlohmann::json> linesFor(const std::string& kind, const std::string& pathPart) {
    std::vector<nlohmann::json> found;
    for (const auto& line : records()) {
      if (line.contains(kind) && line[kind]["path"].is_string() &&
          line[kind]["path"].get<std::string>().find(pathPart) != std::string::npos) {
        found.push_back(line[kind]);
      }
    }
    return found;
  }
  static inline zorvel::test::TempDir* dir_ = nullptr;
  static inline std::string* report_ = nullptr;
};

// A function in the test program itself; its address must fall inside the program's text range.
int localFunction() { return 7; }

TEST_F(BinaryImageTracker, RecordsTheObjectsLoadedAtStartWithTheirTables) {
  const auto self = linesFor("load", "crashreporting_BBXBinaryImage_test");
  ASSERT_EQ(self.size(), 1u) << "the program itself";
  EXPECT_GE(self[0]["uuid"].get<std::string>().size(), 16u) << "a build-id of 8 bytes (lld) or 20 (GNU ld)";
  const auto libc = linesFor("load", "libc.so");
  ASSERT_EQ(libc.size(), 1u);
  EXPECT_FALSE(libc[0]["uuid"].get<std::string>().empty());

  BBXBinaryImageNode node{};
  const auto code = reinterpret_cast<std::uintptr_t>(&localFunction);
  ASSERT_TRUE(BBXBinaryImageSafeFindImageForAddress(code, &node));
  EXPECT_EQ(node.baseAddress, self[0]["base"].get<std::uint64_t>());
  EXPECT_EQ(node.size, self[0]["size"].get<std::uint64_t>());
  EXPECT_NE(node.ehFrameHdr, 0u);
  EXPECT_NE(node.ehFrame, 0u);
  // The eh_frame address must lie inside the image's table range.
  EXPECT_TRUE(node.ehFrame >= node.tableStart && node.ehFrame < node.tableEnd);
  EXPECT_TRUE(code >= node.textStart && code < node.textEnd);
  EXPECT_TRUE(BBXBinaryImageSafeAddressIsExecutable(code));

  // A stack address lies between objects, so no image is found for it.
  int onTheStack = 0;
  EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(&onTheStack), &node))
      << "an address between objects";
  void* heap = std::malloc(16);
  EXPECT_FALSE(BBXBinaryImageSafeAddressIsExecutable(reinterpret_cast<std::uintptr_t>(heap)));
  std::free(heap);
  // An address of zero and a null output both make the lookup return false.
  EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(0, &node));
  EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(code, nullptr));

  BBXBinaryImageDetails details;
  ASSERT_TRUE(BBXBinaryImageFindImageForUUID(self[0]["uuid"].get<std::string>(), &details));
  EXPECT_EQ(details.node.baseAddress, node.baseAddress);
  // A UUID that matches no image is not found.
  EXPECT_FALSE(BBXBinaryImageFindImageForUUID("00", &details));
}

TEST_F(BinaryImageTracker, SeesALibraryLoadedLaterAndForgetsItWhenUnloaded) {
  EXPECT_TRUE(linesFor("load", "bbx_test_plugin").empty());
  // Unlike the system call reached through RTLD_NEXT in the last test, this dlopen is seen by the
  // tracker, which writes a load record.
  void* handle = dlopen(BBX_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* symbol = dlsym(handle, "bbxTestPluginValue");
  ASSERT_NE(symbol, nullptr);
  const auto loaded = linesFor("load", "bbx_test_plugin");
  ASSERT_EQ(loaded.size(), 1u);
  BBXBinaryImageNode node{};
  ASSERT_TRUE(BBXBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(symbol), &node));
  EXPECT_EQ(node.baseAddress, loaded[0]["base"].get<std::uint64_t>());
  const std::uintptr_t base = node.baseAddress;

  ASSERT_EQ(dlclose(handle), 0);
  const auto unloaded = linesFor("unload", "bbx_test_plugin");
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_EQ(unloaded[0]["base"].get<std::uint64_t>(), base);
  // After dlclose, the old base address no longer maps to any image.
  EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(base, &node)) << "its slot is free again";

  // Loaded again, it takes a slot again (and is recorded again).
  handle = dlopen(BBX_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  // A second load adds a second record, so records pile up instead of being replaced.
  EXPECT_EQ(linesFor("load", "bbx_test_plugin").size(), 2u);
  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_EQ(linesFor("unload", "bbx_test_plugin").size(), 2u);
}

TEST_F(BinaryImageTracker, FindsAnObjectLoadedBehindItsBackThroughTheLinkMap) {
  // The system's dlopen, called directly, does not go through the tracker.
  using Open = void* (*)(const char*, int);
  using Close = int (*)(void*);
  // RTLD_NEXT finds the next definition after this object, which skips the tracker's own dlopen
  // and dlclose.
  const auto systemOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  const auto systemClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  ASSERT_TRUE(systemOpen && systemClose);
  void* handle = systemOpen(BBX_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  void* symbol = dlsym(handle, "bbxTestPluginValue");
  // The sync only lets queued work finish; the lookup must then find the object through the link
  // map.
  BBXBinaryImagesQueue()->sync([] {});
  BBXBinaryImageNode node{};
  EXPECT_TRUE(BBXBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(symbol), &node));
  EXPECT_NE(node.ehFrameHdr, 0u);
  EXPECT_TRUE(BBXBinaryImageSafeAddressIsExecutable(reinterpret_cast<std::uintptr_t>(symbol)));
  systemClose(handle);
}

}  // namespace
