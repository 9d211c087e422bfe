/*
 * Value is a tagged variant. Scalars and dates sit inline, while strings, data, collections and
 * objects share one payload that is copied on first write while others hold it. Numbers of any
 * kind compare and hash through one canonical form, so true, 1, 1u and 1.0 are equal and hash
 * alike. Descriptions follow the platform's property-list-like text with quoting and indentation.
 * ValueDictionary keeps insertion order with a key-to-position index, and ValueSet keeps a vector
 * with a hash-to-position multimap.
 */
#include "platform/runtime/value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/system/decimal_text.h"
#include "platform/system/text.h"

namespace platform {

namespace {

// 2^63 and 2^64, exact as doubles, used as exclusive upper bounds when doubles are converted to
// integers.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The caller must pick the T that matches type_, because the cast is unchecked.
template <class T>
const T& stored(const std::shared_ptr<void>& p) {
  return *static_cast<const T*>(p.get());
}

// Shared storage that may be written: copied first when anybody else holds it.
template <class T>
T& writable(std::shared_ptr<void>& p) {
  // A use_count above 1 means another Value shares the payload, so it is cloned first. For
  // example, after b = a and b.set(...), only b sees the change.
  if (p.use_count() > 1) p = std::make_shared<T>(stored<T>(p));
  return *static_cast<T*>(p.get());
}

// Combines v into the running hash h. Array hashing applies it in element order; dictionaries and
// sets sum its results.
std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

// A number's canonical form for equality and hashing.
struct Numeric {
  // Only the member that matches kind holds the number.
  enum { Signed, Unsigned, Floating } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// The range test also rejects NaN, because NaN fails every comparison. A fractional double equals
// no integer: 3.0 matches 3, 3.5 does not, and 2^63 is out of range.
bool doubleEqualsSigned(double d, std::int64_t i) {
  if (!(d >= -kTwo63 && d < kTwo63) || d != std::floor(d)) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool doubleEqualsUnsigned(double d, std::uint64_t u) {
  if (!(d >= 0 && d < kTwo64) || d != std::floor(d)) return false;
  return static_cast<std::uint64_t>(d) == u;
}

// A negative signed value equals no unsigned one, e.g. Int -1 is not UInt UINT64_MAX. Two NaNs
// count as equal here, unlike with ==, which matches their single hash below.
bool numericEqual(const Numeric& a, const Numeric& b) {
  using K = decltype(a.kind);
  if (a.kind == K::Signed && b.kind == K::Signed) return a.i == b.i;
  if (a.kind == K::Unsigned && b.kind == K::Unsigned) return a.u == b.u;
  if (a.kind == K::Signed && b.kind == K::Unsigned) return a.i >= 0 && static_cast<std::uint64_t>(a.i) == b.u;
  if (a.kind == K::Unsigned && b.kind == K::Signed) return b.i >= 0 && static_cast<std::uint64_t>(b.i) == a.u;
  if (a.kind == K::Floating && b.kind == K::Floating) return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
  if (a.kind == K::Floating) return b.kind == K::Signed ? doubleEqualsSigned(a.d, b.i) : doubleEqualsUnsigned(a.d, b.u);
  return a.kind == K::Signed ? doubleEqualsSigned(b.d, a.i) : doubleEqualsUnsigned(b.d, a.u);
}

// For example, Int 5, UInt 5 and Double 5.0 all hash as int64 5. UInt 2^63 and Double 2^63 both
// miss the signed range and meet at mix(1, hash of 2^63).
std::size_t numericHash(const Numeric& n) {
  // Equal numbers of different kinds must hash alike: hash integral values as integers.
  std::int64_t i;
  std::uint64_t u;
  switch (n.kind) {
    case Numeric::Signed:
      return std::hash<std::int64_t>{}(n.i);
    case Numeric::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(INT64_MAX))
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(n.u));
      return mix(1, std::hash<std::uint64_t>{}(n.u));
    case Numeric::Floating:
      // Every NaN gets the same fixed hash, to agree with numericEqual.
      if (std::isnan(n.d)) return 0x7ff8;
      if (n.d == std::floor(n.d) && n.d >= -kTwo63 && n.d < kTwo63) {
        i = static_cast<std::int64_t>(n.d);
        return std::hash<std::int64_t>{}(i);
      }
      if (n.d == std::floor(n.d) && n.d >= 0 && n.d < kTwo64) {
        u = static_cast<std::uint64_t>(n.d);
        return mix(1, std::hash<std::uint64_t>{}(u));
      }
      return std::hash<double>{}(n.d);
  }
  return 0;
}

// Four spaces per level; a negative level gives none.
std::string indentString(int level) { return std::string(static_cast<std::size_t>(std::max(level, 0)) * 4, ' '); }

// With a decimal point in any locale: descriptions end up in files and logs that programs read.
std::string numberDescription(double d) { return shortestDecimalText(d); }

// Two lowercase hex digits per byte, high nibble first.
std::string hexBytes(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(digits[p[k] >> 4]);
    out.push_back(digits[p[k] & 15]);
  }
  return out;
}

// Data of up to 24 bytes is shown whole. Longer data shows its first 16 bytes, " ... ", then its
// last 8; for 30 bytes those are bytes 22 to 29.
std::string dataDescription(const Bytes& b) {
  std::string out = "{length = " + std::to_string(b.size()) + ", bytes = 0x";
  if (b.size() <= 24) {
    out += hexBytes(b.data(), b.size());
  } else {
    out += hexBytes(b.data(), 16) + " ... " + hexBytes(b.data() + b.size() - 8, 8);
  }
  return out + "}";
}

// Lenient string-to-number reading: leading white space, optional sign, a decimal number.
std::string_view numericPrefix(std::string_view s, bool allowFraction) {
  std::size_t k = 0;
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r' || s[k] == '\f' || s[k] == '\v'))
    ++k;
  std::size_t start = k;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++digits;
  if (allowFraction) {
    if (k < s.size() && s[k] == '.') {
      ++k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++digits;
    }
    // The exponent is taken only after mantissa digits and only when a digit follows its optional
    // sign, so "2e+" reads as "2".
    if (digits && k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
      if (e < s.size() && s[e] >= '0' && s[e] <= '9') {
        k = e;
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      }
    }
  }
  if (!digits) return {};
  return s.substr(start, k - start);
}

std::int64_t saturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

const Value& Value::nilValue() {
  // The one shared nil that lookups return by reference.
  static const Value nil{};
  return nil;
}

Value Value::null() {
  Value v;
  v.type_ = Type::Null;
  return v;
}

Value::Value(bool b) : type_(Type::Bool) { bool_ = b; }
Value::Value(double d) : type_(Type::Double) { double_ = d; }

// A null pointer gives Nil, not an empty string.
Value::Value(const char* s) {
  if (!s) return;
  type_ = Type::String;
  shared_ = std::make_shared<std::string>(s);
}
Value::Value(std::string s) : type_(Type::String), shared_(std::make_shared<std::string>(std::move(s))) {}
Value::Value(std::string_view s) : type_(Type::String), shared_(std::make_shared<std::string>(s)) {}
Value::Value(Bytes data) : type_(Type::Data), shared_(std::make_shared<Bytes>(std::move(data))) {}
// A date is kept as its interval since the reference date, in double_.
Value::Value(Date date) : type_(Type::Date) { double_ = date.timeIntervalSinceReferenceDate(); }
Value::Value(ValueArray array) : type_(Type::Array), shared_(std::make_shared<ValueArray>(std::move(array))) {}
Value::Value(ValueDictionary dictionary)
    : type_(Type::Dictionary), shared_(std::make_shared<ValueDictionary>(std::move(dictionary))) {}
Value::Value(ValueSet set) : type_(Type::Set), shared_(std::make_shared<ValueSet>(std::move(set))) {}
// A null object gives Nil. For a strong reference, the payload is the ObjectPtr itself, which
// asObject casts back.
Value::Value(ObjectPtr object, int) {
  if (!object) return;
  type_ = Type::Object;
  weakObject_ = false;
  shared_ = std::move(object);
}

// The weak form stores a weak_ptr in the payload, so the Value does not keep the object alive. A
// null object gives Nil.
Value Value::weakObject(const ObjectPtr& object) {
  Value v;
  if (!object) return v;
  v.type_ = Type::Object;
  v.weakObject_ = true;
  v.shared_ = std::make_shared<std::weak_ptr<Object>>(object);
  return v;
}

// A reference that has already expired gives Nil.
Value Value::weakReference(const std::weak_ptr<Object>& object) {
  Value v;
  if (object.expired()) return v;
  v.type_ = Type::Object;
  v.weakObject_ = true;
  v.shared_ = std::make_shared<std::weak_ptr<Object>>(object);
  return v;
}

// Answers Nil once the weakly held object is gone.
Value::Type Value::weakType() const {
  return stored<std::weak_ptr<Object>>(shared_).expired() ? Type::Nil : Type::Object;
}

// A null pointer gives empty data whatever the length.
Value Value::data(const void* bytes, std::size_t length) {
  auto p = static_cast<const std::uint8_t*>(bytes);
  return Value(Bytes(p, p + (p ? length : 0)));
}

// Entries go through ValueDictionary::set, so a later duplicate key wins and a nil value drops the
// key: {"a", 1}, {"a", nil} gives an empty dictionary.
Value Value::dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
  return Value(ValueDictionary(entries));
}

// Nil items and duplicates are dropped.
Value Value::setOf(std::initializer_list<Value> items) { return Value(ValueSet(items)); }

bool Value::isNumber() const {
  return type_ == Type::Bool || type_ == Type::Int || type_ == Type::UInt || type_ == Type::Double;
}

// A string skips leading white space and is true on Y, y, T or t. Otherwise it skips an optional
// sign and leading zeros, and is true when a digit 1 to 9 follows: " yes" and "-007" are true,
// "0.5" and "no" are false. Nil, null, data, dates, collections and objects are false.
bool Value::asBool() const {
  switch (type_) {
    case Type::Bool:
      return bool_;
    case Type::Int:
      return int_ != 0;
    case Type::UInt:
      return uint_ != 0;
    case Type::Double:
      return double_ != 0;
    case Type::String: {
      const std::string& s = stored<std::string>(shared_);
      std::size_t k = 0;
      while (k < s.size() && std::strchr(" \t\n\r\f\v", s[k]) && s[k]) ++k;
      if (k < s.size() && (s[k] == 'Y' || s[k] == 'y' || s[k] == 'T' || s[k] == 't')) return true;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      while (k < s.size() && s[k] == '0') ++k;
      return k < s.size() && s[k] >= '1' && s[k] <= '9';
    }
    default:
      return false;
  }
}

std::int64_t Value::asInt64() const {
  switch (type_) {
    case Type::Bool:
      return bool_ ? 1 : 0;
    case Type::Int:
      return int_;
    case Type::UInt:
      return static_cast<std::int64_t>(uint_);
    case Type::Double:
      return saturatingInt64(double_);
    case Type::String: {
      // Only the integer prefix is read, so "12.9" gives 12. Overflow saturates:
      // "99999999999999999999" gives INT64_MAX, and "-9223372036854775808" gives INT64_MIN
      // exactly.
      std::string_view digits = numericPrefix(stored<std::string>(shared_), false);
      if (digits.empty()) return 0;
      bool negative = digits[0] == '-';
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (char c : digits) {
        // Skips the sign character.
        if (c < '0' || c > '9') continue;
        unsigned digit = static_cast<unsigned>(c - '0');
        // magnitude * 10 + digit exceeds UINT64_MAX exactly when magnitude exceeds (UINT64_MAX -
        // digit) / 10, so overflow is caught before it happens.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      // Negative magnitudes up to 2^63 fit. 0 - magnitude wraps in unsigned arithmetic to the bits
      // of the negative value, which the cast then gives.
      if (negative)
        return overflow || magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1
                   ? INT64_MIN
                   : static_cast<std::int64_t>(0 - magnitude);
      return overflow || magnitude > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                           : static_cast<std::int64_t>(magnitude);
    }
    default:
      return 0;
  }
}

std::uint64_t Value::asUInt64() const {
  switch (type_) {
    case Type::UInt:
      return uint_;
    case Type::Double:
      // Non-negative doubles saturate to UINT64_MAX from 2^64 up. Negative ones take the int64
      // conversion and are then cast.
      if (double_ >= 0) return double_ >= kTwo64 ? UINT64_MAX : static_cast<std::uint64_t>(double_);
      return static_cast<std::uint64_t>(saturatingInt64(double_));
    case Type::String: {
      std::string_view digits = numericPrefix(stored<std::string>(shared_), false);
      // Unsigned strings are read here up to UINT64_MAX, so "18446744073709551616" gives
      // UINT64_MAX. A string with '-' falls back to asInt64.
      if (!digits.empty() && digits[0] != '-') {
        std::uint64_t magnitude = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') continue;
          unsigned digit = static_cast<unsigned>(c - '0');
          if (magnitude > (UINT64_MAX - digit) / 10) return UINT64_MAX;
          magnitude = magnitude * 10 + digit;
        }
        return magnitude;
      }
      return static_cast<std::uint64_t>(asInt64());
    }
    default:
      return static_cast<std::uint64_t>(asInt64());
  }
}

double Value::asDouble() const {
  switch (type_) {
    case Type::Bool:
      return bool_ ? 1 : 0;
    case Type::Int:
      return static_cast<double>(int_);
    case Type::UInt:
      return static_cast<double>(uint_);
    case Type::Double:
      return double_;
    case Type::String: {
      // The prefix holds a decimal point, never the locale's separator.
      const std::string_view digits = numericPrefix(stored<std::string>(shared_), true);
      // Fractions and exponents are read; text with no digits, or that decimalFromText rejects,
      // gives 0.
      return digits.empty() ? 0 : decimalFromText(digits).value_or(0);
    }
    default:
      return 0;
  }
}

const std::string& Value::asString() const {
  static const std::string empty;
  // A value of another type gets a reference to a static empty string, so the returned reference
  // stays valid.
  return type_ == Type::String ? stored<std::string>(shared_) : empty;
}
const Bytes& Value::asData() const {
  static const Bytes empty;
  return type_ == Type::Data ? stored<Bytes>(shared_) : empty;
}
Date Value::asDate() const { return type_ == Type::Date ? Date(double_) : Date(); }
const ValueArray& Value::asArray() const {
  static const ValueArray empty;
  return type_ == Type::Array ? stored<ValueArray>(shared_) : empty;
}
const ValueDictionary& Value::asDictionary() const {
  static const ValueDictionary* empty = new ValueDictionary;
  return type_ == Type::Dictionary ? stored<ValueDictionary>(shared_) : *empty;
}
const ValueSet& Value::asSet() const {
  static const ValueSet* empty = new ValueSet;
  return type_ == Type::Set ? stored<ValueSet>(shared_) : *empty;
}
ObjectPtr Value::asObject() const {
  if (type_ != Type::Object) return nullptr;
  // A weak reference answers nullptr once its object is gone.
  if (weakObject_) return stored<std::weak_ptr<Object>>(shared_).lock();
  return std::static_pointer_cast<Object>(shared_);
}

// Zero for everything but arrays, dictionaries and sets, strings included.
std::size_t Value::count() const {
  switch (type_) {
    case Type::Array:
      return stored<ValueArray>(shared_).size();
    case Type::Dictionary:
      return stored<ValueDictionary>(shared_).size();
    case Type::Set:
      return stored<ValueSet>(shared_).size();
    default:
      return 0;
  }
}

// A non-dictionary or a missing key gives the shared nil.
const Value& Value::operator[](std::string_view key) const {
  if (type_ != Type::Dictionary) return nilValue();
  const Value* v = stored<ValueDictionary>(shared_).find(key);
  return v ? *v : nilValue();
}

const Value& Value::at(std::size_t index) const {
  if (type_ != Type::Array) return nilValue();
  const ValueArray& a = stored<ValueArray>(shared_);
  // An out-of-range index gives nil instead of failing.
  return index < a.size() ? a[index] : nilValue();
}

// Nil becomes an empty dictionary first, and any other non-dictionary refuses. A nil value removes
// the key.
bool Value::set(std::string key, Value value) {
  if (type_ == Type::Nil) *this = Value(ValueDictionary());
  if (type_ != Type::Dictionary) return false;
  writable<ValueDictionary>(shared_).set(std::move(key), std::move(value));
  return true;
}

bool Value::removeKey(std::string_view key) {
  if (type_ != Type::Dictionary) return false;
  // Checked first so that removing a missing key does not copy a shared payload.
  if (!stored<ValueDictionary>(shared_).contains(key)) return false;
  return writable<ValueDictionary>(shared_).remove(key);
}

// Nil becomes an empty array first. Unlike dictionaries and sets, arrays accept nil elements.
bool Value::append(Value value) {
  if (type_ == Type::Nil) *this = Value(ValueArray());
  if (type_ != Type::Array) return false;
  writable<ValueArray>(shared_).push_back(std::move(value));
  return true;
}

bool Value::insert(Value value) {
  if (type_ == Type::Nil) *this = Value(ValueSet());
  if (type_ != Type::Set) return false;
  // A value that is already present returns true without copying a shared payload.
  if (stored<ValueSet>(shared_).contains(value)) return true;
  writable<ValueSet>(shared_).insert(std::move(value));
  return true;
}

namespace {
Numeric numericOf(const Value& v) {
  // Bool counts as signed 0 or 1, so true equals Int 1 and Double 1.0.
  Numeric n{Numeric::Signed};
  switch (v.type()) {
    case Value::Type::Bool:
      n.i = v.asBool() ? 1 : 0;
      break;
    case Value::Type::Int:
      n.i = v.asInt64();
      break;
    case Value::Type::UInt:
      n.kind = Numeric::Unsigned;
      n.u = v.asUInt64();
      break;
    default:
      n.kind = Numeric::Floating;
      n.d = v.asDouble();
      break;
  }
  return n;
}
}  // namespace

bool Value::operator==(const Value& other) const {
  // Numbers of different kinds compare by value first, e.g. UInt 3 equals Double 3.0. Otherwise
  // the types must match, and a shared payload pointer settles equality at once.
  if (isNumber() && other.isNumber()) return numericEqual(numericOf(*this), numericOf(other));
  const Type type = this->type();
  if (type != other.type()) return false;
  switch (type) {
    case Type::Nil:
    case Type::Null:
      return true;
    case Type::Date:
      return double_ == other.double_;
    case Type::String:
      return shared_ == other.shared_ || stored<std::string>(shared_) == stored<std::string>(other.shared_);
    case Type::Data:
      return shared_ == other.shared_ || stored<Bytes>(shared_) == stored<Bytes>(other.shared_);
    case Type::Array:
      return shared_ == other.shared_ || stored<ValueArray>(shared_) == stored<ValueArray>(other.shared_);
    case Type::Dictionary:
      return shared_ == other.shared_ || stored<ValueDictionary>(shared_) == stored<ValueDictionary>(other.shared_);
    case Type::Set:
      return shared_ == other.shared_ || stored<ValueSet>(shared_) == stored<ValueSet>(other.shared_);
    case Type::Object: {
      const ObjectPtr mine = asObject();
      const ObjectPtr theirs = other.asObject();
      // A weak reference may lose its object between type() and here.
      if (!mine || !theirs) return mine == theirs;
      return mine == theirs || mine->isEqual(*theirs);
    }
    default:
      return false;  // numbers handled above
  }
}

std::size_t Value::hash() const {
  // Numbers use numericHash so that values equal under == hash alike.
  if (isNumber()) return numericHash(numericOf(*this));
  const Type type = this->type();
  // The seed depends on the type, so for example an empty array and an empty set hash apart.
  std::size_t h = static_cast<std::size_t>(type) * 0x100000001b3ull;
  switch (type) {
    case Type::Date:
      return mix(h, std::hash<double>{}(double_));
    case Type::String:
      return mix(h, std::hash<std::string>{}(stored<std::string>(shared_)));
    case Type::Data: {
      const Bytes& b = stored<Bytes>(shared_);
      return mix(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case Type::Array:
      for (const Value& v : stored<ValueArray>(shared_)) h = mix(h, v.hash());
      return h;
    case Type::Dictionary: {
      // Order-independent: equal dictionaries may hold their keys in different orders.
      std::size_t sum = 0;
      // A sum of per-entry hashes does not depend on order, so equal dictionaries and sets hash
      // alike whatever order they hold their contents in.
      for (const auto& [k, v] : stored<ValueDictionary>(shared_)) sum += mix(std::hash<std::string>{}(k), v.hash());
      return mix(h, sum);
    }
    case Type::Set: {
      std::size_t sum = 0;
      for (const Value& v : stored<ValueSet>(shared_)) sum += mix(0, v.hash());
      return mix(h, sum);
    }
    case Type::Object: {
      const ObjectPtr object = asObject();
      // An object that is gone hashes as the seed alone.
      return object ? mix(h, object->hash()) : h;
    }
    default:
      return h;
  }
}

std::string Value::description() const { return descriptionWithIndent(0); }

// Level 0 is the top. Nested strings, dates, objects and null are quoted. For example, an array of
// "a b" and 1 gives "(\n    \"a b\",\n    1\n)", and an empty array gives "(\n)".
std::string Value::descriptionWithIndent(int level) const {
  switch (type()) {
    case Type::Nil:
      return "(null)";
    case Type::Null:
      return level > 0 ? "\"<null>\"" : "<null>";
    case Type::Bool:
      return bool_ ? "1" : "0";
    case Type::Int:
      return std::to_string(int_);
    case Type::UInt:
      return std::to_string(uint_);
    case Type::Double:
      return numberDescription(double_);
    case Type::String:
      return level > 0 ? quotedStringForDescription(stored<std::string>(shared_)) : stored<std::string>(shared_);
    case Type::Data:
      return dataDescription(stored<Bytes>(shared_));
    case Type::Date:
      return level > 0 ? quotedStringForDescription(asDate().description()) : asDate().description();
    case Type::Object: {
      // Inside a collection an object's description is quoted like a string.
      const ObjectPtr object = asObject();
      if (!object) return "(null)";
      return level > 0 ? quotedStringForDescription(object->description()) : object->description();
    }
    case Type::Array:
    case Type::Set: {
      bool isSet = type_ == Type::Set;
      std::string out = indentString(level) + (isSet ? "{(\n" : "(\n");
      bool first = true;
      auto add = [&](const Value& v) {
        if (!first) out += ",\n";
        first = false;
        out += indentString(level + 1) + v.descriptionWithIndent(level + 1);
      };
      if (isSet)
        for (const Value& v : stored<ValueSet>(shared_)) add(v);
      else
        for (const Value& v : stored<ValueArray>(shared_)) add(v);
      if (!first) out += "\n";
      return out + indentString(level) + (isSet ? ")}" : ")");
    }
    // Keys sort by byte order and are quoted only when needed. For example, {b: 1, a: "x y"} gives
    // "{\n    a = \"x y\";\n    b = 1;\n}".
    case Type::Dictionary: {
      // Keys print sorted, as the platform does for string keys.
      const ValueDictionary& d = stored<ValueDictionary>(shared_);
      std::vector<const ValueDictionary::Entry*> entries;
      entries.reserve(d.size());
      for (const auto& e : d) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::string out = indentString(level) + "{\n";
      for (const auto* e : entries)
        out += indentString(level + 1) + quotedStringForDescription(e->first) + " = " +
               e->second.descriptionWithIndent(level + 1) + ";\n";
      return out + indentString(level) + "}";
    }
  }
  return {};
}

std::string quotedStringForDescription(std::string_view s) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
    return std::string(s);
  std::string out = "\"";
  char buf[16];
  for (std::size_t pos = 0; pos < s.size();) {
    // decodeUtf8 moves pos past the character it reads; the loop has no other step.
    char32_t c = decodeUtf8(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else if (c < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          char32_t v = c - 0x10000;
          std::snprintf(buf, sizeof buf, "\\U%04x\\U%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                        static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
          out += buf;
        }
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// ValueDictionary

ValueDictionary::ValueDictionary(std::initializer_list<Entry> entries) {
  // A later duplicate key wins, and a nil value removes the key.
  for (const Entry& e : entries) set(e.first, e.second);
}

const Value* ValueDictionary::find(std::string_view key) const {
  auto it = index_.find(key);
  // index_ maps each key to its entry's position in entries_, which keeps insertion order.
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// A nil value removes the key. An existing key keeps its position with the new value, and a new
// key is appended.
void ValueDictionary::set(std::string key, Value value) {
  if (value.isNil()) {
    remove(key);
    return;
  }
  auto it = index_.find(std::string_view(key));
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The key is copied into the index before it is moved into the entry, since the move empties it.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// Erasing shifts later entries down, so every index above position is decremented: removing entry
// 1 of 3 moves entry 2 to 1. The cost grows with the size.
bool ValueDictionary::remove(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  std::size_t position = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& [k, p] : index_)
    if (p > position) --p;
  return true;
}

std::vector<std::string> ValueDictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Order does not matter: equal sizes and an equal value for each key are enough.
bool ValueDictionary::operator==(const ValueDictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// ValueSet

ValueSet::ValueSet(std::initializer_list<Value> values) {
  for (const Value& v : values) insert(v);
}

bool ValueSet::contains(const Value& value) const {
  // index_ maps each hash to one or more positions, and == decides among the positions that share
  // a hash.
  auto [first, last] = index_.equal_range(value.hash());
  for (auto it = first; it != last; ++it)
    if (values_[it->second] == value) return true;
  return false;
}

bool ValueSet::insert(Value value) {
  // Nil and values already present are rejected with false.
  if (value.isNil() || contains(value)) return false;
  index_.emplace(value.hash(), values_.size());
  values_.push_back(std::move(value));
  return true;
}

bool ValueSet::remove(const Value& value) {
  auto [first, last] = index_.equal_range(value.hash());
  for (auto it = first; it != last; ++it) {
    if (values_[it->second] == value) {
      std::size_t position = it->second;
      index_.erase(it);
      // As in ValueDictionary::remove, later positions shift down by one.
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(position));
      for (auto& [h, p] : index_)
        if (p > position) --p;
      return true;
    }
  }
  return false;
}

// Order-independent: equal sizes and each value found in the other set.
bool ValueSet::operator==(const ValueSet& other) const {
  if (size() != other.size()) return false;
  for (const Value& v : values_)
    if (!other.contains(v)) return false;
  return true;
}

}  // namespace platform
