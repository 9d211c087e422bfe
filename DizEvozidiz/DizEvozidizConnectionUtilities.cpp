// The connection's utilities: its pragma values, and vacuum and backup run asynchronously.

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "platform/system/progress.h"

// -1 when the pragma cannot be read, which the named forms answer as "UNKNOWN" (never as a value
// the pragma could really have).
std::string DizEvozidizConnectionInternal::pragmaSynchronous() const {
  // The read runs on the connection's queue via onQueueSync, and a connection with no open db
  // gives -1.
  return DizEvozidiz::pragmaValueForSynchronous(
      onQueueSync([&] { return db ? DizEvozidizInternal::pragma("synchronous", db) : -1; }));
}

std::int64_t DizEvozidizConnectionInternal::pragmaPageSize() const {
  return onQueueSync([&] { return db ? DizEvozidizInternal::pragma("page_size", db) : -1; });
}

std::int64_t DizEvozidizConnectionInternal::pragmaMMapSize() const {
  return onQueueSync([&] { return db ? DizEvozidizInternal::pragma("mmap_size", db) : -1; });
}

std::string DizEvozidizConnectionInternal::pragmaAutoVacuum() const {
  return DizEvozidiz::pragmaValueForAutoVacuum(
      onQueueSync([&] { return db ? DizEvozidizInternal::pragma("auto_vacuum", db) : -1; }));
}

void DizEvozidizConnectionInternal::asyncVacuum(std::function<void(const platform::ErrorPtr&)> completion,
                                                platform::DispatchQueuePtr completionQueue) {
  // The vacuum runs later on the connection's queue, and the captured self keeps the connection
  // alive until then.
  connectionQueue_->async(
      [self = self(), completion = std::move(completion), completionQueue = std::move(completionQueue)] {
        platform::ErrorPtr error;
        (void)self->vacuum(&error);  // the error says it
        // Its return value is ignored, since the error carries the outcome. The completion is
        // always posted asynchronously, never called inline.
        if (completion) DizQueueOrMain(completionQueue)->async([completion, error] { completion(error); });
      });
}

std::shared_ptr<platform::Progress> DizEvozidizConnectionInternal::asyncBackupToPath(
    std::string path, std::function<void(const platform::ErrorPtr&)> completion,
    platform::DispatchQueuePtr completionQueue) {
  // The progress object starts with a total of 0. The caller and the queued block share it, so the
  // raw pointer passed to backupToPathOnQueue stays valid.
  auto progress = platform::Progress::make(0);
  connectionQueue_->async([self = self(), path = std::move(path), progress, completion = std::move(completion),
                           completionQueue = std::move(completionQueue)] {
    platform::ErrorPtr error = self->backupToPathOnQueue(path, progress.get());
    if (completion) DizQueueOrMain(completionQueue)->async([completion, error] { completion(error); });
  });
  // Returned at once, before the backup has begun.
  return progress;
}
