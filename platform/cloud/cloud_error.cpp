/*
 * Builds and reads errors of the cloud domain. makeCloudError puts the description into the user
 * info under two keys. makeCloudPartialFailure files a rebuilt error for each failed item in a
 * dictionary keyed by cloudItemKey, and cloudPartialErrors unpacks that dictionary again. The
 * other readers check the domain, and some also the code, before reading a user-info entry, so an
 * error of another domain that carries the same keys never matches.
 */
#include "platform/cloud/cloud_error.h"

#include "platform/cloud/cloud_record.h"
#include "platform/runtime/format.h"

namespace platform {

ErrorPtr makeCloudError(CloudErrorCode code, std::string description, ValueDictionary extra) {
  // The caller's extra entries come first, so any description key they carry is overwritten by the
  // two sets that follow.
  ValueDictionary info = std::move(extra);
  info.set(std::string(kLocalizedDescriptionKey), Value(description));
  // The description is moved only in this second set, after the first has read it; swapping the
  // two would store a moved-from string.
  info.set(std::string(kCloudErrorDescriptionKey), Value(std::move(description)));
  return Error::make(std::string(kCloudErrorDomain), static_cast<std::int64_t>(code), Value(std::move(info)));
}

std::string cloudItemKey(const Value& itemID) {
  // A record ID becomes zone, owner and record name: zone "Z", owner "o" and record "r" give
  // "record/Z/o/r". Any other ID, such as a zone name or subscription ID, is keyed by its
  // description, so two items that print alike share one key.
  if (auto id = itemID.as<CloudRecordID>())
    return "record/" + id->zoneID().zoneName + "/" + id->zoneID().ownerName + "/" + id->recordName();
  return "item/" + itemID.description();
}

ErrorPtr makeCloudPartialFailure(const std::vector<CloudItemError>& itemErrors, std::string description) {
  ValueDictionary byItem;
  for (const CloudItemError& item : itemErrors) {
    // Entries without an error are skipped, yet the count in the description below still includes
    // them.
    if (!item.error) continue;
    // Errors are immutable, so the item's error is rebuilt with the same domain and code, and its
    // user info gains the item ID.
    ValueDictionary info = item.error->userInfo().asDictionary();
    info.set(std::string(kCloudErrorItemIDKey), item.itemID);
    // When two items map to the same key, the later one replaces the earlier.
    byItem.set(cloudItemKey(item.itemID),
               Value(Error::make(item.error->domain(), item.error->code(), Value(std::move(info)))));
  }
  ValueDictionary extra;
  extra.set(std::string(kCloudPartialErrorsByItemIDKey), Value(std::move(byItem)));
  // For example, three items give "<description> (3 item(s) failed)".
  return makeCloudError(CloudErrorCode::PartialFailure,
                        format("%s (%zu item(s) failed)", description, itemErrors.size()), std::move(extra));
}

std::vector<CloudItemError> cloudPartialErrors(const Error& error) {
  std::vector<CloudItemError> out;
  if (!isCloudError(error, CloudErrorCode::PartialFailure)) return out;
  const Value& byItem = error.userInfo()[kCloudPartialErrorsByItemIDKey];
  if (!byItem.isDictionary()) return out;
  for (const auto& [key, value] : byItem.asDictionary()) {
    auto itemError = value.as<Error>();
    if (!itemError) continue;
    // The item ID is read from the item's own error, where makeCloudPartialFailure stored it, not
    // from the dictionary key.
    out.push_back({itemError->userInfo()[kCloudErrorItemIDKey], itemError});
  }
  return out;
}

bool isCloudError(const Error& error, CloudErrorCode code) {
  return error.domain() == kCloudErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

CloudAccountProblem cloudAccountProblem(const Error& error) {
  if (error.domain() != kCloudErrorDomain) return CloudAccountProblem::None;
  const Value& problem = error.userInfo()[kCloudAccountProblemKey];
  if (!problem.isInteger()) return CloudAccountProblem::None;
  const std::int64_t value = problem.asInt64();
  // Only numbers from 1 to LoginDisabled name a problem; 0, a negative number or one past the last
  // enumerator read as None.
  if (value <= 0 || value > static_cast<std::int64_t>(CloudAccountProblem::LoginDisabled))
    return CloudAccountProblem::None;
  return static_cast<CloudAccountProblem>(value);
}

bool isCloudZoneMadeAnew(const Error& error) {
  if (!isCloudError(error, CloudErrorCode::ChangeTokenExpired)) return false;
  const Value& madeAnew = error.userInfo()[kCloudZoneMadeAnewKey];
  // An absent entry, or one that is not a bool, reads as false.
  return madeAnew.isBool() && madeAnew.asBool();
}

std::string cloudServerState(const Error& error) {
  if (error.domain() != kCloudErrorDomain) return {};
  const Value& state = error.userInfo()[kCloudServerStateKey];
  return state.isString() ? state.asString() : std::string();
}

bool isCloudRequestCancelled(const Error& error) {
  return isCloudError(error, CloudErrorCode::ServiceUnavailable) && cloudServerState(error) == "57014";
}

bool isCloudSchemaRightRefused(const Error& error) {
  // A PermissionFailure that names an account problem, such as NotPermitted, is left out even when
  // its state matches.
  return isCloudError(error, CloudErrorCode::PermissionFailure) && cloudServerState(error) == "42501" &&
         cloudAccountProblem(error) == CloudAccountProblem::None;
}

}  // namespace platform
