#pragma once

// The row hooks of an extension transaction, listed once: each list below names its hooks with
// their parameters, as HOOK(name, (parameters)), for the caller's HOOK macro to expand. The base
// class (DizEvozidizExtensionTransaction, DizEvozidizExtension.h) expands them with
// DIZ_DECLARE_ROW_HOOK into its virtuals; an extension transaction expands the groups it overrides
// with DIZ_OVERRIDE_ROW_HOOK, one line per group, e.g.
//
//   DIZ_ROW_DID_HOOKS(DIZ_OVERRIDE_ROW_HOOK)
//
// so its declarations cannot drift from the base's and the compiler still checks every `override`
// against it. An extension that overrides only part of a group writes those hooks out by hand.
// When each hook is called and with which values: the banner of DizEvozidizExtension.h.
//
// Failure: none (declarations only). Threads: the hooks run on the connection's queue.

#include <cstdint>
#include <string>
#include <vector>

#include "DizEvozidiz/DizCollectionKey.h"
#include "platform/runtime/value.h"

// The hooks that hand over the row's new object: insert, update, replace.
#define DIZ_ROW_OBJECT_HOOKS(HOOK)                                                                   \
  HOOK(handleInsertObject, (const platform::Value& object, const DizCollectionKeyPtr& collectionKey, \
                            const platform::Value& metadata, std::int64_t rowid))                    \
  HOOK(handleUpdateObject, (const platform::Value& object, const DizCollectionKeyPtr& collectionKey, \
                            const platform::Value& metadata, std::int64_t rowid))                    \
  HOOK(handleReplaceObject,                                                                          \
       (const platform::Value& object, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))

// Every hook after a row was written or touched: the object hooks, the metadata's and the touches.
#define DIZ_ROW_CHANGE_HOOKS(HOOK)                                                                          \
  DIZ_ROW_OBJECT_HOOKS(HOOK)                                                                                \
  HOOK(handleReplaceMetadata,                                                                               \
       (const platform::Value& metadata, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))     \
  HOOK(handleTouchObjectForCollectionKey, (const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))   \
  HOOK(handleTouchMetadataForCollectionKey, (const DizCollectionKeyPtr& collectionKey, std::int64_t rowid)) \
  HOOK(handleTouchRowForCollectionKey, (const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))

// Every hook after rows were removed: one row, some keys of a collection, everything.
#define DIZ_ROW_REMOVE_HOOKS(HOOK)                                                                                     \
  HOOK(handleRemoveObjectForCollectionKey, (const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))             \
  HOOK(handleRemoveObjectsForKeys,                                                                                     \
       (const std::vector<std::string>& keys, const std::string& collection, const std::vector<std::int64_t>& rowids)) \
  HOOK(handleRemoveAllObjectsInAllCollections, ())

// Every hook after a write: what an index that follows all rows overrides.
#define DIZ_ROW_DID_HOOKS(HOOK) \
  DIZ_ROW_CHANGE_HOOKS(HOOK)    \
  DIZ_ROW_REMOVE_HOOKS(HOOK)

// The hooks before a write to rows that exist already (every will-hook but the insert's).
#define DIZ_ROW_WILL_CHANGE_OR_REMOVE_HOOKS(HOOK)                                                                      \
  HOOK(handleWillUpdateObject, (const platform::Value& object, const DizCollectionKeyPtr& collectionKey,               \
                                const platform::Value& metadata, std::int64_t rowid))                                  \
  HOOK(handleWillReplaceObject,                                                                                        \
       (const platform::Value& object, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))                  \
  HOOK(handleWillReplaceMetadata,                                                                                      \
       (const platform::Value& metadata, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))                \
  HOOK(handleWillRemoveObjectForCollectionKey, (const DizCollectionKeyPtr& collectionKey, std::int64_t rowid))         \
  HOOK(handleWillRemoveObjectsForKeys,                                                                                 \
       (const std::vector<std::string>& keys, const std::string& collection, const std::vector<std::int64_t>& rowids)) \
  HOOK(handleWillRemoveAllObjectsInAllCollections, ())

// Every hook before a write.
#define DIZ_ROW_WILL_HOOKS(HOOK)                                                                                   \
  HOOK(handleWillInsertObject,                                                                                     \
       (const platform::Value& object, const DizCollectionKeyPtr& collectionKey, const platform::Value& metadata)) \
  DIZ_ROW_WILL_CHANGE_OR_REMOVE_HOOKS(HOOK)

// What the lists expand into: the base's virtuals, an extension's overrides.
#define DIZ_DECLARE_ROW_HOOK(name, parameters) virtual void name parameters;
#define DIZ_OVERRIDE_ROW_HOOK(name, parameters) void name parameters override;
