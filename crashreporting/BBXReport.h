#pragma once

// The report handed to the application's delegate: read-only facts about a stored report, its
// custom keys, and setters that add custom keys and user information to it before it is sent.
//
// Facts (identifier, versions, dates, OS, crash flag, custom keys) are read from the stored
// report: all at once when the report is made with prefetching (it is then read-only), otherwise
// each on first use; either way they are kept. Custom keys are the stored user key-value set
// (compacted entries, then incremental ones).
//
// Writing: setObjectValue records a custom key into the report's user key-value files;
// setUserIdentifier, setUserName and setUserEmail record the internal keys
// "org.zorvel.blackbox.user-id", ".user-name" and ".user-email" into its internal key-value files,
// with the entry limits of the crash context (custom keys, respectively the internal limit) and
// this object's own counters. Only a report that is not read-only writes, and only while the crash
// context is initialised; otherwise the setters do nothing. The user setters' getters answer
// nothing (they are write-only).
//
// Failure: missing facts are absent; a write that fails is logged to the run's "sdk.log".
//
// Threads: any thread; the cached facts and the counters are under the object's lock, and writes
// go through the kit's logging queue.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crashreporting/BBXInternalReport.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// The kit's internal key names: its reverse-domain prefix and a suffix.
inline constexpr char kBBXInternalKeyPrefix[] = "org.zorvel.blackbox";
inline constexpr char kBBXInternalKeyUserID[] = "org.zorvel.blackbox.user-id";
inline constexpr char kBBXInternalKeyUserName[] = "org.zorvel.blackbox.user-name";
inline constexpr char kBBXInternalKeyUserEmail[] = "org.zorvel.blackbox.user-email";

class BBXReport : public platform::Object {
  ZORVEL_CLASS(BBXReport, platform::Object)

 public:
  // Null for a null internal report.
  static std::shared_ptr<BBXReport> make(BBXInternalReportPtr internalReport, bool prefetchData = false);

  const BBXInternalReportPtr& internalReport() const { return internalReport_; }
  bool isReadOnly() const { return readOnly_; }

  std::string identifier() const { return internalReport_->identifier(); }
  std::map<std::string, std::string> customKeys();
  std::optional<std::string> bundleVersion();
  std::optional<std::string> bundleShortVersionString();
  std::optional<platform::Date> dateCreated();
  std::optional<platform::Date> crashedOnDate();
  std::optional<std::string> OSVersion();
  std::optional<std::string> OSBuildVersion();
  bool isCrash();

  // A string value is stored as it is, nil removes the key, any other value is stored as its
  // description.
  void setObjectValue(const platform::Value& value, const std::string& key);
  void setUserIdentifier(const std::optional<std::string>& value);
  void setUserName(const std::optional<std::string>& value);
  void setUserEmail(const std::optional<std::string>& value);

 private:
  BBXReport() = default;
  struct Facts;
  void fetchAll();
  // The metadata facts, read on first use.
  Facts& metadataFacts() ZORVEL_REQUIRES(mutex_);
  void recordInternal(const char* key, const std::optional<std::string>& value);

  BBXInternalReportPtr internalReport_;
  bool readOnly_ = false;
  std::string userIncrementalPath_, userCompactedPath_, internalIncrementalPath_, internalCompactedPath_;
  platform::Mutex mutex_;
  std::uint32_t userCounter_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::uint32_t internalCounter_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::unique_ptr<Facts> facts_ ZORVEL_GUARDED_BY(mutex_);
};
using BBXReportPtr = std::shared_ptr<BBXReport>;
