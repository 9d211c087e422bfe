#pragma once

// DizEvozidizRelationshipTransaction: the relationship extension's part of one transaction.
//
// In any transaction it walks and counts edges (by name, source row, destination row, file, or both
// ends; a missing name means every name) and fetches the objects at an edge's ends. In a read-write
// transaction the answers already include the transaction's own pending changes: edges declared by
// objects written in it, edges added or removed with addEdge / removeEdge, rows removed in it. Those
// changes reach the edge table only when the transaction commits: just before, the flush writes the
// edges and applies the delete rules (removing rows, telling node objects, collecting files); just
// after, the files are deleted on the extension's file queue. A rollback forgets everything,
// files included.
//
// Failure: a statement that cannot be prepared or stepped is logged; reads then answer what they
// could (pending changes, 0, nothing). A failed write of the edge table fails the whole read-write
// transaction (it rolls back and readWriteWithBlock answers false), so the edges never disagree with
// the rows they join.
//
// Threads: only on the store connection's queue, inside its transaction. Enumeration blocks get the
// connection's own edge records: read them in the block, do not keep them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.h"

class DizEvozidizRelationshipTransaction
    : public DizEvozidizExtensionPart<DizEvozidizRelationshipTransaction, DizEvozidizExtensionTransaction,
                                      DizEvozidizRelationshipConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizRelationshipTransaction, DizEvozidizExtensionTransaction)

 public:
  using EdgePtr = DizEvozidizRelationshipEdgePtr;
  using EdgeBlock = std::function<void(const EdgePtr& edge, bool& stop)>;
  using OptionalString = std::optional<std::string_view>;
  using Path = std::filesystem::path;

  const DizEvozidizRelationshipConnection::Ptr& relationshipConnection() const { return owner(); }
  std::string tableName() const { return DizEvozidizRelationship::tableNameForRegisteredName(registeredName()); }
  bool isFlushing() const { return isFlushing_; }

  // ---- Nodes ----
  // The source row's object (nil for a null edge).
  platform::Value sourceNodeForEdge(const EdgePtr& edge);
  // The destination row's object; nil for a null edge and for a file edge.
  platform::Value destinationNodeForEdge(const EdgePtr& edge);

  // ---- Enumeration (a missing name: every name; a missing end: as the call without it) ----
  // A name is required here: without one nothing is reported.
  void enumerateEdgesWithName(OptionalString name, const EdgeBlock& block);
  void enumerateEdgesWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                              const EdgeBlock& block);
  void enumerateEdgesWithNameToDestination(OptionalString name, OptionalString destinationKey,
                                           OptionalString destinationCollection, const EdgeBlock& block);
  void enumerateEdgesWithNameToFile(OptionalString name, const Path& destinationFileURL, const EdgeBlock& block);
  void enumerateEdgesWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                              OptionalString destinationKey, OptionalString destinationCollection,
                              const EdgeBlock& block);
  void enumerateEdgesWithNameToFile(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                    const Path& destinationFileURL, const EdgeBlock& block);

  // ---- Counting (the same criteria; a name-only count without a name is 0) ----
  std::uint64_t edgeCountWithName(OptionalString name);
  std::uint64_t edgeCountWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection);
  std::uint64_t edgeCountWithNameToDestination(OptionalString name, OptionalString destinationKey,
                                               OptionalString destinationCollection);
  std::uint64_t edgeCountWithNameToFile(OptionalString name, const Path& destinationFileURL);
  std::uint64_t edgeCountWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                  OptionalString destinationKey, OptionalString destinationCollection);
  std::uint64_t edgeCountWithNameToFile(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                        const Path& destinationFileURL);

  // ---- Manual edges (read-write transactions; the edge must name its source) ----
  // Records the addition of the edge, or of new rules for a stored one. The caller's edge is copied.
  void addEdge(const EdgePtr& edge);
  // Records the removal of the manual edge; the rules applied are the stored ones. processing:
  // DizEvozidizRelationshipEdgeProcessing (any other value acts as none).
  void removeEdge(const EdgePtr& edge, std::int64_t processing);
  void removeEdgeWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                          OptionalString destinationKey, OptionalString destinationCollection, std::int64_t processing);

  // ---- Lifecycle (store calls) ----
  bool createIfNeeded() override;
  bool prepareIfNeeded() override { return true; }
  bool flushPendingChangesToMainDatabaseTable() override;
  void didCommitTransaction() override;
  void didRollbackTransaction() override;

  // ---- Row hooks ----
  DIZ_ROW_OBJECT_HOOKS(DIZ_OVERRIDE_ROW_HOOK)
  DIZ_ROW_REMOVE_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

  // ---- Lookups and matching (the edge API and the flush; edges are completed in place) ----
  bool lookupEdgeSourceCollectionKey(const EdgePtr& edge);
  bool lookupEdgeDestinationCollectionKey(const EdgePtr& edge);
  // True when the rowid is known; *isDeleted (may be null) tells whether that row was removed in
  // this transaction.
  bool lookupEdgeSourceRowid(const EdgePtr& edge, bool* isDeleted);
  bool lookupEdgeDestinationRowid(const EdgePtr& edge, bool* isDeleted);
  // Deserializes a stored file; true when the edge has a file.
  bool lookupEdgeDestinationFileURL(const EdgePtr& edge);
  bool isEdgeSourceDeleted(const EdgePtr& edge);
  bool isEdgeDestinationDeleted(const EdgePtr& edge);
  void lookupEdgeSource(const EdgePtr& edge);
  void lookupEdgeDestination(const EdgePtr& edge);
  void lookupEdgePublicProperties(const EdgePtr& edge);
  // The rowid of a row removed in this transaction with that key and collection.
  std::optional<std::int64_t> rowidNumberForDeletedKey(std::string_view key, std::string_view collection);
  bool edgeMatchesSource(const EdgePtr& a, const EdgePtr& b);
  bool edgeMatchesDestination(const EdgePtr& a, const EdgePtr& b);
  bool edgeMatchesManualEdge(const EdgePtr& a, const EdgePtr& b);

  // Pending edges matching a query (the records themselves): protocol changes first, then manual
  // ones. nullopt outside a read-write transaction and when nothing matches.
  struct Query {
    std::optional<std::string> name;
    std::optional<std::string> sourceKey, sourceCollection;
    std::optional<std::int64_t> sourceRowid;
    std::optional<std::string> destinationKey, destinationCollection;
    std::optional<std::int64_t> destinationRowid;
    Path destinationFileURL;
  };
  std::optional<std::vector<EdgePtr>> findChangesMatching(const Query& query);

  // Stored edges (the table, not the pending changes).
  void enumerateExistingEdgesWithSource(std::int64_t rowid, const std::function<void(const EdgePtr&)>& block);
  void enumerateExistingEdgesWithDestination(std::int64_t rowid, const std::function<void(const EdgePtr&)>& block);
  // Stored edges of the name whose other end is neither the excluded row nor a row removed in this
  // transaction (a file destination always counts).
  std::int64_t edgeCountWithSource(std::int64_t source, std::string_view name, std::int64_t excludingDestination);
  std::int64_t edgeCountWithDestination(std::int64_t destination, std::string_view name, std::int64_t excludingSource);
  std::int64_t edgeCountWithDestinationFileURL(const Path& url, std::string_view name, std::int64_t excludingSource);
  // The stored manual edge with the edge's name and ends: a copy carrying the stored rowid and rules
  // (row destination), or the stored record (file destination); null when there is none.
  EdgePtr findExistingManualEdgeMatching(const EdgePtr& edge);

  // ---- Table (createIfNeeded's steps) ----
  [[nodiscard]] bool dropTable();
  [[nodiscard]] bool createTable();
  [[nodiscard]] bool migrateTable_3_4();
  [[nodiscard]] bool populateTable();

  // ---- Flush (before commit; also run by populateTable) ----
  void flush();
  void removeAllEdges();
  void removeAllProtocolEdges();

 protected:
  using DizEvozidizExtensionPart::DizEvozidizExtensionPart;

 private:
  enum class Variant { Name, Source, Destination, File, SourceDestination, SourceFile };
  struct Criteria {
    Variant variant;
    std::optional<std::string> name;
    std::optional<std::string> sourceKey, sourceCollection;
    std::optional<std::string> destinationKey, destinationCollection;
    Path file;
  };
  // The enumeration behind the public calls and the counts (no public fields filled in).
  void enumerate(const Criteria& criteria, const EdgeBlock& block);
  void enumeratePublic(const Criteria& criteria, const EdgeBlock& block);
  std::uint64_t countByEnumeration(const Criteria& criteria);
  // Criteria with missing ends folded into the simpler variant; nullopt when nothing can match.
  static std::optional<Criteria> normalized(Criteria criteria);
  std::uint64_t countByStatement(DizRelationshipStatement which,
                                 const std::function<void(DizEvozidizStatementHandle&)>& bind);

  const DizEvozidizRelationship& relationship() const { return *owner()->relationship(); }
  DizRelationshipPendingChanges& pending() { return owner()->pending(); }
  sqlite3* db() const { return owner()->db(); }
  void noteFailure(const std::string& step);
  bool isDeletedRowid(std::int64_t rowid) { return pending().deletedInfo.count(rowid) != 0; }

  // Reads one edge row through the edge cache. Column indexes -1 are absent from the statement; the
  // given values stand in for them.
  struct RowColumns {
    int name = -1, src = -1, dst = -1, rules = -1, manual = -1;
  };
  EdgePtr edgeFromRow(const DizEvozidizStatementHandle& s, const RowColumns& columns, const std::string* givenName,
                      std::optional<std::int64_t> givenSource, std::optional<std::int64_t> givenDestination);
  void readEdges(DizEvozidizStatementHandle& s, const RowColumns& columns, const std::string* givenName,
                 std::optional<std::int64_t> givenSource, std::optional<std::int64_t> givenDestination,
                 const char* caller, std::vector<EdgePtr>& out);

  // Recording and classifying.
  std::vector<EdgePtr> declaredEdges(const platform::Value& object, const DizCollectionKeyPtr& collectionKey,
                                     std::int64_t rowid);
  void preprocessProtocolEdgesForInsertedSource(std::vector<EdgePtr>& edges, std::int64_t rowid);
  void preprocessProtocolEdgesForUpdatedSource(std::vector<EdgePtr>& edges, std::int64_t rowid);
  void preprocessManualEdges(std::vector<EdgePtr>& edges);

  // Flush steps.
  void processEdges(std::vector<EdgePtr>& edges, std::vector<EdgePtr>& deferred);
  void processRemovedRow(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey);
  void applySourceRemovedRules(const EdgePtr& edge, std::int64_t rowid, const DizCollectionKeyPtr& collectionKey);
  void applyDestinationRemovedRules(const EdgePtr& edge, std::int64_t rowid, const DizCollectionKeyPtr& collectionKey);
  void removeSourceRow(const EdgePtr& edge);
  void removeDestinationRow(const EdgePtr& edge);
  void notifyNode(const EdgePtr& edge, bool destination, int reason);
  void insertEdge(const EdgePtr& edge);
  void updateEdge(const EdgePtr& edge);
  void deleteEdge(const EdgePtr& edge);
  void deleteEdgesWithSourceOrDestination(std::int64_t rowid);

  // An all-sources (destination side) or all-destinations (source side) rule that found another
  // edge still there; decided again once the flush has removed everything else it removes.
  struct Watch {
    EdgePtr edge;
    bool destinationSide;
  };
  void watch(const EdgePtr& edge, bool destinationSide) { watches_.push_back(Watch{edge, destinationSide}); }
  // Whether deciding the watched rules again removed anything.
  bool decideWatches();

  bool isFlushing_ = false;
  std::vector<Watch> watches_;
};
