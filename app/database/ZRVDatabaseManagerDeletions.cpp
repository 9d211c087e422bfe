// The events deleted from the data file, noted beside it, so that an older copy written over the
// file does not bring them back.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/ZRVClock.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/database/ZRVDatabaseManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "platform/services/files.h"

using platform::ErrorPtr;
using zrv_detail::databaseLog;
using zrv_detail::kManagerClassName;

// Keeps a plain-text note beside the data file, named as the file's path plus a fixed suffix,
// listing the uuids of deleted events with the moment each was noted. noteDeletedEvents must run
// on the main thread. It reads the note, moves each given uuid to the end with the current time,
// keeps only the newest kDeletedEventsKept lines and writes the whole note again. deletedEvents
// turns the note into a map. deleteAgain, run by deleteAgainAtStart inside one write transaction,
// removes the noted events that the file still holds, unless they were edited after they were
// noted.
std::filesystem::path ZRVDatabaseManager::deletedEventsPath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".zorvel-deleted";
}

namespace {

// The note's lines: "<uuid>\t<seconds since 1970>", the oldest first. A line that does not read
// (cut short by a crash, say) is skipped.
std::vector<std::pair<std::string, double>> linesOfNote(const std::string& text) {
  std::vector<std::pair<std::string, double>> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // the last line was not written whole
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    // A tab in the first place would give an empty uuid, and a line with no tab has no time, so
    // both lines are dropped.
    if (tab == 0 || tab == std::string_view::npos) continue;
    double seconds = 0;
    const std::string_view number = line.substr(tab + 1);
    // The number must fill the rest of the line and be finite: "a1\t12.5x" is dropped, and so is a
    // time that reads as infinity or NaN.
    const auto [last, failure] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (failure != std::errc() || last != number.data() + number.size() || !std::isfinite(seconds)) continue;
    // A uuid may appear on several lines here; deletedEvents keeps its last one, which is also the
    // newest, since lines stay oldest first.
    lines.emplace_back(std::string(line.substr(0, tab)), seconds);
  }
  return lines;
}

// The note at `path`, line by line: none where there is no note, nothing where it cannot be read
// (`error` says why).
std::optional<std::vector<std::pair<std::string, double>>> readNote(const std::filesystem::path& path,
                                                                    ErrorPtr* error) {
  std::error_code missing;
  // If the check itself fails, this overload gives false and the error is not looked at, so that
  // case also counts as an empty note.
  if (!std::filesystem::exists(path, missing)) return std::vector<std::pair<std::string, double>>();
  const std::optional<platform::Bytes> bytes = platform::FileManager::defaultManager().readFile(path, error);
  if (!bytes) return std::nullopt;
  return linesOfNote(std::string(bytes->begin(), bytes->end()));
}

// An empty uuid, or one holding a tab, newline or carriage return, would write a line that
// linesOfNote splits or drops, so such a uuid is never noted.
bool notable(const std::string& uuid) { return !uuid.empty() && uuid.find_first_of("\t\n\r") == std::string::npos; }

}  // namespace

std::map<std::string, platform::Date> ZRVDatabaseManager::deletedEvents() const {
  std::map<std::string, platform::Date> deleted;
  if (!database_) return deleted;
  const std::filesystem::path path = deletedEventsPath(database_->databasePath());
  ErrorPtr error;
  std::optional<std::vector<std::pair<std::string, double>>> lines = readNote(path, &error);
  if (!lines) {
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the events deleted were not read from %{public}@: %{public}@",
                kManagerClassName, "deletedEvents", path.string(),
                error ? error->localizedDescription() : std::string("no reason given"));
    return deleted;
  }
  // The last moment noted of each.
  for (auto& [uuid, seconds] : *lines)
    deleted.insert_or_assign(std::move(uuid), platform::Date::fromTimeIntervalSince1970(seconds));
  return deleted;
}

void ZRVDatabaseManager::noteDeletedEvents(const std::vector<std::string>& uuids) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager notes deleted events on the main thread");
  if (!database_ || uuids.empty()) return;
  const std::filesystem::path path = deletedEventsPath(database_->databasePath());
  ErrorPtr error;
  std::optional<std::vector<std::pair<std::string, double>>> read = readNote(path, &error);
  // A note that cannot be read is not written over with these alone: what it holds would be lost.
  if (!read) {
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : %{public}@ events deleted were not noted: %{public}@ could not be read: "
                "%{public}@",
                kManagerClassName, "noteDeletedEvents", std::to_string(uuids.size()), path.string(),
                error ? error->localizedDescription() : std::string("no reason given"));
    return;
  }
  std::vector<std::pair<std::string, double>>& lines = *read;
  // Every uuid noted in one call gets this same moment.
  const double now = ZRVClock::now().timeIntervalSince1970();
  for (const std::string& uuid : uuids) {
    if (!notable(uuid)) continue;
    // Dropping the earlier line keeps each uuid once and moves the one noted again to the end, so
    // the note stays oldest first for the trim below.
    std::erase_if(lines, [&](const auto& line) { return line.first == uuid; });
    lines.emplace_back(uuid, now);
  }
  // With a limit of 500 and 503 lines, the 3 oldest go.
  if (lines.size() > kDeletedEventsKept)
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(lines.size() - kDeletedEventsKept));
  std::string text;
  char seconds[64];
  for (const auto& [uuid, at] : lines) {
    // Three decimals keep milliseconds, and linesOfNote reads the number back with from_chars.
    std::snprintf(seconds, sizeof seconds, "%.3f", at);
    text += uuid + "\t" + seconds + "\n";
  }
  // A failure is only logged, and the caller is not told.
  if (!platform::FileManager::defaultManager().writeFileAtomically(path, platform::Bytes(text.begin(), text.end()),
                                                                   &error))
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : %{public}@ events deleted were not noted in %{public}@: %{public}@",
                kManagerClassName, "noteDeletedEvents", std::to_string(uuids.size()), path.string(),
                error ? error->localizedDescription() : std::string("no reason given"));
}

ZRVDatabaseManager::DeletedAgain ZRVDatabaseManager::deleteAgain(DizEvozidizReadWriteTransaction& transaction,
                                                                 const std::map<std::string, platform::Date>& deleted,
                                                                 const std::set<std::string>& listed) {
  DeletedAgain again;
  for (const auto& [uuid, at] : deleted) {
    // A listed uuid, or one the events collection does not hold, is neither deleted nor counted.
    if (listed.contains(uuid) || !transaction.hasObjectForKey(uuid, ZRVEventsCollection)) continue;
    // A row that does not read (damaged, of a newer version) is left as it is.
    const auto there = transaction.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>();
    // A row still in the adding state is left and not counted.
    if (!there || there->state() == ZRVEventStateAdding) continue;
    // With no update time the row counts as older than the note, so it is deleted. Noted at 100 s,
    // a row updated at 150 s is kept in changedLater, and one updated at 80 s is removed.
    if (there->updatedAt().value_or(platform::Date::distantPast()) > at) {  // edited since, elsewhere
      again.changedLater.insert(uuid);
      continue;
    }
    transaction.removeObjectForKey(uuid, ZRVEventsCollection);
    // The draft under the same uuid goes with the event.
    transaction.removeObjectForKey(uuid, ZRVDraftsCollection);
    again.deleted.insert(uuid);
  }
  return again;
}

std::pair<std::uint64_t, std::uint64_t> ZRVDatabaseManager::deleteAgainAtStart() {
  const std::map<std::string, platform::Date> deleted = deletedEvents();
  if (deleted.empty()) return {0, 0};
  DeletedAgain again;
  // An empty listed set lets every noted uuid be checked.
  const bool written = write("deleteAgainAtStart", [&](DizEvozidizReadWriteTransaction& transaction) {
    again = deleteAgain(transaction, deleted, {});
  });
  // Refused: the file's versions stay, each.
  if (!written) {
    // When the write is refused, no removal took place, so every uuid that would have gone is
    // counted as staying.
    again.changedLater.merge(again.deleted);
    again.deleted.clear();
  }
  if (!again.deleted.empty() || !again.changedLater.empty())
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : %{public}@ events the file held that were deleted since were deleted "
                "again, %{public}@ stay (saved there later, or their delete refused)",
                kManagerClassName, "setupDatabase", std::to_string(again.deleted.size()),
                std::to_string(again.changedLater.size()));
  // First comes the number deleted again, then the number left in the file.
  return {again.deleted.size(), again.changedLater.size()};
}
