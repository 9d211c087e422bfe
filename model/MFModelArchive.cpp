// The keyed archive of a model: "MFModelVersion" plus one key per archived property.

#include <algorithm>

#include "model/MFModel.h"
#include "model/MFModelInternal.h"
#include "platform/runtime/format.h"
#include "platform/system/diagnostics.h"

using platform::AllowedClasses;
using platform::Class;
using platform::ErrorPtr;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Value;
using platform::ValueDictionary;

namespace {

// What a decode of a property declared with `cls` may accept.
AllowedClasses allowedForDeclaredClass(const Class& cls) {
  // Built-in value classes map to value kinds rather than to classes. Strings, dates, data,
  // collections and the null marker each admit their own kind. Both the number class and
  // MFValueClass admit every number, so a boxed scalar and a plain number decode alike. Any other
  // class is admitted as that class.
  AllowedClasses allowed;
  if (&cls == &platform::stringClass())
    allowed.addKind(Value::Type::String);
  else if (&cls == &platform::numberClass())
    allowed.addNumbers();
  else if (&cls == &platform::dateClass())
    allowed.addKind(Value::Type::Date);
  else if (&cls == &platform::dataClass())
    allowed.addKind(Value::Type::Data);
  else if (&cls == &platform::arrayClass())
    allowed.addKind(Value::Type::Array);
  else if (&cls == &platform::dictionaryClass())
    allowed.addKind(Value::Type::Dictionary);
  else if (&cls == &platform::setClass())
    allowed.addKind(Value::Type::Set);
  else if (&cls == &platform::nullClass())
    allowed.addKind(Value::Type::Null);
  else if (&cls == &MFValueClass())
    allowed.addNumbers();
  else
    allowed.addClass(cls);
  return allowed;
}

// Every behavior but 0 counts here, including numbers outside the enum. encodeWithCoder writes
// only 1 and 2, so such a key still needs allowed classes but nothing is written for it.
bool isArchived(std::uint64_t behavior) { return behavior != MFModelEncodingBehaviorExcluded; }

}  // namespace

// Rebuilt on each call from propertyKeys(). A key whose property cannot be found, or whose
// attributes fail to parse, is treated as not weak and gets 1.
MFEncodingBehaviors MFModel::encodingBehaviorsByPropertyKey() const {
  MFEncodingBehaviors behaviors;
  for (const std::string& key : propertyKeys()) {
    const platform::Property* property = objectClass().property(key);
    auto attributes = property ? mf_parsePropertyAttributes(*property) : std::nullopt;
    bool weak = attributes && attributes->weak;
    behaviors[key] = weak ? MFModelEncodingBehaviorConditional : MFModelEncodingBehaviorUnconditional;
  }
  return behaviors;
}

MFAllowedClassesByKey MFModel::allowedSecureCodingClassesByPropertyKey() const {
  // The cache belongs to objectClass(), so the first answer for a class is kept. Later calls
  // return a copy of it, even if encodingBehaviorsByPropertyKey would now answer differently.
  auto& cache = mf_detail::cacheFor(objectClass());
  if (auto allowed = cache.allowedSecureCodingClasses.get()) return *allowed;
  auto allowed = std::make_shared<MFAllowedClassesByKey>();
  for (const auto& [key, behavior] : encodingBehaviorsByPropertyKey()) {
    if (!isArchived(behavior)) continue;
    const platform::Property* property = objectClass().property(key);
    if (!property) continue;
    const std::string& type = property->typeEncoding();
    // Object ('@') and class ('#') types admit the declared class only when the attributes resolve
    // it to a registered class. Otherwise the key gets no entry, which
    // mf_verifyAllowedSecureCodingClasses turns into an exception. Scalar types, such as an int
    // encoded as "i", admit numbers through MFValueClass.
    if (!type.empty() && (type[0] == '@' || type[0] == '#')) {
      auto attributes = mf_parsePropertyAttributes(*property);
      if (attributes && attributes->objectClass) (*allowed)[key] = allowedForDeclaredClass(*attributes->objectClass);
    } else {
      (*allowed)[key] = allowedForDeclaredClass(MFValueClass());
    }
  }
  return *cache.allowedSecureCodingClasses.keepFirst(std::move(allowed));
}

std::optional<ValueDictionary> MFModel::dictionaryValueFromArchivedExternalRepresentation(const Value&,
                                                                                          std::uint64_t) const {
  return std::nullopt;
}

void mf_verifyAllowedSecureCodingClasses(const MFModel& model) {
  // Every missing archived key is collected before raising, so the message names all of them at
  // once.
  MFAllowedClassesByKey allowed = model.allowedSecureCodingClassesByPropertyKey();
  platform::ValueSet missing;
  for (const auto& [key, behavior] : model.encodingBehaviorsByPropertyKey()) {
    if (behavior != MFModelEncodingBehaviorExcluded && !allowed.contains(key)) missing.insert(Value(key));
  }
  if (!missing.empty()) {
    platform::Exception::raiseFormat(platform::kInvalidArgumentException,
                                     "Cannot encode %@ securely, because keys are missing from "
                                     "+allowedSecureCodingClassesByPropertyKey: %@",
                                     model.objectClass().name(), Value(std::move(missing)));
  }
}

namespace {

// A coder that requires secure coding takes only classes that opt in.
void requireSecureCodingSupport(const MFModel& model) {
  if (model.supportsSecureCoding()) return;
  platform::Exception::raiseFormat(platform::kInvalidArgumentException,
                                   "This coder requires that archived classes support secure coding, and %@ does not.",
                                   model.objectClass().name());
}

}  // namespace

void MFModel::encodeWithCoder(KeyedArchiver& coder) const {
  // Both secure checks raise before anything is written, so a refused model leaves no partial
  // entries.
  if (coder.requiresSecureCoding()) {
    requireSecureCodingSupport(*this);
    mf_verifyAllowedSecureCodingClasses(*this);
  }
  coder.encodeValue(Value(static_cast<std::uint64_t>(modelVersion())), MFModelVersionKey);
  const MFEncodingBehaviors behaviors = encodingBehaviorsByPropertyKey();
  // dictionaryValue covers transitory and permanent keys. A nil value comes out as the null marker
  // and is skipped, so it is absent from the archive and decodes as nil. A key missing from the
  // behaviors map counts as excluded.
  for (const auto& [key, value] : dictionaryValue()) {
    if (value.isNull()) continue;
    auto it = behaviors.find(key);
    std::uint64_t behavior = it == behaviors.end() ? MFModelEncodingBehaviorExcluded : it->second;
    try {
      if (behavior == MFModelEncodingBehaviorUnconditional) {
        coder.encodeValue(value, key);
      } else if (behavior == MFModelEncodingBehaviorConditional) {
        // Plain values have no identity another part of the archive could share, so only
        // objects can be kept conditionally; a plain value reads back as nil, as if dropped.
        if (value.isObject()) coder.encodeConditionalObject(value.asObject(), key);
      }
    } catch (const platform::Exception& exception) {
      ZORVEL_DIAGNOSTIC_ERROR(platform::format("*** Caught exception encoding value for key \"%@\" on class %@: %@",
                                               key, objectClass().name(), exception));
      throw;
    }
  }
}

bool MFModel::isArchiveOfNewerVersion(std::span<const std::uint8_t> archive) {
  const auto peek = KeyedUnarchiver::peekRootObject(archive, MFModelVersionKey);
  // The negative check comes before asUInt64, so that, say, -1 is refused instead of being read as
  // a huge version.
  if (!peek || !peek->value.isInteger() || (peek->value.type() == Value::Type::Int && peek->value.asInt64() < 0))
    return false;
  const Class* cls = Class::named(peek->className);
  const MFModel* prototype = cls ? forClass(*cls) : nullptr;
  // Example: archived version 3 against a class answering 2 gives true. Version 2 against 2 gives
  // false, as does a class name that is unknown or not a model class.
  return prototype && peek->value.asUInt64() > prototype->modelVersion();
}

bool MFModel::initWithCoder(KeyedUnarchiver& coder) {
  const bool secure = coder.requiresSecureCoding();
  if (secure && !supportsSecureCoding()) {
    platform::ValueDictionary info;
    info.set(std::string(platform::kLocalizedDescriptionKey),
             "The data couldn’t be read because it isn’t in the correct format.");
    info.set(std::string(platform::kDebugDescriptionErrorKey),
             platform::format("class %@ does not support secure coding", objectClass().name()));
    coder.failWithError(platform::Error::make(std::string(platform::kCocoaErrorDomain),
                                              platform::kCoderReadCorruptError, Value(std::move(info))));
    return false;
  }
  Value version = secure ? coder.decodeObjectOfClasses(AllowedClasses().addNumbers(), MFModelVersionKey)
                         : coder.decodeValue(MFModelVersionKey);
  std::uint64_t archivedVersion = 0;
  if (!version.isNil()) {
    // A version that is no number cannot be compared: the archive is not one of ours.
    if (!version.isNumber() || version.isBool()) return false;
    if (version.isInteger() && version.type() == Value::Type::Int && version.asInt64() < 0) return false;
    archivedVersion = version.asUInt64();
    // An archive from a newer class version is refused without recording an error.
    if (archivedVersion > modelVersion()) return false;
  } else {
    // A missing version may come from a refused decode rather than from an old archive, so a
    // recorded error fails here instead of assuming 0.
    if (coder.error()) return false;
    ZORVEL_DIAGNOSTIC_ERROR(
        platform::format("Warning: decoding an archive of %@ without a version, assuming 0", objectClass().name()));
  }

  if (secure) {
    // Raises, before any property is decoded, when an archived key lacks allowed classes.
    mf_verifyAllowedSecureCodingClasses(*this);
  } else {
    // The old-format key is checked only outside secure coding. When present, it replaces the
    // per-key decode entirely, and the converted dictionary goes straight to initWithDictionary.
    Value external = coder.decodeValue("externalRepresentation");
    if (!external.isNil()) {
      auto dictionary = dictionaryValueFromArchivedExternalRepresentation(external, archivedVersion);
      if (!dictionary) return false;
      ErrorPtr error;
      if (!initWithDictionary(*dictionary, &error)) {
        ZORVEL_DIAGNOSTIC_ERROR(
            platform::format("*** Could not decode old %@ archive: %@", objectClass().name(), error));
        return false;
      }
      return true;
    }
  }

  ValueDictionary values;
  // Every property key is tried, including excluded ones, which read as nil when the archive lacks
  // them. Nil results are left out of the dictionary, so initWithDictionary leaves those
  // properties untouched.
  for (const std::string& key : propertyKeys()) {
    Value value = decodeValueForKey(key, coder, archivedVersion);
    if (!value.isNil()) values.set(key, std::move(value));
  }
  // A refused or damaged value stops the unarchiver; the model must not come out half-read.
  if (coder.error()) return false;
  ErrorPtr error;
  // initWithDictionary validates each value, so an archived value that a validator refuses fails
  // the whole decode.
  if (!initWithDictionary(values, &error)) {
    ZORVEL_DIAGNOSTIC_ERROR(platform::format("*** Could not unarchive %@: %@", objectClass().name(), error));
    return false;
  }
  return true;
}

Value MFModel::decodeValueForKey(std::string_view key, KeyedUnarchiver& coder, std::uint64_t modelVersion) {
  // A key that is not valid UTF-8 yields no selector and falls through to the coder.
  auto selector = mf_selectorWithCapitalizedKey("decode", key, "WithCoder:modelVersion:");
  if (selector && respondsToSelector(*selector)) {
    // The hook's result is returned as it is. The MFCoderReference points at coder and must not be
    // kept past the call.
    return perform(*selector, {Value(platform::make<MFCoderReference>(&coder)), Value(modelVersion)});
  }
  // Taken before decoding so that only an error this key caused is logged, not one left by an
  // earlier key.
  const bool hadError = coder.error() != nullptr;
  Value value;
  if (coder.requiresSecureCoding()) {
    MFAllowedClassesByKey allowed = allowedSecureCodingClassesByPropertyKey();
    auto it = allowed.find(key);
    // A key with no entry in the allowed map is decoded with an empty set of allowed classes.
    value = coder.decodeObjectOfClasses(it == allowed.end() ? AllowedClasses() : it->second, key);
  } else {
    value = coder.decodeValue(key);
  }
  // The unarchiver reports refusals as a recorded error rather than by raising.
  if (!hadError && coder.error()) {
    ZORVEL_DIAGNOSTIC_ERROR(platform::format("*** Caught exception decoding value for key \"%@\" on class %@: %@", key,
                                             objectClass().name(), coder.error()));
  }
  return value;
}
