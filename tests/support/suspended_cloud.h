#pragma once

// The cloud sync extension as the store's tests and benchmarks use it without a network: it
// follows only the "Events" collection and is suspended, so that it queues every change and
// uploads nothing. Header-only (benchmarks include it as "tests/support/suspended_cloud.h"); the
// includer links the cloud sync extension.
//
// Failure: the extension may be null when make() refuses the arguments; callers check.
// Threads: made on any thread; what it runs is the extension's business (DizEvozidizCloudKit.h).

#include <string>
#include <utility>

#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.h"

namespace zorvel::test {

// The extension with the record handler and the merge block (none by default), version tag "1";
// it reports no operation error, as a suspended extension runs no operation.
inline DizEvozidizCloudKitPtr suspendedEventsCloud(DizEvozidizCloudKitRecordHandler::Ptr handler,
                                                   DizEvozidizCloudKit::MergeBlock merge = {}) {
  DizEvozidizCloudKitOptions options;
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"Events"});
  auto cloud = DizEvozidizCloudKit::make(
      std::move(handler), std::move(merge), [](const DZCKDatabaseIdentifier&, const platform::ErrorPtr&) {}, {},
      std::string("1"), platform::Value(), options);
  if (cloud) cloud->suspend();
  return cloud;
}

}  // namespace zorvel::test
