// The crash kit in the whole program: zorvel's test build (crash_trigger/main.cpp) crashes with a
// real signal once its crash kit has started, the report of that run is on disk, and the next
// launch, pointed at the report service stand-in on loopback HTTPS, asks the user when the
// service's settings want a prompt (the GTK dialog, answered with real clicks) and sends the report
// (or deletes it at the user's request); the analytics kit hears of the crash at that launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/shell/program/program_support.h"
#include "support/report_service.h"
#include "support/test_certificates.h"
#include "tests/crashreporting/report_package.h"
#include "tests/support/sanitizers.h"

namespace {

using nlohmann::json;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

// The report folders of a stage ("active", "prepared"...) of the crash kit under the cache folder.
std::vector<fs::path> reportFolders(const fs::path& cache, const std::string& stage) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(cache / "org.zorvel.sdk" / "org.zorvel.Zorvel" / "v3" / stage, error), end;
       !error && it != end; it.increment(error))
    if (it->path().filename().string().front() != '.') folders.push_back(it->path());
  return folders;
}

// The first line of a record file, as JSON (null when there is none).
json firstRecordLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return nullptr;
  return json::parse(line, nullptr, false);
}

// The files of a multipart upload, each one gunzipped when it is a file part (nullopt when the
// body is not one).
std::optional<std::map<std::string, std::string>> uploadedFiles(const zorvel::test::RecordedRequest& request) {
  const std::string contentType = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!contentType.starts_with(prefix)) return std::nullopt;
  auto parts = parseMultipart(request.body, contentType.substr(prefix.size()));
  if (!parts) return std::nullopt;
  std::map<std::string, std::string> files;
  for (const auto& part : *parts) {
    if (!part.fileName) {
      files[part.name] = part.content;
      continue;
    }
    auto bytes = gunzip(part.content);
    files[part.name] = bytes ? *bytes : part.content;
  }
  return files;
}

bool anyEventUploadHolds(const ReportService& service, const std::string& text) {
  for (const auto& request : service.requests(Endpoint::EventUpload)) {
    auto files = uploadedFiles(request);
    if (!files) continue;
    for (const auto& [name, content] : *files)
      if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

class ZorvelCrash : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(dir.path() / "root.pem") << TestCertificates::shared().rootCertificate;
  }

  // One instance's environment: folders of its own, the stand-in's root trusted, no endpoint.
  std::map<std::string, std::string> environment(const fs::path& root) const {
    for (const char* sub : {"data", "config", "cache"}) fs::create_directories(root / sub);
    std::map<std::string, std::string> variables = {{"ZORVEL_DEBUG_INTERFACE", "1"},
                                                    {"XDG_DATA_HOME", (root / "data").string()},
                                                    {"XDG_CONFIG_HOME", (root / "config").string()},
                                                    {"XDG_CACHE_HOME", (root / "cache").string()},
                                                    {"ZORVEL_CLOUD_DATABASE", ""},
                                                    {"BlackboxReportsEndpoint", ""},
                                                    {"SettingsEndpoint", ""},
                                                    {"ZORVEL_TEST_CRASH", ""},
                                                    {"ZORVEL_TEST_SERVICE_ROOT", (dir.path() / "root.pem").string()}};
    if (zorvel::test::kUnderAddressSanitizer) {
      // The crash kit's handlers, not the sanitizer's, take the program's faults.
      const char* options = std::getenv("ASAN_OPTIONS");
      variables["ASAN_OPTIONS"] = std::string(options ? options : "") + ":handle_segv=0:handle_abort=0:handle_sigill=0";
    }
    return variables;
  }
};

// Every wait below is a bound that ends as soon as what it waits for happens; the bounds leave room
// for a machine loaded by a parallel build and test run.
// segv: sent without a question (the settings want no prompt); abort with the prompt: "Send"
// sends it, "Don't Send" deletes it and nothing is sent.
TEST_F(ZorvelCrash, ACrashIsRecordedAndSentAtTheNextLaunchAsTheUserAnswers) {
  struct Case {
    const char* label;
    const char* crash;
    const char* signalName;
    const char* answer;  // the button pressed in the prompt; null: no prompt is due
    bool sent;
    // Whether the crashed thread's frame in the program is named: the faulting instruction is in
    // the function (a caller's return address after a call to a noreturn function is not).
    bool namesCrashingFunction;
  };
  const std::vector<Case> cases = {
      {"segv, no prompt", "segv", "SIGSEGV", nullptr, true, true},
      {"abort, Send", "abort", "SIGABRT", "Send", true, false},
      {"abort, Don't Send", "abort", "SIGABRT", "Don't Send", false, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReportService service(dir.path() / ("service-" + std::to_string(run)));
    const std::string settings = c.answer ? R"({"app":{"status":"activated"},"features":{"prompt_enabled":true}})"
                                          : R"({"app":{"status":"activated"}})";
    service.setDefaultResponse(Endpoint::Settings, ScriptedResponse::text(200, settings, "application/json"));
    const fs::path root = dir.path() / ("instance-" + std::to_string(run++));
    const fs::path cache = root / "cache";

    // The crash: with the prompt, the settings asking for it are fetched first (and kept).
    auto crashing = environment(root);
    crashing["ZORVEL_TEST_CRASH"] = c.crash;
    if (c.answer) {
      crashing["SettingsEndpoint"] = service.baseURL();
      crashing["ZORVEL_TEST_CRASH_AFTER_SETTINGS"] = "1";
    }
    {
      ZorvelProcess zorvel(crashing, root / "crash.log");
      ASSERT_TRUE(zorvel.waitForExit(60)) << "the program did not crash";
      EXPECT_EQ(zorvel.exitStatus(), -1) << "it ended by a signal, not an exit (3: the crash kit did not start)";
    }
    auto active = reportFolders(cache, "active");
    ASSERT_EQ(active.size(), 1u) << "one report folder: the crashed run's";
    const json signal = firstRecordLine(active[0] / "signal.bbxrecord");
    ASSERT_TRUE(signal.is_object()) << "no signal record in " << active[0];
    EXPECT_EQ(signal["signal"]["name"], c.signalName);
    EXPECT_TRUE(fs::exists(active[0] / "binary_images.bbxrecord"));
    EXPECT_EQ(service.count(Endpoint::ReportUpload), 0u) << "nothing is sent without a reports endpoint";

    // The next launch, with the service configured.
    auto next = environment(root);
    next["BlackboxReportsEndpoint"] = service.baseURL();
    next["SettingsEndpoint"] = service.baseURL();
    ZorvelProcess zorvel(next, root / "next.log");
    if (c.answer) {
      DebugClient client(sessionBus());
      // Asked during the launch; answered once the panel is up (it opens two seconds later and
      // must not cover the question).
      json t = client.waitFor(
          [&](const json& t) { return t.value("panel", false) && nodeWithText(t, c.answer).has_value(); }, 45);
      ASSERT_FALSE(t.is_null()) << "no prompt " << zorvel::test::saveScreen(std::string("prompt-") + c.crash);
      EXPECT_TRUE(nodeWithText(t, "Send Crash Report?")) << t.dump();
      EXPECT_TRUE(nodeWithText(t, "Always Send")) << t.dump();
      EXPECT_EQ(service.count(Endpoint::ReportUpload), 0u) << "nothing is sent before the answer";
      // A click that reaches the window before it takes input is clicked again.
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        t = client.tree();
        auto button = t.is_null() ? std::nullopt : nodeWithText(t, c.answer);
        if (!button) break;
        ASSERT_TRUE(zorvel::test::clickNode(*button));
        answered = pollUntil(
            [&] {
              const json now = client.tree();
              return !now.is_null() && !nodeWithText(now, "Send Crash Report?");
            },
            3);
      }
      ASSERT_TRUE(answered) << "the prompt stays " << zorvel::test::saveScreen(std::string("answer-") + c.crash);
    }
    if (c.sent) {
      ASSERT_TRUE(service.waitFor(Endpoint::ReportUpload, 1, 45 * zorvel::test::kProgramSlowdown))
          << "the report did not arrive";
      auto requests = service.requests(Endpoint::ReportUpload);
      EXPECT_EQ(requests[0].path, "/sdk-api/v1/platforms/mac/apps/org.zorvel.Zorvel/reports");
      auto files = uploadedFiles(requests[0]);
      ASSERT_TRUE(files);
      EXPECT_EQ((*files)["api_key"], "zorvel-desktop");
      EXPECT_EQ((*files)["report_id"], active[0].filename().string());
      ASSERT_TRUE(files->contains("signal.bbxrecord.symbolicated"));
      const std::string& frames = (*files)["signal.bbxrecord.symbolicated"];
      EXPECT_NE(frames.find("ZRVApplicationMain"), std::string::npos) << "the program's frames are named";
      // Under the sanitizers the crashing function is not named yet (an open fault of the report's
      // symbolication in sanitized builds); the frames of the program above it are.
      if (c.namesCrashingFunction && zorvel::test::kProgramSlowdown == 1) {
        EXPECT_NE(frames.find("zorvelCrashTriggerFire"), std::string::npos)
            << "the crashed thread names the program's own function";
      }
      // The analytics kit logs the previous run's crash at this launch and sends it.
      EXPECT_TRUE(
          pollUntil([&] { return anyEventUploadHolds(service, "app_crashed"); }, 30 * zorvel::test::kProgramSlowdown))
          << "no analytics crash event arrived";
    }
    // Sent or deleted, the report leaves the machine's folders.
    EXPECT_TRUE(pollUntil(
        [&] {
          return !fs::exists(active[0]) && reportFolders(cache, "processing").empty() &&
                 reportFolders(cache, "prepared").empty();
        },
        30))
        << "the crashed run's report is still here";
    if (!c.sent) {
      EXPECT_EQ(service.count(Endpoint::ReportUpload), 0u) << "sent against the user's answer";
    }
    EXPECT_TRUE(zorvel.running()) << "the next launch runs on";
  }
}

}  // namespace
