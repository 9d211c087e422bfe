/*
 * Gives the value kinds their runtime classes, maps each Value to its class, and keeps each
 * class's declared properties. A class's properties live in its tables under that table's mutex.
 * Adding a property swaps it into the table, registers its getter and setter as methods, and then
 * bumps a global property generation. keyAccess compares that generation with the one it cached
 * under, and rebuilds its per-class answers when they differ, so lookups made after any
 * declaration see it.
 */
#include "platform/runtime/properties.h"

#include <atomic>
#include <cctype>
#include <unordered_set>

#include "platform/runtime/object_internal.h"
#include "platform/system/locks.h"

namespace platform {

namespace {
// Starts at 1 while a class's keyCacheGeneration starts at 0, so a class's first key lookup never
// takes the cached path.
std::atomic<std::uint64_t> gPropertyGeneration{1};

// The Class is allocated with new and kept only through the function-local static reference of its
// accessor below. That static makes each name's class exactly once, even when the first calls
// happen at the same time.
const Class& valueKindClass(const char* name) {
  // Registered by name; no factory: values are made as Value, not as objects.
  return *new Class(name, &Object::staticClass(), nullptr);
}
}  // namespace

const Class& stringClass() {
  static const Class& cls = valueKindClass("NSString");
  return cls;
}
const Class& numberClass() {
  static const Class& cls = valueKindClass("NSNumber");
  return cls;
}
const Class& dateClass() {
  static const Class& cls = valueKindClass("NSDate");
  return cls;
}
const Class& dataClass() {
  static const Class& cls = valueKindClass("NSData");
  return cls;
}
const Class& arrayClass() {
  static const Class& cls = valueKindClass("NSArray");
  return cls;
}
const Class& dictionaryClass() {
  static const Class& cls = valueKindClass("NSDictionary");
  return cls;
}
const Class& setClass() {
  static const Class& cls = valueKindClass("NSSet");
  return cls;
}
const Class& nullClass() {
  static const Class& cls = valueKindClass("NSNull");
  return cls;
}

// Nil answers the root class and all four numeric kinds answer the number class. An object value
// answers its object's own class.
const Class& classOfValue(const Value& value) {
  switch (value.type()) {
    case Value::Type::Nil:
      return Object::staticClass();
    case Value::Type::Null:
      return nullClass();
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::UInt:
    case Value::Type::Double:
      return numberClass();
    case Value::Type::String:
      return stringClass();
    case Value::Type::Data:
      return dataClass();
    case Value::Type::Date:
      return dateClass();
    case Value::Type::Array:
      return arrayClass();
    case Value::Type::Dictionary:
      return dictionaryClass();
    case Value::Type::Set:
      return setClass();
    case Value::Type::Object:
      return value.asObject()->objectClass();
  }
  // Reached only for a Type value outside the listed enumerators.
  return Object::staticClass();
}

namespace detail {

// The static initializer runs the body once. Calling each accessor forces its class to be made and
// registered by name.
void registerBuiltinClasses() {
  static const bool done = [] {
    Object::staticClass();
    stringClass();
    numberClass();
    dateClass();
    dataClass();
    arrayClass();
    dictionaryClass();
    setClass();
    nullClass();
    return true;
  }();
  (void)done;
}

// Acquire pairs with the acq_rel bump, so a reader that sees a new generation also sees the
// declaration made before that bump.
std::uint64_t propertyGeneration() { return gPropertyGeneration.load(std::memory_order_acquire); }
void bumpPropertyGeneration() { gPropertyGeneration.fetch_add(1, std::memory_order_acq_rel); }

// For example, a string given where a number is expected reports "a value of class NSString cannot
// be stored where …".
void raiseWrongKind(const Value& value, const char* expected) {
  Exception::raise(kInvalidArgumentException, "a value of class " + classOfValue(value).name() +
                                                  " cannot be stored where " + expected + " is expected");
}

// For example, class Person gives @"Person", the quoted form that the Property constructor parses
// back into a class name.
std::string objectEncoding(const Class& cls) { return "@\"" + cls.name() + "\""; }

// For example, "name" gives "setName:". An empty name gives "set:", because the size check skips
// the upper-casing.
std::string defaultSetterName(std::string_view name) {
  std::string setter = "set";
  setter += name;
  if (setter.size() > 3) setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
  setter += ':';
  return setter;
}

// The fast path answers from the cache under a shared lock when the cache's generation is current.
// Otherwise it walks from cls up to the root. It then takes the write lock and clears the cache if
// it is stale before storing the answer. A key that no class declares is cached too, as an
// all-null KeyAccess.
KeyAccess keyAccess(const Class& cls, std::string_view key) {
  ClassTables& t = cls.tables();
  std::uint64_t generation = propertyGeneration();
  {
    SharedLock lock(t.mutex);
    // A different generation means some class declared a property after this cache was filled. The
    // cache is then ignored here and cleared below.
    if (t.keyCacheGeneration == generation) {
      auto it = t.keyCache.find(key);
      if (it != t.keyCache.end()) return it->second;
    }
  }
  KeyAccess access;
  // Nearest class first, so a subclass's declaration wins the getter. The setter and the storage
  // may still come from farther declarations, e.g. a read-only redeclaration over a superclass's
  // writable one.
  for (const Class* c = &cls; c; c = c->superclass()) {
    // Each class's lock is held only while its own list is scanned, and never together with
    // another class's lock.
    SharedLock lock(c->tables().mutex);
    for (const auto& p : c->tables().ownProperties) {
      if (p->name() != key) continue;
      if (!access.getter) access.getter = p.get();
      if (!access.setter && p->hasSetter()) access.setter = p.get();
      if (!access.storage && p->hasStorage()) access.storage = p.get();
    }
  }
  // The write lock is needed because the cache is cleared and filled here.
  MutexLock lock(t.mutex);
  if (t.keyCacheGeneration != generation) {
    t.keyCache.clear();
    t.keyCacheGeneration = generation;
  }
  // emplace keeps an entry that another thread stored in the meantime. The caller still gets the
  // answer computed here.
  t.keyCache.emplace(std::string(key), access);
  return access;
}

}  // namespace detail

// --- Property ----------------------------------------------------------------------------------

Property::Property(Description description, Accessors accessors)
    : d_(std::move(description)), a_(std::move(accessors)) {
  // Only the quoted form yields a class name. @"NSString" gives NSString through substr(2, size -
  // 3); a bare "@" or "@?" gives none.
  const std::string& type = d_.typeEncoding;
  if (type.size() > 3 && type[0] == '@' && type[1] == '"' && type.back() == '"')
    objectClassName_ = type.substr(2, type.size() - 3);
  // An empty getter or setter name means the default: the property's name, or set<Name>:.
  getterName_ = d_.getterName.empty() ? d_.name : d_.getterName;
  std::string defaultSetter = detail::defaultSetterName(d_.name);
  setterName_ = d_.setterName.empty() ? defaultSetter : d_.setterName;
  // A backing variable name "_name" is given only to non-dynamic properties that have a store
  // accessor.
  if (a_.store && !d_.dynamic) ivarName_ = "_" + d_.name;

  // The order is T, R, one of C, W or &, then D, N, G, S, V. For example, a copy NSString property
  // "title" gives T@"NSString",C,N,V_title, and read-only adds ",R" after the type.
  attributes_ = "T" + type;
  if (d_.readOnly) attributes_ += ",R";
  // Only one ownership letter is written: copy takes precedence over weak, and weak over strong.
  if (d_.copy)
    attributes_ += ",C";
  else if (d_.weak)
    attributes_ += ",W";
  else if (d_.strong)
    attributes_ += ",&";
  if (d_.dynamic) attributes_ += ",D";
  attributes_ += ",N";
  // G and S appear only when a name differs from its default, so a custom setter equal to setName:
  // adds nothing.
  if (getterName_ != d_.name) attributes_ += ",G" + getterName_;
  if (setterName_ != defaultSetter) attributes_ += ",S" + setterName_;
  if (!ivarName_.empty()) attributes_ += ",V" + ivarName_;
}

// Raises instead of doing nothing when no set accessor was given, e.g. for a property built
// without one.
void Property::set(Object& object, const Value& value) const {
  if (!a_.set)
    Exception::raise(kInvalidArgumentException,
                     "property " + d_.name + " of " + object.objectClass().name() + " has no setter");
  a_.set(object, value);
}

void Property::store(Object& object, const Value& value) const {
  if (!a_.store)
    Exception::raise(kInvalidArgumentException,
                     "property " + d_.name + " of " + object.objectClass().name() + " has no storage");
  a_.store(object, value);
}

// --- Class: declared properties -------------------------------------------------------------------

const Property& Class::addProperty(std::unique_ptr<Property> property) const {
  // Set before the property enters the table, so any lookup that finds it also sees its declaring
  // class.
  property->declaringClass_ = this;
  // Taken before the move: the Property keeps its address when ownership passes into the table.
  const Property* added = property.get();
  {
    MutexLock lock(tables_->mutex);
    auto& own = tables_->ownProperties;
    bool replaced = false;
    for (auto& p : own) {
      if (p->name() == property->name()) {
        // Keep the old declaration alive (lookups may hold it) but out of the list.
        static std::vector<std::unique_ptr<Property>>* retired = new std::vector<std::unique_ptr<Property>>;
        static Mutex retiredMutex;
        MutexLock retiredLock(retiredMutex);
        // std::exchange puts the new declaration into the old one's slot, keeping its place in the
        // list, and hands the old one to retired.
        retired->push_back(std::exchange(p, std::move(property)));
        replaced = true;
        break;
      }
    }
    if (!replaced) own.push_back(std::move(property));
  }
  // Accessors are methods too, so instancesRespondToSelector answers for them as for any method.
  addMethod(added->getterName(), [added](Object& self, const std::vector<Value>&) { return added->get(self); });
  if (added->hasSetter()) {
    addMethod(added->setterName(), [added](Object& self, const std::vector<Value>& args) {
      // A call with no arguments sets nil.
      added->set(self, args.empty() ? Value() : args[0]);
      return Value();
    });
  }
  // Bumped last, after the table and the accessor methods are in place, so caches rebuilt from now
  // on include the new declaration.
  detail::bumpPropertyGeneration();
  return *added;
}

// Returns a snapshot taken under the shared lock. Properties declared later do not appear in it.
std::vector<const Property*> Class::ownProperties() const {
  SharedLock lock(tables_->mutex);
  std::vector<const Property*> out;
  out.reserve(tables_->ownProperties.size());
  for (const auto& p : tables_->ownProperties) out.push_back(p.get());
  return out;
}

// Own properties come first, then each superclass in turn. The nearest declaration of a name hides
// farther ones. seen holds views of the names, which stay valid because declarations are kept
// alive.
std::vector<const Property*> Class::properties() const {
  std::vector<const Property*> out;
  std::unordered_set<std::string_view> seen;
  for (const Class* c = this; c; c = c->superclass_) {
    for (const Property* p : c->ownProperties())
      if (seen.insert(p->name()).second) out.push_back(p);
  }
  return out;
}

// Gives the nearest declaration through the cached key access, or nullptr when no class in the
// chain declares the name.
const Property* Class::property(std::string_view name) const { return detail::keyAccess(*this, name).getter; }

}  // namespace platform
