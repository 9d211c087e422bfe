// The extension base classes: what happens when a subclass overrides nothing, the registry of class
// operations, and the typed per-extension values.

#include "DizEvozidiz/DizEvozidizExtension.h"

#include <unordered_map>
#include <utility>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizMemoryTable.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

using platform::Bytes;
using platform::Value;

// ---------------------------------------------------------------------------------------------
// Class operations

namespace {

// Maps each extension class to the operations recorded for it, keyed by the address of its
// platform::Class. Recording the same class again replaces its entry, so each class has at most
// one.
struct ClassOperationsTable {
  platform::Mutex mutex;
  std::unordered_map<const platform::Class*, DizEvozidizExtensionClassOperations> byClass ZORVEL_GUARDED_BY(mutex);
};

ClassOperationsTable& classOperationsTable() {
  // The table is allocated on first use and never deleted, so it still exists when static
  // initialisers and static destructors in any translation unit reach it. The function-local
  // static makes that first allocation happen once even if two threads get here together.
  static ClassOperationsTable* table = new ClassOperationsTable();  // lives until exit
  return *table;
}

}  // namespace

// DIZ_EXTENSION_CLASS reaches this at static initialisation through
// DizEvozidizRegisterExtensionClassOperations<T>. operator[] inserts a new entry or overwrites the
// old one for the same class.
void DizEvozidizRecordExtensionClassOperations(const platform::Class& cls,
                                               DizEvozidizExtensionClassOperations operations) {
  auto& table = classOperationsTable();
  platform::MutexLock guard(table.mutex);
  table.byClass[&cls] = operations;
}

DizEvozidizExtensionClassOperations DizEvozidizExtensionClassOperationsFor(const platform::Class& cls) {
  auto& table = classOperationsTable();
  platform::MutexLock guard(table.mutex);
  // Walks from cls up the superclass() chain until it ends at null, and returns the first class
  // that has an entry. For example, with C derived from B derived from DizEvozidizExtension, and
  // only B recorded, a lookup for C returns B's operations.
  for (const platform::Class* c = &cls; c; c = c->superclass()) {
    auto it = table.byClass.find(c);
    if (it != table.byClass.end()) return it->second;
  }
  // No class in the chain recorded anything, so the base class's own statics are built here. The
  // caller still gets a no-op drop and an empty list of previous class names, not null pointers.
  DizEvozidizExtensionClassOperations base;
  base.dropTablesForRegisteredName = &DizEvozidizExtension::dropTablesForRegisteredName;
  base.previousClassNames = &DizEvozidizExtension::previousClassNames;
  return base;
}

// ---------------------------------------------------------------------------------------------
// Extension object

DizEvozidizExtension::~DizEvozidizExtension() = default;

std::string DizEvozidizExtension::registeredName() const {
  // The name is read and written under mutex_, so callers on different threads see either the old
  // string or the new one. The result is a copy, which a later setRegisteredName does not change.
  platform::MutexLock guard(mutex_);
  return registeredName_;
}

void DizEvozidizExtension::setRegisteredName(std::string name) {
  platform::MutexLock guard(mutex_);
  registeredName_ = std::move(name);
}

std::shared_ptr<DizEvozidiz> DizEvozidizExtension::registeredDatabase() const {
  platform::MutexLock guard(mutex_);
  // lock() gives null if no database was ever set, or if the database has since been destroyed.
  // The extension holds the database only weakly, so it never keeps the database alive.
  return registeredDatabase_.lock();
}

void DizEvozidizExtension::setRegisteredDatabase(const std::shared_ptr<DizEvozidiz>& database) {
  platform::MutexLock guard(mutex_);
  // Only a weak reference is stored. Passing a null pointer clears it.
  registeredDatabase_ = database;
}

// The base class owns no tables, so the base drop has nothing to remove.
void DizEvozidizExtension::dropTablesForRegisteredName(const std::string&, DizEvozidizReadWriteTransaction&, bool) {}

std::vector<std::string> DizEvozidizExtension::previousClassNames() { return {}; }

// The base accepts any registry, so registration is never refused at this step.
bool DizEvozidizExtension::supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName&) { return true; }

void DizEvozidizExtension::didRegisterExtension() {}

std::set<std::string> DizEvozidizExtension::dependencies() const { return {}; }

bool DizEvozidizExtension::isPersistent() const { return true; }

// Returning null makes registration fail (see the header banner). A subclass that does any work
// must override this.
DizEvozidizExtensionConnectionPtr DizEvozidizExtension::newConnection(DizEvozidizConnection&) { return nullptr; }

namespace {

// The extension's own part of a changeset, or nil.
const Value& extensionPart(const Value& changeset, const std::string& registeredName) {
  // Step 4 of a commit puts each extension's non-nil part under "extensions" -> registered name.
  // This lookup reads that part back.
  return changeset["extensions"][registeredName];
}

}  // namespace

// Runs on the snapshot queue. processChangeset is called only when this extension's part is
// present. A subclass that overrides only processChangeset therefore never receives a missing
// part, and gets no call at all for commits its connection did not report.
void DizEvozidizExtension::noteCommittedChangeset(const Value& changeset, const std::string& registeredName) {
  const Value& part = extensionPart(changeset, registeredName);
  if (part) processChangeset(part);
}

// The base keeps no state derived from changesets.
void DizEvozidizExtension::processChangeset(const Value&) {}

// ---------------------------------------------------------------------------------------------
// Extension connection

DizEvozidizExtensionConnection::DizEvozidizExtensionConnection(DizEvozidizExtensionPtr extension,
                                                               DizEvozidizConnection* connection)
    : extension_(std::move(extension)), databaseConnection_(connection) {}

DizEvozidizExtensionConnection::~DizEvozidizExtensionConnection() = default;

// A null connection passes the check. Otherwise the connection is treated as a
// DizEvozidizConnectionInternal so that isOnConnectionQueue can be asked.
void DizEvozidizExtensionConnection::assertOnConnectionQueue() const {
  ZORVEL_ASSERT_THREAD(
      !databaseConnection_ || static_cast<DizEvozidizConnectionInternal*>(databaseConnection_)->isOnConnectionQueue(),
      "DizEvozidiz extensions: connection parts only on their connection's queue");
}

// Returning null leaves the extension unavailable in that transaction. A later lookup asks again.
DizEvozidizExtensionTransactionPtr DizEvozidizExtensionConnection::newReadTransaction(DizEvozidizReadTransaction&) {
  return nullptr;
}

// Returning null here makes registration fail, and leaves the extension unavailable in ordinary
// read-write transactions.
DizEvozidizExtensionTransactionPtr DizEvozidizExtensionConnection::newReadWriteTransaction(
    DizEvozidizReadWriteTransaction&) {
  return nullptr;
}

// flags is a bit set: 1 caches, 2 statements, 4 SQLite memory, 8 derived state. The base holds
// none of these.
void DizEvozidizExtensionConnection::_flushMemoryWithFlags(unsigned) {}

// All three outputs are overwritten, so nothing the caller put in them reaches the commit. Nil
// parts add nothing under "extensions". A false hasDiskChanges leaves the commit not counted as a
// change on this extension's behalf.
void DizEvozidizExtensionConnection::getInternalChangeset(Value& internal, Value& external, bool& hasDiskChanges) {
  internal = Value();
  external = Value();
  hasDiskChanges = false;
}

// Same selection as the extension object's, but called on each other connection's own queue, after
// that connection has applied the changeset to its caches.
void DizEvozidizExtensionConnection::noteCommittedChangeset(const Value& changeset, const std::string& registeredName) {
  const Value& part = extensionPart(changeset, registeredName);
  if (part) processChangeset(part);
}

void DizEvozidizExtensionConnection::processChangeset(const Value&) {}

// ---------------------------------------------------------------------------------------------
// Extension transaction: lifecycle and hooks

DizEvozidizExtensionTransaction::DizEvozidizExtensionTransaction(DizEvozidizExtensionConnectionPtr extensionConnection,
                                                                 DizEvozidizReadTransaction* databaseTransaction)
    : extensionConnection_(std::move(extensionConnection)), databaseTransaction_(databaseTransaction) {}

DizEvozidizExtensionTransaction::~DizEvozidizExtensionTransaction() = default;

void DizEvozidizExtensionTransaction::assertOnConnectionQueue() const {
  // Same check as the connection's, reached through the transaction's connection(). A null
  // transaction passes.
  ZORVEL_ASSERT_THREAD(
      !databaseTransaction_ ||
          static_cast<DizEvozidizConnectionInternal*>(databaseTransaction_->connection())->isOnConnectionQueue(),
      "DizEvozidiz extensions: transactions only on their connection's queue");
}

DizEvozidizReadWriteTransaction* DizEvozidizExtensionTransaction::databaseReadWriteTransaction() const {
  // The static_cast is reached only after isReadWriteTransaction() confirms the type. Every setter
  // and the removal call this first, which is what turns them into no-ops in read transactions.
  if (!databaseTransaction_ || !databaseTransaction_->isReadWriteTransaction()) return nullptr;
  return static_cast<DizEvozidizReadWriteTransaction*>(databaseTransaction_);
}

std::string DizEvozidizExtensionTransaction::registeredName() const {
  // The result is empty when there is no extension connection or no extension. Otherwise it is the
  // extension's current name, which setRegisteredName can change at any time.
  if (!extensionConnection_ || !extensionConnection_->extension()) return {};
  return extensionConnection_->extension()->registeredName();
}

// Both bases answer false. At registration, false from createIfNeeded rolls the transaction back.
// On first use, false from prepareIfNeeded drops the extension transaction. Any working subclass
// must therefore override both to return true.
bool DizEvozidizExtensionTransaction::createIfNeeded() { return false; }
bool DizEvozidizExtensionTransaction::prepareIfNeeded() { return false; }
// false means this call did not write the main table, so it never causes the commit's pass to
// restart.
bool DizEvozidizExtensionTransaction::flushPendingChangesToMainDatabaseTable() { return false; }
void DizEvozidizExtensionTransaction::flushPendingChangesToExtensionTables() {}
void DizEvozidizExtensionTransaction::didCommitTransaction() {}
void DizEvozidizExtensionTransaction::didRollbackTransaction() {}

// Each row hook in the base ignores its arguments. A subclass overrides only the ones it needs.
void DizEvozidizExtensionTransaction::handleWillInsertObject(const Value&, const DizCollectionKeyPtr&, const Value&) {}
void DizEvozidizExtensionTransaction::handleInsertObject(const Value&, const DizCollectionKeyPtr&, const Value&,
                                                         std::int64_t) {}
void DizEvozidizExtensionTransaction::handleWillUpdateObject(const Value&, const DizCollectionKeyPtr&, const Value&,
                                                             std::int64_t) {}
void DizEvozidizExtensionTransaction::handleUpdateObject(const Value&, const DizCollectionKeyPtr&, const Value&,
                                                         std::int64_t) {}
void DizEvozidizExtensionTransaction::handleWillReplaceObject(const Value&, const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleReplaceObject(const Value&, const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleWillReplaceMetadata(const Value&, const DizCollectionKeyPtr&,
                                                                std::int64_t) {}
void DizEvozidizExtensionTransaction::handleReplaceMetadata(const Value&, const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr&, std::int64_t) {}
void DizEvozidizExtensionTransaction::handleWillRemoveObjectForCollectionKey(const DizCollectionKeyPtr&, std::int64_t) {
}
void DizEvozidizExtensionTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr&, std::int64_t) {}
// The keys and rowids vectors run in the same order, and both cover only the keys that exist in
// the given collection.
void DizEvozidizExtensionTransaction::handleWillRemoveObjectsForKeys(const std::vector<std::string>&,
                                                                     const std::string&,
                                                                     const std::vector<std::int64_t>&) {}
void DizEvozidizExtensionTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>&, const std::string&,
                                                                 const std::vector<std::int64_t>&) {}
void DizEvozidizExtensionTransaction::handleWillRemoveAllObjectsInAllCollections() {}
void DizEvozidizExtensionTransaction::handleRemoveAllObjectsInAllCollections() {}

// ---------------------------------------------------------------------------------------------
// Extension transaction: typed values

Value DizEvozidizExtensionTransaction::memoryValue(std::string_view key) {
  // Needs both the database transaction and its "diz" memory-table transaction; if either is
  // missing, a default Value is returned. The key is DizCollectionKey(registeredName(), key),
  // which puts each extension's entries in a collection of its own. For example, extension "idx"
  // with key "version" is stored under ("idx", "version").
  if (!databaseTransaction_) return {};
  auto table = databaseTransaction_->dizMemoryTableTransaction();
  if (!table) return {};
  return table->objectForKey(Value(DizCollectionKey::make(registeredName(), key)));
}

void DizEvozidizExtensionTransaction::setMemoryValue(const Value& value, std::string_view key) {
  // Checks for a read-write transaction first, then uses the same object through
  // databaseTransaction_. The write lands in the memory-table transaction, which commits or rolls
  // back together with the database transaction.
  if (!databaseReadWriteTransaction()) return;
  auto table = databaseTransaction_->dizMemoryTableTransaction();
  if (!table) return;
  table->setObject(value, Value(DizCollectionKey::make(registeredName(), key)));
}

bool DizEvozidizExtensionTransaction::getBoolValue(bool* value, std::string_view key, bool persistent) {
  // Persistent values are delegated with the registered name as their extension. Without a
  // transaction, the output is cleared and false is returned.
  if (persistent) {
    if (databaseTransaction_) return databaseTransaction_->getBoolValue(value, key, registeredName());
    if (value) *value = false;
    return false;
  }
  const Value stored = memoryValue(key);
  // Any stored number counts as a bool. Other kinds (a string, data or nothing) read as absent,
  // with false written through the pointer.
  if (value) *value = stored.isNumber() ? stored.asBool() : false;
  return stored.isNumber();
}

bool DizEvozidizExtensionTransaction::boolValueForExtensionKey(std::string_view key, bool persistent) {
  bool value = false;
  // The found flag is ignored, so an absent key and a stored false both give false.
  getBoolValue(&value, key, persistent);
  return value;
}

void DizEvozidizExtensionTransaction::setBoolValue(bool value, std::string_view key, bool persistent) {
  // Outside a read-write transaction nothing is written. Otherwise the value goes to a "diz2" row
  // or to the memory table, depending on persistent.
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->setBoolValue(value, key, registeredName());
    else
      setMemoryValue(Value(value), key);
  }
}

bool DizEvozidizExtensionTransaction::getIntValue(std::int32_t* value, std::string_view key, bool persistent) {
  if (persistent) {
    if (databaseTransaction_) return databaseTransaction_->getIntValue(value, key, registeredName());
    if (value) *value = 0;
    return false;
  }
  const Value stored = memoryValue(key);
  // Any stored number is read as 64 bits and then narrowed to 32 bits. A stored number outside the
  // int32 range therefore does not read back as itself.
  if (value) *value = stored.isNumber() ? static_cast<std::int32_t>(stored.asInt64()) : 0;
  return stored.isNumber();
}

std::int32_t DizEvozidizExtensionTransaction::intValueForExtensionKey(std::string_view key, bool persistent) {
  std::int32_t value = 0;
  getIntValue(&value, key, persistent);
  // An absent key gives 0.
  return value;
}

void DizEvozidizExtensionTransaction::setIntValue(std::int32_t value, std::string_view key, bool persistent) {
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->setIntValue(value, key, registeredName());
    else
      setMemoryValue(Value(value), key);
  }
}

bool DizEvozidizExtensionTransaction::getDoubleValue(double* value, std::string_view key, bool persistent) {
  if (persistent) {
    if (databaseTransaction_) return databaseTransaction_->getDoubleValue(value, key, registeredName());
    if (value) *value = 0;
    return false;
  }
  const Value stored = memoryValue(key);
  // Any stored number is read through asDouble, including one stored by setIntValue or
  // setBoolValue.
  if (value) *value = stored.isNumber() ? stored.asDouble() : 0.0;
  return stored.isNumber();
}

double DizEvozidizExtensionTransaction::doubleValueForExtensionKey(std::string_view key, bool persistent) {
  double value = 0;
  getDoubleValue(&value, key, persistent);
  return value;
}

void DizEvozidizExtensionTransaction::setDoubleValue(double value, std::string_view key, bool persistent) {
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->setDoubleValue(value, key, registeredName());
    else
      setMemoryValue(Value(value), key);
  }
}

std::optional<std::string> DizEvozidizExtensionTransaction::stringValueForExtensionKey(std::string_view key,
                                                                                       bool persistent) {
  // Without a transaction the persistent branch returns nothing. Otherwise it delegates to
  // stringValueForKey.
  if (persistent) {
    if (!databaseTransaction_) return std::nullopt;
    return databaseTransaction_->stringValueForKey(key, registeredName());
  }
  const Value stored = memoryValue(key);
  if (stored.isString()) return stored.asString();
  // A number is turned into text with description(), so a value stored by setIntValue can also be
  // read here.
  if (stored.isNumber()) return stored.description();
  return std::nullopt;
}

void DizEvozidizExtensionTransaction::setStringValue(std::string_view value, std::string_view key, bool persistent) {
  // The string_view is wrapped in a Value before it reaches the memory table.
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->setStringValue(value, key, registeredName());
    else
      setMemoryValue(Value(value), key);
  }
}

std::optional<Bytes> DizEvozidizExtensionTransaction::dataValueForExtensionKey(std::string_view key, bool persistent) {
  if (persistent) {
    if (!databaseTransaction_) return std::nullopt;
    return databaseTransaction_->dataValueForKey(key, registeredName());
  }
  const Value stored = memoryValue(key);
  // Only data counts here. A stored string is not converted, so it reads as nothing.
  if (stored.isData()) return stored.asData();
  return std::nullopt;
}

void DizEvozidizExtensionTransaction::setDataValue(const Bytes& value, std::string_view key, bool persistent) {
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->setDataValue(value, key, registeredName());
    else
      setMemoryValue(Value(value), key);
  }
}

void DizEvozidizExtensionTransaction::removeValueForExtensionKey(std::string_view key, bool persistent) {
  // The persistent branch removes the "diz2" row. The memory branch writes a default-constructed
  // Value under the key instead of deleting the entry.
  if (auto* rw = databaseReadWriteTransaction()) {
    if (persistent)
      rw->removeValueForKey(key, registeredName());
    else
      setMemoryValue(Value(), key);
  }
}
