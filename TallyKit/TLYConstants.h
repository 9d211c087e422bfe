#pragma once

// The analytics kit's fixed identity: its bundle identifier, versions, label prefix (queue,
// activity, timer and session names), the name of the kits' shared data folder, and the
// identification it sends with every upload.
//
// Threads: constants.

#include <string_view>

#include "sdkhost/HBRConstants.h"

// The kit's own reverse-domain bundle identifier, answered to the SDK host.
inline constexpr std::string_view kTLYBundleIdentifier = "org.zorvel.sdk.tally";
inline constexpr std::string_view kTLYKitDisplayVersion = "1.3.6";
inline constexpr std::string_view kTLYKitBuildVersion = "29";
// Begins the names of the kit's queue, activities, timers and sessions.
inline constexpr std::string_view kTLYLabelPrefix = "org.zorvel.sdk.tally";
// The folder under the user's caches that the crash kit and the analytics kit share: the SDK
// maker's reverse domain, as the installation-identifier key uses it.
inline constexpr std::string_view kTLYDataFolderName = kHBRMakerReverseDomain;
// "generator" of the session metadata and "User-Agent" of uploads.
inline constexpr std::string_view kTLYGenerator = "Tally Mac SDK/1.3.6";
inline constexpr std::string_view kTLYClientType = "Tally Mac SDK";
// The MIME type of a packaged event log.
inline constexpr std::string_view kTLYEventsMimeType = "application/vnd.blackbox.mac.events";
