#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizVfsShimInternal.h is internal to the store and its extensions"
#endif

// The file-system shim: a pass-through SQLite VFS that wraps another VFS (the default one unless
// named) so that a connection can learn the moment its read transaction really holds SQLite's
// shared read lock. Every operation is forwarded to the wrapped VFS and file, with these additions:
//  - the shim remembers the most recently opened WAL file (`diz_vfs_shim_last_opened_wal`);
//  - each file record carries a context pointer and a read hook for its owner; a successful read or
//    memory-map fetch calls the hook (a short read does not). The owner arms and disarms the hook;
//    to make it one-shot, the hook clears `read_hook` itself.
//  - an optional I/O fault hook lets tests make reads, writes, syncs, truncations and closes fail;
//  - an optional WAL header hook hears of every header written to a WAL (a new generation of the
//    WAL begins) before the header is written, with the handle's database file, which it may read
//    through that file's wrapped methods (the descriptor SQLite keeps);
//  - an exclusive lock of the shared memory ("<database>-shm") is refused (SQLITE_READONLY) while
//    that file, writable when the handle mapped it, has become immutable (chattr +i): SQLite writes
//    the shared memory through a shared mapping while it holds such a lock, and a write to the
//    mapping of an immutable file ends the process with SIGBUS. The file is asked by its path (statx), never
//    through a descriptor of the shim's own, whose close would drop the process's locks on it.
//  - optional file hooks hear of every write to and truncation of a main database file before it is
//    made and once it succeeded (or failed), and of every WAL about to be emptied (truncated short of
//    its header, or deleted), which they may refuse.
//  - an optional checkpoint lock hook hears when a handle has taken the WAL's checkpoint lock (which
//    every checkpoint holds while it copies frames into the database file) and when it is about to
//    let it go, with the handle's database file; the first region of the shared memory (the WAL
//    index's header and its counts of frames checkpointed) is remembered while it is mapped.
//
// Each database object registers one shim under a unique name; its connections open their SQLite
// handles through that name.
//
// Threads: any thread running SQLite calls may enter the shim; SQLite serialises calls on one file.
// `last_opened_wal` and the hooks are guarded by the shim's mutex. `hook_context` and
// `read_hook` of a file are written only by the file's user, on the thread that runs that handle's
// SQLite calls.

#include <sqlite3.h>

#include <atomic>

#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

struct diz_vfs;
struct diz_file;

// Called with the file after a successful read or fetch.
using diz_read_hook = void (*)(diz_file* file);

// Operations the fault hook may fail.
enum class diz_io_op { read, write, sync, truncate, close };

// Returns SQLITE_OK to let the operation run, or the SQLite result code the operation should
// return instead. A failed operation leaves the file untouched, except close: the file is closed
// all the same and close answers the given code.
using diz_io_fault_hook = int (*)(void* context, diz_file* file, diz_io_op op);

// Called before the 32-byte header `header` is written at the start of `wal` (SQLite writes it when
// the first frame of a new generation of the WAL is written, the WAL empty or wholly checkpointed),
// on the writing thread. `database` is the database file of the same handle (null when unknown).
// SQLITE_OK lets the write go on; any other code fails it with that code.
using diz_wal_header_hook = int (*)(void* context, diz_file* wal, diz_file* database, const unsigned char* header);

// Called on the writing thread after `amount` bytes of `buffer` were written at `offset` of a main
// database file (in WAL mode SQLite writes there only when it checkpoints, whole pages), or, with a
// null buffer, after the file was truncated to `offset` bytes. A write or truncation that failed is
// heard too, with a null buffer and an `offset` of -1: what it left of the file is not known.
using diz_database_write_hook = void (*)(void* context, diz_file* database, const void* buffer, int amount,
                                         sqlite3_int64 offset);
// Called before a WAL is emptied: truncated to fewer bytes than its header holds, or deleted (a
// file whose name ends in "-wal"). SQLite does either only once every frame is in the database file.
// SQLITE_OK lets it go on; any other code fails the truncation or deletion with that code (the WAL
// keeps its frames).
using diz_wal_emptied_hook = int (*)(void* context);
// Called on the writing thread before `amount` bytes are written at `offset` of a main database
// file, or, with an `amount` of 0, before it is truncated to `offset` bytes. It may read the file
// through `database->real_file` (what the change replaces). SQLITE_OK lets the change go on; any
// other code fails it with that code, the file untouched.
using diz_database_will_change_hook = int (*)(void* context, diz_file* database, int amount, sqlite3_int64 offset);
// Called on the checkpointing thread with the database file of the handle that has just taken
// (`taken`) or is about to let go of the WAL's checkpoint lock: no other handle, in any process,
// copies frames into the database file meanwhile.
using diz_checkpoint_lock_hook = void (*)(void* context, diz_file* database, bool taken);

struct diz_file {
  sqlite3_file base;        // what SQLite sees; its methods are `methods` below
  sqlite3_file* real_file;  // the wrapped file, stored right after this record
  diz_vfs* vfs;             // owning shim
  diz_file* next;           // unused; null
  diz_file* main_file;      // of a WAL: the database file of the same handle (null when unknown)
  const char* filename;     // the name given to open (not owned)
  bool is_wal;              // opened with SQLITE_OPEN_WAL
  bool is_main_db;          // opened with SQLITE_OPEN_MAIN_DB
  // Of a database file: whether its shared memory was mapped while it could be written (asked at
  // the first map after open or unmap); SQLite maps one it cannot write read-only, and never writes
  // it.
  bool shm_mapped;
  bool shm_writable_when_mapped;
  // Of a database file: the first region of its shared memory while this handle has it mapped
  // (null otherwise); read only while SQLite keeps it mapped (by the handle's user, or in a hook).
  volatile void* shm_index;
  void* hook_context;          // the file's user (a connection stores itself here)
  diz_read_hook read_hook;     // null or the hook called after a successful read or fetch
  sqlite3_io_methods methods;  // this file's method table
};

struct diz_vfs {
  sqlite3_vfs base;       // what SQLite sees; base.zName points at the copied name
  sqlite3_vfs* real_vfs;  // the wrapped VFS
  platform::Mutex mutex;
  diz_file* last_opened_wal ZORVEL_GUARDED_BY(mutex);
  std::atomic<bool> has_fault_hook;  // whether fault_hook is set; read without the mutex
  diz_io_fault_hook fault_hook ZORVEL_GUARDED_BY(mutex);
  void* fault_context ZORVEL_GUARDED_BY(mutex);
  std::atomic<bool> has_wal_header_hook;  // whether wal_header_hook is set; read without the mutex
  diz_wal_header_hook wal_header_hook ZORVEL_GUARDED_BY(mutex);
  void* wal_header_context ZORVEL_GUARDED_BY(mutex);
  std::atomic<bool> has_file_hooks;  // whether the file hooks are set; read without the mutex
  diz_database_will_change_hook database_will_change_hook ZORVEL_GUARDED_BY(mutex);
  diz_database_write_hook database_write_hook ZORVEL_GUARDED_BY(mutex);
  diz_wal_emptied_hook wal_emptied_hook ZORVEL_GUARDED_BY(mutex);
  void* file_hooks_context ZORVEL_GUARDED_BY(mutex);
  std::atomic<bool> has_checkpoint_lock_hook;  // whether checkpoint_lock_hook is set; read without the mutex
  diz_checkpoint_lock_hook checkpoint_lock_hook ZORVEL_GUARDED_BY(mutex);
  void* checkpoint_lock_context ZORVEL_GUARDED_BY(mutex);
};

// Registers a shim named `name` wrapping the VFS `real_vfs_name` (null: the default VFS), not as the
// default VFS. SQLITE_MISUSE for a null name, SQLITE_NOTFOUND when the VFS to wrap does not exist,
// SQLITE_NOMEM, or SQLite's refusal; `*out` is the new shim on success and null otherwise.
int diz_vfs_shim_register(const char* name, const char* real_vfs_name, diz_vfs** out);

// Unregisters and frees the shim and nulls `*shim`. SQLITE_MISUSE for a null pointer or record.
// No file of the shim may still be open.
int diz_vfs_shim_unregister(diz_vfs** shim);

// The shim's record of `file` (a file SQLite opened through any shim), or null for another file.
diz_file* diz_vfs_shim_file_of(sqlite3_file* file);

// The most recently opened WAL file of the shim that is still open, or null.
diz_file* diz_vfs_shim_last_opened_wal(diz_vfs* shim);

// Installs (or, with a null hook, removes) the fault hook. Replace or remove it only while no I/O
// of the shim's files is in flight, since a running operation may still be calling the old one.
void diz_vfs_shim_set_fault_hook(diz_vfs* shim, diz_io_fault_hook hook, void* context);

// Installs (or, with a null hook, removes) the WAL header hook; as for the fault hook, only while
// no write of the shim's files is in flight (its owner sets it before any file opens).
void diz_vfs_shim_set_wal_header_hook(diz_vfs* shim, diz_wal_header_hook hook, void* context);

// Installs (or, with null hooks, removes) the file hooks, under the same rule.
void diz_vfs_shim_set_file_hooks(diz_vfs* shim, diz_database_write_hook written, diz_wal_emptied_hook emptied,
                                 void* context, diz_database_will_change_hook willChange = nullptr);

// Installs (or, with a null hook, removes) the checkpoint lock hook, under the same rule.
void diz_vfs_shim_set_checkpoint_lock_hook(diz_vfs* shim, diz_checkpoint_lock_hook hook, void* context);
