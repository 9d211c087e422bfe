/*
 * Splits key paths, parses property attribute strings, and observes a key path one component at a
 * time. rf_observeKeyPath registers a trampoline on the first component only and always asks it
 * for prior notifications. Before each change it drops whatever is attached to the old value;
 * after the change it observes the remaining path on the new value and reports the whole path's
 * value to the block. A shared PathObservation holds the path, the options and a serial disposable
 * for the current value's attachments. The returned disposable, or the deallocation of the
 * observer or receiver, ends the observation.
 */
#include "reactive/bridges/RFKVOWrapper.h"

#include <cctype>
#include <cstdio>

#include "platform/runtime/kvc.h"
#include "platform/runtime/kvo.h"
#include "platform/runtime/type_encoding.h"
#include "reactive/RFDeallocating.h"

// --- Key path strings -------------------------------------------------------------------------------

std::vector<std::string> rf_keyPathComponents(std::string_view keyPath) {
  std::vector<std::string> components;
  // An empty path gives no components. Otherwise each dot splits, so "a..b" gives ["a", "", "b"]
  // and "a." gives ["a", ""].
  if (keyPath.empty()) return components;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = keyPath.find('.', start);
    components.emplace_back(
        keyPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return components;
    start = dot + 1;
  }
}

std::optional<std::string> rf_keyPathByDeletingLastKeyPathComponent(std::string_view keyPath) {
  std::size_t dot = keyPath.rfind('.');
  // Without a dot, there is no shorter path to return.
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(keyPath.substr(0, dot));
}

std::optional<std::string> rf_keyPathByDeletingFirstKeyPathComponent(std::string_view keyPath) {
  std::size_t dot = keyPath.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(keyPath.substr(dot + 1));
}

// --- Property attributes ----------------------------------------------------------------------------

namespace {

template <class... Args>
void reportf(const char* format, Args... args) {
  std::fprintf(stderr, format, args...);
}

}  // namespace

std::unique_ptr<RFPropertyAttributes> RFPropertyAttributesFromAttributeString(std::string_view attributes,
                                                                              std::string_view propertyName) {
  std::string whole(attributes);
  std::string name(propertyName);
  const char* a = whole.c_str();
  const char* n = name.c_str();
  if (whole.empty() || whole[0] != 'T') {
    reportf("ERROR: Expected attribute string \"%s\" for property %s to start with 'T'\n", a, n);
    return nullptr;
  }
  std::size_t typeStart = 1;
  if (typeStart >= whole.size() || whole[typeStart] == ',') {
    reportf("ERROR: Invalid type in attribute string \"%s\" for property %s\n", a, n);
    return nullptr;
  }
  // The type runs from just after 'T' for the length the encoding itself reports. Failure to
  // measure it is reported one of two ways, depending on whether a quoted class name is left
  // unterminated.
  const std::size_t typeLength = platform::typeEncodingLength(std::string_view(whole).substr(typeStart));
  if (typeLength == std::string_view::npos) {
    if (whole.compare(typeStart, 2, "@\"") == 0 && whole.find('"', typeStart + 2) == std::string::npos) {
      reportf("ERROR: Could not read class name in attribute string \"%s\" for property %s\n", a, n);
    } else {
      reportf("ERROR: Could not read past type in attribute string \"%s\" for property %s\n", a, n);
    }
    return nullptr;
  }
  const std::size_t typeEnd = typeStart + typeLength;
  auto result = std::make_unique<RFPropertyAttributes>();
  result->type = whole.substr(typeStart, typeEnd - typeStart);

  // For an object type such as @"Foo", the class name lies between the quotes. The code treats the
  // type's last character as the closing quote, giving "Foo" here.
  if (result->type.size() >= 2 && result->type[0] == '@' && result->type[1] == '"') {
    std::size_t nameStart = typeStart + 2;
    const std::size_t close = typeEnd - 1;  // the class name's closing quote
    std::string className = whole.substr(nameStart, close - nameStart);
    // A bare "@" type gives an empty name and leaves objectClass unset.
    if (!className.empty()) result->objectClass = platform::Class::named(className);
  }

  std::size_t pos = whole.find(',', typeEnd);
  if (pos == std::string::npos) pos = whole.size();
  bool ended = false;
  // Each pass reads a comma and one flag letter and moves past both. A lone trailing comma ends
  // the loop and is reported as unparsed data below.
  while (!ended && pos + 1 < whole.size() && whole[pos] == ',') {
    char flag = whole[pos + 1];
    pos += 2;
    switch (flag) {
      case 'R':
        result->readonly = true;
        break;
      case 'N':
        result->nonatomic = true;
        break;
      case 'W':
        result->weak = true;
        break;
      case 'P':
        result->canBeCollected = true;
        break;
      case 'D':
        result->dynamic = true;
        // Dynamic properties have no backing ivar, though a later V would set one again.
        result->ivar.reset();
        break;
      case 'C':
        result->memoryPolicy = RFPropertyMemoryPolicy::Copy;
        break;
      case '&':
        result->memoryPolicy = RFPropertyMemoryPolicy::Retain;
        break;
      case 'G':
      case 'S': {
        std::size_t end = whole.find(',', pos);
        if (end == std::string::npos) end = whole.size();
        // An empty selector followed by a comma is an error. An empty selector at the very end of
        // the string is kept empty, and the defaults below fill it in.
        if (end == pos && end < whole.size()) {
          reportf("ERROR: Found zero length selector name in attribute string \"%s\" for property %s\n", a, n);
          return nullptr;
        }
        (flag == 'G' ? result->getter : result->setter) = whole.substr(pos, end - pos);
        pos = end;
        break;
      }
      case 'V': {
        // The ivar name takes everything left, commas included, so V must be the last attribute.
        std::string ivar = whole.substr(pos);
        if (ivar.empty())
          result->ivar.reset();
        else
          result->ivar = std::move(ivar);
        pos = whole.size();
        ended = true;
        break;
      }
      case 't': {
        reportf("ERROR: Old-style type encoding is unsupported in attribute string \"%s\" for property %s\n", a, n);
        std::size_t end = whole.find(',', pos);
        // The old-style type is reported and then skipped up to the next comma.
        pos = end == std::string::npos ? whole.size() : end;
        break;
      }
      default:
        reportf("ERROR: Unrecognized attribute string flag '%c' in attribute string \"%s\" for property %s\n", flag, a,
                n);
        // An unknown flag is only reported. If the next character is not a comma, the loop stops
        // and the remainder is warned about below. For example, ",X1" reports 'X' and then warns
        // about "1".
        break;
    }
  }
  if (pos < whole.size()) {
    std::string rest = whole.substr(pos);
    reportf("Warning: Unparsed data \"%s\" in attribute string \"%s\" for property %s\n", rest.c_str(), a, n);
  }
  // The defaults follow the usual accessor naming: for property "foo", the getter is "foo" and the
  // setter is "setFoo:". For example, "T@\"Foo\",R,N,V_foo" gives type @"Foo", class Foo,
  // readonly, nonatomic, ivar "_foo" and those default selectors.
  if (result->getter.empty()) result->getter = name;
  if (result->setter.empty()) {
    std::string capitalized = name;
    if (!capitalized.empty())
      capitalized[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalized[0])));
    result->setter = "set" + capitalized + ":";
  }
  return result;
}

std::unique_ptr<RFPropertyAttributes> RFPropertyAttributesFromProperty(const platform::Property* property) {
  if (!property || property->attributeString().empty()) {
    reportf("ERROR: Could not get attribute string from property %s\n", property ? property->name().c_str() : "(null)");
    return nullptr;
  }
  return RFPropertyAttributesFromAttributeString(property->attributeString(), property->name());
}

// --- Observing ----------------------------------------------------------------------------------

namespace {

platform::Value settingChange(const platform::Value& newValue) {
  // Builds a change dictionary of kind Setting for callbacks that the key-value system did not
  // itself deliver. Nil is stored as the null value.
  return platform::Value::dictionary(
      {{std::string(platform::kKeyValueChangeKindKey),
        platform::Value(static_cast<std::int64_t>(platform::KeyValueChangeKind::Setting))},
       {std::string(platform::kKeyValueChangeNewKey), newValue.isNil() ? platform::Value::null() : newValue}});
}

// Whether the deallocation of the first component's values is watched: only for weak object
// properties (not blocks, not protocols).
bool watchesDeallocation(const platform::Class& cls, const std::string& key) {
  const platform::Property* property = cls.property(key);
  if (!property) return false;
  std::unique_ptr<RFPropertyAttributes> attributes = RFPropertyAttributesFromProperty(property);
  if (!attributes) return false;
  // The value counts as an object if a class was parsed or the type starts with '@'. Block types
  // ("@?") and Protocol-typed properties are excluded, and only weak properties qualify.
  bool isObject = attributes->objectClass || (!attributes->type.empty() && attributes->type[0] == '@');
  bool isProtocol = attributes->objectClass && attributes->objectClass->name() == "Protocol";
  return isObject && attributes->type != "@?" && attributes->weak && !isProtocol;
}

// The state one component-wise observation shares between its callbacks.
struct PathObservation {
  std::string keyPath;
  std::string head;
  std::string tail;  // empty when single
  bool single = true;
  unsigned options = 0;
  bool watchDealloc = false;
  const platform::Object* observerIdentity = nullptr;
  std::weak_ptr<platform::Object> observer;
  RFKVOBlock block;
  // Always holds a compound disposable: what is attached to the first component's current value.
  RFSerialDisposablePtr firstComponent;

  RFCompoundDisposablePtr current() const {
    return std::static_pointer_cast<RFCompoundDisposable>(firstComponent->disposable());
  }

  void watchDeallocationOf(const std::shared_ptr<PathObservation>& self, const platform::ObjectPtr& value) {
    // The observer is skipped because its own deallocation already disposes of the whole
    // observation.
    if (!watchDealloc || !value || value.get() == observerIdentity) return;
    platform::Value change = settingChange(platform::Value());
    std::weak_ptr<PathObservation> weakSelf = self;
    RFDisposablePtr notify = RFDisposable::disposableWithBlock([weakSelf, change] {
      // When the value deallocates, the block receives nil with the deallocation flag set to true.
      // weakSelf keeps the hook from holding the observation alive.
      if (auto self = weakSelf.lock()) self->block(platform::Value(), change, true, self->single);
    });
    RFCompoundDisposablePtr valueDealloc = rf_deallocDisposable(*value);
    valueDealloc->addDisposable(notify);
    std::weak_ptr<RFCompoundDisposable> weakValueDealloc = valueDealloc;
    if (RFCompoundDisposablePtr attached = current()) {
      // When the first component changes or the observation ends, this removes the hook from the
      // value's deallocation disposable. It holds that disposable weakly so the value is not held
      // alive through it.
      attached->addDisposable(RFDisposable::disposableWithBlock([weakValueDealloc, notify] {
        if (auto d = weakValueDealloc.lock()) d->removeDisposable(notify.get());
      }));
    }
  }

  void observeRestOn(const platform::ObjectPtr& value) {
    if (!value) return;
    platform::ObjectPtr strongObserver = observer.lock();
    // Initial is dropped because the initial value is reported once, for the whole path, by the
    // outermost call. This nested observation is added to the current attachments, so replacing
    // the first component's value tears it down.
    RFDisposablePtr rest = rf_observeKeyPath(*value, tail, options & ~static_cast<unsigned>(platform::ObserveInitial),
                                             strongObserver.get(), block);
    if (RFCompoundDisposablePtr attached = current()) attached->addDisposable(rest);
  }

  void changed(const std::shared_ptr<PathObservation>& self, platform::Object& target, const platform::Value& change) {
    // The trampoline always asks for prior notifications, because the old value's attachments must
    // be dropped before it changes. The caller's block sees prior notifications only if it asked
    // for ObservePrior, and it gets the whole path's value before the change.
    if (change[platform::kKeyValueChangeNotificationIsPriorKey].asBool()) {
      // Let go of everything attached to the old value before it changes (nothing is once the
      // observation has been disposed, which another thread may do meanwhile).
      if (RFCompoundDisposablePtr attached = current()) attached->dispose();
      if (options & platform::ObservePrior) block(target.valueForKeyPath(keyPath), change, false, single);
      return;
    }
    platform::Value value = target.valueForKey(head);
    // A nil first component ends the path, so the block gets nil and nothing new is attached.
    if (value.isNil()) {
      block(platform::Value(), change, false, single);
      return;
    }
    // Swaps in a fresh compound for the new value and disposes of the old one, along with anything
    // still attached to it.
    if (RFDisposablePtr old = firstComponent->swapInDisposable(RFCompoundDisposable::compoundDisposable()))
      old->dispose();
    platform::ObjectPtr object = value.isObject() ? value.asObject() : nullptr;
    watchDeallocationOf(self, object);
    if (single) {
      block(value, change, false, true);
      return;
    }
    observeRestOn(object);
    // Reports the value at the remaining path below the new first-component value, not the first
    // component itself.
    block(platform::valueForKeyPathOfValue(value, tail), change, false, false);
  }
};

}  // namespace

RFDisposablePtr rf_observeKeyPath(platform::Object& receiver, std::string_view keyPath, unsigned options,
                                  platform::Object* observer, RFKVOBlock block) {
  std::vector<std::string> components = rf_keyPathComponents(keyPath);
  // An empty path or a missing block observes nothing and returns a disposable that does nothing.
  if (components.empty() || !block) return RFDisposable::disposable();
  // An observer not owned by a shared pointer locks to null. In that case no deallocation hook is
  // set on it, and the trampoline gets no observer.
  platform::ObjectPtr strongObserver = observer ? observer->weak_from_this().lock() : nullptr;

  auto state = std::make_shared<PathObservation>();
  state->keyPath = std::string(keyPath);
  state->head = components[0];
  state->single = components.size() == 1;
  // Several components mean the path has a dot, so the optional holds a value.
  if (!state->single) state->tail = *rf_keyPathByDeletingFirstKeyPathComponent(keyPath);
  state->options = options;
  state->watchDealloc = watchesDeallocation(receiver.actualClass(), state->head);
  state->observerIdentity = observer;
  state->observer = strongObserver;
  state->block = std::move(block);
  state->firstComponent =
      RFSerialDisposable::serialDisposableWithDisposable(RFCompoundDisposable::compoundDisposable());

  RFCompoundDisposablePtr compound = RFCompoundDisposable::compoundDisposable();
  compound->addDisposable(state->firstComponent);

  // Initial and Prior are stripped and Prior is added: Initial|New becomes New|Prior. Initial is
  // handled by hand below with the full path, and Prior drives the teardown in changed.
  unsigned trampolineOptions =
      (options & ~static_cast<unsigned>(platform::ObserveInitial | platform::ObservePrior)) | platform::ObservePrior;
  RFKVOTrampolinePtr trampoline =
      RFKVOTrampoline::create(receiver, strongObserver.get(), state->head, trampolineOptions,
                              [state](const platform::ObjectPtr& target, const platform::ObjectPtr&,
                                      const platform::Value& change) { state->changed(state, *target, change); });
  compound->addDisposable(trampoline);

  // Attach to the first component's current value.
  platform::Value value = receiver.valueForKey(state->head);
  // The first component's current value gets the same attachments that changed would give it, so
  // later changes can dispose of them.
  if (value.isObject()) {
    state->watchDeallocationOf(state, value.asObject());
    if (!state->single) state->observeRestOn(value.asObject());
  }

  if (options & platform::ObserveInitial) {
    platform::Value initial = receiver.valueForKeyPath(keyPath);
    state->block(initial, settingChange(initial), false, state->single);
  }

  // The observation ends with the observer or the receiver.
  std::weak_ptr<RFCompoundDisposable> observerDealloc, receiverDealloc;
  if (strongObserver) {
    RFCompoundDisposablePtr d = rf_deallocDisposable(*strongObserver);
    d->addDisposable(compound);
    observerDealloc = d;
  }
  // A receiver without a shared owner cannot carry a deallocation disposable, so this hook is
  // skipped for it.
  if (receiver.weak_from_this().lock()) {
    RFCompoundDisposablePtr d = rf_deallocDisposable(receiver);
    d->addDisposable(compound);
    receiverDealloc = d;
  }
  // Disposing removes the compound from both deallocation disposables so they do not keep it. Weak
  // references keep the returned disposable from holding those disposables alive.
  return RFDisposable::disposableWithBlock([compound, observerDealloc, receiverDealloc] {
    compound->dispose();
    if (auto d = observerDealloc.lock()) d->removeDisposable(compound.get());
    if (auto d = receiverDealloc.lock()) d->removeDisposable(compound.get());
  });
}

RFKVOTrampolinePtr rf_addObserver(platform::Object& receiver, platform::Object* observer, std::string keyPath,
                                  unsigned options, RFKVOTrampoline::Block block) {
  return RFKVOTrampoline::create(receiver, observer, std::move(keyPath), options, std::move(block));
}
