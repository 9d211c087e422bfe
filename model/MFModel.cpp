/*
 * Holds the runtime side of MFModel. It parses property attribute strings into
 * MFPropertyAttributes, builds selector names from keys, turns caught exceptions into model errors
 * and validates values before setting them. A lazily built cache per class holds the prototype,
 * the property keys and the keys split by storage kind. The flow is propertyKeys, then
 * storageBehaviorForPropertyWithKey, then the attribute parser, with storageSets built from their
 * answers. Equality, hash, description, dictionaryValue and copy all read those cached sets. The
 * file ends with small copy-and-modify helpers for arrays and dictionaries.
 */
#include "model/MFModel.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>

#include "model/MFModelInternal.h"
#include "platform/runtime/format.h"
#include "platform/runtime/type_encoding.h"
#include "platform/system/diagnostics.h"
#include "platform/system/locks.h"
#include "platform/system/text.h"

using platform::Class;
using platform::ErrorPtr;
using platform::Property;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

// --- Attribute parsing ---------------------------------------------------------------------------

namespace {

// The parser's complaints, printf-formatted, as library diagnostics (their formats end in a line
// break, which the diagnostic leaves to whoever writes it out).
void reportFormatted(platform::DiagnosticSeverity severity, const char* format, std::va_list args) {
  // The first vsnprintf call uses up `args`, so the second call needs this untouched copy. A
  // negative length (a formatting failure) leaves the text empty.
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size passed is size()+1 because vsnprintf always writes a terminating zero, and
  // std::string keeps room for one at index size().
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  platform::reportDiagnostic(severity, text);
}

// The format attribute lets the compiler check each call's arguments against its printf format.
[[gnu::format(printf, 1, 2)]] void reportError(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reportFormatted(platform::DiagnosticSeverity::Error, format, args);
  va_end(args);
}

[[gnu::format(printf, 1, 2)]] void reportWarning(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reportFormatted(platform::DiagnosticSeverity::Warning, format, args);
  va_end(args);
}

}  // namespace

// Expects "T<type>" followed by comma-led flags. For example, "T@\"Foo\",R" gives type @"Foo",
// objectClass Foo and readonly. Its getter becomes the property name and its setter becomes
// "set<Name>:". Any hard failure returns nullopt after reporting an error.
std::optional<MFPropertyAttributes> mf_parsePropertyAttributes(std::string_view attributeString,
                                                               std::string_view propertyName) {
  const std::string attrs(attributeString);
  const std::string name(propertyName);
  if (attrs.empty() || attrs[0] != 'T') {
    reportError("ERROR: Expected attribute string \"%s\" for property %s to start with 'T'\n", attrs.c_str(),
                name.c_str());
    return std::nullopt;
  }
  // Returns npos when the type cannot be read and 0 when it is invalid. The type starts at index
  // 1, just after the 'T'.
  std::size_t typeLength = platform::typeEncodingLength(std::string_view(attrs).substr(1));
  if (typeLength == std::string_view::npos) {
    reportError("ERROR: Could not read past type in attribute string \"%s\" for property %s\n", attrs.c_str(),
                name.c_str());
    return std::nullopt;
  }
  if (typeLength == 0) {
    reportError("ERROR: Invalid type in attribute string \"%s\" for property %s\n", attrs.c_str(), name.c_str());
    return std::nullopt;
  }
  MFPropertyAttributes result;
  result.type = attrs.substr(1, typeLength);
  std::size_t next = 1 + typeLength;  // index into attrs; attrs.size() is the terminating zero

  // For an object type with a quoted class name, parsing resumes at the closing quote. In
  // "T@\"Foo\",R" the closing quote is at index 6, so `next` becomes 6. An empty name ("@\"\"")
  // sets no objectClass.
  if (result.type.size() >= 2 && result.type[0] == '@' && result.type[1] == '"') {
    std::size_t nameStart = 3;  // after T@"
    std::size_t close = attrs.find('"', nameStart);
    if (close == std::string::npos) {
      reportError("ERROR: Could not read class name in attribute string \"%s\" for property %s\n", attrs.c_str(),
                  name.c_str());
      return std::nullopt;
    }
    if (close > nameStart)
      result.objectClass = Class::named(std::string_view(attrs).substr(nameStart, close - nameStart));
    next = close;
  }

  bool haveNext = true;
  // Moves `next` to the first comma. In the example the comma is at index 7. With no comma, the
  // flag loop never runs and no warning is given.
  if (next < attrs.size()) {
    std::size_t comma = attrs.find(',', next);
    if (comma == std::string::npos)
      haveNext = false;
    else
      next = comma;
  }
  // Reads past the end as '\0', the way a C string would.
  auto at = [&](std::size_t i) { return i < attrs.size() ? attrs[i] : '\0'; };
  while (haveNext && at(next) == ',') {
    char flag = at(next + 1);
    // Clamping keeps the later find and substr calls in range when a flag letter ends the string.
    // In the example, 'R' sits at index 8, so `next` becomes min(9, 9) = 9.
    next = std::min(next + 2, attrs.size());
    switch (flag) {
      // A trailing comma yields '\0', and the check after the switch ends the loop.
      case '\0':
        break;
      case 'R':
        result.readonly = true;
        break;
      case 'N':
        result.nonatomic = true;
        break;
      case 'W':
        result.weak = true;
        break;
      case 'P':
        result.canBeCollected = true;
        break;
      case 'C':
        result.memoryManagementPolicy = MFPropertyMemoryPolicy::Copy;
        break;
      case '&':
        result.memoryManagementPolicy = MFPropertyMemoryPolicy::Retain;
        break;
      // Clears any ivar read so far. A later 'V' would set it again.
      case 'D':
        result.dynamic = true;
        result.ivar.reset();
        break;
      // The selector runs to the next comma or to the end, so ",GisOn,N" sets getter "isOn". An
      // empty selector is an error only when a comma follows it. At the end of the string it stays
      // empty and gets the default name below.
      case 'G':
      case 'S': {
        std::size_t comma = attrs.find(',', next);
        std::string selector;
        if (comma == std::string::npos) {
          selector = attrs.substr(next);
          next = attrs.size();
        } else {
          if (comma == next) {
            reportError("ERROR: Found zero length selector name in attribute string \"%s\" for property %s\n",
                        attrs.c_str(), name.c_str());
            return std::nullopt;
          }
          selector = attrs.substr(next, comma - next);
          next = comma;
        }
        (flag == 'G' ? result.getter : result.setter) = selector;
        break;
      }
      // The ivar name takes all the rest of the string, commas included, and ends parsing.
      case 'V':
        if (next < attrs.size())
          result.ivar = attrs.substr(next);
        else
          result.ivar.reset();
        next = attrs.size();
        break;
      // The old-style flag is reported but does not fail the parse. Parsing skips to the next
      // comma, or stops quietly when there is none.
      case 't': {
        reportError("ERROR: Old-style type encoding is unsupported in attribute string \"%s\" for property %s\n",
                    attrs.c_str(), name.c_str());
        std::size_t comma = attrs.find(',', next);
        if (comma == std::string::npos)
          haveNext = false;
        else
          next = comma;
        break;
      }
      // Parsing goes on two characters later. In "Ti,XY" the flag is 'X' and `next` lands on 'Y',
      // which is not a comma. The loop then ends and the warning below names "Y".
      default:
        reportError("ERROR: Unrecognized attribute string flag '%c' in attribute string \"%s\" for property %s\n", flag,
                    attrs.c_str(), name.c_str());
        break;
    }
    if (flag == '\0') break;
  }
  if (haveNext && next < attrs.size() && attrs[next] != ',') {
    reportWarning("Warning: Unparsed data \"%s\" in attribute string \"%s\" for property %s\n", attrs.c_str() + next,
                  attrs.c_str(), name.c_str());
  }
  // Default accessors: for the name "title" these are "title" and "setTitle:". Only the first byte
  // is uppercased, and an empty name gives "set:".
  if (result.getter.empty()) result.getter = name;
  if (result.setter.empty()) {
    std::string setter = "set" + name + ":";
    if (!name.empty()) setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
    result.setter = std::move(setter);
  }
  return result;
}

// An empty attribute string counts as unavailable and is reported as an error.
std::optional<MFPropertyAttributes> mf_parsePropertyAttributes(const Property& property) {
  if (property.attributeString().empty()) {
    reportError("ERROR: Could not get attribute string from property %s\n", property.name().c_str());
    return std::nullopt;
  }
  return mf_parsePropertyAttributes(property.attributeString(), property.name());
}

// --- Selector builders ---------------------------------------------------------------------------

std::optional<std::string> mf_selectorWithKeySuffix(std::string_view key, std::string_view suffix) {
  // A key that is not valid UTF-8 gives nullopt. mergeValueForKey then skips the method lookup and
  // falls back to plain copying.
  if (!platform::isValidUtf8(key)) return std::nullopt;
  std::string selector;
  selector.reserve(key.size() + suffix.size());
  selector.append(key).append(suffix);
  return selector;
}

std::optional<std::string> mf_selectorWithCapitalizedKey(std::string_view prefix, std::string_view key,
                                                         std::string_view suffix) {
  if (!platform::isValidUtf8(key)) return std::nullopt;
  std::string selector;
  selector.reserve(prefix.size() + key.size() + suffix.size());
  selector.append(prefix).append(key).append(suffix);
  // Property names are identifiers, so the first character is ASCII whenever it has a case.
  if (!key.empty()) {
    // Uppercases only the single byte at the start of the key inside the built selector, so
    // "merge" + "name" + "FromModel:" becomes "mergeNameFromModel:".
    char& first = selector[prefix.size()];
    first = static_cast<char>(std::toupper(static_cast<unsigned char>(first)));
  }
  return selector;
}

// --- Errors and validation -----------------------------------------------------------------------

ErrorPtr mf_modelErrorWithException(const platform::Exception& exception) {
  // The error carries the exception's description and reason. It also holds the exception itself,
  // wrapped in an MFThrownException under MFModelThrownExceptionErrorKey.
  ValueDictionary info;
  info.set(std::string(platform::kLocalizedDescriptionKey), exception.description());
  info.set(std::string(platform::kLocalizedFailureReasonErrorKey), exception.reason());
  info.set(std::string(MFModelThrownExceptionErrorKey), Value(platform::make<MFThrownException>(exception)));
  return platform::Error::make(std::string(MFModelErrorDomain), MFModelErrorExceptionThrown, Value(std::move(info)));
}

// validateValueForKey may replace the value. The value is set when it was replaced or when
// forceUpdate is true. initWithDictionary forces the update, while validate writes back only
// values that validation changed. An exception thrown while validating or setting becomes an error
// and a false result.
bool mf_validateAndSet(platform::Object& object, std::string_view key, const Value& value, bool forceUpdate,
                       ErrorPtr* error) {
  try {
    Value validated = value;
    if (!object.validateValueForKey(validated, key, error)) return false;
    // A value of another type counts as replaced even when it compares equal.
    bool replaced = validated.type() != value.type() || !(validated == value);
    if (forceUpdate || replaced) object.setValueForKey(validated, key);
    return true;
  } catch (const platform::Exception& exception) {
    ZORVEL_DIAGNOSTIC_ERROR(platform::format("*** Caught exception setting key \"%@\" : %@", key, exception));
    if (error) *error = mf_modelErrorWithException(exception);
    return false;
  }
}

// --- Kinds of values -----------------------------------------------------------------------------

const Class& MFValueClass() {
  // Builds a class named "NSValue" with platform::Object as its superclass, once and never freed.
  // Its identity is what mf_valueIsKindOfClass compares against.
  static const Class* cls = new Class("NSValue", &platform::Object::staticClass(), nullptr);
  return *cls;
}

// Object values answer through isKindOf. Asking for MFValueClass matches any number. Other values
// are checked through the class of the value.
bool mf_valueIsKindOfClass(const Value& value, const Class& cls) {
  if (value.isObject()) return value.asObject()->isKindOf(cls);
  if (&cls == &MFValueClass()) return value.isNumber();
  return platform::classOfValue(value).isSubclassOf(cls);
}

// --- Per-class caches ----------------------------------------------------------------------------

namespace mf_detail {

// The mutex covers only finding or creating the entry. Callers use the returned cache after the
// lock is released.
ModelClassCache& cacheFor(const Class& cls) {
  // Never destroyed: objects may outlive static destruction.
  static platform::Mutex& mutex = *new platform::Mutex;
  static auto& caches ZORVEL_GUARDED_BY(mutex) =
      *new std::unordered_map<const Class*, std::unique_ptr<ModelClassCache>>;
  platform::MutexLock lock(mutex);
  auto& slot = caches[&cls];
  if (!slot) slot = std::make_unique<ModelClassCache>();
  return *slot;  // entries are never removed, so the reference stays valid
}

}  // namespace mf_detail

using mf_detail::cacheFor;

// Returns nullptr for classes outside MFModel and when makeInstance does not produce an MFModel.
const MFModel* MFModel::forClass(const Class& cls) {
  if (!cls.isSubclassOf(MFModel::staticClass())) return nullptr;
  auto& cache = cacheFor(cls);
  if (auto prototype = cache.prototype.get()) return prototype.get();
  // Made outside any lock: a constructor may itself ask class-level questions.
  auto made = std::dynamic_pointer_cast<const MFModel>(cls.makeInstance());
  if (!made) return nullptr;
  // Returns whatever keepFirst hands back, which is not necessarily `made`.
  return cache.prototype.keepFirst(std::move(made)).get();
}

// Walks from cls up the superclasses, subclass first, and stops before MFModel, so MFModel's own
// properties are never visited. One `stop` flag serves every level.
void MFModel::enumerateProperties(const Class& cls, const std::function<void(const Property&, bool& stop)>& block) {
  bool stop = false;
  for (const Class* current = &cls; current && current != &MFModel::staticClass();) {
    auto properties = current->ownProperties();
    current = current->superclass();
    for (const Property* property : properties) {
      block(*property, stop);
      if (stop) return;
    }
  }
}

// A name redeclared in a subclass is visited again in its superclass, so duplicates are skipped
// and only the first sighting counts. Keys with no storage are left out. The list is cached per
// class.
std::vector<std::string> MFModel::propertyKeys() const {
  auto& cache = cacheFor(objectClass());
  if (auto keys = cache.propertyKeys.get()) return *keys;
  auto keys = std::make_shared<std::vector<std::string>>();
  enumerateProperties(objectClass(), [&](const Property& property, bool&) {
    if (std::find(keys->begin(), keys->end(), property.name()) != keys->end()) return;
    if (storageBehaviorForPropertyWithKey(property.name()) != MFPropertyStorageNone) keys->push_back(property.name());
  });
  return *cache.propertyKeys.keepFirst(std::move(keys));
}

// No property, or attributes that cannot be parsed, means no storage. Otherwise the answer is None
// or Permanent, never Transitory.
MFPropertyStorage MFModel::storageBehaviorForPropertyWithKey(std::string_view key) const {
  const Property* property = objectClass().property(key);
  if (!property) return MFPropertyStorageNone;
  auto attributes = mf_parsePropertyAttributes(*property);
  if (!attributes) return MFPropertyStorageNone;
  // Declared properties always have a getter; a setter is the property's own or a method by name.
  bool hasGetter = true;
  bool hasSetter = property->hasSetter() || objectClass().instancesRespondToSelector(attributes->setter);
  if (!attributes->dynamic && !attributes->ivar && !hasGetter && !hasSetter) return MFPropertyStorageNone;
  // A readonly property without an ivar defers to the superclass prototype's answer, stepping up
  // one class at a time. The chain stops at MFModel, or at a superclass that forClass cannot make,
  // with no storage. So a readonly redeclaration of a superclass's stored property stays
  // Permanent.
  if (attributes->readonly && !attributes->ivar) {
    if (&objectClass() == &MFModel::staticClass()) return MFPropertyStorageNone;
    const Class* super = objectClass().superclass();
    const MFModel* superModel = super ? forClass(*super) : nullptr;
    return superModel ? superModel->storageBehaviorForPropertyWithKey(key) : MFPropertyStorageNone;
  }
  return MFPropertyStoragePermanent;
}

namespace {
// Splits propertyKeys by storage kind. valueKeys keeps both kinds in propertyKeys order. The
// result is built once per class.
std::shared_ptr<const mf_detail::StorageSets> storageSets(const MFModel& model) {
  auto& cache = cacheFor(model.objectClass());
  if (auto sets = cache.storage.get()) return sets;
  auto sets = std::make_shared<mf_detail::StorageSets>();
  for (const std::string& key : model.propertyKeys()) {
    switch (model.storageBehaviorForPropertyWithKey(key)) {
      case MFPropertyStorageTransitory:
        sets->transitory.push_back(key);
        sets->valueKeys.push_back(key);
        break;
      case MFPropertyStoragePermanent:
        sets->permanent.push_back(key);
        sets->valueKeys.push_back(key);
        break;
      default:
        break;
    }
  }
  return cache.storage.keepFirst(std::move(sets));
}
}  // namespace

// Each call returns a fresh copy of the cached vector.
std::vector<std::string> MFModel::transitoryPropertyKeys() const { return storageSets(*this)->transitory; }
std::vector<std::string> MFModel::permanentPropertyKeys() const { return storageSets(*this)->permanent; }

// --- Instances -----------------------------------------------------------------------------------

std::shared_ptr<MFModel> MFModel::modelWithDictionary(const Class& cls, const ValueDictionary& dictionary,
                                                      ErrorPtr* error) {
  // Returns nullptr when the class does not make an MFModel, or when initWithDictionary fails and
  // sets *error.
  auto model = std::dynamic_pointer_cast<MFModel>(cls.makeInstance());
  if (!model) return nullptr;
  if (!model->initWithDictionary(dictionary, error)) return nullptr;
  return model;
}

bool MFModel::initWithDictionary(const ValueDictionary& dictionary, ErrorPtr* error) {
  for (const auto& [key, value] : dictionary) {
    // The null marker is stored as nil. Every key is written even when validation leaves it
    // unchanged. The first failure stops the loop and leaves earlier keys set.
    if (!mf_validateAndSet(*this, key, value.isNull() ? Value() : value, true, error)) return false;
  }
  return true;
}

// Includes both transitory and permanent keys.
ValueDictionary MFModel::dictionaryValue() const { return dictionaryWithValuesForKeys(storageSets(*this)->valueKeys); }

// A model that answers "merge<Key>FromModel:" gets that call, with nil when `model` is null.
// Otherwise the other model's value is copied, unless `model` is null.
void MFModel::mergeValueForKey(std::string_view key, const std::shared_ptr<MFModel>& model) {
  auto selector = mf_selectorWithCapitalizedKey("merge", key, "FromModel:");
  if (selector && respondsToSelector(*selector)) {
    perform(*selector, {model ? Value(model) : Value()});
    return;
  }
  if (!model) return;
  setValueForKey(model->valueForKey(key), key);
}

// Only keys present in both models are merged, in this model's key order.
void MFModel::mergeValuesForKeysFromModel(const std::shared_ptr<MFModel>& model) {
  if (!model) return;
  const std::vector<std::string> theirs = model->propertyKeys();
  for (const std::string& key : propertyKeys()) {
    if (std::find(theirs.begin(), theirs.end(), key) != theirs.end()) mergeValueForKey(key, model);
  }
}

// Stops at the first key that fails validation. Keys checked before it may already hold replaced
// values.
bool MFModel::validate(ErrorPtr* error) {
  for (const std::string& key : propertyKeys()) {
    if (!mf_validateAndSet(*this, key, valueForKey(key), false, error)) return false;
  }
  return true;
}

// Requires the exact same class, not a subclass. Only permanent keys are compared. Two nils match,
// but one nil against any other value does not.
bool MFModel::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  if (&other.objectClass() != &objectClass()) return false;
  for (const std::string& key : storageSets(*this)->permanent) {
    Value mine = valueForKey(key);
    Value theirs = other.valueForKey(key);
    if (mine.isNil() && theirs.isNil()) continue;
    if (mine.isNil() || !(mine == theirs)) return false;
  }
  return true;
}

// XOR of the hashes of non-nil permanent values, so key order does not matter. Models equal by
// isEqual get equal hashes as long as their equal values hash equally.
std::size_t MFModel::hash() const {
  std::size_t value = 0;
  for (const std::string& key : storageSets(*this)->permanent) {
    Value v = valueForKey(key);
    if (!v.isNil()) value ^= v.hash();
  }
  return value;
}

// Shows only the permanent values, together with the class name and address.
std::string MFModel::description() const {
  Value values(dictionaryWithValuesForKeys(storageSets(*this)->permanent));
  return platform::format("<%@: %p> %@", objectClass().name(), static_cast<const void*>(this), values);
}

// Raises an exception when the class cannot be made with no arguments. Values are copied through
// dictionaryValue, so transitory keys are copied too, and the setting skips validation.
platform::ObjectPtr MFModel::copy() const {
  auto copy = std::dynamic_pointer_cast<MFModel>(objectClass().makeInstance());
  if (!copy) {
    platform::Exception::raise(platform::kInvalidArgumentException,
                               objectClass().name() + " cannot be copied: it cannot be made with no arguments");
  }
  copy->setValuesForKeysWithDictionary(dictionaryValue());
  return copy;
}

// --- Collection helpers --------------------------------------------------------------------------

Value mf_firstObject(const ValueArray& array) { return array.empty() ? Value() : array.front(); }

// Removes every element equal to `object`, not just the first.
ValueArray mf_arrayByRemovingObject(const ValueArray& array, const Value& object) {
  ValueArray result;
  for (const Value& v : array)
    if (!(v == object)) result.push_back(v);
  return result;
}

// An empty array comes back unchanged.
ValueArray mf_arrayByRemovingFirstObject(const ValueArray& array) {
  if (array.empty()) return array;
  return ValueArray(array.begin() + 1, array.end());
}

ValueArray mf_arrayByRemovingLastObject(const ValueArray& array) {
  if (array.empty()) return array;
  return ValueArray(array.begin(), array.end() - 1);
}

// Values from `entries` replace those under the same keys.
ValueDictionary mf_dictionaryByAddingEntriesFromDictionary(const ValueDictionary& dictionary,
                                                           const ValueDictionary& entries) {
  ValueDictionary result = dictionary;
  for (const auto& [key, value] : entries) result.set(key, value);
  return result;
}

ValueDictionary mf_dictionaryByRemovingValuesForKeys(const ValueDictionary& dictionary,
                                                     const std::vector<std::string>& keys) {
  ValueDictionary result = dictionary;
  for (const std::string& key : keys) result.remove(key);
  return result;
}

// Keys in the set that are not strings are ignored.
ValueDictionary mf_dictionaryByRemovingEntriesWithKeys(const ValueDictionary& dictionary,
                                                       const platform::ValueSet& keys) {
  ValueDictionary result = dictionary;
  for (const Value& key : keys)
    if (key.isString()) result.remove(key.asString());
  return result;
}
