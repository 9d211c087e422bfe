/*
 * Keeps a user's scheduled and delivered notifications as one JSON lists file and manages the
 * files beside it, each named by appending a suffix to the lists file's full name: ".lock", whose
 * exclusive flock() serialises processes that work on the store; ".running", whose lock shows that
 * the application runs and whose first kMarkSize bytes hold the delivery mark; ".shown", a second
 * record of shown notifications; and ".corrupt", where a lists file that cannot be parsed is
 * moved. readMark() and writeMark() work on the descriptor that claimRunning() returns. read()
 * tells three cases apart: no file, a parsed file, and a damaged file moved aside; only a read
 * failure answers none.
 */
#include "app/notifications/ZRVUserNotificationStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/ZRVLogManager.h"
#include "platform/services/files.h"
#include "platform/system/decimal_text.h"

namespace {

using nlohmann::json;

constexpr std::string_view kErrorDomain = "org.zorvel.Zorvel.notifications";
// Written as "version"; read() does not look at it.
constexpr int kFormatVersion = 1;

enum StoreError : std::int64_t {
  StoreErrorLockFile = 10,  // the lock file could not be opened or locked
  StoreErrorRead = 11,
  StoreErrorWrite = 12,
  StoreErrorMark = 13,  // the delivery mark could not be written
};

// A null `error` means the caller does not want the reason; the failure is then only in the return
// value.
void fail(platform::ErrorPtr* error, StoreError code, std::string text) {
  if (error) *error = platform::Error::withDescription(std::string(kErrorDomain), code, std::move(text));
}

std::filesystem::path besides(const std::filesystem::path& file, std::string_view suffix) {
  return std::filesystem::path(file.string() + std::string(suffix));
}

// Opens (creating) a lock file; -1 with `error` filled when it cannot be opened.
int openLockFile(const std::filesystem::path& path, platform::ErrorPtr* error) {
  // The 0600 mode applies only when the file is created; O_CLOEXEC keeps the descriptor, and so
  // the lock on it, out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    fail(error, StoreErrorLockFile, "Cannot open the lock file \"" + path.string() + "\": " + std::strerror(errno));
  return fd;
}

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A missing key and an explicit null both give none, so older files without a key still read.
std::optional<std::string> textAt(const json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();  // throws on a wrong type: the file is damaged
}

json dateOrNull(const std::optional<platform::Date>& date) {
  // A date is stored as a double of seconds since the reference date, the same number dateAt()
  // turns back.
  return date ? json(date->timeIntervalSinceReferenceDate()) : json(nullptr);
}

std::optional<platform::Date> dateAt(const json& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end() || found->is_null()) return std::nullopt;
  return platform::Date::fromTimeIntervalSinceReferenceDate(found->get<double>());  // throws on a wrong type
}

json toJson(const ZRVUserNotification& n) {
  json entry;
  entry["identifier"] = optionalText(n.identifier());
  entry["title"] = optionalText(n.title());
  entry["body"] = optionalText(n.body());
  entry["delivery"] = dateOrNull(n.delivery());
  entry["sound"] = optionalText(n.sound());
  entry["trigger"] = optionalText(n.trigger());
  entry["event"] = optionalText(n.event());
  return entry;
}

// `delivered` comes from the list the entry was in, not from the file; an entry without an
// identifier throws, which makes read() treat the whole file as damaged.
ZRVUserNotificationPtr fromJson(const json& entry, bool delivered) {
  if (!entry.is_object()) throw std::runtime_error("an entry is not an object");
  auto n = platform::make<ZRVUserNotification>();
  n->setIdentifier(textAt(entry, "identifier"));
  if (!n->identifier()) throw std::runtime_error("an entry has no identifier");
  n->setTitle(textAt(entry, "title"));
  n->setBody(textAt(entry, "body"));
  n->setDelivery(dateAt(entry, "delivery"));
  n->setSound(textAt(entry, "sound"));
  n->setTrigger(textAt(entry, "trigger"));
  n->setEvent(textAt(entry, "event"));
  n->setDelivered(delivered);
  return n;
}

// Where the delivered entries are on the desktop, by identifier; a malformed place is left out (the
// notification then only cannot be closed on the desktop).
std::map<std::string, ZRVUserNotificationStore::OnDesktop> onDesktopAt(const json& document) {
  std::map<std::string, ZRVUserNotificationStore::OnDesktop> places;
  auto found = document.find("delivered");
  if (found == document.end() || !found->is_array()) return places;
  for (const json& entry : *found) {
    if (!entry.is_object()) continue;
    auto identifier = entry.find("identifier");
    auto desktop = entry.find("desktop");
    if (identifier == entry.end() || !identifier->is_string() || desktop == entry.end() || !desktop->is_object())
      continue;
    auto id = desktop->find("id");
    auto service = desktop->find("service");
    // nlohmann parses a non-negative integer as unsigned, so a negative number, a fraction or a
    // string here skips the entry.
    if (id == desktop->end() || !id->is_number_unsigned() || service == desktop->end() || !service->is_string())
      continue;
    const std::uint64_t number = id->get<std::uint64_t>();
    // Ids of zero or above 32 bits and empty services are skipped; a second entry with the same
    // identifier overwrites the first.
    if (number == 0 || number > UINT32_MAX || service->get<std::string>().empty()) continue;
    places[identifier->get<std::string>()] = {static_cast<std::uint32_t>(number), service->get<std::string>()};
  }
  return places;
}

// The record of a lists file found damaged while the application was closed; a malformed one is
// left out (the user is then not told of it again).
std::optional<ZRVUserNotificationStore::Lists::DamagedWhileClosed> damagedWhileClosedAt(const json& document) {
  auto found = document.find("damagedWhileClosed");
  if (found == document.end() || !found->is_object()) return std::nullopt;
  // textAt() and dateAt() throw on a wrong type; catching here drops only this record instead of
  // failing the read.
  try {
    ZRVUserNotificationStore::Lists::DamagedWhileClosed damaged;
    damaged.aside = textAt(*found, "aside").value_or("");
    damaged.since = dateAt(*found, "since");
    const std::optional<platform::Date> foundAt = dateAt(*found, "foundAt");
    // `aside` and `foundAt` are required, while `since` and `missed` are optional; `missed` is
    // kept only as an unsigned integer.
    if (damaged.aside.empty() || !foundAt) return std::nullopt;
    damaged.foundAt = *foundAt;
    auto missed = found->find("missed");
    if (missed != found->end() && missed->is_number_unsigned()) damaged.missed = missed->get<std::uint64_t>();
    return damaged;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ZRVUserNotificationStore::Notifications listAt(const json& document, const char* key, bool delivered) {
  ZRVUserNotificationStore::Notifications list;
  auto found = document.find(key);
  if (found == document.end()) return list;
  // A missing list is empty, but a list of the wrong type, or any bad entry in it, throws for the
  // whole document.
  if (!found->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  for (const json& entry : *found) list.push_back(fromJson(entry, delivered));
  return list;
}

// Reads a whole file; none with `error` when it cannot be read, an empty text when it is not there.
std::optional<std::string> readWhole(const std::filesystem::path& file, std::string_view what,
                                     platform::ErrorPtr* error) {
  const platform::FileManager& files = platform::FileManager::defaultManager();
  // An absent file answers an empty text, not none, so callers can tell "nothing there" from a
  // read failure.
  if (!files.fileExists(file)) return std::string();
  platform::ErrorPtr readError;
  std::optional<platform::Bytes> bytes = files.readFile(file, &readError);
  if (!bytes) {
    fail(error, StoreErrorRead,
         "Cannot read the " + std::string(what) + " \"" + file.string() +
             "\": " + (readError ? readError->localizedDescription() : std::string("unknown reason")));
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

bool writeWhole(const std::filesystem::path& file, const json& document, std::string_view what,
                platform::ErrorPtr* error) {
  // Indented by one space; error_handler_t::replace writes strings that are not valid UTF-8 with
  // replacement characters instead of throwing, so a bad title cannot stop the write.
  const std::string text = document.dump(1, ' ', false, json::error_handler_t::replace);
  platform::ErrorPtr writeError;
  if (!platform::FileManager::defaultManager().writeFileAtomically(file, platform::Bytes(text.begin(), text.end()),
                                                                   &writeError)) {
    // The file system's error stays underneath (its code says, for one, that the disk is full).
    if (error) {
      platform::ValueDictionary info;
      info.set(std::string(platform::kLocalizedDescriptionKey),
               platform::Value("Cannot write the " + std::string(what) + " \"" + file.string() + "\": " +
                               (writeError ? writeError->localizedDescription() : std::string("unknown reason"))));
      // Attached only when the file manager gave an error; the description says "unknown reason"
      // otherwise.
      if (writeError) info.set(std::string(platform::kUnderlyingErrorKey), platform::Value(writeError));
      *error = platform::Error::make(std::string(kErrorDomain), StoreErrorWrite, platform::Value(std::move(info)));
    }
    return false;
  }
  return true;
}

void logStoreError(const std::string& text) {
  ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->notifications_log();
  if (log) log->error("%{public}@ - %{public}@", "ZRVUserNotificationStore", text);
}

}  // namespace

// Unlocks explicitly before closing; the descriptor is owned by this object from lock() or
// claimRunning().
ZRVUserNotificationStore::FileLock::~FileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

ZRVUserNotificationStore ZRVUserNotificationStore::inFolder(const std::filesystem::path& folder) {
  return ZRVUserNotificationStore(folder / kFileName);
}

ZRVUserNotificationStore::ZRVUserNotificationStore(std::filesystem::path file) : file_(std::move(file)) {}

std::unique_ptr<ZRVUserNotificationStore::FileLock> ZRVUserNotificationStore::lock(platform::ErrorPtr* error) const {
  const std::filesystem::path path = besides(file_, ".lock");
  const int fd = openLockFile(path, error);
  if (fd < 0) return nullptr;
  // Blocks until every other holder lets go; a signal only restarts the wait, and any other
  // failure closes the descriptor before answering null.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    fail(error, StoreErrorLockFile, "Cannot lock \"" + path.string() + "\": " + std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileLock>(fd);
}

std::unique_ptr<ZRVUserNotificationStore::FileLock> ZRVUserNotificationStore::claimRunning(
    platform::ErrorPtr* error) const {
  const int fd = openLockFile(besides(file_, ".running"), error);
  if (fd < 0) return nullptr;
  // Non-blocking: when another process holds the lock, the answer is null without `error` being
  // filled, which a caller can tell from an open failure, where it is filled.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Room for the delivery mark, taken now: a mark written later over it needs none.
  struct stat status {};
  // Pre-sizes the file to kMarkSize so that writeMark() only overwrites bytes already allocated; a
  // failure is logged, and the lock is still returned.
  if (::fstat(fd, &status) == 0 && status.st_size < static_cast<off_t>(kMarkSize)) {
    char blank[kMarkSize];
    std::memset(blank, ' ', kMarkSize);
    blank[kMarkSize - 1] = '\n';
    if (::pwrite(fd, blank, kMarkSize, 0) != static_cast<ssize_t>(kMarkSize))
      logStoreError("no room for the delivery mark in " + besides(file_, ".running").string() + ": " +
                    std::strerror(errno));
  }
  return std::make_unique<FileLock>(fd);
}

std::filesystem::path ZRVUserNotificationStore::damagedCopyFile() const { return besides(file_, ".corrupt"); }

bool ZRVUserNotificationStore::isApplicationRunning() const {
  const int fd = ::open(besides(file_, ".running").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;  // never made: no application has run here
  // Only EWOULDBLOCK counts as held; any other flock() failure answers false, like a file never
  // made.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the probe's lock, if it got one
  return held;
}

std::optional<ZRVUserNotificationStore::Lists> ZRVUserNotificationStore::read(platform::ErrorPtr* error) const {
  const platform::FileManager& files = platform::FileManager::defaultManager();
  // No file yet: every list empty, no missedSince and no damage record, Origin::NoFile.
  if (!files.fileExists(file_)) return Lists{{}, {}, {}, std::nullopt, Lists::Origin::NoFile, std::nullopt};
  std::optional<std::string> text = readWhole(file_, "notifications file", error);
  if (!text) return std::nullopt;
  try {
    const json document = json::parse(*text);
    if (!document.is_object()) throw std::runtime_error("not an object");
    return Lists{listAt(document, "scheduled", false),
                 listAt(document, "delivered", true),
                 onDesktopAt(document),
                 dateAt(document, "missedSince"),
                 Lists::Origin::File,
                 damagedWhileClosedAt(document)};
  } catch (const std::exception& e) {
    // Only a parse or type error reaches here; an unreadable file already answered none above and
    // is left where it is.
    const std::filesystem::path aside = damagedCopyFile();
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);  // an older damaged copy gives way to this one
    platform::ErrorPtr moveError;
    // If the move fails the file stays in place, so the next read() finds it damaged again and
    // tries the move once more.
    const bool moved = files.moveItem(file_, aside, &moveError);
    logStoreError("the notifications file " + file_.string() + " is damaged (" + e.what() + "); " +
                  (moved ? "moved aside to " + aside.string()
                         : "could not be moved aside: " + (moveError ? moveError->localizedDescription() : "")));
    // The caller gets empty lists marked DamagedFile rather than none, so it can go on and record
    // the damage.
    return Lists{{}, {}, {}, std::nullopt, Lists::Origin::DamagedFile, std::nullopt};
  }
}

std::set<std::string> ZRVUserNotificationStore::scheduledEvents() const {
  std::set<std::string> events;
  // Passes no error: an unreadable or missing file simply gives no events.
  const std::optional<std::string> text = readWhole(file_, "notifications file", nullptr);
  if (!text || text->empty()) return events;
  try {
    const json document = json::parse(*text);
    if (!document.is_object()) return events;
    for (const ZRVUserNotificationPtr& n : listAt(document, "scheduled", false))
      if (n->event() && !n->event()->empty()) events.insert(*n->event());
  } catch (const std::exception&) {
    // Answers empty without moving the file, so a damaged file is still there for read() to find.
    return {};  // read() moves it aside and logs it
  }
  return events;
}

bool ZRVUserNotificationStore::write(const Lists& lists, platform::ErrorPtr* error) const {
  json document;
  document["version"] = kFormatVersion;
  document["scheduled"] = json::array();
  for (const auto& n : lists.scheduled) document["scheduled"].push_back(toJson(*n));
  document["delivered"] = json::array();
  for (const auto& n : lists.delivered) {
    json entry = toJson(*n);
    // Only delivered entries get a desktop place; onDesktop entries whose identifier is in no
    // delivered entry are not written and so are gone after the next read.
    auto place = n->identifier() ? lists.onDesktop.find(*n->identifier()) : lists.onDesktop.end();
    if (place != lists.onDesktop.end())
      entry["desktop"] = {{"id", place->second.id}, {"service", place->second.service}};
    document["delivered"].push_back(std::move(entry));
  }
  // The key is left out rather than written as null when there is no date; dateAt() reads both as
  // none.
  if (lists.missedSince) document["missedSince"] = dateOrNull(lists.missedSince);
  if (const auto& damaged = lists.damagedWhileClosed) {
    json entry = {{"aside", damaged->aside.string()},
                  {"since", dateOrNull(damaged->since)},
                  {"foundAt", dateOrNull(damaged->foundAt)}};
    // Written only when present, matching damagedWhileClosedAt(), which keeps `missed` only when
    // it is there.
    if (damaged->missed) entry["missed"] = *damaged->missed;
    document["damagedWhileClosed"] = std::move(entry);
  }
  return writeWhole(file_, document, "notifications file", error);
}

std::optional<ZRVUserNotificationStore::Notifications> ZRVUserNotificationStore::readShown(
    platform::ErrorPtr* error) const {
  const std::filesystem::path record = besides(file_, ".shown");
  std::optional<std::string> text = readWhole(record, "record of shown notifications", error);
  if (!text) return std::nullopt;
  // readWhole() gives an empty text for a missing record, which means nothing shown.
  if (text->empty()) return Notifications{};
  try {
    const json document = json::parse(*text);
    if (!document.is_object()) throw std::runtime_error("not an object");
    return listAt(document, "shown", true);
  } catch (const std::exception& e) {
    // The lists file says what was shown as well; this record only stands in when that is lost.
    logStoreError("the record of shown notifications " + record.string() + " is damaged (" + e.what() +
                  "); it starts afresh");
    return Notifications{};
  }
}

bool ZRVUserNotificationStore::writeShown(const Notifications& shown, platform::ErrorPtr* error) const {
  const std::filesystem::path record = besides(file_, ".shown");
  // An empty list removes the record instead of writing an empty one; std::filesystem::remove on a
  // missing file sets no error, so that also succeeds.
  if (shown.empty()) {
    std::error_code removeError;
    std::filesystem::remove(record, removeError);
    if (!removeError) return true;
    fail(error, StoreErrorWrite,
         "Cannot remove the record of shown notifications \"" + record.string() + "\": " + removeError.message());
    return false;
  }
  json document;
  document["version"] = kFormatVersion;
  document["shown"] = json::array();
  for (const auto& n : shown) document["shown"].push_back(toJson(*n));
  return writeWhole(record, document, "record of shown notifications", error);
}

std::optional<ZRVUserNotificationStore::DeliveryMark> ZRVUserNotificationStore::readMark(
    const FileLock& running) const {
  // One byte more than is read and zeroed, so the line is always terminated for strchr() and
  // sscanf().
  char line[kMarkSize + 1] = {};
  const ssize_t length = ::pread(running.fd(), line, kMarkSize, 0);
  // An empty file or a failed read gives no mark.
  if (length <= 0) return std::nullopt;
  // Written with a decimal point, and so read whatever the locale; a run of an earlier version on
  // a desktop whose numbers have a decimal comma wrote that instead (a mark holds no other comma).
  if (char* comma = std::strchr(line, ',')) *comma = '.';
  double seconds = 0;
  int behind = 0;
  int scanned = 0;
  {
    const platform::CNumericScope numbers;
    // The blank line claimRunning() reserves is all spaces, so sscanf answers EOF and the mark
    // reads as none.
    scanned = std::sscanf(line, "%lf %d", &seconds, &behind);
  }
  // Both fields must parse; for "12345.500000 1" the mark is 12345.5 s after the reference date
  // with listsBehind true, and any non-zero second number counts as true.
  if (scanned != 2 || !std::isfinite(seconds)) return std::nullopt;
  return DeliveryMark{platform::Date::fromTimeIntervalSinceReferenceDate(seconds), behind != 0};
}

bool ZRVUserNotificationStore::writeMark(const FileLock& running, const DeliveryMark& mark,
                                         platform::ErrorPtr* error) const {
  char line[kMarkSize + 1];
  int length = 0;
  {
    // With a decimal point, which the notifier and every later run read whatever their locale.
    const platform::CNumericScope numbers;
    length = std::snprintf(line, sizeof line, "%.6f %d", mark.deliveredUntil.timeIntervalSinceReferenceDate(),
                           mark.listsBehind ? 1 : 0);
  }
  // A length of kMarkSize or more means snprintf cut the text, or no byte would remain for the
  // closing newline.
  if (length < 0 || static_cast<std::size_t>(length) >= kMarkSize) {
    fail(error, StoreErrorMark, "The delivery mark does not fit its line");
    return false;
  }
  // Spaces cover whatever a longer earlier mark left behind; for "12345.500000 0" (14 characters)
  // bytes 14 up to kMarkSize - 2 become spaces and the last byte is '\n'.
  std::memset(line + length, ' ', kMarkSize - static_cast<std::size_t>(length));
  line[kMarkSize - 1] = '\n';
  // Over the bytes of the mark before: the file takes no new room.
  if (::pwrite(running.fd(), line, kMarkSize, 0) != static_cast<ssize_t>(kMarkSize)) {
    fail(
        error, StoreErrorMark,
        "Cannot write the delivery mark into \"" + besides(file_, ".running").string() + "\": " + std::strerror(errno));
    return false;
  }
  return true;
}
