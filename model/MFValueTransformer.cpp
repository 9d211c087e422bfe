/*
 * Provides archivable URL and UUID value objects, the error helpers and block-based transformers
 * of the transformer layer, and factories for common transformers: array mapping, class
 * validation, value mapping, date and number formatting, and JSON model conversion. A block
 * transformer holds one block per direction and sends every call through run, which reports
 * success and error through optional out-parameters. The factories put their state into the blocks
 * they capture. Transformers named for URLs, UUIDs and booleans are registered in the shared
 * registry during static initialisation, and the URL and UUID classes are created at the same
 * time.
 */
#include "model/MFValueTransformer.h"

#include <cctype>
#include <map>
#include <mutex>

#include "model/MFJSONAdapter.h"
#include "model/MFModelInternal.h"
#include "platform/runtime/format.h"

using platform::Class;
using platform::ErrorPtr;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

// --- URL and UUID objects ------------------------------------------------------------------------

const Class& MFURL::staticClass() {
  // Created once, on first use, under the name "NSURL". The factory makes an empty MFURL, which
  // initWithCoder can then fill.
  static const Class* cls =
      new Class("NSURL", &platform::Object::staticClass(), [] { return platform::ObjectPtr(platform::make<MFURL>()); });
  return *cls;
}

std::shared_ptr<MFURL> MFURL::URLWithString(std::string_view string) {
  // A string passes only if every byte is an ASCII letter or digit, one of these characters, or a
  // '%' followed by two hex digits. Example: "a%2Fb" passes, while "a%2", "a b" and any string
  // with a non-ASCII byte fail.
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < string.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(string[i]);
    if (c == '%') {
      if (i + 2 >= string.size() + 0 || !std::isxdigit(static_cast<unsigned char>(string[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(string[i + 2])))
        return nullptr;
      // Skips the two hex digits just checked.
      i += 2;
      continue;
    }
    if (c >= 0x80 || !(std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos)) return nullptr;
  }
  // '#' is in the allowed set, so a second one is caught here: its first and last positions differ
  // only when it occurs two or more times.
  if (string.find('#') != string.rfind('#')) return nullptr;  // at most one fragment
  return make(std::string(string));
}

// Hashes the stored string, so equal strings hash alike.
std::size_t MFURL::hash() const { return std::hash<std::string>{}(value_); }
// The whole string is written under one key and read back by initWithCoder, which refuses anything
// that is not a string.
void MFURL::encodeWithCoder(platform::KeyedArchiver& coder) const { coder.encodeString(value_, "NS.relative"); }
bool MFURL::initWithCoder(platform::KeyedUnarchiver& coder) {
  Value string = coder.decodeValue("NS.relative");
  if (!string.isString()) return false;
  value_ = string.asString();
  return true;
}

const Class& MFUUID::staticClass() {
  static const Class* cls = new Class("NSUUID", &platform::Object::staticClass(),
                                      [] { return platform::ObjectPtr(platform::make<MFUUID>()); });
  return *cls;
}

std::shared_ptr<MFUUID> MFUUID::withUUIDString(std::string_view string) {
  auto uuid = platform::UUID::parse(string);
  return uuid ? withUUID(*uuid) : nullptr;
}
// Hashing the lowercase hex form ties the hash to the octets rather than to how the string was
// written.
std::size_t MFUUID::hash() const { return std::hash<std::string>{}(value_.lowercaseHexString()); }
void MFUUID::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeData(value_.octets(), "NS.uuidbytes");
}
bool MFUUID::initWithCoder(platform::KeyedUnarchiver& coder) {
  platform::Bytes bytes = coder.decodeData("NS.uuidbytes");
  // Anything but exactly 16 bytes fails the decode before the octets are copied.
  if (bytes.size() != 16) return false;
  platform::UUID::Octets octets;
  std::copy(bytes.begin(), bytes.end(), octets.begin());
  value_ = platform::UUID(octets);
  return true;
}

// --- Errors --------------------------------------------------------------------------------------

ErrorPtr MFTransformerError(std::string description, std::string failureReason, const Value& input) {
  // Used by fail() and by the base reverse path. The array mapper builds its own error in the same
  // domain and code, and the formatter transformer uses a different domain.
  ValueDictionary info;
  info.set(std::string(platform::kLocalizedDescriptionKey), std::move(description));
  info.set(std::string(platform::kLocalizedFailureReasonErrorKey), std::move(failureReason));
  info.set(std::string(MFTransformerErrorHandlingInputValueErrorKey), input);  // nil input: no entry
  return platform::Error::make(std::string(MFTransformerErrorHandlingErrorDomain),
                               MFTransformerErrorHandlingErrorInvalidInput, Value(std::move(info)));
}

namespace {
// Records a failure and returns nil, so a block can end with return fail(...). The error is built
// only when the caller asked for one.
Value fail(bool& success, ErrorPtr* error, std::string description, std::string reason, const Value& input) {
  success = false;
  if (error) *error = MFTransformerError(std::move(description), std::move(reason), input);
  return Value();
}
}  // namespace

// --- Base and registry ---------------------------------------------------------------------------

Value MFTransformerErrorHandling::reverseTransformedValue(const Value& value, bool* success, ErrorPtr* error) const {
  // The base answer for the error-reporting reverse call always fails, and it reports the value as
  // the input.
  if (success) *success = false;
  if (error) {
    *error = MFTransformerError("Could not reverse transform value", "The transformer is not reversible.", value);
  }
  return Value();
}

void MFValueTransformerBase::setValueTransformerForName(MFValueTransformerPtr transformer, std::string_view name) {
  platform::ValueTransformer::setValueTransformerForName(std::move(transformer), name);
}

MFValueTransformerPtr MFValueTransformerBase::valueTransformerForName(std::string_view name) {
  // A transformer registered under the name that is not an MFValueTransformerBase comes back as
  // nullptr.
  return std::dynamic_pointer_cast<MFValueTransformerBase>(platform::ValueTransformer::valueTransformerForName(name));
}

// --- Block transformers --------------------------------------------------------------------------

MFValueTransformer::MFValueTransformer(MFValueTransformerBlock forwardBlock, MFValueTransformerBlock reverseBlock)
    : forward_(std::move(forwardBlock)), reverse_(std::move(reverseBlock)) {}

std::shared_ptr<MFValueTransformer> MFValueTransformer::transformerUsingForwardBlock(
    MFValueTransformerBlock forwardBlock) {
  // The reverse block is null, so any reverse call fails through run.
  return platform::make<MFValueTransformer>(std::move(forwardBlock), nullptr);
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformer::transformerUsingReversibleBlock(
    MFValueTransformerBlock block) {
  // The same block serves both directions, so it must be its own inverse, as the boolean
  // transformer below is.
  return transformerUsingForwardBlock(block, block);
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformer::transformerUsingForwardBlock(
    MFValueTransformerBlock forwardBlock, MFValueTransformerBlock reverseBlock) {
  return platform::make<MFReversibleValueTransformer>(std::move(forwardBlock), std::move(reverseBlock));
}

namespace {
MFValueTransformerBlock wrap(MFValueTransformerSimpleBlock block) {
  // Adapts a block that only maps a value. It never reports failure, so success stays true and no
  // error is set.
  return [block = std::move(block)](const Value& value, bool&, ErrorPtr*) { return block(value); };
}
}  // namespace

std::shared_ptr<MFValueTransformer> MFValueTransformer::transformerWithBlock(MFValueTransformerSimpleBlock block) {
  return transformerUsingForwardBlock(wrap(std::move(block)));
}
std::shared_ptr<MFReversibleValueTransformer> MFValueTransformer::reversibleTransformerWithBlock(
    MFValueTransformerSimpleBlock block) {
  return transformerUsingReversibleBlock(wrap(std::move(block)));
}
std::shared_ptr<MFReversibleValueTransformer> MFValueTransformer::reversibleTransformerWithForwardBlock(
    MFValueTransformerSimpleBlock forwardBlock, MFValueTransformerSimpleBlock reverseBlock) {
  return transformerUsingForwardBlock(wrap(std::move(forwardBlock)), wrap(std::move(reverseBlock)));
}

Value MFValueTransformer::run(const MFValueTransformerBlock& block, const Value& value, bool* success,
                              ErrorPtr* error) {
  // ok starts true, so a block that never touches it reports success.
  bool ok = true;
  ErrorPtr blockError;
  Value result;
  if (block) {
    result = block(value, ok, &blockError);
  } else {
    // Made without a block for this direction: nothing can run, which is a failure.
    ok = false;
  }
  if (success) *success = ok;
  // The caller's error is overwritten even on success, with whatever the block left, which may be
  // null.
  if (error) *error = blockError;
  return result;
}

// The plain form discards success and error.
Value MFValueTransformer::transformedValue(const Value& value) const { return run(forward_, value, nullptr, nullptr); }

Value MFValueTransformer::transformedValue(const Value& value, bool* success, ErrorPtr* error) const {
  return run(forward_, value, success, error);
}

Value MFReversibleValueTransformer::reverseTransformedValue(const Value& value) const {
  return run(reverseBlock(), value, nullptr, nullptr);
}

Value MFReversibleValueTransformer::reverseTransformedValue(const Value& value, bool* success, ErrorPtr* error) const {
  return run(reverseBlock(), value, success, error);
}

// --- Inversion -----------------------------------------------------------------------------------

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_invertedTransformer() const {
  // shared_from_this needs the transformer to be owned by a shared pointer. The copy captured in
  // the blocks keeps it alive as long as the inverted transformer exists, which also keeps
  // handling valid.
  auto self = std::const_pointer_cast<MFValueTransformerBase>(
      std::static_pointer_cast<const MFValueTransformerBase>(shared_from_this()));
  auto* handling = dynamic_cast<const MFTransformerErrorHandling*>(this);
  if (handling) {
    // The inverse runs the original's reverse as its forward and the original's forward as its
    // reverse. Success and error are passed through when the original reports errors.
    auto forward = [self, handling](const Value& value, bool& success, ErrorPtr* error) {
      // A forward-only transformer has no error-reporting reverse; fall back to the plain call.
      if (!handling->respondsToReverseTransformedValueWithError()) return self->reverseTransformedValue(value);
      return handling->reverseTransformedValue(value, &success, error);
    };
    auto reverse = [self, handling](const Value& value, bool& success, ErrorPtr* error) {
      return handling->transformedValue(value, &success, error);
    };
    return MFValueTransformer::transformerUsingForwardBlock(forward, reverse);
  }
  // Without error reporting, neither block can fail: success stays true whatever the original
  // returns.
  return MFValueTransformer::transformerUsingForwardBlock(
      [self](const Value& value, bool&, ErrorPtr*) { return self->reverseTransformedValue(value); },
      [self](const Value& value, bool&, ErrorPtr*) { return self->transformedValue(value); });
}

// --- Predefined transformers ---------------------------------------------------------------------

std::shared_ptr<MFValueTransformer> MFValueTransformerBase::mf_arrayMappingTransformerWithTransformer(
    MFValueTransformerPtr transformer) {
  // Builds the block for one direction. The reverse block is made only when the element
  // transformer allows reverse transformation.
  auto mapArray = [transformer](bool reverse) {
    return [transformer, reverse](const Value& value, bool& success, ErrorPtr* error) -> Value {
      // Nil input passes through as nil, and any input that is not an array fails.
      if (value.isNil()) return Value();
      if (!value.isArray()) {
        return fail(success, error, "Could not transform non-array type",
                    platform::format("Expected an NSArray, got: %@.", value), value);
      }
      auto* handling = dynamic_cast<const MFTransformerErrorHandling*>(transformer.get());
      // Per-element errors are used forward whenever the element transformer reports errors, and
      // in reverse only when it also reports reverse errors. Otherwise the plain calls run, and no
      // element can fail.
      bool useErrors = handling && (!reverse || handling->respondsToReverseTransformedValueWithError());
      ValueArray output;
      output.reserve(value.count());
      std::size_t index = 0;
      for (const Value& element : value.asArray()) {
        // Null markers stay in place and never reach the element transformer.
        if (element.isNull()) {
          output.push_back(Value::null());
          ++index;
          continue;
        }
        Value transformed;
        if (useErrors) {
          ErrorPtr elementError;
          transformed = reverse ? handling->reverseTransformedValue(element, &success, &elementError)
                                : handling->transformedValue(element, &success, &elementError);
          // The first element that fails stops the whole array. Its error becomes the underlying
          // error, and the whole array is recorded as the input value.
          if (!success) {
            if (error) {
              ValueDictionary info;
              info.set(std::string(platform::kLocalizedDescriptionKey), "Could not transform array");
              info.set(std::string(platform::kLocalizedFailureReasonErrorKey),
                       platform::format("Could not transform value at index %d", static_cast<long long>(index)));
              if (elementError) info.set(std::string(platform::kUnderlyingErrorKey), Value(elementError));
              info.set(std::string(MFTransformerErrorHandlingInputValueErrorKey), value);
              *error = platform::Error::make(std::string(MFTransformerErrorHandlingErrorDomain),
                                             MFTransformerErrorHandlingErrorInvalidInput, Value(std::move(info)));
            }
            return Value();
          }
        } else {
          transformed =
              reverse ? transformer->reverseTransformedValue(element) : transformer->transformedValue(element);
        }
        // Nil results are dropped, so the output can be shorter than the input while index keeps
        // counting input positions. Example: for ["a", null, "b"] where "a" maps to nil, the
        // result is [null, mapped "b"].
        if (!transformed.isNil()) output.push_back(std::move(transformed));
        ++index;
      }
      return Value(std::move(output));
    };
  };
  if (transformer->allowsReverseTransformation())
    return MFValueTransformer::transformerUsingForwardBlock(mapArray(false), mapArray(true));
  return MFValueTransformer::transformerUsingForwardBlock(mapArray(false));
}

std::shared_ptr<MFValueTransformer> MFValueTransformerBase::mf_validatingTransformerForClass(const Class& cls) {
  return MFValueTransformer::transformerUsingForwardBlock(
      [&cls](const Value& value, bool& success, ErrorPtr* error) -> Value {
        // Nil passes as valid. A failure names the value, the expected class and the value's
        // actual class, which comes from the object or, for plain values, from classOfValue. cls
        // is captured by reference, so the class must outlive the transformer.
        if (value.isNil() || mf_valueIsKindOfClass(value, cls)) return value;
        const Class& valueClass = value.isObject() ? value.asObject()->objectClass() : platform::classOfValue(value);
        return fail(
            success, error, "Value did not match expected type",
            platform::format("Expected %1$@ to be of class %2$@ but got %3$@", value, cls.name(), valueClass.name()),
            value);
      });
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_valueMappingTransformerWithDictionary(
    MFValueMapping dictionary, Value defaultValue, Value reverseDefaultValue) {
  // One copy of the mapping is shared by both blocks rather than copied into each.
  auto shared = std::make_shared<const MFValueMapping>(std::move(dictionary));
  return MFValueTransformer::transformerUsingForwardBlock(
      [shared, defaultValue](const Value& value, bool&, ErrorPtr*) -> Value {
        // Nil is looked up as the null marker, so an entry keyed by null maps nil. Entries are
        // scanned in order and the first equal key wins; if none matches, defaultValue is
        // returned.
        const Value key = value.isNil() ? Value::null() : value;
        for (const auto& [entryKey, mapped] : *shared) {
          if (entryKey == key) return mapped;
        }
        return defaultValue;
      },
      [shared, reverseDefaultValue](const Value& value, bool&, ErrorPtr*) -> Value {
        // In reverse, nil skips the lookup. Otherwise the first entry whose mapped value equals
        // the input gives its key, so when several keys map to one value the earliest key wins.
        if (value.isNil()) return reverseDefaultValue;
        for (const auto& [entryKey, mapped] : *shared) {
          if (value == mapped) return entryKey;
        }
        return reverseDefaultValue;
      });
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformer::mf_transformerWithFormatter(
    std::shared_ptr<const MFFormatter> formatter, const Class& objectClass) {
  // Only the class's address is captured, so the class must outlive the transformer.
  const Class* cls = &objectClass;
  return transformerUsingForwardBlock(
      [formatter, cls](const Value& value, bool& success, ErrorPtr* error) -> Value {
        if (value.isNil()) return Value();
        std::string description = platform::format("Could not convert string to %@", cls->name());
        if (!value.isString()) {
          return fail(success, error, description, platform::format("Expected an NSString as input, got: %@.", value),
                      value);
        }
        Value object;
        std::string errorDescription;
        // A description from the formatter fails the call, with that description as the reason.
        // Without one, success follows the formatter's answer, and the kind check below still
        // decides what is returned.
        bool parsed = formatter->getObjectValue(object, value.asString(), &errorDescription);
        success = parsed;
        if (!errorDescription.empty()) return fail(success, error, description, errorDescription, value);
        // Without a description, what the formatter handed back decides: a refusal that leaves no object
        // of the class is reported as output of the wrong kind.
        if (!mf_valueIsKindOfClass(object, *cls)) {
          success = false;
          if (error) {
            ValueDictionary info;
            info.set(std::string(platform::kLocalizedDescriptionKey), description);
            info.set(std::string(platform::kLocalizedFailureReasonErrorKey),
                     platform::format("Expected an %@ as output from the formatter, got: %@.", cls->name(), object));
            *error = platform::Error::make(std::string(platform::kCocoaErrorDomain), 2048, Value(std::move(info)));
          }
          return Value();
        }
        return object;
      },
      [formatter, cls](const Value& value, bool& success, ErrorPtr* error) -> Value {
        if (value.isNil()) return Value();
        if (!mf_valueIsKindOfClass(value, *cls)) {
          return fail(success, error, platform::format("Could not convert %@ to string", cls->name()),
                      platform::format("Expected an %@ as input, got: %@.", cls->name(), value), value);
        }
        // The reverse direction cannot fail after the kind check; the formatter's string is
        // returned as it is.
        return Value(formatter->stringForObjectValue(value));
      });
}

namespace {

class DateFormatterAdapter : public MFFormatter {
 public:
  explicit DateFormatterAdapter(std::string format) { formatter_.setDateFormat(std::move(format)); }
  platform::DateFormatter& formatter() { return formatter_; }
  // Leaves object untouched on failure and gives no description, so the kind check in
  // mf_transformerWithFormatter reports the failure.
  bool getObjectValue(Value& object, std::string_view string, std::string*) const override {
    auto date = formatter_.dateFromString(string);
    if (!date) return false;
    object = Value(*date);
    return true;
  }
  std::string stringForObjectValue(const Value& object) const override {
    // Reached only after the reverse block has checked that the value is a date.
    return formatter_.stringFromDate(object.asDate());
  }

 private:
  platform::DateFormatter formatter_;
};

class NumberFormatterAdapter : public MFFormatter {
 public:
  NumberFormatterAdapter(platform::NumberFormatterStyle style, std::string_view locale) : formatter_(style, locale) {}
  bool getObjectValue(Value& object, std::string_view string, std::string*) const override {
    auto number = formatter_.numberFromString(string);
    if (!number) return false;
    object = *number;
    return true;
  }
  std::string stringForObjectValue(const Value& object) const override { return formatter_.stringFromNumber(object); }

 private:
  platform::NumberFormatter formatter_;
};

}  // namespace

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_dateTransformerWithDateFormat(
    std::string dateFormat, std::string_view localeIdentifier, std::string_view timeZoneIdentifier) {
  return mf_dateTransformerWithDateFormat(std::move(dateFormat), nullptr, std::string(localeIdentifier),
                                          std::string(timeZoneIdentifier), std::nullopt);
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_dateTransformerWithDateFormat(
    std::string dateFormat, const platform::Calendar* calendar, const std::optional<std::string>& localeIdentifier,
    const std::optional<std::string>& timeZoneIdentifier, std::optional<platform::Date> defaultDate) {
  auto adapter = std::make_shared<DateFormatterAdapter>(std::move(dateFormat));
  platform::DateFormatter& formatter = adapter->formatter();
  // A null calendar, a missing locale (passed as an empty string) and a missing default date are
  // handed to the formatter as they are.
  formatter.setCalendar(calendar);
  formatter.setLocale(localeIdentifier.value_or(std::string()));
  // An unknown zone leaves the local one, as the platform's formatter keeps its zone then.
  static_cast<void>(formatter.setTimeZone(timeZoneIdentifier.value_or(std::string())));
  formatter.setDefaultDate(defaultDate);
  return MFValueTransformer::mf_transformerWithFormatter(std::move(adapter), platform::dateClass());
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_numberTransformerWithNumberStyle(
    platform::NumberFormatterStyle numberStyle, const std::optional<std::string>& localeIdentifier) {
  return MFValueTransformer::mf_transformerWithFormatter(
      std::make_shared<NumberFormatterAdapter>(numberStyle, localeIdentifier.value_or(std::string())),
      platform::numberClass());
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_JSONDictionaryTransformerWithModelClass(
    const Class& modelClass) {
  return MFJSONAdapter::dictionaryTransformerWithModelClass(modelClass);
}

std::shared_ptr<MFReversibleValueTransformer> MFValueTransformerBase::mf_JSONArrayTransformerWithModelClass(
    const Class& modelClass) {
  return MFJSONAdapter::arrayTransformerWithModelClass(modelClass);
}

// --- Named transformers, registered before main ----------------------------------------------------

namespace {

bool registerNamedTransformers() {
  // URL strings go through MFURL::URLWithString. The reverse returns the URL's absolute string and
  // fails for anything but an MFURL.
  MFValueTransformerBase::setValueTransformerForName(
      MFValueTransformer::transformerUsingForwardBlock(
          [](const Value& value, bool& success, ErrorPtr* error) -> Value {
            if (value.isNil()) return Value();
            if (!value.isString()) {
              return fail(success, error, "Could not convert string to URL",
                          platform::format("Expected an NSString, got: %@.", value), value);
            }
            auto url = MFURL::URLWithString(value.asString());
            if (!url) {
              return fail(success, error, "Could not convert string to URL",
                          platform::format("Input URL string %@ was malformed", value), value);
            }
            return Value(url);
          },
          [](const Value& value, bool& success, ErrorPtr* error) -> Value {
            if (value.isNil()) return Value();
            auto url = value.as<MFURL>();
            if (!url) {
              return fail(success, error, "Could not convert URL to string",
                          platform::format("Expected an NSURL, got: %@.", value), value);
            }
            return Value(url->absoluteString());
          }),
      MFURLValueTransformerName);

  // UUID strings are parsed by the platform UUID parser. The reverse returns UUIDString and fails
  // for anything but an MFUUID.
  MFValueTransformerBase::setValueTransformerForName(
      MFValueTransformer::transformerUsingForwardBlock(
          [](const Value& value, bool& success, ErrorPtr* error) -> Value {
            if (value.isNil()) return Value();
            if (!value.isString()) {
              return fail(success, error, "Could not convert string to UUID",
                          platform::format("Expected an NSString, got: %@.", value), value);
            }
            auto uuid = MFUUID::withUUIDString(value.asString());
            if (!uuid) {
              return fail(success, error, "Could not convert string to UUID",
                          platform::format("Input UUID string %@ was malformed", value), value);
            }
            return Value(uuid);
          },
          [](const Value& value, bool& success, ErrorPtr* error) -> Value {
            if (value.isNil()) return Value();
            auto uuid = value.as<MFUUID>();
            if (!uuid) {
              return fail(success, error, "Could not convert UUID to string",
                          platform::format("Expected an NSUUID, got: %@.", value), value);
            }
            return Value(uuid->UUIDString());
          }),
      MFUUIDValueTransformerName);

  // One block serves both directions: any number becomes a boolean and a boolean maps to itself,
  // so the block is its own inverse.
  MFValueTransformerBase::setValueTransformerForName(
      MFValueTransformer::transformerUsingReversibleBlock(
          [](const Value& value, bool& success, ErrorPtr* error) -> Value {
            if (value.isNil()) return Value();
            if (!value.isNumber()) {
              return fail(success, error, "Could not convert number to boolean-backed number or vice-versa",
                          platform::format("Expected an NSNumber, got: %@.", value), value);
            }
            return Value(value.asBool());
          }),
      MFBooleanValueTransformerName);
  return true;
}

// Static initialisation of this file runs before main, ahead of any user code that could ask
// the registry (made on its first use).
[[maybe_unused]] const bool gNamedTransformersRegistered = registerNamedTransformers();
// Calling staticClass here creates both classes during static initialisation rather than on first
// use.
[[maybe_unused]] const Class& gURLClass = MFURL::staticClass();
[[maybe_unused]] const Class& gUUIDClass = MFUUID::staticClass();

}  // namespace
