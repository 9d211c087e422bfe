#pragma once

// Errors of the cloud record database: one domain, the codes its callers branch on, and the
// partial failure that carries one error per failed item.
//
// Every error of the domain has a localized description and, under kCloudErrorDescriptionKey,
// the server's or the client's own text; the text of an unknown-item error names the record
// ("Record <name> not found in zone <zone>"), which callers may search for the record name.
//
// A partial failure (code PartialFailure) holds, under kCloudPartialErrorsByItemIDKey, a
// dictionary from a text key per item to that item's error; each item's error names its item
// under kCloudErrorItemIDKey: a CloudRecordID object for records, the zone name for zones, the
// subscription ID for subscriptions. cloudPartialErrors() hands them back as pairs.
//
// An error that comes of the account the user configured rather than of the network or the
// server's state says why under kCloudAccountProblemKey (cloudAccountProblem() reads it): the
// setting cannot be read, it names a server, database or user the server does not know, the
// server refuses it or the database it names, or does not let it log in, or the two do not agree on
// TLS or on how the password is checked; libpq's or the server's own words, never with the password,
// are under kCloudErrorReasonKey. Being offline (no network, a server that does not answer) is never one.
//
// A ChangeTokenExpired error of a fetch whose token is of an earlier incarnation of the zone (the
// zone was removed and made again since) says so under kCloudZoneMadeAnewKey (isCloudZoneMadeAnew()
// reads it); one whose token the server purged deletion markers past does not.
//
// An error of a request the server answered with an error carries the answer's SQLSTATE under
// kCloudServerStateKey (cloudServerState() reads it), and the server's words under
// kCloudErrorReasonKey, whatever the code it is sorted under. Two
// such answers have readers of their own: the server cancelled the request (57014, a
// ServiceUnavailable: isCloudRequestCancelled), and the server refused a service user a right on a
// routine or table of the cloud database that its schema gives every user (42501, a
// PermissionFailure that names no account problem: isCloudSchemaRightRefused), which loading the
// schema again gives back.
//
// Errors are immutable and may be shared between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform {

inline constexpr std::string_view kCloudErrorDomain = "ZorvelCloudErrorDomain";
inline constexpr std::string_view kCloudPartialErrorsByItemIDKey = "CKPartialErrors";
inline constexpr std::string_view kCloudErrorDescriptionKey = "CKErrorDescription";
inline constexpr std::string_view kCloudErrorItemIDKey = "ZorvelCloudItemID";
inline constexpr std::string_view kCloudAccountProblemKey = "ZorvelCloudAccountProblem";
// libpq's or the server's own words for an account problem or an answer of the server, without the
// client's preamble.
inline constexpr std::string_view kCloudErrorReasonKey = "ZorvelCloudReason";
// The setting an account problem came of, as the number its container gave that setting in this
// process (CloudContainer::isOfCurrentSetting reads it); never the setting itself.
inline constexpr std::string_view kCloudAccountSettingKey = "ZorvelCloudAccountSetting";

// True on a ChangeTokenExpired error whose token is of a zone removed and made again since.
inline constexpr std::string_view kCloudZoneMadeAnewKey = "ZorvelCloudZoneMadeAnew";

// The SQLSTATE of the server's answer an error comes of (five characters).
inline constexpr std::string_view kCloudServerStateKey = "ZorvelCloudSQLState";

enum class CloudErrorCode : std::int64_t {
  InternalError = 1,           // the server failed in a way the client cannot repair
  PartialFailure = 2,          // some items failed; see the per-item errors
  NetworkUnavailable = 3,      // the server could not be reached
  NetworkFailure = 4,          // the connection broke during the request
  BadContainer = 5,            // not sent by this service; named for callers that test for it
  ServiceUnavailable = 6,      // the server is starting, stopping or full; try later
  NotAuthenticated = 9,        // no account is configured, or the server refused its credentials
  PermissionFailure = 10,      // the account may not use the record database
  UnknownItem = 11,            // the record or subscription does not exist
  InvalidArguments = 12,       // a name, type or value the service does not accept
  ServerRecordChanged = 14,    // the record on the server is not the version the save was based on
  ServerRejectedRequest = 15,  // not sent by this service; named for callers that test for it
  OperationCancelled = 20,     // the operation was cancelled before it ran
  ChangeTokenExpired = 21,     // the change token is too old or from another incarnation of the zone
  ZoneNotFound = 26,           // the record zone does not exist
  LimitExceeded = 27,          // the record is too large
};

// Why the configured account cannot be used (kCloudAccountProblemKey, as its number).
enum class CloudAccountProblem : std::int64_t {
  None = 0,         // not the account's fault: the network, the server's state, a request
  NotConfigured,    // no account is configured (NotAuthenticated)
  Unreadable,       // the setting is no connection string libpq can read (NotAuthenticated)
  UnknownHost,      // the server's name does not resolve (NotAuthenticated)
  UnknownDatabase,  // the server has no database of that name (NotAuthenticated)
  Refused,          // the server refuses the user or its password, or lets it into no database there
                    // (NotAuthenticated)
  NotPermitted,     // the user is no account of the cloud database there, or the database holds
                    // none (PermissionFailure)
  DatabaseRefused,  // the server's access rules refuse the account the database the setting names,
                    // over TLS (NotAuthenticated)
  NoTlsOnServer,    // the server does not offer TLS, which the setting or the server's access rules
                    // need (NotAuthenticated)
  TlsTurnedOff,     // the server refuses the account without TLS, or the setting's channel binding
                    // needs it, and the setting turns it off ("sslmode=disable"; NotAuthenticated)
  NoScramOnServer,  // the server does not check the password with SCRAM and channel binding, which
                    // the setting asks for ("channel_binding=require"): its access lines ask for
                    // the password itself ("password", "md5") or for none ("trust")
                    // (NotAuthenticated)
  LoginDisabled,    // the server knows the account, and took its password, but does not let it log
                    // in (its role has NOLOGIN): the server's administrator must allow it again; the
                    // reason holds the server's own words (NotAuthenticated)
};

// A new error of the domain with the description as localized description and as
// kCloudErrorDescriptionKey, plus the extra user-info entries.
ErrorPtr makeCloudError(CloudErrorCode code, std::string description, ValueDictionary extra = {});

struct CloudItemError {
  Value itemID;
  ErrorPtr error;
};

// A partial failure holding the item errors (each gets its item ID under kCloudErrorItemIDKey).
ErrorPtr makeCloudPartialFailure(const std::vector<CloudItemError>& itemErrors, std::string description);

// The item errors of a partial failure, in the order they were made; empty for other errors.
std::vector<CloudItemError> cloudPartialErrors(const Error& error);

// The text key under which an item's error is filed in the partial-failure dictionary.
std::string cloudItemKey(const Value& itemID);

bool isCloudError(const Error& error, CloudErrorCode code);

// The account problem the error names; None for any other error (other domains too).
CloudAccountProblem cloudAccountProblem(const Error& error);

// Whether the error is a ChangeTokenExpired whose token is of an earlier incarnation of the zone:
// the zone was removed and made again since, and holds only what was sent to it since then.
bool isCloudZoneMadeAnew(const Error& error);

// The SQLSTATE of the server's answer the error comes of; empty for an error of the client's own,
// of the network, or of another domain.
std::string cloudServerState(const Error& error);

// Whether the server cancelled the request before it was done (a statement time limit set for the
// account, or its administrator cancelling it).
bool isCloudRequestCancelled(const Error& error);

// Whether the server refused a user of the service a right that the cloud database's schema gives
// every user, on one of its routines or tables: the schema there needs loading again.
bool isCloudSchemaRightRefused(const Error& error);

}  // namespace platform
