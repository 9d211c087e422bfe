/*
 * Lets relationship tests store objects that declare their own edges, and lets them watch what the
 * extension does with those edges. A Node holds a label, a list of EdgeSpec and a replace flag.
 * The extension asks a Node for its edges, and the Node's deletion callback appends a line to one
 * process-wide NotificationJournal and can hand back a replacement Node. nodeClosures flattens a
 * Node into a property-list dictionary and rebuilds it on read, so nodes and their edges come back
 * after a reopen. RelationshipFixture opens dir/store.sqlite for each test and registers the
 * extension unless registerOnOpen is false. storedEdges reads the committed edge table through its
 * own read-only SQLite handle, then names the rows through the connection.
 */
#pragma once

// Shared by the relationship extension's tests: a node object that declares edges and answers
// notifications, a store whose serializers keep such nodes, and a fixture with the extension
// registered as "rel" and helpers that read the edge table as text.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "platform/codecs/property_list.h"
#include "platform/system/locks.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace reltest {

// The short names the relationship tests use (each test file says `using namespace reltest;`).
namespace fs = std::filesystem;
using diztest::LogCapture;
using platform::Value;
using Edge = DizEvozidizRelationshipEdge;
using Strings = std::vector<std::string>;
using Transaction = DizEvozidizRelationshipTransaction;

// One declared edge: to a row ("key" in "collection") or to a file (a non-empty file).
struct EdgeSpec {
  std::string name;
  std::string key;
  std::string collection = "nodes";
  // Passed unchanged to the edge constructors.
  std::uint16_t rules = 0;
  // A non-empty path makes a file edge; dizEvozidizRelationshipEdges then does not use key or
  // collection.
  std::string file = std::string();
};

// Calls of dizEvozidizRelationshipEdgeDeleted, as "label:reason:edge name", in order.
class NotificationJournal {
 public:
  // A function-local static, so every test in the process shares one journal; take() both reads it
  // and empties it.
  static NotificationJournal& shared() {
    static NotificationJournal journal;
    return journal;
  }
  void add(std::string line) {
    platform::MutexLock lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    platform::MutexLock lock(mutex_);
    // Swaps the lines out under the lock, so a line added at the same time lands either in this
    // batch or in the next take, and is never lost.
    return std::exchange(lines_, {});
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::string> lines_;
};

class Node : public platform::Object, public DizEvozidizRelationshipNode {
  ZORVEL_CLASS(Node, platform::Object)

 public:
  // The constructor is protected, so nodes come only from here or from fromValue.
  static std::shared_ptr<Node> make(std::string label, std::vector<EdgeSpec> edges, bool replaceOnNotify = false) {
    auto node = platform::make<Node>();
    node->label_ = std::move(label);
    node->edges_ = std::move(edges);
    node->replaceOnNotify_ = replaceOnNotify;
    return node;
  }
  const std::string& label() const { return label_; }
  const std::vector<EdgeSpec>& edges() const { return edges_; }
  bool replaceOnNotify() const { return replaceOnNotify_; }

  // Builds new edge objects from edges_ on each call. A spec with an empty file becomes an edge to
  // key in collection; any other spec becomes an edge to the file.
  std::vector<DizEvozidizRelationshipEdgePtr> dizEvozidizRelationshipEdges() const override {
    std::vector<DizEvozidizRelationshipEdgePtr> out;
    for (const EdgeSpec& e : edges_)
      out.push_back(e.file.empty() ? Edge::edgeWithName(e.name, e.key, e.collection, e.rules)
                                   : Edge::edgeWithNameToFile(e.name, e.file, e.rules));
    return out;
  }
  // Every call is journaled before the replace check. Without replaceOnNotify it returns nil. With
  // it, node "a" notified for reason 2 returns a new node "a+notified2" with the same edges but
  // with replace off, so notifying that replacement is journaled and returns nil.
  Value dizEvozidizRelationshipEdgeDeleted(const DizEvozidizRelationshipEdgePtr& edge, int reason) const override {
    NotificationJournal::shared().add(label_ + ":" + std::to_string(reason) + ":" + edge->name());
    if (!replaceOnNotify_) return {};
    return Value(make(label_ + "+notified" + std::to_string(reason), edges_, false));
  }

  // Every field becomes a property-list type, and rules is widened to int.
  Value toValue() const {
    platform::ValueArray edges;
    for (const EdgeSpec& e : edges_)
      edges.push_back(Value::dictionary({{"name", Value(e.name)},
                                         {"key", Value(e.key)},
                                         {"collection", Value(e.collection)},
                                         {"rules", Value(static_cast<int>(e.rules))},
                                         {"file", Value(e.file)}}));
    return Value::dictionary(
        {{"node", Value(label_)}, {"edges", Value(std::move(edges))}, {"replace", Value(replaceOnNotify_)}});
  }
  static Value fromValue(const Value& v) {
    // Anything that is not a dictionary with a string "node" is returned as it is, so plain values
    // stored through nodeClosures come back unchanged.
    if (!v.isDictionary() || !v["node"].isString()) return v;
    std::vector<EdgeSpec> edges;
    for (const Value& e : v["edges"].asArray())
      edges.push_back(EdgeSpec{e["name"].asString(), e["key"].asString(), e["collection"].asString(),
                               static_cast<std::uint16_t>(e["rules"].asInt64()), e["file"].asString()});
    return Value(make(v["node"].asString(), std::move(edges), v["replace"].asBool()));
  }

 protected:
  Node() = default;

 private:
  std::string label_;
  std::vector<EdgeSpec> edges_;
  bool replaceOnNotify_ = false;
};

// Nodes and plain values, as binary property lists.
inline DizEvozidizClosures nodeClosures() {
  DizEvozidizClosures closures;
  // Collection and key are ignored. A Node is first flattened by toValue, and a failed encoding
  // stores empty bytes.
  closures.objectSerializer = [](const std::string&, const std::string&, const Value& value) {
    const Value plain = value.as<Node>() ? value.as<Node>()->toValue() : value;
    return platform::dataWithPropertyList(plain, platform::PropertyListFormat::Binary).value_or(platform::Bytes());
  };
  closures.objectDeserializer = [](const std::string&, const std::string&, std::span<const std::uint8_t> bytes) {
    // Empty bytes, which a failed encoding writes, read back as nil.
    if (bytes.empty()) return Value();
    return Node::fromValue(platform::propertyListWithData(platform::Bytes(bytes.begin(), bytes.end())));
  };
  return closures;
}

// Renders a stored object as text for comparisons: a Node as its label, nil as "nil", anything
// else by its description.
inline std::string labelOf(const Value& v) {
  if (auto node = v.as<Node>()) return node->label();
  return v.isNil() ? "nil" : v.description();
}

// A store in a temporary folder with the relationship extension registered as "rel".
class RelationshipFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The connection and the extension are released before the database is closed. The main queue
    // is drained while dir, which is destroyed after TearDown, still exists.
    connection.reset();
    relationship.reset();
    if (database) zorvel::test::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }

  void open(std::optional<DizEvozidizRelationshipOptions> options = std::nullopt, std::string tag = "") {
    database = DizEvozidiz::create(path, nodeClosures());
    // A failed ASSERT here returns only from open, not from the test that called it.
    ASSERT_TRUE(database);
    connection = database->newConnection();
    // With registerOnOpen false the store opens bare, and a test can call registerExtension itself
    // with the options it chooses.
    if (registerOnOpen) registerExtension(std::move(options), std::move(tag));
  }
  void registerExtension(std::optional<DizEvozidizRelationshipOptions> options = std::nullopt, std::string tag = "") {
    relationship = DizEvozidizRelationship::make(tag, std::move(options));
    ASSERT_TRUE(database->registerExtension(relationship, "rel", connection));
  }
  void reopen(std::optional<DizEvozidizRelationshipOptions> options = std::nullopt, std::string tag = "") {
    // Same release order as TearDown. The file at path is kept, so rows and the edge table carry
    // over into the new store.
    connection.reset();
    relationship.reset();
    zorvel::test::closeDatabase(database);
    open(std::move(options), std::move(tag));
  }

  static DizEvozidizRelationshipTransaction::Ptr rel(DizEvozidizReadTransaction& t) {
    // Null when "rel" is not registered or its transaction is not a relationship transaction.
    return std::dynamic_pointer_cast<DizEvozidizRelationshipTransaction>(t.ext("rel"));
  }
  bool write(const std::function<void(DizEvozidizReadWriteTransaction&)>& block) {
    return connection->readWriteWithBlock(block);
  }
  void putNode(const std::string& key, std::vector<EdgeSpec> edges, const std::string& collection = "nodes",
               bool replaceOnNotify = false) {
    // The node's label is its own key, and each call commits in its own read-write transaction.
    EXPECT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(Value(Node::make(key, std::move(edges), replaceOnNotify)), key, collection);
    }));
  }
  bool exists(const std::string& key, const std::string& collection = "nodes") {
    bool found = false;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) { found = t.hasObjectForKey(key, collection); });
    return found;
  }
  // Which of the keys still exist, in the order given.
  std::vector<std::string> surviving(const std::vector<std::string>& keys, const std::string& collection = "nodes") {
    std::vector<std::string> out;
    // One read transaction per key.
    for (const auto& k : keys)
      if (exists(k, collection)) out.push_back(k);
    return out;
  }
  // The edge table as sorted lines "name src->dst rules [manual]", rows named "collection/key",
  // files by path, rows that no longer exist as "#rowid".
  std::vector<std::string> storedEdges() {
    // The table as committed, read through a handle of its own; row names through the store.
    struct Row {
      std::string name;
      std::int64_t src = 0;
      std::optional<std::int64_t> dstRow;
      platform::Bytes dstFile;
      int rules = 0;
      bool manual = false;
    };
    std::vector<Row> rows;
    sqlite3* raw = nullptr;
    // A separate read-only handle sees only committed data. The busy timeout lets it wait up to 10
    // seconds for a writer's lock instead of failing at once.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT name, src, dst, rules, manual FROM \"relationship_rel\";", -1, &s, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(raw);
    } else {
      while (sqlite3_step(s) == SQLITE_ROW) {
        Row row;
        // The name column is read as non-null text.
        row.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        row.src = sqlite3_column_int64(s, 1);
        // An integer destination is a rowid; anything else is taken as a blob holding an encoded
        // file URL.
        if (sqlite3_column_type(s, 2) == SQLITE_INTEGER) {
          row.dstRow = sqlite3_column_int64(s, 2);
        } else {
          const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
          row.dstFile.assign(b, b + sqlite3_column_bytes(s, 2));
        }
        row.rules = sqlite3_column_int(s, 3);
        row.manual = sqlite3_column_int(s, 4) != 0;
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(raw);

    std::vector<std::string> lines;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto rowName = [&](std::int64_t rowid) {
        // A rowid the store no longer maps prints as "#" followed by the number, e.g. "#17".
        auto ck = t.collectionKeyForRowid(rowid);
        return ck ? ck->collection() + "/" + ck->key() : "#" + std::to_string(rowid);
      };
      for (const Row& row : rows) {
        std::string line = row.name + " " + rowName(row.src) + "->";
        if (row.dstRow) {
          line += rowName(*row.dstRow);
        } else {
          // The deserializer takes an edge argument, and a file edge named "x" is passed for it. A
          // file row then reads like "backup nodes/a->file:<path> 2 manual".
          auto edge = Edge::edgeWithNameToFile("x", "/", 0);
          line += "file:" + DizEvozidizRelationshipOptions::defaultFileURLDeserializer()(*edge, row.dstFile).string();
        }
        line += " " + std::to_string(row.rules);
        if (row.manual) line += " manual";
        lines.push_back(line);
      }
    });
    // Sorted so that comparisons do not depend on table order.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Waits until the file deletions queued so far have run.
  void drainFileQueue() {
    // An empty sync block returns only after everything queued earlier on fileManagerQueue has
    // run.
    relationship->fileManagerQueue()->sync([] {});
  }
  std::string makeFile(const std::string& name) {
    const std::string file = (dir / name).string();
    // The file holds its own name as contents; the full path is returned for use as
    // EdgeSpec::file.
    std::ofstream(file) << name;
    return file;
  }

  // Declared before path, whose initializer uses it.
  zorvel::test::TempDir dir;
  std::string path = (dir / "store.sqlite").string();
  // Read by open, so a change affects only the next open or reopen.
  bool registerOnOpen = true;
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  DizEvozidizRelationshipPtr relationship;
};

}  // namespace reltest
