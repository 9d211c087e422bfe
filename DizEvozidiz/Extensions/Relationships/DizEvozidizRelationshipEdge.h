#pragma once

// DizEvozidizRelationshipEdge: one named, directed edge of the relationship graph, from a source row
// of the store to a destination row or to a file, with its delete rules. Callers build edges to
// declare them (a node object's dizEvozidizRelationshipEdges, or addEdge of the transaction) and
// receive them from the enumerations. The same record carries the transaction's bookkeeping for the
// edge: its rowid in the edge table, the rowids of its ends, what is known about it (state) and what
// is to be done with it (flags, action).
//
// Files: a destination file is named by an absolute path (this system's file URL). An empty path
// stands for "no file".
//
// Threads: an edge is not synchronised. Edges a caller builds may be handed to any connection; the
// records the transaction keeps (and hands to enumeration blocks) belong to that connection's queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/value.h"

// Delete rules (nodeDeleteRules). A destination-side rule (0x01, 0x08, 0x20) acts when the source is
// gone, a source-side rule (0x02, 0x04, 0x10) when the destination is gone; per side only the first
// present in the order 0x20, 0x08, 0x01 (destination side) and 0x10, 0x04, 0x02 (source side) acts.
enum DizEvozidizRelationshipDeleteRules : std::uint16_t {
  DizNotifyIfSourceDeleted = 1 << 0,
  DizNotifyIfDestinationDeleted = 1 << 1,
  DizDeleteSourceIfDestinationDeleted = 1 << 2,
  DizDeleteDestinationIfSourceDeleted = 1 << 3,
  DizDeleteSourceIfAllDestinationsDeleted = 1 << 4,
  DizDeleteDestinationIfAllSourcesDeleted = 1 << 5,
};

// Processing of a manual removal (removeEdge): as if nothing, the source or the destination was removed.
enum DizEvozidizRelationshipEdgeProcessing : std::int64_t {
  DizEdgeProcessingNone = 0,
  DizEdgeProcessingSourceDeleted = 1,
  DizEdgeProcessingDestinationDeleted = 2,
};

class DizEvozidizRelationshipEdge;
using DizEvozidizRelationshipEdgePtr = std::shared_ptr<DizEvozidizRelationshipEdge>;

class DizEvozidizRelationshipEdge : public platform::Object {
  ZORVEL_CLASS(DizEvozidizRelationshipEdge, platform::Object)

 public:
  // What is known about the edge.
  enum State : std::uint64_t {
    DestinationFileURL = 0x01,     // the destination is a file
    HasSourceRowid = 0x02,         // sourceRowid() is valid
    HasDestinationRowid = 0x04,    // destinationRowid() is valid (set on every file edge built from a path)
    HasDestinationFileURL = 0x08,  // destinationFileURL() is valid (a stored file edge has only its bytes)
    HasEdgeRowid = 0x10,           // edgeRowid() is valid: the edge has a row in the table
  };
  // Processing marks (bit 0x01 is unused).
  enum Flags : std::uint64_t {
    SourceDeleted = 0x02,
    DestinationDeleted = 0x04,
    BadSource = 0x08,
    BadDestination = 0x10,
    EdgeNotInDatabase = 0x20,
  };
  enum Action : std::int64_t { EdgeActionNone = 0, EdgeActionInsert = 1, EdgeActionUpdate = 2, EdgeActionDelete = 3 };

  // ---- Constructors: null when a required argument is missing; a missing collection is "" ----
  // Declared by a node object (the source is the object itself), to a row.
  static DizEvozidizRelationshipEdgePtr edgeWithName(std::optional<std::string_view> name,
                                                     std::optional<std::string_view> destinationKey,
                                                     std::optional<std::string_view> destinationCollection,
                                                     std::uint16_t rules);
  // Declared by a node object, to a file (a non-empty path).
  static DizEvozidizRelationshipEdgePtr edgeWithNameToFile(std::optional<std::string_view> name,
                                                           const std::filesystem::path& destinationFileURL,
                                                           std::uint16_t rules);
  // Manual edges (they name their source), to a row or to a file.
  static DizEvozidizRelationshipEdgePtr manualEdgeWithName(std::optional<std::string_view> name,
                                                           std::optional<std::string_view> sourceKey,
                                                           std::optional<std::string_view> sourceCollection,
                                                           std::optional<std::string_view> destinationKey,
                                                           std::optional<std::string_view> destinationCollection,
                                                           std::uint16_t rules);
  static DizEvozidizRelationshipEdgePtr manualEdgeWithNameToFile(std::optional<std::string_view> name,
                                                                 std::optional<std::string_view> sourceKey,
                                                                 std::optional<std::string_view> sourceCollection,
                                                                 const std::filesystem::path& destinationFileURL,
                                                                 std::uint16_t rules);
  // The record of a table row: rowids known, keys and file unknown (state 0x16, or 0x17 with bytes).
  static DizEvozidizRelationshipEdgePtr edgeWithEdgeRowid(std::int64_t edgeRowid, std::string name,
                                                          std::int64_t sourceRowid, std::int64_t destinationRowid,
                                                          std::optional<platform::Bytes> destinationData,
                                                          std::int32_t rules, bool manual);

  // Every field of this one, flags 0 and action none.
  DizEvozidizRelationshipEdgePtr copyEdge() const;
  // As copyEdge, with the given source and HasSourceRowid (binds a declared edge to its object's row).
  DizEvozidizRelationshipEdgePtr copyWithSource(std::string_view key, std::string_view collection,
                                                std::int64_t rowid) const;

  // ---- Public fields ----
  const std::string& name() const { return *name_; }
  const std::optional<std::string>& sourceKey() const { return sourceKey_; }
  const std::optional<std::string>& sourceCollection() const { return sourceCollection_; }
  const std::optional<std::string>& destinationKey() const { return destinationKey_; }
  const std::optional<std::string>& destinationCollection() const { return destinationCollection_; }
  const std::filesystem::path& destinationFileURL() const { return destinationFileURL_; }
  std::uint16_t nodeDeleteRules() const { return nodeDeleteRules_; }
  bool isManualEdge() const { return isManualEdge_; }
  // The shared name string (copies share it).
  const std::shared_ptr<const std::string>& nameStorage() const { return name_; }

  // ---- The transaction's bookkeeping ----
  std::int64_t edgeRowid() const { return edgeRowid_; }
  std::int64_t sourceRowid() const { return sourceRowid_; }
  std::int64_t destinationRowid() const { return destinationRowid_; }
  const std::optional<platform::Bytes>& destinationFileURLData() const { return destinationFileURLData_; }
  std::uint64_t state() const { return state_; }
  std::uint64_t flags() const { return flags_; }
  std::int64_t action() const { return action_; }
  bool hasState(std::uint64_t bits) const { return (state_ & bits) == bits; }
  bool hasFlag(std::uint64_t bits) const { return (flags_ & bits) != 0; }
  bool isFileEdge() const { return state_ & DestinationFileURL; }

  void setSource(std::optional<std::string> key, std::optional<std::string> collection);
  void setDestination(std::optional<std::string> key, std::optional<std::string> collection);
  void setDestinationFileURL(std::filesystem::path url) { destinationFileURL_ = std::move(url); }
  void setDestinationFileURLData(std::optional<platform::Bytes> data) { destinationFileURLData_ = std::move(data); }
  // The rowid setters also set their state bit.
  void setEdgeRowid(std::int64_t rowid);
  void setSourceRowid(std::int64_t rowid);
  void setDestinationRowid(std::int64_t rowid);
  void setNodeDeleteRules(std::uint16_t rules) { nodeDeleteRules_ = rules; }
  void setIsManualEdge(bool manual) { isManualEdge_ = manual; }
  void addState(std::uint64_t bits) { state_ |= bits; }
  void setFlags(std::uint64_t flags) { flags_ = flags; }
  void addFlags(std::uint64_t bits) { flags_ |= bits; }
  void setAction(std::int64_t action) { action_ = action; }

  // "<DizEvozidizRelationshipEdge[0x...] name(...) ... action(...)>": the known ends, rule names,
  // state and flag names when any are set, the action, " manual" for a manual edge.
  std::string description() const override;

 protected:
  DizEvozidizRelationshipEdge() : name_(std::make_shared<const std::string>()) {}

 private:
  std::shared_ptr<const std::string> name_;
  std::optional<std::string> sourceKey_, sourceCollection_;
  std::optional<std::string> destinationKey_, destinationCollection_;
  std::filesystem::path destinationFileURL_;
  std::optional<platform::Bytes> destinationFileURLData_;
  std::uint16_t nodeDeleteRules_ = 0;
  bool isManualEdge_ = false;
  std::int64_t edgeRowid_ = 0, sourceRowid_ = 0, destinationRowid_ = 0;
  std::uint64_t state_ = 0, flags_ = 0;
  std::int64_t action_ = EdgeActionNone;
};

// What a stored object implements to take part in the graph (the node protocol). The transaction
// looks for it on objects that are platform::Object values.
class DizEvozidizRelationshipNode {
 public:
  virtual ~DizEvozidizRelationshipNode() = default;
  // The edges this object declares, built with edgeWithName / edgeWithNameToFile (no source). Asked
  // whenever the object is written (and when the edge table is built); the list replaces the row's
  // earlier declared edges.
  virtual std::vector<DizEvozidizRelationshipEdgePtr> dizEvozidizRelationshipEdges() const { return {}; }
  // At commit, when a notify rule acts: reason 1 (this object is the destination, the source was
  // removed) or 2 (this object is the source, the destination was removed). A non-nil answer is
  // stored in place of this object; nil leaves the row as it is.
  virtual platform::Value dizEvozidizRelationshipEdgeDeleted(const DizEvozidizRelationshipEdgePtr& edge,
                                                             int reason) const {
    (void)edge;
    (void)reason;
    return {};
  }
};

// The node interface of a stored value, or null.
const DizEvozidizRelationshipNode* DizRelationshipNodeOf(const platform::Value& object);
