/*
 * Defines the relationship extension object, its options and the file helpers that edges use. The
 * options hold three replaceable blocks: one turns a destination file into stored bytes, one turns
 * stored bytes back into a file, and one turns an older stored file into a path. Their defaults
 * are function-local statics, and a setter given an empty block puts the default back. The
 * extension object names and drops its table, refuses a second registration, makes one connection
 * part per database connection and lazily makes its serial queue.
 */
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.h"

#include <sys/stat.h>

#include <cstring>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "platform/codecs/property_list.h"
#include "platform/system/text.h"

namespace fs = std::filesystem;
using platform::Bytes;
using platform::Value;

namespace {

constexpr const char* kRelationshipLogFile = "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.cpp";
constexpr const char* kOptionsLogFile = "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipOptions.cpp";

// Leading bytes that tell the stored forms apart: the direct path form starts with "book", a
// binary property list with "bplist".
constexpr std::string_view kBookmarkPrefix = "book";
constexpr std::string_view kPropertyListPrefix = "bplist";

bool startsWith(const Bytes& bytes, std::string_view prefix) {
  // Returns false for data shorter than the prefix, so memcmp never reads past the bytes.
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// This system's bookmark of an existing file: "book" and its absolute path. Fails (nullopt) for a
// file that does not exist, as bookmarks of missing files cannot be made.
std::optional<Bytes> bookmarkData(const fs::path& url) {
  if (!url.is_absolute()) return std::nullopt;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as existing
  // here.
  if (lstat(url.c_str(), &info) != 0) return std::nullopt;
  const std::string& path = url.native();
  // Example: /tmp/a.txt gives the 14 bytes "book/tmp/a.txt".
  Bytes out(kBookmarkPrefix.begin(), kBookmarkPrefix.end());
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// The file a bookmark names; empty when the bytes are not one.
fs::path resolveBookmarkData(const Bytes& data) {
  // Needs at least one byte after the prefix, and a relative path after it, as in "bookrel/x",
  // gives an empty path, so only absolute files come back.
  if (data.size() <= kBookmarkPrefix.size() || !startsWith(data, kBookmarkPrefix)) return {};
  fs::path path(std::string(data.begin() + static_cast<std::ptrdiff_t>(kBookmarkPrefix.size()), data.end()));
  return path.is_absolute() ? path : fs::path();
}

}  // namespace

// ---- Files ----

std::optional<std::string> DizRelationshipFileURLAbsoluteString(const fs::path& url) {
  if (url.empty() || !url.is_absolute()) return std::nullopt;
  return "file://" + platform::percentEncoded(url.native(), "/-_.~");
}

bool DizRelationshipFileURLsNameSameFile(const fs::path& a, const fs::path& b) {
  const auto textA = DizRelationshipFileURLAbsoluteString(a);
  const auto textB = DizRelationshipFileURLAbsoluteString(b);
  if (!textA || !textB) return false;
  // Equal texts settle the match without touching the disk. Otherwise stat, which follows links,
  // compares device and inode, so a link and its target match, while a missing file on either side
  // gives false.
  if (*textA == *textB) return true;
  struct stat infoA {
  }, infoB{};
  if (stat(a.c_str(), &infoA) != 0 || stat(b.c_str(), &infoB) != 0) return false;
  return infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

// ---- Options ----

DizEvozidizRelationshipOptions::DizEvozidizRelationshipOptions()
    : fileURLSerializer_(defaultFileURLSerializer()),
      fileURLDeserializer_(defaultFileURLDeserializer()),
      migration_(defaultMigration()) {}

void DizEvozidizRelationshipOptions::setFileURLSerializer(DizRelationshipFileURLSerializer block) {
  // An empty std::function tests false, so the stored block is never empty and callers may invoke
  // it without checking.
  fileURLSerializer_ = block ? std::move(block) : defaultFileURLSerializer();
}

void DizEvozidizRelationshipOptions::setFileURLDeserializer(DizRelationshipFileURLDeserializer block) {
  fileURLDeserializer_ = block ? std::move(block) : defaultFileURLDeserializer();
}

void DizEvozidizRelationshipOptions::setMigration(DizRelationshipMigration block) {
  migration_ = block ? std::move(block) : defaultMigration();
}

// Made once, on the first call, and returned by reference, so every options object holding the
// default shares this one block.
const DizRelationshipFileURLSerializer& DizEvozidizRelationshipOptions::defaultFileURLSerializer() {
  static const DizRelationshipFileURLSerializer serializer =
      [](const DizEvozidizRelationshipEdge& edge) -> std::optional<Bytes> {
    const fs::path& url = edge.destinationFileURL();
    if (url.empty()) return std::nullopt;
    // An existing file is stored in its direct form; the walk below runs only for files not yet on
    // disk, since relative paths stop at the next line.
    if (auto bookmark = bookmarkData(url)) return bookmark;
    if (!url.is_absolute()) return std::nullopt;
    // A file that does not exist (yet): the nearest existing folder and the names below it (of the
    // path without "." and "..", which name no component of their own).
    const fs::path normal = url.lexically_normal();
    // A normal form ending in a separator, such as /a/b/, has no file name and cannot be stored.
    if (!normal.has_filename()) return std::nullopt;
    std::vector<std::string> components{normal.filename().string()};
    fs::path parent = normal.parent_path();
    fs::path current = normal;
    // Walks up one folder at a time, putting each folder's name in front. Example: for
    // /data/new/f.txt with only /data on disk, "new" is added, then /data exists, and
    // pathComponents is [new, f.txt].
    while (true) {
      // The root is its own parent, so reaching it, or an empty parent, without finding an
      // existing folder ends the walk with nullopt.
      if (parent == current || parent.empty()) return std::nullopt;
      if (auto bookmark = bookmarkData(parent)) {
        platform::ValueArray names;
        for (auto& c : components) names.push_back(Value(c));
        const Value plist = Value::dictionary(
            {{"version", Value(1)}, {"bookmarkData", Value(*bookmark)}, {"pathComponents", Value(std::move(names))}});
        // Binary encoding makes the bytes start with the "bplist" prefix that the deserializer
        // checks for.
        return platform::dataWithPropertyList(plist, platform::PropertyListFormat::Binary);
      }
      components.insert(components.begin(), parent.filename().string());
      current = parent;
      parent = parent.parent_path();
    }
  };
  return serializer;
}

const DizRelationshipFileURLDeserializer& DizEvozidizRelationshipOptions::defaultFileURLDeserializer() {
  static const DizRelationshipFileURLDeserializer deserializer = [](const DizEvozidizRelationshipEdge&,
                                                                    const Bytes& data) -> fs::path {
    if (data.empty()) return {};
    // Bytes starting with "book" are always read as a direct path and are never parsed as a
    // property list.
    if (data.size() > kBookmarkPrefix.size() && startsWith(data, kBookmarkPrefix)) return resolveBookmarkData(data);
    const bool isPropertyList = data.size() > kPropertyListPrefix.size() && startsWith(data, kPropertyListPrefix);
    if (!isPropertyList) {
      if (fs::path resolved = resolveBookmarkData(data); !resolved.empty()) return resolved;
    }
    const Value plist = platform::propertyListWithData(data);
    // Anything that does not parse to a dictionary with data under "bookmarkData" and an array
    // under "pathComponents" names no file.
    if (!plist.isDictionary() || !plist["bookmarkData"].isData() || !plist["pathComponents"].isArray()) return {};
    fs::path base = resolveBookmarkData(plist["bookmarkData"].asData());
    // The folder form must itself be a direct "book" path; a nested property list is not followed.
    if (base.empty()) return {};
    // Each component is a name of its own: "#", "?" or "%" in it are part of the name, and a
    // component that would climb out of the folder ("..", "/", empty) makes the bytes unusable.
    for (const Value& component : plist["pathComponents"].asArray()) {
      if (!component.isString()) return {};
      const std::string& name = component.asString();
      // Example: base /data with [new, f.txt] gives /data/new/f.txt, while [new, ..] gives an
      // empty path.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
      base /= name;
    }
    return base;
  };
  return deserializer;
}

const DizRelationshipMigration& DizEvozidizRelationshipOptions::defaultMigration() {
  static const DizRelationshipMigration migration = [](const std::optional<std::string>& filePath,
                                                       const std::optional<Bytes>& data) -> fs::path {
    // A stored text path is taken as it stands, whether or not it is absolute or exists on disk.
    if (filePath) return fs::path(*filePath);
    // Bytes without a text path cannot be turned into a file by default, so a warning is logged
    // and the result is empty.
    if (data)
      DIZ_LOG_IN(kDizLogFlagWarning, kOptionsLogFile,
                 "%@: DizEvozidizRelationshipMigration - defaultMigration: Cannot migrate encrypted filePath");
    return {};
  };
  return migration;
}

// ---- Extension ----

DizEvozidizRelationship::DizEvozidizRelationship(std::string versionTag, DizEvozidizRelationshipOptions options)
    : versionTag_(std::move(versionTag)), options_(std::move(options)) {}

DizEvozidizRelationshipPtr DizEvozidizRelationship::make(std::optional<std::string> versionTag,
                                                         std::optional<DizEvozidizRelationshipOptions> options) {
  // A missing tag falls back to "" and missing options fall back to a default-constructed options
  // object.
  return platform::make<DizEvozidizRelationship>(versionTag.value_or(std::string()),
                                                 options.value_or(DizEvozidizRelationshipOptions()));
}

platform::DispatchQueuePtr DizEvozidizRelationship::fileManagerQueue() {
  // The lock makes concurrent first calls create a single queue, and every later call returns that
  // same queue.
  platform::MutexLock lock(queueMutex_);
  if (!fileManagerQueue_)
    fileManagerQueue_ = platform::DispatchQueue::createSerial("DizEvozidizRelationship.fileManager");
  return fileManagerQueue_;
}

void DizEvozidizRelationship::dropTablesForRegisteredName(const std::string& registeredName,
                                                          DizEvozidizReadWriteTransaction& transaction, bool) {
  // Runs on the raw SQLite handle of the transaction's connection; the wasPersistent flag is
  // ignored.
  sqlite3* db = DizInternal(*transaction.connection()).db;
  const std::string table = tableNameForRegisteredName(registeredName);
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
  // A failure is only logged; the caller gets no result.
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK)
    DIZ_LOG_IN(kDizLogFlagError, kRelationshipLogFile, "%@: %@ - Failed dropping table (%@): %d %s",
               "dropTablesForRegisteredName:withTransaction:wasPersistent:", table, status, sqlite3_errmsg(db));
}

bool DizEvozidizRelationship::supportsDatabaseWithRegisteredExtensions(
    const DizEvozidizExtensionsByName& registeredExtensions) {
  for (const auto& [name, extension] : registeredExtensions) {
    // dynamic_pointer_cast also succeeds for subclasses, so any registered extension derived from
    // DizEvozidizRelationship counts as the one already present.
    if (std::dynamic_pointer_cast<DizEvozidizRelationship>(extension)) {
      DIZ_LOG_IN(kDizLogFlagWarning, kRelationshipLogFile,
                 "%@: Only 1 DizEvozidizRelationship instance is supported at a time");
      return false;
    }
  }
  return true;
}

DizEvozidizExtensionConnectionPtr DizEvozidizRelationship::newConnection(DizEvozidizConnection& connection) {
  // Down-casts shared_from_this so that the connection part gets this same extension object as its
  // owner.
  return DizEvozidizRelationshipConnection::make(std::static_pointer_cast<DizEvozidizRelationship>(shared_from_this()),
                                                 &connection);
}
