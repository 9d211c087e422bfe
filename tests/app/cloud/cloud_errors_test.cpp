// The cloud manager's error translation: check and set-up answers, the action per upload error,
// the errors of its own domain and the UUID search in error texts. No server needed.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "platform/cloud/cloud_error.h"
#include "platform/cloud/cloud_operations.h"

namespace {

using platform::CloudErrorCode;
using platform::ErrorPtr;

ErrorPtr cloud(CloudErrorCode code) { return platform::makeCloudError(code, "test"); }

// An error of the store that says SQLite answered `result`.
ErrorPtr storeError(int result) {
  platform::ValueDictionary info;
  info.set(std::string(DizEvozidizSQLiteResultCodeKey), platform::Value(std::int64_t(result)));
  return platform::Error::make(std::string(DizEvozidizErrorDomain), 1, platform::Value(std::move(info)));
}

// An error of the configured account, as the cloud client makes it.
ErrorPtr account(CloudErrorCode code, platform::CloudAccountProblem problem) {
  platform::ValueDictionary extra;
  extra.set(std::string(platform::kCloudAccountProblemKey), platform::Value(static_cast<std::int64_t>(problem)));
  extra.set(std::string(platform::kCloudErrorReasonKey), platform::Value(std::string("the server's words")));
  return platform::makeCloudError(code, "test", std::move(extra));
}

// An error of an answer of the server, as the cloud client makes it: its SQLSTATE and its words.
ErrorPtr answered(CloudErrorCode code, const char* state, const std::string& said) {
  platform::ValueDictionary extra;
  extra.set(std::string(platform::kCloudServerStateKey), platform::Value(std::string(state)));
  extra.set(std::string(platform::kCloudErrorReasonKey), platform::Value(said));
  return platform::makeCloudError(code, "The cloud database did something: " + said, std::move(extra));
}

ErrorPtr partial(std::vector<CloudErrorCode> codes) {
  std::vector<platform::CloudItemError> items;
  int n = 0;
  for (CloudErrorCode code : codes)
    items.push_back({platform::Value("item" + std::to_string(n++)), platform::makeCloudError(code, "item")});
  return platform::makeCloudPartialFailure(items, "partial");
}

struct CheckRow {
  const char* label;
  ErrorPtr error;
  CloudErrorCode missingCode;
  bool exists;
  std::int64_t managerCode;  // 0: no error
};

TEST(CloudKitCheckAnswer, EachCloudAnswerReadsAsTheManagerExpects) {
  const CloudErrorCode zone = CloudErrorCode::ZoneNotFound;
  const CloudErrorCode sub = CloudErrorCode::UnknownItem;
  const std::vector<CheckRow> rows = {
      {"found", nullptr, zone, true, 0},
      {"network unavailable", cloud(CloudErrorCode::NetworkUnavailable), zone, false, 100502},
      {"network failure", cloud(CloudErrorCode::NetworkFailure), sub, false, 100502},
      {"not authenticated", cloud(CloudErrorCode::NotAuthenticated), zone, false, 100501},
      {"server rejected", cloud(CloudErrorCode::ServerRejectedRequest), zone, false, 100503},
      {"partial: zone missing", partial({zone}), zone, false, 0},
      {"partial: missing and not authenticated", partial({zone, CloudErrorCode::NotAuthenticated}), zone, false,
       100501},
      {"partial: subscription missing", partial({sub}), sub, false, 0},
      {"partial: another code", partial({CloudErrorCode::InvalidArguments}), zone, false, 100599},
      {"partial: no items", partial({}), zone, false, 100599},
      {"top-level unknown item for the subscription", cloud(sub), sub, false, 100599},
      {"top-level zone not found", cloud(zone), zone, false, 100599},
      {"service unavailable", cloud(CloudErrorCode::ServiceUnavailable), zone, false, 100599},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.label);
    auto answer = ZRVCloudKitManagerCheckOperation::answerForError(row.error, row.missingCode);
    EXPECT_EQ(answer.exists, row.exists);
    if (row.managerCode == 0) {
      EXPECT_EQ(answer.error, nullptr);
    } else {
      ASSERT_NE(answer.error, nullptr);
      EXPECT_EQ(answer.error->domain(), ZRVCloudKitManagerErrorDomain);
      EXPECT_EQ(answer.error->code(), row.managerCode);
      if (row.managerCode == 100599) {
        EXPECT_EQ(answer.error->underlyingError(), row.error);
      }
    }
  }
}

TEST(CloudKitSetupAnswer, ServerRejectionOfASetUpStepIsACloudError) {
  const std::vector<std::tuple<const char*, ErrorPtr, std::int64_t>> rows = {
      {"success", nullptr, 0},
      {"network unavailable", cloud(CloudErrorCode::NetworkUnavailable), 100502},
      {"network failure", cloud(CloudErrorCode::NetworkFailure), 100502},
      {"not authenticated", cloud(CloudErrorCode::NotAuthenticated), 100501},
      {"server rejected", cloud(CloudErrorCode::ServerRejectedRequest), 100599},
      {"zone not found", cloud(CloudErrorCode::ZoneNotFound), 100599},
  };
  for (const auto& [label, error, code] : rows) {
    SCOPED_TRACE(label);
    ErrorPtr translated = ZRVCloudKitManagerSetupOperation::errorForError(error);
    if (code == 0) {
      EXPECT_EQ(translated, nullptr);
    } else {
      ASSERT_NE(translated, nullptr);
      EXPECT_EQ(translated->code(), code);
    }
  }
}

TEST(CloudKitErrorAction, EachUploadErrorKindHasItsAction) {
  using A = ZRVCloudKitErrorAction;
  const std::vector<std::tuple<const char*, ErrorPtr, A>> rows = {
      {"partial failure", partial({CloudErrorCode::ServerRecordChanged}), A::PartialFailure},
      {"network unavailable", cloud(CloudErrorCode::NetworkUnavailable), A::Network},
      {"network failure", cloud(CloudErrorCode::NetworkFailure), A::Network},
      {"bad container", cloud(CloudErrorCode::BadContainer), A::ServerRejected},
      {"server rejected", cloud(CloudErrorCode::ServerRejectedRequest), A::ServerRejected},
      {"not authenticated", cloud(CloudErrorCode::NotAuthenticated), A::NotAuthenticated},
      {"not authenticated: the account refused",
       account(CloudErrorCode::NotAuthenticated, platform::CloudAccountProblem::Refused), A::AccountProblem},
      {"not authenticated: the setting unreadable",
       account(CloudErrorCode::NotAuthenticated, platform::CloudAccountProblem::Unreadable), A::AccountProblem},
      {"not authenticated: no account configured",
       account(CloudErrorCode::NotAuthenticated, platform::CloudAccountProblem::NotConfigured), A::AccountProblem},
      {"permission failure: no account in that database",
       account(CloudErrorCode::PermissionFailure, platform::CloudAccountProblem::NotPermitted), A::AccountProblem},
      {"service unavailable (temporary)", cloud(CloudErrorCode::ServiceUnavailable), A::RetryLater},
      {"service unavailable: a lock not granted in time",
       answered(CloudErrorCode::ServiceUnavailable, "55P03", "canceling statement due to lock timeout"), A::RetryLater},
      {"service unavailable: the server cancelled the request",
       answered(CloudErrorCode::ServiceUnavailable, "57014", "canceling statement due to statement timeout"),
       A::Cancelled},
      {"a right the schema gives every account refused",
       answered(CloudErrorCode::PermissionFailure, "42501", "permission denied for function modify_records"),
       A::Unplaced},
      {"code 7 (not sent by the service)", platform::makeCloudError(static_cast<CloudErrorCode>(7), "busy"),
       A::Unplaced},
      {"internal error (unlisted)", cloud(CloudErrorCode::InternalError), A::Unplaced},
      {"zone not found (unlisted)", cloud(CloudErrorCode::ZoneNotFound), A::Unplaced},
      {"permission failure (unlisted)", cloud(CloudErrorCode::PermissionFailure), A::Unplaced},
      {"another domain", platform::Error::make("elsewhere", 3), A::Unplaced},
      {"partial: every item too large", partial({CloudErrorCode::LimitExceeded}), A::SetAside},
      {"partial: items too large and invalid",
       partial({CloudErrorCode::LimitExceeded, CloudErrorCode::InvalidArguments}), A::SetAside},
      {"partial: one too large, one changed on the server",
       partial({CloudErrorCode::LimitExceeded, CloudErrorCode::ServerRecordChanged}), A::PartialFailure},
      {"partial: one too large, one unknown", partial({CloudErrorCode::UnknownItem, CloudErrorCode::LimitExceeded}),
       A::PartialFailure},
      {"partial: no items", partial({}), A::PartialFailure},
      {"the whole request invalid", cloud(CloudErrorCode::InvalidArguments), A::SetAside},
      {"the whole request too large", cloud(CloudErrorCode::LimitExceeded), A::SetAside},
      {"code 12 of another domain", platform::Error::make("elsewhere", 12), A::Unplaced},
  };
  for (const auto& [label, error, action] : rows) {
    SCOPED_TRACE(label);
    EXPECT_EQ(ZRVCloudKitManager::actionForError(*error), action);
  }
}

// Each problem of the configured account is told with what to check in the setting it names; a
// server or database name is shown only where it can hold nothing else of the setting.
TEST(CloudKitAccountNotification, EachProblemSaysWhatToCheckWhere) {
  using P = platform::CloudAccountProblem;
  const std::string server = "host=sync.example.org user=alice password=a-long-secret ";
  const struct {
    const char* label;
    P problem;
    std::string setting;
    std::vector<std::string> told;
    std::vector<std::string> notTold;
  } rows[] = {
      {"a refused password", P::Refused, server + "dbname=zorvel", {"Check the user name and password there"}, {}},
      {"an account the server does not let log in",
       P::LoginDisabled,
       server + "dbname=zorvel",
       {"does not let the account in the variable ZORVEL_CLOUD_DATABASE log in", "It answered: the server's words.",
        "the server's administrator must let the account log in again"},
       {"user name and password", "Check", "a-long-secret"}},
      {"a database the access rules refuse",
       P::DatabaseRefused,
       server + "dbname=zorvelx",
       {"into the database \"zorvelx\"", "Check \"dbname\" there"},
       {"user name and password"}},
      {"the same, named in a URI",
       P::DatabaseRefused,
       "postgresql://alice:a-long-secret@sync.example.org/zorvelx",
       {"into the database \"zorvelx\""},
       {"a-long-secret"}},
      {"a database name run together with the password",
       P::DatabaseRefused,
       "host=sync.example.org user=alice dbname=zorvelxpassword=a-long-secret",
       {"into the database named there"},
       {"a-long-secret"}},
      {"a server without TLS",
       P::NoTlsOnServer,
       server + "dbname=zorvel sslmode=require",
       {"does not offer TLS", "turned on at the server"},
       {"user name and password"}},
      {"TLS turned off in the setting",
       P::TlsTurnedOff,
       server + "dbname=zorvel sslmode=disable",
       {"over TLS only", "Set sslmode=require there"},
       {"user name and password"}},
      {"a server that does not check the password with SCRAM",
       P::NoScramOnServer,
       server + "dbname=zorvel sslmode=require channel_binding=require",
       {"does not check the account's password with scram-sha-256",
        "access lines (pg_hba.conf) must check passwords with scram-sha-256"},
       {"user name and password", "channel_binding=disable", "a-long-secret"}},
      {"a server name that is not known", P::UnknownHost, server, {"The cloud server \"sync.example.org\" in"}, {}},
      {"a server name run together with the password",
       P::UnknownHost,
       "host=sync.example.orgpassword=a-long-secret dbname=zorvel user=alice",
       {"The cloud server named in the variable", "is not known on the network"},
       {"a-long-secret"}},
      {"a server name quoted with the password",
       P::UnknownHost,
       "host='sync.example.org password=a-long-secret' dbname=zorvel user=alice",
       {"The cloud server named in the variable"},
       {"a-long-secret"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto notification =
        ZRVCloudKitManager::accountProblemNotification(account(CloudErrorCode::NotAuthenticated, row.problem),
                                                       {row.setting, platform::CloudConfigurationSource::Environment});
    ASSERT_TRUE(notification);
    const std::string body = notification->body().value_or("");
    EXPECT_NE(body.find("in the variable ZORVEL_CLOUD_DATABASE"), std::string::npos) << body;
    for (const std::string& part : row.told) EXPECT_NE(body.find(part), std::string::npos) << body;
    for (const std::string& part : row.notTold) EXPECT_EQ(body.find(part), std::string::npos) << body;
  }
}

// A setting the client cannot read is told with the client's reason in one pair of parentheses,
// never nested, and without the password. (The client refuses these before it connects.)
TEST(CloudKitAccountNotification, AnUnreadableSettingsReasonIsToldInOnePairOfParentheses) {
  const struct {
    const char* label;
    std::string setting;
    std::string reason;  // in the notice
  } rows[] = {
      {"a URI whose password holds an \"@\" as written", "postgresql://alice:pa@Tr0ub4dor@sync.example.org/zorvel",
       "%40"},
      {"a password without its \"=\"", "host=sync.example.org user=alice password Tr0ub4dor",
       "not a connection string or URI that libpq can read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto request = platform::CloudFetchRecordZonesOperation::make({platform::CloudZoneID("Events")});
    ErrorPtr error;
    request->setFetchRecordZonesCompletionBlock([&](const auto&, const ErrorPtr& e) { error = e; });
    platform::CloudContainer::createWithConnectionString("test.container", row.setting)
        ->privateCloudDatabase()
        ->addOperation(request);
    request->waitUntilFinished();
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(platform::cloudAccountProblem(*error), platform::CloudAccountProblem::Unreadable);
    const auto notification = ZRVCloudKitManager::accountProblemNotification(
        error, {row.setting, platform::CloudConfigurationSource::Environment});
    ASSERT_TRUE(notification);
    const std::string body = notification->body().value_or("");
    EXPECT_NE(body.find(row.reason), std::string::npos) << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), '('), 1) << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), ')'), 1) << body;
    EXPECT_LT(body.find('('), body.find(')')) << body;
    EXPECT_EQ(body.find("Tr0ub4dor"), std::string::npos) << body;
  }
}

// Uploads (or steps) that keep failing in a way the manager cannot place are told with what failed,
// never as a stop: Zorvel keeps trying, and what waits meanwhile is said (this computer's changes,
// the other computers', or both); one that still fails after long is told so, with what is known.
TEST(CloudKitUploadsFailingNotification, EachFailureSaysWhatFailedAndThatZorvelKeepsTrying) {
  using H = ZRVCloudKitHeld;
  const char* kOutgoing = "until then, your changes stay on this computer and do not reach your other ones.";
  const char* kIncoming = "until then, changes made on your other computers do not reach this one.";
  const struct {
    const char* label;
    ErrorPtr error;
    H held;
    std::optional<ZRVCloudKitStillFailing> still;
    const char* title;
    std::vector<std::string> told;  // the first at the body's start, the others anywhere in it
    std::vector<std::string> notTold;
  } rows[] = {
      {"the server's answer, in its words",
       platform::makeCloudError(CloudErrorCode::InternalError,
                                "The cloud database failed (42883): function valid_name(text) does not exist."),
       H::Outgoing,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server answered in a way Zorvel cannot place: The cloud database failed (42883): function "
        "valid_name(text) does not exist. Zorvel keeps trying",
        kOutgoing},
       {kIncoming}},
      {"a refused account that names no problem",
       cloud(CloudErrorCode::NotAuthenticated),
       H::Outgoing,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server did not accept your account. Zorvel keeps trying", kOutgoing},
       {}},
      {"the store could not record an upload",
       platform::Error::make("elsewhere", 3),
       H::Outgoing,
       std::nullopt,
       "Your events are not syncing",
       {"Zorvel could not record what it sent to the cloud server. Zorvel keeps trying", kOutgoing},
       {}},
      {"a request the server cancelled",
       answered(CloudErrorCode::ServiceUnavailable, "57014", "canceling statement due to statement timeout"),
       H::Outgoing,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server cancelled Zorvel's request before it was done (canceling statement due to statement "
        "timeout). Zorvel keeps trying",
        kOutgoing},
       {"cannot place", "The cloud database did something"}},
      {"a right the schema gives every account refused",
       answered(CloudErrorCode::PermissionFailure, "42501", "permission denied for function modify_records"),
       H::Outgoing,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server refused Zorvel a right that its schema gives every account (permission denied for "
        "function modify_records): the server's administrator needs to load Zorvel's schema there again.",
        kOutgoing},
       {"cannot place", "Check", "account in"}},
      {"a fetch that fails: the other computers' changes wait",
       answered(CloudErrorCode::InternalError, "42883", "function fetch_changes does not exist"),
       H::Incoming,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server answered in a way Zorvel cannot place", kIncoming},
       {"your changes stay on this computer"}},
      {"a fetch this computer's store could not take: the disk is full",
       ZRVCloudKitManager::notStoredError(storeError(13 /* SQLITE_FULL */), {}),
       H::Incoming,
       std::nullopt,
       "Your events are not syncing",
       {"This computer could not store the changes made on your other computers: the disk is full. They come once "
        "it can. Zorvel keeps trying",
        kIncoming},
       {"cannot place", "could not record what it sent", "your changes stay on this computer"}},
      {"a fetch at the start this computer's store could not take: its data file is read-only",
       ZRVCloudKitManager::notStoredError(storeError(8 /* SQLITE_READONLY */), {}),
       H::Both,
       std::nullopt,
       "Your events are not syncing",
       {"This computer could not store the changes made on your other computers: the data file cannot be written",
        "They come once it can.", "changes made on your other computers do not reach it."},
       {"cannot place"}},
      {"a check at the start that fails: both wait",
       answered(CloudErrorCode::InternalError, "42883", "function fetch_zones does not exist"),
       H::Both,
       std::nullopt,
       "Your events are not syncing",
       {"The cloud server answered in a way Zorvel cannot place",
        "until then, your changes stay on this computer, and changes made on your other computers do not reach "
        "it."},
       {kOutgoing, kIncoming}},
      {"still failing after an hour",
       answered(CloudErrorCode::InternalError, "P0001", "refused by a rule of this server"),
       H::Outgoing,
       ZRVCloudKitStillFailing{3725, 64, 3},
       "Your events are still not syncing",
       {"Still failing after 1 hour and 64 tries. The cloud server answered in a way Zorvel cannot place",
        "refused by a rule of this server", "Zorvel keeps trying", "do not reach your other ones (3 changes wait)."},
       {}},
      {"still failing after two days, one change waiting",
       answered(CloudErrorCode::InternalError, "P0001", "refused"),
       H::Both,
       ZRVCloudKitStillFailing{2 * 86400 + 10, 1, 1},
       "Your events are still not syncing",
       {"Still failing after 2 days and 1 try. ", "do not reach it (1 change waits)."},
       {}},
      {"still failing after most of an hour",
       answered(CloudErrorCode::InternalError, "P0001", "refused"),
       H::Outgoing,
       ZRVCloudKitStillFailing{3599, 60, 2},
       "Your events are still not syncing",
       {"Still failing after 59 minutes and 60 tries. ", "(2 changes wait)."},
       {}},
      {"still failing after a short bound",
       answered(CloudErrorCode::InternalError, "P0001", "refused"),
       H::Incoming,
       ZRVCloudKitStillFailing{3.4, 5, 0},
       "Your events are still not syncing",
       {"Still failing after 3 seconds and 5 tries. ", kIncoming},
       {"wait)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto notification = ZRVCloudKitManager::uploadsFailingNotification(row.error, row.held, row.still);
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->title(), row.title);
    const std::string body = notification->body().value_or("");
    for (std::size_t i = 0; i < row.told.size(); ++i)
      if (i == 0)
        EXPECT_EQ(body.find(row.told[i]), 0u) << body;
      else
        EXPECT_NE(body.find(row.told[i]), std::string::npos) << row.told[i] << "\n" << body;
    for (const std::string& part : row.notTold) EXPECT_EQ(body.find(part), std::string::npos) << part << "\n" << body;
    EXPECT_EQ(body.find("starts again"), std::string::npos) << body;
    EXPECT_FALSE(notification->event());
  }
}

// A step's failure is told as an upload's only when the server answered in a way the manager cannot
// place; what the network, the account, a zone gone or a server that asks to wait explain is not.
TEST(CloudKitUnplacedServerAnswer, OnlyAnAnswerTheManagerCannotPlaceIsTold) {
  const ErrorPtr odd = platform::makeCloudError(CloudErrorCode::InternalError, "The cloud database failed (42883)");
  const struct {
    const char* label;
    ErrorPtr error;
    ErrorPtr told;  // null: not told
  } rows[] = {
      {"none", nullptr, nullptr},
      {"a fetch's own answer", odd, odd},
      {"a check's error standing for it", ZRVCloudKitManager::cloudKitError(odd), odd},
      {"a permission refused with no account problem named", cloud(CloudErrorCode::PermissionFailure),
       cloud(CloudErrorCode::PermissionFailure)},
      {"a manager's error of no answer", ZRVCloudKitManager::cloudKitError(nullptr), nullptr},
      {"the network", ZRVCloudKitManager::networkError(), nullptr},
      {"the network, as a fetch meets it", cloud(CloudErrorCode::NetworkFailure), nullptr},
      {"a refused login", ZRVCloudKitManager::authenticationError(cloud(CloudErrorCode::NotAuthenticated)), nullptr},
      {"an account problem",
       ZRVCloudKitManager::cloudKitError(
           account(CloudErrorCode::PermissionFailure, platform::CloudAccountProblem::NotPermitted)),
       nullptr},
      {"a server that asks to wait", ZRVCloudKitManager::cloudKitError(cloud(CloudErrorCode::ServiceUnavailable)),
       nullptr},
      {"a request the server cancelled",
       ZRVCloudKitManager::cloudKitError(
           answered(CloudErrorCode::ServiceUnavailable, "57014", "canceling statement due to statement timeout")),
       cloud(CloudErrorCode::ServiceUnavailable)},
      {"a right the schema gives every account refused",
       answered(CloudErrorCode::PermissionFailure, "42501", "permission denied for function modify_records"),
       cloud(CloudErrorCode::PermissionFailure)},
      {"a zone gone", cloud(CloudErrorCode::ZoneNotFound), nullptr},
      {"a zone gone, for an item", ZRVCloudKitManager::cloudKitError(partial({CloudErrorCode::ZoneNotFound})), nullptr},
      {"a change token expired", cloud(CloudErrorCode::ChangeTokenExpired), nullptr},
      {"a cancelled request", cloud(CloudErrorCode::OperationCancelled), nullptr},
      {"the server rejected the request", ZRVCloudKitManager::serverRejectError(), nullptr},
      {"the store's own failure", platform::Error::make("elsewhere", 3), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ErrorPtr told = ZRVCloudKitManager::unplacedServerAnswer(row.error);
    if (!row.told) {
      EXPECT_EQ(told, nullptr) << told->description();
      continue;
    }
    ASSERT_TRUE(told);
    EXPECT_EQ(told->domain(), platform::kCloudErrorDomain);
    EXPECT_EQ(told->code(), row.told->code());
  }
}

TEST(CloudKitManagerErrors, ConstructorsCarryCodesAndTexts) {
  struct Row {
    ErrorPtr error;
    std::int64_t code;
    const char* description;
    const char* reason;
    bool hasSuggestion;
  };
  const std::vector<Row> rows = {
      {ZRVCloudKitManager::authenticationError(), 100501, "Authentication error", "You are not logged into iCloud",
       true},
      {ZRVCloudKitManager::networkError(), 100502, "Network error",
       "Some error occured durring establishing network connection", false},
      {ZRVCloudKitManager::serverRejectError(), 100503, "Server rejected request", "Server status 500", false},
      {ZRVCloudKitManager::zoneError(), 100504, "Zone not created", "You should create zone first", true},
      {ZRVCloudKitManager::subscribtionError(), 100505, "Subscribtion error", "You should create subscribtion", true},
      {ZRVCloudKitManager::cloudKitError(nullptr), 100599, "CloudKit error", "See NSUnderlyingErrorKey for more info",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error->domain(), "org.zorvel.Zorvel.cloudkitmanager");
    EXPECT_EQ(row.error->code(), row.code);
    EXPECT_EQ(row.error->localizedDescription(), row.description);
    EXPECT_EQ(row.error->localizedFailureReason(), std::optional<std::string>(row.reason));
    EXPECT_EQ(row.error->localizedRecoverySuggestion().has_value(), row.hasSuggestion);
  }
  ErrorPtr inner = cloud(CloudErrorCode::InternalError);
  EXPECT_EQ(ZRVCloudKitManager::cloudKitError(inner)->underlyingError(), inner);
}

TEST(CloudKitRecordUUID, TheFirstVersion3Or4UUIDIsFound) {
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> rows = {
      {"in a service text", "Record 1b4e28ba-2fa1-41d2-883f-0016d3cca427 not found in zone Events",
       "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
      {"two: the first", "a 1b4e28ba-2fa1-41d2-883f-0016d3cca427 b 6fa459ea-ee8a-3ca4-894e-db77e160355e",
       "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
      {"upper case", "X 6FA459EA-EE8A-3CA4-894E-DB77E160355E", "6FA459EA-EE8A-3CA4-894E-DB77E160355E"},
      {"version 1 is not an event UUID", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", std::nullopt},
      {"variant c is not an event UUID", "1b4e28ba-2fa1-41d2-c83f-0016d3cca427", std::nullopt},
      {"cut short at the end", "Record 1b4e28ba-2fa1-41d2-883f-0016d3cca42", std::nullopt},
      {"a bad one before a good one", "1b4e28ba-2fa1-41d2-883f-0016d3cca4z7 6fa459ea-ee8a-3ca4-894e-db77e160355e",
       "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
      {"no UUID", "Record abc not found", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& [label, text, expected] : rows) {
    SCOPED_TRACE(label);
    EXPECT_EQ(ZRVCloudKitManager::recorUUIDFromErrorDescription(text), expected);
  }
}

}  // namespace
