// The transaction's edge API: enumeration (stored edges merged with the pending changes), counting,
// the objects at an edge's ends, and manual edge edits.

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h"

using Edge = DizEvozidizRelationshipEdge;
using Transaction = DizEvozidizRelationshipTransaction;
using Statement = DizRelationshipStatement;

namespace {

// Turns a borrowed view into an owned string and keeps absent distinct from empty. normalized
// relies on that to tell a missing key from the key "".
std::optional<std::string> copyOf(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

}  // namespace

// ---- Nodes ----

platform::Value Transaction::sourceNodeForEdge(const EdgePtr& edge) {
  if (!edge) return {};
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // A record that holds only rowids gets its source key and collection looked up first.
  if (!edge->sourceKey()) lookupEdgeSourceCollectionKey(edge);
  // If that lookup finds no key, there is no object to return.
  if (!edge->sourceKey()) return {};
  // With a known source rowid, the rowid-taking objectForKey overload is used.
  if (edge->hasState(Edge::HasSourceRowid))
    return t.objectForKey(*edge->sourceKey(), edge->sourceCollection().value_or(""), edge->sourceRowid());
  return t.objectForKey(*edge->sourceKey(), edge->sourceCollection().value_or(""));
}

platform::Value Transaction::destinationNodeForEdge(const EdgePtr& edge) {
  // A file edge has no destination object, so it returns an empty value before any lookup.
  if (!edge || edge->isFileEdge()) return {};
  DizEvozidizReadTransaction& t = *databaseTransaction();
  if (!edge->destinationKey()) lookupEdgeDestinationCollectionKey(edge);
  if (!edge->destinationKey()) return {};
  if (edge->hasState(Edge::HasDestinationRowid))
    return t.objectForKey(*edge->destinationKey(), edge->destinationCollection().value_or(""),
                          edge->destinationRowid());
  return t.objectForKey(*edge->destinationKey(), edge->destinationCollection().value_or(""));
}

// ---- Enumeration ----

std::optional<Transaction::Criteria> Transaction::normalized(Criteria c) {
  const bool source = c.sourceKey.has_value();
  const bool destination = c.destinationKey.has_value();
  const bool file = !c.file.empty();
  // Narrows the requested variant to what the given values support. Example: SourceDestination
  // with only a source key becomes Source, and with neither key becomes Name. SourceFile with an
  // empty path and no source key becomes Name.
  switch (c.variant) {
    case Variant::SourceDestination:
      c.variant = !source ? (destination ? Variant::Destination : Variant::Name)
                          : (destination ? Variant::SourceDestination : Variant::Source);
      break;
    case Variant::SourceFile:
      c.variant = !source ? (file ? Variant::File : Variant::Name) : (file ? Variant::SourceFile : Variant::Source);
      break;
    case Variant::Source:
      if (!source) c.variant = Variant::Name;
      break;
    case Variant::Destination:
      if (!destination) c.variant = Variant::Name;
      break;
    case Variant::File:
      if (!file) c.variant = Variant::Name;
      break;
    case Variant::Name:
      break;
  }
  // Name needs a name. Without one the criteria are rejected, so enumerate reports nothing and the
  // counts return 0. A Source, Destination or File query with no name stays valid.
  if (c.variant == Variant::Name && !c.name) return std::nullopt;
  // Values the final variant does not use are dropped. A stray key then cannot change the rowid
  // lookups or the statement binding below.
  if (c.variant == Variant::Name || c.variant == Variant::Destination || c.variant == Variant::File)
    c.sourceKey.reset(), c.sourceCollection.reset();
  if (c.variant == Variant::Name || c.variant == Variant::Source || c.variant == Variant::File ||
      c.variant == Variant::SourceFile)
    c.destinationKey.reset(), c.destinationCollection.reset();
  if (c.variant != Variant::File && c.variant != Variant::SourceFile) c.file.clear();
  // A key without a collection gets "". Later code can then dereference the collection wherever
  // the key is present.
  if (c.sourceKey && !c.sourceCollection) c.sourceCollection = "";
  if (c.destinationKey && !c.destinationCollection) c.destinationCollection = "";
  return c;
}

void Transaction::enumerate(const Criteria& given, const EdgeBlock& block) {
  if (!block) return;
  const std::optional<Criteria> normal = normalized(given);
  if (!normal) return;
  const Criteria& c = *normal;
  DizEvozidizReadTransaction& t = *databaseTransaction();

  // Each given key is resolved to its row. A key with no row leaves its rowid unset, which later
  // rules out stored rows.
  std::optional<std::int64_t> sourceRowid, destinationRowid;
  std::int64_t rowid = 0;
  if (c.sourceKey && t.getRowid(&rowid, *c.sourceKey, *c.sourceCollection)) sourceRowid = rowid;
  if (c.destinationKey && t.getRowid(&rowid, *c.destinationKey, *c.destinationCollection)) destinationRowid = rowid;

  // These are this transaction's pending changes that match the criteria. An absent result counts
  // as none. Stored rows remove the changes they match, and whatever is left is reported at the
  // end.
  std::vector<EdgePtr> pendingEdges =
      findChangesMatching(Query{c.name, c.sourceKey, c.sourceCollection, sourceRowid, c.destinationKey,
                                c.destinationCollection, destinationRowid, c.file})
          .value_or(std::vector<EdgePtr>());

  // A stored row and a pending change count as the same edge when the manual mark, the name and
  // the ends the query does not fix all agree. For Source only the destinations are compared. With
  // both ends fixed (SourceDestination, SourceFile), name and mark are enough.
  auto matchTest = [&](const EdgePtr& stored, const EdgePtr& change) {
    if (stored->isManualEdge() != change->isManualEdge() || stored->name() != change->name()) return false;
    switch (c.variant) {
      case Variant::Name:
        return edgeMatchesSource(stored, change) && edgeMatchesDestination(stored, change);
      case Variant::Source:
        return edgeMatchesDestination(stored, change);
      case Variant::Destination:
      case Variant::File:
        return edgeMatchesSource(stored, change);
      default:
        return true;
    }
  };
  // Drops an edge whose end not fixed by the query was deleted in this transaction. With both ends
  // fixed, nothing is tested here.
  auto failsEndChecks = [&](const EdgePtr& edge) {
    switch (c.variant) {
      case Variant::Name:
        return isEdgeSourceDeleted(edge) || isEdgeDestinationDeleted(edge);
      case Variant::Source:
        return isEdgeDestinationDeleted(edge);
      case Variant::Destination:
      case Variant::File:
        return isEdgeSourceDeleted(edge);
      default:
        return false;
    }
  };

  bool stop = false;
  // Stored rows are read only when every given key resolved to a rowid. Example: a source key with
  // no row skips the statement and goes straight to the pending pass.
  const bool endsFound = (!c.sourceKey || sourceRowid) && (!c.destinationKey || destinationRowid);
  if (endsFound) {
    Statement which;
    RowColumns columns;
    const bool named = c.name.has_value();
    switch (c.variant) {
      case Variant::Name:
        // In columns the first three slots follow name, source and destination. A -1 marks a value
        // the statement binds rather than selects, and edgeFromRow takes that value from givenName
        // or the known rowids.
        which = Statement::EnumerateForName, columns = {-1, 1, 2, 3, 4};
        break;
      case Variant::Source:
        if (named)
          which = Statement::EnumerateForSrcName, columns = {-1, -1, 1, 2, 3};
        else
          which = Statement::EnumerateForSrc, columns = {1, -1, 2, 3, 4};
        break;
      case Variant::Destination:
        if (named)
          which = Statement::EnumerateForDstName, columns = {-1, 1, -1, 2, 3};
        else
          which = Statement::EnumerateForDst, columns = {1, 2, -1, 3, 4};
        break;
      case Variant::File:
        if (named)
          which = Statement::EnumerateDstFileURLWithName, columns = {-1, 1, 2, 3, 4};
        else
          which = Statement::EnumerateAllDstFileURL, columns = {1, 2, 3, 4, 5};
        break;
      case Variant::SourceDestination:
        if (named)
          which = Statement::EnumerateForSrcDstName, columns = {-1, -1, -1, 1, 2};
        else
          which = Statement::EnumerateForSrcDst, columns = {1, -1, -1, 2, 3};
        break;
      case Variant::SourceFile:
      default:
        if (named)
          which = Statement::EnumerateDstFileURLWithSrcName, columns = {-1, -1, 1, 2, 3};
        else
          which = Statement::EnumerateDstFileURLWithSrc, columns = {1, -1, 2, 3, 4};
        break;
    }
    // A block may enumerate again: a statement still stepping here is not handed out twice.
    if (auto s = relationshipConnection()->statement(which)) {
      // Parameters are bound in the order source rowid, destination rowid, name, skipping any that
      // are absent. Every statement's placeholders must follow this order.
      int index = 1;
      if (sourceRowid) s.bindInt64(index++, *sourceRowid);
      if (destinationRowid) s.bindInt64(index++, *destinationRowid);
      if (named) s.bindText(index++, *c.name);
      const std::string* givenName = named ? &*c.name : nullptr;
      DizStepResult result = s.step();
      for (; result.isRow(); result = s.step()) {
        EdgePtr edge = edgeFromRow(s, columns, givenName, sourceRowid, destinationRowid);
        // Rows carry rowids, not keys. When the query named an end, its key and collection are
        // copied in so the block sees them without a lookup.
        if (c.sourceKey && !edge->sourceKey()) edge->setSource(c.sourceKey, c.sourceCollection);
        if (c.destinationKey && !edge->destinationKey())
          edge->setDestination(c.destinationKey, c.destinationCollection);
        if (c.variant == Variant::File || c.variant == Variant::SourceFile) {
          // The file statements select only by name or source. The path is resolved for each row
          // and compared as the same file rather than as equal strings, and rows for other files
          // are skipped.
          lookupEdgeDestinationFileURL(edge);
          if (!DizRelationshipFileURLsNameSameFile(edge->destinationFileURL(), c.file)) continue;
        }
        EdgePtr matched;
        // The first matching pending change is taken out of the list so the pending pass below
        // does not report it again.
        for (auto it = pendingEdges.begin(); it != pendingEdges.end(); ++it) {
          if (!matchTest(edge, *it)) continue;
          matched = *it;
          pendingEdges.erase(it);
          break;
        }
        if (matched) {
          // Each record takes from the other what it lacks.
          auto share = [](const EdgePtr& from, const EdgePtr& to) {
            if (from->hasState(Edge::HasEdgeRowid) && !to->hasState(Edge::HasEdgeRowid))
              to->setEdgeRowid(from->edgeRowid());
            if (from->sourceKey() && !to->sourceKey()) to->setSource(from->sourceKey(), from->sourceCollection());
            if (from->hasState(Edge::HasSourceRowid) && !to->hasState(Edge::HasSourceRowid))
              to->setSourceRowid(from->sourceRowid());
            if (from->destinationKey() && !to->destinationKey())
              to->setDestination(from->destinationKey(), from->destinationCollection());
            // A file edge never takes a destination rowid from the other record.
            if (from->hasState(Edge::HasDestinationRowid) && !to->hasState(Edge::HasDestinationRowid) &&
                !to->isFileEdge())
              to->setDestinationRowid(from->destinationRowid());
          };
          // Sharing in both directions leaves both records holding every rowid and key either one
          // had.
          share(edge, matched);
          share(matched, edge);
        }
        // A stored manual edge with a pending delete is hidden.
        if (edge->isManualEdge() && matched && matched->action() == Edge::EdgeActionDelete) continue;
        // In a read-write transaction, a declared edge is skipped when its source row has pending
        // protocol changes and no pending change matched it. That object's new declared list
        // replaces its stored edges.
        if (!edge->isManualEdge() && !matched && t.isReadWriteTransaction() &&
            pending().protocolChanges.count(edge->sourceRowid()))
          continue;
        if (failsEndChecks(edge)) continue;
        // The block may set stop, which ends the whole enumeration, including the pending pass.
        block(edge, stop);
        if (stop) break;
      }
      if (!stop && result.isError())
        DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "enumerateEdges", result.code,
                          result.message.c_str());
    }
  }
  if (stop) return;
  // If a given key has no row and is recorded as deleted in this transaction, no pending edge is
  // reported for it either.
  if ((c.sourceKey && !sourceRowid && rowidNumberForDeletedKey(*c.sourceKey, *c.sourceCollection)) ||
      (c.destinationKey && !destinationRowid && rowidNumberForDeletedKey(*c.destinationKey, *c.destinationCollection)))
    return;
  // Pending changes that no stored row claimed are reported after the stored rows. Manual
  // deletions are skipped.
  for (const EdgePtr& edge : pendingEdges) {
    if (edge->isManualEdge() && edge->action() == Edge::EdgeActionDelete) continue;
    if (failsEndChecks(edge)) continue;
    block(edge, stop);
    if (stop) return;
  }
}

void Transaction::enumeratePublic(const Criteria& criteria, const EdgeBlock& block) {
  if (!block) return;
  enumerate(criteria, [&](const EdgePtr& edge, bool& stop) {
    // Fills in the keys and other public values the internal records may lack before the caller
    // sees the edge. countByEnumeration calls enumerate directly and skips this work.
    lookupEdgePublicProperties(edge);
    block(edge, stop);
  });
}

void Transaction::enumerateEdgesWithName(OptionalString name, const EdgeBlock& block) {
  // Each public overload starts from the widest variant its arguments allow and leaves the
  // narrowing to normalized.
  enumeratePublic(Criteria{Variant::Name, copyOf(name), {}, {}, {}, {}, {}}, block);
}

void Transaction::enumerateEdgesWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                         const EdgeBlock& block) {
  enumeratePublic(Criteria{Variant::Source, copyOf(name), copyOf(sourceKey), copyOf(sourceCollection), {}, {}, {}},
                  block);
}

void Transaction::enumerateEdgesWithNameToDestination(OptionalString name, OptionalString destinationKey,
                                                      OptionalString destinationCollection, const EdgeBlock& block) {
  enumeratePublic(
      Criteria{Variant::Destination, copyOf(name), {}, {}, copyOf(destinationKey), copyOf(destinationCollection), {}},
      block);
}

void Transaction::enumerateEdgesWithNameToFile(OptionalString name, const Path& destinationFileURL,
                                               const EdgeBlock& block) {
  enumeratePublic(Criteria{Variant::File, copyOf(name), {}, {}, {}, {}, destinationFileURL}, block);
}

void Transaction::enumerateEdgesWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                         OptionalString destinationKey, OptionalString destinationCollection,
                                         const EdgeBlock& block) {
  // A missing key narrows this. For example, no destination key makes it a Source enumeration.
  enumeratePublic(Criteria{Variant::SourceDestination,
                           copyOf(name),
                           copyOf(sourceKey),
                           copyOf(sourceCollection),
                           copyOf(destinationKey),
                           copyOf(destinationCollection),
                           {}},
                  block);
}

void Transaction::enumerateEdgesWithNameToFile(OptionalString name, OptionalString sourceKey,
                                               OptionalString sourceCollection, const Path& destinationFileURL,
                                               const EdgeBlock& block) {
  enumeratePublic(
      Criteria{
          Variant::SourceFile, copyOf(name), copyOf(sourceKey), copyOf(sourceCollection), {}, {}, destinationFileURL},
      block);
}

// ---- Counting ----

std::uint64_t Transaction::countByEnumeration(const Criteria& criteria) {
  // Counts exactly what enumerate would report, pending changes included.
  std::uint64_t count = 0;
  enumerate(criteria, [&](const EdgePtr&, bool&) { ++count; });
  return count;
}

namespace {

struct CountPlan {
  DizRelationshipStatement named, any;
};

}  // namespace

std::uint64_t Transaction::edgeCountWithName(OptionalString name) {
  return edgeCountWithName(name, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::uint64_t Transaction::edgeCountWithName(OptionalString name, OptionalString sourceKey,
                                             OptionalString sourceCollection) {
  return edgeCountWithName(name, sourceKey, sourceCollection, std::nullopt, std::nullopt);
}

std::uint64_t Transaction::edgeCountWithNameToDestination(OptionalString name, OptionalString destinationKey,
                                                          OptionalString destinationCollection) {
  return edgeCountWithName(name, std::nullopt, std::nullopt, destinationKey, destinationCollection);
}

std::uint64_t Transaction::edgeCountWithNameToFile(OptionalString name, const Path& destinationFileURL) {
  return edgeCountWithNameToFile(name, std::nullopt, std::nullopt, destinationFileURL);
}

std::uint64_t Transaction::edgeCountWithNameToFile(OptionalString name, OptionalString sourceKey,
                                                   OptionalString sourceCollection, const Path& destinationFileURL) {
  const Criteria criteria{Variant::SourceFile, copyOf(name), copyOf(sourceKey), copyOf(sourceCollection), {}, {},
                          destinationFileURL};
  const auto normal = normalized(criteria);
  if (!normal) return 0;
  // Counting by enumeration is used in a read-write transaction, so pending changes count. It is
  // also used for any file query, because paths are compared as files row by row.
  if (databaseTransaction()->isReadWriteTransaction() || normal->variant == Variant::File ||
      normal->variant == Variant::SourceFile)
    return countByEnumeration(*normal);
  // Only a read-only count that normalized to Name or Source gets here, and it goes through SQL.
  // Example: an empty path plus a source key normalizes to Source and uses CountForSrcName or
  // CountForSrc.
  return edgeCountWithName(name, sourceKey, sourceCollection, std::nullopt, std::nullopt);
}

std::uint64_t Transaction::edgeCountWithName(OptionalString name, OptionalString sourceKey,
                                             OptionalString sourceCollection, OptionalString destinationKey,
                                             OptionalString destinationCollection) {
  const Criteria criteria{Variant::SourceDestination,
                          copyOf(name),
                          copyOf(sourceKey),
                          copyOf(sourceCollection),
                          copyOf(destinationKey),
                          copyOf(destinationCollection),
                          {}};
  const auto normal = normalized(criteria);
  if (!normal) return 0;
  // A read-write transaction counts by enumeration so that pending changes are included.
  if (databaseTransaction()->isReadWriteTransaction()) return countByEnumeration(*normal);
  const Criteria& c = *normal;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  std::int64_t source = 0, destination = 0;
  // A given key with no row cannot have stored edges, so the count is 0.
  if (c.sourceKey && !t.getRowid(&source, *c.sourceKey, *c.sourceCollection)) return 0;
  if (c.destinationKey && !t.getRowid(&destination, *c.destinationKey, *c.destinationCollection)) return 0;
  const bool named = c.name.has_value();
  // Name is the default plan. A Name count always carries a name, so both entries can be
  // CountForName.
  CountPlan plan{Statement::CountForName, Statement::CountForName};
  switch (c.variant) {
    case Variant::Source:
      plan = {Statement::CountForSrcName, Statement::CountForSrc};
      break;
    case Variant::Destination:
      plan = {Statement::CountForDstName, Statement::CountForDst};
      break;
    case Variant::SourceDestination:
      plan = {Statement::CountForSrcDstName, Statement::CountForSrcDst};
      break;
    default:
      break;
  }
  // Binds in the same order as enumerate: source, destination, name.
  return countByStatement(named ? plan.named : plan.any, [&](DizEvozidizStatementHandle& s) {
    int index = 1;
    if (c.sourceKey) s.bindInt64(index++, source);
    if (c.destinationKey) s.bindInt64(index++, destination);
    if (named) s.bindText(index++, *c.name);
  });
}

// ---- Manual edits ----

void Transaction::addEdge(const EdgePtr& given) {
  // Outside a read-write transaction the call is ignored and nothing is logged.
  if (!given || !databaseTransaction()->isReadWriteTransaction()) return;
  if (!given->sourceKey()) {
    DIZ_REL_LOG_WARN("%@: %@ - Cannot add edge. You must pass a fully specified edge, including sourceKey/collection.",
                     "addEdge:");
    return;
  }
  // Works on a copy, so the caller's edge is left unchanged. The copy starts with no flags and no
  // action.
  EdgePtr edge = given->copyEdge();
  edge->setIsManualEdge(true);
  edge->setAction(Edge::EdgeActionInsert);
  auto& manual = pending().manualChanges;
  // A pending change for the same manual edge is replaced in place. If that change had a row, the
  // new edge updates it. If not, the new edge stays an insert marked EdgeNotInDatabase.
  if (auto it = manual.find(edge->name()); it != manual.end()) {
    for (EdgePtr& change : it->second) {
      if (!edgeMatchesManualEdge(change, edge)) continue;
      if (change->hasState(Edge::HasEdgeRowid)) {
        edge->setEdgeRowid(change->edgeRowid());
        edge->setAction(Edge::EdgeActionUpdate);
      } else {
        edge->addFlags(Edge::EdgeNotInDatabase);
      }
      change = edge;
      return;
    }
  }
  // The list for this name is created before the stored lookup, even when nothing ends up being
  // added.
  auto& list = manual[edge->name()];
  if (EdgePtr stored = findExistingManualEdgeMatching(edge)) {
    // A stored edge with the same rules needs nothing recorded. One with different rules becomes
    // an update of the stored row.
    if (stored->nodeDeleteRules() == edge->nodeDeleteRules()) return;
    edge->setEdgeRowid(stored->edgeRowid());
    edge->setAction(Edge::EdgeActionUpdate);
    list.push_back(std::move(edge));
    return;
  }
  // With no pending change and no stored edge, this is a plain insert.
  edge->addFlags(Edge::EdgeNotInDatabase);
  list.push_back(std::move(edge));
}

void Transaction::removeEdge(const EdgePtr& given, std::int64_t processing) {
  if (!given || !databaseTransaction()->isReadWriteTransaction()) return;
  if (!given->sourceKey()) {
    DIZ_REL_LOG_WARN(
        "%@: %@ - Cannot remove edge. You must pass a fully specified edge, including sourceKey/collection.",
        "removeEdge:withProcessing:");
    return;
  }
  EdgePtr edge = given->copyEdge();
  edge->setIsManualEdge(true);
  edge->setAction(Edge::EdgeActionDelete);
  // Processing values other than 1 and 2 add no flag.
  if (processing == DizEdgeProcessingSourceDeleted) edge->addFlags(Edge::SourceDeleted);
  if (processing == DizEdgeProcessingDestinationDeleted) edge->addFlags(Edge::DestinationDeleted);
  auto& manual = pending().manualChanges;
  if (auto it = manual.find(edge->name()); it != manual.end()) {
    for (EdgePtr& change : it->second) {
      if (!edgeMatchesManualEdge(change, edge)) continue;
      // The delete takes the rules and the rowid of the pending change it replaces, so commit
      // processes it with the rules the edge was to have.
      edge->setNodeDeleteRules(change->nodeDeleteRules());
      if (change->hasState(Edge::HasEdgeRowid)) edge->setEdgeRowid(change->edgeRowid());
      // A pending insert of an edge that has no row: nothing to delete in the table.
      if (!change->hasState(Edge::HasEdgeRowid)) edge->addFlags(Edge::EdgeNotInDatabase);
      change = edge;
      return;
    }
  }
  auto& list = manual[edge->name()];
  // With no pending change and no stored edge there is nothing to delete, and nothing is recorded.
  // Otherwise the stored rules and rowid are carried over.
  if (EdgePtr stored = findExistingManualEdgeMatching(edge)) {
    edge->setNodeDeleteRules(stored->nodeDeleteRules());
    edge->setEdgeRowid(stored->edgeRowid());
    list.push_back(std::move(edge));
  }
}

void Transaction::removeEdgeWithName(OptionalString name, OptionalString sourceKey, OptionalString sourceCollection,
                                     OptionalString destinationKey, OptionalString destinationCollection,
                                     std::int64_t processing) {
  // Rules 0 only fill the slot, since removeEdge takes the rules from the pending change or the
  // stored edge. A missing name, source key or destination key makes the constructor return null,
  // and the call does nothing.
  EdgePtr edge = Edge::manualEdgeWithName(name, sourceKey, sourceCollection, destinationKey, destinationCollection, 0);
  if (edge) removeEdge(edge, processing);
}
