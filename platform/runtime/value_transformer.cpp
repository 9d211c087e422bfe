/*
 * Keeps a process-wide registry that maps names to shared value transformers. One mutex guards the
 * map, and the registry is built on first use already holding a boolean-negating transformer.
 * reverseTransformedValue, unless overridden, raises when reversal is not allowed and otherwise
 * applies the forward transformation again, which is enough for self-inverse transformers such as
 * negation.
 */
#include "platform/runtime/value_transformer.h"

#include <map>
#include <string>

#include "platform/runtime/error.h"
#include "platform/system/locks.h"

namespace platform {

Value ValueTransformer::reverseTransformedValue(const Value& value) const {
  if (!allowsReverseTransformation())
    Exception::raise(kInvalidArgumentException, objectClass().name() + " does not allow reverse transformation");
  return transformedValue(value);
}

namespace {

// true <-> false, both ways.
class NegateBooleanTransformer final : public ValueTransformer {
  ZORVEL_CLASS(NegateBooleanTransformer, ValueTransformer)
 public:
  bool allowsReverseTransformation() const override { return true; }
  Value transformedValue(const Value& value) const override { return Value(!value.asBool()); }
};

struct Registry {
  Mutex mutex;
  // std::less<> lets find take a std::string_view without building a temporary std::string.
  std::map<std::string, ValueTransformerPtr, std::less<>> byName ZORVEL_GUARDED_BY(mutex);
  Registry() ZORVEL_NO_THREAD_SAFETY_ANALYSIS {
    byName.emplace(std::string(kNegateBooleanTransformerName), make<NegateBooleanTransformer>());
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destruction, like the classes
  return *r;
}

}  // namespace

void ValueTransformer::setValueTransformerForName(ValueTransformerPtr transformer, std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  // A null transformer unregisters the name; removing a name that is not registered does nothing.
  if (transformer)
    r.byName[std::string(name)] = std::move(transformer);
  else if (auto it = r.byName.find(name); it != r.byName.end())
    r.byName.erase(it);
}

ValueTransformerPtr ValueTransformer::valueTransformerForName(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

}  // namespace platform
