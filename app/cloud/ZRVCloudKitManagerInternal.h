#pragma once

#ifndef ZORVEL_INTERNAL_app_cloud
#error "app/cloud/ZRVCloudKitManagerInternal.h is internal to the cloud manager"
#endif

// What the cloud manager's source files share: the "CloudKit" log and the link between an
// extension made by ZRVCloudKitManager::extension() and the manager made for it later.
// Any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/ZRVLogManager.h"
#include "platform/runtime/error.h"

class DizEvozidizCloudKit;
class ZRVCloudKitManager;

namespace zrv_detail {

inline constexpr std::string_view kCloudKitManagerClassName = "ZRVCloudKitManager";

template <class... Args>
void cloudKitLog(ZRVLogType type, std::string_view format, const Args&... args) {
  ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->cloudKit_log();
  if (log && log->isEnabled(type)) log->log(type, format, args...);
}

inline std::string describeError(const platform::ErrorPtr& error) {
  return error ? error->description() : std::string("(null)");
}

// "1 event is" or "<count> events are", for the log's lines about events sent again.
inline std::string eventsAre(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " event is" : " events are");
}

// Ties the manager to the extension's closures; false when the extension was not made by
// ZRVCloudKitManager::extension().
bool attachManagerToExtension(const DizEvozidizCloudKit& extension, const std::weak_ptr<ZRVCloudKitManager>& manager);

}  // namespace zrv_detail
