/*
 * Tests the hash helpers and the collection key type. Hashes are checked against fixed outputs,
 * word hashes against byte hashes of the same words, and byte hashes for every tail length up to
 * 15. Keys are checked for hashing as the pair hash of their two string hashes and for equality
 * across views, strings and a missing collection. Keys are also checked for surviving a
 * keyed-archive round trip, including an entry written with no collection.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DizEvozidiz/DizCollectionKey.h"
#include "DizEvozidiz/Utilities/DizHash.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/error.h"

namespace {

// The constants pin the exact output, so any change to the mixing fails here; the last check shows
// that argument order changes the hash.
TEST(DizHash, MatchesFixedValues) {
  EXPECT_EQ(DizHash2x64(0, 0), 0x9d0622abc710d7c8ULL);
  EXPECT_EQ(DizHash2x64(1, 2), 0x89b6bc5c3a2d54d5ULL);
  EXPECT_EQ(DizPairHash(1, 2), DizHash2x64(1, 2));
  EXPECT_NE(DizHash2x64(1, 2), DizHash2x64(2, 1));
}

TEST(DizHash, WordHashesEqualTheByteHashOfTheSameWords) {
  const std::uint64_t words[3] = {0x0123456789abcdefULL, 42, 0xfedcba9876543210ULL};
  // Hashing 16 bytes of the array must equal hashing its first two words, and 24 bytes all three,
  // so the byte path and the word path must read the same words in the same order.
  EXPECT_EQ(DizHashData64(words, 16), DizHash2x64(words[0], words[1]));
  EXPECT_EQ(DizHashData64(words, 24), DizHash3x64(words[0], words[1], words[2]));
  EXPECT_EQ(DizTripleHash(1, 2, 3), DizHash3x64(1, 2, 3));
}

TEST(DizHash, ByteHashesSeeEveryTailByte) {
  unsigned char bytes[15];
  // Byte values run 1, 8, 15, and so on, so no two bytes are equal and none is zero.
  for (int i = 0; i < 15; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  for (std::size_t length = 1; length <= 15; ++length) {
    unsigned char changed[15];
    std::memcpy(changed, bytes, sizeof bytes);
    // Only the last byte inside the length is changed; for length 3, byte 2 goes from 15 to 143,
    // so each tail size from 1 to 15 must reach the hash.
    changed[length - 1] ^= 0x80;
    EXPECT_NE(DizHashData64(bytes, length), DizHashData64(changed, length)) << length;
    EXPECT_NE(DizHashData32(bytes, length), DizHashData32(changed, length)) << length;
  }
  // The same input must give the same 32-bit hash twice.
  EXPECT_EQ(DizHashData32(bytes, 15), DizHashData32(bytes, 15));
}

TEST(DizCollectionKey, HashIsThePairHashOfTheStringHashes) {
  auto key = DizCollectionKey::make("Events", "42");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hashValue(), DizHash2x64(DizCollectionKey::stringHash("Events"), DizCollectionKey::stringHash("42")));
  // hash() must be hashValue() cast to size_t.
  EXPECT_EQ(key->hash(), static_cast<std::size_t>(key->hashValue()));
  EXPECT_EQ(DizCollectionKeyHash(key.get()), key->hashValue());
}

TEST(DizCollectionKey, AKeyMadeFromAViewIsTheKeyMadeFromItsStrings) {
  struct Case {
    std::string_view collection;
    std::string_view key;
  };
  // The cases cover an empty collection, an empty key, a default view, a long name, and a key of
  // 11 bytes whose length is given explicitly so the embedded NUL is kept.
  for (Case c : {Case{"Events", "42"}, Case{"", "k"}, Case{"c", ""}, Case{{}, "no collection"},
                 Case{"a collection name longer than a short string", std::string_view("nul\0inside", 11)}}) {
    SCOPED_TRACE(std::string(c.collection) + "/" + std::string(c.key));
    const DizCollectionKeyView view(c.collection, c.key);
    auto fromView = DizCollectionKey::make(view);
    auto fromStrings = DizCollectionKey::make(c.collection, c.key);
    ASSERT_TRUE(fromView && fromStrings);
    EXPECT_EQ(fromView->collection(), c.collection);
    EXPECT_EQ(fromView->key(), c.key);
    EXPECT_EQ(fromView->hashValue(), fromStrings->hashValue());
    EXPECT_TRUE(fromView->isEqual(*fromStrings));
    // The Equal functor compares a stored key with a view directly.
    EXPECT_TRUE(DizCollectionKey::Equal()(fromView, view));
  }
}

TEST(DizCollectionKey, MissingCollectionIsTheEmptyCollectionAndMissingKeyGivesNothing) {
  auto nilCollection = DizCollectionKey::make(std::nullopt, "k");
  auto emptyCollection = DizCollectionKey::make("", "k");
  ASSERT_TRUE(nilCollection && emptyCollection);
  EXPECT_EQ(nilCollection->collection(), "");
  EXPECT_TRUE(nilCollection->isEqual(*emptyCollection));
  EXPECT_EQ(nilCollection->hashValue(), emptyCollection->hashValue());
  // A missing key makes no key at all, unlike a missing collection.
  EXPECT_EQ(DizCollectionKey::make("c", std::nullopt), nullptr);
}

TEST(DizCollectionKey, EqualityComparesKeyAndCollection) {
  auto a = DizCollectionKey::make("a", "k");
  auto a2 = DizCollectionKey::make("a", "k");
  auto b = DizCollectionKey::make("b", "k");
  auto other = DizCollectionKey::make("a", "j");
  EXPECT_TRUE(a->isEqualToCollectionKey(a2.get()));
  EXPECT_TRUE(DizCollectionKeyEqual(a.get(), a2.get()));
  EXPECT_TRUE(DizCollectionKey::Equal()(a, a2));
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_FALSE(a->isEqual(*other));
  EXPECT_FALSE(a->isEqualToCollectionKey(nullptr));
  EXPECT_FALSE(DizCollectionKeyEqual(a.get(), nullptr));
  EXPECT_FALSE(DizCollectionKeyEqual(nullptr, a.get()));
  // Another class never equals a key.
  EXPECT_FALSE(a->isEqual(*platform::Error::make("a", 0)));
  // The description lists the collection, then the key.
  EXPECT_EQ(a->description(), "<DizCollectionKey collection(a) key(k)>");
}

TEST(DizCollectionKey, ArchivesAndUnarchivesToAnEqualKey) {
  auto key = DizCollectionKey::make("Skins", "blue");
  const platform::Bytes bytes = platform::KeyedArchiver::archivedData(platform::Value(key));
  const platform::Value back = platform::KeyedUnarchiver::unarchivedObject(bytes);
  auto decoded = back.as<DizCollectionKey>();
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(*key));
  EXPECT_EQ(decoded->hashValue(), key->hashValue());
}

// Writes an archive entry of class DizCollectionKey that holds no collection.
class KeyWithoutCollection final : public platform::Object {
 public:
  // The entry claims the key's class, so the unarchiver builds a DizCollectionKey from an entry
  // that encodes only "key".
  const platform::Class& objectClass() const override { return DizCollectionKey::staticClass(); }
  bool supportsCoding() const override { return true; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeValue(platform::Value("k"), "key");
  }
};

TEST(DizCollectionKey, ArchiveWithoutCollectionDecodesAsTheEmptyCollection) {
  const platform::Bytes bytes =
      platform::KeyedArchiver::archivedData(platform::Value(std::make_shared<KeyWithoutCollection>()));
  auto decoded = platform::KeyedUnarchiver::unarchivedObject(bytes).as<DizCollectionKey>();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->collection(), "");
  EXPECT_TRUE(decoded->isEqual(*DizCollectionKey::make("", "k")));
  // The decoded key must hash like one made with no collection.
  EXPECT_EQ(decoded->hashValue(), DizCollectionKey::make(std::nullopt, "k")->hashValue());
}

}  // namespace
