/*
 * Builds a test extension out of three layers: the extension, one connection for each database
 * connection, and one transaction for each read or read-write transaction. Each layer appends a
 * labelled line to a shared Journal for every call the store makes on it. The extension passes its
 * label, journal and options to each connection that newConnection makes, and each connection
 * passes them on to its transactions. A read-write transaction gets a pointer to its connection's
 * count of change hooks, which is reset to zero when that transaction is made. The hooks raise the
 * count, and the main-table flush, the extension flush and the changeset read it, so flush writes
 * and failures happen only after a change was heard. Static drops have no instance, so they write
 * to classJournal.
 */
#pragma once

// A recording extension for the store's tests: its three objects write every call the store makes
// on them, with the arguments, into a journal shared by the test, and their behaviour (persistence,
// dependencies, refusals, writes while flushing, changeset parts) is chosen per instance.

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/runtime/format.h"
#include "platform/system/locks.h"

namespace diztest {

// Lines in the order the calls came, from any thread.
class Journal {
 public:
  // The lock lets calls from any thread add whole lines, and it keeps them in the order the calls
  // took the lock.
  void add(std::string line) {
    platform::MutexLock lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    platform::MutexLock lock(mutex_);
    return lines_;
  }
  // The lines so far, forgetting them.
  std::vector<std::string> take() {
    platform::MutexLock lock(mutex_);
    // Swapping in an empty vector under one lock returns the lines and clears them in a single
    // step, so no line added by another thread between reading and clearing is lost.
    return std::exchange(lines_, {});
  }
  // Only the lines that begin with one of the prefixes.
  std::vector<std::string> takeMatching(const std::vector<std::string>& prefixes) {
    // Every line is drained, so any line that matches no prefix is discarded rather than left for
    // a later take.
    std::vector<std::string> kept;
    for (std::string& line : take())
      for (const std::string& prefix : prefixes)
        if (line.rfind(prefix, 0) == 0) {
          kept.push_back(std::move(line));
          break;
        }
    return kept;
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::string> lines_;
};

// Calls of the class operations, which have no instance to report to.
inline Journal& classJournal() {
  // Built on first use and shared by every test in the process; only take and takeMatching empty
  // it.
  static Journal journal;
  return journal;
}

// Copied into each connection and transaction. By default the extension is persistent, has no
// dependencies, accepts the database, creates and prepares successfully, writes nothing while
// flushing and gives no changeset parts.
struct RecordingOptions {
  bool persistent = true;
  std::set<std::string> dependencies;
  bool supports = true;
  bool create = true;
  bool prepare = true;
  // Writes to the main table while flushing, once the transaction changed rows: how many flush
  // calls of each transaction write (one row each, in collection "flushed"); -1: every call.
  int mainTableWrites = 0;
  // A flush of the extension's own tables that fails (and says so) once the transaction changed rows.
  bool failExtensionFlush = false;
  // getInternalChangeset gives parts ("rows" = hooks heard) and reports disk changes.
  bool changesets = false;
  // Read only when changesets is set.
  bool reportDiskChanges = false;
  // Called by createIfNeeded with the registering transaction.
  std::function<void(DizEvozidizReadWriteTransaction&)> onCreate;
  // Called by handleWillRemoveObjectsForKeys with the transaction and the hook's arguments.
  std::function<void(DizEvozidizReadWriteTransaction&, const std::vector<std::string>& keys,
                     const std::string& collection)>
      onWillRemoveKeys;
};

class RecordingExtension;

// A nil value prints as "nil", so an absent field still gives a readable line.
inline std::string describe(const platform::Value& value) { return value.isNil() ? "nil" : value.description(); }
// A null key prints "null"; otherwise collection and key are joined by a slash, as in "rows/k1".
inline std::string describe(const DizCollectionKeyPtr& ck) { return ck ? ck->collection() + "/" + ck->key() : "null"; }
inline std::string describe(const std::vector<std::string>& keys) {
  std::string out = "[";
  // A comma goes before every element but the first, with no spaces: {"a","b"} gives "[a,b]" and
  // an empty list gives "[]".
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]";
}
inline std::string describe(const std::vector<std::int64_t>& rowids) {
  std::string out = "[";
  // Row ids print the same way: {3,7} gives "[3,7]".
  for (std::size_t i = 0; i < rowids.size(); ++i) out += (i ? "," : "") + std::to_string(rowids[i]);
  return out + "]";
}

class RecordingExtensionTransaction final : public DizEvozidizExtensionTransaction {
  DIZ_EXTENSION_CLASS(RecordingExtensionTransaction, DizEvozidizExtensionTransaction)

 public:
  // heard is null for read transactions, so every use below checks it before reading or raising
  // it.
  RecordingExtensionTransaction(DizEvozidizExtensionConnectionPtr connection, DizEvozidizReadTransaction* transaction,
                                std::string label, std::shared_ptr<Journal> journal, RecordingOptions options,
                                int* heard)
      : DizEvozidizExtensionTransaction(std::move(connection), transaction),
        label_(std::move(label)),
        journal_(std::move(journal)),
        options_(std::move(options)),
        heard_(heard) {}

  bool createIfNeeded() override {
    note("createIfNeeded");
    // The callback runs before the result is returned, even when options.create is false, with the
    // store's read-write transaction dereferenced.
    if (options_.onCreate) options_.onCreate(*databaseReadWriteTransaction());
    return options_.create;
  }
  bool prepareIfNeeded() override {
    note("prepareIfNeeded");
    return options_.prepare;
  }
  bool flushPendingChangesToMainDatabaseTable() override {
    // Writes only once a hook was heard in this transaction. With mainTableWrites 2, the first and
    // second calls write and the third does not. With -1 every call writes, and with a null or
    // zero count none do. For example, a count of 1 with flushes_ at 1 and a limit of 2 writes.
    const bool write = heard_ && *heard_ > 0 && (options_.mainTableWrites < 0 || flushes_ < options_.mainTableWrites);
    note(std::string("flushMain ") + (write ? "yes" : "no"));
    if (!write) return false;
    ++flushes_;
    // The key is the label plus the running count, so label "A" writes "A1" and then "A2" in
    // collection "flushed", which keeps each write a distinct row.
    databaseReadWriteTransaction()->setObject(platform::Value("flushed"), label_ + std::to_string(flushes_), "flushed");
    return true;
  }
  void flushPendingChangesToExtensionTables() override {
    note("flushExtension");
    // The failure is reported through noteFailedWrite and only once the transaction changed rows,
    // so an untouched transaction flushes without complaint.
    if (options_.failExtensionFlush && heard_ && *heard_ > 0)
      databaseReadWriteTransaction()->noteFailedWrite("recordingFlush", "the extension's table is full");
  }
  void didCommitTransaction() override { note("didCommit"); }
  void didRollbackTransaction() override { note("didRollback"); }

  void handleWillInsertObject(const platform::Value& o, const DizCollectionKeyPtr& ck,
                              const platform::Value& m) override {
    // The "will" hooks only note the call and leave the count alone, so only completed changes
    // raise it.
    note("willInsert " + describe(ck) + " " + describe(o) + " " + describe(m));
  }
  void handleInsertObject(const platform::Value& o, const DizCollectionKeyPtr& ck, const platform::Value& m,
                          std::int64_t rowid) override {
    // Counted before noting, so the count already includes this change.
    heard();
    note("insert " + describe(ck) + " " + describe(o) + " " + describe(m) + " " + std::to_string(rowid));
  }
  void handleWillUpdateObject(const platform::Value& o, const DizCollectionKeyPtr& ck, const platform::Value& m,
                              std::int64_t rowid) override {
    note("willUpdate " + describe(ck) + " " + describe(o) + " " + describe(m) + " " + std::to_string(rowid));
  }
  void handleUpdateObject(const platform::Value& o, const DizCollectionKeyPtr& ck, const platform::Value& m,
                          std::int64_t rowid) override {
    heard();
    note("update " + describe(ck) + " " + describe(o) + " " + describe(m) + " " + std::to_string(rowid));
  }
  void handleWillReplaceObject(const platform::Value& o, const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    note("willReplaceObject " + describe(ck) + " " + describe(o) + " " + std::to_string(rowid));
  }
  void handleReplaceObject(const platform::Value& o, const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("replaceObject " + describe(ck) + " " + describe(o) + " " + std::to_string(rowid));
  }
  void handleWillReplaceMetadata(const platform::Value& m, const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    note("willReplaceMetadata " + describe(ck) + " " + describe(m) + " " + std::to_string(rowid));
  }
  void handleReplaceMetadata(const platform::Value& m, const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("replaceMetadata " + describe(ck) + " " + describe(m) + " " + std::to_string(rowid));
  }
  void handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("touchObject " + describe(ck) + " " + std::to_string(rowid));
  }
  void handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("touchMetadata " + describe(ck) + " " + std::to_string(rowid));
  }
  void handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("touchRow " + describe(ck) + " " + std::to_string(rowid));
  }
  void handleWillRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    note("willRemove " + describe(ck) + " " + std::to_string(rowid));
  }
  void handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) override {
    heard();
    note("remove " + describe(ck) + " " + std::to_string(rowid));
  }
  void handleWillRemoveObjectsForKeys(const std::vector<std::string>& keys, const std::string& collection,
                                      const std::vector<std::int64_t>& rowids) override {
    note("willRemoveKeys " + collection + " " + describe(keys) + " " + describe(rowids));
    // Lets a test act inside the same transaction after the removal is announced, with the keys
    // and collection the store passed.
    if (options_.onWillRemoveKeys) options_.onWillRemoveKeys(*databaseReadWriteTransaction(), keys, collection);
  }
  void handleRemoveObjectsForKeys(const std::vector<std::string>& keys, const std::string& collection,
                                  const std::vector<std::int64_t>& rowids) override {
    // One bulk removal raises the count by one, whatever the number of keys.
    heard();
    note("removeKeys " + collection + " " + describe(keys) + " " + describe(rowids));
  }
  void handleWillRemoveAllObjectsInAllCollections() override { note("willRemoveAll"); }
  void handleRemoveAllObjectsInAllCollections() override {
    heard();
    note("removeAll");
  }

 private:
  // Each line starts with the label and a space, for example "A didCommit".
  void note(const std::string& what) { journal_->add(label_ + " " + what); }
  void heard() {
    if (heard_) ++*heard_;
  }

  std::string label_;
  std::shared_ptr<Journal> journal_;
  RecordingOptions options_;
  int* heard_;  // the extension connection's count of change hooks in this transaction
  // Counts this transaction's main-table writes; it starts at zero because each transaction object
  // is new.
  int flushes_ = 0;
};

class RecordingExtensionConnection final : public DizEvozidizExtensionConnection {
  DIZ_EXTENSION_CLASS(RecordingExtensionConnection, DizEvozidizExtensionConnection)

 public:
  RecordingExtensionConnection(DizEvozidizExtensionPtr extension, DizEvozidizConnection* connection, std::string label,
                               std::shared_ptr<Journal> journal, RecordingOptions options)
      : DizEvozidizExtensionConnection(std::move(extension), connection),
        label_(std::move(label)),
        journal_(std::move(journal)),
        options_(std::move(options)) {}

  DizEvozidizExtensionTransactionPtr newReadTransaction(DizEvozidizReadTransaction& transaction) override {
    journal_->add(label_ + " newReadTransaction");
    // The null counter makes a read transaction's hooks count nothing and its flushes write
    // nothing.
    return platform::make<RecordingExtensionTransaction>(self(), &transaction, label_, journal_, options_, nullptr);
  }
  DizEvozidizExtensionTransactionPtr newReadWriteTransaction(DizEvozidizReadWriteTransaction& transaction) override {
    journal_->add(label_ + " newReadWriteTransaction");
    // The count is reset for each read-write transaction and handed to it by address, so it holds
    // only the hooks of the latest read-write transaction on this connection.
    heard_ = 0;
    return platform::make<RecordingExtensionTransaction>(self(), &transaction, label_, journal_, options_, &heard_);
  }
  void _flushMemoryWithFlags(unsigned flags) override {
    journal_->add(label_ + " flushMemory " + std::to_string(flags) + " on " + databaseConnection()->name());
  }
  void getInternalChangeset(platform::Value& internal, platform::Value& external, bool& hasDiskChanges) override {
    // The base class fills the three outputs first, so with changesets off the extension reports
    // whatever the base gives.
    DizEvozidizExtensionConnection::getInternalChangeset(internal, external, hasDiskChanges);
    if (!options_.changesets) return;
    // After two inserts the internal part is {"heard": 2}, and the external part carries the
    // label.
    internal = platform::Value::dictionary({{"heard", platform::Value(heard_)}});
    external = platform::Value::dictionary({{"label", platform::Value(label_)}});
    hasDiskChanges = options_.reportDiskChanges;
  }
  void processChangeset(const platform::Value& part) override {
    // The line shows "heard=nil" when the part has no such field.
    journal_->add(label_ + " connection processChangeset heard=" + describe(part["heard"]) + " on " +
                  databaseConnection()->name());
  }

 private:
  std::shared_ptr<RecordingExtensionConnection> self() {
    // The result is cast to the derived type because shared_from_this yields the base type, and
    // make needs this connection as a shared pointer.
    return std::static_pointer_cast<RecordingExtensionConnection>(shared_from_this());
  }
  std::string label_;
  std::shared_ptr<Journal> journal_;
  RecordingOptions options_;
  int heard_ = 0;
};

class RecordingExtension : public DizEvozidizExtension {
  DIZ_EXTENSION_CLASS(RecordingExtension, DizEvozidizExtension)

 public:
  // The constructor is protected, so instances come only through this factory as shared pointers,
  // which shared_from_this depends on.
  static std::shared_ptr<RecordingExtension> make(std::string label, std::shared_ptr<Journal> journal,
                                                  RecordingOptions options = {}) {
    return platform::make<RecordingExtension>(std::move(label), std::move(journal), std::move(options));
  }

  static void dropTablesForRegisteredName(const std::string& name, DizEvozidizReadWriteTransaction&,
                                          bool wasPersistent) {
    // Writes, for example, "RecordingExtension drop name persistent" to the class journal, since
    // no instance exists to hold a journal.
    classJournal().add("RecordingExtension drop " + name + (wasPersistent ? " persistent" : " memory"));
  }

  bool supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registered) override {
    std::string names;
    // Names are joined with commas in the map's iteration order, for example "supports [a,b]", and
    // "[]" when none are registered.
    for (const auto& [name, extension] : registered) names += (names.empty() ? "" : ",") + name;
    journal_->add(label_ + " supports [" + names + "]");
    // Returning false makes the extension decline the database; the call is journalled either way.
    return options_.supports;
  }
  void didRegisterExtension() override { journal_->add(label_ + " didRegister as " + registeredName()); }
  std::set<std::string> dependencies() const override { return options_.dependencies; }
  bool isPersistent() const override { return options_.persistent; }
  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override {
    journal_->add(label_ + " newConnection on " + connection.name());
    // Stored as a raw pointer set on the connection queue, so tests should read it only after that
    // work has finished.
    lastConnection = &connection;
    return platform::make<RecordingExtensionConnection>(
        std::static_pointer_cast<DizEvozidizExtension>(shared_from_this()), &connection, label_, journal_, options_);
  }
  void processChangeset(const platform::Value& part) override {
    journal_->add(label_ + " processChangeset heard=" + describe(part["heard"]));
  }

  const std::string& label() const { return label_; }
  // The database connection of the latest newConnection (connection queue; read it after the fact).
  DizEvozidizConnection* lastConnection = nullptr;

 protected:
  // Protected so the renamed subclass can construct through it while callers must use make.
  RecordingExtension(std::string label, std::shared_ptr<Journal> journal, RecordingOptions options)
      : label_(std::move(label)), journal_(std::move(journal)), options_(std::move(options)) {}

  std::string label_;
  std::shared_ptr<Journal> journal_;
  RecordingOptions options_;
};

// A second class, for a name registered again by another class; it lists an earlier class name.
class RenamedRecordingExtension final : public RecordingExtension {
  DIZ_EXTENSION_CLASS(RenamedRecordingExtension, RecordingExtension)

 public:
  static std::shared_ptr<RenamedRecordingExtension> make(std::string label, std::shared_ptr<Journal> journal,
                                                         RecordingOptions options = {}) {
    return platform::make<RenamedRecordingExtension>(std::move(label), std::move(journal), std::move(options));
  }
  static void dropTablesForRegisteredName(const std::string& name, DizEvozidizReadWriteTransaction&,
                                          bool wasPersistent) {
    // Hides the base's static drop so the journal names which class dropped the tables.
    classJournal().add("RenamedRecordingExtension drop " + name + (wasPersistent ? " persistent" : " memory"));
  }
  // Lists the one earlier class name this class answers for.
  static std::vector<std::string> previousClassNames() { return {"OldRecordingExtensionName"}; }

 private:
  RenamedRecordingExtension(std::string label, std::shared_ptr<Journal> journal, RecordingOptions options)
      : RecordingExtension(std::move(label), std::move(journal), std::move(options)) {}
};

// An extension that overrides nothing.
class BareExtension final : public DizEvozidizExtension {
  DIZ_EXTENSION_CLASS(BareExtension, DizEvozidizExtension)

 public:
  // Only default construction; every extension call goes to the base class behaviour.
  BareExtension() = default;
};

}  // namespace diztest
