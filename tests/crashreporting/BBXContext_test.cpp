// The crash context, its guarded allocator and the run metadata. The context is set up once per
// process, so this program initialises it once and checks what it left behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crashreporting/BBXAllocator.h"
#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXContextInternal.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXSDKLog.h"
#include "crashreporting/BBXUserLogging.h"
#include "sdkhost/HBRHost.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace {

using zorvel::test::kUnderAddressSanitizer;

// Checks the crash context's parts in one process. The guarded allocator runs against a test-only
// context whose log file receives its fallback warnings. The host helpers for version code and
// page size are checked next. Last comes the one real initialisation of the process context: its
// metadata, custom-key, storage and crash-flag outputs are read back from a temporary folder.
// Faults are provoked only in forked children through writeFaults, so the test process survives
// them. The allocator tests skip themselves once a process context is installed.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether writing one byte at `address` in a child process ends it by SIGSEGV.
bool writeFaults(void* address) {
  const pid_t child = fork();
  if (child == 0) {
    // The child restores the default action, so a SIGSEGV handler inherited from the parent cannot
    // catch the fault and exit normally.
    signal(SIGSEGV, SIG_DFL);
    *static_cast<volatile char*>(address) = 1;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A normal exit or any other signal counts as no fault.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

// A log context of the test's own, for the allocator's warnings.
class AllocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installing a test context over the process one would replace it, so these tests only run
    // before it exists.
    if (bbx_detail::gReadOnlyContext.load()) GTEST_SKIP() << "the process context is in place";
    logPath_ = dir_.file("sdk.log");
    readOnly_.logPath = logPath_.c_str();
    // Starts with no descriptor; TearDown closes any descriptor set here in the meantime.
    writable_.logFd = -1;
    writable_.logLevel = 1;
    bbx_detail::installContextForTesting(&readOnly_, &writable_);
  }
  void TearDown() override {
    bbx_detail::installContextForTesting(nullptr, nullptr);
    if (writable_.logFd >= 0) close(writable_.logFd);
  }
  zorvel::test::TempDir dir_;
  std::string logPath_;
  BBXReadOnlyContext readOnly_{};
  BBXWritableContext writable_{};
};

bool inside(const void* pointer, const BBXAllocator* allocator) {
  const char* p = static_cast<const char*>(pointer);
  const char* base = static_cast<const char*>(allocator->base);
  return p >= base && p < base + allocator->mappingLength;
}

TEST_F(AllocatorTest, RegionsFallBackToTheHeapWhenFullOrProtected) {
  BBXAllocator* allocator = BBXAllocatorCreate(100, 100);
  ASSERT_NE(allocator, nullptr);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Region 0 is the read-only one and region 1 the writable one; 100 bytes round up to one page.
  EXPECT_EQ(allocator->readOnly.size, page) << "100 bytes round up to one page";
  void* first = BBXAllocatorSafeAllocate(allocator, 64, 0);
  EXPECT_EQ(first, allocator->readOnly.start);
  // An unknown region returns null instead of falling back to the heap.
  EXPECT_EQ(BBXAllocatorSafeAllocate(allocator, 1, 2), nullptr) << "an unknown region";

  const std::size_t left = allocator->readOnly.size - 64;
  // One byte more than is left falls back to malloc, so it must be freed with free.
  void* tooMuch = BBXAllocatorSafeAllocate(allocator, left + 1, 0);
  EXPECT_FALSE(inside(tooMuch, allocator));
  free(tooMuch);
  EXPECT_NE(readAll(logPath_).find("Unable to allocate sufficient memory, falling back to malloc"), std::string::npos);
  // Exactly the bytes that are left still fit in the region.
  void* exact = BBXAllocatorSafeAllocate(allocator, left, 0);
  EXPECT_TRUE(inside(exact, allocator));

  ASSERT_TRUE(BBXAllocatorProtect(allocator));
  ASSERT_TRUE(BBXAllocatorProtect(allocator)) << "protecting twice succeeds";
  void* afterProtection = BBXAllocatorSafeAllocate(allocator, 8, 0);
  EXPECT_FALSE(inside(afterProtection, allocator));
  free(afterProtection);
  EXPECT_NE(readAll(logPath_).find("Allocator already protected, falling back to malloc"), std::string::npos);
  // The writable region keeps working after protection (its bookkeeping is not in the read-only part).
  void* writable = BBXAllocatorSafeAllocate(allocator, 16, 1);
  ASSERT_TRUE(inside(writable, allocator));
  static_cast<char*>(writable)[15] = 1;

  void* fromNone = BBXAllocatorSafeAllocate(nullptr, 8, 1);
  EXPECT_NE(fromNone, nullptr);
  free(fromNone);
  EXPECT_NE(readAll(logPath_).find("Allocator invalid, falling back to malloc"), std::string::npos);
  EXPECT_FALSE(BBXAllocatorProtect(nullptr));
}

TEST_F(AllocatorTest, GuardPagesAndTheProtectedRegionFault) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer turns the expected SIGSEGV into a report of its own";
  }
  BBXAllocator* allocator = BBXAllocatorCreate(100, 100);
  ASSERT_NE(allocator, nullptr);
  char* writableEnd = allocator->writable.start + allocator->writable.size;
  char* readOnlyEnd = allocator->readOnly.start + allocator->readOnly.size;
  // The layout checked here is guard, writable region, guard, read-only region, guard.
  EXPECT_TRUE(writeFaults(allocator->writable.start - 1)) << "first guard page";
  EXPECT_TRUE(writeFaults(writableEnd)) << "middle guard page";
  EXPECT_TRUE(writeFaults(readOnlyEnd)) << "last guard page";
  // Each write happens in a forked child, so it leaves the parent's memory unchanged.
  EXPECT_FALSE(writeFaults(allocator->readOnly.start)) << "read-only region before protection";
  ASSERT_TRUE(BBXAllocatorProtect(allocator));
  EXPECT_TRUE(writeFaults(allocator->readOnly.start)) << "read-only region after protection";
  EXPECT_FALSE(writeFaults(writableEnd - 1)) << "writable region";
}

TEST(BBXHost, TheVersionCodeUsesMajorAndMinor) {
  EXPECT_EQ(BBXHostGetOSVersionCode(), HBRHostOSVersionCodeFor(HBRHostGetOSVersion()));
  if (HBRHostGetOSVersion().major >= 10) {
    EXPECT_NE(BBXHostGetOSVersionCode(), 0u) << "a minor version of 0 is a version, not an unknown one";
  }
  EXPECT_EQ(BBXHostGetPageSize(), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

// Runs last among this program's tests (gtest keeps file order): the context is process-wide.
TEST(BBXContextZ, InitialisationPreparesTheContextAndWritesTheMetadata) {
  EXPECT_FALSE(BBXContextInitialize(nullptr));
  BBXContextInitData absent;
  // 16 is an unreadable address standing for the path, and init refuses it.
  absent.reportPath = reinterpret_cast<const char*>(16);
  EXPECT_FALSE(BBXContextInitialize(&absent));
  EXPECT_FALSE(BBXContextMarkAndCheckIfCrashed()) << "not initialised";

  zorvel::test::TempDir dir;
  { std::ofstream(dir.file("sdk.log")) << "from an earlier run\n"; }
  const std::string report = dir.path().string();
  BBXContextInitData init;
  // The quote checks that the identity JSON escapes the key.
  init.apiKey = "key\"with quote";
  init.reportPath = report.c_str();
  init.sessionId = "session";
  init.installId = "install";
  init.logBufferSize = 64;
  init.maxCustomKeys = 64;
  ASSERT_TRUE(BBXContextInitialize(&init));
  // At once: a key recorded right after the start must not be refused as too early.
  ASSERT_TRUE(BBXContextIsInitialized());

  const auto sections = BBXFileReadSections(dir.file("metadata.bbxrecord").c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 4u);
  const nlohmann::json& identity = (*sections)[0]["identity"];
  EXPECT_EQ(identity["generator"], "Blackbox Mac SDK/3.8.6");
  EXPECT_EQ(identity["api_key"], "key\"with quote");
  EXPECT_EQ(identity["session_id"], "session");
  EXPECT_TRUE(identity["beta_token"].is_null());
  EXPECT_EQ(identity["absolute_log_timestamps"], true);
  // Started_at is in seconds and only has to be later than this fixed value.
  EXPECT_GT(identity["started_at"].get<std::uint64_t>(), 1'600'000'000u);
  const nlohmann::json& host = (*sections)[1]["host"];
  for (const char* key : {"model", "machine", "cpu", "os_build_version", "os_display_version", "platform", "locale"}) {
    EXPECT_TRUE(host.contains(key)) << key;
  }
  EXPECT_TRUE((*sections)[2].contains("application"));
  const nlohmann::json& executable = (*sections)[3]["executable"];
  EXPECT_EQ(executable["architecture"], "x86_64");
  EXPECT_GE(executable["uuid"].get<std::string>().size(), 16u) << "a build-id of 8 bytes (lld) or 20 (GNU ld)";
  EXPECT_GT(executable["size"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(readAll(dir.file("sdk.log")).find("from an earlier run"), std::string::npos) << "the old log is removed";

  // Custom keys work through the real context.
  BBXUserLoggingRecordUserKeyValue("k", "v");
  // Waits for the queued key write to reach the file.
  BBXLoggingQueue()->sync([] {});
  // The key and value are written as the hex of their bytes: "k" is 6b and "v" is 76.
  EXPECT_EQ(readAll(dir.file("user_incremental_kv.bbxrecord")), "{\"kv\":{\"key\":\"6b\",\"value\":\"76\"}}\n");

  // The storage section of a crash record.
  BBXFile file;
  ASSERT_TRUE(BBXFileInit(&file, dir.file("storage.bbxrecord").c_str(), false));
  ASSERT_TRUE(BBXHostRecordStorage(&file));
  ASSERT_TRUE(BBXFileClose(&file));
  EXPECT_TRUE(readAll(dir.file("storage.bbxrecord")).rfind("{\"storage\":{", 0) == 0);

  // Only the first crash is recorded.
  EXPECT_FALSE(BBXContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(BBXContextMarkAndCheckIfCrashed());

  if (!kUnderAddressSanitizer) {
    // In a forked child, writing into the read-only context's log path string must fault.
    EXPECT_TRUE(writeFaults(const_cast<char*>(bbx_detail::gReadOnlyContext.load()->logPath)))
        << "the read-only context is protected";
  }
}

}  // namespace
