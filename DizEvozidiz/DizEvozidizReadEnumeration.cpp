// Enumerations of the read transaction: collections, keys, objects, metadata and rows of one,
// several or all collections, and unordered lookups of key lists.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizTransactionInternal.h"

using platform::Value;
using Transaction = DizEvozidizReadTransaction;

namespace {

// Which value columns a statement carries after its key: none (Keys), the object, the metadata, or
// both with the object first (Rows). stepRows works out its column numbers from this.
enum class Columns { Keys, Objects, Metadata, Rows };

using StatementGetter = sqlite3_stmt* (DizEvozidizConnectionInternal::*)(bool&);

// One enumeration's mutation-stack item and stop flag.
struct Pass {
  // The item is pushed only when the connection has a mutation stack. Without one, `item` stays
  // null and mutated() is always false, so no enumeration on that connection can report a
  // mutation.
  explicit Pass(DizEvozidizConnectionInternal& connection)
      : c(connection), item(connection.mutationStack ? connection.mutationStack->push() : nullptr) {}
  bool mutated() const { return item && item->isMutated(); }
  // True once the caller's block has set `stop` or the item reports a mutation. Every loop in this
  // file checks it right after each delivery and breaks, so no further row is delivered once that
  // block returns.
  bool over() const { return stop || mutated(); }

  DizEvozidizConnectionInternal& c;
  std::shared_ptr<DizMutationStack_Bool::Item> item;
  // The caller's block sets this through the reference it receives. A stop wins over a mutation,
  // because the callers throw only when `stop` is false.
  bool stop = false;
};

// A limit of 0 means unbounded, so there is always room. With a limit of 250, a cache holding 249
// entries has room and one holding 250 does not.
bool roomIn(const DizEvozidizConnectionInternal::ObjectCache& cache) {
  return cache.countLimit() == 0 || cache.count() < cache.countLimit();
}

// The object of a row: from the cache, else deserialized and cached while the cache has room
// (a bounded cache is never made to evict during an enumeration).
Value objectOfRow(DizEvozidizConnectionInternal& c, const DizCollectionKeyPtr& ck, sqlite3_stmt* statement, int column,
                  bool bounded) {
  // A cached object is returned without reading the row's bytes, so a cache hit costs no
  // deserialization.
  if (c.objectCache) {
    if (const Value* cached = c.objectCache->objectForKey(ck)) return *cached;
  }
  Value object = DizDeserializeObject(c, ck->collection(), ck->key(), DizColumnBytes(statement, column));
  // A nil result is never cached. With `bounded` false (the key lists), the object is cached
  // whatever the cache already holds. With true (the row enumerations), it is cached only while
  // roomIn reports space.
  if (c.objectCache && !object.isNil() && (!bounded || roomIn(*c.objectCache))) c.objectCache->setObject(object, ck);
  return object;
}

Value metadataOfRow(DizEvozidizConnectionInternal& c, const DizCollectionKeyPtr& ck, sqlite3_stmt* statement,
                    int column, bool bounded) {
  if (c.metadataCache) {
    // The metadata cache stores wrapped values, and DizMetadataFromCache turns them back into the
    // metadata.
    if (const Value* cached = c.metadataCache->objectForKey(ck)) return DizMetadataFromCache(*cached);
  }
  Value metadata = DizDeserializeMetadata(c, ck->collection(), ck->key(), DizColumnBytes(statement, column));
  // Unlike objects, a nil metadata is cached too, wrapped by DizMetadataCacheValue. A later lookup
  // of the same key then finds an entry instead of reading the row again.
  if (c.metadataCache && (!bounded || roomIn(*c.metadataCache))) {
    c.metadataCache->setObject(DizMetadataCacheValue(metadata), ck);
  }
  return metadata;
}

// Steps a bound statement and delivers its rows. Row layout: rowid, [collection when `fixed` is
// null], key, then the value columns of `columns`. Returns the last step status.
template <class Filter, class Block>
int stepRows(Pass& p, sqlite3_stmt* statement, const std::string* fixed, Columns columns, const Filter& filter,
             const Block& block) {
  // Without a fixed collection, the statement carries the collection in column 1, which pushes the
  // key to column 2.
  const int keyColumn = fixed ? 1 : 2;
  const int objectColumn = keyColumn + 1;
  // For Rows the metadata follows the object; for Metadata it takes the object's place. With a
  // fixed collection, Rows reads the key at 1, the object at 2 and the metadata at 3. Over all
  // collections, Metadata reads the key at 2 and the metadata at 3.
  const int metadataColumn = columns == Columns::Rows ? keyColumn + 2 : keyColumn + 1;
  const Value nil{};
  // With a fixed collection the name is copied once; otherwise it is reassigned from each row's
  // column 1.
  std::string collection = fixed ? *fixed : std::string();
  int status;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(statement, 0);
    if (!fixed) collection.assign(DizColumnText(statement, 1));
    std::string key(DizColumnText(statement, keyColumn));
    // The filter runs before any value is deserialized, so a rejected row costs neither
    // deserialization nor a cache entry. A filter that tests false (NoFilter, or an empty
    // std::function behind an adapter) is never called.
    if (filter && !filter(rowid, collection, key)) continue;
    if (columns == Columns::Keys) {
      // Keys enumerations hand the shared nil as both object and metadata, and nothing is
      // deserialized.
      block(rowid, collection, key, nil, nil, p.stop);
    } else {
      DizCollectionKeyPtr ck = DizCollectionKey::make(collection, key);
      Value object, metadata;
      // Both reads pass bounded = true, so an enumeration over many rows adds cache entries only
      // up to the cache's limit.
      if (columns == Columns::Objects || columns == Columns::Rows)
        object = objectOfRow(p.c, ck, statement, objectColumn, true);
      if (columns == Columns::Metadata || columns == Columns::Rows) {
        metadata = metadataOfRow(p.c, ck, statement, metadataColumn, true);
      }
      block(rowid, collection, key, object, metadata, p.stop);
    }
    // The check comes after the block, so an early break leaves the status at SQLITE_ROW rather
    // than SQLITE_DONE.
    if (p.over()) break;
  }
  // The result is SQLITE_DONE after the last row, SQLITE_ROW after an early break, and an error
  // code when stepping failed.
  return status;
}

void logStepFailure(const Pass& p, int status, const char* method) {
  // SQLITE_DONE is the normal end, and an early break leaves SQLITE_ROW. Only an error status that
  // ended the loop is logged and passed on.
  if (status == SQLITE_DONE || p.over()) return;
  DIZ_TXN_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", method, status, sqlite3_errmsg(p.c.db));
  // The status is handed to the connection. The enumeration still returns normally, with the rows
  // delivered so far.
  p.c.noteStatementFailure(status);
}

// One statement over one collection (`collection` non-null) or over all of them.
template <class Filter, class Block>
void enumerate(const Transaction& t, StatementGetter getter, const std::string* collection, Columns columns,
               const Filter& filter, const Block& block, const char* method) {
  DizEvozidizConnectionInternal& c = DizInternal(*t.connection());
  bool finalize = false;
  // The getter returns the connection's statement and sets `finalize`, which the scope below
  // receives. A null statement ends the enumeration without ever calling the block.
  sqlite3_stmt* statement = (c.*getter)(finalize);
  if (!statement) return;
  // The mutation item is pushed only after a statement exists, so a failed getter leaves the stack
  // untouched.
  Pass p(c);
  {
    // The inner braces end the statement's scope before the mutation check below can throw.
    DizStatementScope scope(statement, finalize);
    // Only the single-collection statements take a parameter; the all-collections statement is
    // stepped unbound.
    if (collection) DizBindText(statement, 1, *collection);
    const int status = stepRows(p, statement, collection, columns, filter, block);
    logStepFailure(p, status, method);
  }
  // A block that set stop never gets an exception, even if it also mutated. A mutation noticed
  // without stop throws after the statement's scope has closed.
  if (!p.stop && p.mutated()) throw t.mutationDuringEnumerationException();
}

// One statement, bound to each collection in turn.
template <class Filter, class Block>
void enumerateEach(const Transaction& t, StatementGetter getter, const std::vector<std::string>& collections,
                   Columns columns, const Filter& filter, const Block& block, const char* method) {
  // An empty list returns before a statement is fetched or a mutation item is pushed.
  if (collections.empty()) return;
  DizEvozidizConnectionInternal& c = DizInternal(*t.connection());
  bool finalize = false;
  sqlite3_stmt* statement = (c.*getter)(finalize);
  if (!statement) return;
  Pass p(c);
  {
    DizStatementScope scope(statement, finalize);
    // One statement serves every collection: it is bound, stepped, then cleared and reset so it
    // can be stepped again for the next name. Passing the name as `fixed` gives the same column
    // layout as the single-collection form.
    for (const std::string& collection : collections) {
      DizBindText(statement, 1, collection);
      const int status = stepRows(p, statement, &collection, columns, filter, block);
      logStepFailure(p, status, method);
      sqlite3_clear_bindings(statement);
      sqlite3_reset(statement);
      // A stop or mutation during one collection also skips every remaining collection.
      if (p.over()) break;
    }
  }
  if (!p.stop && p.mutated()) throw t.mutationDuringEnumerationException();
}

// Adapters from the public block shapes to the common (rowid, collection, key, object, metadata,
// stop) shape.
struct NoFilter {
  // Tests false, so stepRows never calls this filter. The call operator exists only so the filter
  // expression compiles.
  explicit operator bool() const { return false; }
  bool operator()(std::int64_t, const std::string&, const std::string&) const { return true; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Collections

namespace {

// The collections the statement lists in its first column, after `bind` bound it.
template <class Bind>
void enumerateCollectionNames(const Transaction& t, StatementGetter getter, const Bind& bind,
                              const Transaction::CollectionBlock& block, const char* method) {
  DizEvozidizConnectionInternal& c = DizInternal(*t.connection());
  bool finalize = false;
  sqlite3_stmt* statement = (c.*getter)(finalize);
  if (!statement) return;
  Pass p(c);
  {
    DizStatementScope scope(statement, finalize);
    // The caller's binder runs after the scope has taken the statement. Collections need no
    // binding, while the key form binds the key.
    bind(statement);
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      // The name comes from column 0 and is copied into a std::string for the block.
      block(std::string(DizColumnText(statement, 0)), p.stop);
      if (p.over()) break;
    }
    logStepFailure(p, status, method);
  }
  if (!p.stop && p.mutated()) throw t.mutationDuringEnumerationException();
}

}  // namespace

// An empty block returns before any statement is fetched.
void Transaction::enumerateCollectionsUsingBlock(const CollectionBlock& block) {
  if (!block) return;
  // The statement for all collections takes no parameter, so the binder does nothing.
  enumerateCollectionNames(
      *this, &DizEvozidizConnectionInternal::enumerateCollectionsStatement, [](sqlite3_stmt*) {}, block,
      "enumerateCollectionsUsingBlock:");
}

void Transaction::enumerateCollectionsForKey(std::string_view key, const CollectionBlock& block) {
  if (!block) return;
  // The key is bound as parameter 1. The block then receives each collection name the statement
  // returns for that key.
  enumerateCollectionNames(
      *this, &DizEvozidizConnectionInternal::enumerateCollectionsForKeyStatement,
      [&](sqlite3_stmt* statement) { DizBindText(statement, 1, key); }, block,
      "enumerateCollectionsForKey:usingBlock:");
}

// ---------------------------------------------------------------------------------------------
// Forms with rowids

void Transaction::_enumerateKeysInCollection(std::string_view collection, const RowidKeyBlock& block) {
  if (!block) return;
  // Copied because enumerate takes a pointer to a std::string. That string must live for the whole
  // enumeration, since it is both bound and handed out as every row's collection.
  const std::string coll(collection);
  enumerate(
      *this, &DizEvozidizConnectionInternal::enumerateKeysInCollectionStatement, &coll, Columns::Keys, NoFilter{},
      [&](std::int64_t rowid, const std::string&, const std::string& key, const Value&, const Value&, bool& stop) {
        // The common shape's collection and value arguments are dropped, leaving (rowid, key,
        // stop).
        block(rowid, key, stop);
      },
      "_enumerateKeysInCollection:usingBlock:");
}

void Transaction::_enumerateKeysInCollections(const std::vector<std::string>& collections,
                                              const RowidCollectionKeyBlock& block) {
  if (!block) return;
  // The one-collection keys statement is used here, bound to each name in turn by enumerateEach.
  enumerateEach(
      *this, &DizEvozidizConnectionInternal::enumerateKeysInCollectionStatement, collections, Columns::Keys, NoFilter{},
      [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value&, const Value&,
          bool& stop) { block(rowid, collection, key, stop); },
      "_enumerateKeysInCollections:usingBlock:");
}

void Transaction::_enumerateKeysInAllCollectionsUsingBlock(const RowidCollectionKeyBlock& block) {
  if (!block) return;
  // A null collection selects the layout that reads the collection name from each row.
  enumerate(
      *this, &DizEvozidizConnectionInternal::enumerateKeysInAllCollectionsStatement, nullptr, Columns::Keys, NoFilter{},
      [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value&, const Value&,
          bool& stop) { block(rowid, collection, key, stop); },
      "_enumerateKeysInAllCollectionsUsingBlock:");
}

namespace {

// Filters of one collection see (rowid, key); wrap them into the common shape.
struct KeyFilterAdapter {
  // Holds only a reference to the caller's filter, so an adapter must not outlive the call that
  // made it.
  const Transaction::RowidKeyFilter& filter;
  // An empty filter tests false, so stepRows lets every row through without calling it.
  explicit operator bool() const { return static_cast<bool>(filter); }
  bool operator()(std::int64_t rowid, const std::string&, const std::string& key) const { return filter(rowid, key); }
};
struct CollectionKeyFilterAdapter {
  const Transaction::RowidCollectionKeyFilter& filter;
  explicit operator bool() const { return static_cast<bool>(filter); }
  bool operator()(std::int64_t rowid, const std::string& collection, const std::string& key) const {
    return filter(rowid, collection, key);
  }
};

}  // namespace

namespace {

// The one value a keys-and-objects or a keys-and-metadata block sees.
template <Columns C>
const Value& valueOf(const Value& object, const Value& metadata) {
  // Only the two single-value layouts may use this; instantiating it with Keys or Rows fails to
  // compile.
  static_assert(C == Columns::Objects || C == Columns::Metadata);
  if constexpr (C == Columns::Objects)
    return object;
  else
    return metadata;
}

template <Columns C>
void enumerateValuesInCollection(const Transaction& t, StatementGetter getter, std::string_view collection,
                                 const Transaction::RowidKeyValueBlock& block,
                                 const Transaction::RowidKeyFilter& filter, const char* method) {
  const std::string coll(collection);
  enumerate(
      t, getter, &coll, C, KeyFilterAdapter{filter},
      [&](std::int64_t rowid, const std::string&, const std::string& key, const Value& object, const Value& metadata,
          bool& stop) { block(rowid, key, valueOf<C>(object, metadata), stop); },
      method);
}

template <Columns C>
void enumerateValuesInCollections(const Transaction& t, StatementGetter getter,
                                  const std::vector<std::string>& collections,
                                  const Transaction::RowidCollectionKeyValueBlock& block,
                                  const Transaction::RowidCollectionKeyFilter& filter, const char* method) {
  enumerateEach(
      t, getter, collections, C, CollectionKeyFilterAdapter{filter},
      [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value& object,
          const Value& metadata, bool& stop) { block(rowid, collection, key, valueOf<C>(object, metadata), stop); },
      method);
}

template <Columns C>
void enumerateValuesInAllCollections(const Transaction& t, StatementGetter getter,
                                     const Transaction::RowidCollectionKeyValueBlock& block,
                                     const Transaction::RowidCollectionKeyFilter& filter, const char* method) {
  enumerate(
      t, getter, nullptr, C, CollectionKeyFilterAdapter{filter},
      [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value& object,
          const Value& metadata, bool& stop) { block(rowid, collection, key, valueOf<C>(object, metadata), stop); },
      method);
}

}  // namespace

void Transaction::_enumerateKeysAndObjectsInCollection(std::string_view collection, const RowidKeyValueBlock& block,
                                                       const RowidKeyFilter& filter) {
  if (!block) return;
  // Columns::Objects makes stepRows deserialize only the object column, and the block sees the
  // object alone.
  enumerateValuesInCollection<Columns::Objects>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndObjectsInCollectionStatement, collection, block, filter,
      "_enumerateKeysAndObjectsInCollection:usingBlock:withFilter:");
}

void Transaction::_enumerateKeysAndObjectsInCollections(const std::vector<std::string>& collections,
                                                        const RowidCollectionKeyValueBlock& block,
                                                        const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  enumerateValuesInCollections<Columns::Objects>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndObjectsInCollectionStatement, collections, block, filter,
      "_enumerateKeysAndObjectsInCollections:usingBlock:withFilter:");
}

void Transaction::_enumerateKeysAndObjectsInAllCollectionsUsingBlock(const RowidCollectionKeyValueBlock& block,
                                                                     const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  enumerateValuesInAllCollections<Columns::Objects>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndObjectsInAllCollectionsStatement, block, filter,
      "_enumerateKeysAndObjectsInAllCollectionsUsingBlock:withFilter:");
}

void Transaction::_enumerateKeysAndMetadataInCollection(std::string_view collection, const RowidKeyValueBlock& block,
                                                        const RowidKeyFilter& filter) {
  if (!block) return;
  // Columns::Metadata makes stepRows read the metadata from the column right after the key and
  // never deserialize an object.
  enumerateValuesInCollection<Columns::Metadata>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndMetadataInCollectionStatement, collection, block, filter,
      "_enumerateKeysAndMetadataInCollection:usingBlock:withFilter:");
}

void Transaction::_enumerateKeysAndMetadataInCollections(const std::vector<std::string>& collections,
                                                         const RowidCollectionKeyValueBlock& block,
                                                         const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  enumerateValuesInCollections<Columns::Metadata>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndMetadataInCollectionStatement, collections, block, filter,
      "_enumerateKeysAndMetadataInCollections:usingBlock:withFilter:");
}

void Transaction::_enumerateKeysAndMetadataInAllCollectionsUsingBlock(const RowidCollectionKeyValueBlock& block,
                                                                      const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  enumerateValuesInAllCollections<Columns::Metadata>(
      *this, &DizEvozidizConnectionInternal::enumerateKeysAndMetadataInAllCollectionsStatement, block, filter,
      "_enumerateKeysAndMetadataInAllCollectionsUsingBlock:withFilter:");
}

void Transaction::_enumerateRowsInCollection(std::string_view collection, const RowidKeyRowBlock& block,
                                             const RowidKeyFilter& filter) {
  if (!block) return;
  const std::string coll(collection);
  enumerate(
      *this, &DizEvozidizConnectionInternal::enumerateRowsInCollectionStatement, &coll, Columns::Rows,
      KeyFilterAdapter{filter},
      [&](std::int64_t rowid, const std::string&, const std::string& key, const Value& object, const Value& metadata,
          bool& stop) { block(rowid, key, object, metadata, stop); },
      "_enumerateRowsInCollection:usingBlock:withFilter:");
}

void Transaction::_enumerateRowsInCollections(const std::vector<std::string>& collections,
                                              const RowidCollectionKeyRowBlock& block,
                                              const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  // The caller's block already has the common six-argument shape, so it is passed through without
  // an adapter.
  enumerateEach(*this, &DizEvozidizConnectionInternal::enumerateRowsInCollectionStatement, collections, Columns::Rows,
                CollectionKeyFilterAdapter{filter}, block, "_enumerateRowsInCollections:usingBlock:withFilter:");
}

void Transaction::_enumerateRowsInAllCollectionsUsingBlock(const RowidCollectionKeyRowBlock& block,
                                                           const RowidCollectionKeyFilter& filter) {
  if (!block) return;
  enumerate(*this, &DizEvozidizConnectionInternal::enumerateRowsInAllCollectionsStatement, nullptr, Columns::Rows,
            CollectionKeyFilterAdapter{filter}, block, "_enumerateRowsInAllCollectionsUsingBlock:withFilter:");
}

// ---------------------------------------------------------------------------------------------
// Public forms

namespace {
// The caller's block behind an internal enumeration, whose blocks and filters take the rowid first.
template <class Block>
auto withoutRowid(const Block& block) {
  // The returned lambda captures the caller's block by reference. It may be used only while that
  // block lives, as the public forms do by converting it for the length of one call.
  return
      [&block](std::int64_t, auto&&... rest) -> decltype(auto) { return block(std::forward<decltype(rest)>(rest)...); };
}
Transaction::RowidKeyFilter wrap(const Transaction::KeyFilter& filter) {
  // An empty filter stays empty, so the internal form sees a filter that tests false and skips
  // filtering. Otherwise it would call an empty std::function, which throws
  // std::bad_function_call.
  if (!filter) return {};
  return withoutRowid(filter);
}
Transaction::RowidCollectionKeyFilter wrap(const Transaction::CollectionKeyFilter& filter) {
  if (!filter) return {};
  return withoutRowid(filter);
}
}  // namespace

void Transaction::enumerateKeysInCollection(std::string_view collection, const KeyBlock& block) {
  // The block is checked here as well, because the wrapping lambda converts to a non-empty
  // function even when the caller's block is empty.
  if (block) _enumerateKeysInCollection(collection, withoutRowid(block));
}

void Transaction::enumerateKeysInAllCollectionsUsingBlock(const CollectionKeyBlock& block) {
  if (block) _enumerateKeysInAllCollectionsUsingBlock(withoutRowid(block));
}

void Transaction::enumerateKeysAndObjectsInCollection(std::string_view collection, const KeyValueBlock& block,
                                                      const KeyFilter& filter) {
  if (block) _enumerateKeysAndObjectsInCollection(collection, withoutRowid(block), wrap(filter));
}

void Transaction::enumerateKeysAndObjectsInAllCollectionsUsingBlock(const CollectionKeyValueBlock& block,
                                                                    const CollectionKeyFilter& filter) {
  if (block) _enumerateKeysAndObjectsInAllCollectionsUsingBlock(withoutRowid(block), wrap(filter));
}

void Transaction::enumerateKeysAndMetadataInCollection(std::string_view collection, const KeyValueBlock& block,
                                                       const KeyFilter& filter) {
  if (block) _enumerateKeysAndMetadataInCollection(collection, withoutRowid(block), wrap(filter));
}

void Transaction::enumerateKeysAndMetadataInAllCollectionsUsingBlock(const CollectionKeyValueBlock& block,
                                                                     const CollectionKeyFilter& filter) {
  if (block) _enumerateKeysAndMetadataInAllCollectionsUsingBlock(withoutRowid(block), wrap(filter));
}

void Transaction::enumerateRowsInCollection(std::string_view collection, const KeyRowBlock& block,
                                            const KeyFilter& filter) {
  if (block) _enumerateRowsInCollection(collection, withoutRowid(block), wrap(filter));
}

void Transaction::enumerateRowsInAllCollectionsUsingBlock(const CollectionKeyRowBlock& block,
                                                          const CollectionKeyFilter& filter) {
  if (block) _enumerateRowsInAllCollectionsUsingBlock(withoutRowid(block), wrap(filter));
}

// ---------------------------------------------------------------------------------------------
// Key lists

namespace {

// prepareKeyList binds the collection as parameter 1 and the keys from parameter 2 on, after the
// text this tail starts.
constexpr std::string_view kKeyListTail = R"( WHERE "collection" = ? AND "key" IN ()";

// Key -> every index it has in the caller's list (a repeated key is delivered under each).
using KeyIndexes = std::unordered_map<std::string_view, std::vector<std::uint64_t>>;

// Prepares the IN statement for `count` keys and binds the collection and the keys at `indexes`.
sqlite3_stmt* prepareKeyList(DizEvozidizConnectionInternal& c, std::string_view head, const std::string& collection,
                             const std::vector<std::string>& keys, const std::uint64_t* indexes, std::size_t count,
                             const char* name) {
  // The text depends on `count`, so every chunk prepares a statement of its own.
  const std::string text = DizInListStatementText(head, kKeyListTail, count);
  sqlite3_stmt* statement = nullptr;
  // The byte count passed includes the text's terminating NUL.
  const int status = sqlite3_prepare_v2(c.db, text.c_str(), static_cast<int>(text.size() + 1), &statement, nullptr);
  if (status != SQLITE_OK) {
    DIZ_TXN_LOG_ERROR("%@: Error creating '%@' statement: %d %s", name, status, sqlite3_errmsg(c.db));
    // sqlite3_finalize accepts a null statement, so this line holds whether or not preparation
    // produced one.
    sqlite3_finalize(statement);
    return nullptr;
  }
  DizBindText(statement, 1, collection);
  // `indexes` picks the list positions to bind. For positions {3, 7}, keys[3] goes to parameter 2
  // and keys[7] to parameter 3.
  for (std::size_t i = 0; i < count; ++i) DizBindText(statement, static_cast<int>(i + 2), keys[indexes[i]]);
  return statement;
}

// Cache pass, then SQL for the keys the caches could not answer. `fromCaches(ck, object,
// metadata)` answers a key from the caches; `fromRow(ck, statement, object, metadata)` reads a row.
// Failures name the statement (`name`) or the operation (`method`).
template <class FromCaches, class FromRow, class Block>
void enumerateKeyList(const Transaction& t, const std::vector<std::string>& keys, std::string_view collection,
                      std::string_view head, const char* name, const char* method, const FromCaches& fromCaches,
                      const FromRow& fromRow, const Block& block) {
  // An empty list returns before a mutation item is pushed or any SQL runs.
  if (keys.empty()) return;
  DizEvozidizConnectionInternal& c = DizInternal(*t.connection());
  Pass p(c);
  const std::string coll(collection);
  std::vector<std::uint64_t> missing;
  Value object, metadata;
  // Cache hits are delivered first, in list order. Every other key is only remembered by its
  // position, for the SQL pass.
  for (std::uint64_t i = 0; i < keys.size(); ++i) {
    // `object` and `metadata` are shared across keys. Each form's block reads only the values that
    // its own fromCaches and fromRow write.
    if (fromCaches(DizCollectionKey::make(coll, keys[i]), object, metadata)) {
      block(i, object, metadata, p.stop);
      if (p.over()) break;
    } else {
      missing.push_back(i);
    }
  }
  // A stop during the cache pass ends the enumeration without running any SQL.
  if (p.stop) return;
  if (p.mutated()) throw t.mutationDuringEnumerationException();

  // The chunk is the largest number of keys one statement binds. With a chunk of 500, 1200 missing
  // keys run as statements of 500, 500 and 200.
  const std::size_t chunk = DizInListChunkSize(c.db, 1);
  KeyIndexes indexes;
  for (std::size_t next = 0; next < missing.size();) {
    const std::size_t count = std::min(missing.size() - next, chunk);
    sqlite3_stmt* statement = prepareKeyList(c, head, coll, keys, missing.data() + next, count, name);
    // A statement that cannot be prepared ends the enumeration silently. The keys of this chunk
    // and of every later chunk are never delivered.
    if (!statement) return;
    indexes.clear();
    // The chunk's positions are grouped by key: the list ["a", "b", "a"] maps "a" to [0, 2] and
    // "b" to [1]. The string_view keys point into the caller's `keys`, which outlive the map.
    for (std::size_t i = 0; i < count; ++i) indexes[keys[missing[next + i]]].push_back(missing[next + i]);
    next += count;
    {
      // With finalize = true, the chunk's statement, prepared only for this call, is handed to the
      // scope to be finalized.
      DizStatementScope scope(statement, true);
      int status;
      while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        // Rows are matched by the key text in column 0; a key that is not in this chunk's map is
        // skipped.
        auto found = indexes.find(DizColumnText(statement, 0));
        if (found == indexes.end()) continue;
        // The row is read once for all positions of its key, then delivered to each of those
        // positions.
        fromRow(DizCollectionKey::make(coll, found->first), statement, object, metadata);
        for (std::uint64_t index : found->second) {
          block(index, object, metadata, p.stop);
          if (p.over()) break;
        }
        // Erased even when the block stopped. After a full pass, the entries left are this chunk's
        // keys that have no row.
        indexes.erase(found);
        if (p.over()) break;
      }
      logStepFailure(p, status, method);
    }
    if (p.stop) return;
    if (p.mutated()) throw t.mutationDuringEnumerationException();
    // Keys without a row, in list order.
    std::vector<std::uint64_t> absent;
    // The map's order is unspecified, so the leftover positions are sorted and delivered in list
    // order, each with a nil object and nil metadata.
    for (const auto& entry : indexes) absent.insert(absent.end(), entry.second.begin(), entry.second.end());
    std::sort(absent.begin(), absent.end());
    const Value nil{};
    for (std::uint64_t index : absent) {
      block(index, nil, nil, p.stop);
      if (p.over()) break;
    }
    if (p.stop) return;
    if (p.mutated()) throw t.mutationDuringEnumerationException();
  }
}

}  // namespace

namespace {

// A key list delivering only objects or only metadata, from the caches or from `head`'s statement
// (key, value).
template <Columns C>
void enumerateValuesForKeys(const Transaction& t, const std::vector<std::string>& keys, std::string_view collection,
                            std::string_view head, const char* name, const char* method,
                            const Transaction::IndexValueBlock& block) {
  DizEvozidizConnectionInternal& c = DizInternal(*t.connection());
  enumerateKeyList(
      t, keys, collection, head, name, method,
      [&](const DizCollectionKeyPtr& ck, Value& object, Value& metadata) {
        // The object form asks only the object cache, and the metadata form only the metadata
        // cache. A miss sends the key to SQL.
        if constexpr (C == Columns::Objects) {
          const Value* cached = c.objectCache ? c.objectCache->objectForKey(ck) : nullptr;
          if (cached) object = *cached;
          return cached != nullptr;
        } else {
          const Value* cached = c.metadataCache ? c.metadataCache->objectForKey(ck) : nullptr;
          if (cached) metadata = DizMetadataFromCache(*cached);
          return cached != nullptr;
        }
      },
      [&](const DizCollectionKeyPtr& ck, sqlite3_stmt* statement, Value& object, Value& metadata) {
        // With bounded = false, a value read here is cached even when the cache is at its limit.
        if constexpr (C == Columns::Objects)
          object = objectOfRow(c, ck, statement, 1, false);
        else
          metadata = metadataOfRow(c, ck, statement, 1, false);
      },
      [&](std::uint64_t index, const Value& object, const Value& metadata, bool& stop) {
        block(index, valueOf<C>(object, metadata), stop);
      });
}

}  // namespace

void Transaction::enumerateObjectsForKeys(const std::vector<std::string>& keys, std::string_view collection,
                                          const IndexValueBlock& block) {
  if (!block) return;
  // The statement returns the key in column 0 and the object bytes in column 1, which fromRow
  // passes to objectOfRow.
  enumerateValuesForKeys<Columns::Objects>(*this, keys, collection, R"(SELECT "key", "data" FROM "database2")",
                                           "objectsForKeys",
                                           "enumerateObjectsForKeys:inCollection:unorderedUsingBlock:", block);
}

void Transaction::enumerateMetadataForKeys(const std::vector<std::string>& keys, std::string_view collection,
                                           const IndexValueBlock& block) {
  if (!block) return;
  // Same layout as the object form, with the metadata bytes in column 1.
  enumerateValuesForKeys<Columns::Metadata>(*this, keys, collection, R"(SELECT "key", "metadata" FROM "database2")",
                                            "metadataForKeys",
                                            "enumerateMetadataForKeys:inCollection:unorderedUsingBlock:", block);
}

void Transaction::enumerateRowsForKeys(const std::vector<std::string>& keys, std::string_view collection,
                                       const IndexRowBlock& block) {
  if (!block) return;
  DizEvozidizConnectionInternal& c = *connection_;
  enumerateKeyList(
      *this, keys, collection, R"(SELECT "key", "data", "metadata" FROM "database2")", "objectsAndMetadataForKeys",
      "enumerateRowsForKeys:inCollection:unorderedUsingBlock:",
      [&](const DizCollectionKeyPtr& ck, Value& object, Value& metadata) {
        // A row is answered from the caches only when both hold the key. If only one does, the key
        // goes to SQL, where objectOfRow or metadataOfRow still take the cached half without
        // deserializing it.
        if (!c.objectCache || !c.metadataCache) return false;
        if (!c.objectCache->containsKey(ck) || !c.metadataCache->containsKey(ck)) return false;
        // Dereferenced because containsKey has just reported the entry.
        object = *c.objectCache->objectForKey(ck);
        metadata = DizMetadataFromCache(*c.metadataCache->objectForKey(ck));
        return true;
      },
      [&](const DizCollectionKeyPtr& ck, sqlite3_stmt* statement, Value& object, Value& metadata) {
        object = objectOfRow(c, ck, statement, 1, false);
        // Column 1 holds the object bytes and column 2 the metadata bytes.
        metadata = metadataOfRow(c, ck, statement, 2, false);
      },
      block);
}

void Transaction::_enumerateRowidsForKeys(const std::vector<std::string>& keys, std::string_view collection,
                                          const IndexRowidBlock& block) {
  // An empty block or an empty key list returns before anything runs.
  if (!block || keys.empty()) return;
  // A single key skips the IN statement and uses getRowid. The block is called with index 0 only
  // when a row exists, and no mutation item is pushed for that call.
  if (keys.size() == 1) {
    std::int64_t rowid = 0;
    bool stop = false;
    if (getRowid(&rowid, keys[0], collection)) block(0, rowid, stop);
    return;
  }
  DizEvozidizConnectionInternal& c = *connection_;
  Pass p(c);
  const std::string coll(collection);
  const std::size_t chunk = DizInListChunkSize(c.db, 1);
  // prepareKeyList binds by position, so this is the identity list 0..n-1 and each chunk binds the
  // next run of keys.
  std::vector<std::uint64_t> positions(keys.size());
  for (std::uint64_t i = 0; i < keys.size(); ++i) positions[i] = i;
  KeyIndexes indexes;
  for (std::size_t next = 0; next < keys.size();) {
    const std::size_t count = std::min(keys.size() - next, chunk);
    // This statement returns the rowid in column 0 and the key in column 1.
    sqlite3_stmt* statement = prepareKeyList(c, R"(SELECT "rowid", "key" FROM "database2")", coll, keys,
                                             positions.data() + next, count, "objectsForKeys");
    if (!statement) return;
    indexes.clear();
    // Positions here are the list indexes themselves, so a key repeated within a chunk collects
    // each of its indexes.
    for (std::size_t i = next; i < next + count; ++i) indexes[keys[i]].push_back(i);
    next += count;
    {
      DizStatementScope scope(statement, true);
      int status;
      while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        auto found = indexes.find(DizColumnText(statement, 1));
        if (found == indexes.end()) continue;
        const std::int64_t rowid = sqlite3_column_int64(statement, 0);
        for (std::uint64_t index : found->second) {
          block(index, rowid, p.stop);
          if (p.over()) break;
        }
        indexes.erase(found);
        if (p.over()) break;
      }
      logStepFailure(p, status, "_enumerateRowidsForKeys:inCollection:unorderedUsingBlock:");
    }
    // Unlike the value key lists, keys without a row are never delivered here: the entries left in
    // the map after a chunk are dropped.
    if (p.stop) return;
    if (p.mutated()) throw mutationDuringEnumerationException();
  }
}
