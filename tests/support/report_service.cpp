/*
 * Serves scripted answers to the reporting client's HTTP requests and records each one. The
 * constructor fills in a default response for every endpoint, then gives the server a handler that
 * calls answer. answer classifies the request by method and path, takes the endpoint's next queued
 * response or else its default, writes the request file and the log line, appends the request to
 * seen_ and wakes waitFor. Test threads share the queues, defaults, record and sink with the
 * server's threads under mutex_, and the sink is called only after that lock is released.
 */
#include "support/report_service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

namespace zorvel::test {

namespace {
// Every built-in default is JSON, labelled with the utf-8 charset.
ScriptedResponse json(int status, std::string body) {
  return ScriptedResponse::text(status, std::move(body), "application/json; charset=utf-8");
}
}  // namespace

ReportService::ReportService(std::filesystem::path folder, TestHTTPServer::Security security)
    : folder_(std::move(folder)), server_(security) {
  // Creates the folder and any missing parents up front, because answer writes its files there
  // without checking.
  std::filesystem::create_directories(folder_);
  // Only Settings has a body. The two uploads answer 202, and anything unrecognised falls through
  // to Unknown's 404.
  defaults_[Endpoint::Settings] = json(200, R"({"app":{"status":"activated","update_required":false}})");
  defaults_[Endpoint::AppCreate] = json(200, "{}");
  defaults_[Endpoint::AppUpdate] = json(200, "{}");
  defaults_[Endpoint::ReportUpload] = json(202, "{}");
  defaults_[Endpoint::BetaUpdateCheck] = json(200, "{}");
  defaults_[Endpoint::EventUpload] = json(202, "{}");
  defaults_[Endpoint::Unknown] = json(404, "{}");
  // Set last, once every default is in place. The handler captures this, and server_ is declared
  // last, so it stops before the maps are destroyed.
  server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

namespace {

// Whether a path matches a pattern of segments, where "*" stands for any one non-empty segment.
bool matchesSegments(const std::string& path, const std::vector<std::string>& pattern) {
  std::vector<std::string> segments;
  // Splits the path on '/' after the leading slash, so "/spi/v2/events" gives "spi", "v2" and
  // "events". A trailing slash or a "//" yields an empty segment, and any empty segment fails the
  // match below.
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return false;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].empty() || (pattern[i] != "*" && pattern[i] != segments[i])) return false;
  }
  return true;
}

}  // namespace

ReportService::Endpoint ReportService::classify(const std::string& method, const std::string& rawPath) {
  // The query is dropped before matching, so "/spi/v2/events?x=1" is classified like
  // "/spi/v2/events". Methods are compared case-sensitively.
  const std::string path = rawPath.substr(0, rawPath.find('?'));
  if (method == "GET" && matchesSegments(path, {"spi", "v2", "platforms", "*", "apps", "*", "settings"}))
    return Endpoint::Settings;
  if (method == "POST" && matchesSegments(path, {"spi", "v1", "platforms", "*", "apps"})) return Endpoint::AppCreate;
  if (method == "PUT" && matchesSegments(path, {"spi", "v1", "platforms", "*", "apps", "*"}))
    return Endpoint::AppUpdate;
  if (method == "POST" && matchesSegments(path, {"sdk-api", "v1", "platforms", "*", "apps", "*", "reports"}))
    return Endpoint::ReportUpload;
  if (method == "GET" && matchesSegments(path, {"spi", "v2", "platforms", "*", "apps", "*", "beta_update_check"}))
    return Endpoint::BetaUpdateCheck;
  // This one is matched as an exact path, not by segments.
  if (method == "POST" && path == "/spi/v2/events") return Endpoint::EventUpload;
  return Endpoint::Unknown;
}

const char* ReportService::name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Settings:
      return "settings";
    case Endpoint::AppCreate:
      return "app-create";
    case Endpoint::AppUpdate:
      return "app-update";
    case Endpoint::ReportUpload:
      return "report-upload";
    case Endpoint::BetaUpdateCheck:
      return "beta-update-check";
    case Endpoint::EventUpload:
      return "event-upload";
    case Endpoint::Unknown:
      // Unknown, and any value not listed above, gives "unknown".
      break;
  }
  return "unknown";
}

void ReportService::enqueue(Endpoint endpoint, ScriptedResponse response) {
  platform::MutexLock lock(mutex_);
  queues_[endpoint].push_back(std::move(response));
}

void ReportService::setDefaultResponse(Endpoint endpoint, ScriptedResponse response) {
  platform::MutexLock lock(mutex_);
  defaults_[endpoint] = std::move(response);
}

void ReportService::setLogSink(LogSink sink) {
  platform::MutexLock lock(mutex_);
  sink_ = std::move(sink);
}

ScriptedResponse ReportService::answer(const RecordedRequest& request) {
  Endpoint endpoint = classify(request.method, request.path);
  ScriptedResponse response;
  std::string line;
  LogSink sink;
  {
    platform::MutexLock lock(mutex_);
    // operator[] creates an empty queue on first use. Queued responses are used first in, first
    // out; the default is copied, so it keeps answering after it is used.
    auto& queue = queues_[endpoint];
    if (!queue.empty()) {
      response = std::move(queue.front());
      queue.erase(queue.begin());
    } else {
      response = defaults_[endpoint];
    }
    // Numbers run from 1 across all endpoints, Unknown included. If the third request overall is
    // an upload, it is stored as "3-report-upload.request".
    std::size_t number = seen_.size() + 1;
    std::string stem = std::to_string(number) + "-" + name(endpoint);
    {
      // Written while the lock is held, so numbers, files and log lines stay in the order the
      // requests arrived. Binary mode keeps the CRLF line ends exactly as written.
      std::ofstream file(folder_ / (stem + ".request"), std::ios::binary);
      file << request.method << ' ' << request.path << "\r\n";
      for (const auto& [field, value] : request.headers) file << field << ": " << value << "\r\n";
      file << "\r\n" << request.body;
    }
    line = std::to_string(number) + " " + name(endpoint) + " " + request.method + " " + request.path + " -> " +
           std::to_string(response.status);
    std::ofstream(folder_ / "requests.log", std::ios::app) << line << '\n';
    log_.push_back(line);
    seen_.emplace_back(endpoint, request);
    // The sink is copied so that it can run after the lock is released.
    sink = sink_;
  }
  // Wakes every waitFor so each one can recount.
  changed_.notifyAll();
  if (sink) sink(line);
  return response;
}

std::vector<RecordedRequest> ReportService::requests(Endpoint endpoint) const {
  platform::MutexLock lock(mutex_);
  std::vector<RecordedRequest> found;
  for (const auto& [e, request] : seen_)
    if (e == endpoint) found.push_back(request);
  return found;
}

bool ReportService::waitFor(Endpoint endpoint, std::size_t count, double timeoutSeconds) const {
  // The deadline is fixed once, so wake-ups that find too few requests do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  platform::MutexLock lock(mutex_);
  while (true) {
    std::size_t n = 0;
    for (const auto& entry : seen_)
      if (entry.first == endpoint) ++n;
    // Recounts after every wake-up. A count of 0 succeeds at once.
    if (n >= count) return true;
    // waitUntil releases mutex_ while blocked and returns false once the deadline has passed.
    if (!changed_.waitUntil(mutex_, deadline)) return false;
  }
}

std::vector<std::string> ReportService::logLines() const {
  platform::MutexLock lock(mutex_);
  return log_;
}

}  // namespace zorvel::test
