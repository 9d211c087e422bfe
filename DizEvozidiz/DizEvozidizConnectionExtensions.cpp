// The connection's side of the extension framework: its copy of the registries, its extension
// connections, registering and unregistering an extension in one read-write transaction, the
// memory-table registry, and the extension steps of commit, changesets and memory flushes.

#include <algorithm>
#include <iterator>
#include <utility>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizMemoryTable.h"

using platform::Value;
using platform::ValueDictionary;

namespace diz_detail {

// ---------------------------------------------------------------------------------------------
// Registries and changesets

void putRegistries(ValueDictionary& changeset, const DizEvozidizRegistries& registries, bool extensions,
                   bool memoryTables) {
  // Each registry is written only when its flag is set, so a changeset carries just the parts that
  // changed. The three extension keys always go in together, which is what registriesFromChangeset
  // relies on when it reads the order and dependencies after finding "registeredExtensions".
  if (extensions) {
    ValueDictionary byName;
    for (const auto& [name, extension] : registries.extensions) byName.set(name, Value(extension));
    // The order stays an array so registration order survives the trip, while each extension's
    // dependencies become a set of names.
    platform::ValueArray order(registries.extensionsOrder.begin(), registries.extensionsOrder.end());
    ValueDictionary dependencies;
    for (const auto& [name, names] : registries.extensionDependencies) {
      platform::ValueSet set;
      for (const std::string& dependency : names) set.insert(Value(dependency));
      dependencies.set(name, Value(std::move(set)));
    }
    changeset.set("registeredExtensions", Value(std::move(byName)));
    changeset.set("extensionsOrder", Value(std::move(order)));
    changeset.set("extensionDependencies", Value(std::move(dependencies)));
  }
  if (memoryTables) {
    ValueDictionary tables;
    for (const auto& [name, table] : registries.memoryTables) tables.set(name, Value(table));
    changeset.set("registeredMemoryTables", Value(std::move(tables)));
  }
}

// Builds new registries from a committed changeset, starting from a copy of current (or empty
// registries when current is null) and replacing only the parts the changeset holds. For example,
// a changeset with only "registeredMemoryTables" keeps current's extensions, order and
// dependencies and swaps just the memory tables.
DizEvozidizRegistriesPtr registriesFromChangeset(const Value& changeset, const DizEvozidizRegistriesPtr& current) {
  const Value& extensions = changeset["registeredExtensions"];
  const Value& tables = changeset["registeredMemoryTables"];
  // Neither registry key present: nullptr tells the caller to keep the registries it already has.
  if (!extensions.isDictionary() && !tables.isDictionary()) return nullptr;
  auto made = std::make_shared<DizEvozidizRegistries>(current ? *current : DizEvozidizRegistries());
  if (extensions.isDictionary()) {
    made->extensions.clear();
    // Entries whose value is not a DizEvozidizExtension are skipped, so the map can end up smaller
    // than the dictionary it was read from.
    for (const auto& [name, extension] : extensions.asDictionary())
      if (auto object = extension.as<DizEvozidizExtension>()) made->extensions.emplace(name, std::move(object));
    made->extensionsOrder.clear();
    // Read without a check: putRegistries writes "extensionsOrder" whenever it writes
    // "registeredExtensions".
    for (const Value& name : changeset["extensionsOrder"].asArray()) made->extensionsOrder.push_back(name.asString());
    made->extensionDependencies.clear();
    for (const auto& [name, names] : changeset["extensionDependencies"].asDictionary()) {
      std::set<std::string>& set = made->extensionDependencies[name];
      for (const Value& dependency : names.asSet()) set.insert(dependency.asString());
    }
  }
  if (tables.isDictionary()) {
    made->memoryTables.clear();
    for (const auto& [name, table] : tables.asDictionary())
      if (auto object = table.as<DizMemoryTable>()) made->memoryTables.emplace(name, std::move(object));
  }
  return made;
}

void adoptRegistries(DizEvozidizConnectionInternal& connection, DizEvozidizRegistriesPtr registries) {
  auto& state = *connection.extensionState;
  state.registries = std::move(registries);
  // An extension connection stays only while its very extension object is registered under its name
  // (a name registered again with another object gets a new one).
  std::erase_if(state.connections, [&](const auto& entry) {
    // A connection is dropped when its name is no longer registered, when it is null, or when it
    // was made for a different extension object than the one now registered under that name.
    auto it = state.registries->extensions.find(entry.first);
    return it == state.registries->extensions.end() || !entry.second || entry.second->extension() != it->second;
  });
  // Every connection that survives names a registered extension, so equal counts mean each
  // registered extension has one. Otherwise, for example 3 registered and 2 connections,
  // extensionConnections makes the missing ones on its next call.
  state.connectionsReady = state.connections.size() == state.registries->extensions.size();
}

const std::map<std::string, DizEvozidizExtensionConnectionPtr, std::less<>>& extensionConnections(
    DizEvozidizConnectionInternal& connection) {
  auto& state = *connection.extensionState;
  // Makes connections lazily, and only for names that lack one. A newConnection that returns null
  // leaves its name without a connection, yet the flag is still set, so that name is not tried
  // again until adoptRegistries recomputes the flag.
  if (!state.connectionsReady) {
    for (const auto& [name, extension] : state.registries->extensions) {
      if (state.connections.contains(name)) continue;
      if (auto made = extension->newConnection(connection)) state.connections.emplace(name, std::move(made));
    }
    state.connectionsReady = true;
  }
  return state.connections;
}

void adoptDatabaseRegistries(DizEvozidizConnectionInternal& connection) {
  DizEvozidizRegistriesPtr registries;
  auto& database = DizInternal(*connection.database());
  // When already running on the snapshot queue, the registries are read directly rather than by
  // dispatching a sync onto that same queue.
  if (database.isOnSnapshotQueue())
    registries = database.registriesOnSnapshotQueue();
  else
    database.snapshotQueue()->sync([&] { registries = database.registriesOnSnapshotQueue(); });
  // Compares pointers: the same shared object means nothing changed, so there is no pruning pass
  // over the connections.
  if (registries != connection.extensionState->registries) adoptRegistries(connection, std::move(registries));
}

// ---------------------------------------------------------------------------------------------
// Commit (committing connection)

void addToChangesets(DizEvozidizConnectionInternal& connection, ValueDictionary& internal, ValueDictionary& external,
                     bool& haveInternal, bool& haveExternal) {
  auto& state = *connection.extensionState;
  ValueDictionary internalParts;
  ValueDictionary externalParts;
  // Only connections that already exist contribute. An extension whose connection was never made
  // adds nothing to either changeset.
  for (const auto& [name, extensionConnection] : state.connections) {
    Value in;
    Value ex;
    bool diskChanges = false;
    extensionConnection->getInternalChangeset(in, ex, diskChanges);
    // Parts are keyed by extension name under "extensions", and an empty part is left out.
    // haveInternal and haveExternal are set only when at least one part exists.
    if (in) internalParts.set(name, std::move(in));
    if (ex) externalParts.set(name, std::move(ex));
    // Any one extension reporting disk changes marks the whole connection. A false answer never
    // clears the flag.
    if (diskChanges) connection.hasDiskChanges = true;
  }
  if (!internalParts.empty()) {
    internal.set("extensions", Value(std::move(internalParts)));
    haveInternal = true;
  }
  if (!externalParts.empty()) {
    external.set("extensions", Value(std::move(externalParts)));
    haveExternal = true;
  }
  // The registries go only into the internal changeset, and only the parts changed in this
  // transaction, as flagged by registration and by the memory-table methods.
  if (state.registeredExtensionsChanged || state.registeredMemoryTablesChanged) {
    putRegistries(internal, *state.registries, state.registeredExtensionsChanged, state.registeredMemoryTablesChanged);
    haveInternal = true;
  }
}

DizSqlWriteMark sqlWriteMark(sqlite3* db) {
  // Taken together, the total changed-row count and the schema version tell whether any row or
  // schema write happened between two marks.
  DizSqlWriteMark mark;
  mark.changedRows = sqlite3_total_changes64(db);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA schema_version;", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    mark.schemaVersion = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return mark;
}

bool changedOnlyRegistries(const DizEvozidizConnectionInternal& connection, const Value& internal,
                           const Value& external) {
  const auto& state = *connection.extensionState;
  // Needs a registration mark with a known (non-negative) schema version, no external changeset,
  // and an internal changeset that is a dictionary.
  if (!state.registrationStart || state.registrationStart->schemaVersion < 0 || external || !internal.isDictionary())
    return false;
  static constexpr std::string_view kRegistryKeys[] = {"registeredExtensions", "extensionsOrder",
                                                       "extensionDependencies", "registeredMemoryTables"};
  // Any key outside the registry keys, such as "extensions" from an extension's own changeset,
  // means more than the registries changed.
  for (const auto& [key, value] : internal.asDictionary())
    if (std::find(std::begin(kRegistryKeys), std::end(kRegistryKeys), key) == std::end(kRegistryKeys)) return false;
  // Whatever the registration and the flushes before the commit wrote, reported or not.
  return sqlWriteMark(connection.db) == *state.registrationStart;
}

// Dropping orphaned extensions is due only when the database still holds previously registered
// names and this transaction did not itself change the extension registry.
bool orphanedExtensionsDue(const DizEvozidizConnectionInternal& connection) {
  return !connection.extensionState->registeredExtensionsChanged &&
         DizInternal(*connection.database()).hasPreviouslyRegisteredExtensionNames();
}

void beginReadWriteTransaction(DizEvozidizConnectionInternal& connection) {
  auto& state = *connection.extensionState;
  // Registries objects are never changed in place; each change adopts a new one. Holding this
  // pointer therefore keeps the registries as they were at begin, ready for restoreRegistries.
  state.registriesAtBegin = state.registries;
}

void restoreRegistries(DizEvozidizConnectionInternal& connection) {
  auto& state = *connection.extensionState;
  // Does nothing outside a read-write transaction (no saved pointer) or when the transaction left
  // the registries as they were.
  if (state.registriesAtBegin && state.registriesAtBegin != state.registries)
    adoptRegistries(connection, state.registriesAtBegin);
}

void endReadWriteTransaction(DizEvozidizConnectionInternal& connection) {
  auto& state = *connection.extensionState;
  // Clears the saved registries, the two changed flags and the registration mark, so none of them
  // leaks into the next transaction.
  state.registriesAtBegin.reset();
  state.registeredExtensionsChanged = false;
  state.registeredMemoryTablesChanged = false;
  state.registrationStart.reset();
}

// ---------------------------------------------------------------------------------------------
// Receiving, memory

void noteCommittedChangeset(DizEvozidizConnectionInternal& connection, const Value& changeset) {
  // A copy: an extension connection may look up others while it runs.
  const auto connections = connection.extensionState->connections;
  // Each extension connection gets the whole changeset along with its own name, from which it
  // picks its own part.
  for (const auto& [name, extensionConnection] : connections)
    extensionConnection->noteCommittedChangeset(changeset, name);
}

void flushMemory(DizEvozidizConnectionInternal& connection, unsigned flags) {
  // A connection without extension state has nothing to flush.
  if (!connection.extensionState) return;
  for (const auto& [name, extensionConnection] : connection.extensionState->connections)
    extensionConnection->_flushMemoryWithFlags(flags);
}

void checkpointMemoryTables(DizEvozidizConnectionInternal& connection, std::uint64_t oldestSnapshotInUse) {
  // Every registered memory table is checkpointed, whether or not any extension uses it.
  for (const auto& [name, table] : connection.extensionState->registries->memoryTables)
    table->asyncCheckpoint(oldestSnapshotInUse);
}

// ---------------------------------------------------------------------------------------------
// Registration steps

namespace {

DizEvozidizRegistries copyOf(const DizEvozidizConnectionInternal& connection) {
  // A value copy, so registration steps can edit it freely and then install it through
  // replaceRegistries.
  return *connection.extensionState->registries;
}

void replaceRegistries(DizEvozidizConnectionInternal& connection, DizEvozidizRegistries registries) {
  // The edited copy becomes a new immutable object. That keeps any pointer saved by
  // beginReadWriteTransaction pointing at the old registries.
  adoptRegistries(connection, std::make_shared<const DizEvozidizRegistries>(std::move(registries)));
}

// The key under which a non-persistent extension's class name is kept in the memory table: the
// extension's name as collection, and "class" as key.
Value classValueKey(const std::string& name) { return Value(DizCollectionKey::make(name, "class")); }

// Before createIfNeeded: makes sure the "diz" memory table exists, and tells whether the "class"
// value must be written; the tables of a different class stored under the name are dropped.
bool willRegisterExtension(DizEvozidizConnectionInternal& connection, const DizEvozidizExtensionPtr& extension,
                           const std::string& name, DizEvozidizReadWriteTransaction& transaction) {
  // Registered only when the table is missing, so an existing table and its entries are kept.
  if (!connection.extensionState->registries->memoryTables.contains(kDizMemoryTableName))
    (void)connection.registerMemoryTable(DizMemoryTable::make("DizCollectionKey"),
                                         kDizMemoryTableName);  // the name was just found free
  // A non-persistent extension keeps its class value in the memory table, so it is always written
  // again.
  if (!extension->isPersistent()) return true;

  const std::optional<std::string> stored = transaction.stringValueForKey("class", name);
  // Nothing stored under the name: a first registration, which needs the class value.
  if (!stored) return true;
  const std::string& className = extension->objectClass().name();
  // Same class already recorded: no write is needed.
  if (*stored == className) return false;
  const auto previous = DizEvozidizExtensionClassOperationsFor(extension->objectClass()).previousClassNames();
  // A class listed among the previous class names keeps its tables, but the value is rewritten
  // with the current class name.
  if (std::find(previous.begin(), previous.end(), *stored) != previous.end()) return true;

  DIZ_CONN_LOG_WARN(
      "%@: Dropping tables for previously registered extension with name(%@), class(%@) for new class(%@)", name,
      *stored, className);
  // A stored class that cannot be found or is not an extension class is only logged. Its tables
  // stay, and the new class name still overwrites the value.
  const platform::Class* storedClass = platform::Class::named(*stored);
  if (!storedClass) {
    DIZ_CONN_LOG_ERROR("%@: Unable to drop tables for previously registered extension with name(%@), unknown class(%@)",
                       name, *stored);
  } else if (!storedClass->isSubclassOf(DizEvozidizExtension::staticClass())) {
    DIZ_CONN_LOG_ERROR("%@: Unable to drop tables for previously registered extension with name(%@), invalid class(%@)",
                       name, *stored);
  } else {
    // The stored class's operations drop the tables, and then every value stored for the name goes
    // too, class value included.
    DizEvozidizExtensionClassOperationsFor(*storedClass).dropTablesForRegisteredName(name, transaction, true);
    transaction.removeAllValuesForExtension(name);
  }
  return true;
}

// After createIfNeeded answered true: the class value, and the extension in the registries.
void didRegisterExtension(DizEvozidizConnectionInternal& connection, const DizEvozidizExtensionPtr& extension,
                          const std::string& name, DizEvozidizReadWriteTransaction& transaction, bool needsClassValue) {
  const std::string& className = extension->objectClass().name();
  // needsClassValue comes from willRegisterExtension. A persistent extension writes it through the
  // transaction; a non-persistent one writes it to the memory table, when that table's transaction
  // exists.
  if (needsClassValue) {
    if (extension->isPersistent()) {
      transaction.setStringValue(className, "class", name);
    } else if (auto table = transaction.dizMemoryTableTransaction()) {
      table->setObject(Value(className), classValueKey(name));
    }
  }
  DizEvozidizRegistries registries = copyOf(connection);
  registries.extensions[name] = extension;
  // Erasing before appending keeps each name once and puts a re-registered name last. For example,
  // order [a, b, c] with b registered again becomes [a, c, b].
  std::erase(registries.extensionsOrder, name);
  registries.extensionsOrder.push_back(name);
  // The dependencies are replaced whole, so a re-registration with fewer dependencies drops the
  // old ones.
  registries.extensionDependencies[name] = extension->dependencies();
  replaceRegistries(connection, std::move(registries));
  // Sets the flag that makes addToChangesets put the extension registries into the commit.
  connection.extensionState->registeredExtensionsChanged = true;
}

void didUnregisterExtensionWithName(DizEvozidizConnectionInternal& connection, const std::string& name) {
  // An unregistered name changes nothing and leaves the flag alone.
  if (!connection.extensionState->registries->extensions.contains(name)) return;
  DizEvozidizRegistries registries = copyOf(connection);
  registries.extensions.erase(name);
  std::erase(registries.extensionsOrder, name);
  registries.extensionDependencies.erase(name);
  replaceRegistries(connection, std::move(registries));
  connection.extensionState->registeredExtensionsChanged = true;
}

}  // namespace

void unregisterExtension(DizEvozidizConnectionInternal& connection, const std::string& name,
                         DizEvozidizReadWriteTransaction& transaction) {
  // The class value: the memory table first (non-persistent extensions), then "diz2".
  std::optional<std::string> className;
  // Becomes true only when the class name is found through the transaction's values; a name found
  // in the memory table counts as non-persistent.
  bool wasPersistent = false;
  auto table = transaction.dizMemoryTableTransaction();
  if (table) {
    const Value stored = table->objectForKey(classValueKey(name));
    if (stored.isString()) className = stored.asString();
  }
  // Falls back to the transaction's values only when the memory table has no string under the key.
  if (!className) {
    className = transaction.stringValueForKey("class", name);
    wasPersistent = className.has_value();
  }
  // Nothing is recorded under the name, so nothing is dropped and the registries stay untouched.
  if (!className) {
    DIZ_CONN_LOG_WARN("%@: Unable to unregister extension(%@). Doesn't appear to be registered.", name);
    return;
  }
  const platform::Class* cls = platform::Class::named(*className);
  // A class that has no superclass is rejected along with one that cannot be found.
  if (!cls || !cls->superclass()) {
    DIZ_CONN_LOG_ERROR("%@: Unable to unregister extension(%@) with unknown class(%@)", name, *className);
    return;
  }
  if (!cls->isSubclassOf(DizEvozidizExtension::staticClass())) {
    DIZ_CONN_LOG_ERROR("%@: Unable to unregister extension(%@) with improper class(%@)", name, *className);
    return;
  }
  // Tables are dropped by the class recorded when the extension was registered, not by whatever
  // object is registered now.
  DizEvozidizExtensionClassOperationsFor(*cls).dropTablesForRegisteredName(name, transaction, wasPersistent);
  // Stored values are removed from where they were kept: the transaction's values for a persistent
  // extension, or the memory table otherwise.
  if (wasPersistent) {
    transaction.removeAllValuesForExtension(name);
  } else if (table) {
    std::vector<Value> keys;
    // Keys are gathered first and removed after the enumeration ends. Every key whose collection
    // is the name goes, the class key included.
    table->enumerateKeysWithBlock([&](const Value& key, bool&) {
      auto collectionKey = key.as<DizCollectionKey>();
      if (collectionKey && collectionKey->collection() == name) keys.push_back(key);
    });
    table->removeObjectsForKeys(keys);
  }
  // Registries first, then the connection, then the transaction's per-extension transaction, so
  // later lookups in this transaction find none of them.
  didUnregisterExtensionWithName(connection, name);
  connection.extensionState->connections.erase(name);
  transaction.removeRegisteredExtensionTransactionWithName(name);
}

}  // namespace diz_detail

// ---------------------------------------------------------------------------------------------
// Public members of the connection

DizEvozidizExtensionConnectionPtr DizEvozidizConnectionInternal::extension(std::string_view name) {
  return onQueueSync([&]() -> DizEvozidizExtensionConnectionPtr {
    auto& state = *extensionState;
    // An existing connection is returned directly. Once connectionsReady is set, a name without
    // one gets nullptr with no new attempt.
    if (auto it = state.connections.find(name); it != state.connections.end()) return it->second;
    if (state.connectionsReady) return nullptr;
    auto registered = state.registries->extensions.find(name);
    if (registered == state.registries->extensions.end()) return nullptr;
    // Makes just this one connection and leaves connectionsReady alone, so extensionConnections
    // still fills in the rest later.
    DizEvozidizExtensionConnectionPtr made = registered->second->newConnection(*this);
    if (made) state.connections.emplace(std::string(name), made);
    return made;
  });
}

DizEvozidizExtensionsByName DizEvozidizConnectionInternal::registeredExtensions() const {
  // Returns a copy of the map, taken on the connection's queue.
  return onQueueSync([&] { return extensionState->registries->extensions; });
}

DizMemoryTablesByName DizEvozidizConnectionInternal::registeredMemoryTables() const {
  return onQueueSync([&] { return extensionState->registries->memoryTables; });
}

bool DizEvozidizConnectionInternal::registerMemoryTable(const std::shared_ptr<DizMemoryTable>& table,
                                                        std::string_view name) {
  // A null table or a name already taken gives false, so an existing table is never replaced.
  if (!table) return false;
  auto& state = *extensionState;
  if (state.registries->memoryTables.contains(name)) return false;
  DizEvozidizRegistries registries = *state.registries;
  registries.memoryTables.emplace(std::string(name), table);
  diz_detail::adoptRegistries(*this, std::make_shared<const DizEvozidizRegistries>(std::move(registries)));
  // Makes the next commit carry the memory-table registry.
  state.registeredMemoryTablesChanged = true;
  return true;
}

void DizEvozidizConnectionInternal::unregisterMemoryTableWithName(std::string_view name) {
  auto& state = *extensionState;
  if (!state.registries->memoryTables.contains(name)) return;
  DizEvozidizRegistries registries = *state.registries;
  // Erasing by the iterator found with the string_view avoids building a std::string key.
  registries.memoryTables.erase(registries.memoryTables.find(name));
  diz_detail::adoptRegistries(*this, std::make_shared<const DizEvozidizRegistries>(std::move(registries)));
  state.registeredMemoryTablesChanged = true;
}

bool DizEvozidizConnectionInternal::registerExtension(const DizEvozidizExtensionPtr& extension, const std::string& name,
                                                      platform::ErrorPtr* error) {
  // Only the database's registration may run this transaction in place: anyone else goes through
  // it, so the write queue is held and the checks are made.
  if (!database_->isOnWriteQueue()) return database_->registerExtension(extension, name, self(), error);
  // created is reset on each attempt and turns true only after createIfNeeded and the registry
  // updates succeed.
  bool created = false;
  platform::ErrorPtr outcome;
  // A registration that met damaged tables of the extension runs once more after they were dropped.
  // So does one whose reads were the first of the run to meet damaged pages of the rows (its
  // extension's own reads of them, as cloud sync's of the rows its queue names): SQLite refuses
  // every write of a transaction once a read met damage, and the rows that do not read are known
  // only from then on. The second time its reads pass over them, as every other read does. The
  // connection's queue is held across both: a write of the connection queued meanwhile waits for
  // the write queue, which this registration holds.
  onQueueSync([&] {
    // At most two attempts; the second runs only under the conditions checked after the
    // transaction.
    for (int attempt = 0; attempt < 2; ++attempt) {
      created = false;
      // Cleared so that only the repairs made during this attempt decide whether to retry.
      tableRepair_.repaired.clear();
      // Whether damage was already known before this attempt; a retry after met damage needs it to
      // have been unknown.
      const bool damageKnown = database_->hasMetDamage();
      bool damageMet = false;
      outcome = runReadWriteTransaction(
          [&](DizEvozidizReadWriteTransaction& transaction) {
            DizEvozidizExtensionConnectionPtr extensionConnection = extension->newConnection(*this);
            DizEvozidizExtensionTransactionPtr extensionTransaction =
                extensionConnection ? extensionConnection->newReadWriteTransaction(transaction) : nullptr;
            // No connection, or no transaction from it: rolled back, and the method reports false
            // without setting error.
            if (!extensionTransaction) {
              transaction.rollback();
              return;
            }
            // Taken before anything is written, so changedOnlyRegistries can tell at commit
            // whether the class value or createIfNeeded wrote any rows or schema.
            extensionState->registrationStart = diz_detail::sqlWriteMark(db);
            const bool needsClassValue = diz_detail::willRegisterExtension(*this, extension, name, transaction);
            // A refusal rolls back everything, including the memory table registered by
            // willRegisterExtension.
            if (!extensionTransaction->createIfNeeded()) {
              transaction.rollback();
              return;
            }
            diz_detail::didRegisterExtension(*this, extension, name, transaction, needsClassValue);
            // Replaces any earlier connection for the name with the one whose transaction just
            // created the tables.
            extensionState->connections[name] = extensionConnection;
            transaction.addRegisteredExtensionTransaction(extensionTransaction, name);
            created = true;
          },
          [&](const platform::ErrorPtr&) { damageMet = damagedPagesMetInTransaction; }, true);
      if (created && !outcome) break;
      // Retries only when this extension's tables were repaired during the attempt, or when this
      // attempt met damage that was unknown before it and is known after it. Any other failure
      // ends the loop.
      if (!tableRepair_.repaired.contains(name) && !(damageMet && !damageKnown && database_->hasMetDamage())) break;
    }
  });
  if (created && !outcome) return true;
  // createIfNeeded's refusal is the extension's answer, not a failure of the transaction.
  if (created && error) *error = outcome;
  return false;
}

platform::ErrorPtr DizEvozidizConnectionInternal::readWriteQuietlyOnWriteQueue(const ReadWriteBlock& block) {
  database_->assertOnWriteQueue();
  platform::ErrorPtr outcome;
  onQueueSync([&] {
    struct Restore {
      bool& posts;
      // Set back to true when the scope ends, even if runReadWriteTransaction throws.
      ~Restore() { posts = true; }
    } restore{postsModifiedNotification_};
    postsModifiedNotification_ = false;
    outcome = runReadWriteTransaction(block, {}, true);
  });
  return outcome;
}

void DizEvozidizConnectionInternal::dropOrphanedExtensions() {
  // The names are taken from the database, so a later call finds none. On failure they are not put
  // back.
  const std::vector<std::string> names = database_->takePreviouslyRegisteredExtensionNames();
  if (names.empty()) return;
  std::vector<std::string> dropped;
  const platform::ErrorPtr outcome = runReadWriteTransaction(
      [&](DizEvozidizReadWriteTransaction& transaction) {
        // Starts empty each time the block runs, so the list names only the extensions of the run
        // that failed.
        dropped.clear();
        for (const std::string& name : names) {
          // A name registered again since is skipped, so its tables are kept.
          if (extensionState->registries->extensions.contains(name)) continue;
          diz_detail::unregisterExtension(*this, name, transaction);
          dropped.push_back(name);
        }
      },
      {}, true);
  // Success ends quietly; only a failure is logged, with the names it concerned.
  if (!outcome) return;
  std::string text;
  // Joins the names with ", "; for example, [a, b] gives "a, b".
  for (const std::string& name : dropped) text += (text.empty() ? "" : ", ") + name;
  DIZ_CONN_LOG_ERROR("%@: Error dropping the tables of extensions no longer registered (%@): %@; they stay", text,
                     outcome);
}

platform::ErrorPtr DizEvozidizConnectionInternal::unregisterExtensionWithName(const std::string& name) {
  // Off the write queue, the request is handed to the database and nullptr comes back at once,
  // whatever that request's outcome.
  if (!database_->isOnWriteQueue()) {
    database_->unregisterExtensionWithName(name, self());
    return nullptr;
  }
  std::vector<DizEvozidizExtensionPtr> removed;
  platform::ErrorPtr outcome;
  onQueueSync([&] {
    outcome = runReadWriteTransaction(
        [&](DizEvozidizReadWriteTransaction& transaction) {
          auto removeOne = [&](const std::string& each) {
            const auto& before = extensionState->registries->extensions;
            auto it = before.find(each);
            DizEvozidizExtensionPtr extension = it == before.end() ? nullptr : it->second;
            diz_detail::unregisterExtension(*this, each, transaction);
            // An extension counts as removed only if it was registered before and its name is gone
            // after unregisterExtension, which returns early on unknown or improper classes.
            if (extension && !extensionState->registries->extensions.contains(each)) removed.push_back(extension);
          };
          removeOne(name);
          // Dependants, depth first: every extension that depends on a removed one goes too. Each
          // name is visited once, so a dependant that cannot be removed, or dependencies in a
          // loop, still end the walk.
          std::vector<std::string> stack{name};
          std::set<std::string> visited{name};
          while (!stack.empty()) {
            const std::string top = stack.back();
            std::optional<std::string> dependant;
            // Holds the current registries object, since each removeOne installs a new one.
            const auto registries = extensionState->registries;
            // Searching in registration order finds the earliest registered dependant of the top
            // name. For example, with b depending on a and c depending on b, the stack grows [a],
            // [a, b], [a, b, c], then unwinds, checking each level for further dependants.
            for (const std::string& candidate : registries->extensionsOrder) {
              if (visited.contains(candidate)) continue;
              auto dependencies = registries->extensionDependencies.find(candidate);
              if (dependencies != registries->extensionDependencies.end() && dependencies->second.contains(top)) {
                dependant = candidate;
                break;
              }
            }
            if (!dependant) {
              stack.pop_back();
              continue;
            }
            visited.insert(*dependant);
            removeOne(*dependant);
            stack.push_back(*dependant);
          }
        },
        {}, true);
  });
  // Only after a successful commit do the removed extensions lose their registered name and
  // database; on failure they keep both.
  if (!outcome) {
    for (const auto& extension : removed) {
      extension->setRegisteredName({});
      extension->setRegisteredDatabase(nullptr);
    }
  }
  return outcome;
}
