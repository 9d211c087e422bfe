/*
 * Tests the event log pipeline: writing events as tab-separated lines, describing and rotating
 * session metadata, compressing a log to gzip, wrapping it as a multipart MIME package, and
 * clearing old files. Each test builds its files in a temporary directory of its own. It drives an
 * operation by calling start() and then reading success() or an output path. The write tests check
 * that the first write to a log adds a metadata line and that failing writes leave existing files
 * as they were. The packaging test feeds the compress step's gzip file into the package step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYLogOperations.h"
#include "platform/codecs/json.h"
#include "platform/services/files.h"
#include "platform/system/text.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"
#include "tally_fixture.h"

using namespace platform;
using namespace zorvel::test;

namespace {

// Metadata with a fixed payload.
class FixedMetadata final : public TLYSessionMetadata {
 public:
  // Returns a fixed generator with whatever start time the caller passes, so a test can see which
  // time a write operation chose.
  Value dictionaryRepresentationWithStartTime(std::uint64_t startTime) const override {
    return Value::dictionary({{"generator", Value("test")}, {"started_at", Value(startTime)}});
  }
};

}  // namespace

TEST(TLYWriteEventOperation, FirstWriteAddsTheMetadataLineWithTheEventsTime) {
  TempDir dir{"zorvel-tally-log"};
  auto metadata = std::make_shared<FixedMetadata>();
  // The event name and the note hold multibyte UTF-8 text, so the payload's byte count and
  // character count differ.
  auto event = TLYCustomEvent::make("caf\xC3\xA9", Value::dictionary({{"note", Value("\xE2\x82\xAC 5")}}));
  auto log = dir / "A.log";
  auto first = platform::make<TLYWriteEventOperation>(event, metadata, log);
  const mode_t previous = ::umask(0);  // nothing masked: the log is still the user's alone
  first->start();
  ::umask(previous);
  ASSERT_TRUE(first->success());
  auto second = platform::make<TLYWriteEventOperation>(TLYLifecycleEvent::appLaunchedEvent(), metadata, log);
  second->start();
  ASSERT_TRUE(second->success());

  auto written = lines(readText(log));
  // Only the first write adds a metadata line, so two writes give three lines: metadata, the
  // custom event, then app_launched.
  ASSERT_EQ(written.size(), 3u);
  std::string ms = std::to_string(TLYMillisecondsSince1970(event->timestamp()));
  // Each line has four tab-separated fields: the event time in milliseconds, the type name, the
  // payload length and the payload.
  auto meta = split(written[0], '\t');
  auto custom = split(written[1], '\t');
  ASSERT_EQ(meta.size(), 4u);
  ASSERT_EQ(custom.size(), 4u);
  EXPECT_EQ(meta[0], ms);
  EXPECT_EQ(meta[1], "metadata");
  // The metadata's start time is the first event's time in whole seconds: an event at
  // 1700000000250 ms gives started_at 1700000000.
  EXPECT_EQ(payloadOf(written[0])["started_at"].asUInt64(), TLYMillisecondsSince1970(event->timestamp()) / 1000);
  EXPECT_EQ(custom[0], ms);
  EXPECT_EQ(custom[1], "custom");
  // The third field counts bytes of the payload: "é" and "€" are several bytes each.
  EXPECT_EQ(custom[2], std::to_string(custom[3].size()));
  // A length counted in UTF-16 units would be smaller than the byte size, so this shows that the
  // check above really counts bytes.
  EXPECT_GT(custom[3].size(), platform::utf16Length(custom[3]));
  EXPECT_EQ(payloadOf(written[1])["custom_type"].asString(), "caf\xC3\xA9");
  EXPECT_EQ(split(written[2], '\t')[1], "app_launched");
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  // The file was created with nothing masked, so the 0600 mode must come from the write operation
  // itself and not from the process's mask.
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the user's alone";
}

TEST(TLYWriteEventOperation, WritesNothingWhereItCannot) {
  TempDir dir{"zorvel-tally-log"};
  auto metadata = std::make_shared<FixedMetadata>();
  struct Case {
    const char* label;
    TLYEventPtr event;
    TLYSessionMetadataPtr metadata;
    std::filesystem::path path;
  };
  // A folder named like a log and a log with content are set up so the cases can check that a
  // failed write neither replaces nor changes them.
  std::filesystem::create_directories(dir / "folder.log");
  writeText(dir / "existing.log", "kept\n");
  const Case cases[] = {
      {"a directory at the log path", TLYLifecycleEvent::appLaunchedEvent(), metadata, dir / "folder.log"},
      {"metadata that is unreadable", TLYLifecycleEvent::appLaunchedEvent(),
       std::make_shared<TLYCrashMetadata>(Value()), dir / "existing.log"},
      {"a folder that does not exist", TLYLifecycleEvent::appLaunchedEvent(), metadata, dir / "missing" / "x.log"},
  };
  // Every case must fail; SCOPED_TRACE adds its label to any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto write = platform::make<TLYWriteEventOperation>(c.event, c.metadata, c.path);
    write->start();
    EXPECT_FALSE(write->success());
  }
  // The existing log keeps its one line, so the failed write appended nothing, not even metadata.
  EXPECT_EQ(readText(dir / "existing.log"), "kept\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.log"));
}

TEST(TLYMetadata, BetaTokensAreUnwrappedOnlyFromTheirOneForm) {
  struct Case {
    const char* label;
    std::optional<std::string> token;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"version 2 with text", "2:tester-token", "tester-token"},
      {"version 2 with empty text", "2:", ""},
      {"no colon", "tester-token", std::nullopt},
      {"two colons", "2:a:b", std::nullopt},
      {"another version", "3:tester", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  // Only "2:" followed by text with no further colon is unwrapped; "2:" alone gives an empty
  // string, and any other form or no token gives nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TLYMetadata::unwrapBetaToken(c.token), c.expected);
  }
}

TEST(TLYMetadata, DescribesTheSessionFromTheHost) {
  TallyWorld world;
  // The "2:beta" token is expected back as "beta"; the other expected values come from the host
  // that TallyWorld builds.
  TLYMetadata metadata(*world.host, std::string("2:beta"));
  Value payload = metadata.dictionaryRepresentationWithStartTime(1234);
  EXPECT_EQ(payload["generator"].asString(), kTLYGenerator);
  EXPECT_EQ(payload["api_key"].asString(), "tally-api-key");
  EXPECT_EQ(payload["session_id"].asString(), world.host->executionIdentifier());
  EXPECT_EQ(payload["install_id"].asString(), world.host->installID());
  EXPECT_EQ(payload["started_at"].asUInt64(), 1234u);
  EXPECT_EQ(payload["beta_tester_token"].asString(), "beta");
  EXPECT_EQ(payload["bundle_id"].asString(), kTallyBundleID);
  EXPECT_EQ(payload["bundle_version"].asString(), "77");
  EXPECT_EQ(payload["bundle_short_version"].asString(), "3.1");
  EXPECT_EQ(payload["platform"].asString(), "Mac");
  EXPECT_EQ(payload["model"], payload["machine"]);
  EXPECT_FALSE(payload["jailbroken"].asBool());
  EXPECT_FALSE(payload["links_ad_support"].asBool());
  EXPECT_GE(payload["cores"].asUInt64(), 1u);
  // The payload has no advertising_id key at all, not even an empty one.
  EXPECT_FALSE(payload.asDictionary().contains("advertising_id"));
  // A token not in the "2:" form leaves the beta_tester_token key out instead of storing the token
  // raw.
  EXPECT_FALSE(TLYMetadata(*world.host, std::string("beta"))
                   .dictionaryRepresentationWithStartTime(1)
                   .asDictionary()
                   .contains("beta_tester_token"));
}

TEST(TLYRotateCrashMetadataOperation, ThePreviousRunsRecordIsConsumedOnce) {
  TempDir dir{"zorvel-tally-crash"};
  auto path = dir / "crash_metadata";
  FixedMetadata current;
  auto first = platform::make<TLYRotateCrashMetadataOperation>(path, current);
  // With no file at the path yet, the first rotation reports an empty record and stores the
  // current metadata there.
  first->start();
  EXPECT_EQ(first->crashMetadata()->rawMetadataDictionary(), Value(ValueDictionary()));
  Value stored = TLYCrashMetadata::readSerializedDictionaryFromURL(path);
  EXPECT_EQ(stored["generator"].asString(), "test");

  // A record from a previous run replaces the stored one as JSON.
  writeText(path, R"({"generator":"previous run","session_id":"old"})");
  auto second = platform::make<TLYRotateCrashMetadataOperation>(path, current);
  second->start();
  // The second rotation returns the previous run's record, and its session_id comes through
  // whatever start time is passed.
  EXPECT_EQ(second->crashMetadata()->dictionaryRepresentationWithStartTime(99)["session_id"].asString(), "old");
  auto third = platform::make<TLYRotateCrashMetadataOperation>(path, current);
  third->start();
  // The third rotation finds the current metadata that the second one stored, so the old record is
  // returned only once.
  EXPECT_EQ(third->crashMetadata()->rawMetadataDictionary()["generator"].asString(), "test");
}

// --- Compression, packaging, clean-up -----------------------------------------------------------

TEST(TLYLogOperations, CompressedAndPackagedLogUnpacksToTheSameLines) {
  TempDir dir{"zorvel-tally-package"};
  auto log = dir / "0F1E2D3C-0000-4000-8000-000000000001.log";
  auto metadata = std::make_shared<FixedMetadata>();
  // Forty events give repetitive text that gzip can shrink, which the size check below needs.
  for (int i = 0; i < 40; ++i) {
    auto write = platform::make<TLYWriteEventOperation>(TLYCustomEvent::make("event " + std::to_string(i), Value()),
                                                        metadata, log);
    write->start();
    ASSERT_TRUE(write->success());
  }
  std::string original = readText(log);

  auto compress = platform::make<TLYCompressLogOperation>(log);
  compress->start();
  ASSERT_TRUE(compress->success());
  // The gzip file sits beside the log, with the same stem and a .gz extension.
  EXPECT_EQ(compress->compressedLogURL(), dir / "0F1E2D3C-0000-4000-8000-000000000001.gz");
  std::string gz = readText(compress->compressedLogURL());
  EXPECT_LT(gz.size(), original.size());
  EXPECT_EQ(gunzip(gz), original);

  std::string boundary = HBRMultipartMimeStreamEncoder::generateBoundary();
  auto package = platform::make<TLYPackageLogOperation>(compress->compressedLogURL(), boundary);
  package->start();
  ASSERT_TRUE(package->success());
  // The package takes its boundary as its name, with a .multipartmime extension, in the gzip
  // file's folder.
  EXPECT_EQ(package->packagedLogURL(), dir / (boundary + ".multipartmime"));
  auto part = packagedPart(readText(package->packagedLogURL()), boundary);
  ASSERT_TRUE(part);
  // The part's field name and file name are both the gzip file's name, and its body is the raw
  // gzip bytes, so unzipping it gives back the original log.
  EXPECT_EQ(part->headers,
            "Content-Disposition: form-data; name=\"0F1E2D3C-0000-4000-8000-000000000001.gz\"; "
            "filename=\"0F1E2D3C-0000-4000-8000-000000000001.gz\"\r\n"
            "Content-Type: application/vnd.blackbox.mac.events\r\nContent-Transfer-Encoding: binary");
  EXPECT_EQ(gunzip(part->bytes), original);
}

TEST(TLYLogOperations, FailedStepsReportSoAndLeaveNoPartialOutput) {
  TempDir dir{"zorvel-tally-fail"};
  // A log that is a folder cannot be compressed; a log whose gzip path is a folder cannot either.
  std::filesystem::create_directories(dir / "folder.log");
  auto compressFolder = platform::make<TLYCompressLogOperation>(dir / "folder.log");
  compressFolder->start();
  EXPECT_FALSE(compressFolder->success());

  writeText(dir / "blocked.log", "line\n");
  // A folder with content sits at the gzip path, where the compressed file would go.
  std::filesystem::create_directories(dir / "blocked.gz" / "inside");
  auto blocked = platform::make<TLYCompressLogOperation>(dir / "blocked.log");
  blocked->start();
  EXPECT_FALSE(blocked->success()) << "a folder in the gzip file's place is no output";
  writeText(dir / "done.log", "line\n");
  writeText(dir / "done.gz", "made before");
  // An existing gzip file counts as the result: the operation succeeds and leaves that file's
  // content unchanged.
  auto done = platform::make<TLYCompressLogOperation>(dir / "done.log");
  done->start();
  EXPECT_TRUE(done->success()) << "an existing gzip file is the output";
  EXPECT_EQ(readText(dir / "done.gz"), "made before");

  auto missing = platform::make<TLYPackageLogOperation>(dir / "missing.gz", "B1");
  missing->start();
  EXPECT_FALSE(missing->success());
  // A missing input leaves no package named after the boundary.
  EXPECT_FALSE(std::filesystem::exists(dir / "B1.multipartmime"));

  // A package that cannot be written leaves the gzip file and no package.
  writeText(dir / "data.gz", "gzip bytes");
  std::filesystem::create_directories(dir / "B2.multipartmime");
  auto unwritable = platform::make<TLYPackageLogOperation>(dir / "data.gz", "B2");
  unwritable->start();
  EXPECT_FALSE(unwritable->success());
  // The failed package step leaves its input gzip file in place.
  EXPECT_TRUE(std::filesystem::exists(dir / "data.gz"));
}

TEST(TLYCleanupFilesOperation, SortsLeftoversAndKeepsTheNewestPackages) {
  TempDir dir{"zorvel-tally-cleanup"};
  // One file for each kind of leftover: a log with a gzip file beside it, a gzip file with no log,
  // and a file of another kind.
  writeText(dir / "abc.log", "log\n");
  writeText(dir / "abc.gz", "partial");
  writeText(dir / "def.gz", "whole");
  writeText(dir / "notes.txt", "stray");
  // 120 packages made in order. The file system's clock for file times is coarse (a tick of the
  // kernel: up to 10 ms), so a package whose creation date is not later than the one before it is
  // made again after a pause, until it has a date of its own.
  std::vector<std::filesystem::path> packages;
  platform::Date previous;
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "P%03d.multipartmime", i);
    packages.push_back(dir / name);
    for (int attempt = 0;; ++attempt) {
      writeText(packages.back(), "package");
      // Date() is the value returned when the file has no readable creation date.
      const platform::Date created = TLYFileUtils::fileCreatedDateAtURL(packages.back(), platform::Date());
      // The first package has nothing to compare with; each later one needs a strictly later date,
      // so that the oldest twenty are well defined.
      if (i == 0 || created > previous) {
        previous = created;
        break;
      }
      ASSERT_LT(attempt, 1000) << "the file system gives " << packages.back() << " no later creation date";
      // Removing the file makes the next write create it anew, so it can get a new creation date.
      std::filesystem::remove(packages.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::set<std::filesystem::path> logs, compressed, kept;
  bool called = false;
  // At most 100 packages are kept; the callback receives the logs left to compress, the gzip files
  // left to package and the packages kept.
  auto cleanup = platform::make<TLYCleanupFilesOperation>(
      dir.path(), 100,
      [&](const TLYCleanupFilesOperation::Files& l, const TLYCleanupFilesOperation::Files& c,
          const TLYCleanupFilesOperation::Files& k) {
        called = true;
        logs = l;
        compressed = c;
        kept = k;
      });
  cleanup->start();
  ASSERT_TRUE(called);
  // abc.log is reported for compressing again and its gzip file is deleted, not reported; def.gz
  // has no log, so it is reported for packaging.
  EXPECT_EQ(logs, (std::set<std::filesystem::path>{dir / "abc.log"}));
  EXPECT_EQ(compressed, (std::set<std::filesystem::path>{dir / "def.gz"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "abc.gz"));
  // The file of no known kind is deleted.
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt"));
  EXPECT_EQ(kept.size(), 100u);
  // The 20 oldest by creation date are gone, the 100 newest kept.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(std::filesystem::exists(packages[i])) << packages[i];
  for (int i = 20; i < 120; ++i) {
    EXPECT_TRUE(std::filesystem::exists(packages[i])) << packages[i];
    EXPECT_TRUE(kept.count(packages[i])) << packages[i];
  }
}
