#pragma once

// The analytics kit's fixed identity: its bundle identifier, versions, label prefix (queue,
// activity, timer and session names), the name of the kits' shared data folder, and the
// identification it sends with every upload.
//
// The kit's files hold the user's installation identifier and what the application records: they
// are created readable by the user alone, and read only when they are regular files of at most
// kTLYFileReadLimit bytes, never through a link (platform/services/private_files.h).
//
// Threads: constants.

#include <cstdint>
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
// The mode of the kit's files, whatever the umask.
inline constexpr unsigned kTLYFileMode = 0600;
// The most the kit reads of one of its own files: event logs rotate at a few kilobytes and a
// package holds one compressed log, so anything larger is no file the kit wrote.
inline constexpr std::uint64_t kTLYFileReadLimit = 32 * 1024 * 1024;
