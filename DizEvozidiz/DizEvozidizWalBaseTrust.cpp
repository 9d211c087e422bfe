// Whether the digests of the file's pages this process follows still tell the file, and learning
// them where they do not: at a new generation of the WAL, from the pages followed (every write heard,
// alone on the file), from the WAL and the record (beside other processes), or read from the file.
//
// The digests are kept in memory from one generation to the next: the shims hear of every write to
// the file (a checkpoint's pages) and of every change of its size, so a new generation writes its
// record without reading the file. They are learnt at the start (from the record of the file at rest
// that the last run left, where the file is as it left it, else read from the file:
// DizEvozidizWalBaseStart.cpp), and read from the file again (through the writer's own open database
// file: no descriptor of the store's own, see DizEvozidiz.h) after a generation this process did not
// begin (another program wrote the WAL: its checkpoints may have written pages unheard). Another
// process on the file (a second store without multi-process support, or a shell's automatic
// checkpoint) writes pages unheard only when it checkpoints, and a checkpoint shows in the WAL index
// (the shared memory): it moves the counts of frames copied into the file past those this process's
// own checkpoints left (each heard while it holds the WAL's checkpoint lock, which every checkpoint
// takes), or begins the WAL again. Digests such a checkpoint may have left behind are never trusted:
// until they are read anew at the next generation (which also reads the file where frames of the
// last one lie past those this process copied), a check compares the file with the record instead.
// Where other processes of the store share the file their checkpoints are not heard: a new
// generation then takes the file's pages from the base of the generation it follows (kept in memory
// where this process began it, else from the record) with the latest committed frame of each page
// the WAL holds applied (the WAL is wholly checkpointed when a generation begins), and the WAL
// emptied likewise; the file is read only where neither is known.

#include <algorithm>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/text.h"

using diz_detail::generationOfHeader;
using diz_detail::judgeRecord;
using diz_detail::kWalBaseHeaderSize;
using diz_detail::readAllDigests;
using diz_detail::readWalIndex;
using diz_detail::walBaseDigest;
using diz_detail::WalBaseFileReader;
using diz_detail::WalBaseFrames;
using diz_detail::walBaseFramesRead;
using diz_detail::WalBaseJudgement;
using diz_detail::walBaseResizeDigests;
using diz_detail::walBaseRestOf;
using diz_detail::WalBaseVersions;
using diz_detail::walHoldsFrameAfter;
using diz_detail::WalIndexNow;

namespace diz_detail {

// The digests follow the file's size: pages it gained hold zeros until written (a size hint or a
// truncation that made the file longer).
void walBaseResizeDigests(DizWalBaseState& state, std::uint64_t fileBytes) {
  const std::uint32_t pageSize = state.pageSize;
  const std::size_t pages = std::size_t((fileBytes + pageSize - 1) / pageSize);
  if (fileBytes % pageSize != 0 || state.fileBytes % pageSize != 0) {
    // Only SQLite's own pages are followed: a file whose size is no whole number of them is read
    // again at the next generation.
    state.known = false;
    return;
  }
  if (pages > state.digests.size()) {
    const std::vector<std::uint8_t> zeros(pageSize, 0);
    const std::size_t before = state.digests.size();
    state.digests.resize(pages, walBaseDigest(zeros.data(), zeros.size()));
    for (std::size_t index = before; index < pages; ++index) state.noteChanged(index);
  } else {
    state.digests.resize(pages);
  }
  state.fileBytes = fileBytes;
}

bool readAllDigests(sqlite3_file* file, DizWalBaseState& state, std::uint32_t pageSize) {
  constexpr std::size_t kStretch = 256 * 1024;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(kStretch, pageSize));
  // The file made shorter while it is read (a program that writes a copy over it empties it first)
  // is read again from its new size: what it holds then is the base the checks compare it with,
  // and the rest of the copy's writing differs from it. Only a file that cannot be read is unknown.
  constexpr int kAttempts = 4;
  for (int attempt = 0;; ++attempt) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
    state.pageSize = pageSize;
    state.fileBytes = std::uint64_t(size);
    state.digests.clear();
    state.digests.reserve(std::size_t((state.fileBytes + pageSize - 1) / pageSize));
    int result = SQLITE_OK;
    for (std::uint64_t at = 0; at < state.fileBytes && result == SQLITE_OK;) {
      const std::size_t length = std::size_t(std::min<std::uint64_t>(buffer.size(), state.fileBytes - at));
      result = file->pMethods->xRead(file, buffer.data(), int(length), sqlite3_int64(at));
      if (result != SQLITE_OK) break;
      for (std::size_t offset = 0; offset < length; offset += pageSize)
        state.digests.push_back(
            walBaseDigest(buffer.data() + offset, std::min<std::size_t>(pageSize, length - offset)));
      at += length;
    }
    if (result == SQLITE_OK) break;
    if (result != SQLITE_IOERR_SHORT_READ || attempt + 1 == kAttempts) {
      state.known = false;
      return false;
    }
  }
  state.known = true;
  state.checkpointedElsewhere = false;
  // Every page is new to the record: it is written whole next.
  state.closeRecord();
  state.clearChanged();
  return true;
}

}  // namespace diz_detail

DizEvozidizInternal::NewGenerationBase DizEvozidizInternal::learnNewGenerationBase(
    Shared& shared, DizWalBaseState& state, diz_file* database, sqlite3_file* file, sqlite3_file* walFile,
    const DizWalGeneration& generation, const std::uint8_t* current, const std::optional<DizWalGeneration>& before) {
  // Every write to the file since the digests were taken was heard only where this process began
  // the generation the WAL holds now (or emptied the WAL since), no other process shares it, and
  // no other process copied frames into the file meanwhile: none at a checkpoint lock of this
  // process's, nor after the last one (a frame of the generation lies after those it copied).
  const DizWalBaseState::IndexSeen& seen = state.indexSeen;
  const bool followed = state.known && state.pageSize == generation.pageSize &&
                        !shared.options.enableMultiProcessSupport && !state.checkpointedElsewhere &&
                        (before ? state.last && *before == *state.last && !state.walEmptied && seen.known &&
                                      seen.salt1 == before->salt1 && seen.salt2 == before->salt2 &&
                                      (seen.backfilled == DizWalBaseState::kEveryFrame ||
                                       !walHoldsFrameAfter(walFile, current, *before, seen.backfilled))
                                : state.walEmptied);
  if (followed) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0)
      return {SQLITE_OK, "the database file's size is not known"};
    walBaseResizeDigests(state, std::uint64_t(size));
  }
  // Beside other processes: the base of the generation the WAL holds with its frames applied, or
  // the file at rest the record says it holds (a WAL emptied); the record is written anew unless it
  // is still the one this process wrote when that generation began.
  const bool learnt = !followed && shared.options.enableMultiProcessSupport &&
                      walBaseLearnFromWal(shared.databasePath, state) && state.pageSize == generation.pageSize;
  // Beside other processes, a WAL emptied over a file that is no longer as the record says it was at
  // rest, while nothing of SQLite's moved in the WAL index since this process last saw it (another
  // process of the store, or a shell, moves it whenever it writes or checkpoints): a program outside
  // SQLite wrote the file. Where its pages differ from those at rest, that is a copy written over the
  // file, which SQLite's caches know nothing of: no generation begins over it.
  std::optional<FileAtRest> restBefore;
  if (!followed && !learnt && shared.options.enableMultiProcessSupport) {
    const std::optional<WalIndexNow> index = readWalIndex(database);
    const DizWalBaseState::IndexSeen& seen = state.indexSeen;
    const bool indexStill = index && seen.known && index->salt1 == seen.salt1 && index->salt2 == seen.salt2 &&
                            index->backfilled == seen.backfilled && index->attempted == seen.attempted;
    if (indexStill) restBefore = fileAtRest(shared.databasePath);
    const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
    if (restBefore && (!identity || identity->inode != restBefore->identity.inode ||
                       *identity == restBefore->identity || restBefore->pageSize != generation.pageSize))
      restBefore.reset();
  }
  if (!learnt && (!state.known || !followed)) {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
    if (!readAllDigests(file, state, generation.pageSize)) return {SQLITE_OK, "the database file could not be read"};
    if (restBefore && (restBefore->fileBytes != state.fileBytes || restBefore->digests != state.digests)) {
      DIZ_DB_LOG_ERROR(
          "%@: The database file was written by another program since its WAL was emptied; no generation of the "
          "WAL begins over it (name=%@)",
          platform::lastPathComponent(shared.databasePath));
      state.known = false;
      noteFileRewritten(shared);
      return {SQLITE_IOERR_WRITE, std::nullopt};
    }
  }
  // A record this process did not write (another process's, or one taken away) is written anew.
  if (!followed && !learnt) state.closeRecord();
  return {SQLITE_OK, std::nullopt};
}

bool walBaseLearnFromWal(const std::string& databasePath, DizWalBaseState& state) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  const bool headed = wal.isOpen() && wal.read(header, sizeof header, 0).value_or(0) == sizeof header;
  const std::optional<DizWalGeneration> generation = headed ? generationOfHeader(header) : std::nullopt;
  if (!generation) {
    // No generation: the file is at rest, as this process recorded it and keeps it in memory (nothing
    // to read, and the record goes on from its last block), or as the record's last block says,
    // where it still is that file, as it was then (a record left beside another file tells nothing
    // of it).
    if (state.known && state.walEmptied && state.restIdentity &&
        DizEvozidizInternal::fileIdentityAt(databasePath) == state.restIdentity)
      return true;
    std::optional<DizEvozidizInternal::FileAtRest> rest = walBaseRestOf(databasePath);
    if (!rest || DizEvozidizInternal::fileIdentityAt(databasePath) != rest->identity) return false;
    state.pageSize = rest->pageSize;
    state.fileBytes = rest->fileBytes;
    state.digests = std::move(rest->digests);
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
    return true;
  }
  // The generation's base: kept in memory where this process began it (its pages are not followed
  // beside other processes), the record it wrote then naming it; else as the record names it.
  const std::uint32_t pageSize = generation->pageSize;
  if (!(state.known && state.last && *state.last == *generation && !state.walEmptied && state.pageSize == pageSize)) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
    WalBaseJudgement record = bytes ? judgeRecord(*bytes, *generation) : WalBaseJudgement{};
    if (record.kind != WalBaseJudgement::Kind::Named || record.sha1) return false;
    state.pageSize = pageSize;
    state.digests = std::move(record.digests);
    state.fileBytes = std::uint64_t(state.digests.size()) * pageSize;
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
  }
  // Its committed frames, the latest of each page, are all in the file when the WAL begins again or
  // is emptied: only they change the pages (the record's next block names them).
  WalBaseVersions versions;
  const WalBaseFrames frames = walBaseFramesRead(wal, header, *generation, &versions);
  if (frames.pageCount != 0) walBaseResizeDigests(state, std::uint64_t(frames.pageCount) * pageSize);
  if (!state.known) return false;
  for (const auto& [number, written] : versions) {
    if (number < 1 || number > state.digests.size()) continue;
    state.digests[number - 1] = written.back().second;
    state.noteChanged(number - 1);
  }
  return true;
}

std::optional<std::uint64_t> DizEvozidizInternal::knownDigestAt(Shared& shared, std::uint64_t offset,
                                                                std::uint32_t length) {
  if (shared.options.enableMultiProcessSupport || !shared.walBase || !shared.walBase->known ||
      shared.walBase->checkpointedElsewhere)
    return std::nullopt;
  const DizWalBaseState& state = *shared.walBase;
  if (state.pageSize == 0 || length != state.pageSize || offset % state.pageSize != 0) return std::nullopt;
  const std::uint64_t index = offset / state.pageSize;
  if (offset + length > state.fileBytes || index >= state.digests.size()) return std::nullopt;
  return state.digests[std::size_t(index)];
}
