// The cloud manager's errors and what it does about failed uploads.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"
#include "app/ZRVClock.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/cloud/ZRVCloudKitManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "platform/system/crypto.h"

using platform::CloudErrorCode;
using platform::ErrorPtr;
using platform::Value;
using zrv_detail::cloudKitLog;
using zrv_detail::describeError;
using zrv_detail::kCloudKitManagerClassName;

namespace {

// Description and reason must be non-null; a null suggestion or underlying error leaves its key
// out of the user info.
ErrorPtr managerError(std::int64_t code, const char* description, const char* reason, const char* suggestion,
                      ErrorPtr underlying = nullptr) {
  platform::ValueDictionary info;
  info.set(std::string(platform::kLocalizedDescriptionKey), Value(std::string(description)));
  info.set(std::string(platform::kLocalizedFailureReasonErrorKey), Value(std::string(reason)));
  if (suggestion) info.set(std::string(platform::kLocalizedRecoverySuggestionErrorKey), Value(std::string(suggestion)));
  if (underlying) info.set(std::string(platform::kUnderlyingErrorKey), Value(std::move(underlying)));
  return platform::Error::make(std::string(ZRVCloudKitManagerErrorDomain), code, Value(std::move(info)));
}

}  // namespace

// These factories differ only in code and texts. authenticationError and cloudKitError keep the
// given error as the underlying error; the others carry none.
ErrorPtr ZRVCloudKitManager::authenticationError(const ErrorPtr& underlying) {
  return managerError(ZRVCloudKitManagerErrorAuthentication, "Authentication error", "You are not logged into iCloud",
                      "Before you can begin using sync, you must sign in your iCloud account.", underlying);
}

ErrorPtr ZRVCloudKitManager::networkError() {
  return managerError(ZRVCloudKitManagerErrorNetwork, "Network error",
                      "Some error occured durring establishing network connection", nullptr);
}

ErrorPtr ZRVCloudKitManager::serverRejectError() {
  return managerError(ZRVCloudKitManagerErrorServerReject, "Server rejected request", "Server status 500", nullptr);
}

ErrorPtr ZRVCloudKitManager::zoneError() {
  return managerError(ZRVCloudKitManagerErrorZone, "Zone not created", "You should create zone first",
                      "Before you can begin using sync, you must create zone");
}

ErrorPtr ZRVCloudKitManager::subscribtionError() {
  return managerError(ZRVCloudKitManagerErrorSubscribtion, "Subscribtion error", "You should create subscribtion",
                      "Subscribtion need to recive push notifications with changes on server");
}

ErrorPtr ZRVCloudKitManager::cloudKitError(const ErrorPtr& error) {
  return managerError(ZRVCloudKitManagerErrorCloudKit, "CloudKit error", "See NSUnderlyingErrorKey for more info",
                      nullptr, error);
}

ErrorPtr ZRVCloudKitManager::notStoredError(const ErrorPtr& underlying, const std::filesystem::path& folder) {
  // The reason text comes from the database manager, built from the store's failure and the
  // folder, and the store's error stays as the underlying one.
  const std::string reason = ZRVDatabaseManager::reasonForUser(underlying, folder);
  return managerError(ZRVCloudKitManagerErrorNotStored, "The changes fetched from the server were not stored",
                      reason.c_str(), nullptr, underlying);
}

bool ZRVCloudKitManager::isNotStoredError(const ErrorPtr& error) {
  // A null error, or one of another domain, gives false.
  return error && error->domain() == ZRVCloudKitManagerErrorDomain && error->code() == ZRVCloudKitManagerErrorNotStored;
}

std::optional<std::string> ZRVCloudKitManager::recorUUIDFromErrorDescription(std::string_view text) {
  // The first version 3 or 4 UUID in the text, in either case: 8-4-4-4-12 hexadecimal digits, the
  // third group starting with 3 or 4, the fourth with 8, 9, a or b.
  static constexpr std::size_t kLength = 36;
  // The casts through unsigned char keep isxdigit and tolower defined for bytes above 127.
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto matchesAt = [&](std::size_t start) {
    for (std::size_t i = 0; i < kLength; ++i) {
      const char c = text[start + i];
      // Offsets 8, 13, 18 and 23 are the dashes. Example: in "record
      // 123e4567-e89b-42d3-a456-426614174000 missing" the candidate starts at 7; offset 14 is '4'
      // and offset 19 is 'a', so it matches.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!isHex(c)) {
        return false;
      }
    }
    const char version = text[start + 14];
    const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(text[start + 19])));
    return (version == '3' || version == '4') && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
  };
  // Every start leaves room for 36 characters, so matchesAt never reads past the end; text shorter
  // than 36 gives nullopt without any check.
  for (std::size_t start = 0; start + kLength <= text.size(); ++start) {
    if (matchesAt(start)) return std::string(text.substr(start, kLength));
  }
  return std::nullopt;
}

bool ZRVCloudKitManager::isPermanentError(const platform::Error& error) {
  // Only these two codes count as permanent; isPermanentError is also applied to each item of a
  // partial failure.
  return platform::isCloudError(error, CloudErrorCode::LimitExceeded) ||
         platform::isCloudError(error, CloudErrorCode::InvalidArguments);
}

ZRVCloudKitErrorAction ZRVCloudKitManager::actionForError(const platform::Error& error) {
  // Another domain's error (the store could not record an upload's outcome) may pass as well.
  if (error.domain() != platform::kCloudErrorDomain) return ZRVCloudKitErrorAction::Unplaced;
  // The permanent check comes before the account check, so an error that is both is set aside.
  if (isPermanentError(error)) return ZRVCloudKitErrorAction::SetAside;
  if (platform::cloudAccountProblem(error) != platform::CloudAccountProblem::None)
    return ZRVCloudKitErrorAction::AccountProblem;
  switch (static_cast<CloudErrorCode>(error.code())) {
    case CloudErrorCode::PartialFailure: {
      // Only when every item was refused for good: the other items' repairs (reconnect, refetch)
      // change what is sent, and a refused item left behind is set aside at a later try.
      const std::vector<platform::CloudItemError> items = platform::cloudPartialErrors(error);
      // An empty item list is not all-permanent. Example: items LimitExceeded and NetworkFailure
      // give PartialFailure; two LimitExceeded items give SetAside.
      const bool allPermanent = !items.empty() && std::all_of(items.begin(), items.end(), [](const auto& item) {
        return item.error && isPermanentError(*item.error);
      });
      return allPermanent ? ZRVCloudKitErrorAction::SetAside : ZRVCloudKitErrorAction::PartialFailure;
    }
    case CloudErrorCode::NetworkUnavailable:
    case CloudErrorCode::NetworkFailure:
      return ZRVCloudKitErrorAction::Network;
    case CloudErrorCode::BadContainer:
    case CloudErrorCode::ServerRejectedRequest:
      return ZRVCloudKitErrorAction::ServerRejected;
    case CloudErrorCode::NotAuthenticated:
      return ZRVCloudKitErrorAction::NotAuthenticated;
    // The service's own answer for a server starting, stopping or full: the same upload succeeds
    // once it can serve again. Left suspended, sync would stay stopped for the rest of the run. A
    // request the server cancelled may be cancelled every time (a statement time limit the request
    // always outlasts): it is told.
    case CloudErrorCode::ServiceUnavailable:
      return platform::isCloudRequestCancelled(error) ? ZRVCloudKitErrorAction::Cancelled
                                                      : ZRVCloudKitErrorAction::RetryLater;
    // An answer the manager has no repair for (a function missing while the server's schema is
    // loaded again, a code it does not know) may be gone a moment later: left suspended, sync would
    // stay stopped for the rest of the run.
    default:
      return ZRVCloudKitErrorAction::Unplaced;
  }
}

void ZRVCloudKitManager::handleOperationError(const DZCKDatabaseIdentifier&, const ErrorPtr& error) {
  // Logged before anything is dispatched, so the raw error is on record whatever the handling
  // does.
  cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ Cloud Kit Error: %{public}@", kCloudKitManagerClassName,
              "errorBlock", describeError(error));
  // The error of a partial failure only counts its items: each is logged with its own.
  if (error)
    for (const platform::CloudItemError& item : platform::cloudPartialErrors(*error)) {
      const auto id = item.itemID.as<platform::CloudRecordID>();
      cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ record %{public}@ failed: %{public}@",
                  kCloudKitManagerClassName, "errorBlock", id ? id->recordName() : item.itemID.description(),
                  describeError(item.error));
    }
  // A null error is retried later like ServiceUnavailable.
  if (!error) {
    handleRetryLater(error);
    return;
  }
  switch (actionForError(*error)) {
    case ZRVCloudKitErrorAction::PartialFailure:
      return handlePartialFailureError(error);
    case ZRVCloudKitErrorAction::Network:
      return handleNetworkError();
    case ZRVCloudKitErrorAction::ServerRejected:
      return handleServerRejected();
    case ZRVCloudKitErrorAction::AccountProblem:
      return handleAccountProblem(error);
    case ZRVCloudKitErrorAction::NotAuthenticated:
      // The account wait is only logged; the upload then goes the unplaced way, with the trial and
      // the growing pause.
      handleNotAuthenticated();
      return handleUnplacedUploadError(error);
    case ZRVCloudKitErrorAction::RetryLater:
      return handleRetryLater(error);
    case ZRVCloudKitErrorAction::SetAside:
      return handleRefusedChangeSet(error);
    case ZRVCloudKitErrorAction::Cancelled:
    case ZRVCloudKitErrorAction::Unplaced:
      return handleUnplacedUploadError(error);
  }
}

void ZRVCloudKitManager::handleUnplacedUploadError(const ErrorPtr& error) {
  cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ the upload is tried again after a pause: %{public}@",
              kCloudKitManagerClassName, "handleUnplacedUploadError:", describeError(error));
  // All flow state is changed on the flow queue; the error is captured because the handler has
  // returned by the time the block runs.
  onFlowQueue([error](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    // A change set the server has answered so for long, while it would take the one behind it, is
    // refused for good: the verdict of the trial sets it aside, or retries.
    if (self.noteUploadsFailingOnFlowQueue(error)) return;
    // As for a server that cannot be reached: a few tries at first, then one every maxRetryDelay.
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false);
  });
}

ErrorPtr ZRVCloudKitManager::unplacedServerAnswer(const ErrorPtr& error) {
  if (!error) return nullptr;
  // A step's own error stands for the cloud error under it; one without (the network, a refused
  // request of no answer, a failure of the store) is no answer of the server.
  const ErrorPtr answer = error->domain() == ZRVCloudKitManagerErrorDomain ? error->underlyingError() : error;
  if (!answer || answer->domain() != platform::kCloudErrorDomain) return nullptr;
  // A zone gone is made again; a cancelled request is the flow's own doing; a token of a zone made
  // anew is followed by the fetch.
  if (isZoneMissingError(*answer) || platform::isCloudError(*answer, CloudErrorCode::OperationCancelled) ||
      platform::isCloudError(*answer, CloudErrorCode::ChangeTokenExpired))
    return nullptr;
  const ZRVCloudKitErrorAction action = actionForError(*answer);
  // Only answers the manager has no repair for come back; network, account and permanent errors
  // give null.
  return action == ZRVCloudKitErrorAction::Unplaced || action == ZRVCloudKitErrorAction::Cancelled ? answer : nullptr;
}

namespace {

// A cloud error's text (kCloudErrorDescriptionKey), or with `own` only the server's own words
// (kCloudErrorReasonKey) where it has them; without the full stop it may end with.
std::string serverWords(const ErrorPtr& error, bool own = false) {
  const auto text = [&](std::string_view key) -> std::string {
    // A null error or a missing or non-string value counts as no text.
    const Value& value = error ? error->userInfo()[std::string(key)] : Value();
    return value.isString() ? value.asString() : std::string();
  };
  std::string said = own ? text(platform::kCloudErrorReasonKey) : std::string();
  // With own, the reason is used first and the description only when the reason is empty.
  if (said.empty()) said = text(platform::kCloudErrorDescriptionKey);
  while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
  return said;
}

// "45 seconds", "1 minute", "3 hours", "2 days": how long something has stood, in its largest
// whole unit (seconds below two minutes, hours from an hour on, days from two days on).
std::string durationText(double seconds) {
  const auto count = [](double value, const char* unit) {
    // Truncated, not rounded. Examples: 119.9 gives "119 seconds", 150 gives "2 minutes", 3600
    // gives "1 hour", 172799 gives "47 hours", 200000 gives "2 days". A negative value shows as "0
    // seconds".
    const long whole = static_cast<long>(value);
    return std::to_string(whole) + " " + unit + (whole == 1 ? "" : "s");
  };
  if (seconds < 120) return count(std::max(seconds, 0.0), "second");
  if (seconds < 3600) return count(seconds / 60, "minute");
  if (seconds < 2 * 86400) return count(seconds / 3600, "hour");
  return count(seconds / 86400, "day");
}

}  // namespace

ZRVUserNotificationPtr ZRVCloudKitManager::uploadsFailingNotification(
    const ErrorPtr& error, ZRVCloudKitHeld held, const std::optional<ZRVCloudKitStillFailing>& still) {
  std::string what;
  // The not-stored check comes first because that error is in the manager's domain and would
  // otherwise fall to the last text.
  if (isNotStoredError(error)) {
    const Value& reason = error->userInfo()[std::string(platform::kLocalizedFailureReasonErrorKey)];
    what = "This computer could not store the changes made on your other computers" +
           (reason.isString() ? ": " + reason.asString() : std::string()) + ". They come once it can.";
  } else if (error && platform::isCloudError(*error, CloudErrorCode::NotAuthenticated)) {
    what = "The cloud server did not accept your account.";
  } else if (error && platform::isCloudRequestCancelled(*error)) {
    const std::string said = serverWords(error, true);
    what = "The cloud server cancelled Zorvel's request before it was done" +
           (said.empty() ? std::string(".") : " (" + said + ").");
  } else if (error && platform::isCloudSchemaRightRefused(*error)) {
    const std::string said = serverWords(error, true);
    what = "The cloud server refused Zorvel a right that its schema gives every account" +
           (said.empty() ? std::string() : " (" + said + ")") +
           ": the server's administrator needs to load Zorvel's schema there again.";
  } else if (error && error->domain() == platform::kCloudErrorDomain) {
    const std::string said = serverWords(error);
    what = "The cloud server answered in a way Zorvel cannot place" +
           (said.empty() ? std::string(".") : ": " + said + ".");
  } else {
    what = "Zorvel could not record what it sent to the cloud server.";
  }
  // Every value of held sets waits; a value outside the three leaves it empty.
  std::string waits;
  switch (held) {
    case ZRVCloudKitHeld::Outgoing:
      waits = "your changes stay on this computer and do not reach your other ones";
      break;
    case ZRVCloudKitHeld::Incoming:
      waits = "changes made on your other computers do not reach this one";
      break;
    case ZRVCloudKitHeld::Both:
      waits = "your changes stay on this computer, and changes made on your other computers do not reach it";
      break;
  }
  std::string body;
  // Example: still = {5400 seconds, 3 tries, 1 waiting} gives "Still failing after 1 hour and 3
  // tries. " and appends "(1 change waits)" to waits.
  if (still) {
    body = "Still failing after " + durationText(still->seconds) + " and " + std::to_string(still->tries) +
           (still->tries == 1 ? " try. " : " tries. ");
    if (still->waiting > 0)
      waits += " (" + std::to_string(still->waiting) + (still->waiting == 1 ? " change waits" : " changes wait") + ")";
  }
  body += what + " Zorvel keeps trying; until then, " + waits + ".";
  auto notification = platform::make<ZRVUserNotification>();
  notification->setIdentifier(platform::newUUIDString());
  // The title also tells a first notice from a repeated one.
  notification->setTitle(std::string(still ? "Your events are still not syncing" : "Your events are not syncing"));
  notification->setBody(body);
  notification->setDelivery(ZRVClock::now());
  notification->setSound(std::string(ZRVUserNotification::kDefaultSound));
  return notification;
}

namespace {

// A path under the home folder as "~/...".
std::string shownPath(std::string path) {
  // With HOME unset or empty, the path is returned as given.
  const char* home = std::getenv("HOME");
  const std::string folder = home && *home ? std::string(home) + "/" : std::string();
  // The home folder with its trailing slash must prefix the path. Example: with HOME=/home/u,
  // "/home/u/.config/x" becomes "~/.config/x", while "/home/u" itself stays as it is.
  if (!folder.empty() && path.rfind(folder, 0) == 0) path = "~/" + path.substr(folder.size());
  return path;
}

// The setting a configuration came from, as the user knows it.
std::string settingName(const platform::CloudConfiguration& configuration) {
  // Program, and any value the switch does not name, fall through to the generic wording.
  switch (configuration.source) {
    case platform::CloudConfigurationSource::Environment:
      return "the variable " + std::string(platform::kCloudDatabaseEnvironmentVariable);
    case platform::CloudConfigurationSource::File:
      return "the file " + shownPath(platform::CloudConfiguration::userSettingsFilePath());
    case platform::CloudConfigurationSource::Program:
      break;
  }
  return "the cloud account setting";
}

}  // namespace

ZRVUserNotificationPtr ZRVCloudKitManager::accountProblemNotification(
    const ErrorPtr& error, const platform::CloudConfiguration& configuration) {
  // A null error, or a problem of None or NotConfigured, gives no notification, so the caller must
  // accept null.
  if (!error) return nullptr;
  const std::string setting = settingName(configuration);
  const Value& reason = error->userInfo()[std::string(platform::kCloudErrorReasonKey)];
  std::string what;
  switch (platform::cloudAccountProblem(*error)) {
    case platform::CloudAccountProblem::Unreadable:
      what = "Zorvel cannot read the cloud account in " + setting +
             (reason.isString() ? " (" + reason.asString() + ")" : std::string()) + ". Correct it there";
      break;
    case platform::CloudAccountProblem::UnknownHost: {
      // The name as the setting gives it, unless it may hold more of the setting than the name.
      const std::string host = configuration.reachabilityHost();
      what = "The cloud server " + (host.empty() ? std::string("named") : "\"" + host + "\"") + " in " + setting +
             " is not known on the network. Check its name there";
      break;
    }
    case platform::CloudAccountProblem::UnknownDatabase:
      // The setting's own key names are quoted so that the user can find them in the file or
      // variable.
      what = "The cloud server has no database of the name in " + setting + ". Check \"dbname\" there";
      break;
    case platform::CloudAccountProblem::Refused:
      what = "The cloud server did not accept the account in " + setting + ". Check the user name and password there";
      break;
    case platform::CloudAccountProblem::LoginDisabled: {
      // Not a fault of the setting: the server knows the account, and refuses it the login.
      std::string said = reason.isString() ? reason.asString() : std::string();
      while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
      what = "The cloud server does not let the account in " + setting + " log in" +
             (said.empty() ? std::string() : ". It answered: " + said) +
             ". Nothing in the setting needs mending: the server's administrator must let the account log in again";
      break;
    }
    case platform::CloudAccountProblem::NotPermitted:
      what = "The user in " + setting + " has no Zorvel account in that database of the cloud server. Check \"user\" " +
             "and \"dbname\" there";
      break;
    case platform::CloudAccountProblem::DatabaseRefused: {
      // The name as the setting gives it, unless it may hold more of the setting than the name.
      const std::string database = configuration.databaseName();
      // Example: "events" is shown quoted, while "events db" (a space) or a name of 64 bytes is
      // shown as "named there".
      const bool shown =
          !database.empty() && database.size() <= 63 && database.find_first_of("=\"'\\ ") == std::string::npos;
      what = "The cloud server does not let the account in " + setting + " into the database " +
             (shown ? "\"" + database + "\"" : std::string("named there")) + ". Check \"dbname\" there";
      break;
    }
    case platform::CloudAccountProblem::NoTlsOnServer:
      what = "The cloud server in " + setting + " does not offer TLS, without which the account is not used. TLS " +
             "must be turned on at the server";
      break;
    case platform::CloudAccountProblem::TlsTurnedOff:
      what = "The cloud server takes the account in " + setting + " over TLS only, which \"sslmode\" there turns " +
             "off. Set sslmode=require there";
      break;
    case platform::CloudAccountProblem::NoScramOnServer:
      // Not a fault of the setting: its channel binding keeps the password from a server that does
      // not prove that it knows it, and is to stay.
      what = "The cloud server in " + setting + " does not check the account's password with scram-sha-256, " +
             "without which the password is not sent. The server's access lines (pg_hba.conf) must check " +
             "passwords with scram-sha-256, as those in Zorvel's README do";
      break;
    case platform::CloudAccountProblem::None:
    case platform::CloudAccountProblem::NotConfigured:
      return nullptr;
  }
  auto notification = platform::make<ZRVUserNotification>();
  notification->setIdentifier(platform::newUUIDString());
  notification->setTitle(std::string("Your events are not syncing"));
  // Every account text ends without a full stop, so this tail completes the sentence.
  notification->setBody(what + "; until then, your events stay on this computer and do not reach your other ones.");
  notification->setDelivery(ZRVClock::now());
  notification->setSound(std::string(ZRVUserNotification::kDefaultSound));
  return notification;
}

ZRVUserNotificationPtr ZRVCloudKitManager::setupRefusedNotification(const ErrorPtr& error) {
  // Without a cloud description, the "It answered" sentence is left out.
  const std::string reason = serverWords(error);
  auto notification = platform::make<ZRVUserNotification>();
  notification->setIdentifier(platform::newUUIDString());
  notification->setTitle(std::string("Your events are not syncing"));
  notification->setBody("The cloud server did not let Zorvel make the place where your events are kept." +
                        (reason.empty() ? std::string() : " It answered: " + reason + ".") +
                        " Zorvel keeps trying; until then, your events stay on this computer and do not reach your "
                        "other ones.");
  notification->setDelivery(ZRVClock::now());
  notification->setSound(std::string(ZRVUserNotification::kDefaultSound));
  return notification;
}

ZRVUserNotificationPtr ZRVCloudKitManager::exposedSettingNotification(const std::string& path) {
  const std::string shown = shownPath(path);
  // A path the shell reads as written; any other is quoted whole.
  const bool plain = shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._~-") ==
                     std::string::npos;
  std::string command = "chmod 600 ";
  if (plain) {
    command += shown;
  } else {
    command += "'";
    // An apostrophe closes the quote, adds an escaped one and reopens it.
    for (char c : path) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  auto notification = platform::make<ZRVUserNotification>();
  notification->setIdentifier(platform::newUUIDString());
  notification->setTitle(std::string("Your cloud password is not private"));
  notification->setBody("The file " + shown +
                        " holds the password of your cloud account, and other users of this computer may read it. "
                        "Make it yours alone: " +
                        command);
  notification->setDelivery(ZRVClock::now());
  notification->setSound(std::string(ZRVUserNotification::kDefaultSound));
  return notification;
}

bool ZRVCloudKitManager::isZoneMissingError(const platform::Error& error) {
  // Partial items and the chain of underlying errors are searched too, so a zone gone inside a
  // wrapped or partial error is found.
  if (platform::isCloudError(error, CloudErrorCode::ZoneNotFound)) return true;
  for (const platform::CloudItemError& item : platform::cloudPartialErrors(error))
    if (item.error && platform::isCloudError(*item.error, CloudErrorCode::ZoneNotFound)) return true;
  const ErrorPtr underlying = error.underlyingError();
  // Stops when an error names itself as its own underlying error, which would otherwise recurse
  // without end.
  return underlying && underlying.get() != &error && isZoneMissingError(*underlying);
}

void ZRVCloudKitManager::handleRefusedChangeSet(const ErrorPtr& error) {
  // The failed change set is still first: the extension stays suspended until the flow resumes it.
  DZCKChangeSetPtr changeSet = extension_ ? extension_->currentChangeSet() : nullptr;
  std::set<std::string> inChangeSet;
  std::vector<std::string> neverUploaded;
  if (changeSet) {
    if (changeSet->modifiedRecords())
      for (const auto& [key, changeRecord] : *changeSet->modifiedRecords()) {
        const platform::CloudRecordIDPtr id = changeRecord->recordID();
        if (!id) continue;
        inChangeSet.insert(id->recordName());
        // An empty change tag marks a record the server has never stored.
        if (changeRecord->record() && changeRecord->record()->recordChangeTag().empty())
          neverUploaded.push_back(id->recordName());
      }
    for (const auto& id : changeSet->recordIDsToDelete())
      if (id) inChangeSet.insert(id->recordName());
  }
  // The refused records. A partial failure's items must all be in the change set, or it is not the
  // one that failed.
  std::vector<std::string> refused;
  std::map<std::string, ErrorPtr> itemErrors;
  // Also false when the change set has no UUID, since setting aside needs one.
  bool belongs = changeSet && changeSet->uuid();
  if (error)
    for (const platform::CloudItemError& item : platform::cloudPartialErrors(*error)) {
      auto id = item.itemID.as<platform::CloudRecordID>();
      // A single item outside the change set, or without a record ID, makes the whole error count
      // as another change set's.
      if (!id || !inChangeSet.count(id->recordName())) belongs = false;
      if (!id) continue;
      refused.push_back(id->recordName());
      itemErrors[id->recordName()] = item.error;
    }
  // With no item errors, every record in the change set is counted as refused.
  if (refused.empty()) refused.assign(inChangeSet.begin(), inChangeSet.end());
  std::string names;
  for (const std::string& name : refused) names += (names.empty() ? "" : ", ") + name;

  // When belongs is true, changeSet, and so extension_, is non-null; if the set-aside is refused
  // the flow retries later.
  if (!belongs || !extension_->setAsideChangeSet(*changeSet->uuid(), describeError(error))) {
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ could not set aside the refused records %{public}@",
                kCloudKitManagerClassName, "handleRefusedChangeSet:", names);
    return handleRetryLater(error);
  }
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ set aside change set %{public}@: the server refused records %{public}@ for "
              "good: %{public}@",
              kCloudKitManagerClassName, "handleRefusedChangeSet:", *changeSet->uuid(), names, describeError(error));
  // A record the server never had: later changes of it alone would reach the server as a record
  // with only the changed fields. Unlinked, the event's next change uploads it whole.
  if (!neverUploaded.empty()) {
    const bool detached =
        databaseManager_->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
          // Without the cloud extension in the transaction nothing is detached, but the block
          // still counts as done.
          auto cloud = std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(t.ext(ZRVCloudKitExtensionName));
          if (!cloud) return;
          for (const std::string& uuid : neverUploaded)
            cloud->detachRecordForKey(uuid, ZRVCloudKitEventsCollection, true, false);
        });
    if (!detached)
      cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ unlinking the set-aside records failed",
                  kCloudKitManagerClassName, "handleRefusedChangeSet:");
  }
  // The user is told only after the change set has been set aside; the flow then resumes without a
  // pause.
  tellUserOfRefusedEvents(refused, itemErrors, error);
  onFlowQueue([](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    self.continueOnFlowQueue();
  });
}

void ZRVCloudKitManager::setNotificationTransport(const ZRVUserNotificationTransportPtr& transport) {
  std::vector<ZRVUserNotificationPtr> undelivered;
  {
    platform::MutexLock lock(transportLock_);
    notificationTransport_ = transport;
    // A null transport leaves the queued notices in place; a set one takes them all.
    if (transport) undelivered.swap(undelivered_);
  }
  // Withdrawing is dispatched before the queued notices, so earlier runs' notices go before these
  // are scheduled.
  if (transport) withdrawEarlierStateNotices(transport);
  deliverToUser(std::move(undelivered));
}

std::string ZRVCloudKitManager::stateNoticeTrigger() const {
  // Example: with storeTag_ "S" and managerTag_ "M", the trigger is kStateNoticeTrigger followed
  // by "S/M"; another run on "S" has the same prefix with a different manager tag.
  return std::string(kStateNoticeTrigger) + storeTag_ + "/" + managerTag_;
}

void ZRVCloudKitManager::deliverStateNotice(const ZRVUserNotificationPtr& notification) {
  if (!notification) return;
  // The trigger lets a later run withdraw this notice.
  notification->setTrigger(stateNoticeTrigger());
  deliverToUser({notification});
}

void ZRVCloudKitManager::withdrawEarlierStateNotices(const ZRVUserNotificationTransportPtr& transport) {
  const std::string ofStore = std::string(kStateNoticeTrigger) + storeTag_ + "/";
  const std::string mine = stateNoticeTrigger();
  // On the transport's queue, before the notices of this manager that wait for it.
  platform::DispatchQueue::main()->async([transport, ofStore, mine] {
    const auto earlier = [&](const ZRVUserNotificationPtr& notification) {
      const std::optional<std::string>& trigger = notification->trigger();
      // Only notices of this store with another manager's trigger are withdrawn; this manager's
      // own and other stores' are kept.
      return trigger && trigger->starts_with(ofStore) && *trigger != mine;
    };
    std::size_t withdrawn = 0;
    transport->getScheduledNotificationsWithCompletionHandler(
        [&](const ZRVUserNotificationTransportProtocol::Notifications& scheduled) {
          for (const ZRVUserNotificationPtr& notification : scheduled)
            if (earlier(notification)) {
              transport->removeScheduledNotification(*notification);
              ++withdrawn;
            }
        });
    transport->getDeliveredNotificationsWithCompletionHandler(
        [&](const ZRVUserNotificationTransportProtocol::Notifications& delivered) {
          for (const ZRVUserNotificationPtr& notification : delivered)
            if (earlier(notification)) {
              transport->removeDeliveredNotification(*notification);
              ++withdrawn;
            }
        });
    // The count is read once both calls have returned; when it is zero, nothing is logged.
    if (withdrawn > 0)
      cloudKitLog(ZRVLogType::Info,
                  "%{public}@ - %{public}@ %lu notices of the sync's state an earlier run left are withdrawn: what "
                  "still holds is told anew",
                  kCloudKitManagerClassName, "setNotificationTransport:", static_cast<unsigned long>(withdrawn));
  });
}

ZRVUserNotificationPtr ZRVCloudKitManager::refusedEventNotification(const std::string& uuid,
                                                                    const std::optional<std::string>& name,
                                                                    const ErrorPtr& error) {
  // A name of at most 60 bytes, cut at a character's start.
  std::string shown = name.value_or("");
  // Example: a 62-byte name with a three-byte character at bytes 59 to 61 has a continuation byte
  // at 60, so the cut steps back to 59 and the character goes whole, followed by an ellipsis.
  if (shown.size() > 60) {
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "\u2026";
  }
  std::string why = "The cloud server refused it.";
  // Known permanent codes take precedence; otherwise the server's own reason; otherwise the
  // generic sentence.
  if (error && platform::isCloudError(*error, CloudErrorCode::LimitExceeded))
    why = "It is larger than the cloud server accepts.";
  else if (error && platform::isCloudError(*error, CloudErrorCode::InvalidArguments))
    why = "The cloud server does not accept what it holds.";
  else if (const std::string said = serverWords(error, true); !said.empty())
    why = "The cloud server kept refusing it, while it took your other changes: " + said + ".";
  auto notification = platform::make<ZRVUserNotification>();
  notification->setIdentifier(platform::newUUIDString());
  notification->setTitle(shown.empty() ? std::string("An event did not sync") : "\"" + shown + "\" did not sync");
  notification->setBody(why + " This change stays on this computer and will not reach your other ones.");
  notification->setDelivery(ZRVClock::now());
  notification->setSound(std::string(ZRVUserNotification::kDefaultSound));
  // Linking the event lets the notice point to it.
  notification->setEvent(uuid);
  return notification;
}

void ZRVCloudKitManager::tellUserOfRefusedEvents(const std::vector<std::string>& uuids,
                                                 const std::map<std::string, ErrorPtr>& itemErrors,
                                                 const ErrorPtr& error) {
  ZRVUserNotificationTransportPtr transport;
  {
    platform::MutexLock lock(transportLock_);
    transport = notificationTransport_.lock();
  }
  // Unlike deliverToUser, nothing is queued without a transport: these notices are not made at
  // all.
  if (!transport || uuids.empty()) return;
  std::map<std::string, std::optional<std::string>> names;
  databaseManager_->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    for (const std::string& uuid : uuids)
      if (auto event = transaction.objectForKey(uuid, ZRVCloudKitEventsCollection).as<ZRVEvent>())
        names[uuid] = event->name();
  });
  std::vector<ZRVUserNotificationPtr> notifications;
  std::set<std::string> told;
  for (const std::string& uuid : uuids) {
    // A UUID listed twice gets one notice.
    if (!told.insert(uuid).second) continue;
    auto found = itemErrors.find(uuid);
    notifications.push_back(
        refusedEventNotification(uuid, names[uuid], found != itemErrors.end() ? found->second : error));
  }
  deliverToUser(std::move(notifications));
}

void ZRVCloudKitManager::deliverToUser(std::vector<ZRVUserNotificationPtr> notifications) {
  if (notifications.empty()) return;
  ZRVUserNotificationTransportPtr transport;
  {
    platform::MutexLock lock(transportLock_);
    transport = notificationTransport_.lock();
    if (!transport) {
      // The application gives its transport once it has made it, after the start.
      for (auto& notification : notifications) undelivered_.push_back(std::move(notification));
      return;
    }
  }
  // The transport belongs to the main thread.
  platform::DispatchQueue::main()->async([transport, notifications = std::move(notifications)] {
    // The scheduling result is ignored.
    for (const auto& notification : notifications) transport->scheduleNotification(notification, [](ErrorPtr) {});
  });
}

void ZRVCloudKitManager::withdrawFromUser(const ZRVUserNotificationPtr& notification) {
  if (!notification) return;
  ZRVUserNotificationTransportPtr transport;
  {
    platform::MutexLock lock(transportLock_);
    // Notices are matched by pointer; one still queued is removed from the queue and never reaches
    // the transport.
    if (std::erase(undelivered_, notification) > 0) return;
    transport = notificationTransport_.lock();
  }
  if (!transport) return;
  // After its delivery on the same queue: it is scheduled, shown, or both gone by then.
  platform::DispatchQueue::main()->async([transport, notification] {
    transport->removeScheduledNotification(*notification);
    transport->removeDeliveredNotification(*notification);
  });
}

void ZRVCloudKitManager::handleNetworkError() {
  onFlowQueue([](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    // Differs from handleRetryLater only in the second argument it passes.
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), true);
  });
}

void ZRVCloudKitManager::handleRetryLater(const ErrorPtr&) {
  onFlowQueue([](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false);
  });
}

void ZRVCloudKitManager::handleAccountProblem(const ErrorPtr& error) {
  onFlowQueue([error](ZRVCloudKitManager& self) {
    // The problem is noted before the retry is scheduled, in the same flow-queue block.
    self.noteAccountProblemOnFlowQueue(error);
    self.flags_.needsResume = true;
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false);
  });
}

void ZRVCloudKitManager::handleNotAuthenticated() {
  cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ not authenticated: sync waits for an account",
              kCloudKitManagerClassName, "handleNotAuthenticated");
}

void ZRVCloudKitManager::handlePartialFailureError(const ErrorPtr& error) {
  std::vector<std::string> uuids;
  std::size_t itemCount = 0;
  bool zoneMissing = false;
  if (error) {
    // Example: items ZoneNotFound, UnknownItem with a UUID in its description, and NetworkFailure
    // give itemCount 2, one UUID, refetch true and zoneMissing true.
    for (const platform::CloudItemError& item : platform::cloudPartialErrors(*error)) {
      // The zone is gone: it is made again and the records sent anew, not refetched.
      if (item.error && platform::isCloudError(*item.error, CloudErrorCode::ZoneNotFound)) {
        zoneMissing = true;
        continue;
      }
      ++itemCount;
      // Only UnknownItem items whose description holds a UUID are reconnected; any other item
      // counts toward the refetch.
      if (!item.error || !platform::isCloudError(*item.error, CloudErrorCode::UnknownItem)) continue;
      const Value& description = item.error->userInfo()[std::string(platform::kCloudErrorDescriptionKey)];
      if (!description.isString()) continue;
      if (auto uuid = recorUUIDFromErrorDescription(description.asString())) uuids.push_back(*uuid);
    }
  }
  if (!uuids.empty() && !reconnectCKRecordsWithIDs(uuids))
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ reconnecting records failed", kCloudKitManagerClassName,
                "handlePartialFailureError:");
  // Refetch is needed when some counted item was not reconnected; when every item was zone-missing
  // both counts are zero and nothing is refetched.
  const bool refetch = uuids.size() < itemCount;
  onFlowQueue([refetch, zoneMissing](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    if (refetch) self.flags_.needsRefetchMissedRecordIDs = true;
    if (zoneMissing) self.noteZoneMissingOnFlowQueue();
    // Reconnected or refetched records are sent again at once; a failure that keeps coming back
    // waits longer each time.
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false, true);
  });
}

void ZRVCloudKitManager::handleServerRejected() {
  DZCKChangeSetPtr changeSet = extension_ ? extension_->currentChangeSet() : nullptr;
  // Only a change set without a database identifier has its records reconnected; the flow retries
  // later either way.
  if (changeSet && !changeSet->databaseIdentifier()) {
    std::vector<std::string> names;
    for (const auto& id : changeSet->recordIDsToSave()) names.push_back(id->recordName());
    for (const auto& id : changeSet->recordIDsToDelete()) names.push_back(id->recordName());
    if (!reconnectCKRecordsWithIDs(names))
      cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ reconnecting records failed", kCloudKitManagerClassName,
                  "handleServerRejected");
  }
  onFlowQueue([](ZRVCloudKitManager& self) {
    self.flags_.needsResume = true;
    self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false);
  });
}

bool ZRVCloudKitManager::reconnectEventsTheServerHad(std::vector<std::string>* sent) {
  std::vector<std::string> uuids;
  databaseManager_->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto cloud = std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(transaction.ext(ZRVCloudKitExtensionName));
    if (!cloud) return;
    transaction.enumerateKeysInCollection(ZRVCloudKitEventsCollection, [&](const std::string& key, bool&) {
      const platform::CloudRecordPtr record = cloud->recordForKey(key, ZRVCloudKitEventsCollection);
      // A non-empty change tag means the server has stored the record at least once.
      if (record && !record->recordChangeTag().empty()) uuids.push_back(key);
    });
  });
  if (sent) *sent = uuids;
  // With no such event nothing is reconnected and the result is true; sent receives the list
  // either way.
  return uuids.empty() || reconnectCKRecordsWithIDs(uuids);
}

bool ZRVCloudKitManager::reconnectCKRecordsWithIDs(const std::vector<std::string>& uuids) {
  // Runs on the background connection; the result is whatever ZRVCloudKitReconnectEvents reports.
  return ZRVCloudKitReconnectEvents(*databaseManager_->backgroundDatabaseConnection(), uuids);
}
