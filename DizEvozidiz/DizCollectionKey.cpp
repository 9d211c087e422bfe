/*
 * Makes immutable (collection, key) pairs whose 64-bit hash is fixed once, when the key is built.
 * make() from strings hashes each half with stringHash and combines them with DizHash2x64. make()
 * from a view reuses the view's hash. Decoding computes the hash again. Every equality test goes
 * through sameKeys.
 */
#include "DizEvozidiz/DizCollectionKey.h"

#include <functional>

#include "DizEvozidiz/Utilities/DizHash.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/format.h"

namespace {

// Comparing the hashes first lets most unequal keys exit after one integer compare; the string
// compares still decide equality.
inline bool sameKeys(const DizCollectionKey& a, const DizCollectionKey& b) {
  return a.hashValue() == b.hashValue() && a.key() == b.key() && a.collection() == b.collection();
}

}  // namespace

DizCollectionKeyPtr DizCollectionKey::make(std::optional<std::string_view> collection,
                                           std::optional<std::string_view> key) {
  // A missing key gives null rather than a key named ""; a missing collection becomes "".
  if (!key) return nullptr;
  // A plain object: an ordinary shared_ptr, here with the key in the same allocation.
  return std::make_shared<DizCollectionKey>(MadeByMake{}, collection ? std::string(*collection) : std::string(),
                                            std::string(*key));
}

DizCollectionKeyPtr DizCollectionKey::make(const DizCollectionKeyView& view) {
  // The view's hash is taken as given; it must equal what computeHash would produce, or equal keys
  // would hash apart.
  return std::make_shared<DizCollectionKey>(MadeByMake{}, view.collection, view.key, view.hash);
}

DizCollectionKey::DizCollectionKey(MadeByMake, std::string collection, std::string key)
    : collection_(std::move(collection)), key_(std::move(key)) {
  computeHash();
}

DizCollectionKey::DizCollectionKey(MadeByMake, std::string_view collection, std::string_view key, std::uint64_t hash)
    : collection_(collection), key_(key), hash_(hash) {}

// Each half is hashed on its own before combining, so ("ab","c") and ("a","bc") feed different
// pairs into DizHash2x64.
void DizCollectionKey::computeHash() { hash_ = DizHash2x64(stringHash(collection_), stringHash(key_)); }

DizCollectionKeyView::DizCollectionKeyView(std::string_view collection, std::string_view key)
    : collection(collection),
      key(key),
      hash(DizHash2x64(DizCollectionKey::stringHash(collection), DizCollectionKey::stringHash(key))) {}

DizCollectionKeyView::DizCollectionKeyView(const DizCollectionKey& key)
    : collection(key.collection()), key(key.key()), hash(key.hashValue()) {}

std::uint64_t DizCollectionKey::stringHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

const platform::Class& DizCollectionKey::staticClass() {
  // Built on the first call and never deleted, so the returned reference stays valid to process
  // exit.
  static const platform::Class* cls = new platform::Class("DizCollectionKey", &platform::Object::staticClass(),
                                                          [] { return platform::makePlain<DizCollectionKey>(); });
  return *cls;
}

const platform::Class& DizCollectionKey::objectClass() const { return staticClass(); }

bool DizCollectionKey::isEqualToCollectionKey(const DizCollectionKey* other) const {
  return other && sameKeys(*this, *other);
}

bool DizCollectionKey::isEqual(const platform::Object& other) const {
  // Classes are compared by address, which works because staticClass returns one instance.
  if (&other.objectClass() != &staticClass()) return false;
  return sameKeys(*this, static_cast<const DizCollectionKey&>(other));
}

std::string DizCollectionKey::description() const {
  return platform::format("<DizCollectionKey collection(%@) key(%@)>", collection_, key_);
}

void DizCollectionKey::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue(platform::Value(collection_), "collection");
  coder.encodeValue(platform::Value(key_), "key");
}

bool DizCollectionKey::initWithCoder(platform::KeyedUnarchiver& coder) {
  const platform::Value collection = coder.decodeValue("collection");
  const platform::Value key = coder.decodeValue("key");
  // A key read from an archive obeys the same rule as a made one: no collection is "".
  collection_ = collection.isString() ? collection.asString() : std::string();
  // The collection may be absent, but the key may not; on false, hash_ is left uncomputed.
  if (!key.isString()) return false;
  key_ = key.asString();
  // The hash is computed again rather than archived, so it comes from this run's stringHash.
  computeHash();
  return true;
}

bool DizCollectionKey::Equal::operator()(const DizCollectionKeyPtr& a, const DizCollectionKeyPtr& b) const {
  return a == b || sameKeys(*a, *b);
}

bool DizCollectionKeyEqual(const DizCollectionKey* a, const DizCollectionKey* b) { return a && b && sameKeys(*a, *b); }

// A null key hashes to 0, and DizCollectionKeyEqual treats a null key as unequal to every key.
std::uint64_t DizCollectionKeyHash(const DizCollectionKey* key) { return key ? key->hashValue() : 0; }
