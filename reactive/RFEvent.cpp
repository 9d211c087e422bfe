/*
 * Builds the events of the reactive framework, each a type (next, error or completed) with one
 * payload Value. The factory functions choose the type. The accessors hand back the payload only
 * when the type matches, and an empty Value or null otherwise. The completed event and the default
 * unit are process-wide objects created on first use. Equality and hashing both combine type with
 * payload and treat a nil payload the same way.
 */
#include "reactive/RFEvent.h"

#include "platform/runtime/format.h"

RFEventPtr RFEvent::completedEvent() {
  // Never destroyed: worker threads may still use it while the process exits.
  static const auto* event = new RFEventPtr(platform::make<RFEvent>(RFEventType::Completed, platform::Value()));
  return *event;
}

RFEventPtr RFEvent::eventWithError(platform::ErrorPtr error) {
  return platform::make<RFEvent>(RFEventType::Error, platform::Value(std::move(error)));
}

RFEventPtr RFEvent::eventWithValue(platform::Value value) {
  return platform::make<RFEvent>(RFEventType::Next, std::move(value));
}

RFEventPtr RFEvent::eventWithType(RFEventType type, platform::Value object) {
  return platform::make<RFEvent>(type, std::move(object));
}

platform::ErrorPtr RFEvent::error() const {
  // For any other type this returns null, without looking at the payload.
  return type_ == RFEventType::Error ? object_.as<platform::Error>() : nullptr;
}

platform::Value RFEvent::value() const { return type_ == RFEventType::Next ? object_ : platform::Value(); }

// Returns this same shared object rather than a new instance.
platform::ObjectPtr RFEvent::copy() const { return std::const_pointer_cast<platform::Object>(shared_from_this()); }

std::string RFEvent::description() const {
  std::string what;
  switch (type_) {
    case RFEventType::Completed:
      what = "completed";
      break;
    case RFEventType::Error:
      what = platform::format("error = %@", object_);
      break;
    case RFEventType::Next:
      what = platform::format("next = %@", object_);
      break;
    default:
      what = "(null)";
  }
  return platform::format("<%s: %p>{ %s }", objectClass().name(), static_cast<const void*>(this), what);
}

bool RFEvent::isEqual(const platform::Object& other) const {
  if (&other == this) return true;
  auto* event = dynamic_cast<const RFEvent*>(&other);
  if (!event || event->type_ != type_) return false;
  // A nil payload equals only another nil payload.
  if (object_.isNil() || event->object_.isNil()) return object_.isNil() && event->object_.isNil();
  return object_ == event->object_;
}

// A nil payload adds 0, so events equal under isEqual's nil rule hash alike.
std::size_t RFEvent::hash() const { return static_cast<std::size_t>(type_) ^ (object_.isNil() ? 0 : object_.hash()); }

const std::shared_ptr<RFUnit>& RFUnit::defaultUnit() {
  // Never destroyed: worker threads may still use it while the process exits.
  static const auto* unit = new std::shared_ptr<RFUnit>(platform::make<RFUnit>());
  return *unit;
}

const platform::Value& RFUnit::unitValue() {
  // Built once on first call. It wraps defaultUnit(), so every caller gets a Value holding that
  // same unit.
  static const platform::Value value(defaultUnit());
  return value;
}
