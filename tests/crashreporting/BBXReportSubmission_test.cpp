#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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
