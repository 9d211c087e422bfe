/*
 * Tests the operation that packs a report folder into one multipart package in a prepared folder.
 * The package starts with the api_key and report_id fields, then holds each report file
 * gzip-compressed, in name order. Helpers write report folders and parse packages back, taking the
 * boundary from the package file's stem. Cases cover compressDataToPath on its own, failures that
 * must leave either a complete package or the report unchanged, cancellation, and entries that
 * cannot be read whole. Some cases lower RLIMIT_FSIZE and ignore SIGXFSZ so that writes fail with
 * an error instead of killing the test, and restore both afterwards.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "crashreporting/BBXPackageReportOperation.h"
#include "support/temp_dir.h"
#include "tests/crashreporting/report_package.h"

using namespace platform;
using namespace zorvel::test;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every entry of the folder (hidden ones too), by name.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // An unreadable or missing folder stops the loop with an error and gives an empty list.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string randomText(std::size_t size) {
  // The seed is fixed at 7, so every run gets the same bytes. Random bytes barely compress, which
  // the size-limit cases rely on.
  std::mt19937 generator(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

// A report folder with three record files and the kit's log.
std::map<std::string, std::string> makeReport(const fs::path& folder) {
  fs::create_directories(folder);
  // Each record ends in a newline. std::map keeps names sorted, which is the order tests expect
  // the file parts in.
  std::map<std::string, std::string> files = {
      {"metadata.bbxrecord", R"({"identity":{"session_id":"S1","api_key":"K1"}})"
                             "\n"},
      {"signal.bbxrecord", R"({"signal":{"number":11,"name":"SIGSEGV"}})"
                           "\n"},
      {"signal.bbxrecord.symbolicated", R"({"threads":[[{"symbol":"main","offset":5}]]})"
                                        "\n"},
      {"sdk.log", "INFO  [main:1] started\n"},
  };
  for (const auto& [name, text] : files) writeFile(folder / name, text);
  return files;
}

struct Package {
  std::string boundary;
  std::vector<MultipartPart> parts;
};

// The boundary is the package file's stem, so "X.multipartmime" gives "X". If parsing fails the
// test fails and the parts stay empty.
Package readPackage(const std::string& path) {
  Package package;
  package.boundary = fs::path(path).stem().string();
  auto parts = parseMultipart(readFileText(path), package.boundary);
  EXPECT_TRUE(parts) << "not a well-formed package: " << path;
  if (parts) package.parts = *parts;
  return package;
}

// The file's bytes as the package carries them: gunzipped for a compressed part.
std::optional<std::string> unpacked(const MultipartPart& part) {
  if (part.contentType == "application/x-gzip") return gunzip(part.content);
  // A text/plain part with a file name is a file sent uncompressed. A field has no file name and
  // gives nullopt.
  if (part.contentType == "text/plain" && part.fileName) return part.content;
  return std::nullopt;
}

}  // namespace

// older.gz, .hidden and the empty errors_a.bbxrecord must all be left out. The part count of two
// fields plus the four makeReport files shows that they were.
TEST(BBXPackageReportOperation, PackagesFieldsAndEveryFileCompressedAndTheyRoundTrip) {
  TempDir dir;
  auto report = dir / "processing" / "S1";
  auto files = makeReport(report);
  writeFile(report / "older.gz", "never packaged twice");
  writeFile(report / ".hidden", "invisible");
  writeFile(report / "errors_a.bbxrecord", "");  // empty: left out
  fs::create_directories(dir / "prepared");

  auto operation = BBXPackageReportOperation::make(report.string(), "K1", "S1", (dir / "prepared").string());
  operation->start();
  ASSERT_TRUE(operation->finalPath());
  std::string path = *operation->finalPath();
  EXPECT_EQ(fs::path(path).parent_path(), dir / "prepared");
  EXPECT_EQ(fs::path(path).extension(), ".multipartmime");
  // Only the final package is in prepared, with no temporary file beside it.
  EXPECT_EQ(entriesOf(dir / "prepared"), std::vector<std::string>{fs::path(path).filename().string()});

  Package package = readPackage(path);
  EXPECT_EQ(package.boundary.size(), 36u);  // an upper-case UUID
  ASSERT_EQ(package.parts.size(), 2 + files.size());
  EXPECT_EQ(package.parts[0].name, "api_key");
  EXPECT_EQ(package.parts[0].content, "K1");
  EXPECT_FALSE(package.parts[0].fileName);
  EXPECT_EQ(package.parts[1].name, "report_id");
  EXPECT_EQ(package.parts[1].content, "S1");
  std::size_t index = 2;
  for (const auto& [name, text] : files) {  // in name order
    const MultipartPart& part = package.parts[index++];
    EXPECT_EQ(part.name, name);
    // Each file part is named after its file, with ".gz" added to its file name.
    EXPECT_EQ(part.fileName, name + ".gz");
    EXPECT_EQ(part.contentType, "application/x-gzip") << name;
    EXPECT_EQ(gunzip(part.content), text) << name;
    EXPECT_EQ(readFileText((report / name).string()), text) << "the input is left to the caller";
  }
}

TEST(BBXPackageReportOperation, WritesOnlyTheFieldsThatHaveValues) {
  struct Case {
    const char* label;
    std::optional<std::string> apiKey;
    std::optional<std::string> identifier;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"both", "K", "R", {"api_key", "report_id"}},
      {"no API key", std::nullopt, "R", {"report_id"}},
      {"neither", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "report");
    writeFile(dir / "report" / "metadata.bbxrecord", "{}\n");
    // dir.file("") names the temporary folder itself, so that folder serves as the prepared
    // folder.
    auto operation = BBXPackageReportOperation::make((dir / "report").string(), c.apiKey, c.identifier, dir.file(""));
    operation->start();
    ASSERT_TRUE(operation->finalPath()) << c.label;
    Package package = readPackage(*operation->finalPath());
    // One part per field that has a value, plus the single record file, which always comes last.
    ASSERT_EQ(package.parts.size(), c.fields.size() + 1) << c.label;
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(package.parts[i].name, c.fields[i]) << c.label;
    EXPECT_EQ(package.parts.back().name, "metadata.bbxrecord") << c.label;
  }
}

// A compressed copy is a new file, written whole or not at all; whatever stands in its place (a
// link to a file of the user's) is never written through, and stays.
TEST(BBXPackageReportOperation, CompressesCompletelyOrLeavesNothing) {
  TempDir dir;
  writeFile(dir / "outside", "the user's file");
  struct Case {
    const char* label;
    std::string data;
    std::function<std::string()> destination;
    bool compressed;
    bool somethingThereBefore;
  };
  // The original limit is saved so that each case can restore it right after its call.
  struct rlimit previous {};
  getrlimit(RLIMIT_FSIZE, &previous);
  const Case cases[] = {
      {"text", "hello hello hello", [&] { return dir.file("a.gz"); }, true, false},
      {"incompressible bytes", randomText(100000), [&] { return dir.file("b.gz"); }, true, false},
      {"no data", "", [&] { return dir.file("c.gz"); }, false, false},
      {"missing folder", "x", [&] { return dir.file("missing/d.gz"); }, false, false},
      {"the close finds the file size limit", "a few bytes that stay in the stream's buffer until it is closed",
       [&] {
         struct rlimit limited = previous;
         // A 5 byte limit with text that stays in the stream's buffer: the failure shows only at
         // close. The call must still report false and remove the file.
         limited.rlim_cur = 5;
         setrlimit(RLIMIT_FSIZE, &limited);
         return dir.file("full.gz");
       },
       false, false},
      {"a link to a file of the user's in its place", "secret",
       [&] {
         // The link takes the copy's name; the copy must refuse it rather than write to "outside".
         fs::create_symlink(dir / "outside", dir / "link.gz");
         return dir.file("link.gz");
       },
       false, true},
      {"a copy already there", "x",
       [&] {
         writeFile(dir / "there.gz", "older");
         return dir.file("there.gz");
       },
       false, true},
  };
  // With SIGXFSZ ignored, going over the size limit returns a write error instead of ending the
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = c.destination();
    Bytes data(c.data.begin(), c.data.end());
    const bool compressed = BBXPackageReportOperation::compressDataToPath(data, path);
    // Restored before any check, so later reads and writes in the test are not limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(compressed, c.compressed);
    if (c.compressed) {
      EXPECT_EQ(gunzip(readFileText(path)), c.data);
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      // The new copy must have mode 0600.
      EXPECT_EQ(status.st_mode & 0777, 0600u) << "the user's alone";
    } else {
      // symlink_status counts a link itself as present. A failed new copy leaves nothing, and an
      // entry that stood there before stays.
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.somethingThereBefore) << "a failed copy is removed";
    }
  }
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(readFileText(dir / "outside"), "the user's file") << "never written through the link";
  EXPECT_EQ(readFileText(dir / "there.gz"), "older");
}

// Whatever fails, no file of the report is lost: either the package is complete and carries every
// file's bytes, or there is no package and the report folder is as it was.
TEST(BBXPackageReportOperation, AFailureNeverLosesAFile) {
  struct Case {
    const char* label;
    // Prepares the failure (report folder, prepared folder); returns what undoes it.
    std::function<std::function<void()>(const fs::path& report, const fs::path& prepared)> arrange;
    bool packaged;
    std::vector<std::string> sentUncompressed;
  };
  const Case cases[] = {
      {"a compressed copy cannot be created",
       [](const fs::path& report, const fs::path&) {
         // A folder stands at signal.bbxrecord.gz, so no copy can be created. The package still
         // carries the file, sent as text/plain.
         fs::create_directories(report / "signal.bbxrecord.gz");
         return std::function<void()>([] {});
       },
       true,
       {"signal.bbxrecord"}},
      {"a link stands where a compressed copy goes",
       [](const fs::path& report, const fs::path&) {
         // A link to /dev/full stands at sdk.log.gz. The copy refuses it, and sdk.log goes
         // uncompressed.
         fs::create_symlink("/dev/full", report / "sdk.log.gz");
         return std::function<void()>([] {});
       },
       true,
       {"sdk.log"}},
      {"the prepared folder is not a folder",
       [](const fs::path&, const fs::path& prepared) {
         // The prepared folder is replaced by a regular file, so no package can be written there.
         fs::remove(prepared);
         writeFile(prepared, "in the way");
         return std::function<void()>([] {});
       },
       false,
       {}},
      {"the disk fills while the package is written",
       [](const fs::path& report, const fs::path&) {
         // Incompressible and larger than files may grow: neither its copy nor the package fits.
         writeFile(report / "metadata.bbxrecord", randomText(300000));
         // The 100000 byte limit is far below the 300000 incompressible bytes, so both the copy
         // and the package fail.
         struct rlimit previous {};
         getrlimit(RLIMIT_FSIZE, &previous);
         struct rlimit limited = previous;
         limited.rlim_cur = 100000;
         setrlimit(RLIMIT_FSIZE, &limited);
         auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
         // Captures by value because the undo runs after arrange has returned.
         return std::function<void()>([previous, oldHandler] {
           setrlimit(RLIMIT_FSIZE, &previous);
           std::signal(SIGXFSZ, oldHandler);
         });
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path report = dir / "processing" / "S1";
    fs::path prepared = dir / "prepared";
    makeReport(report);
    fs::create_directories(prepared);
    auto undo = c.arrange(report, prepared);
    std::map<std::string, std::string> before;
    // The snapshot holds regular files only; is_regular_file follows links, so a link to a device
    // is skipped too.
    for (const std::string& name : entriesOf(report))
      if (fs::is_regular_file(report / name)) before[name] = readFileText((report / name).string());

    auto operation = BBXPackageReportOperation::make(report.string(), "K1", "S1", prepared.string());
    operation->start();
    // Undone right after the run, so the reads and checks that follow are not limited.
    undo();

    ASSERT_EQ(operation->finalPath().has_value(), c.packaged) << c.label;
    if (c.packaged) {
      Package package = readPackage(*operation->finalPath());
      std::map<std::string, std::string> carried;
      for (const MultipartPart& part : package.parts) {
        if (!part.fileName) continue;
        auto bytes = unpacked(part);
        ASSERT_TRUE(bytes) << c.label << ": " << part.name;
        carried[part.name] = *bytes;
        bool plain =
            std::find(c.sentUncompressed.begin(), c.sentUncompressed.end(), part.name) != c.sentUncompressed.end();
        EXPECT_EQ(part.contentType, plain ? "text/plain" : "application/x-gzip") << c.label << ": " << part.name;
      }
      for (const auto& [name, text] : before)
        if (!name.ends_with(".gz")) {
          EXPECT_EQ(carried[name], text) << c.label << ": " << name;
        }
    } else {
      if (fs::is_directory(prepared)) {
        EXPECT_TRUE(entriesOf(prepared).empty()) << c.label << ": no partial package";
      }
      std::map<std::string, std::string> after;
      for (const std::string& name : entriesOf(report))
        if (fs::is_regular_file(report / name)) after[name] = readFileText((report / name).string());
      // A failed run must also remove every compressed copy it made in the report.
      EXPECT_EQ(after, before) << c.label << ": the report is as it was, without compressed copies";
    }
  }
}

TEST(BBXPackageReportOperation, ACancelledOperationLeavesNoPackage) {
  TempDir dir;
  makeReport(dir / "report");
  fs::create_directories(dir / "prepared");
  auto operation = BBXPackageReportOperation::make((dir / "report").string(), "K", "R", (dir / "prepared").string());
  // Cancelled before main runs, and main is called directly rather than through start. It must
  // write nothing.
  operation->cancel();
  operation->main();
  EXPECT_FALSE(operation->finalPath());
  EXPECT_TRUE(entriesOf(dir / "prepared").empty());
}

// A report is packaged only when every file of it can be read whole through the record files'
// reader: a folder in it is skipped, anything else that is no regular file of the report's own (a
// link, a FIFO, a device, a file over the limit) leaves no package, no partial package and no
// compressed copy, names the entry, and reads nothing outside the report.
TEST(BBXPackageReportOperation, AReportThatCannotBeReadWholeIsNotPackaged) {
  TempDir dir;
  writeFile(dir / "users-file", "SECRET of the user's");
  struct Case {
    const char* label;
    std::function<void(const fs::path& entry)> plant;
    std::optional<std::string> unreadable;  // nullopt: packaged without the entry
  };
  // The expected unreadableEntry text names the entry and the reason, or is nullopt when the entry
  // is skipped.
  const Case cases[] = {
      {"a folder", [](const fs::path& entry) { fs::create_directories(entry / "inner"); }, std::nullopt},
      {"a FIFO", [](const fs::path& entry) { ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); },
       "planted is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& entry) { fs::create_symlink("/dev/zero", entry); },
       "planted is a link"},
      {"a link to a file of the user's", [&](const fs::path& entry) { fs::create_symlink(dir / "users-file", entry); },
       "planted is a link"},
      {"a hard link to a file of the user's",
       [&](const fs::path& entry) { fs::create_hard_link(dir / "users-file", entry); }, "planted is a link"},
      {"a 3 GiB sparse file",
       [](const fs::path& entry) {
         writeFile(entry, "");
         // A sparse 3 GiB file with no blocks written: its size alone puts it over the limit.
         fs::resize_file(entry, 3ULL * 1024 * 1024 * 1024);
       },
       "planted is larger than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh TempDir, while the user's file in dir lasts for all of them.
    TempDir run;
    const fs::path report = run / "processing" / "S1";
    const auto files = makeReport(report);
    fs::create_directories(run / "prepared");
    c.plant(report / "planted");

    auto operation = BBXPackageReportOperation::make(report.string(), "K1", "S1", (run / "prepared").string());
    operation->start();
    EXPECT_EQ(operation->unreadableEntry(), c.unreadable);
    // Either there is no unreadable entry and a package exists, or there is one and no package
    // exists.
    EXPECT_EQ(operation->finalPath().has_value(), !c.unreadable);
    if (!c.unreadable) {
      const Package package = readPackage(*operation->finalPath());
      ASSERT_EQ(package.parts.size(), 2 + files.size()) << "every file but the folder";
      for (const MultipartPart& part : package.parts) EXPECT_NE(part.name, "planted");
      continue;
    }
    EXPECT_TRUE(entriesOf(run / "prepared").empty()) << "no package, no partial package";
    // No compressed copy may be left in the report.
    for (const std::string& name : entriesOf(report)) EXPECT_FALSE(name.ends_with(".gz")) << name;
  }
}
