#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/report_service.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "tests/crashreporting/crash_child_support.h"
#include "tests/crashreporting/report_package.h"

using nlohmann::json;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> entriesUnder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (!it->is_directory()) names.push_back(fs::relative(it->path(), folder).string());
  return names;
}

}  // namespace

// A child crashes 5 bytes into ns::f3(int); the next run symbolicates the report, packages it and
// posts it; the service first fails (500), the upload is retried when due and then accepted, and
// nothing of the report is left behind.
TEST(BBXReportSubmission, ACrashIsSymbolicatedPackagedAndPostedOnTheNextRun) {
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  TempDir dir("bbx-submission");
  ReportService service(dir / "service");
  service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(500, "down"));
  const fs::path caches = dir / "caches";
  const fs::path pem = dir / "root.pem";
  std::ofstream(pem) << TestCertificates::shared().rootCertificate;

  const int crashed = zorvel::test::runChild(BBX_REPORT_UPLOAD_CHILD, {"crash", caches.string()}, dir.path());
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "status " << crashed;
  const fs::path root = caches / "org.zorvel.sdk" / "org.zorvel.test";
  ASSERT_TRUE(fs::exists(root / "v3" / "active" / "crash-run" / "signal.bbxrecord"));

  const int submitted = zorvel::test::runChild(
      BBX_REPORT_UPLOAD_CHILD, {"submit", caches.string(), service.baseURL(), pem.string(), (dir / "clock").string()},
      dir.path());
  ASSERT_TRUE(WIFEXITED(submitted) && WEXITSTATUS(submitted) == 0) << "status " << submitted;

  EXPECT_EQ(zorvel::test::readFileText(dir / "clock"), "2\n") << "one retry, after the default delay";
  auto requests = service.requests(Endpoint::ReportUpload);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  const auto& request = requests[1];
  EXPECT_EQ(request.path, "/sdk-api/v1/platforms/mac/apps/org.zorvel.test/reports");
  EXPECT_EQ(request.header("User-Agent"), "Blackbox Mac SDK/3.8.6");
  EXPECT_EQ(request.header("X-Blackbox-API-Key"), "KEY-1");
  std::string contentType = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  auto parts = parseMultipart(request.body, contentType.substr(prefix.size()));
  ASSERT_TRUE(parts);

  std::map<std::string, std::string> files;
  for (const auto& part : *parts) {
    if (!part.fileName) {
      files[part.name] = part.content;
      continue;
    }
    EXPECT_EQ(part.contentType, "application/x-gzip") << part.name;
    auto bytes = gunzip(part.content);
    ASSERT_TRUE(bytes) << part.name;
    files[part.name] = *bytes;
  }
  EXPECT_EQ(files["api_key"], "KEY-1");
  EXPECT_EQ(files["report_id"], "crash-run");
  for (const char* name : {"metadata.bbxrecord", "binary_images.bbxrecord", "signal.bbxrecord"})
    EXPECT_TRUE(files.contains(name)) << name;
  ASSERT_TRUE(files.contains("signal.bbxrecord.symbolicated"));
  const json symbolicated = json::parse(files["signal.bbxrecord.symbolicated"]);
  const json* inF3 = nullptr;
  for (const json& thread : symbolicated["threads"])
    for (const json& frame : thread)
      if (frame["symbol"] == "ns::f3(int)") inF3 = &frame;
  ASSERT_NE(inF3, nullptr) << symbolicated.dump();
  EXPECT_EQ((*inF3)["raw_symbol"], "_ZN2ns2f3Ei");
  EXPECT_EQ((*inF3)["offset"], 5);
  EXPECT_EQ((*inF3)["library"], fs::path(BBX_REPORT_UPLOAD_CHILD).filename().string());

  EXPECT_EQ(entriesUnder(root), std::vector<std::string>{}) << "the report, its package and its upload are gone";
}

// ---- Planted entries: what a damaged file system, an interrupted copy or another program of the
// user can leave in the kits' folders. A child crashes once; each case copies what it left, plants
// an entry, and launches a program that starts the kits over it (BBX_FACADE_CHILD settle), with a
// time-out so that a hang fails, its peak resident memory measured. The launch must go on, nothing
// outside the kits' folders may be read, written or sent.

namespace {

constexpr double kLaunchTimeout = 25;  // the child gives up (status 4) after 20 seconds itself
// A launch's peak resident memory stays well under this: reading or compressing a planted device
// or large file whole went far past it (1.3 GB for /dev/zero, 4.1 GB for a 3 GiB sparse file).
constexpr long kMaximumResidentKiB = 160 * 1024;
constexpr char kSecret[] = "SECRET-7f3a9c";

struct LaunchResult {
  int status = 0;
  bool timedOut = false;
  long maxResidentKiB = 0;
};

// Runs `program` with `arguments` in `folder`; killed when it runs longer than `timeout` seconds.
LaunchResult runWithTimeout(const std::string& program, const std::vector<std::string>& arguments,
                            const fs::path& folder, double timeout = kLaunchTimeout) {
  LaunchResult result;
  const pid_t child = fork();
  if (child == 0) zorvel::test::execInFolder(program, arguments, folder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  struct rusage usage {};
  for (;;) {
    const pid_t done = wait4(child, &result.status, WNOHANG, &usage);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(child, SIGKILL);
      wait4(child, &result.status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.maxResidentKiB = usage.ru_maxrss;
  return result;
}

// Every regular file under the folder (links and special files are not opened).
std::vector<fs::path> regularFilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (fs::is_regular_file(it->symlink_status())) files.push_back(it->path());
  return files;
}

// Whether the text turns up in what the service received: raw, or in a gzip-compressed part.
bool serviceSaw(const ReportService& service, const std::string& text) {
  for (Endpoint endpoint : {Endpoint::Settings, Endpoint::AppCreate, Endpoint::AppUpdate, Endpoint::ReportUpload,
                            Endpoint::BetaUpdateCheck, Endpoint::EventUpload, Endpoint::Unknown}) {
    for (const auto& request : service.requests(endpoint)) {
      if (request.body.find(text) != std::string::npos) return true;
      const std::string type = request.header("Content-Type").value_or("");
      const std::string prefix = "multipart/form-data; boundary=";
      if (!type.starts_with(prefix)) continue;
      for (const auto& part :
           parseMultipart(request.body, type.substr(prefix.size())).value_or(std::vector<MultipartPart>{}))
        if (auto bytes = gunzip(part.content); bytes && bytes->find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// Whether the text turns up in a regular file under the folder, as it is or gunzipped.
bool filesHold(const fs::path& folder, const std::string& text) {
  for (const fs::path& file : regularFilesUnder(folder)) {
    if (fs::file_size(file) > 1024 * 1024) continue;  // a planted large file of zeros
    const std::string bytes = zorvel::test::readFileText(file);
    if (bytes.find(text) != std::string::npos) return true;
    if (auto unpacked = gunzip(bytes); unpacked && unpacked->find(text) != std::string::npos) return true;
  }
  return false;
}

// What a crashed run of the facade child left, made once for the suite.
class BBXPlantedEntries : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (zorvel::test::kUnderSanitizer) return;
    crashed_ = new TempDir("bbx-planted-template");
    ReportService service(*crashed_ / "service");
    std::ofstream(*crashed_ / "root.pem") << TestCertificates::shared().rootCertificate;
    const int status = zorvel::test::runChild(
        BBX_FACADE_CHILD,
        {"crash", (*crashed_ / "caches").string(), service.baseURL(), (*crashed_ / "root.pem").string()},
        crashed_->path());
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  }
  static void TearDownTestSuite() {
    delete crashed_;
    crashed_ = nullptr;
  }
  void SetUp() override {
    if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  }

  // One launch's world: a copy of the crashed run's caches, a service, a file of the user's.
  struct World {
    TempDir dir{"bbx-planted"};
    ReportService service{dir / "service"};
    fs::path caches = dir / "caches";
    fs::path pem = dir / "root.pem";
    fs::path outside = dir / "outside";  // the user's files, outside the kits' folders

    World() {
      fs::copy(*crashed_ / "caches", caches, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::ofstream(pem) << TestCertificates::shared().rootCertificate;
      fs::create_directories(outside);
      // A file of the user's that the crash metadata reader would take for its own.
      std::ofstream(outside / "secret.json") << "{\"secret\":\"" << kSecret << "\"}\n";
    }
    fs::path v3() const { return caches / "org.zorvel.sdk" / "org.zorvel.facade-test" / "v3"; }
    // The crashed run's report folder.
    fs::path report() const {
      for (const auto& entry : fs::directory_iterator(v3() / "active"))
        if (fs::exists(entry.path() / "signal.bbxrecord")) return entry.path();
      return {};
    }
    std::vector<std::string> arguments(const char* mode) const {
      return {mode, caches.string(), service.baseURL(), pem.string()};
    }
    LaunchResult settle() const { return runWithTimeout(BBX_FACADE_CHILD, arguments("settle"), dir.path()); }
    std::string console() const { return zorvel::test::readFileText(caches / "console.txt"); }
  };

  static TempDir* crashed_;
};

TempDir* BBXPlantedEntries::crashed_ = nullptr;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Every row of the table: whatever stands in a stored report, the launch goes on (normal, and
// urgent: processed on the main thread inside the kit's start), its memory stays flat, and the
// report is either sent without the entry (a folder is skipped) or, when it cannot be read whole,
// removed and logged; nothing is left in processing and no partial package in prepared.
TEST_F(BBXPlantedEntries, NoEntryOfAStoredReportCrashesHangsOrBalloonsALaunch) {
  enum class Outcome { SentWithoutIt, Removed };
  struct Case {
    const char* label;
    bool urgent;
    // Plants the entry "planted.bbxrecord" (or another) in the report; answers what undoes it.
    std::function<std::function<void()>(const fs::path& report)> plant;
    Outcome outcome;
    const char* why;  // the reason the removal gives
  };
  auto nothing = [] { return std::function<void()>([] {}); };
  auto folder = [&](const fs::path& report) {
    fs::create_directories(report / "planted.bbxrecord" / "inner");
    return nothing();
  };
  auto fifo = [&](const fs::path& report) {
    EXPECT_EQ(mkfifo((report / "planted.bbxrecord").c_str(), 0600), 0);
    return nothing();
  };
  auto heldFifo = [&](const fs::path& report) {
    EXPECT_EQ(mkfifo((report / "planted.bbxrecord").c_str(), 0600), 0);
    // Held open for writing, never written: a reader waits for data that never comes.
    const int writer = ::open((report / "planted.bbxrecord").c_str(), O_RDWR | O_CLOEXEC);
    return std::function<void()>([writer] { ::close(writer); });
  };
  auto linkTo = [&](const char* device) {
    return [device](const fs::path& report) {
      fs::create_symlink(device, report / "planted.bbxrecord");
      return std::function<void()>([] {});
    };
  };
  auto sparse = [&](const fs::path& report) {
    const int fd = ::open((report / "planted.bbxrecord").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(ftruncate(fd, 3LL * 1024 * 1024 * 1024), 0);  // 3 GiB, not one block of it written
    ::close(fd);
    return nothing();
  };
  const Case cases[] = {
      {"a sub-folder", false, folder, Outcome::SentWithoutIt, ""},
      {"a sub-folder, urgent", true, folder, Outcome::SentWithoutIt, ""},
      {"a FIFO without a writer", false, fifo, Outcome::Removed, "planted.bbxrecord is not a regular file"},
      {"a FIFO without a writer, urgent", true, fifo, Outcome::Removed, "planted.bbxrecord is not a regular file"},
      {"a FIFO held open", false, heldFifo, Outcome::Removed, "planted.bbxrecord is not a regular file"},
      {"a FIFO held open, urgent", true, heldFifo, Outcome::Removed, "planted.bbxrecord is not a regular file"},
      {"a link to /dev/zero", false, linkTo("/dev/zero"), Outcome::Removed, "planted.bbxrecord is a link"},
      {"a link to /dev/zero, urgent", true, linkTo("/dev/zero"), Outcome::Removed, "planted.bbxrecord is a link"},
      {"a link to /dev/urandom", false, linkTo("/dev/urandom"), Outcome::Removed, "planted.bbxrecord is a link"},
      {"a 3 GiB sparse file", false, sparse, Outcome::Removed, "planted.bbxrecord is larger than the limit"},
      {"a 3 GiB sparse file, urgent", true, sparse, Outcome::Removed, "planted.bbxrecord is larger than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World world;
    const fs::path report = world.report();
    ASSERT_FALSE(report.empty());
    const std::string name = report.filename().string();
    if (c.urgent) std::ofstream(world.v3() / "launchmarker");  // the last launch died early
    // What a launch that hung left before: a hidden partial package.
    std::ofstream(world.v3() / "prepared" / ".B62B3A28-7A38-41E8-B745-122CBB146268.multipartmime") << "MIME-Vers";
    auto undo = c.plant(report);
    const LaunchResult launch = world.settle();
    undo();

    EXPECT_FALSE(launch.timedOut) << "the launch hung";
    EXPECT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status << "\n"
                                                                             << world.console();
    EXPECT_LT(launch.maxResidentKiB, kMaximumResidentKiB) << "peak resident memory";
    EXPECT_TRUE(namesIn(world.v3() / "processing").empty()) << "nothing left in processing";
    EXPECT_TRUE(namesIn(world.v3() / "prepared").empty()) << "no package or partial package left";
    EXPECT_FALSE(fs::exists(fs::symlink_status(report))) << "the stored report is gone from active";
    const std::string console = world.console();
    const auto uploads = world.service.requests(Endpoint::ReportUpload);
    if (c.outcome == Outcome::SentWithoutIt) {
      EXPECT_EQ(uploads.size(), 1u) << console;
      if (uploads.size() != 1) continue;
      std::map<std::string, std::string> fields;
      bool planted = false;
      const std::string type = uploads[0].header("Content-Type").value_or("");
      for (const auto& part :
           parseMultipart(uploads[0].body, type.substr(type.find('=') + 1)).value_or(std::vector<MultipartPart>{})) {
        if (!part.fileName) fields[part.name] = part.content;
        if (part.name.starts_with("planted")) planted = true;
      }
      EXPECT_EQ(fields["report_id"], name);
      EXPECT_FALSE(planted) << "the folder is no part of the package";
    } else {
      EXPECT_TRUE(uploads.empty()) << "nothing of the report is sent";
      EXPECT_NE(console.find("Removing the report at "), std::string::npos) << console;
      EXPECT_NE(console.find(std::string("it cannot be read whole (") + c.why + ")"), std::string::npos) << console;
    }
  }
}

// A file just under the report files' limit is packaged whole, streamed: every byte compressed,
// and the launch's peak memory stays what it is without the file (it was read whole, and handed to
// zlib in one piece).
TEST_F(BBXPlantedEntries, ALargeReportFileIsPackagedWithFlatMemory) {
  const LaunchResult baseline = World().settle();
  ASSERT_TRUE(WIFEXITED(baseline.status) && WEXITSTATUS(baseline.status) == 0) << "status " << baseline.status;
  World world;
  const fs::path report = world.report();
  ASSERT_FALSE(report.empty());
  constexpr off_t kSize = 31 * 1024 * 1024;  // under the 32 MiB limit
  const int fd = ::open((report / "large.bbxrecord").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSize - 1), 0);
  ASSERT_EQ(pwrite(fd, "\n", 1, kSize - 1), 1);
  ::close(fd);

  const LaunchResult launch = world.settle();
  EXPECT_FALSE(launch.timedOut) << "the launch hung";
  ASSERT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status << "\n"
                                                                           << world.console();
  EXPECT_LT(launch.maxResidentKiB - baseline.maxResidentKiB, 12 * 1024)
      << "peak resident memory (KiB) with the file, and without it: " << launch.maxResidentKiB << ", "
      << baseline.maxResidentKiB;
  const auto uploads = world.service.requests(Endpoint::ReportUpload);
  ASSERT_EQ(uploads.size(), 1u);
  const std::string type = uploads[0].header("Content-Type").value_or("");
  std::optional<std::string> large;
  for (const auto& part :
       parseMultipart(uploads[0].body, type.substr(type.find('=') + 1)).value_or(std::vector<MultipartPart>{}))
    if (part.name == "large.bbxrecord") {
      EXPECT_EQ(part.contentType, "application/x-gzip");
      large = gunzip(part.content);
    }
  ASSERT_TRUE(large) << "the large file travels compressed";
  EXPECT_EQ(large->size(), static_cast<std::size_t>(kSize));
  EXPECT_EQ(large->find_first_not_of('\0'), static_cast<std::size_t>(kSize - 1));
}

// Links to a file of the user's, where a kit reads: in a stored report, in place of a package in
// prepared, in place of the analytics kit's crash metadata, logs, compressed logs and packages.
// None is ever followed: the user's file is read by nothing, sent nowhere, copied into no file of
// the kits, and stays as it was; the links go (each logged), the report with one in it too.
TEST_F(BBXPlantedEntries, NothingOutsideTheKitsFoldersIsReadOrSent) {
  World world;
  const fs::path report = world.report();
  ASSERT_FALSE(report.empty());
  const fs::path secret = world.outside / "secret.json";
  const fs::path analytics = world.caches / "analytics";
  const std::vector<fs::path> links = {
      report / "planted.bbxrecord",
      world.v3() / "prepared" / "0D9F1E7A-1111-4222-8333-944455556666.multipartmime",
      analytics / "crash_metadata",
      analytics / "events" / "0D9F1E7A-AAAA-4BBB-8CCC-9DDDEEEEFFFF.log",
      analytics / "events" / "0D9F1E7A-AAAA-4BBB-8CCC-000011112222.gz",
      analytics / "events" / "0D9F1E7A-AAAA-4BBB-8CCC-333344445555.multipartmime",
  };
  for (const fs::path& link : links) {
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(secret, link);
  }
  // A hard link too: a second name of the user's file.
  fs::create_hard_link(secret, report / "hard.bbxrecord");

  const LaunchResult launch = world.settle();
  EXPECT_FALSE(launch.timedOut) << "the launch hung";
  EXPECT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status << "\n"
                                                                           << world.console();

  EXPECT_FALSE(serviceSaw(world.service, kSecret)) << "the user's file was sent";
  EXPECT_FALSE(filesHold(world.caches, kSecret)) << "the user's file was copied into the kits' folders";
  EXPECT_EQ(zorvel::test::readFileText(secret), std::string("{\"secret\":\"") + kSecret + "\"}\n");
  for (const fs::path& link : links)
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << link << " is still there";
  EXPECT_FALSE(fs::exists(fs::symlink_status(report))) << "the report cannot be read whole";
  EXPECT_TRUE(world.service.requests(Endpoint::ReportUpload).empty());
  EXPECT_NE(world.console().find("it cannot be read whole ("), std::string::npos) << world.console();
}

// Every writer of a run refuses a link someone put in a record file's place (and logs it in the
// kit's own log), the crash handler's signal-safe record too; the compaction never writes through
// its temporary file's name nor renames a link into place. The next launch removes the report with
// the links, and nothing reached the user's files.
TEST_F(BBXPlantedEntries, WritersOfARunNeverWriteThroughALink) {
  World world;
  const fs::path targets = world.outside / "targets";
  fs::create_directories(targets);
  // The custom keys' writer is met through the kit's own keys (the user's identifier): the user's
  // keys go on into their incremental file, so that the 64th folds them into the compacted one.
  const std::vector<std::string> names = {
      "internal_incremental_kv.bbxrecord", "log_a.bbxrecord",  "errors_a.bbxrecord",
      "custom_exception_a.bbxrecord",      "signal.bbxrecord", "user_compacted_kv.bbxrecord.tmp",
  };
  for (const std::string& name : names) std::ofstream(targets / name) << kSecret << " " << name << "\n";
  std::vector<std::string> arguments = world.arguments("plant");
  arguments.push_back(targets.string());
  arguments.insert(arguments.end(), names.begin(), names.end());
  // Nothing of the crashed template: a run of its own.
  fs::remove_all(world.caches);
  const LaunchResult crashed = runWithTimeout(BBX_FACADE_CHILD, arguments, world.dir.path());
  ASSERT_FALSE(crashed.timedOut);
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << "status " << crashed.status;

  for (const std::string& name : names)
    EXPECT_EQ(zorvel::test::readFileText(targets / name), std::string(kSecret) + " " + name + "\n")
        << name << " was written through the link";
  fs::path run;
  for (const auto& entry : fs::directory_iterator(world.v3() / "active")) run = entry.path();
  ASSERT_FALSE(run.empty());
  const std::string log = zorvel::test::readFileText(run / "sdk.log");
  for (const std::string& name : names) {
    if (name.ends_with(".tmp")) continue;  // the compaction's temporary name is made anew
    EXPECT_NE(log.find("Refusing to write " + (run / name).string() + ": a link is in its place"), std::string::npos)
        << name << "\n"
        << log;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run / "user_compacted_kv.bbxrecord")))
      << "the compaction renamed its own file into place";
  EXPECT_FALSE(fs::exists(fs::symlink_status(run / "user_compacted_kv.bbxrecord.tmp")));

  const LaunchResult launch = world.settle();
  EXPECT_FALSE(launch.timedOut) << "the launch hung";
  EXPECT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status << "\n"
                                                                           << world.console();
  EXPECT_FALSE(fs::exists(fs::symlink_status(run))) << "a report with links in it is removed";
  EXPECT_FALSE(serviceSaw(world.service, kSecret));
  for (const std::string& name : names)
    EXPECT_EQ(zorvel::test::readFileText(targets / name), std::string(kSecret) + " " + name + "\n") << name;
}

// The kit's own log appends only to its own file; the next launch's processing step writes its
// symbolicated record, and packaging its compressed copies, never through a link in their place.
TEST_F(BBXPlantedEntries, TheLogAndTheNextLaunchsCopiesNeverWriteThroughALink) {
  World world;
  const fs::path targets = world.outside / "targets";
  fs::create_directories(targets);
  const std::vector<std::string> written = {"sdk.log", "signal.bbxrecord.symbolicated", "binary_images.bbxrecord.gz"};
  for (const std::string& name : written) std::ofstream(targets / name) << kSecret << " " << name << "\n";
  std::vector<std::string> arguments = world.arguments("plant");
  arguments.push_back(targets.string());
  arguments.push_back("sdk.log");
  fs::remove_all(world.caches);
  const LaunchResult crashed = runWithTimeout(BBX_FACADE_CHILD, arguments, world.dir.path());
  ASSERT_FALSE(crashed.timedOut);
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << "status " << crashed.status;
  fs::path run;
  for (const auto& entry : fs::directory_iterator(world.v3() / "active")) run = entry.path();
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(fs::exists(run / "signal.bbxrecord")) << "the crash was recorded";
  EXPECT_EQ(zorvel::test::readFileText(targets / "sdk.log"), std::string(kSecret) + " sdk.log\n")
      << "the kit's log was appended to the link's target";

  for (const char* name : {"signal.bbxrecord.symbolicated", "binary_images.bbxrecord.gz"})
    fs::create_symlink(targets / name, run / name);
  const LaunchResult launch = world.settle();
  EXPECT_FALSE(launch.timedOut) << "the launch hung";
  EXPECT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status << "\n"
                                                                           << world.console();
  for (const std::string& name : written)
    EXPECT_EQ(zorvel::test::readFileText(targets / name), std::string(kSecret) + " " + name + "\n") << name;
  EXPECT_FALSE(serviceSaw(world.service, kSecret));
  EXPECT_NE(world.console().find("[Blackbox:Crash:Symbolication] Failed to create output file"), std::string::npos)
      << world.console();
}
