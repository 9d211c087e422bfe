// Arbitrary bytes as the record files of a stored report (a crash may leave any of them cut short
// or damaged): reading the report's identity and facts, its custom keys, and processing it for
// symbolication must never crash, hang or leak, whatever the files hold.
//
// The input is split at the byte 0xff into the files "metadata", "binary_images", "signal",
// "exception" and "user_incremental_kv" (".bbxrecord"), in that order; missing parts leave the file
// out.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXProcessReportOperation.h"
#include "crashreporting/BBXReport.h"

namespace {

const char* const kFiles[] = {"metadata.bbxrecord", "binary_images.bbxrecord", "signal.bbxrecord",
                              "exception.bbxrecord", "user_incremental_kv.bbxrecord"};

const std::string& folder() {
  static const std::string path = [] {
    char pattern[] = "/tmp/stored-report-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) __builtin_trap();
    return std::string(made);
  }();
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) __builtin_trap();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) __builtin_trap();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* name : kFiles) {
    const std::string path = folder() + "/" + name;
    unlink(path.c_str());
    unlink((path + ".symbolicated").c_str());
    if (rest.data() == nullptr) continue;
    const std::size_t end = rest.find('\xff');
    writeFile(path, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  BBXInternalReportPtr report = BBXInternalReport::reportWithPath(folder());
  if (!report) report = BBXInternalReport::make(folder(), "fuzz");
  (void)report->needsToBeSubmitted();
  (void)report->APIKey();
  (void)report->dateCreated();
  (void)report->crashedOnDate();
  (void)report->OSVersion();
  (void)report->OSBuildVersion();
  (void)report->bundleVersion();
  (void)report->bundleShortVersionString();
  if (BBXReportPtr delegateReport = BBXReport::make(report, true)) (void)delegateReport->customKeys();
  BBXProcessReportOperation::make(report)->start();
  return 0;
}
