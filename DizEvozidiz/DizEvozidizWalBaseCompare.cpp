// The comparisons of a file's pages with digests, which the live checks
// (DizEvozidizWalBaseChecks.cpp), the start's judgement (DizEvozidizWalBaseStart.cpp) and the file
// at the path (fileAtPathIsOwnFile) share.

#include <algorithm>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"

using diz_detail::WalBaseDigestAt;

namespace {

// Whether page `number` (from 1) of a file `fileBytes` long, whose pages' digests `digestAt` gives,
// is the page `digests` names: a page neither holds differs in nothing; one only one of them holds
// differs. Unknown where the file could not be read.
DizEvozidizInternal::WalBase walBasePageHolds(std::uint64_t number, std::uint32_t pageSize, std::uint64_t fileBytes,
                                              const std::vector<std::uint64_t>& digests,
                                              const WalBaseDigestAt& digestAt) {
  using WalBase = DizEvozidizInternal::WalBase;
  const std::uint64_t at = (number - 1) * pageSize;
  const bool inFile = at < fileBytes;
  const bool inBase = number <= digests.size();
  if (!inFile && !inBase) return WalBase::Matches;
  if (!inFile || !inBase) return WalBase::Differs;
  const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
  const std::optional<std::uint64_t> digest = digestAt(at, length);
  if (!digest) return WalBase::Unknown;
  return *digest == digests[std::size_t(number - 1)] ? WalBase::Matches : WalBase::Differs;
}

}  // namespace

namespace diz_detail {

WalBaseDigestAt walBaseDigestsThrough(WalBasePageRead read, std::uint32_t pageSize, bool sha1) {
  return [read = std::move(read), page = std::vector<std::uint8_t>(pageSize), sha1](
             std::uint64_t at, std::size_t length) mutable -> std::optional<std::uint64_t> {
    if (length > page.size() || !read(page.data(), length, at)) return std::nullopt;
    return sha1 ? walBaseSha1Digest(page.data(), length) : walBaseDigest(page.data(), length);
  };
}

DizEvozidizInternal::WalBase walBaseFileHolds(std::uint64_t fileBytes, const std::vector<std::uint64_t>& digests,
                                              std::uint32_t pageSize, std::uint64_t pageCount,
                                              const std::set<std::uint32_t>* skip, const WalBaseDigestAt& digestAt) {
  using WalBase = DizEvozidizInternal::WalBase;
  if (pageSize == 0) return WalBase::Unknown;
  const std::uint64_t lockBytePage = walBaseLockBytePage(pageSize);
  for (std::uint64_t number = 1; number <= pageCount; ++number) {
    if ((skip && skip->contains(std::uint32_t(number))) || number == lockBytePage) continue;
    const WalBase found = walBasePageHolds(number, pageSize, fileBytes, digests, digestAt);
    if (found != WalBase::Matches) return found;
  }
  return WalBase::Matches;
}

DizEvozidizInternal::WalBase walBaseFileBesideWal(const WalBaseBeside& beside, std::optional<std::uint32_t> backfilled,
                                                  std::uint64_t fileBytes, const WalBasePageRead& read) {
  using WalBase = DizEvozidizInternal::WalBase;
  const WalBaseFrames& frames = beside.frames;
  const WalBaseJudgement& record = beside.record;
  const std::size_t pageSize = beside.generation.pageSize;
  const std::uint64_t lockBytePage = walBaseLockBytePage(beside.generation.pageSize);
  std::vector<std::uint8_t> page(pageSize);
  // A page the WAL does not hold: the page the generation began over.
  const WalBaseDigestAt digestAt = walBaseDigestsThrough(read, beside.generation.pageSize, record.sha1);
  for (std::uint32_t number = 1; number <= frames.pageCount && number != 0; ++number) {
    if (number == lockBytePage) continue;
    const std::uint64_t at = std::uint64_t(number - 1) * pageSize;
    const auto held = beside.versions.find(number);
    if (held != beside.versions.end()) {
      const bool inFile = at < fileBytes;
      const bool inBase = number <= record.digests.size();
      const auto& versions = held->second;
      const bool backfilledAll = backfilled && versions.back().first <= *backfilled;
      if (!inFile) {
        if (backfilledAll) return WalBase::Differs;
        continue;
      }
      const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
      if (!read(page.data(), length, at)) return WalBase::Unknown;
      const std::uint64_t digest = walBaseDigest(page.data(), length);
      bool found = backfilledAll ? versions.back().second == digest
                                 : inBase && !record.sha1 && digest == record.digests[number - 1];
      for (std::size_t i = 0; i < versions.size() && !found && !backfilledAll; ++i)
        found = versions[i].second == digest;
      // Past the file the generation began over, a page a checkpoint passed over holds what SQLite
      // grew the file by: zeros. A checkpoint copies no page past the database's size as its newest
      // commit gives it, so a page freed then (auto-vacuum) and used again since keeps them.
      if (!found && !backfilledAll && !inBase)
        found = std::all_of(page.begin(), page.begin() + std::ptrdiff_t(length), [](std::uint8_t b) { return b == 0; });
      if (!found && !(!backfilledAll && record.sha1)) return WalBase::Differs;
      continue;
    }
    const WalBase found = walBasePageHolds(number, beside.generation.pageSize, fileBytes, record.digests, digestAt);
    if (found != WalBase::Matches) return found;
  }
  return WalBase::Matches;
}

}  // namespace diz_detail
