// Symbolication of stored reports: a real crash resolved on the next run, the resolver against
// image records of this process (moved to another base, as a later run's would be), demangling,
// the written frames, and reports whose records are missing, empty or garbage.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "crashreporting/BBXBinaryImage.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXProcessReportOperation.h"
#include "crashreporting/BBXSymbolResolver.h"
#include "crashreporting/BBXSymbolication.h"
#include "tests/crashreporting/crash_child_support.h"
#include "tests/support/temp_dir.h"

// Whether `file` names this source file by a full path.
bool isThisFile(const std::string& file) {
  // The path must be absolute and exist on disk as well as end in this file's name, so a relative
  // or made-up path that merely shares the file name does not pass.
  return std::filesystem::path(file).is_absolute() &&
         std::filesystem::path(file).filename() == std::filesystem::path(__FILE__).filename() &&
         std::filesystem::exists(file);
}

namespace probe {
// The line of target's declaration; the file-and-line checks accept this line and the three after
// it, which are the body and the closing brace.
constexpr std::uint32_t kTargetLine = __LINE__ + 1;
// noinline and the empty asm with a memory clobber keep target a separate function with its own
// symbol and body, so an address inside it can be resolved.
__attribute__((noinline)) int target(int x) {
  asm volatile("" ::: "memory");
  return x * 7 + 2;
}
}  // namespace probe

// Not exported (internal linkage): only the program's own symbol table and DWARF name it.
constexpr std::uint32_t kLocalProbeFirstLine = __LINE__ + 1;
// static gives the function internal linkage, so its mangled name carries the L marker and it is
// left out of the dynamic symbols.
__attribute__((noinline)) static int localProbe(int x) {
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}
// The closing brace's line, so kLocalProbeFirstLine through kLocalProbeLastLine spans exactly
// localProbe's four lines.
constexpr std::uint32_t kLocalProbeLastLine = __LINE__ - 1;

// Two functions with no padding between them: the second starts where the first's 5 bytes end.
asm(R"(
  .pushsection .text
  .globl bbxProbeFirst
  .type bbxProbeFirst, @function
bbxProbeFirst:
  nop
  nop
  nop
  nop
  ret
  .size bbxProbeFirst, .-bbxProbeFirst
  .globl bbxProbeSecond
  .type bbxProbeSecond, @function
bbxProbeSecond:
  ret
  .size bbxProbeSecond, .-bbxProbeSecond
  .popsection
)");
// Declared extern "C" so the names match the unmangled assembly labels and C++ can take their
// addresses. bbxProbeFirst is four nops and a ret, 5 bytes, so bbxProbeSecond starts at
// bbxProbeFirst + 5.
extern "C" void bbxProbeFirst();
extern "C" void bbxProbeSecond();

namespace {

using nlohmann::json;

// Where this program's image is recorded in the made-up earlier run.
constexpr std::uint64_t kRecordedBase = 0x10000000;

// Binary and trunc write the text byte for byte over any old content, which the garbage cases with
// NUL and high bytes depend on; a write failure is not reported.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A record that cannot be read gives an empty vector rather than an error, so callers check the
// count of sections.
std::vector<json> readLines(const std::filesystem::path& path) {
  return BBXFileReadSections(path.c_str(), false).value_or(std::vector<json>{});
}

// The first loaded image is taken as this program; with no images the details are empty, and the
// empty uuidString is what the fixtures assert against.
BBXBinaryImageDetails thisProgram() {
  const auto images = BBXBinaryImageLoadedImages();
  return images.empty() ? BBXBinaryImageDetails{} : images.front();
}

// Moves a live address to where it would lie in the recorded run: its offset from the live base,
// plus kRecordedBase, plus `plus`. For example, a function 0x1234 past the live base with plus 5
// gives 0x10001239.
std::uint64_t recordedAddressOf(const void* function, std::uint64_t plus) {
  return kRecordedBase + (reinterpret_cast<std::uint64_t>(function) - thisProgram().node.baseAddress) + plus;
}

// A "load" line for this program at kRecordedBase, as an earlier run of it would have written.
std::string loadLine(const std::string& uuid, std::uint64_t base = kRecordedBase) {
  // The size is this program's, so the recorded range covers the same bytes, and the uuid lets the
  // resolver match the record to the image loaded here. The path differs from the live one, so the
  // expected library name "bbx-program" can only come from the record.
  return json{{"load",
               {{"path", "/opt/earlier/bbx-program"},
                {"uuid", uuid},
                {"base", base},
                {"size", static_cast<std::uint64_t>(thisProgram().node.size)}}}}
             .dump() +
         "\n";
}

// Writes two lines: a header object under `section` with a time, then the threads, each with empty
// registers and the given addresses as its stacktrace. crashedThreadFrames reads the threads from
// the second section.
std::string threadsLine(const std::string& section, const std::vector<std::vector<std::uint64_t>>& threads) {
  json list = json::array();
  for (const auto& thread : threads) list.push_back({{"registers", json::object()}, {"stacktrace", thread}});
  return json{{section, {{"time", 1700000000}}}}.dump() + "\n" + json{{"threads", list}}.dump() + "\n";
}

// expected is the demangled name, or nullopt when demangleSymbol leaves the name unchanged.
TEST(BBXDemangle, NamesFollowTheCxxAndBlockRules) {
  struct Case {
    const char* label;
    const char* name;
    std::optional<std::string> expected;
  };
  // Single-underscore C++ names demangle on their own. Names with a double underscore demangle
  // only together with a block marker. The cases around the marker pin where it must sit and which
  // one counts when it repeats.
  const Case cases[] = {
      {"C++ function", "_ZN2ns2f3Ei", "ns::f3(int)"},
      {"block in a C++ function", "__Z3foov_block_invoke", "foo()_block_invoke"},
      {"numbered block", "__Z3foov_block_invoke_2", "foo()_block_invoke_2"},
      {"the last block marker counts", "__Z3foov_block_invoke_block_invoke_3", std::nullopt},
      {"block marker at position 5", "__Z1fv_block_invoke", "f()_block_invoke"},
      {"block marker before position 5", "__Zv_block_invoke", std::nullopt},
      {"block name without marker", "__Z3foov", std::nullopt},
      {"plain C name", "main", std::nullopt},
      {"not a mangled name", "_Z", std::nullopt},
      {"garbage after the prefix", "_Z$$$", std::nullopt},
      {"absent", nullptr, std::nullopt},
  };
  // The nullptr case shows that demangleSymbol accepts an absent name and gives nullopt for it.
  for (const Case& c : cases) {
    EXPECT_EQ(BBXDemangleOperation::demangleSymbol(c.name), c.expected) << c.label;
  }
}

// Covers three things. raw_symbol is written only where demangling changed the symbol: the mangled
// frame gets it and "main" does not. A frame with only an address writes nulls and offset 0.
// Quotes and backslashes are escaped, and an empty thread is kept as [].
TEST(BBXSymbolication, FramesAreWrittenWithRawSymbolsOnlyWhereDemanglingChangedThem) {
  zorvel::test::TempDir dir("bbx-serialize");
  auto threads = std::make_shared<BBXThreadArray>();
  BBXStackFrame resolved = BBXStackFrame::stackFrameWithAddress(0x1005);
  resolved.rawSymbol = "_ZN2ns2f3Ei";
  resolved.symbol = "_ZN2ns2f3Ei";
  resolved.offset = 5;
  resolved.library = "prog";
  BBXStackFrame plain = BBXStackFrame::stackFrameWithSymbol("main");
  plain.offset = 12;
  plain.library = "prog";
  BBXStackFrame quoted = BBXStackFrame::stackFrameWithSymbol("odd\"name");
  quoted.library = "lib \\ x";
  threads->push_back({resolved, plain});
  threads->push_back({BBXStackFrame::stackFrameWithAddress(0x42), quoted});
  threads->push_back({});

  // Demangling rewrites the frames in the shared array in place, so it must run before serializing
  // for the written symbols to be the demangled ones.
  auto demangle = platform::make<BBXDemangleOperation>();
  demangle->setThreadArray(threads);
  demangle->start();
  auto serialize = platform::make<BBXSerializeSymbolicatedFramesOperation>();
  serialize->setThreadArray(threads);
  const std::string path = (dir / "signal.bbxrecord.symbolicated").string();
  serialize->setOutputPath(path);
  serialize->start();
  ASSERT_TRUE(serialize->succeeded());

  // The whole line is compared, so the key order symbol, raw_symbol, offset, library matters. The
  // address of the second thread's first frame is not written at all; only its null fields appear.
  EXPECT_EQ(zorvel::test::readFileText(path),
            "{\"threads\":[[{\"symbol\":\"ns::f3(int)\",\"raw_symbol\":\"_ZN2ns2f3Ei\",\"offset\":5,\"library\":"
            "\"prog\"},{\"symbol\":\"main\",\"offset\":12,\"library\":\"prog\"}],[{\"symbol\":null,\"raw_symbol\":"
            "null,\"offset\":0,\"library\":null},{\"symbol\":\"odd\\\"name\",\"offset\":0,\"library\":\"lib \\\\ "
            "x\"}],[]]}\n");
  // Reading it back as exactly one section shows the written line is JSON the record reader
  // accepts.
  EXPECT_EQ(readLines(path).size(), 1u) << "the line reads back";
}

// The parent folder does not exist, so creating the output file fails. The operation must report
// failure and log it, not create the folder.
TEST(BBXSymbolication, AnOutputFileThatCannotBeMadeLeavesNothing) {
  zorvel::test::TempDir dir("bbx-serialize");
  auto serialize = platform::make<BBXSerializeSymbolicatedFramesOperation>();
  serialize->setThreadArray(std::make_shared<BBXThreadArray>(BBXThreadArray{{BBXStackFrame{}}}));
  serialize->setOutputPath((dir / "missing-folder" / "x.symbolicated").string());
  // Capture has to begin before start() for the failure message to be caught.
  testing::internal::CaptureStderr();
  serialize->start();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(serialize->succeeded());
  EXPECT_NE(console.find("[Blackbox:Crash:Symbolication] Failed to create output file"), std::string::npos);
}

// Cancelling on the second frame must stop the whole walk. If only the current thread were
// abandoned, the second thread's two frames would raise the count to 4.
TEST(BBXSymbolication, ACancelledOperationAbandonsTheRestOfItsThread) {
  auto operation = platform::make<BBXDemangleOperation>();
  operation->setThreadArray(std::make_shared<BBXThreadArray>(
      BBXThreadArray{{BBXStackFrame{}, BBXStackFrame{}, BBXStackFrame{}}, {BBXStackFrame{}, BBXStackFrame{}}}));
  int visited = 0;
  operation->enumerateFramesWithBlock([&](BBXStackFrame&) {
    if (++visited == 2) operation->cancel();
  });
  EXPECT_EQ(visited, 2);
}

// The record holds five lines. One is an image at 0x100 whose uuid is not loaded here. One is this
// program at kRecordedBase. The rest are a load with a null base, a load without a size and an
// unload; those last three must be dropped.
class BBXSymbolResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    program_ = thisProgram();
    // Without a build-id, the recorded image could not be matched to the one loaded here.
    ASSERT_FALSE(program_.uuidString.empty()) << "the test program is linked without a build-id";
    path_ = (dir_ / "binary_images.bbxrecord").string();
    writeText(path_, loadLine("0123456789abcdef0123456789abcdef", 0x100) + loadLine(program_.uuidString) +
                         "{\"load\":{\"path\":\"/x\",\"uuid\":\"ab\",\"base\":null,\"size\":10}}\n"
                         "{\"load\":{\"path\":\"/y\",\"uuid\":\"ab\",\"base\":5}}\n"
                         "{\"unload\":{\"path\":\"/z\",\"uuid\":\"ab\",\"base\":5,\"size\":10}}\n");
    resolver_ = BBXSymbolResolver::make();
    ASSERT_TRUE(resolver_->loadBinaryImagesFromFile(path_));
  }

  zorvel::test::TempDir dir_{"bbx-resolver"};
  BBXBinaryImageDetails program_;
  std::string path_;
  BBXSymbolResolverPtr resolver_;
};

// Only the two load lines with a numeric base and a size survive, and they are indexed in
// ascending base order.
TEST_F(BBXSymbolResolverTest, OnlyLoadLinesWithARangeCountAndTheyAreSortedByBase) {
  ASSERT_EQ(resolver_->binaryImages().size(), 2u);
  // The image at 0x100 has this program's size, so its range covers 0x180. Its uuid is not loaded
  // here, which is what the "not loaded here" case below relies on.
  EXPECT_EQ(resolver_->binaryImages()[0]["base"], 0x100u);
  EXPECT_EQ(resolver_->binaryImages()[1]["base"], kRecordedBase);
}

// As return addresses, lookups fall back one byte. So bbxProbeSecond's first byte names
// bbxProbeFirst, with the offset taken from the unadjusted address: 5, the size of bbxProbeFirst.
// A precise address is looked up as it is.
TEST_F(BBXSymbolResolverTest, AddressesResolveThroughTheSameImageLoadedHere) {
  const void* target = reinterpret_cast<const void*>(&probe::target);
  const void* second = reinterpret_cast<const void*>(&bbxProbeSecond);
  struct Case {
    const char* label;
    std::uint64_t address;
    bool resolves;
    const char* rawSymbol;
    std::uint64_t offset;
    bool precise = false;  // the address is where a thread stopped, not a return address
  };
  const Case cases[] = {
      {"5 bytes into a function", recordedAddressOf(target, 5), true, "_ZN5probe6targetEi", 5},
      {"a function's first byte belongs to the function before it", recordedAddressOf(second, 0), true, "bbxProbeFirst",
       5},
      {"inside the function before", recordedAddressOf(reinterpret_cast<const void*>(&bbxProbeFirst), 3), true,
       "bbxProbeFirst", 3},
      {"a precise address at a function's first byte is that function", recordedAddressOf(second, 0), true,
       "bbxProbeSecond", 0, true},
      {"zero", 0, false, nullptr, 0},
      {"outside every recorded image", kRecordedBase - 1, false, nullptr, 0},
      {"in an image not loaded here", 0x180, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The second argument is true for a return address and false for a precise one.
    std::optional<BBXStackFrame> frame = resolver_->frameForAddress(c.address, !c.precise);
    ASSERT_EQ(frame.has_value(), c.resolves) << c.label;
    if (!frame) continue;
    EXPECT_EQ(frame->rawSymbol, std::string(c.rawSymbol)) << c.label;
    // The resolver leaves symbol equal to the raw symbol; only BBXDemangleOperation changes it.
    EXPECT_EQ(frame->symbol, frame->rawSymbol) << c.label << ": demangling is a later step";
    EXPECT_EQ(frame->offset, c.offset) << c.label;
    // The name comes from the recorded path /opt/earlier/bbx-program, not from where the program
    // lives now.
    EXPECT_EQ(frame->library, "bbx-program") << c.label << ": the recorded image's file name";
  }
}

// A static function must be found through the symbol table and the debug lines, since dladdr does
// not name it.
TEST_F(BBXSymbolResolverTest, ALocalFunctionIsNamedFromTheSymbolTableWithItsFileAndLine) {
  const void* local = reinterpret_cast<const void*>(&localProbe);
  // plus 0 is passed as a precise address. plus 1 and 4 are passed as return addresses, so after
  // the one-byte step back they still fall inside localProbe, and the offset stays equal to plus.
  for (std::uint64_t plus : {0, 1, 4}) {
    // The first byte as a thread's stopping point, the others as return addresses.
    std::optional<BBXStackFrame> frame = resolver_->frameForAddress(recordedAddressOf(local, plus), plus != 0);
    ASSERT_TRUE(frame) << plus;
    EXPECT_EQ(frame->rawSymbol, std::string("_ZL10localProbei")) << plus << ": not exported, so not dladdr's";
    EXPECT_EQ(frame->offset, plus);
    ASSERT_TRUE(frame->fileName) << plus;
    EXPECT_TRUE(isThisFile(*frame->fileName)) << *frame->fileName;
    EXPECT_GE(frame->lineNumber, kLocalProbeFirstLine) << plus << ": a line of localProbe";
    EXPECT_LE(frame->lineNumber, kLocalProbeLastLine) << plus << ": a line of localProbe";
  }
  // A real call of localProbe: 2 * 3 + 1 = 7.
  EXPECT_EQ(localProbe(2), 7);
}

// Where a signal handler returns to: the C library's signal return trampoline (the kernel's
// record of the handler that the C library's sigaction installed).
std::uint64_t signalReturnTrampoline() {
  // Field order follows the kernel's own sigaction record, which exposes the restorer that the C
  // library's struct sigaction does not. The raw syscall below fills it in this order.
  struct KernelAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  };
  // Value-initialized, so the mask is empty and the flags are zero apart from what sigaction
  // itself adds.
  struct sigaction action {
  }, previous{};
  // A captureless lambda converts to a plain function pointer, which is what sa_handler needs.
  action.sa_handler = [](int) {};
  sigaction(SIGUSR2, &action, &previous);
  KernelAction installed{};
  // The last argument is the kernel's signal set size, one unsigned long here. The kernel rejects
  // any other size, and the function then returns 0.
  const long read = syscall(SYS_rt_sigaction, SIGUSR2, nullptr, &installed, sizeof(unsigned long));
  // The previous SIGUSR2 action is put back before returning, so the temporary handler does not
  // outlive this call.
  sigaction(SIGUSR2, &previous, nullptr);
  return read == 0 ? reinterpret_cast<std::uint64_t>(installed.restorer) : 0;
}

// A thread interrupted by a signal whose handler crashed: above the trampoline is the address the
// signal interrupted, which is precise (here a function's first byte), not a return address.
TEST(BBXSymbolication, TheAddressASignalInterruptedIsLookedUpAsItIs) {
  // The trampoline must be recognized by exact address only. The frame just above it is looked up
  // as a precise address, while the same address elsewhere in the stack is still treated as a
  // return address.
  const std::uint64_t trampoline = signalReturnTrampoline();
  ASSERT_NE(trampoline, 0u);
  BBXBinaryImageDetails library;
  BBXBinaryImageDetails program = thisProgram();
  for (const auto& image : BBXBinaryImageLoadedImages()) {
    // The check for >= comes first, so the unsigned subtraction cannot wrap. If several images
    // matched, the last one would win.
    if (trampoline >= image.node.baseAddress && trampoline - image.node.baseAddress < image.node.size) library = image;
  }
  ASSERT_FALSE(library.uuidString.empty()) << "the C library has no build-id";
  constexpr std::uint64_t kLibraryBase = 0x40000000;
  zorvel::test::TempDir dir("bbx-trampoline");
  const std::string images = (dir / "binary_images.bbxrecord").string();
  writeText(images, loadLine(program.uuidString) +
                        json{{"load",
                              {{"path", library.path},
                               {"uuid", library.uuidString},
                               {"base", kLibraryBase},
                               {"size", static_cast<std::uint64_t>(library.node.size)}}}}
                            .dump() +
                        "\n");
  auto resolver = BBXSymbolResolver::make();
  ASSERT_TRUE(resolver->loadBinaryImagesFromFile(images));
  // Moves the trampoline into the recorded library's range, in the same way recordedAddressOf does
  // for the program.
  const std::uint64_t recordedTrampoline = kLibraryBase + (trampoline - library.node.baseAddress);
  EXPECT_TRUE(resolver->isSignalTrampoline(recordedTrampoline));
  EXPECT_FALSE(resolver->isSignalTrampoline(recordedTrampoline + 1));
  const std::uint64_t second = recordedAddressOf(reinterpret_cast<const void*>(&bbxProbeSecond), 0);
  EXPECT_FALSE(resolver->isSignalTrampoline(second));

  // Frames in order: where the thread stopped (target's first byte), the trampoline, the
  // interrupted address, and the same address again in a return-address position.
  auto threads = std::make_shared<BBXThreadArray>(BBXThreadArray{
      {BBXStackFrame::stackFrameWithAddress(recordedAddressOf(reinterpret_cast<const void*>(&probe::target), 0)),
       BBXStackFrame::stackFrameWithAddress(recordedTrampoline), BBXStackFrame::stackFrameWithAddress(second),
       BBXStackFrame::stackFrameWithAddress(second)}});
  auto symbolicate = platform::make<BBXSymbolicationOperation>();
  symbolicate->setThreadArray(threads);
  symbolicate->setSymbolResolver(resolver);
  symbolicate->start();
  const std::vector<BBXStackFrame>& frames = (*threads)[0];
  EXPECT_EQ(frames[0].rawSymbol, std::string("_ZN5probe6targetEi")) << "where the thread stopped";
  // The first frame is where the thread stopped, so it is looked up without stepping back and
  // names target at offset 0.
  EXPECT_EQ(frames[0].offset, 0u);
  EXPECT_EQ(frames[2].rawSymbol, std::string("bbxProbeSecond")) << "the interrupted address, as it is";
  EXPECT_EQ(frames[3].rawSymbol, std::string("bbxProbeFirst")) << "the same address as a return address";
}

TEST(BBXProcessReport, CrashRecordsAreSymbolicatedBesideThemAndBrokenRecordsAreSkipped) {
  const BBXBinaryImageDetails program = thisProgram();
  ASSERT_FALSE(program.uuidString.empty());
  const std::uint64_t inTarget = recordedAddressOf(reinterpret_cast<const void*>(&probe::target), 5);
  const std::string goodImages = loadLine(program.uuidString);
  // Thread 0 holds an address 5 bytes into target and 0x7, which lies in no recorded image. Thread
  // 1 is empty.
  const std::string goodSignal = threadsLine("signal", {{inTarget, 0x7}, {}});

  struct Case {
    const char* label;
    // nullopt means the file is not written at all, which differs from an empty file.
    std::optional<std::string> images;     // binary_images.bbxrecord; nullopt: missing
    std::optional<std::string> signal;     // signal.bbxrecord
    std::optional<std::string> exception;  // exception.bbxrecord
    bool signalSymbolicated;
    bool exceptionSymbolicated;
  };
  // Without a usable image record nothing is symbolicated. A bad signal record skips only that
  // record, so the exception record is still done. Entries that are not lists or addresses are
  // passed over without losing the record.
  const Case cases[] = {
      {"both crash records", goodImages, goodSignal, threadsLine("exception", {{inTarget}}), true, true},
      {"image record missing", std::nullopt, goodSignal, std::nullopt, false, false},
      {"image record empty", "", goodSignal, std::nullopt, false, false},
      {"image record garbage", std::string("\x01\xff{{{\n\0\0garbage\n", 16), goodSignal, std::nullopt, false, false},
      {"signal record empty", goodImages, "", threadsLine("exception", {{inTarget}}), false, true},
      {"signal record garbage", goodImages, "{\"signal\":{\"time\":1}}\n{\"threads\":[[[\xfe\n", std::nullopt, false,
       false},
      {"signal record cut short", goodImages, goodSignal.substr(0, goodSignal.size() - 10), std::nullopt, false, false},
      {"threads not a list", goodImages, "{\"threads\":{\"stacktrace\":[1]}}\n", std::nullopt, false, false},
      {"odd threads and addresses", goodImages,
       "{\"threads\":[7,{\"stacktrace\":\"x\"},{\"stacktrace\":[\"1\",-4,1.5,null," + std::to_string(inTarget) +
           "]}]}\n",
       std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so no output of an earlier case can satisfy the existence
    // checks.
    zorvel::test::TempDir dir("bbx-process");
    if (c.images) writeText(dir / "binary_images.bbxrecord", *c.images);
    if (c.signal) writeText(dir / "signal.bbxrecord", *c.signal);
    if (c.exception) writeText(dir / "exception.bbxrecord", *c.exception);
    auto report = BBXInternalReport::make(dir.path().string(), "run");
    testing::internal::CaptureStderr();
    BBXProcessReportOperation::make(report)->start();
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::filesystem::exists(dir / "signal.bbxrecord.symbolicated"), c.signalSymbolicated) << c.label;
    EXPECT_EQ(std::filesystem::exists(dir / "exception.bbxrecord.symbolicated"), c.exceptionSymbolicated) << c.label;
    // No mach_exception record is written in any case, so no companion for it may appear.
    EXPECT_FALSE(std::filesystem::exists(dir / "mach_exception.bbxrecord.symbolicated")) << c.label;
    // An image record that is missing, empty or does not start with '{' counts as unreadable. The
    // read failure is logged only when the file exists, and the later skip message is not checked
    // for these cases.
    if (!c.images || c.images->empty() || c.images->front() != '{') {
      if (c.images) {
        EXPECT_NE(console.find("[Blackbox:Crash:SymbolResolver] failed to read binary image file"), std::string::npos)
            << c.label;
      }
      continue;
    }
    // With a readable image record, a signal record that is present but not symbolicated must be
    // named in the log.
    if (c.signal && !c.signalSymbolicated) {
      EXPECT_NE(console.find("signal.bbxrecord"), std::string::npos) << c.label << ": the skip is logged";
    }
  }

  // The frames of the first case.
  zorvel::test::TempDir dir("bbx-process");
  writeText(dir / "binary_images.bbxrecord", goodImages);
  writeText(dir / "signal.bbxrecord", goodSignal);
  BBXProcessReportOperation::make(BBXInternalReport::make(dir.path().string(), "run"))->start();
  const std::vector<json> lines = readLines(dir / "signal.bbxrecord.symbolicated");
  ASSERT_EQ(lines.size(), 1u);
  const json& threads = lines[0]["threads"];
  ASSERT_EQ(threads.size(), 2u);
  ASSERT_EQ(threads[0].size(), 2u);
  json first = threads[0][0];
  ASSERT_TRUE(first["file"].is_string()) << first.dump();
  EXPECT_TRUE(isThisFile(first["file"].get<std::string>())) << first.dump();
  // kTargetLine through kTargetLine + 3 are the four lines of probe::target.
  EXPECT_GE(first["line"], probe::kTargetLine) << "a line of probe::target";
  EXPECT_LE(first["line"], probe::kTargetLine + 3) << "a line of probe::target";
  // File and line depend on the build, so they are checked above and removed before the exact
  // comparison.
  first.erase("file");
  first.erase("line");
  EXPECT_EQ(first, (json{{"symbol", "probe::target(int)"},
                         {"raw_symbol", "_ZN5probe6targetEi"},
                         {"offset", 5},
                         {"library", "bbx-program"}}));
  // 0x7 lies in no recorded image, so the frame keeps only nulls and offset 0.
  EXPECT_EQ(threads[0][1], (json{{"symbol", nullptr}, {"raw_symbol", nullptr}, {"offset", 0}, {"library", nullptr}}));
  EXPECT_TRUE(threads[1].empty());
}

TEST(BBXProcessReport, ARealCrashIsSymbolicatedOnTheNextRun) {
  // These tests run a separate program that really crashes, so they are skipped under a sanitizer.
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  zorvel::test::TempDir dir("bbx-symbolicate");
  const std::filesystem::path report = dir / "report";
  std::filesystem::create_directory(report);

  // The first run crashes and writes its records. The second run, a new process with its images at
  // new addresses, must match them by build-id to name the frames.
  const int crashed = zorvel::test::runChild(BBX_SYMBOLICATE_CHILD, {"crash", report.string()}, dir.path());
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "status " << crashed;
  ASSERT_TRUE(std::filesystem::exists(report / "signal.bbxrecord"));
  ASSERT_TRUE(std::filesystem::exists(report / "binary_images.bbxrecord"));

  const int processed = zorvel::test::runChild(BBX_SYMBOLICATE_CHILD, {"process", report.string()}, dir.path());
  ASSERT_TRUE(WIFEXITED(processed) && WEXITSTATUS(processed) == 0) << "status " << processed;

  const std::vector<json> lines = readLines(report / "signal.bbxrecord.symbolicated");
  ASSERT_EQ(lines.size(), 1u);
  const std::string program = std::filesystem::path(BBX_SYMBOLICATE_CHILD).filename().string();
  const json* inF3 = nullptr;
  const json* crashSite = nullptr;
  for (const json& thread : lines[0]["threads"]) {
    for (const json& frame : thread) {
      if (frame["symbol"] == "ns::f3(int)") inF3 = &frame;
      if (frame["symbol"] == "bbxSymbolicateCrashHere") crashSite = &frame;
    }
  }
  ASSERT_NE(inF3, nullptr) << lines[0].dump();
  EXPECT_EQ((*inF3)["raw_symbol"], "_ZN2ns2f3Ei");
  EXPECT_EQ((*inF3)["offset"], 5);
  EXPECT_EQ((*inF3)["library"], program);
  ASSERT_NE(crashSite, nullptr) << lines[0].dump();
  // bbxSymbolicateCrashHere is a C name that demangling leaves unchanged, so no raw_symbol key is
  // written for it.
  EXPECT_FALSE(crashSite->contains("raw_symbol")) << "a C name is not changed by demangling";
  EXPECT_EQ((*crashSite)["library"], program);
}

// The frames of the crashed thread of a record and of its symbolicated companion, side by side.
std::vector<std::pair<std::uint64_t, json>> crashedThreadFrames(const std::filesystem::path& report) {
  const std::vector<json> recorded = readLines(report / "signal.bbxrecord");
  const std::vector<json> symbolicated = readLines(report / "signal.bbxrecord.symbolicated");
  std::vector<std::pair<std::uint64_t, json>> frames;
  // The recorded threads are in the second section, after the header, and the companion has a
  // single section.
  if (recorded.size() < 2 || symbolicated.size() != 1 || !recorded[1].contains("threads")) return frames;
  const json& threads = recorded[1]["threads"];
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i]["crashed"] != true) continue;
    const json& stack = threads[i]["stacktrace"];
    const json& named = symbolicated[0]["threads"][i];
    for (std::size_t j = 0; j < stack.size() && j < named.size(); ++j) {
      frames.emplace_back(stack[j].get<std::uint64_t>(), named[j]);
    }
  }
  return frames;
}

// The caller's call to abort is its last instruction, so the return address is one byte past its
// end. That byte is the first byte of bbxAfterTheAbortCaller. Only the one-byte step back for
// return addresses names the caller.
TEST(BBXProcessReport, TheFrameThatCalledAbortAtItsEndIsNamed) {
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  zorvel::test::TempDir dir("bbx-symbolicate");
  const std::filesystem::path report = dir / "report";
  std::filesystem::create_directory(report);
  const int crashed = zorvel::test::runChild(BBX_SYMBOLICATE_CHILD, {"abort", report.string()}, dir.path());
  ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGABRT) << "status " << crashed;
  const int processed = zorvel::test::runChild(BBX_SYMBOLICATE_CHILD, {"process", report.string()}, dir.path());
  ASSERT_TRUE(WIFEXITED(processed) && WEXITSTATUS(processed) == 0) << "status " << processed;

  const auto frames = crashedThreadFrames(report);
  ASSERT_FALSE(frames.empty());
  const json* caller = nullptr;
  for (const auto& [address, frame] : frames) {
    if (frame["symbol"] == "bbxCallsAbortAtTheEnd") caller = &frame;
    EXPECT_NE(frame["symbol"], "bbxAfterTheAbortCaller") << "the return address is not the next function's";
  }
  ASSERT_NE(caller, nullptr) << readLines(report / "signal.bbxrecord.symbolicated")[0].dump();
  // 9 is the unadjusted return address minus the caller's start, which is the caller's full
  // length.
  EXPECT_EQ((*caller)["offset"], 9) << "the return address, just past the 9 bytes of the function";
}

// The stripped program's build-id, as it reports it.
std::string strippedChildBuildID() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    execl(BBX_STRIPPED_CHILD, BBX_STRIPPED_CHILD, "build-id", static_cast<char*>(nullptr));
    _exit(121);
  }
  // The parent closes its write end so the read loop sees end of file once the child exits.
  // Otherwise read would block forever.
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  // Reaping the child keeps it from lingering as a zombie; its exit status is not used.
  waitpid(child, nullptr, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class StrippedProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
    // gdb gives the expected names to compare against. Outside CI its absence only skips the test,
    // but on CI it fails the test.
    if (auto why = zorvel::test::gdbUnavailable()) {
      if (zorvel::test::runningOnCI()) GTEST_FAIL() << *why << ": CI must compare the names with gdb's";
      GTEST_SKIP() << *why;
    }
    buildID_ = strippedChildBuildID();
    // At least 16 characters are needed for the two-character folder name and a non-trivial file
    // name under it.
    ASSERT_GE(buildID_.size(), 16u) << "the program has no build-id";
    // The debug file, filed the way the system's debug folder files it.
    const std::filesystem::path filed = debugFolder_ / ".build-id" / buildID_.substr(0, 2);
    std::filesystem::create_directories(filed);
    // This gives the .build-id/xx/rest.debug layout. emptyFolder_ gets no debug file, so the same
    // report can be processed with and without it.
    std::filesystem::copy_file(std::string(BBX_STRIPPED_CHILD) + ".debug", filed / (buildID_.substr(2) + ".debug"));
    std::filesystem::create_directory(emptyFolder_);
    std::filesystem::create_directory(report_);
  }

  zorvel::test::TempDir dir_{"bbx-stripped"};
  std::filesystem::path debugFolder_ = dir_ / "debug";
  std::filesystem::path emptyFolder_ = dir_ / "no-debug";
  std::filesystem::path report_ = dir_ / "report";
  std::string buildID_;
};

// gdb stops the child at SIGSEGV to take its backtrace and then lets the signal through, so the
// kit's handler still writes the report in that same run.
TEST_F(StrippedProgram, AStaticFunctionIsNamedWithFileAndLineFromTheDebugFileAsGdbNamesIt) {
  // One run, watched by gdb (which finds the debug file by build-id in the same folder): gdb's
  // backtrace at the fault, and the kit's record once gdb lets the signal through.
  zorvel::test::GdbRun gdb = zorvel::test::attachGdbWhenReady(BBX_STRIPPED_CHILD, {"attach-crash", report_.string()},
                                                              dir_.path(), "SIGSEGV", debugFolder_.string());
  // The run must end in the same SIGSEGV, or the report would not belong to the fault gdb saw.
  ASSERT_EQ(gdb.terminatingSignal, SIGSEGV) << gdb.output;
  ASSERT_GE(gdb.frames.size(), 4u) << gdb.output;
  ASSERT_EQ(gdb.frames[0].function, "writeThroughNull") << gdb.output;

  struct Case {
    const char* label;
    std::filesystem::path folder;
    bool named;
  };
  const Case cases[] = {
      {"without the debug file", emptyFolder_, false},
      {"with the debug file filed by build-id", debugFolder_, true},
  };
  // The cases run in this order, and each run writes the symbolicated record again. So the frames
  // read afterward come from that run's debug folder.
  for (const Case& c : cases) {
    const int processed =
        zorvel::test::runChild(BBX_STRIPPED_CHILD, {"process", report_.string(), c.folder.string()}, dir_.path());
    ASSERT_TRUE(WIFEXITED(processed) && WEXITSTATUS(processed) == 0) << c.label << ": status " << processed;
    const auto frames = crashedThreadFrames(report_);
    ASSERT_GE(frames.size(), 3u) << c.label;
    if (!c.named) {
      // Without the debug file, the static function at the fault has no name and no file.
      EXPECT_EQ(frames[0].second["symbol"], nullptr) << c.label << ": " << frames[0].second.dump();
      EXPECT_FALSE(frames[0].second.contains("file")) << c.label;
      continue;
    }
    // Frame by frame, as far as gdb names the program's own functions with a source line.
    std::size_t compared = 0;
    for (std::size_t i = 0; i < gdb.frames.size() && i < frames.size(); ++i) {
      const zorvel::test::GdbFrame& expected = gdb.frames[i];
      // Comparison stops at the first frame for which gdb shows no source file; the frames beyond
      // it are not the program's own.
      if (expected.file.empty()) break;
      const json& frame = frames[i].second;
      EXPECT_EQ(frames[i].first, expected.pc) << c.label << ": frame " << i;
      ASSERT_TRUE(frame["symbol"].is_string()) << c.label << ": frame " << i << " " << frame.dump();
      const std::string symbol = frame["symbol"].get<std::string>();
      // The kit's demangled name may carry a parameter list that gdb's function name lacks, so a
      // match on the name followed by "(" is also accepted.
      EXPECT_TRUE(symbol == expected.function || symbol.rfind(expected.function + "(", 0) == 0)
          << c.label << ": frame " << i << " " << frame.dump() << " vs " << expected.function;
      ASSERT_TRUE(frame.contains("file")) << c.label << ": frame " << i << " " << frame.dump();
      EXPECT_EQ(std::filesystem::path(frame["file"].get<std::string>()).filename(),
                std::filesystem::path(expected.file).filename())
          << c.label << ": frame " << i;
      EXPECT_EQ(frame["line"], expected.line) << c.label << ": frame " << i << " " << expected.function;
      ++compared;
    }
    // At least four frames must be compared: the three static functions and main.
    EXPECT_GE(compared, 4u) << c.label << ": the three static functions and main\n" << gdb.output;
  }
}

}  // namespace
