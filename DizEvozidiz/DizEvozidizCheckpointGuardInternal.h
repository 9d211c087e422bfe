#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizEvozidizCheckpointGuardInternal.h is internal to the store and its extensions"
#endif

// What the checkpoint's guard (DizEvozidizCheckpointGuard.cpp: the window its writes are made in,
// their journal and the take-back) and its checks of the file (DizEvozidizCheckpointGuardChecks.cpp)
// share.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"

// What the writes of one window changed in the file (walBaseMutex).
struct DizCheckpointJournal {
  struct Change {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;              // bytes written at `offset`; 0 for a truncation to `offset` bytes
    std::uint64_t sizeBefore = 0;          // the file's size just before the change
    std::vector<std::uint8_t> before;      // what the change replaced (of the file up to sizeBefore)
    bool kept = true;                      // `before` holds all of it
    std::optional<std::uint64_t> written;  // the digest of what a write wrote, once it succeeded
    // The write or truncation failed (a full disk): SQLite counts none of the checkpoint's frames
    // copied past it, and copies them again at the next checkpoint. Nobody else's doing.
    bool failed = false;
  };
  sqlite3_file* file = nullptr;  // the own handle's database file (the shim's)
  std::vector<Change> changes;
  std::uint64_t keptBytes = 0;
  // The file's size as the window's writes left it: shorter, another program cut it.
  std::uint64_t expectedSize = 0;
  // A change was refused (the file was not as the store left it), or the check failed once in the
  // window (walEmptied was refused): no more is written, and the check is not asked again.
  bool refused = false;
  bool failed = false;
  // The file was cut shorter around a write (between the look before it and the write itself):
  // another program emptied it and may have written that page again before the store's write
  // landed, its bytes then lost.
  bool raced = false;
  // The file was found shorter than the window's writes left it, before a write or after one:
  // another program emptied it (and writes it again from its start).
  bool cut = false;
  // The WAL index's header (both copies) and checkpoint information as SQLite held them when the
  // window's first change came (the checkpoint then holds its lock, and has copied no frame yet):
  // what is put back where the checkpoint's frames leave the file again. None where the index was
  // not mapped, or no change came.
  static constexpr std::size_t kWalIndexStart = 136;
  std::optional<std::array<std::uint8_t, kWalIndexStart>> indexAtFirstChange;
  // Whether every page written read as written as the checkpoint let SQLite's checkpoint lock go
  // (noteWindowAtCheckpointEnd); none before. Once the lock is gone another process's checkpoint
  // may write the same pages again, with their later versions, which is no other program's doing.
  std::optional<bool> readAsWrittenAtEnd;
};

namespace diz_detail {

// The file SQLite's shim wraps.
sqlite3_file* guardRealFile(sqlite3_file* file);
// The size of the file `real`; none where it cannot be told.
std::optional<std::uint64_t> guardSize(sqlite3_file* real);
// Up to `length` bytes at `offset`, of a file of about `size` bytes: those the file holds (fewer
// where it is shorter now). False where it could not be read.
bool guardRead(sqlite3_file* real, std::vector<std::uint8_t>& into, std::uint64_t offset, std::size_t length,
               std::uint64_t size);
// Whether the file reads, at a write's place, what the write wrote.
bool guardReadsAsWritten(sqlite3_file* real, const DizCheckpointJournal::Change& change, std::uint64_t size);
// Whether every page of `written` reads as written in the file `real`.
bool pagesReadAsWritten(sqlite3_file* real, const std::vector<DizCheckpointJournal::Change>& written);

}  // namespace diz_detail
