#pragma once

#ifndef ZORVEL_INTERNAL_platform_cloud
#error "platform/cloud/cloud_internal.h is internal to the cloud client"
#endif

// Internal to the cloud client: libpq connections and their pool, the failure that ends a
// request, the field-value codec and the record's system-field access. Not for other folders.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_error.h"
#include "platform/cloud/cloud_record.h"
#include "platform/system/locks.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace platform::detail {

// Ends a whole request with an error of the cloud domain.
struct CloudFailure : std::exception {
  explicit CloudFailure(ErrorPtr e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "cloud request failed"; }
  ErrorPtr error;
};
[[noreturn]] void failCloud(CloudErrorCode code, std::string description);
// The same for a failure that comes of the configured account (kCloudAccountProblemKey): the
// description is `preamble` followed by `reason` (kCloudErrorReasonKey).
[[noreturn]] void failCloud(CloudErrorCode code, std::string_view preamble, const std::string& reason,
                            CloudAccountProblem problem);
// The same with the reason given apart: the description is `preamble` followed by `told` (libpq's
// whole message), and `reason` (a part of it, such as the server's own words) is kCloudErrorReasonKey.
[[noreturn]] void failCloud(CloudErrorCode code, std::string_view preamble, const std::string& told,
                            const std::string& reason, CloudAccountProblem problem);

// Keeps libpq's own messages in English in this process, whatever its locale (see
// cloud_connection.cpp), so that the client can read them. Any thread; called before each use of
// libpq, which must come after it.
void keepLibpqMessagesInEnglish();

// Why a connection string in the URI form cannot be read as its writer meant: an "@" or "/" in its
// user name or password not written as %40 or %2F, so that libpq takes part of the password for the
// host or the database name. The reason names no part of the string. None for any other string.
std::optional<std::string> misreadUriReason(const std::string& connectionString);

// The rows of one answer. Column values are text; a missing (NULL) value reads as nullopt, and
// text that is not UTF-8 or holds NUL is a failure (InternalError), never data.
class PgRows {
 public:
  explicit PgRows(PGresult* result) : result_(result) {}
  ~PgRows();
  PgRows(PgRows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;
  PgRows& operator=(PgRows&&) = delete;

  int count() const;
  int columns() const;
  std::optional<std::string> text(int row, int column) const;
  // The value, or a failure (InternalError) naming the column when it is missing or malformed.
  std::string requiredText(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  std::optional<double> number(int row, int column) const;
  bool boolean(int row, int column) const;

 private:
  PGresult* result_;
};

// One libpq connection, used by one thread at a time.
class PgConnection {
 public:
  // Connects (blocking: each address tried may take the setting's "connect_timeout", else 10 s,
  // as libpq counts it); a failure, whose text never holds the password, is thrown as
  // CloudFailure with NotAuthenticated for a setting that does not lead to a usable account
  // (malformed, a server name that does not resolve, a database the server does not have, refused
  // credentials; its CloudAccountProblem says which), ServiceUnavailable for a server that cannot
  // take the connection now, NetworkUnavailable otherwise. What the server says outside its
  // answers, from the start of the session on, goes to the message handler
  // (setCloudMessageHandler), never to standard error.
  static std::unique_ptr<PgConnection> open(const std::string& connectionString);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with text parameters (nullopt: NULL) and returns its rows. A server error
  // "ZCnnn" is thrown as code nnn; a broken connection as NetworkFailure; others as InternalError
  // (PermissionFailure for missing rights, ServiceUnavailable for what is worth trying later), each
  // naming the answer's SQLSTATE (kCloudServerStateKey).
  PgRows exec(const char* sql, const std::vector<std::optional<std::string>>& params = {});
  // Whether the role that logged in is a user of the service (a member of zorvel_cloud_user); none
  // when the server could not be asked (inside a transaction too).
  std::optional<bool> isServiceUser();
  // Still usable: open, no transaction left open, and the server has not closed it.
  bool isReusable();
  // Hands the libpq connection over to the caller (the push listener).
  PGconn* release() { return std::exchange(conn_, nullptr); }
  // The pool's number of the setting it was made with (CloudConnectionPool::currentSetting).
  std::uint64_t setting() const { return setting_; }

 private:
  friend class CloudConnectionPool;
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
  std::string connectionString_;  // the configuration it was made from
  std::uint64_t setting_ = 0;     // the pool's number of that configuration
};

// The connections of one container, kept for the next operation (a few at most).
class CloudConnectionPool {
 public:
  using ConfigurationSource = std::function<CloudConfiguration()>;
  explicit CloudConnectionPool(ConfigurationSource source) : source_(std::move(source)) {}

  CloudConfiguration configuration() const { return source_(); }
  // An idle connection or a new one; NotAuthenticated when no account is configured. A new one the
  // server refuses for the account's sake (a CloudAccountProblem) drops the idle ones. The error of
  // an account problem names the setting it came of (kCloudAccountSettingKey).
  std::unique_ptr<PgConnection> acquire();
  // The same, always a new connection (the push listener's, which it keeps); never returned.
  std::unique_ptr<PgConnection> acquireNew();
  void release(std::unique_ptr<PgConnection> connection);
  // Reads the setting again, as acquire() does: when it is another than the one the pool's sessions
  // were made with, they serve no more (the idle ones are closed at once). True when it changed.
  bool reloadConfiguration();
  // The number of the setting read last (one more for each change).
  std::uint64_t currentSetting() const;
  // The failure, its error naming the connection's setting when it is an account problem (met on
  // a connection of this pool: an account the database does not know).
  static CloudFailure ofSetting(const CloudFailure& failure, const PgConnection& connection);
  // See CloudContainer::isOfCurrentSetting and isOfSetting.
  bool isOfCurrentSetting(const Error& error) const;
  bool isOfSetting(const Error& error, const CloudConfiguration& configuration) const;

 private:
  static CloudFailure ofSetting(const CloudFailure& failure, std::uint64_t setting);
  std::unique_ptr<PgConnection> acquire(bool idleAllowed);
  // Takes the connection string read as the one in force; true when it is another than before.
  bool adopt(const std::string& connectionString) ZORVEL_REQUIRES(mutex_);

  static constexpr std::size_t kMaxIdle = 4;
  ConfigurationSource source_;
  mutable Mutex mutex_;
  std::string connectionString_ ZORVEL_GUARDED_BY(mutex_);  // the last one read, of the idle connections
  // The number of connectionString_: one more for each change of the setting (back to an earlier
  // one too), so that a failure of an earlier setting is never taken for one of the present.
  std::uint64_t setting_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<PgConnection>> idle_ ZORVEL_GUARDED_BY(mutex_);
  // The server refused the last new session of connectionString_ for the account's sake: none of
  // its older sessions is kept until a new one is let in.
  bool refused_ ZORVEL_GUARDED_BY(mutex_) = false;
};

// A connection lent to one operation; returned to the pool when it is still sound.
class CloudSession {
 public:
  explicit CloudSession(CloudContainer& container);
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  PgRows exec(const char* sql, const std::vector<std::optional<std::string>>& params = {}) {
    try {
      return connection_->exec(sql, params);
    } catch (const CloudFailure& failure) {
      throw CloudConnectionPool::ofSetting(failure, *connection_);
    }
  }
  CloudContainer& container() { return container_; }
  const std::string& containerIdentifier() const { return container_.containerIdentifier(); }

 private:
  CloudContainer& container_;
  std::unique_ptr<PgConnection> connection_;
};

// Field values in the service's JSON: each value is an object with one tag:
// {"s": string} {"i": int} {"u": unsigned} {"d": double or "NaN"/"Infinity"/"-Infinity"}
// {"b": bool} {"t": seconds since the reference date} {"x": Base64 data} {"a": [values]}.
std::string encodeFieldsJson(const ValueDictionary& fields);
// Whether every key is valid UTF-8 and every value has an encoding (strings: valid UTF-8 without
// NUL; dates: finite); the first offending key goes to *badKey.
bool fieldsAreEncodable(const ValueDictionary& fields, std::string* badKey = nullptr);
// The longest field key a record holds, in bytes.
inline constexpr std::size_t kMaxFieldKeyLength = 255;
// Decodes a JSON object of tagged values; entries that do not decode, or that no record could
// hold or encode again (an empty or overlong key, a string with NUL, a date that is not finite),
// are left out.
ValueDictionary decodeFieldsJson(const std::string& json);
// Quotes a string for a JSON document.
std::string jsonString(const std::string& text);

struct CloudRecordAccess {
  static void setSystemFields(CloudRecord& record, std::string changeTag, std::optional<Date> created,
                              std::string createdBy, std::optional<Date> modified, std::string modifiedBy);
  static void setValuesFromServer(CloudRecord& record, ValueDictionary values);
  static void clearChangedKeys(CloudRecord& record);
  // Everything a save sends, read under the record's lock in one go.
  struct SaveRequest {
    std::string recordType;
    std::string changeTag;
    ValueDictionary fields;            // changed (or, for a new record, all) values
    std::vector<std::string> removed;  // changed keys without a value
  };
  static SaveRequest saveRequest(const CloudRecord& record);
};

// A record as the server sent it; a failure (InternalError) when it has no type or ID.
CloudRecordPtr makeServerRecord(const std::string& recordType, const CloudRecordIDPtr& id,
                                const std::string& fieldsJson, const std::string& changeTag,
                                std::optional<double> createdEpoch, std::string createdBy,
                                std::optional<double> modifiedEpoch, std::string modifiedBy);

// Follows the container's subscription channels over a connection of its own, taken from the
// container's pool (so that a refused login reads, and counts, as a request's), and delivers
// pushes on the main thread. Its state belongs to the main thread; the few members that other
// threads call say so.
class CloudPushListener {
 public:
  CloudPushListener(std::string containerIdentifier, std::shared_ptr<CloudConnectionPool> pool,
                    CloudContainer::PushHandlerWithCompletion handler, CloudPushSessionOptions options);
  ~CloudPushListener();

  // Any thread.
  void start();
  void stop();
  void addChannels(const std::vector<std::pair<std::string, CloudPushNotification>>& channels);
  bool isListening() const;
  void retryNow();
  // The pool's setting changed: a connection made with an earlier one is made again.
  void settingChanged();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::detail
