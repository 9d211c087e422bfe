/*
 * A SQLite VFS that wraps an already registered one. Each file it opens is a diz_file header
 * followed, in the same block SQLite allocates, by the wrapped VFS's own file, and every method
 * forwards to that file's methods, some after or around hooks. The hooks (fault injection, WAL
 * header, database will-change and written, WAL emptied, checkpoint lock) live on the diz_vfs.
 * Setters store them under its mutex and raise an atomic flag; each call checks the flag with
 * acquire, copies hook and context under the mutex, and calls the hook without holding it.
 * diz_vfs_shim_file_of tells shim files apart by their xWrite pointer.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "DizEvozidiz/DizVfsShimInternal.h"

namespace {

// SQLite hands back the &shim->base pointer registered in diz_vfs_shim_register; casting it to
// diz_vfs* relies on base starting the struct.
sqlite3_vfs* realVfs(sqlite3_vfs* vfs) { return reinterpret_cast<diz_vfs*>(vfs)->real_vfs; }
// SQLite gives each open a zeroed block of szOsFile bytes; shimOpen lays a diz_file at its start.
diz_file* shimFile(sqlite3_file* file) { return reinterpret_cast<diz_file*>(file); }
sqlite3_file* realFile(sqlite3_file* file) { return shimFile(file)->real_file; }
const sqlite3_io_methods* realMethods(sqlite3_file* file) { return realFile(file)->pMethods; }

// Returns the fault hook's answer for this operation, or SQLITE_OK. The acquire load keeps the
// common no-hook case free of the mutex, and the hook runs with the mutex released.
int injectedFault(diz_file* file, diz_io_op op) {
  diz_vfs* shim = file->vfs;
  if (!shim->has_fault_hook.load(std::memory_order_acquire)) return SQLITE_OK;
  diz_io_fault_hook hook;
  void* context;
  {
    platform::MutexLock lock(shim->mutex);
    hook = shim->fault_hook;
    context = shim->fault_context;
  }
  return hook ? hook(context, file, op) : SQLITE_OK;
}

// ---- file methods ----

int shimClose(sqlite3_file* file) {
  diz_file* f = shimFile(file);
  const int fault = injectedFault(f, diz_io_op::close);
  // The wrapped file is closed even when a fault is injected, so its resources are always
  // released; the fault only replaces the result.
  int rc = realMethods(file)->xClose(f->real_file);
  if (fault != SQLITE_OK) rc = fault;
  // SQLite frees the file's memory whatever close answers, so the shim must forget it either way.
  f->base.pMethods = nullptr;
  // Clearing the remembered WAL here keeps diz_vfs_shim_last_opened_wal from handing out the
  // header of a closed file.
  if (f->is_wal) {
    platform::MutexLock lock(f->vfs->mutex);
    if (f->vfs->last_opened_wal == f) f->vfs->last_opened_wal = nullptr;
  }
  return rc;
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  diz_file* f = shimFile(file);
  // An injected fault returns before anything is read; the per-file read hook runs only after a
  // successful read.
  if (int fault = injectedFault(f, diz_io_op::read); fault != SQLITE_OK) return fault;
  const int rc = realMethods(file)->xRead(f->real_file, buffer, amount, offset);
  if (rc == SQLITE_OK && f->read_hook) f->read_hook(f);
  return rc;
}

// A WAL's header: SQLite writes it alone, at the WAL's start, when a new generation begins.
constexpr int kShimWalHeaderSize = 32;

// Gives the hook the WAL file, its database file (null when that file was not opened through this
// shim) and the 32 header bytes; a non-OK answer aborts the write.
int walHeaderWritten(diz_file* file, const void* buffer) {
  diz_vfs* shim = file->vfs;
  if (!shim->has_wal_header_hook.load(std::memory_order_acquire)) return SQLITE_OK;
  diz_wal_header_hook hook;
  void* context;
  {
    platform::MutexLock lock(shim->mutex);
    hook = shim->wal_header_hook;
    context = shim->wal_header_context;
  }
  return hook ? hook(context, file, file->main_file, static_cast<const unsigned char*>(buffer)) : SQLITE_OK;
}

// One copy of the file hooks taken under the mutex, so the will-change and written calls of a
// single write see the same hooks even if a setter runs in between.
struct ShimFileHooks {
  diz_database_will_change_hook willChange = nullptr;
  diz_database_write_hook written = nullptr;
  diz_wal_emptied_hook emptied = nullptr;
  void* context = nullptr;
};

ShimFileHooks shimFileHooks(diz_vfs* shim) {
  if (!shim->has_file_hooks.load(std::memory_order_acquire)) return {};
  platform::MutexLock lock(shim->mutex);
  return {shim->database_will_change_hook, shim->database_write_hook, shim->wal_emptied_hook, shim->file_hooks_context};
}

// Order: injected fault, WAL header hook, will-change, real write, written. For example, a 32-byte
// write at offset 0 of a WAL goes to the header hook first, and a refusal there is the error
// SQLite sees, with nothing written.
int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  diz_file* f = shimFile(file);
  if (int fault = injectedFault(f, diz_io_op::write); fault != SQLITE_OK) return fault;
  if (f->is_wal && offset == 0 && amount == kShimWalHeaderSize)
    if (int refused = walHeaderWritten(f, buffer); refused != SQLITE_OK) return refused;
  // File hooks apply only to the main database file; writes to WALs, journals and temporary files
  // skip them.
  const ShimFileHooks hooks = f->is_main_db ? shimFileHooks(f->vfs) : ShimFileHooks{};
  if (hooks.willChange)
    if (const int refused = hooks.willChange(hooks.context, f, amount, offset); refused != SQLITE_OK) return refused;
  const int rc = realMethods(file)->xWrite(realFile(file), buffer, amount, offset);
  if (hooks.written) {
    // A failed write is still reported, with a null buffer, zero length and offset -1, so the
    // listener learns the announced change did not happen.
    if (rc == SQLITE_OK)
      hooks.written(hooks.context, f, buffer, amount, offset);
    else
      hooks.written(hooks.context, f, nullptr, 0, -1);
  }
  return rc;
}

// A WAL truncated below its 32-byte header (to 0, say, when SQLite resets it) counts as emptied; a
// main database truncation is announced as a zero-length change at the new size.
int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  diz_file* f = shimFile(file);
  if (int fault = injectedFault(f, diz_io_op::truncate); fault != SQLITE_OK) return fault;
  const ShimFileHooks hooks = f->is_wal || f->is_main_db ? shimFileHooks(f->vfs) : ShimFileHooks{};
  if (f->is_wal && size < kShimWalHeaderSize && hooks.emptied)
    if (const int refused = hooks.emptied(hooks.context); refused != SQLITE_OK) return refused;
  if (f->is_main_db && hooks.willChange)
    if (const int refused = hooks.willChange(hooks.context, f, 0, size); refused != SQLITE_OK) return refused;
  const int rc = realMethods(file)->xTruncate(realFile(file), size);
  // Written gets the new size on success and -1 on failure.
  if (f->is_main_db && hooks.written) hooks.written(hooks.context, f, nullptr, 0, rc == SQLITE_OK ? size : -1);
  return rc;
}

int shimSync(sqlite3_file* file, int flags) {
  // Only fault injection is added; the sync itself is forwarded unchanged.
  if (int fault = injectedFault(shimFile(file), diz_io_op::sync); fault != SQLITE_OK) return fault;
  return realMethods(file)->xSync(realFile(file), flags);
}

// The remaining file methods forward unchanged, with no hooks or faults.
int shimFileSize(sqlite3_file* file, sqlite3_int64* size) { return realMethods(file)->xFileSize(realFile(file), size); }
int shimLock(sqlite3_file* file, int lock) { return realMethods(file)->xLock(realFile(file), lock); }
int shimUnlock(sqlite3_file* file, int lock) { return realMethods(file)->xUnlock(realFile(file), lock); }
int shimCheckReservedLock(sqlite3_file* file, int* out) {
  return realMethods(file)->xCheckReservedLock(realFile(file), out);
}
int shimFileControl(sqlite3_file* file, int op, void* arg) {
  return realMethods(file)->xFileControl(realFile(file), op, arg);
}
int shimSectorSize(sqlite3_file* file) { return realMethods(file)->xSectorSize(realFile(file)); }
int shimDeviceCharacteristics(sqlite3_file* file) { return realMethods(file)->xDeviceCharacteristics(realFile(file)); }
// Whether the shared memory of the database file `file` is immutable (false where that cannot be
// told). By path: a descriptor of the shim's own, closed again, would drop every lock this process
// holds on the file.
bool shmImmutable(const diz_file* file) {
  // No filename means nothing to stat, so the answer is false.
  if (!file->filename) return false;
  const std::string shm = std::string(file->filename) + "-shm";
  struct statx info = {};
  if (::statx(AT_FDCWD, shm.c_str(), AT_STATX_SYNC_AS_STAT, 0, &info) != 0) return false;
  // The immutable bit counts only when the mask says the kernel reported that attribute.
  return (info.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (info.stx_attributes & STATX_ATTR_IMMUTABLE);
}
// Whether this process may write the shared memory as SQLite opens it (as its effective user).
bool shmWritable(const diz_file* file) {
  // Without a filename the shared memory is assumed writable.
  if (!file->filename) return true;
  const std::string shm = std::string(file->filename) + "-shm";
  // AT_EACCESS checks as the effective user; a missing file counts as writable, since SQLite
  // creates it on opening.
  if (::faccessat(AT_FDCWD, shm.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return false;
  return !shmImmutable(file);
}

// Maps in, writable, the pages of a region of the shared memory that this handle has just mapped,
// and reads a byte of each, so that SQLite's first writes into them (a new generation of the WAL
// clears the first hash table, 32 KiB) do not stop at each page: a fresh mapping's pages fault one
// by one, and on a virtual machine a page's first access costs about as much again. Done here, at
// the handle's first read, it costs a fraction of that. Nothing is written: the pages keep their
// bytes. Where the kernel cannot (older than 5.14, or the file cannot be written), SQLite's writes
// fault the pages in as before.
//
// The reads race with SQLite's writes from other threads by design (a byte read and dropped, on
// pages other processes write too): the thread sanitizer is told not to watch them.
__attribute__((no_sanitize("thread"))) void mapInForWriting(volatile void* region, int size) {
#ifdef MADV_POPULATE_WRITE
  static const std::uintptr_t pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  // The start is rounded down to a page: with 4096-byte pages, a region at 0x10010 of 32768 bytes
  // gives begin 0x10000 and end 0x18010, and the range covers nine pages.
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(region) & ~(pageSize - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(region) + std::uintptr_t(size);
  // A failing madvise (kernel without the flag, or a read-only mapping) ends the work silently.
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) return;
  // Reads only (other threads and processes write these pages under SQLite's locks).
  unsigned char sink = 0;
  for (std::uintptr_t page = begin; page < end; page += pageSize)
    sink ^= *reinterpret_cast<volatile unsigned char*>(page);
  static_cast<void>(sink);
#else
  (void)region;
  (void)size;
#endif
}

int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  diz_file* f = shimFile(file);
  // Writability is judged once per mapping, at the first region, and kept until shimShmUnmap
  // resets it.
  if (!f->shm_mapped) {
    f->shm_mapped = true;
    f->shm_writable_when_mapped = shmWritable(f);
  }
  const int rc = realMethods(file)->xShmMap(realFile(file), region, size, extend, out);
  // Region 0 holds the WAL index header; remembering it marks the handle as having its index
  // mapped, which DizCheckpointsHeldOff checks before it takes the checkpoint lock.
  if (region == 0 && (rc == SQLITE_OK || rc == SQLITE_READONLY) && out && *out) f->shm_index = *out;
  // SQLITE_READONLY: the region is mapped read-only, and SQLite never writes it.
  if (rc == SQLITE_OK && out && *out && size > 0 && f->shm_writable_when_mapped) mapInForWriting(*out, size);
  return rc;
}

// The lock of the shared memory that a checkpoint holds (SQLite's WAL_CKPT_LOCK).
constexpr int kShimCheckpointLock = 1;

void checkpointLockHeard(diz_file* file, bool taken) {
  diz_vfs* shim = file->vfs;
  if (!shim->has_checkpoint_lock_hook.load(std::memory_order_acquire)) return;
  diz_checkpoint_lock_hook hook;
  void* context;
  {
    platform::MutexLock lock(shim->mutex);
    hook = shim->checkpoint_lock_hook;
    context = shim->checkpoint_lock_context;
  }
  if (hook) hook(context, file, taken);
}

int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  diz_file* f = shimFile(file);
  // SQLite changes the shared memory only while it holds an exclusive lock of it (a writer, a
  // checkpoint, a recovery, a reader moving its read mark): only those are asked about.
  if ((flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && f->shm_writable_when_mapped && shmImmutable(f))
    return SQLITE_READONLY;
  // Only the single exclusive lock of slot 1 is reported; DizCheckpointsHeldOff takes it on the
  // wrapped file directly, so its holds are not reported here.
  const bool checkpointLock = offset == kShimCheckpointLock && n == 1 && (flags & SQLITE_SHM_EXCLUSIVE);
  // Release is reported before the real unlock, while the lock is still held; taking is reported
  // only once the real lock succeeded.
  if (checkpointLock && (flags & SQLITE_SHM_UNLOCK)) checkpointLockHeard(f, false);
  const int rc = realMethods(file)->xShmLock(realFile(file), offset, n, flags);
  if (checkpointLock && (flags & SQLITE_SHM_LOCK) && rc == SQLITE_OK) checkpointLockHeard(f, true);
  return rc;
}
void shimShmBarrier(sqlite3_file* file) { realMethods(file)->xShmBarrier(realFile(file)); }
int shimShmUnmap(sqlite3_file* file, int deleteFlag) {
  // Resetting the three fields makes the next map judge writability again and tells readers of
  // shm_index that the index is gone.
  diz_file* f = shimFile(file);
  f->shm_mapped = false;
  f->shm_writable_when_mapped = false;
  f->shm_index = nullptr;
  return realMethods(file)->xShmUnmap(realFile(file), deleteFlag);
}
// Memory-mapped fetches count as reads for the read hook, as shimRead does.
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  diz_file* f = shimFile(file);
  const int rc = realMethods(file)->xFetch(f->real_file, offset, amount, out);
  if (rc == SQLITE_OK && f->read_hook) f->read_hook(f);
  return rc;
}
int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return realMethods(file)->xUnfetch(realFile(file), offset, pointer);
}

// The zeroed table copies the wrapped file's iVersion and fills only the methods that version has,
// leaving a method null wherever the wrapped file has none, so SQLite never calls a shim method
// with nothing behind it.
void buildMethods(sqlite3_io_methods& m, const sqlite3_io_methods& real) {
  std::memset(&m, 0, sizeof m);
  m.iVersion = real.iVersion;
  m.xClose = shimClose;
  m.xRead = shimRead;
  m.xWrite = shimWrite;
  m.xTruncate = shimTruncate;
  m.xSync = shimSync;
  m.xFileSize = shimFileSize;
  m.xLock = shimLock;
  m.xUnlock = shimUnlock;
  m.xCheckReservedLock = shimCheckReservedLock;
  m.xFileControl = shimFileControl;
  m.xSectorSize = shimSectorSize;
  m.xDeviceCharacteristics = shimDeviceCharacteristics;
  if (real.iVersion >= 2) {
    m.xShmMap = real.xShmMap ? shimShmMap : nullptr;
    m.xShmLock = real.xShmLock ? shimShmLock : nullptr;
    m.xShmBarrier = real.xShmBarrier ? shimShmBarrier : nullptr;
    m.xShmUnmap = real.xShmUnmap ? shimShmUnmap : nullptr;
  }
  if (real.iVersion >= 3) {
    m.xFetch = real.xFetch ? shimFetch : nullptr;
    m.xUnfetch = real.xUnfetch ? shimUnfetch : nullptr;
  }
}

// ---- VFS methods ----

int shimOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  diz_vfs* shim = reinterpret_cast<diz_vfs*>(vfs);
  diz_file* f = shimFile(file);
  // Methods stay null until the wrapped open has set its own, so a file the wrapped VFS left
  // without methods is never closed through the shim.
  f->base.pMethods = nullptr;
  f->vfs = shim;
  f->next = nullptr;
  f->main_file = nullptr;
  f->filename = name;
  f->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->shm_mapped = false;
  f->shm_writable_when_mapped = false;
  f->shm_index = nullptr;
  f->is_main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // SQLite opens a WAL for a handle whose database file it opened (through this shim) before.
  if (f->is_wal && name) {
    // sqlite3_database_file_object maps a WAL name to its database file; checking xWrite confirms
    // that file is a shim file before treating it as a diz_file.
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (database && database->pMethods && database->pMethods->xWrite == shimWrite) f->main_file = shimFile(database);
  }
  f->hook_context = nullptr;
  f->read_hook = nullptr;
  // The wrapped file sits right after the header, which is why the registered szOsFile adds
  // sizeof(diz_file).
  f->real_file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(diz_file));

  const int rc = shim->real_vfs->xOpen(shim->real_vfs, name, f->real_file, flags, outFlags);
  // SQLite closes a file whose methods are set even when open failed, so the wrapped file gets
  // closed through the shim in that case too.
  if (f->real_file->pMethods) {
    buildMethods(f->methods, *f->real_file->pMethods);
    f->base.pMethods = &f->methods;
  }
  // A failed open returns here, so last_opened_wal only ever names a WAL that opened.
  if (rc != SQLITE_OK) return rc;
  if (f->is_wal) {
    platform::MutexLock lock(shim->mutex);
    shim->last_opened_wal = f;
  }
  return SQLITE_OK;
}

int shimDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  // Deleting a file whose name ends in "-wal" counts as emptying it; the emptied hook may refuse,
  // and then nothing is deleted.
  constexpr std::string_view kWalSuffix = "-wal";
  const std::string_view deleted = name ? std::string_view(name) : std::string_view();
  if (deleted.ends_with(kWalSuffix))
    if (const ShimFileHooks hooks = shimFileHooks(reinterpret_cast<diz_vfs*>(vfs)); hooks.emptied)
      if (const int refused = hooks.emptied(hooks.context); refused != SQLITE_OK) return refused;
  return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int shimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int shimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, size, out);
}
void* shimDlOpen(sqlite3_vfs* vfs, const char* name) { return realVfs(vfs)->xDlOpen(realVfs(vfs), name); }
void shimDlError(sqlite3_vfs* vfs, int size, char* out) { realVfs(vfs)->xDlError(realVfs(vfs), size, out); }
void (*shimDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void shimDlClose(sqlite3_vfs* vfs, void* handle) { realVfs(vfs)->xDlClose(realVfs(vfs), handle); }
int shimRandomness(sqlite3_vfs* vfs, int size, char* out) { return realVfs(vfs)->xRandomness(realVfs(vfs), size, out); }
int shimSleep(sqlite3_vfs* vfs, int microseconds) { return realVfs(vfs)->xSleep(realVfs(vfs), microseconds); }
int shimCurrentTime(sqlite3_vfs* vfs, double* out) { return realVfs(vfs)->xCurrentTime(realVfs(vfs), out); }
int shimGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xGetLastError(realVfs(vfs), size, out);
}
int shimCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), out);
}
int shimSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return realVfs(vfs)->xSetSystemCall(realVfs(vfs), name, call);
}
sqlite3_syscall_ptr shimGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return realVfs(vfs)->xGetSystemCall(realVfs(vfs), name);
}
const char* shimNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return realVfs(vfs)->xNextSystemCall(realVfs(vfs), name);
}

void destroy(diz_vfs* shim) {
  // Undoes the placement new of diz_vfs_shim_register: the destructor first, then the
  // sqlite3_malloc block.
  shim->~diz_vfs();
  sqlite3_free(shim);
}

}  // namespace

int diz_vfs_shim_register(const char* name, const char* real_vfs_name, diz_vfs** out) {
  // The output is cleared first, so every failure leaves it null.
  if (out) *out = nullptr;
  if (!name || !out) return SQLITE_MISUSE;
  sqlite3_vfs* real = sqlite3_vfs_find(real_vfs_name);
  if (!real) return SQLITE_NOTFOUND;

  const std::size_t nameLength = std::strlen(name);
  // One block holds the diz_vfs followed by the name and its terminating NUL, so freeing the block
  // frees the name too.
  void* memory = sqlite3_malloc64(sizeof(diz_vfs) + nameLength + 1);
  if (!memory) return SQLITE_NOMEM;
  std::memset(memory, 0, sizeof(diz_vfs));
  diz_vfs* shim = new (memory) diz_vfs{};
  char* nameCopy = static_cast<char*>(memory) + sizeof(diz_vfs);
  std::memcpy(nameCopy, name, nameLength + 1);

  shim->real_vfs = real;

  sqlite3_vfs& v = shim->base;
  v.iVersion = real->iVersion;
  // Each file block gets room for the diz_file header in front of the wrapped VFS's own file.
  v.szOsFile = real->szOsFile + static_cast<int>(sizeof(diz_file));
  v.mxPathname = real->mxPathname;
  v.zName = nameCopy;
  v.xOpen = shimOpen;
  v.xDelete = shimDelete;
  v.xAccess = shimAccess;
  v.xFullPathname = shimFullPathname;
  // Optional entries stay null where the wrapped VFS has none, so SQLite sees the same
  // capabilities through the shim.
  v.xDlOpen = real->xDlOpen ? shimDlOpen : nullptr;
  v.xDlError = real->xDlError ? shimDlError : nullptr;
  v.xDlSym = real->xDlSym ? shimDlSym : nullptr;
  v.xDlClose = real->xDlClose ? shimDlClose : nullptr;
  v.xRandomness = shimRandomness;
  v.xSleep = shimSleep;
  v.xCurrentTime = shimCurrentTime;
  v.xGetLastError = real->xGetLastError ? shimGetLastError : nullptr;
  if (real->iVersion >= 2) v.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? shimCurrentTimeInt64 : nullptr;
  if (real->iVersion >= 3) {
    v.xSetSystemCall = real->xSetSystemCall ? shimSetSystemCall : nullptr;
    v.xGetSystemCall = real->xGetSystemCall ? shimGetSystemCall : nullptr;
    v.xNextSystemCall = real->xNextSystemCall ? shimNextSystemCall : nullptr;
  }

  // Registered with makeDflt 0: the shim is used only by callers that name it.
  const int rc = sqlite3_vfs_register(&shim->base, 0);
  if (rc != SQLITE_OK) {
    // A failed registration frees the block, and out stays null.
    destroy(shim);
    return rc;
  }
  *out = shim;
  return SQLITE_OK;
}

int diz_vfs_shim_unregister(diz_vfs** shim) {
  if (!shim || !*shim) return SQLITE_MISUSE;
  // The memory is freed and the caller's pointer cleared even when unregistering fails; that
  // failure is still returned.
  const int rc = sqlite3_vfs_unregister(&(*shim)->base);
  destroy(*shim);
  *shim = nullptr;
  return rc;
}

diz_file* diz_vfs_shim_file_of(sqlite3_file* file) {
  // Files of any other VFS, and closed files whose methods were cleared, give null.
  return file && file->pMethods && file->pMethods->xWrite == shimWrite ? shimFile(file) : nullptr;
}

diz_file* diz_vfs_shim_last_opened_wal(diz_vfs* shim) {
  if (!shim) return nullptr;
  // Read under the mutex because shimOpen and shimClose update it from other threads.
  platform::MutexLock lock(shim->mutex);
  return shim->last_opened_wal;
}

void diz_vfs_shim_set_wal_header_hook(diz_vfs* shim, diz_wal_header_hook hook, void* context) {
  if (!shim) return;
  platform::MutexLock lock(shim->mutex);
  shim->wal_header_hook = hook;
  shim->wal_header_context = context;
  // The flag is stored under the mutex after the fields, with release ordering paired with the
  // callers' acquire; a null hook clears it, turning the hook off.
  shim->has_wal_header_hook.store(hook != nullptr, std::memory_order_release);
}

void diz_vfs_shim_set_file_hooks(diz_vfs* shim, diz_database_write_hook written, diz_wal_emptied_hook emptied,
                                 void* context, diz_database_will_change_hook willChange) {
  if (!shim) return;
  platform::MutexLock lock(shim->mutex);
  shim->database_will_change_hook = willChange;
  shim->database_write_hook = written;
  shim->wal_emptied_hook = emptied;
  shim->file_hooks_context = context;
  // The flag is raised when any of the three file hooks is set, since one shared copy serves them
  // all.
  shim->has_file_hooks.store(written != nullptr || emptied != nullptr || willChange != nullptr,
                             std::memory_order_release);
}

void diz_vfs_shim_set_checkpoint_lock_hook(diz_vfs* shim, diz_checkpoint_lock_hook hook, void* context) {
  if (!shim) return;
  platform::MutexLock lock(shim->mutex);
  shim->checkpoint_lock_hook = hook;
  shim->checkpoint_lock_context = context;
  // Same pattern as the WAL header hook: fields under the mutex, then the flag with release
  // ordering.
  shim->has_checkpoint_lock_hook.store(hook != nullptr, std::memory_order_release);
}

void diz_vfs_shim_set_fault_hook(diz_vfs* shim, diz_io_fault_hook hook, void* context) {
  if (!shim) return;
  platform::MutexLock lock(shim->mutex);
  shim->fault_hook = hook;
  shim->fault_context = context;
  // A null hook clears the flag, so injectedFault returns SQLITE_OK without taking the mutex.
  shim->has_fault_hook.store(hook != nullptr, std::memory_order_release);
}
