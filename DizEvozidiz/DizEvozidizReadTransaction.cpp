// Lifecycle, counts, rowid lookups and fetches of the read transaction.

#include <utility>

#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizTransactionInternal.h"
#include "DizEvozidiz/DizMemoryTable.h"

using platform::Bytes;
using platform::Value;

DizLookup DizLookupRowid(DizEvozidizConnectionInternal& c, const DizCollectionKeyPtr& collectionKey,
                         std::int64_t& rowid) {
  // rowid is cleared first, so every result other than Found leaves it at 0; getRowid passes that
  // 0 straight on to its own caller.
  rowid = 0;
  if (!collectionKey) return DizLookup::Missing;
  if (const std::int64_t* cached = c.keyCache.keyForObject(collectionKey)) {
    rowid = *cached;
    return DizLookup::Found;
  }
  sqlite3_stmt* statement = c.getRowidForKeyStatement();
  if (!statement) return DizLookup::Failed;
  // The scope is opened before binding and covers every return below, including the early returns
  // inside the switch.
  DizStatementScope scope(statement, false);
  // Parameter 1 is the collection and parameter 2 the key, the same order used by every by-key
  // statement in this file.
  DizBindText(statement, 1, collectionKey->collection());
  DizBindText(statement, 2, collectionKey->key());
  const int status = sqlite3_step(statement);
  switch (DizStepKind(status)) {
    case DizStep::Row:
      rowid = sqlite3_column_int64(statement, 0);
      // Only a found row is cached. A Missing result leaves no entry, so the next lookup of the
      // same key asks the database again.
      c.keyCache.setObject(collectionKey, rowid);
      return DizLookup::Found;
    case DizStep::Done:
      return DizLookup::Missing;
    case DizStep::Error:
      DIZ_TXN_LOG_ERROR("%@: Error executing 'getRowidForKeyStatement': %d %s", status, sqlite3_errmsg(c.db));
      c.noteStatementFailure(status);
      return DizLookup::Failed;
  }
  // Reached only if DizStepKind yields a value outside the three cases above; it is reported as
  // Failed.
  return DizLookup::Failed;
}

namespace {

// Runs the given deserializer and returns its result unchanged. A nil result from non-empty bytes
// counts as undecodable: it is logged under `what` and reported to the connection with the raw
// bytes.
Value deserialize(DizEvozidizConnectionInternal& c, const DizEvozidizDeserializer& deserializer, const char* what,
                  const std::string& collection, const std::string& key, std::span<const std::uint8_t> bytes) {
  Value value = deserializer(collection, key, bytes);
  // Example: a 12-byte blob that deserializes to nil is logged and noted, while a zero-length blob
  // that gives nil passes silently.
  if (value.isNil() && !bytes.empty()) {
    DIZ_TXN_LOG_WARN("%@: Unable to deserialize %@ for collection(%@) key(%@): %lu bytes read as nil", what, collection,
                     key, static_cast<unsigned long>(bytes.size()));
    c.noteUndecodableValue(collection, key, bytes);
  }
  return value;
}

}  // namespace

Value DizDeserializeObject(DizEvozidizConnectionInternal& c, const std::string& collection, const std::string& key,
                           std::span<const std::uint8_t> bytes) {
  // Objects reach the deserializer even when their bytes are empty, and whatever it returns for
  // them is handed back.
  return deserialize(c, c.objectDeserializer(), "object", collection, key, bytes);
}

Value DizDeserializeMetadata(DizEvozidizConnectionInternal& c, const std::string& collection, const std::string& key,
                             std::span<const std::uint8_t> bytes) {
  // Unlike objects, empty metadata is nil without a call to the deserializer, so a row stored
  // without metadata never reaches it.
  if (bytes.empty()) return {};
  return deserialize(c, c.metadataDeserializer(), "metadata", collection, key, bytes);
}

namespace {

// Steps a statement expected to give at most one row; logs a failure under `name`.
DizStep stepOnce(DizEvozidizConnectionInternal& c, sqlite3_stmt* statement, const char* name) {
  // Only one step is taken, so a second row, if the statement had one, is never read.
  const int status = sqlite3_step(statement);
  const DizStep kind = DizStepKind(status);
  if (kind == DizStep::Error) {
    DIZ_TXN_LOG_ERROR("%@: Error executing '%@': %d %s", name, status, sqlite3_errmsg(c.db));
    c.noteStatementFailure(status);
  }
  return kind;
}

// Steps a statement that reads the row `rowid` of "database2" (bound already) and expects at most
// one row. A row known not to read is not asked for; a failure is logged under `name` and, where
// it met damaged pages, the row becomes one that does not read.
DizStep stepRowOnce(DizEvozidizConnectionInternal& c, sqlite3_stmt* statement, const char* name, std::int64_t rowid) {
  // A skipped row returns Error without touching the statement, logging or noting anything again.
  // Callers treat every non-Row kind alike, so it reads as not found.
  if (c.skipsUnreadableRow(rowid)) return DizStep::Error;
  const int status = sqlite3_step(statement);
  const DizStep kind = DizStepKind(status);
  if (kind == DizStep::Error) {
    DIZ_TXN_LOG_ERROR("%@: Error executing '%@': %d %s", name, status, sqlite3_errmsg(c.db));
    // The failure goes to noteRowReadFailure along with the rowid, rather than to
    // noteStatementFailure, so the connection can tie it to this row.
    c.noteRowReadFailure(rowid, status);
  }
  return kind;
}

// Shared body of the three counts. A null `collection` means the statement takes no parameter. It
// returns 0 for a missing statement, a failed step, no row or a non-positive count, so 0 does not
// tell an empty store from a failure.
std::uint64_t countWith(DizEvozidizConnectionInternal& c, sqlite3_stmt* statement, const char* name,
                        const std::string_view* collection) {
  if (!statement) return 0;
  DizStatementScope scope(statement, false);
  if (collection) DizBindText(statement, 1, *collection);
  if (stepOnce(c, statement, name) != DizStep::Row) return 0;
  const std::int64_t count = sqlite3_column_int64(statement, 0);
  // Negative counts clamp to 0 before the cast; otherwise -1 would become 18446744073709551615.
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// A row is named by a collection key or by the key cache's entry for it; the entry makes its shared
// key only when a cache is to keep something under it.
const std::string& collectionOf(const DizCollectionKeyPtr& ck) { return ck->collection(); }
const std::string& collectionOf(const DizKeyCacheEntry& entry) { return entry.collection(); }
const std::string& keyOf(const DizCollectionKeyPtr& ck) { return ck->key(); }
const std::string& keyOf(const DizKeyCacheEntry& entry) { return entry.key(); }
const DizCollectionKeyPtr& sharedKeyOf(const DizCollectionKeyPtr& ck) { return ck; }
const DizCollectionKeyPtr& sharedKeyOf(const DizKeyCacheEntry& entry) { return entry.sharedKey(); }

template <class Row>
void cacheObject(DizEvozidizConnectionInternal& c, const Row& row, const Value& object) {
  // A nil object is never stored, so a row whose object deserialized to nil is read from the
  // database again on the next fetch.
  if (c.objectCache && !object.isNil()) c.objectCache->setObject(object, sharedKeyOf(row));
}
template <class Row>
void cacheMetadata(DizEvozidizConnectionInternal& c, const Row& row, const Value& metadata) {
  // Metadata is cached even when nil, wrapped in DizMetadataCacheValue, so a row known to have no
  // metadata is answered from the cache. Readers unwrap it with DizMetadataFromCache.
  if (c.metadataCache) c.metadataCache->setObject(DizMetadataCacheValue(metadata), sharedKeyOf(row));
}

// The reads of a row by its rowid once the caches have missed: deserialize and cache.
template <class Row>
Value readObjectByRowid(DizEvozidizConnectionInternal& c, const Row& row, std::int64_t rowid) {
  // It returns nil alike for a missing statement, a skipped or failing row, or no row at all.
  sqlite3_stmt* statement = c.getDataForRowidStatement();
  if (!statement) return {};
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  if (stepRowOnce(c, statement, "getDataForRowidStatement", rowid) != DizStep::Row) return {};
  // The column's bytes are deserialized while the statement still holds the row, inside the scope.
  Value object = DizDeserializeObject(c, collectionOf(row), keyOf(row), DizColumnBytes(statement, 0));
  cacheObject(c, row, object);
  return object;
}

template <class Row>
Value readMetadataByRowid(DizEvozidizConnectionInternal& c, const Row& row, std::int64_t rowid) {
  sqlite3_stmt* statement = c.getMetadataForRowidStatement();
  if (!statement) return {};
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  if (stepRowOnce(c, statement, "getMetadataForRowidStatement", rowid) != DizStep::Row) return {};
  Value metadata = DizDeserializeMetadata(c, collectionOf(row), keyOf(row), DizColumnBytes(statement, 0));
  cacheMetadata(c, row, metadata);
  return metadata;
}

// Fills the wanted values (nil first) from `statement`'s current row, whose object and metadata
// columns start at `column`, and caches them.
template <class Row>
void readWantedValues(DizEvozidizConnectionInternal& c, const Row& row, sqlite3_stmt* statement, int column,
                      Value* object, Value* metadata) {
  // A null pointer skips its column. The object is read at `column` and the metadata at `column +
  // 1`. Example: by rowid `column` is 0, giving columns 0 and 1; by key column 0 holds the rowid,
  // so `column` is 1, giving columns 1 and 2.
  if (object) {
    *object = DizDeserializeObject(c, collectionOf(row), keyOf(row), DizColumnBytes(statement, column));
    cacheObject(c, row, *object);
  }
  if (metadata) {
    *metadata = DizDeserializeMetadata(c, collectionOf(row), keyOf(row), DizColumnBytes(statement, column + 1));
    cacheMetadata(c, row, *metadata);
  }
}

// True once the row was stepped to, even if both pointers are null or both values are nil. False
// leaves the outputs as the caller set them.
template <class Row>
bool readAllByRowid(DizEvozidizConnectionInternal& c, const Row& row, std::int64_t rowid, Value* object,
                    Value* metadata) {
  sqlite3_stmt* statement = c.getAllForRowidStatement();
  if (!statement) return false;
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  if (stepRowOnce(c, statement, "getAllForRowidStatement", rowid) != DizStep::Row) return false;
  readWantedValues(c, row, statement, 0, object, metadata);
  return true;
}

// Makes an owning copy, so the result outlives the statement's current row; an empty span gives
// empty Bytes.
Bytes copyBytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Where the database knows rows that do not read, a read by key learns the row's rowid first, from
// the index (whole where only the table's pages are damaged), and then reads by rowid, so that such
// a row is passed over. False when that lookup found no row.
bool learnRowidBeforeReadByKey(DizEvozidizConnectionInternal& c, std::string_view collection, std::string_view key) {
  // Without known unreadable rows this is always true, and reads by key go straight on to the key
  // cache or the by-key statements.
  if (!c.knowsUnreadableRows()) return true;
  std::int64_t rowid = 0;
  // Only Missing stops the read; Found and Failed both let it go on. A found rowid is left in the
  // key cache by DizLookupRowid, and the caller's next keyCache.keyForObject check picks it up, so
  // the read goes by rowid.
  return DizLookupRowid(c, DizCollectionKey::make(collection, key), rowid) != DizLookup::Missing;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

DizEvozidizReadTransaction::DizEvozidizReadTransaction(DizEvozidizConnectionInternal* connection,
                                                       bool isReadWriteTransaction)
    : connection_(connection), isReadWriteTransaction_(isReadWriteTransaction) {
  // Both flags live on the shared connection and are reset here, so hasMetCorruption reports only
  // what was met since this transaction was constructed.
  connection_->corruptionMetInTransaction = false;
  connection_->damagedPagesMetInTransaction = false;
}

// Only corruptionMetInTransaction is read; damagedPagesMetInTransaction is not consulted in this
// file.
bool DizEvozidizReadTransaction::hasMetCorruption() const { return connection_->corruptionMetInTransaction; }

DizEvozidizReadTransaction::~DizEvozidizReadTransaction() = default;

DizEvozidizConnection* DizEvozidizReadTransaction::connection() const { return connection_; }

DizEvozidizReadTransaction::Ptr DizEvozidizReadTransaction::initWithConnection(
    DizEvozidizConnectionInternal* connection, bool isReadWriteTransaction) {
  // The connection pointer is stored as given and dereferenced by the constructor and every
  // method, so it must be non-null and must outlive the transaction.
  return std::make_shared<DizEvozidizReadTransaction>(connection, isReadWriteTransaction);
}

const char* DizEvozidizReadTransaction::className() const {
  // In this file the read-write flag is read only here, to choose the class name used in messages.
  return isReadWriteTransaction_ ? "DizEvozidizReadWriteTransaction" : "DizEvozidizReadTransaction";
}

// The connection's step helpers log a failure themselves.
void DizEvozidizReadTransaction::beginTransaction() { connection_->stepBeginTransaction(); }
void DizEvozidizReadTransaction::beginImmediateTransaction() { connection_->stepBeginImmediateTransaction(); }

void DizEvozidizReadTransaction::commitTransaction() { connection_->stepCommitTransaction(); }
void DizEvozidizReadTransaction::rollbackTransaction() { connection_->stepRollbackTransaction(); }

// Builds the exception but does not throw it; the caller decides. The reason names className() and
// this object's address, so read and read-write transactions give different text.
platform::Exception DizEvozidizReadTransaction::mutationDuringEnumerationException() const {
  std::string reason = platform::format("Database <%@: %p> was mutated while being enumerated.", className(),
                                        static_cast<const void*>(this));
  Value userInfo = Value::dictionary(
      {{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
        "If you modify the database during enumeration you MUST set the 'stop' parameter of the enumeration "
        "block to YES (*stop = YES;)."}});
  return platform::Exception(std::string(DizEvozidizExceptionName), std::move(reason), std::move(userInfo));
}

// ---------------------------------------------------------------------------------------------
// Counts and listings

std::uint64_t DizEvozidizReadTransaction::numberOfCollections() {
  auto& c = *connection_;
  return countWith(c, c.getCollectionCountStatement(), "getCollectionCountStatement", nullptr);
}

std::uint64_t DizEvozidizReadTransaction::numberOfKeysInCollection(std::string_view collection) {
  auto& c = *connection_;
  // The address of the parameter is valid only during this call; countWith binds it before
  // returning.
  return countWith(c, c.getKeyCountForCollectionStatement(), "getKeyCountForCollectionStatement", &collection);
}

std::uint64_t DizEvozidizReadTransaction::numberOfKeysInAllCollections() {
  auto& c = *connection_;
  return countWith(c, c.getKeyCountForAllStatement(), "getKeyCountForAllStatement", nullptr);
}

// nullopt only when the connection gives no statement. The finalize flag is set by the connection
// and handed to the scope, unlike the false used for the other statements.
std::optional<std::vector<std::string>> DizEvozidizReadTransaction::allCollections() {
  auto& c = *connection_;
  bool finalize = false;
  sqlite3_stmt* statement = c.enumerateCollectionsStatement(finalize);
  if (!statement) return std::nullopt;
  DizStatementScope scope(statement, finalize);
  std::vector<std::string> result;
  int status;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) result.emplace_back(DizColumnText(statement, 0));
  // A failed step is logged, yet the names read so far are still returned. Example: if three names
  // were read and the fourth step errors, the result holds those three.
  if (status != SQLITE_DONE) {
    DIZ_TXN_LOG_ERROR("%@: Error executing 'enumerateCollectionsStatement': %d %s", status, sqlite3_errmsg(c.db));
    c.noteStatementFailure(status);
  }
  return result;
}

std::vector<std::string> DizEvozidizReadTransaction::allKeysInCollection(std::string_view collection) {
  std::vector<std::string> keys;
  // The count only sizes the reservation; a failed count reserves 0 and the enumeration still
  // fills the vector.
  keys.reserve(numberOfKeysInCollection(collection));
  // The callback ignores the rowid and never sets the stop flag, so every key the enumeration
  // visits is kept.
  _enumerateKeysInCollection(collection, [&](std::int64_t, const std::string& key, bool&) { keys.push_back(key); });
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Rowids

bool DizEvozidizReadTransaction::getRowid(std::int64_t* rowid, const DizCollectionKeyPtr& collectionKey) {
  std::int64_t found = 0;
  // True only for Found, so a database failure looks the same as an absent key. With a null
  // `rowid` only existence is reported.
  const bool ok = DizLookupRowid(*connection_, collectionKey, found) == DizLookup::Found;
  if (rowid) *rowid = found;
  return ok;
}

bool DizEvozidizReadTransaction::getRowid(std::int64_t* rowid, std::string_view key, std::string_view collection) {
  // The arguments arrive as (key, collection) but DizCollectionKey::make takes (collection, key).
  return getRowid(rowid, DizCollectionKey::make(collection, key));
}

DizCollectionKeyPtr DizEvozidizReadTransaction::collectionKeyForRowid(std::int64_t rowid) {
  auto& c = *connection_;
  // The key cache answers both directions: by rowid here, and by key through keyForObject in
  // DizLookupRowid.
  if (const DizKeyCacheEntry* cached = c.keyCache.objectForKey(rowid)) return cached->sharedKey();
  sqlite3_stmt* statement = c.getKeyForRowidStatement();
  if (!statement) return nullptr;
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  // Null is returned for a missing statement, a skipped or failing row, or no row.
  if (stepRowOnce(c, statement, "getKeyForRowidStatement", rowid) != DizStep::Row) return nullptr;
  // Column 0 is the collection and column 1 the key, matching make's argument order; the new key
  // is cached under its rowid.
  DizCollectionKeyPtr ck = DizCollectionKey::make(DizColumnText(statement, 0), DizColumnText(statement, 1));
  c.keyCache.setObject(ck, rowid);
  return ck;
}

bool DizEvozidizReadTransaction::hasRowid(std::int64_t rowid) {
  auto& c = *connection_;
  if (c.keyCache.containsKey(rowid)) return true;
  // A row that does not read is there all the same.
  if (c.isUnreadableRow(rowid)) return true;
  sqlite3_stmt* statement = c.getCountForRowidStatement();
  if (!statement) return false;
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  if (stepRowOnce(c, statement, "getCountForRowidStatement", rowid) != DizStep::Row) return false;
  return sqlite3_column_int64(statement, 0) > 0;
}

bool DizEvozidizReadTransaction::getCollectionKeyObject(DizCollectionKeyPtr* collectionKey, Value* object,
                                                        std::int64_t rowid) {
  DizCollectionKeyPtr ck = collectionKeyForRowid(rowid);
  Value value;
  // The object is asked for only when the key is known; it comes from the object cache or a read
  // by rowid, and may be nil while the result is still true.
  if (ck) value = objectForCollectionKey(ck, rowid);
  if (collectionKey) *collectionKey = ck;
  if (object) *object = std::move(value);
  return ck != nullptr;
}

bool DizEvozidizReadTransaction::getCollectionKeyMetadata(DizCollectionKeyPtr* collectionKey, Value* metadata,
                                                          std::int64_t rowid) {
  DizCollectionKeyPtr ck = collectionKeyForRowid(rowid);
  Value value;
  if (ck) value = metadataForCollectionKey(ck, rowid);
  if (collectionKey) *collectionKey = ck;
  if (metadata) *metadata = std::move(value);
  return ck != nullptr;
}

bool DizEvozidizReadTransaction::getCollectionKey(DizCollectionKeyPtr* collectionKey, Value* object, Value* metadata,
                                                  std::int64_t rowid) {
  // Unlike the two methods above, success here depends on getObject. A key whose row then fails to
  // read gives a null key and false.
  DizCollectionKeyPtr ck = collectionKeyForRowid(rowid);
  bool found = false;
  if (ck) {
    found = getObject(object, metadata, ck, rowid);
  } else {
    if (object) *object = Value();
    if (metadata) *metadata = Value();
  }
  if (collectionKey) *collectionKey = found ? ck : nullptr;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Fetch by key

bool DizEvozidizReadTransaction::hasObjectForKey(std::string_view key, std::string_view collection) {
  auto& c = *connection_;
  DizCollectionKeyPtr ck = DizCollectionKey::make(collection, key);
  // A hit in either cache counts. Otherwise getRowid decides, and on Found it leaves the rowid in
  // the key cache for later reads.
  if (c.objectCache && c.objectCache->containsKey(ck)) return true;
  if (c.metadataCache && c.metadataCache->containsKey(ck)) return true;
  return getRowid(nullptr, ck);
}

Value DizEvozidizReadTransaction::objectForKey(std::string_view key, std::string_view collection) {
  auto& c = *connection_;
  // The caches are searched with the caller's strings, hashed once; a key object is made only for
  // what the object cache keeps.
  const DizCollectionKeyView probe(collection, key);
  if (c.objectCache) {
    if (const Value* cached = c.objectCache->objectForKey(probe)) return *cached;
  }
  // When unreadable rows are known and the lookup finds no row, nil is returned without running
  // the by-key statement.
  if (!learnRowidBeforeReadByKey(c, collection, key)) return {};
  const DizKeyCacheEntry* known = nullptr;
  // `known` receives the cache entry, which is used as the Row, so the deserializer gets the
  // entry's strings and a shared key is made only if a cache stores the result.
  if (const std::int64_t* rowid = c.keyCache.keyForObject(probe, &known)) return readObjectByRowid(c, *known, *rowid);

  sqlite3_stmt* statement = c.getDataForKeyStatement();
  if (!statement) return {};
  DizStatementScope scope(statement, false);
  DizBindText(statement, 1, collection);
  DizBindText(statement, 2, key);
  const int status = sqlite3_step(statement);
  // SQLITE_DONE is silently nil; any other status is logged with the key and noted.
  if (status != SQLITE_ROW) {
    if (status != SQLITE_DONE) {
      DIZ_TXN_LOG_ERROR("%@: Error executing 'getDataForKeyStatement': %d %s, key(%@)", status, sqlite3_errmsg(c.db),
                        std::string(key));
      c.noteStatementFailure(status);
    }
    return {};
  }
  // A row found by key leaves its rowid in the key cache, whatever the object and whether or not
  // objects are cached. The entry copies the pair into its own strings (in a full cache, the evicted
  // entry's) and lends them to the deserializer.
  const DizKeyCacheEntry& entry = c.keyCache.setObject(probe, sqlite3_column_int64(statement, 0));
  // Column 0 held the rowid, so the object bytes are in column 1.
  Value object = DizDeserializeObject(c, entry.collection(), entry.key(), DizColumnBytes(statement, 1));
  cacheObject(c, entry, object);
  return object;
}

Value DizEvozidizReadTransaction::metadataForKey(std::string_view key, std::string_view collection) {
  auto& c = *connection_;
  const DizCollectionKeyView probe(collection, key);
  if (c.metadataCache) {
    if (const Value* cached = c.metadataCache->objectForKey(probe)) return DizMetadataFromCache(*cached);
  }
  if (!learnRowidBeforeReadByKey(c, collection, key)) return {};
  const DizKeyCacheEntry* known = nullptr;
  if (const std::int64_t* rowid = c.keyCache.keyForObject(probe, &known)) return readMetadataByRowid(c, *known, *rowid);

  sqlite3_stmt* statement = c.getMetadataForKeyStatement();
  if (!statement) return {};
  DizStatementScope scope(statement, false);
  DizBindText(statement, 1, collection);
  DizBindText(statement, 2, key);
  // Here a failed step is logged by stepOnce, which does not name the key, unlike objectForKey.
  if (stepOnce(c, statement, "getMetadataForKeyStatement") != DizStep::Row) return {};
  // As objectForKey: the rowid is kept whatever the caches.
  const DizKeyCacheEntry& entry = c.keyCache.setObject(probe, sqlite3_column_int64(statement, 0));
  Value metadata = DizDeserializeMetadata(c, entry.collection(), entry.key(), DizColumnBytes(statement, 1));
  cacheMetadata(c, entry, metadata);
  return metadata;
}

bool DizEvozidizReadTransaction::getObject(Value* object, Value* metadata, std::string_view key,
                                           std::string_view collection) {
  auto& c = *connection_;
  const DizCollectionKeyView probe(collection, key);
  const Value* cachedObject = c.objectCache ? c.objectCache->objectForKey(probe) : nullptr;
  Value objectValue = cachedObject ? *cachedObject : Value();
  const Value* cachedMetadata = c.metadataCache ? c.metadataCache->objectForKey(probe) : nullptr;
  Value metadataValue = cachedMetadata ? *cachedMetadata : Value();
  // If either value is cached, only the missing one is fetched through its single-value method,
  // and the result is true even if that fetch finds nothing. Example: object cached and metadata
  // not, so metadata comes from metadataForKey.
  if (cachedObject || cachedMetadata) {
    if (object && !cachedObject) objectValue = objectForKey(key, collection);
    if (metadata && !cachedMetadata) metadataValue = metadataForKey(key, collection);
    if (object) *object = std::move(objectValue);
    if (metadata) *metadata = DizMetadataFromCache(metadataValue);
    return true;
  }

  // Outputs are cleared before any read, so every false return below leaves them nil.
  if (object) *object = Value();
  if (metadata) *metadata = Value();
  if (!learnRowidBeforeReadByKey(c, collection, key)) return false;
  const DizKeyCacheEntry* known = nullptr;
  if (const std::int64_t* rowid = c.keyCache.keyForObject(probe, &known))
    return readAllByRowid(c, *known, *rowid, object, metadata);

  sqlite3_stmt* statement = c.getAllForKeyStatement();
  if (!statement) return false;
  DizStatementScope scope(statement, false);
  DizBindText(statement, 1, collection);
  DizBindText(statement, 2, key);
  if (stepOnce(c, statement, "getAllForKeyStatement") != DizStep::Row) return false;
  // As objectForKey: the rowid is kept whatever the caches.
  const DizKeyCacheEntry& entry = c.keyCache.setObject(probe, sqlite3_column_int64(statement, 0));
  // Column 0 is the rowid, so the object and metadata start at column 1.
  readWantedValues(c, entry, statement, 1, object, metadata);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fetch by a known row

Value DizEvozidizReadTransaction::objectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  // A null key gives nil. The rowid is taken as given: the key cache and learnRowidBeforeReadByKey
  // are not consulted, and the rowid is not checked against `ck`.
  if (!ck) return {};
  auto& c = *connection_;
  if (c.objectCache) {
    if (const Value* cached = c.objectCache->objectForKey(ck)) return *cached;
  }
  return readObjectByRowid(c, ck, rowid);
}

Value DizEvozidizReadTransaction::metadataForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  if (!ck) return {};
  auto& c = *connection_;
  if (c.metadataCache) {
    if (const Value* cached = c.metadataCache->objectForKey(ck)) return DizMetadataFromCache(*cached);
  }
  return readMetadataByRowid(c, ck, rowid);
}

Value DizEvozidizReadTransaction::objectForKey(std::string_view key, std::string_view collection, std::int64_t rowid) {
  return objectForCollectionKey(DizCollectionKey::make(collection, key), rowid);
}

Value DizEvozidizReadTransaction::metadataForKey(std::string_view key, std::string_view collection,
                                                 std::int64_t rowid) {
  return metadataForCollectionKey(DizCollectionKey::make(collection, key), rowid);
}

bool DizEvozidizReadTransaction::getObject(Value* object, Value* metadata, const DizCollectionKeyPtr& ck,
                                           std::int64_t rowid) {
  if (object) *object = Value();
  if (metadata) *metadata = Value();
  if (!ck) return false;
  auto& c = *connection_;
  const bool objectCached = c.objectCache && c.objectCache->containsKey(ck);
  const bool metadataCached = c.metadataCache && c.metadataCache->containsKey(ck);
  if (objectCached || metadataCached) {
    // Either cache holding the key sends each value through its own single-value method, cache
    // first and then a read by rowid, and the result is true whatever those find.
    if (object) *object = objectForCollectionKey(ck, rowid);
    if (metadata) *metadata = metadataForCollectionKey(ck, rowid);
    return true;
  }
  // Neither value is cached, so one statement reads both; the result is false when the row is
  // missing, skipped or fails.
  return readAllByRowid(c, ck, rowid, object, metadata);
}

bool DizEvozidizReadTransaction::getObject(Value* object, Value* metadata, std::string_view key,
                                           std::string_view collection, std::int64_t rowid) {
  return getObject(object, metadata, DizCollectionKey::make(collection, key), rowid);
}

// ---------------------------------------------------------------------------------------------
// Raw bytes

namespace {

// Reads columns of one row by the cached rowid, else by (collection, key) learning the rowid.
// `read` gets the statement and the index of the first value column.
template <class Read>
bool readSerialized(DizEvozidizConnectionInternal& c, const DizCollectionKeyPtr& ck, sqlite3_stmt* byRowid,
                    const char* byRowidName, sqlite3_stmt* byKey, const char* byKeyName, Read&& read) {
  // No object or metadata cache is consulted, so serialized bytes always come from the database.
  // `ck` is dereferenced and must be non-null.
  if (!learnRowidBeforeReadByKey(c, ck->collection(), ck->key())) return false;
  if (const std::int64_t* rowid = c.keyCache.keyForObject(ck)) {
    // With a cached rowid but no by-rowid statement, this returns false without trying the by-key
    // statement.
    if (!byRowid) return false;
    DizStatementScope scope(byRowid, false);
    sqlite3_bind_int64(byRowid, 1, *rowid);
    if (stepRowOnce(c, byRowid, byRowidName, *rowid) != DizStep::Row) return false;
    read(byRowid, 0);
    return true;
  }
  if (!byKey) return false;
  DizStatementScope scope(byKey, false);
  DizBindText(byKey, 1, ck->collection());
  DizBindText(byKey, 2, ck->key());
  const int status = sqlite3_step(byKey);
  if (status != SQLITE_ROW) {
    if (status != SQLITE_DONE) {
      // The single-value fetches name the key; the combined one (both columns) does not.
      if (std::string_view(byKeyName) == "getAllForKeyStatement")
        DIZ_TXN_LOG_ERROR("%@: Error executing '%@': %d %s", byKeyName, status, sqlite3_errmsg(c.db));
      else
        DIZ_TXN_LOG_ERROR("%@: Error executing '%@': %d %s, key(%@)", byKeyName, status, sqlite3_errmsg(c.db),
                          ck->key());
      c.noteStatementFailure(status);
    }
    return false;
  }
  // The rowid from column 0 is cached for later reads, and the values start at column 1.
  c.keyCache.setObject(ck, sqlite3_column_int64(byKey, 0));
  read(byKey, 1);
  return true;
}

}  // namespace

std::optional<Bytes> DizEvozidizReadTransaction::serializedObjectForKey(std::string_view key,
                                                                        std::string_view collection) {
  auto& c = *connection_;
  // readSerialized's result is not needed: `result` is set only when the row was read. A found row
  // with an empty blob gives empty Bytes, not nullopt.
  std::optional<Bytes> result;
  readSerialized(c, DizCollectionKey::make(collection, key), c.getDataForRowidStatement(), "getDataForRowidStatement",
                 c.getDataForKeyStatement(), "getDataForKeyStatement",
                 [&](sqlite3_stmt* s, int column) { result = copyBytes(DizColumnBytes(s, column)); });
  return result;
}

std::optional<Bytes> DizEvozidizReadTransaction::serializedMetadataForKey(std::string_view key,
                                                                          std::string_view collection) {
  auto& c = *connection_;
  std::optional<Bytes> result;
  readSerialized(c, DizCollectionKey::make(collection, key), c.getMetadataForRowidStatement(),
                 "getMetadataForRowidStatement", c.getMetadataForKeyStatement(), "getMetadataForKeyStatement",
                 [&](sqlite3_stmt* s, int column) { result = copyBytes(DizColumnBytes(s, column)); });
  return result;
}

bool DizEvozidizReadTransaction::getSerializedObject(Bytes* object, Bytes* metadata, std::string_view key,
                                                     std::string_view collection) {
  auto& c = *connection_;
  // Both buffers are cleared first, so a false return leaves them empty.
  if (object) object->clear();
  if (metadata) metadata->clear();
  return readSerialized(c, DizCollectionKey::make(collection, key), c.getAllForRowidStatement(),
                        "getAllForRowidStatement", c.getAllForKeyStatement(), "getAllForKeyStatement",
                        [&](sqlite3_stmt* s, int column) {
                          if (object) *object = copyBytes(DizColumnBytes(s, column));
                          if (metadata) *metadata = copyBytes(DizColumnBytes(s, column + 1));
                        });
}

// ---------------------------------------------------------------------------------------------
// Extension values

namespace {

// Binds (extension, key) to "dizGetDataForKeyStatement", steps once and hands a found row to `read`.
template <class Read>
bool readExtensionValue(DizEvozidizConnectionInternal& c, std::string_view key, std::string_view extension,
                        Read&& read) {
  // Parameter 1 is the extension and parameter 2 the key, the reverse of the public methods'
  // argument order; the value is column 0.
  sqlite3_stmt* statement = c.dizGetDataForKeyStatement();
  if (!statement) return false;
  DizStatementScope scope(statement, false);
  DizBindText(statement, 1, extension);
  DizBindText(statement, 2, key);
  if (stepOnce(c, statement, "dizGetDataForKeyStatement") != DizStep::Row) return false;
  read(statement);
  return true;
}

}  // namespace

bool DizEvozidizReadTransaction::getBoolValue(bool* value, std::string_view key, std::string_view extension) {
  std::int32_t number = 0;
  const bool found = getIntValue(&number, key, extension);
  // Any non-zero integer reads as true. A missing row gives false together with a false result.
  if (value) *value = number != 0;
  return found;
}

bool DizEvozidizReadTransaction::getIntValue(std::int32_t* value, std::string_view key, std::string_view extension) {
  std::int32_t number = 0;
  const bool found =
      readExtensionValue(*connection_, key, extension, [&](sqlite3_stmt* s) { number = sqlite3_column_int(s, 0); });
  // A missing row leaves `*value` at 0, with false returned.
  if (value) *value = number;
  return found;
}

bool DizEvozidizReadTransaction::getDoubleValue(double* value, std::string_view key, std::string_view extension) {
  double number = 0;
  const bool found =
      readExtensionValue(*connection_, key, extension, [&](sqlite3_stmt* s) { number = sqlite3_column_double(s, 0); });
  if (value) *value = number;
  return found;
}

std::optional<std::string> DizEvozidizReadTransaction::stringValueForKey(std::string_view key,
                                                                         std::string_view extension) {
  std::optional<std::string> result;
  // nullopt only when no row was found or the step failed.
  readExtensionValue(*connection_, key, extension, [&](sqlite3_stmt* s) { result.emplace(DizColumnText(s, 0)); });
  return result;
}

std::optional<Bytes> DizEvozidizReadTransaction::dataValueForKey(std::string_view key, std::string_view extension) {
  std::optional<Bytes> result;
  // A found row yields owning bytes copied out of column 0 before the statement is released.
  readExtensionValue(*connection_, key, extension, [&](sqlite3_stmt* s) { result = copyBytes(DizColumnBytes(s, 0)); });
  return result;
}
