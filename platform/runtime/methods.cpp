/*
 * Implements calling methods by name. Each Class keeps tables of instance methods, class methods,
 * signatures and protocols under its own mutex, and lookups walk the superclass chain.
 * Instance-method lookups go through a per-class cache, which is dropped whenever the global
 * generation counter has moved past it; each change to an instance-method table bumps that
 * counter. Object::perform checks the argument count against the selector's colons, finds the
 * method in the object's actual class, and hands misses to forwardInvocation. Protocols are
 * interned by name in a process-wide registry, so they can be compared by address.
 */
#include "platform/runtime/methods.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/runtime/object_internal.h"
#include "platform/system/locks.h"

namespace platform {

// Counts colons only: "setValue:forKey:" gives 2 and "description" gives 0. This is the count
// checkArguments compares the boxed arguments with.
std::size_t selectorArgumentCount(std::string_view selector) {
  return static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
}

namespace {

// Bumped whenever a method is added, replaced, intercepted or removed in any class, so that the
// per-class caches of resolved methods know to rebuild (a subclass inherits its superclasses'
// changes).
std::atomic<std::uint64_t> gMethodGeneration{1};

std::uint64_t methodGeneration() { return gMethodGeneration.load(std::memory_order_acquire); }
// Each shown mutator calls this while still holding the changed class's lock. Every class's cache
// is invalidated, because a subclass's cache may hold an entry inherited from the changed class.
void bumpMethodGeneration() { gMethodGeneration.fetch_add(1, std::memory_order_acq_rel); }

// A class's cache holds at most this many selectors; past it, it starts again (selectors made from
// keys could otherwise grow it without end).
constexpr std::size_t kMethodCacheLimit = 1024;

// The method by walking the superclass chain's tables.
std::shared_ptr<const MethodImp> walkMethods(const Class* cls, std::string_view selector) {
  // Each class's lock is held only for its own lookup and released before moving up. The nearest
  // definition wins, so an override hides inherited ones. The shared pointer keeps the
  // implementation alive for the caller even if it is replaced meanwhile.
  for (const Class* c = cls; c; c = c->superclass()) {
    SharedLock lock(c->tables().mutex);
    auto it = c->tables().methods.find(selector);
    if (it != c->tables().methods.end()) return it->second;
  }
  return nullptr;
}

// The method as walkMethods finds it, kept per class until a method changes anywhere. A cached
// answer is one of this generation: the walk behind it began after the last change was made.
std::shared_ptr<const MethodImp> findMethod(const Class* cls, std::string_view selector) {
  if (!cls) return nullptr;
  detail::ClassTables& t = cls->tables();
  // The generation is read before the walk. Example: it reads 5, another thread changes a method
  // (6) and caches under 6, and this walk ends; the cache at 6 is neither cleared nor written. If
  // nobody re-cached, this possibly stale answer is stored under 5 and is ignored by any later
  // reader that sees 6.
  const std::uint64_t generation = methodGeneration();
  {
    SharedLock lock(t.mutex);
    // A null answer is cached too, so repeated misses skip the walk.
    if (t.methodCacheGeneration == generation) {
      auto it = t.methodCache.find(selector);
      if (it != t.methodCache.end()) return it->second;
    }
  }
  // walkMethods takes this class's own lock first, so the walk runs with no lock held here.
  std::shared_ptr<const MethodImp> found = walkMethods(cls, selector);
  MutexLock lock(t.mutex);
  // The cache is reset whole when it is older or already holds kMethodCacheLimit entries. Example:
  // the 1025th distinct selector clears the 1024 entries and becomes the only one.
  if (t.methodCacheGeneration < generation || t.methodCache.size() >= kMethodCacheLimit) {
    t.methodCache.clear();
    t.methodCacheGeneration = generation;
  }
  // (A walk that began before a later change leaves the newer cache as it is.)
  if (t.methodCacheGeneration == generation) t.methodCache.emplace(std::string(selector), found);
  return found;
}

// Class methods are not cached; every call walks the chain.
std::shared_ptr<const ClassMethodImp> findClassMethod(const Class* cls, std::string_view selector) {
  for (const Class* c = cls; c; c = c->superclass()) {
    SharedLock lock(c->tables().mutex);
    auto it = c->tables().classMethods.find(selector);
    if (it != c->tables().classMethods.end()) return it->second;
  }
  return nullptr;
}

// The limit is checked first. A selector with 16 colons raises even if 16 arguments are given, and
// "a:b:" with one argument raises "takes 2 arguments, 1 given".
void checkArguments(std::string_view selector, const std::vector<Value>& args) {
  std::size_t expected = selectorArgumentCount(selector);
  if (expected > kMaxMethodArguments)
    Exception::raise(kInvalidArgumentException, "selector " + std::string(selector) + " takes more than 15 arguments");
  if (args.size() != expected)
    Exception::raise(kInvalidArgumentException, "selector " + std::string(selector) + " takes " +
                                                    std::to_string(expected) + " arguments, " +
                                                    std::to_string(args.size()) + " given");
}

}  // namespace

// --- Class: methods by name -------------------------------------------------------------------------

void Class::addMethod(std::string selector, MethodImp imp) const {
  std::shared_ptr<const MethodImp> shared;
  // An empty imp stays a null pointer, which means removal below. The allocation happens before
  // the lock is taken.
  if (imp) shared = std::make_shared<const MethodImp>(std::move(imp));
  MutexLock lock(tables_->mutex);
  if (shared)
    tables_->methods[std::move(selector)] = std::move(shared);
  else
    tables_->methods.erase(selector);
  bumpMethodGeneration();
}

MethodImp Class::replaceMethod(std::string selector, MethodImp imp) const {
  std::shared_ptr<const MethodImp> shared;
  if (imp) shared = std::make_shared<const MethodImp>(std::move(imp));
  std::shared_ptr<const MethodImp> previous;
  {
    MutexLock lock(tables_->mutex);
    auto it = tables_->methods.find(selector);
    if (it != tables_->methods.end()) {
      // The displaced own implementation is returned. With an empty imp the own entry is erased,
      // so inherited lookups take over.
      previous = std::move(it->second);
      if (shared)
        it->second = std::move(shared);
      else
        tables_->methods.erase(it);
    } else {
      // Lock order is always subclass before superclass, so this cannot deadlock.
      previous = walkMethods(superclass_, selector);
      // Without an own entry, an empty imp changes nothing in the table, yet the inherited
      // implementation is still returned.
      if (shared) tables_->methods.emplace(std::move(selector), std::move(shared));
    }
    bumpMethodGeneration();
  }
  // Copies the function out of the shared pointer; an empty MethodImp when nothing was found.
  return previous ? *previous : MethodImp();
}

void Class::interceptMethod(std::string selector, MethodInterceptor hook) const {
  MutexLock lock(tables_->mutex);
  std::shared_ptr<const MethodImp> previous;
  // The lock stays held across the superclass walk, so the implementation being wrapped cannot
  // change in between. Intercepting twice wraps the first interceptor.
  auto it = tables_->methods.find(selector);
  if (it != tables_->methods.end())
    previous = it->second;
  else
    previous = walkMethods(superclass_, selector);
  MethodImp callThrough;
  if (previous) {
    // Capturing the shared pointer keeps the wrapped implementation alive after later
    // replacements.
    callThrough = [previous](Object& self, const std::vector<Value>& args) { return (*previous)(self, args); };
  } else {
    // The selector is copied here, before it is moved into the table below. With nothing to call
    // through, calls go to the receiver's forwardInvocation.
    callThrough = [selector](Object& self, const std::vector<Value>& args) {
      return self.forwardInvocation(selector, args);
    };
  }
  auto imp = std::make_shared<const MethodImp>(
      [hook = std::move(hook), callThrough = std::move(callThrough)](Object& self, const std::vector<Value>& args) {
        return hook(self, args, callThrough);
      });
  tables_->methods[std::move(selector)] = std::move(imp);
  bumpMethodGeneration();
}

MethodImp Class::methodForSelector(std::string_view selector) const {
  auto imp = findMethod(this, selector);
  return imp ? *imp : MethodImp();
}

// Own table only, with no cache and no superclasses.
bool Class::hasOwnMethod(std::string_view selector) const {
  SharedLock lock(tables_->mutex);
  return tables_->methods.find(selector) != tables_->methods.end();
}

bool Class::instancesRespondToSelector(std::string_view selector) const {
  return findMethod(this, selector) != nullptr;
}

// Signatures do not touch the generation, because the method cache holds only implementations.
void Class::setMethodSignature(std::string selector, MethodSignature signature) const {
  MutexLock lock(tables_->mutex);
  tables_->signatures[std::move(selector)] = std::move(signature);
}

std::optional<MethodSignature> Class::methodSignatureForSelector(std::string_view selector) const {
  for (const Class* c = this; c; c = c->superclass()) {
    SharedLock lock(c->tables().mutex);
    auto it = c->tables().signatures.find(selector);
    if (it != c->tables().signatures.end()) return it->second;
  }
  return std::nullopt;
}

// Duplicates are detected by address, which works because Protocol::declare interns one object per
// name.
void Class::addProtocol(const Protocol& protocol) const {
  MutexLock lock(tables_->mutex);
  for (const Protocol* p : tables_->protocols)
    if (p == &protocol) return;
  tables_->protocols.push_back(&protocol);
}

bool Class::conformsToProtocol(const Protocol& protocol) const {
  for (const Class* c = this; c; c = c->superclass()) {
    SharedLock lock(c->tables().mutex);
    for (const Protocol* p : c->tables().protocols)
      if (p == &protocol) return true;
  }
  return false;
}

// --- Protocols ------------------------------------------------------------------------------------

namespace {
struct ProtocolRegistry {
  Mutex mutex;
  detail::StringMap<std::unique_ptr<Protocol>> byName ZORVEL_GUARDED_BY(mutex);
};
ProtocolRegistry& protocolRegistry() {
  // Never deleted, so references returned by declare and named stay valid.
  static ProtocolRegistry* registry = new ProtocolRegistry;  // lives for the whole process
  return *registry;
}
}  // namespace

const Protocol& Protocol::declare(std::string name, std::vector<Method> methods) {
  ProtocolRegistry& registry = protocolRegistry();
  MutexLock lock(registry.mutex);
  auto it = registry.byName.find(name);
  // The first declaration of a name wins. A later call returns it and ignores its own methods
  // argument.
  if (it != registry.byName.end()) return *it->second;
  std::unique_ptr<Protocol> protocol(new Protocol(name, std::move(methods)));
  // The reference is taken before the unique_ptr is moved into the map. The heap object does not
  // move.
  const Protocol& result = *protocol;
  registry.byName.emplace(std::move(name), std::move(protocol));
  return result;
}

const Protocol* Protocol::named(std::string_view name) {
  ProtocolRegistry& registry = protocolRegistry();
  MutexLock lock(registry.mutex);
  auto it = registry.byName.find(name);
  return it == registry.byName.end() ? nullptr : it->second.get();
}

const Protocol::Method* Protocol::methodDescription(std::string_view selector, bool required) const {
  for (const Method& method : methods_)
    if (method.selector == selector && method.required == required) return &method;
  return nullptr;
}

void Class::addClassMethod(std::string selector, ClassMethodImp imp) const {
  auto shared = std::make_shared<const ClassMethodImp>(std::move(imp));
  MutexLock lock(tables_->mutex);
  // No generation bump is made, because class methods bypass the method cache.
  tables_->classMethods[std::move(selector)] = std::move(shared);
}

ClassMethodImp Class::classMethodForSelector(std::string_view selector) const {
  auto imp = findClassMethod(this, selector);
  return imp ? *imp : ClassMethodImp();
}

bool Class::respondsToSelector(std::string_view selector) const { return findClassMethod(this, selector) != nullptr; }

Value Class::perform(std::string_view selector, const std::vector<Value>& args) const {
  // The count is checked before the lookup, so a wrong count raises even for an unknown selector.
  checkArguments(selector, args);
  auto imp = findClassMethod(this, selector);
  if (!imp)
    Exception::raise(kInvalidArgumentException, "+[" + name_ + " " + std::string(selector) +
                                                    "]: unrecognized selector sent to class " +
                                                    detail::addressText(this));
  return (*imp)(*this, args);
}

// --- Object: methods by name ----------------------------------------------------------------------

bool Object::respondsToSelector(std::string_view selector) const {
  // A class's "respondsToSelector:" method, when present, answers instead. It gets the selector
  // boxed, and its result must be a boolean. const_cast is needed because MethodImp takes a
  // non-const receiver.
  if (auto answer = findMethod(&actualClass(), "respondsToSelector:"))
    return (*answer)(const_cast<Object&>(*this), {Value(selector)}).asBool();
  return actualClass().instancesRespondToSelector(selector);
}

Value Object::perform(std::string_view selector) { return perform(selector, std::vector<Value>{}); }

Value Object::perform(std::string_view selector, const std::vector<Value>& args) {
  checkArguments(selector, args);
  auto imp = findMethod(&actualClass(), selector);
  // A miss goes to the virtual forwardInvocation, which subclasses may override to handle it.
  if (!imp) return forwardInvocation(selector, args);
  return (*imp)(*this, args);
}

Value Object::forwardInvocation(std::string_view selector, const std::vector<Value>&) {
  Exception::raise(kInvalidArgumentException, "-[" + objectClass().name() + " " + std::string(selector) +
                                                  "]: unrecognized selector sent to instance " +
                                                  detail::addressText(this));
}

}  // namespace platform
