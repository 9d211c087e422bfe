/*
 * Implements the tuple type, which can hold nil by storing the single shared RFTupleNil marker in
 * its place, plus the trampolines that spread a tuple's values over variables or block arguments.
 * The factory functions replace nil with the marker as values come in. On the way out,
 * objectAtIndex turns the marker back into nil, while allObjects turns it into the null value. The
 * marker's class factory returns the shared instance, so unarchiving by name gives the same object
 * that isTupleNil compares against by pointer.
 */
#include "reactive/RFTuple.h"

#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/error.h"
#include "reactive/RFDescription.h"

// --- RFTupleNil ----------------------------------------------------------------------------------

const std::shared_ptr<RFTupleNil>& RFTupleNil::tupleNil() {
  // Never destroyed: worker threads may still use it while the process exits.
  static const auto* marker = new std::shared_ptr<RFTupleNil>(platform::make<RFTupleNil>());
  return *marker;
}

const platform::Value& RFTupleNil::tupleNilValue() {
  static const platform::Value value(tupleNil());
  return value;
}

bool RFTupleNil::isTupleNil(const platform::Value& value) {
  // This is an identity test: only the one shared instance counts, and both the class factory and
  // copy hand out that instance.
  return value.isObject() && value.asObject().get() == tupleNil().get();
}

const platform::Class& RFTupleNil::staticClass() {
  // Making an instance by name (as unarchiving does) gives the shared marker.
  static const platform::Class* cls = new platform::Class("RFTupleNil", &platform::Object::staticClass(),
                                                          [] { return platform::ObjectPtr(tupleNil()); });
  return *cls;
}

namespace {
// Touches staticClass during static initialization so the class object exists before any use of
// it.
[[maybe_unused]] const platform::Class& gTupleNilRegistration = RFTupleNil::staticClass();
}

const platform::Class& RFTupleNil::objectClass() const { return staticClass(); }

// Returns the shared marker instead of a new object, so pointer comparison in isTupleNil still
// holds for copies.
platform::ObjectPtr RFTupleNil::copy() const { return tupleNil(); }

void RFTupleNil::encodeWithCoder(platform::KeyedArchiver&) const {}

bool RFTupleNil::initWithCoder(platform::KeyedUnarchiver&) { return true; }

// --- RFTuple -------------------------------------------------------------------------------------

RFTuplePtr RFTuple::tupleWithObjectsFromArray(const platform::ValueArray& array, bool convertNullsToNils) {
  platform::ValueArray backing;
  backing.reserve(array.size());
  for (const platform::Value& v : array) {
    // Nil always becomes the marker, and the null value does so only when asked. For example, [1,
    // null] gives (1, marker) with the flag and (1, null) without it.
    if (v.isNil() || (convertNullsToNils && v.isNull()))
      backing.push_back(RFTupleNil::tupleNilValue());
    else
      backing.push_back(v);
  }
  return platform::make<RFTuple>(std::move(backing));
}

RFTuplePtr RFTuple::tupleWithObjects(std::initializer_list<platform::Value> values) {
  platform::ValueArray backing;
  for (const platform::Value& v : values) {
    // Stops at the first nil, so {a, nil, b} yields a one-value tuple holding a.
    if (v.isNil()) break;
    backing.push_back(v);
  }
  return platform::make<RFTuple>(std::move(backing));
}

RFTuplePtr RFTuple::tupleWithValues(std::vector<platform::Value> values) {
  for (platform::Value& v : values)
    if (v.isNil()) v = RFTupleNil::tupleNilValue();
  return platform::make<RFTuple>(std::move(values));
}

platform::Value RFTuple::objectAtIndex(std::size_t index) const {
  // An index out of range gives nil rather than failing: a 2-value tuple asked for index 5 returns
  // nil.
  if (index >= backing_.size()) return {};
  const platform::Value& v = backing_[index];
  return RFTupleNil::isTupleNil(v) ? platform::Value() : v;
}

platform::ValueArray RFTuple::allObjects() const {
  platform::ValueArray out;
  out.reserve(backing_.size());
  // The marker comes out as the null value here, so the result is a plain array, unlike
  // objectAtIndex, which gives nil.
  for (const platform::Value& v : backing_) out.push_back(RFTupleNil::isTupleNil(v) ? platform::Value::null() : v);
  return out;
}

RFTuplePtr RFTuple::tupleByAddingObject(const platform::Value& value) const {
  platform::ValueArray backing = backing_;
  backing.push_back(value.isNil() ? RFTupleNil::tupleNilValue() : value);
  return platform::make<RFTuple>(std::move(backing));
}

// Tuples are immutable, so copy hands back this same object as a shared pointer.
platform::ObjectPtr RFTuple::copy() const { return std::const_pointer_cast<platform::Object>(shared_from_this()); }

bool RFTuple::isEqual(const platform::Object& other) const {
  if (&other == this) return true;
  if (!other.isKindOf(objectClass())) return false;
  auto* tuple = dynamic_cast<const RFTuple*>(&other);
  // Equality and hash both work on backing_ as stored, markers included, so equal tuples hash
  // alike.
  return tuple && tuple->backing_ == backing_;
}

std::size_t RFTuple::hash() const { return platform::Value(backing_).hash(); }

std::string RFTuple::description() const {
  return platform::format("<%s: %p> %@", objectClass().name(), static_cast<const void*>(this),
                          platform::Value(allObjects()));
}

void RFTuple::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue(platform::Value(backing_), "backingArray");
}

bool RFTuple::initWithCoder(platform::KeyedUnarchiver& coder) {
  platform::Value array = coder.decodeValue("backingArray");
  // Anything other than nil or an array makes decoding fail.
  if (!array.isNil() && !array.isArray()) return false;
  backing_ = array.asArray();
  return true;
}

// --- Trampolines ---------------------------------------------------------------------------------

RFTupleUnpackingTrampoline& RFTupleUnpackingTrampoline::trampoline() {
  static RFTupleUnpackingTrampoline shared;
  return shared;
}

void RFTupleUnpackingTrampoline::setObject(const RFTuplePtr& tuple,
                                           std::initializer_list<platform::Value*> variables) const {
  std::size_t i = 0;
  for (platform::Value* variable : variables) {
    // Variables map to tuple indexes in list order. A null pointer skips its position but still
    // advances i, and a null tuple sets every variable to nil.
    if (variable) *variable = tuple ? tuple->objectAtIndex(i) : platform::Value();
    ++i;
  }
}

platform::Value RFBlockTrampoline::invokeWithArguments(const RFTuplePtr& arguments) const {
  std::size_t count = arguments ? arguments->count() : 0;
  // Zero values, or more than kMaxArguments, raise. For example, a tuple of 16 values raises even
  // for a block of arity 1.
  if (count == 0 || count > kMaxArguments)
    platform::Exception::raiseFormat(platform::kInvalidArgumentException,
                                     "RFBlockTrampoline: a tuple of %zu values cannot be passed to a block", count);
  platform::Value args[kMaxArguments];
  // Only the first arity_ values are copied, and slots past count stay default-constructed, so a
  // 3-argument block given a 2-tuple receives nil as its third argument.
  for (std::size_t i = 0; i < count && i < arity_; ++i) args[i] = arguments->objectAtIndex(i);
  return invoke_(args);
}
