#pragma once

// Checks that the store's index extensions (secondary index, R-tree index) share: the keys a query
// finds through the extension's transaction, and the connection's query-cache settings.
//
// Failure: through gtest expectations, in the calling test.
// Threads: the test's thread; the settings check sets them from a thread of its own and joins it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Utilities/DizEvozidizQuery.h"

namespace zorvel::test {

// The keys the query matches in the extension registered as `name`, read on `connection`.
template <class IndexTransaction>
std::set<std::string> keysMatchingInIndex(const DizEvozidizConnection::Ptr& connection, const std::string& name,
                                          const DizEvozidizQueryPtr& query) {
  std::set<std::string> keys;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto index = std::dynamic_pointer_cast<IndexTransaction>(t.ext(name));
    ASSERT_TRUE(index) << "no extension " << name;
    EXPECT_TRUE(index->enumerateKeysMatchingQuery(
        query, [&](const std::string&, const std::string& k, bool&) { keys.insert(k); }));
  });
  return keys;
}

// The query cache is on with a limit of 10 at first; settings made on another thread are what the
// getters then answer (they wait behind the queued setters); the cache can be turned off and on
// again with its limit kept, and queries answer alike either way. `putA` stores one row, key "a",
// that the index keeps; `keysMatchingAll` lists the keys a query matching all rows finds.
template <class ExtensionConnection>
void expectQueryCacheSettingsWorkFromAnyThread(const std::shared_ptr<ExtensionConnection>& ext,
                                               const std::function<void()>& putA,
                                               const std::function<std::set<std::string>()>& keysMatchingAll) {
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->queryCacheEnabled());
  EXPECT_EQ(ext->queryCacheLimit(), 10u);
  std::thread([&] {
    ext->setQueryCacheLimit(3);
    ext->setQueryCacheEnabled(false);
  }).join();
  EXPECT_EQ(ext->queryCacheLimit(), 3u);  // the getter waits behind the queued setters
  EXPECT_FALSE(ext->queryCacheEnabled());
  putA();
  EXPECT_EQ(keysMatchingAll(), (std::set<std::string>{"a"}));
  ext->setQueryCacheEnabled(true);
  EXPECT_TRUE(ext->queryCacheEnabled());
  EXPECT_EQ(ext->queryCacheLimit(), 3u);
  EXPECT_EQ(keysMatchingAll(), (std::set<std::string>{"a"}));
}

}  // namespace zorvel::test
