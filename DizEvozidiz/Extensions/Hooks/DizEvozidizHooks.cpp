/*
 * Implements the hooks extension: its closure properties, each read and written under one mutex,
 * its connection factory, and the transaction part that turns each row hook into a call of the
 * matching closure. Every per-row handler goes through modify or remove, and each of those returns
 * at once when there is no read-write transaction, the collection is not allowed, or no closure is
 * set. modify points the two member proxies at either the value handed in or the stored row, calls
 * the closure, then empties both proxies. A closure is copied out under the lock before it is
 * called, so a setter running meanwhile cannot change a call already under way.
 */
#include "DizEvozidiz/Extensions/Hooks/DizEvozidizHooks.h"

#include "DizEvozidiz/DizEvozidizTransaction.h"

using platform::Value;

// ---- Extension ----

DizEvozidizHooksPtr DizEvozidizHooks::make() { return platform::make<DizEvozidizHooks>(); }

// Each getter returns a copy taken while the mutex is held, and each setter moves the new value in
// under the same mutex, so a reader never sees a half-assigned std::function or shared pointer.
#define DIZ_HOOKS_PROPERTY(Type, getter, setter, member) \
  Type DizEvozidizHooks::getter() const {                \
    platform::MutexLock lock(mutex_);                    \
    return member;                                       \
  }                                                      \
  void DizEvozidizHooks::setter(Type value) {            \
    platform::MutexLock lock(mutex_);                    \
    member = std::move(value);                           \
  }

// Seven properties share one mutex, so reads and writes of different properties also wait on each
// other.
DIZ_HOOKS_PROPERTY(std::shared_ptr<const DizWhitelistBlacklist>, allowedCollections, setAllowedCollections,
                   allowedCollections_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::ModifyBlock, willModifyRow, setWillModifyRow, willModifyRow_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::ModifyBlock, didModifyRow, setDidModifyRow, didModifyRow_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::RemoveBlock, willRemoveRow, setWillRemoveRow, willRemoveRow_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::RemoveBlock, didRemoveRow, setDidRemoveRow, didRemoveRow_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::RemoveAllBlock, willRemoveAllRows, setWillRemoveAllRows, willRemoveAllRows_)
DIZ_HOOKS_PROPERTY(DizEvozidizHooks::RemoveAllBlock, didRemoveAllRows, setDidRemoveAllRows, didRemoveAllRows_)

#undef DIZ_HOOKS_PROPERTY

DizEvozidizExtensionConnectionPtr DizEvozidizHooks::newConnection(DizEvozidizConnection& connection) {
  // shared_from_this is cast back to the hooks type so that the connection part can reach the
  // properties through hooks().
  return DizEvozidizHooksConnection::make(std::static_pointer_cast<DizEvozidizHooks>(shared_from_this()), &connection);
}

// ---- Transaction ----

bool DizEvozidizHooksTransaction::isAllowed(const std::string& collection) const {
  // The shared pointer is copied, so the list stays alive while it is checked even if
  // setAllowedCollections replaces it at the same moment.
  auto allowed = owner()->hooks()->allowedCollections();
  // With no list set, every collection is allowed.
  return !allowed || allowed->isAllowed(collection);
}

void DizEvozidizHooksTransaction::modify(bool will, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid,
                                         Given object, Given metadata, std::uint64_t flags) {
  // The closures take a read-write transaction, so without one there is nothing to hand them and
  // the hook does nothing.
  DizEvozidizReadWriteTransaction* t = databaseReadWriteTransaction();
  if (!t || !isAllowed(collectionKey->collection())) return;
  const auto& hooks = *owner()->hooks();
  // Only one closure is copied, chosen by `will`; when it is empty the call ends before either
  // proxy is touched.
  DizEvozidizHooks::ModifyBlock block = will ? hooks.willModifyRow() : hooks.didModifyRow();
  if (!block) return;
  // With a value at hand the proxy wraps it; otherwise it is set to load the row's object or
  // metadata by rowid on first use, keeping a shared pointer to the transaction. For a metadata
  // replace, the object proxy loads from the row and the metadata proxy wraps the new value.
  auto prepare = [&](DizProxyObject& proxy, Given given, bool isMetadata) {
    if (given.value)
      proxy.resetWithRealObject(*given.value);
    else
      proxy.resetWithRowid(rowid, collectionKey, isMetadata, t->shared_from_this());
  };
  prepare(proxyObject_, object, false);
  prepare(proxyMetadata_, metadata, true);
  // Emptied even when the block throws: a proxy is valid only during the call that receives it.
  struct Reset {
    DizProxyObject& a;
    DizProxyObject& b;
    ~Reset() {
      a.reset();
      b.reset();
    }
  } reset{proxyObject_, proxyMetadata_};
  // The closure receives the member proxies by reference, and the guard above empties them as soon
  // as this call returns.
  block(*t, collectionKey->collection(), collectionKey->key(), proxyObject_, proxyMetadata_, flags);
}

void DizEvozidizHooksTransaction::remove(bool will, const std::string& collection,
                                         const std::vector<std::string>& keys) {
  DizEvozidizReadWriteTransaction* t = databaseReadWriteTransaction();
  if (!t || !isAllowed(collection)) return;
  const auto& hooks = *owner()->hooks();
  DizEvozidizHooks::RemoveBlock block = will ? hooks.willRemoveRow() : hooks.didRemoveRow();
  if (!block) return;
  // Each key of a batch gets its own call, in the order given; a key listed twice is reported
  // twice.
  for (const std::string& key : keys) block(*t, collection, key);
}

namespace {
// Insert and update write both values, so both change bits are set; each replace sets only the bit
// of the half it writes.
constexpr std::uint64_t kInsert =
    DizEvozidizHooksChangedInserted | DizEvozidizHooksChangedObjectChanged | DizEvozidizHooksChangedMetadataChanged;
constexpr std::uint64_t kUpdate =
    DizEvozidizHooksChangedUpdated | DizEvozidizHooksChangedObjectChanged | DizEvozidizHooksChangedMetadataChanged;
constexpr std::uint64_t kReplaceObject = DizEvozidizHooksChangedUpdated | DizEvozidizHooksChangedObjectChanged;
constexpr std::uint64_t kReplaceMetadata = DizEvozidizHooksChangedUpdated | DizEvozidizHooksChangedMetadataChanged;
}  // namespace

void DizEvozidizHooksTransaction::handleWillInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                         const Value& metadata) {
  // The row has no rowid yet; both values are at hand, so neither proxy loads anything.
  modify(true, ck, 0, {&object}, {&metadata}, kInsert);
}

// Both values are given, so neither proxy uses the rowid here; it matters only for the lazy loads
// of the replace and touch hooks.
void DizEvozidizHooksTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                     const Value& metadata, std::int64_t rowid) {
  modify(false, ck, rowid, {&object}, {&metadata}, kInsert);
}

void DizEvozidizHooksTransaction::handleWillUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                         const Value& metadata, std::int64_t rowid) {
  modify(true, ck, rowid, {&object}, {&metadata}, kUpdate);
}

void DizEvozidizHooksTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                     const Value& metadata, std::int64_t rowid) {
  modify(false, ck, rowid, {&object}, {&metadata}, kUpdate);
}

void DizEvozidizHooksTransaction::handleWillReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                          std::int64_t rowid) {
  // Metadata is not written, so its proxy loads the stored metadata by rowid only if the closure
  // reads it.
  modify(true, ck, rowid, {&object}, {nullptr}, kReplaceObject);
}

void DizEvozidizHooksTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                      std::int64_t rowid) {
  modify(false, ck, rowid, {&object}, {nullptr}, kReplaceObject);
}

void DizEvozidizHooksTransaction::handleWillReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& ck,
                                                            std::int64_t rowid) {
  // Mirrors the object replace: the new metadata is wrapped and the object is loaded from the row
  // on demand.
  modify(true, ck, rowid, {nullptr}, {&metadata}, kReplaceMetadata);
}

void DizEvozidizHooksTransaction::handleReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& ck,
                                                        std::int64_t rowid) {
  modify(false, ck, rowid, {nullptr}, {&metadata}, kReplaceMetadata);
}

void DizEvozidizHooksTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  // Touches pass no values, so both proxies load from the row by rowid when read.
  modify(false, ck, rowid, {nullptr}, {nullptr}, DizEvozidizHooksChangedObjectTouched);
}

void DizEvozidizHooksTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                      std::int64_t rowid) {
  modify(false, ck, rowid, {nullptr}, {nullptr}, DizEvozidizHooksChangedMetadataTouched);
}

void DizEvozidizHooksTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  modify(false, ck, rowid, {nullptr}, {nullptr},
         DizEvozidizHooksChangedObjectTouched | DizEvozidizHooksChangedMetadataTouched);
}

// The rowid is not used; the key is sent as a one-key list, so single and batch removals reach the
// remove closures the same way.
void DizEvozidizHooksTransaction::handleWillRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t) {
  remove(true, ck->collection(), {ck->key()});
}

void DizEvozidizHooksTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t) {
  remove(false, ck->collection(), {ck->key()});
}

// The rowids are dropped: the remove closures receive only the collection and the keys.
void DizEvozidizHooksTransaction::handleWillRemoveObjectsForKeys(const std::vector<std::string>& keys,
                                                                 const std::string& collection,
                                                                 const std::vector<std::int64_t>&) {
  remove(true, collection, keys);
}

void DizEvozidizHooksTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>& keys,
                                                             const std::string& collection,
                                                             const std::vector<std::int64_t>&) {
  remove(false, collection, keys);
}

void DizEvozidizHooksTransaction::handleWillRemoveAllObjectsInAllCollections() {
  // There is no isAllowed check here: the remove-all closures receive no collection to filter on.
  DizEvozidizReadWriteTransaction* t = databaseReadWriteTransaction();
  if (!t) return;
  if (auto block = owner()->hooks()->willRemoveAllRows()) block(*t);
}

void DizEvozidizHooksTransaction::handleRemoveAllObjectsInAllCollections() {
  DizEvozidizReadWriteTransaction* t = databaseReadWriteTransaction();
  if (!t) return;
  // Called after the store is emptied, with the same read-write check as the will-call.
  if (auto block = owner()->hooks()->didRemoveAllRows()) block(*t);
}
