#pragma once

// DizEvozidizRelationship: the relationship graph extension. It keeps directed, named edges between
// stored rows, or from a row to a file, and applies their delete rules when rows are removed: at the
// commit of the read-write transaction that removed them, it removes further rows, tells node objects
// of removed partners, and deletes destination files (after the commit, on its own serial queue).
// Edges come from the objects themselves (DizEvozidizRelationshipNode) and from the transaction's
// edge API (manual edges). Only one relationship extension may be registered per database.
//
// Storage (a stored format), per registered name N:
//   CREATE TABLE IF NOT EXISTS "relationship_N" ("rowid" INTEGER PRIMARY KEY,  "name" CHAR NOT NULL,
//       "src" INTEGER NOT NULL,  "dst" BLOB NOT NULL,  "rules" INTEGER,  "manual" INTEGER );
//   indexes "src_name" ("src", "name") and "dst_name" ("dst", "name").
//   "dst" holds the destination row's rowid (an integer) or the serialized file (bytes): every file
//   edge sorts after every integer, which is how queries tell them apart.
//   Values under extension N: "classVersion" 4, "versionTag"; an older integer "version" is read
//   once and replaced; class version 3 tables are migrated, other versions rebuilt.
//
// Files: this system has no bookmark data, so the default serializer stores the file's absolute path
// as "book" followed by the path bytes when the file exists, and otherwise a binary property list
// {version 1, bookmarkData <the nearest existing folder's form>, pathComponents [the rest]}. The
// default deserializer reads both (and any bookmark form whose bytes start with "book").
//
// Threads: the extension and its options never change once made and may be read from any thread.
// Files are deleted on fileManagerQueue(), one serial queue per extension object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipEdge.h"
#include "DizEvozidiz/Utilities/DizWhitelistBlacklist.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// The bytes stored in "dst" for a file edge; nullopt when the edge's file cannot be stored.
using DizRelationshipFileURLSerializer =
    std::function<std::optional<platform::Bytes>(const DizEvozidizRelationshipEdge& edge)>;
// The file named by stored bytes; an empty path when they name none.
using DizRelationshipFileURLDeserializer =
    std::function<std::filesystem::path(const DizEvozidizRelationshipEdge& edge, const platform::Bytes& data)>;
// Class version 3 stored a file as a path (text) or bytes; gives the file to store anew (or empty).
using DizRelationshipMigration = std::function<std::filesystem::path(const std::optional<std::string>& filePath,
                                                                     const std::optional<platform::Bytes>& data)>;

class DizEvozidizRelationshipOptions {
 public:
  DizEvozidizRelationshipOptions();

  // True: objects are never asked for edges; only manual edges exist.
  bool disableDizEvozidizRelationshipNodeProtocol() const { return disableNodeProtocol_; }
  void setDisableDizEvozidizRelationshipNodeProtocol(bool disable) { disableNodeProtocol_ = disable; }
  // Null allows every collection; otherwise only objects of allowed collections are asked for edges.
  // Shared, not copied.
  const std::shared_ptr<const DizWhitelistBlacklist>& allowedCollections() const { return allowedCollections_; }
  void setAllowedCollections(std::shared_ptr<const DizWhitelistBlacklist> allowed) {
    allowedCollections_ = std::move(allowed);
  }
  // Setting an empty block installs the default again: the blocks are never empty.
  const DizRelationshipFileURLSerializer& fileURLSerializer() const { return fileURLSerializer_; }
  void setFileURLSerializer(DizRelationshipFileURLSerializer block);
  const DizRelationshipFileURLDeserializer& fileURLDeserializer() const { return fileURLDeserializer_; }
  void setFileURLDeserializer(DizRelationshipFileURLDeserializer block);
  const DizRelationshipMigration& migration() const { return migration_; }
  void setMigration(DizRelationshipMigration block);

  static const DizRelationshipFileURLSerializer& defaultFileURLSerializer();
  static const DizRelationshipFileURLDeserializer& defaultFileURLDeserializer();
  static const DizRelationshipMigration& defaultMigration();

 private:
  bool disableNodeProtocol_ = false;
  std::shared_ptr<const DizWhitelistBlacklist> allowedCollections_;
  DizRelationshipFileURLSerializer fileURLSerializer_;
  DizRelationshipFileURLDeserializer fileURLDeserializer_;
  DizRelationshipMigration migration_;
};

// The file helpers the edges use.
// A file's absolute text ("file://" and the percent-encoded path); nullopt for a relative or empty path.
std::optional<std::string> DizRelationshipFileURLAbsoluteString(const std::filesystem::path& url);
// Same text, or both exist and are the same file (device and inode). A path without an absolute
// text matches nothing.
bool DizRelationshipFileURLsNameSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

class DizEvozidizRelationship;
using DizEvozidizRelationshipPtr = std::shared_ptr<DizEvozidizRelationship>;

class DizEvozidizRelationship : public DizEvozidizExtension {
  DIZ_EXTENSION_CLASS(DizEvozidizRelationship, DizEvozidizExtension)

 public:
  static constexpr int kClassVersion = 4;

  // A missing tag is ""; missing options are the defaults. The options are copied.
  static DizEvozidizRelationshipPtr make(std::optional<std::string> versionTag = std::nullopt,
                                         std::optional<DizEvozidizRelationshipOptions> options = std::nullopt);

  const std::string& versionTag() const { return versionTag_; }
  // A copy: changing it changes nothing here.
  DizEvozidizRelationshipOptions options() const { return options_; }
  // The extension's own (for its connection and transactions).
  const DizEvozidizRelationshipOptions& internalOptions() const { return options_; }
  std::string tableName() const { return tableNameForRegisteredName(registeredName()); }
  // The serial queue "DizEvozidizRelationship.fileManager", made on first use.
  platform::DispatchQueuePtr fileManagerQueue();

  static std::string tableNameForRegisteredName(const std::string& name) { return "relationship_" + name; }
  static void dropTablesForRegisteredName(const std::string& registeredName,
                                          DizEvozidizReadWriteTransaction& transaction, bool wasPersistent);

  // Refuses (with a warning) when a relationship extension is registered already.
  bool supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registeredExtensions) override;
  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override;

 protected:
  DizEvozidizRelationship(std::string versionTag, DizEvozidizRelationshipOptions options);

 private:
  const std::string versionTag_;
  const DizEvozidizRelationshipOptions options_;
  platform::Mutex queueMutex_;
  platform::DispatchQueuePtr fileManagerQueue_ ZORVEL_GUARDED_BY(queueMutex_);
};
