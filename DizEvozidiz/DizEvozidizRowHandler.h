#pragma once

// DizEvozidizRowHandler: the shape every row handler of the store's extensions shares (secondary
// index, R-tree index, full-text search, cloud records): one closure kept in its whole-row form,
// the block type that says what part of the row it reads, and the invoke options that say on which
// row changes it must run again. Its key, object, metadata and row forms are made through the
// factories here, which wrap the narrower closures into the whole-row one.
//
// A handler class derives from DizEvozidizRowHandler<Self, Context...>, where Context is what its
// closure gets before the collection and key (e.g. the transaction and the values it fills), and
// inherits the constructor; its factories then make and answer the class itself.
//
// Failure: a factory answers null for an empty closure.
//
// Threads: a handler never changes once made and may be read from any thread; its closure runs
// where the extension calls it (the database connection's queue).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "DizEvozidiz/DizEvozidizBlockTypes.h"
#include "platform/runtime/value.h"

// The whole-row form every handler is kept as; values its block type does not ask for are nil.
template <class... Context>
using DizEvozidizRowHandlerBlock = std::function<void(Context..., const std::string& collection, const std::string& key,
                                                      const platform::Value& object, const platform::Value& metadata)>;

template <class Self, class... Context>
class DizEvozidizRowHandler : public DizTypedBlock<DizEvozidizRowHandlerBlock<Context...>> {
 public:
  using Ptr = std::shared_ptr<const Self>;
  using Block = DizEvozidizRowHandlerBlock<Context...>;
  using KeyBlock = std::function<void(Context..., const std::string& collection, const std::string& key)>;
  using ObjectBlock = std::function<void(Context..., const std::string& collection, const std::string& key,
                                         const platform::Value& object)>;
  using MetadataBlock = ObjectBlock;  // the value slot carries the metadata
  using RowBlock = Block;

  // Default invoke options of the type (key 0, object 5, metadata 10, row 15); null for an empty block.
  static Ptr withKeyBlock(KeyBlock b) {
    return withOptionsKeyBlock(DizDefaultBlockInvokeOptions(DizBlockTypeKey), std::move(b));
  }
  static Ptr withObjectBlock(ObjectBlock b) {
    return withOptionsObjectBlock(DizDefaultBlockInvokeOptions(DizBlockTypeObject), std::move(b));
  }
  static Ptr withMetadataBlock(MetadataBlock b) {
    return withOptionsMetadataBlock(DizDefaultBlockInvokeOptions(DizBlockTypeMetadata), std::move(b));
  }
  static Ptr withRowBlock(RowBlock b) {
    return withOptionsRowBlock(DizDefaultBlockInvokeOptions(DizBlockTypeRow), std::move(b));
  }
  static Ptr withOptionsKeyBlock(std::uint64_t options, KeyBlock b) {
    if (!b) return nullptr;
    return std::make_shared<const Self>(
        [b = std::move(b)](Context... context, const std::string& c, const std::string& k, const platform::Value&,
                           const platform::Value&) { b(context..., c, k); },
        DizBlockTypeKey, options);
  }
  static Ptr withOptionsObjectBlock(std::uint64_t options, ObjectBlock b) {
    if (!b) return nullptr;
    return std::make_shared<const Self>(
        [b = std::move(b)](Context... context, const std::string& c, const std::string& k, const platform::Value& o,
                           const platform::Value&) { b(context..., c, k, o); },
        DizBlockTypeObject, options);
  }
  static Ptr withOptionsMetadataBlock(std::uint64_t options, MetadataBlock b) {
    if (!b) return nullptr;
    return std::make_shared<const Self>(
        [b = std::move(b)](Context... context, const std::string& c, const std::string& k, const platform::Value&,
                           const platform::Value& m) { b(context..., c, k, m); },
        DizBlockTypeMetadata, options);
  }
  static Ptr withOptionsRowBlock(std::uint64_t options, RowBlock b) {
    if (!b) return nullptr;
    return std::make_shared<const Self>(std::move(b), DizBlockTypeRow, options);
  }

  using DizTypedBlock<Block>::DizTypedBlock;
};
