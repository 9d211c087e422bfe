#pragma once

// What the analytics kit's tests share: a main bundle with the SDK host's configuration, a host of
// their own (defaults, caches and notification centre in a temporary folder), settings written
// where the host reads them, and readers of event logs, gzip files and uploaded multipart bodies.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TallyKit/TLYTallyController.h"
#include "platform/codecs/json.h"
#include "platform/net/trust.h"
#include "platform/services/bundle.h"
#include "platform/services/notification_center.h"
#include "platform/services/user_defaults.h"
#include "sdkhost/BBXUserDefaults.h"
#include "sdkhost/HBRSettingsOnboardingManager.h"
#include "sdkhost/Harbor.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"

namespace zorvel::test {

inline constexpr const char* kTallyBundleID = "org.zorvel.TallyTest";

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The bytes a gzip stream holds; nullopt when it is not a complete gzip stream.
inline std::optional<std::string> gunzip(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// The one file part of a packaged event log: its headers and bytes; nullopt when the body is not
// one such part between the multipart header and footer.
struct PackagedPart {
  std::string headers;
  std::string bytes;
};
inline std::optional<PackagedPart> packagedPart(const std::string& body, const std::string& boundary) {
  const std::string head = "MIME-Version: 1.0\r\n--" + boundary + "\r\n";
  const std::string footer = "\r\n--" + boundary + "--\r\n";
  if (body.rfind(head, 0) != 0 || body.size() < head.size() + footer.size()) return std::nullopt;
  if (body.compare(body.size() - footer.size(), footer.size(), footer) != 0) return std::nullopt;
  std::size_t headersEnd = body.find("\r\n\r\n", head.size());
  if (headersEnd == std::string::npos) return std::nullopt;
  PackagedPart part;
  part.headers = body.substr(head.size(), headersEnd - head.size());
  part.bytes = body.substr(headersEnd + 4, body.size() - footer.size() - headersEnd - 4);
  return part;
}

// The event lines of an uploaded body: the gzip part unpacked, split into lines.
inline std::vector<std::string> uploadedLines(const std::string& body, const std::string& boundary) {
  auto part = packagedPart(body, boundary);
  if (!part) return {};
  auto text = gunzip(part->bytes);
  return text ? lines(*text) : std::vector<std::string>{};
}

// The payload (fourth field) of a log line as JSON.
inline platform::Value payloadOf(const std::string& line) {
  auto fields = split(line, '\t');
  return fields.size() == 4 ? platform::jsonObjectWithData(fields[3]) : platform::Value();
}

inline platform::Value tallyInfoDictionary() {
  using platform::Value;
  platform::ValueDictionary harbor;
  harbor.set("APIKey", Value("tally-api-key"));
  harbor.set("Kits", Value(platform::ValueArray{}));
  platform::ValueDictionary info;
  info.set("CFBundleIdentifier", Value(kTallyBundleID));
  info.set("CFBundleName", Value("Tally Test"));
  info.set("CFBundleVersion", Value("77"));
  info.set("CFBundleShortVersionString", Value("3.1"));
  info.set("Harbor", Value(std::move(harbor)));
  return Value(std::move(info));
}

// The main bundle of a test, restored afterwards.
class TallyMainBundle {
 public:
  explicit TallyMainBundle(const std::filesystem::path& path) : previous_(platform::Bundle::main()) {
    platform::Bundle::setMain(platform::Bundle::bundleWithInfoDictionary(path, tallyInfoDictionary()));
  }
  ~TallyMainBundle() { platform::Bundle::setMain(previous_); }

 private:
  platform::BundlePtr previous_;
};

// A host, a notification centre and a root folder of their own, trusting the test root.
struct TallyWorld {
  TempDir dir{"zorvel-tally"};
  TallyMainBundle bundle{dir / "bundle"};
  std::shared_ptr<platform::NotificationCenter> center = platform::NotificationCenter::create();
  std::shared_ptr<Harbor> host;
  // The back-off waits' clock: a retry waits until the test moves it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(platform::Date());

  // Not a first launch unless asked: the first host made the installation identifier.
  explicit TallyWorld(bool firstInstall = false) {
    host = makeHost();
    if (!firstInstall) host = makeHost();
  }

  std::shared_ptr<Harbor> makeHost() {
    HBRHostEnvironment environment;
    environment.userDefaults =
        BBXUserDefaults::make(dir / "defaults", platform::UserDefaults::withFile(dir / "legacy.plist"));
    HBRKitRegistry* registry = new HBRKitRegistry;  // a registry of its own, never the shared one
    registries.emplace_back(registry);
    environment.registry = registry;
    environment.settings.cachesDirectory = dir / "caches";
    environment.settings.notificationCenter = center;
    return Harbor::make(environment);
  }
  std::vector<std::unique_ptr<HBRKitRegistry>> registries;

  std::filesystem::path root() const { return dir / "analytics"; }
  std::filesystem::path events() const { return root() / "events"; }

  // Settings as the host reads them; posting tells the controllers.
  void writeSettings(const std::string& json) {
    writeText(host->settingsAndOnboardingManager()->settingsPath(), json);
    host->settingsAndOnboardingManager()->settingsModel()->clearSettingsDictionary();
  }
  void postSettingsAvailable() { center->post(std::string(HBRSettingsAvailableNotification)); }

  TLYEnvironment environment() const {
    TLYEnvironment environment;
    environment.host = host;
    environment.rootDirectory = root();
    environment.pinnedCertificates = TestCertificates::sharedRootPins();
    environment.notificationCenter = center;
    environment.retryClock = clock;
    environment.retryRandom = [] { return 0.5; };
    environment.beaconAnalyticsClass = nullptr;
    return environment;
  }

  // Files of the events folder with the extension.
  std::vector<std::filesystem::path> files(const std::string& extension) const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(events())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(events()))
      if (entry.path().extension() == "." + extension) found.push_back(entry.path());
    return found;
  }
};

}  // namespace zorvel::test
