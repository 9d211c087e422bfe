// The database's side of extension registration: the checks, the registration connection, the
// registry as the last commit left it, and handing every commit to the registered extensions.

#include <string>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"

namespace {

// A null completion queue means the main queue, so the async registration calls below always have
// a queue to run their completion on.
platform::DispatchQueuePtr orMain(const platform::DispatchQueuePtr& queue) {
  return queue ? queue : platform::DispatchQueue::main();
}

// How long the registration connection is kept after it was made, for registrations that follow.
constexpr double kRegistrationConnectionLifetime = 5.0;

// Runs `f` on the registries on the snapshot queue (inline when already there).
template <class F>
auto readRegistries(const DizEvozidizInternal& database, F&& f) {
  using R = decltype(f(std::declval<const DizEvozidizRegistries&>()));
  // The result is built by default before the block fills it in, so R must be
  // default-constructible; `sync` returns only after `read` has run, so `result` holds f's answer
  // by the time it is returned.
  R result{};
  auto read = [&] { result = f(*database.registriesOnSnapshotQueue()); };
  // When the caller is already on the snapshot queue, `read` runs in place instead of being
  // dispatched onto the queue the caller is running on.
  if (database.isOnSnapshotQueue())
    read();
  else
    database.snapshotQueue()->sync(read);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration

bool DizEvozidizInternal::registerExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                                            const std::shared_ptr<DizEvozidizConnection>& connection,
                                            platform::ErrorPtr* error) {
  bool result = false;
  const std::string ownName(name);
  // The view is copied into a std::string because the write-queue step takes a const std::string&.
  // `sync` returns only after the block has set `result`.
  writeQueue_->sync([&] { result = registerExtensionOnWriteQueue(extension, ownName, connection, error); });
  return result;
}

void DizEvozidizInternal::asyncRegisterExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                                                 std::function<void(bool)> completion,
                                                 platform::DispatchQueuePtr completionQueue,
                                                 const std::shared_ptr<DizEvozidizConnection>& connection) {
  // The name is copied because the caller's view may be gone before the block runs. The captured
  // `self()` keeps the database until then. The error pointer is null, so a failure reaches the
  // caller only as `false` in the completion.
  writeQueue_->async([self = self(), extension, name = std::string(name), completion = std::move(completion),
                      completionQueue = std::move(completionQueue), connection] {
    const bool result = self->registerExtensionOnWriteQueue(extension, name, connection, nullptr);
    if (completion) orMain(completionQueue)->async([completion, result] { completion(result); });
  });
}

// Each failed check logs and returns false before anything on the extension is changed. Only the
// steps from setRegisteredName on have to be undone.
bool DizEvozidizInternal::registerExtensionOnWriteQueue(const DizEvozidizExtensionPtr& extension,
                                                        const std::string& name,
                                                        const std::shared_ptr<DizEvozidizConnection>& connection,
                                                        platform::ErrorPtr* error) {
  if (!extension) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: extension parameter is nil");
    return false;
  }
  if (name.empty()) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: extensionName parameter is nil or empty string");
    return false;
  }
  // One shared pointer to the registries is taken on the snapshot queue, so every check below sees
  // the same set even if a commit publishes new registries meanwhile.
  const DizEvozidizRegistriesPtr registries =
      readRegistries(*this, [this](const DizEvozidizRegistries&) { return shared_->registries; });
  // A non-empty registered name means this extension object is already registered, under this name
  // or another.
  if (!extension->registeredName().empty()) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: extension is already registered");
    return false;
  }
  if (registries->extensions.contains(name)) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: extensionName(%@) already registered", name);
    return false;
  }
  if (connection && connection->database().get() != this) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: the connection belongs to another database");
    return false;
  }
  // The name and database are set before supportsDatabaseWithRegisteredExtensions and the
  // connection's registerExtension, so both can see them. Every failure path below clears them
  // again.
  extension->setRegisteredName(name);
  extension->setRegisteredDatabase(self());
  bool registered = false;
  if (!extension->supportsDatabaseWithRegisteredExtensions(registries->extensions)) {
    DIZ_DB_LOG_ERROR("%@: Error registering extension: extension doesn't support database configuration");
  } else {
    // With no connection given, the database's registration connection is used. It is shared by
    // registrations that follow each other.
    const std::shared_ptr<DizEvozidizConnection> using_ = connection ? connection : registrationConnection();
    registered = using_->registerExtension(extension, name, error);
  }
  if (!registered) {
    // The name is taken out of the previously registered names, so the failed extension's tables
    // are not treated as orphans and dropped.
    keepTablesOfUnregisteredExtension(name);
    extension->setRegisteredName({});
    extension->setRegisteredDatabase(nullptr);
    return false;
  }
  // Called only after the connection has registered the extension.
  extension->didRegisterExtension();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Unregistration

void DizEvozidizInternal::unregisterExtensionWithName(std::string_view name,
                                                      const std::shared_ptr<DizEvozidizConnection>& connection) {
  const std::string ownName(name);
  writeQueue_->sync([&] { unregisterExtensionOnWriteQueue(ownName, connection); });
}

void DizEvozidizInternal::asyncUnregisterExtensionWithName(std::string_view name, std::function<void()> completion,
                                                           platform::DispatchQueuePtr completionQueue,
                                                           const std::shared_ptr<DizEvozidizConnection>& connection) {
  writeQueue_->async([self = self(), name = std::string(name), completion = std::move(completion),
                      completionQueue = std::move(completionQueue), connection] {
    self->unregisterExtensionOnWriteQueue(name, connection);
    if (completion) orMain(completionQueue)->async(completion);
  });
}

// Errors are only logged; neither the sync nor the async caller gets a result.
void DizEvozidizInternal::unregisterExtensionOnWriteQueue(const std::string& name,
                                                          const std::shared_ptr<DizEvozidizConnection>& connection) {
  if (name.empty()) {
    DIZ_DB_LOG_ERROR("%@: Error unregistering extension: extensionName parameter is nil or empty string");
    return;
  }
  if (connection && connection->database().get() != this) {
    DIZ_DB_LOG_ERROR("%@: Error unregistering extension: the connection belongs to another database");
    return;
  }
  const std::shared_ptr<DizEvozidizConnection> using_ = connection ? connection : registrationConnection();
  // A non-null error from the connection is the only failure after the argument checks.
  if (platform::ErrorPtr error = using_->unregisterExtensionWithName(name))
    DIZ_DB_LOG_ERROR("%@: Error unregistering extension(%@): %@", name, error);
}

// ---------------------------------------------------------------------------------------------
// The registration connection (write queue)

std::shared_ptr<DizEvozidizConnection> DizEvozidizInternal::registrationConnection() {
  {
    // The mutex guards only the pointer, which heldRegistrationConnection and
    // releaseRegistrationConnection also read. The connection itself is made without holding it.
    platform::MutexLock lock(registrationConnectionMutex_);
    if (registrationConnection_) return registrationConnection_;
  }
  std::shared_ptr<DizEvozidizConnection> made = DizEvozidizConnectionInternal::makeHeldByDatabase(*this);
  made->setName(std::string(kDizRegistrationConnectionName));
  {
    platform::MutexLock lock(registrationConnectionMutex_);
    // Later registrations reuse this connection until the timer below releases it.
    registrationConnection_ = made;
  }
  // The connection does not keep the database: letting go of the database closes it at once, and
  // takes the connection down first. The block uses the database (its release waits for that) and
  // holds the connection weakly: a database already gone has nothing to release, and a connection
  // made after this one's release is not this one. The connection goes before the use ends.
  std::weak_ptr<DizEvozidizConnection> weakMade = made;
  writeQueue_->after(kRegistrationConnectionLifetime, [shared = shared_, weakMade] {
    DatabaseUse self{shared};
    if (!self) return;
    std::shared_ptr<DizEvozidizConnection> released;
    {
      platform::MutexLock lock(self->registrationConnectionMutex_);
      // Only the connection this timer was set for is released. Example: connection A is made at
      // time 0. It is released early at 2, and B is made at 3. At 5, A's timer finds B ≠ A and
      // leaves B for B's own timer, due at 8. The local `released` is destroyed after the lock
      // scope, so the connection goes down outside the mutex.
      if (self->registrationConnection_ && self->registrationConnection_ == weakMade.lock())
        released = std::move(self->registrationConnection_);
    }
  });
  return made;
}

// Unlike registrationConnection, this never makes one and returns null when none is held.
std::shared_ptr<DizEvozidizConnection> DizEvozidizInternal::heldRegistrationConnection() {
  platform::MutexLock lock(registrationConnectionMutex_);
  return registrationConnection_;
}

void DizEvozidizInternal::releaseRegistrationConnection() {
  // The pointer is taken under the lock, and the connection leaves its database outside it.
  std::shared_ptr<DizEvozidizConnection> released;
  {
    platform::MutexLock lock(registrationConnectionMutex_);
    released = std::move(registrationConnection_);
  }
  if (!released) return;
  // Something else keeping it (a registration still running on it, or a block that captured it)
  // must not reach a database that is closing.
  if (released.use_count() > 1)
    DIZ_DB_LOG_WARN("%@: The registration connection is still in use as its database closes");
  // It leaves the database even when other owners remain (use count above 1), which is only
  // logged.
  DizInternal(*released).leaveDatabase();
}

// ---------------------------------------------------------------------------------------------
// The registry

DizEvozidizRegistriesPtr DizEvozidizInternal::registriesOnSnapshotQueue() const { return shared_->registries; }

void DizEvozidizInternal::publishRegistriesOnSnapshotQueue(DizEvozidizRegistriesPtr registries) {
  // Publishing is allowed only on the snapshot queue, where readRegistries reads the registries.
  assertOnSnapshotQueue();
  shared_->registries = std::move(registries);
}

DizEvozidizExtensionPtr DizEvozidizInternal::registeredExtension(std::string_view name) const {
  // Null when no extension is registered under `name`.
  return readRegistries(*this, [&](const DizEvozidizRegistries& r) -> DizEvozidizExtensionPtr {
    auto it = r.extensions.find(name);
    return it == r.extensions.end() ? nullptr : it->second;
  });
}

DizEvozidizExtensionsByName DizEvozidizInternal::registeredExtensions() const {
  // These accessors return copies taken on the snapshot queue. The caller keeps a consistent
  // picture even after new registries are published.
  return readRegistries(*this, [](const DizEvozidizRegistries& r) { return r.extensions; });
}

std::vector<std::string> DizEvozidizInternal::extensionsOrder() const {
  return readRegistries(*this, [](const DizEvozidizRegistries& r) { return r.extensionsOrder; });
}

DizEvozidizExtensionDependencies DizEvozidizInternal::extensionDependencies() const {
  return readRegistries(*this, [](const DizEvozidizRegistries& r) { return r.extensionDependencies; });
}

DizMemoryTablesByName DizEvozidizInternal::registeredMemoryTables() const {
  return readRegistries(*this, [](const DizEvozidizRegistries& r) { return r.memoryTables; });
}

bool DizEvozidizInternal::hasPreviouslyRegisteredExtensionNames() const {
  // Reads only the atomic flag, without going to the snapshot queue.
  return shared_->previouslyRegisteredExtensionNamesPending.load();
}

std::vector<std::string> DizEvozidizInternal::takePreviouslyRegisteredExtensionNames() {
  std::vector<std::string> names;
  // The list is emptied and the flag cleared in one block on the snapshot queue, so a second call
  // returns an empty vector.
  auto take = [&] {
    names = std::exchange(shared_->previouslyRegisteredExtensionNames, {});
    shared_->previouslyRegisteredExtensionNamesPending = false;
  };
  if (isOnSnapshotQueue())
    take();
  else
    snapshotQueue_->sync(take);
  return names;
}

void DizEvozidizInternal::keepTablesOfUnregisteredExtension(const std::string& name) {
  auto keep = [&] {
    auto& names = shared_->previouslyRegisteredExtensionNames;
    // `std::erase` returns how many entries it removed; 0 means the name was not among the earlier
    // run's names, and nothing is logged. Example: with names {a, b}, keeping a leaves {b} with
    // the flag set. Keeping b leaves {} and clears the flag, so
    // hasPreviouslyRegisteredExtensionNames answers false.
    if (std::erase(names, name) == 0) return;
    DIZ_DB_LOG_WARN("%@: The tables of extension(%@) stay although its registration failed", name);
    if (names.empty()) shared_->previouslyRegisteredExtensionNamesPending = false;
  };
  if (isOnSnapshotQueue())
    keep();
  else
    snapshotQueue_->sync(keep);
}

void DizEvozidizInternal::noteCommittedChangesetForExtensions(const platform::Value& changeset) {
  // The registries are replaced only when the changeset carries registry entries;
  // registriesFromChangeset returns null otherwise.
  if (auto registries = diz_detail::registriesFromChangeset(changeset, shared_->registries))
    shared_->registries = std::move(registries);
  // A copy: an extension may look at the registry while it runs.
  const DizEvozidizRegistriesPtr registries = shared_->registries;
  // Every extension in the registries now in effect is given the changeset with its registered
  // name, including one the changeset itself just registered.
  for (const auto& [name, extension] : registries->extensions) extension->noteCommittedChangeset(changeset, name);
}
