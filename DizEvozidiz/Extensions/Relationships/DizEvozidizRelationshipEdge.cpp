/*
 * Builds, copies and describes relationship edge records. The key and path constructors check
 * their required arguments and return null when one is missing. Otherwise they fill a fresh
 * record. The manual variants run the plain constructors and then add the source and the manual
 * mark. edgeWithEdgeRowid builds the record of a stored row from rowids alone and checks nothing.
 * copyEdge underlies copyWithSource. The rowid setters always set the value and its state bit
 * together, which is what hasState reads. description renders the record for logging and names
 * rule, state and flag bits through bitNames.
 */
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipEdge.h"

#include "platform/runtime/format.h"

using Edge = DizEvozidizRelationshipEdge;

namespace {

// Turns an absent collection into the empty string, so a constructed edge holds a collection,
// possibly "", next to its key.
std::string orEmpty(std::optional<std::string_view> s) { return s ? std::string(*s) : std::string(); }

// "a, b, c" for the set bits, in bit order.
std::string bitNames(std::uint64_t bits, std::initializer_list<std::pair<std::uint64_t, const char*>> names) {
  std::string out;
  // Names come out in the order of the list passed in, not the order of the bits. A set bit with
  // no entry is dropped. Example: bits 0x05 against the state list give "DestinationFileURL,
  // HasDestinationRowid".
  for (const auto& [bit, name] : names)
    if (bits & bit) out.append(name).append(", ");
  // Trims the ", " after the last name. When no listed bit is set the string stays empty, so
  // description prints "rules()".
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

}  // namespace

DizEvozidizRelationshipEdgePtr Edge::edgeWithName(std::optional<std::string_view> name,
                                                  std::optional<std::string_view> destinationKey,
                                                  std::optional<std::string_view> destinationCollection,
                                                  std::uint16_t rules) {
  // A missing name or destination key yields null. An empty string passes, and a missing
  // collection becomes "".
  if (!name || !destinationKey) return nullptr;
  auto edge = platform::make<Edge>();
  // The name sits in a shared string, so copies made by copyEdge point at the same string rather
  // than holding their own.
  edge->name_ = std::make_shared<const std::string>(*name);
  edge->destinationKey_ = std::string(*destinationKey);
  edge->destinationCollection_ = orEmpty(destinationCollection);
  edge->nodeDeleteRules_ = rules;
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::edgeWithNameToFile(std::optional<std::string_view> name,
                                                        const std::filesystem::path& destinationFileURL,
                                                        std::uint16_t rules) {
  // An empty path counts as no file, so it fails just like a missing name.
  if (!name || destinationFileURL.empty()) return nullptr;
  auto edge = platform::make<Edge>();
  edge->name_ = std::make_shared<const std::string>(*name);
  edge->destinationFileURL_ = destinationFileURL;
  edge->nodeDeleteRules_ = rules;
  // State 0x0D: a file destination whose path is known. No destination key is set, so description
  // and destinationNodeForEdge treat the edge as a file edge.
  edge->state_ = DestinationFileURL | HasDestinationRowid | HasDestinationFileURL;
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::manualEdgeWithName(std::optional<std::string_view> name,
                                                        std::optional<std::string_view> sourceKey,
                                                        std::optional<std::string_view> sourceCollection,
                                                        std::optional<std::string_view> destinationKey,
                                                        std::optional<std::string_view> destinationCollection,
                                                        std::uint16_t rules) {
  // The source key is checked first. The name and the destination are then checked by
  // edgeWithName, and its null is passed on.
  if (!sourceKey) return nullptr;
  auto edge = edgeWithName(name, destinationKey, destinationCollection, rules);
  if (!edge) return nullptr;
  edge->sourceKey_ = std::string(*sourceKey);
  edge->sourceCollection_ = orEmpty(sourceCollection);
  edge->isManualEdge_ = true;
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::manualEdgeWithNameToFile(std::optional<std::string_view> name,
                                                              std::optional<std::string_view> sourceKey,
                                                              std::optional<std::string_view> sourceCollection,
                                                              const std::filesystem::path& destinationFileURL,
                                                              std::uint16_t rules) {
  // Same order as manualEdgeWithName: the source key is checked here, and the name and the path in
  // edgeWithNameToFile.
  if (!sourceKey) return nullptr;
  auto edge = edgeWithNameToFile(name, destinationFileURL, rules);
  if (!edge) return nullptr;
  edge->sourceKey_ = std::string(*sourceKey);
  edge->sourceCollection_ = orEmpty(sourceCollection);
  edge->isManualEdge_ = true;
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::edgeWithEdgeRowid(std::int64_t edgeRowid, std::string name,
                                                       std::int64_t sourceRowid, std::int64_t destinationRowid,
                                                       std::optional<platform::Bytes> destinationData,
                                                       std::int32_t rules, bool manual) {
  // No argument checks here: the values come from a table row. Keys stay unset. With destination
  // bytes only the raw data is kept, so HasDestinationFileURL stays clear until a path is set.
  auto edge = platform::make<Edge>();
  edge->name_ = std::make_shared<const std::string>(std::move(name));
  edge->edgeRowid_ = edgeRowid;
  edge->sourceRowid_ = sourceRowid;
  edge->destinationRowid_ = destinationRowid;
  // The cast keeps only the low 16 bits of rules. For example, 0x10020 becomes 0x20.
  edge->nodeDeleteRules_ = static_cast<std::uint16_t>(rules);
  edge->isManualEdge_ = manual;
  edge->state_ = HasSourceRowid | HasDestinationRowid | HasEdgeRowid;
  if (destinationData) {
    edge->destinationFileURLData_ = std::move(destinationData);
    edge->state_ |= DestinationFileURL;
  }
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::copyEdge() const {
  // Copies field by field. flags_ and action_ are not copied, so the copy starts with the
  // defaults.
  auto edge = platform::make<Edge>();
  edge->name_ = name_;
  edge->sourceKey_ = sourceKey_;
  edge->sourceCollection_ = sourceCollection_;
  edge->destinationKey_ = destinationKey_;
  edge->destinationCollection_ = destinationCollection_;
  edge->destinationFileURL_ = destinationFileURL_;
  edge->destinationFileURLData_ = destinationFileURLData_;
  edge->nodeDeleteRules_ = nodeDeleteRules_;
  edge->isManualEdge_ = isManualEdge_;
  edge->edgeRowid_ = edgeRowid_;
  edge->sourceRowid_ = sourceRowid_;
  edge->destinationRowid_ = destinationRowid_;
  edge->state_ = state_;
  return edge;
}

DizEvozidizRelationshipEdgePtr Edge::copyWithSource(std::string_view key, std::string_view collection,
                                                    std::int64_t rowid) const {
  // Binds a declared edge, which has no source, to its object's row. Any source already on this
  // edge is replaced in the copy. The rowid goes through setSourceRowid, so HasSourceRowid is set
  // as well.
  auto edge = copyEdge();
  edge->sourceKey_ = std::string(key);
  edge->sourceCollection_ = std::string(collection);
  edge->setSourceRowid(rowid);
  return edge;
}

// Unlike the rowid setters, setSource and setDestination touch no state bit. Passing nullopt
// clears the key.
void Edge::setSource(std::optional<std::string> key, std::optional<std::string> collection) {
  sourceKey_ = std::move(key);
  sourceCollection_ = std::move(collection);
}

void Edge::setDestination(std::optional<std::string> key, std::optional<std::string> collection) {
  destinationKey_ = std::move(key);
  destinationCollection_ = std::move(collection);
}

void Edge::setEdgeRowid(std::int64_t rowid) {
  edgeRowid_ = rowid;
  // hasState relies on the bit being set together with the value. A rowid stored without its bit
  // would read as unknown.
  state_ |= HasEdgeRowid;
}

void Edge::setSourceRowid(std::int64_t rowid) {
  sourceRowid_ = rowid;
  state_ |= HasSourceRowid;
}

void Edge::setDestinationRowid(std::int64_t rowid) {
  destinationRowid_ = rowid;
  state_ |= HasDestinationRowid;
}

std::string Edge::description() const {
  std::string out = platform::format("<DizEvozidizRelationshipEdge[%p]", static_cast<const void*>(this));
  out += " name(" + *name_ + ")";
  // A source key takes precedence over the source rowid. With neither, the source is left out of
  // the text.
  if (sourceKey_)
    out += " src(" + *sourceKey_ + ", " + sourceCollection_.value_or("") + ")";
  else if (state_ & HasSourceRowid)
    out += " srcRowid(" + std::to_string(sourceRowid_) + ")";
  // Destination precedence is key, then file, then rowid. A stored file edge (state 0x17) lacks
  // HasDestinationFileURL and prints dstFileURL(<not deserialized>).
  if (destinationKey_) {
    out += " dst(" + *destinationKey_ + ", " + destinationCollection_.value_or("") + ")";
  } else if (state_ & DestinationFileURL) {
    out += (state_ & HasDestinationFileURL) ? " dstFileURL(" + destinationFileURL_.string() + ")"
                                            : std::string(" dstFileURL(<not deserialized>)");
  } else if (state_ & HasDestinationRowid) {
    out += " dstRowid(" + std::to_string(destinationRowid_) + ")";
  }
  // Rules are always printed, as an empty rules() when zero. State and flags are printed only when
  // non-zero.
  out +=
      " rules(" +
      bitNames(nodeDeleteRules_, {{DizNotifyIfSourceDeleted, "NotifyIfSourceDeleted"},
                                  {DizNotifyIfDestinationDeleted, "NotifyIfDestinationDeleted"},
                                  {DizDeleteSourceIfDestinationDeleted, "DeleteSourceIfDestinationDeleted"},
                                  {DizDeleteDestinationIfSourceDeleted, "DeleteDestinationIfSourceDeleted"},
                                  {DizDeleteSourceIfAllDestinationsDeleted, "DeleteSourceIfAllDestinationsDeleted"},
                                  {DizDeleteDestinationIfAllSourcesDeleted, "DeleteDestinationIfAllSourcesDeleted"}}) +
      ")";
  if (state_)
    out += " state(" +
           bitNames(state_, {{DestinationFileURL, "DestinationFileURL"},
                             {HasSourceRowid, "HasSourceRowid"},
                             {HasDestinationRowid, "HasDestinationRowid"},
                             {HasDestinationFileURL, "HasDestinationFileURL"},
                             {HasEdgeRowid, "HasEdgeRowid"}}) +
           ")";
  if (flags_)
    out += " flags(" +
           bitNames(flags_, {{SourceDeleted, "SourceDeleted"},
                             {DestinationDeleted, "DestinationDeleted"},
                             {BadSource, "BadSource"},
                             {BadDestination, "BadDestination"},
                             {EdgeNotInDatabase, "EdgeNotInDatabase"}}) +
           ")";
  static const char* const kActions[] = {"none", "insert", "update", "delete"};
  // An action outside 0..3 prints as none instead of indexing past kActions.
  out += std::string(" action(") + (action_ >= 0 && action_ <= 3 ? kActions[action_] : "none") + ")";
  if (isManualEdge_) out += " manual";
  return out + ">";
}

const DizEvozidizRelationshipNode* DizRelationshipNodeOf(const platform::Value& object) {
  if (!object.isObject()) return nullptr;
  // Cross-casts the stored platform::Object to the node interface. A non-object value, or an
  // object that does not implement DizEvozidizRelationshipNode, gives null.
  return dynamic_cast<const DizEvozidizRelationshipNode*>(object.asObject().get());
}
