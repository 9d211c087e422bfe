// The commit-time flush: the pending edge lists are classified (insert, update, delete, nothing),
// written to the edge table, and the delete rules of removed edges and removed rows applied.

#include <algorithm>
#include <limits>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h"

using Edge = DizEvozidizRelationshipEdge;
using Transaction = DizEvozidizRelationshipTransaction;
using Statement = DizRelationshipStatement;

// ---- Classification ----

void Transaction::preprocessProtocolEdgesForInsertedSource(std::vector<EdgePtr>& edges, std::int64_t rowid) {
  // The source's removed state is read once per call. A removed source forces delete and
  // EdgeNotInDatabase on every edge, because a source inserted in this transaction has no stored
  // edge rows, so processEdges never runs a delete statement for these edges. Insert is only ever
  // set while the source is present, and the destination checks below can only move an edge to
  // delete.
  const bool sourceRemoved = isDeletedRowid(rowid);
  for (const EdgePtr& edge : edges) {
    if (sourceRemoved) {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::SourceDeleted | Edge::EdgeNotInDatabase);
    }
    // File edges have no destination row to resolve, so they skip the lookup and are inserted
    // unless the source is gone.
    if (edge->isFileEdge()) {
      if (!sourceRemoved) edge->setAction(Edge::EdgeActionInsert);
      continue;
    }
    bool removed = false;
    // A failed lookup means the destination cannot be resolved at all and adds BadDestination. A
    // destination that resolves but is removed, whether the lookup reports it or its rowid is
    // among this transaction's removed rows, gets DestinationDeleted only. If the source is also
    // gone, both sides are flagged, and processEdges then applies no delete rule to the edge.
    if (!lookupEdgeDestinationRowid(edge, &removed)) {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::DestinationDeleted | Edge::BadDestination | Edge::EdgeNotInDatabase);
    } else if (removed || isDeletedRowid(edge->destinationRowid())) {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::DestinationDeleted | Edge::EdgeNotInDatabase);
    } else if (!sourceRemoved) {
      edge->setAction(Edge::EdgeActionInsert);
    }
  }
}

// Edges are partitioned in place: indexes [0, settled) hold edges already decided, and [settled,
// count) hold edges still waiting for a stored match. count is taken before the enumeration
// appends anything, so stored-only edges pushed past it are left alone by the final loop.
void Transaction::preprocessProtocolEdgesForUpdatedSource(std::vector<EdgePtr>& edges, std::int64_t rowid) {
  const bool sourceRemoved = isDeletedRowid(rowid);
  const std::size_t count = edges.size();
  std::size_t settled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const EdgePtr edge = edges[i];
    // Only non-file edges without a known destination rowid need the lookup.
    if (edge->isFileEdge() || edge->hasState(Edge::HasDestinationRowid)) continue;
    bool removed = false;
    if (lookupEdgeDestinationRowid(edge, &removed)) {
      // A destination that resolves but is removed is marked for deletion, but it is not moved
      // into the settled range, so it can still be matched to its stored row below.
      if (removed) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::DestinationDeleted);
      }
    } else {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::DestinationDeleted | Edge::BadDestination | Edge::EdgeNotInDatabase);
      // An unresolvable destination is settled at once by swapping it to the front. No stored edge
      // can match it, and EdgeNotInDatabase keeps processEdges from issuing a delete statement for
      // it.
      std::swap(edges[i], edges[settled++]);
    }
  }
  // Each stored edge from this source is compared with the unsettled declared edges by name and
  // destination. The first match takes the stored edge rowid and is swapped into the settled
  // range, and the return ends the scan. So one stored row pairs with at most one declared edge,
  // and no declared edge is paired twice.
  enumerateExistingEdgesWithSource(rowid, [&](const EdgePtr& stored) {
    // Manual edges share the table but are not in the declared list, so they are neither matched
    // nor treated as dropped here.
    if (stored->isManualEdge()) return;
    for (std::size_t i = settled; i < count; ++i) {
      const EdgePtr& edge = edges[i];
      if (edge->name() != stored->name() || !edgeMatchesDestination(edge, stored)) continue;
      edge->setEdgeRowid(stored->edgeRowid());
      if (!edge->isFileEdge()) edge->setDestinationRowid(stored->destinationRowid());
      // Only a change in delete rules needs a write. If the stored and declared rules are equal,
      // the action becomes None and no statement runs. If they differ, the action becomes Update,
      // and updateEdge rewrites only the rules for this edge rowid.
      edge->setAction(edge->nodeDeleteRules() == stored->nodeDeleteRules() ? Edge::EdgeActionNone
                                                                           : Edge::EdgeActionUpdate);
      // These overrides leave EdgeNotInDatabase unset, because a stored row exists, so
      // processEdges deletes that row and applies the edge's rules.
      if (sourceRemoved) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::SourceDeleted);
      }
      if (!edge->isFileEdge() && isDeletedRowid(edge->destinationRowid())) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::DestinationDeleted);
      }
      std::swap(edges[i], edges[settled++]);
      return;
    }
    // No longer declared: handled as if its source were removed, so its destination-side rules act.
    EdgePtr gone = stored->copyEdge();
    // The flagged copy is appended in place of the enumerated edge itself. Since it sits past
    // count, only processEdges acts on it, deleting its row and running the source-removed rules.
    gone->setAction(Edge::EdgeActionDelete);
    gone->addFlags(Edge::SourceDeleted);
    if (!gone->isFileEdge() && isDeletedRowid(gone->destinationRowid())) gone->addFlags(Edge::DestinationDeleted);
    edges.push_back(std::move(gone));
  });
  // Declared edges left unmatched are new and are inserted. A removed source, or a known
  // destination rowid that is being removed, turns the insert into a delete, with
  // EdgeNotInDatabase so that no statement runs.
  for (std::size_t i = settled; i < count; ++i) {
    const EdgePtr& edge = edges[i];
    edge->setAction(Edge::EdgeActionInsert);
    if (sourceRemoved) {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::SourceDeleted | Edge::EdgeNotInDatabase);
    }
    if (!edge->isFileEdge() && edge->hasState(Edge::HasDestinationRowid) && isDeletedRowid(edge->destinationRowid())) {
      edge->setAction(Edge::EdgeActionDelete);
      edge->addFlags(Edge::DestinationDeleted | Edge::EdgeNotInDatabase);
    }
  }
}

// Each side is resolved independently: a known rowid is checked against removed rows, otherwise
// the key is looked up. This pass only ever sets delete; any other action is left as it arrived.
// Unlike declared edges, these never get EdgeNotInDatabase here, so processEdges deletes their
// row.
void Transaction::preprocessManualEdges(std::vector<EdgePtr>& edges) {
  for (const EdgePtr& edge : edges) {
    if (edge->hasState(Edge::HasSourceRowid)) {
      if (isDeletedRowid(edge->sourceRowid())) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::SourceDeleted);
      }
    } else {
      bool removed = false;
      if (!lookupEdgeSourceRowid(edge, &removed)) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::SourceDeleted | Edge::BadSource);
      } else if (removed) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::SourceDeleted);
      }
    }
    // A file edge's destination is a file URL, not a row, so there is no destination check.
    if (edge->isFileEdge()) continue;
    if (edge->hasState(Edge::HasDestinationRowid)) {
      if (isDeletedRowid(edge->destinationRowid())) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::DestinationDeleted);
      }
    } else {
      bool removed = false;
      if (!lookupEdgeDestinationRowid(edge, &removed)) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::DestinationDeleted | Edge::BadDestination);
      } else if (removed) {
        edge->setAction(Edge::EdgeActionDelete);
        edge->addFlags(Edge::DestinationDeleted);
      }
    }
  }
}

// ---- Flush ----

bool Transaction::flushPendingChangesToMainDatabaseTable() {
  // The return is true whether or not any edge work was pending.
  if (pending().hasEdgeWork()) flush();
  return true;
}

void Transaction::flush() {
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  // Without a read-write transaction, nothing happens, and all pending work and state stay as they
  // were.
  if (!rw) return;
  isFlushing_ = true;
  auto& p = pending();
  std::vector<EdgePtr> deferred;

  // Rows removed and then given to a new row: their stored edges are settled before the new row's
  // are written, so that the new row neither inherits nor loses edges.
  while (!p.reusedInfo.empty()) {
    // Each entry is removed before it is processed, so the loop ends once the map is empty,
    // including any entries added while processing.
    auto node = p.reusedInfo.extract(p.reusedInfo.begin());
    processRemovedRow(node.key(), node.mapped());
  }

  // The changes are moved into a local so the loop walks a fixed set, and clearing leaves the
  // member empty for anything queued during processing.
  auto protocolChanges = std::move(p.protocolChanges);
  p.protocolChanges.clear();
  for (auto& [rowid, edges] : protocolChanges) {
    // Rowids inserted in this transaction have no stored edges, so the pass that reads stored
    // edges is skipped for them.
    if (p.inserted.count(rowid))
      preprocessProtocolEdgesForInsertedSource(edges, rowid);
    else
      preprocessProtocolEdgesForUpdatedSource(edges, rowid);
    processEdges(edges, deferred);
  }
  auto manualChanges = std::move(p.manualChanges);
  p.manualChanges.clear();
  for (auto& [name, edges] : manualChanges) {
    preprocessManualEdges(edges);
    processEdges(edges, deferred);
  }

  // Only watches recorded during this flush take part in the re-decision loop below.
  watches_.clear();
  // All-sources and all-destinations rules are decided only after every pending edge has been
  // written or deleted, so the counts see the final table. A zero count removes the row or queues
  // the file. Any other count keeps it and records a watch, so it is decided again after removed
  // rows are processed.
  for (const EdgePtr& edge : deferred) {
    const std::uint16_t rules = edge->nodeDeleteRules();
    if (edge->isFileEdge()) {
      // For file edges, only the all-sources rule is deferred, and it needs a destination URL that
      // resolves.
      if ((rules & DizDeleteDestinationIfAllSourcesDeleted) && lookupEdgeDestinationFileURL(edge)) {
        if (edgeCountWithDestinationFileURL(edge->destinationFileURL(), edge->name(), edge->sourceRowid()) == 0)
          p.filesToDelete.insert(edge->destinationFileURL());
        else
          watch(edge, true);
      }
    } else if (rules & DizDeleteDestinationIfAllSourcesDeleted) {
      // A destination already being removed needs nothing more, and this avoids a second removal.
      if (!isDeletedRowid(edge->destinationRowid())) {
        if (edgeCountWithDestination(edge->destinationRowid(), edge->name(), edge->sourceRowid()) == 0)
          removeDestinationRow(edge);
        else
          watch(edge, true);
      }
    } else if (rules & DizDeleteSourceIfAllDestinationsDeleted) {
      if (!isDeletedRowid(edge->sourceRowid())) {
        if (edgeCountWithSource(edge->sourceRowid(), edge->name(), edge->destinationRowid()) == 0)
          removeSourceRow(edge);
        else
          watch(edge, false);
      }
    }
  }

  // Removed rows, those the rules remove included (the remove hook appends them). An all-sources
  // or all-destinations rule that another edge held back is decided again once the walk is done:
  // that edge may have gone with a row removed later in the walk.
  std::size_t i = 0;
  // i is not reset between passes, so each pass handles only rowids appended since the last one.
  // The loop repeats only while decideWatches removed another row, so each extra pass has new rows
  // to process.
  do {
    for (; i < p.deletedOrder.size(); ++i) {
      const std::int64_t rowid = p.deletedOrder[i];
      auto it = p.deletedInfo.find(rowid);
      if (it == p.deletedInfo.end()) continue;  // a reused rowid, settled above
      // The collection key is copied out before processing, which can add rows to deletedInfo.
      const DizCollectionKeyPtr ck = it->second;
      processRemovedRow(rowid, ck);
    }
  } while (decideWatches());
  watches_.clear();

  // Only the per-flush row state is cleared. The edge records (insertedEdges, modifiedEdges,
  // deletedEdges) and filesToDelete are kept.
  p.inserted.clear();
  p.deletedInfo.clear();
  p.deletedOrder.clear();
  isFlushing_ = false;
}

// The return value reports whether any row was removed during this pass, detected by growth of
// deletedOrder, which the remove hook appends to. Watches that are still held back are kept for
// the next pass. Watches whose row was already removed are dropped.
bool Transaction::decideWatches() {
  auto& p = pending();
  const std::size_t removedBefore = p.deletedOrder.size();
  std::vector<Watch> still;
  for (const Watch& w : watches_) {
    const EdgePtr& edge = w.edge;
    if (w.destinationSide && edge->isFileEdge()) {
      // The third argument here is 0, whereas the first decision passed the removed row's rowid.
      if (edgeCountWithDestinationFileURL(edge->destinationFileURL(), edge->name(), 0) == 0)
        p.filesToDelete.insert(edge->destinationFileURL());
      else
        still.push_back(w);
    } else if (w.destinationSide) {
      if (isDeletedRowid(edge->destinationRowid())) continue;
      if (edgeCountWithDestination(edge->destinationRowid(), edge->name(), 0) == 0)
        removeDestinationRow(edge);
      else
        still.push_back(w);
    } else {
      if (isDeletedRowid(edge->sourceRowid())) continue;
      if (edgeCountWithSource(edge->sourceRowid(), edge->name(), 0) == 0)
        removeSourceRow(edge);
      else
        still.push_back(w);
    }
  }
  watches_ = std::move(still);
  return p.deletedOrder.size() != removedBefore;
}

void Transaction::processRemovedRow(std::int64_t rowid, const DizCollectionKeyPtr& ck) {
  // Rules are applied from both sides while the edge rows still exist, since enumeration reads
  // them from the table. Only then are the rows deleted.
  enumerateExistingEdgesWithSource(rowid, [&](const EdgePtr& edge) { applySourceRemovedRules(edge, rowid, ck); });
  enumerateExistingEdgesWithDestination(rowid,
                                        [&](const EdgePtr& edge) { applyDestinationRemovedRules(edge, rowid, ck); });
  deleteEdgesWithSourceOrDestination(rowid);
}

void Transaction::processEdges(std::vector<EdgePtr>& edges, std::vector<EdgePtr>& deferred) {
  for (const EdgePtr& edge : edges) {
    // Insert and update write their row and move on. Delete falls through to the rules below, and
    // None or any other action is skipped.
    switch (edge->action()) {
      case Edge::EdgeActionInsert:
        insertEdge(edge);
        continue;
      case Edge::EdgeActionUpdate:
        updateEdge(edge);
        continue;
      case Edge::EdgeActionDelete:
        break;
      default:
        continue;
    }
    const std::uint16_t rules = edge->nodeDeleteRules();
    // When both sides are flagged, neither branch below applies, so no delete or notify rule
    // fires. Only the edge row itself is deleted.
    const bool sourceGone = edge->hasFlag(Edge::SourceDeleted | Edge::BadSource);
    const bool destinationGone = edge->hasFlag(Edge::DestinationDeleted | Edge::BadDestination);
    bool defer = false;
    if (edge->isFileEdge()) {
      // This fills destinationFileURL before the rules read it. Its result is not checked; the
      // empty-URL test below guards the direct delete.
      lookupEdgeDestinationFileURL(edge);
      if (sourceGone) {
        if (rules & DizDeleteDestinationIfAllSourcesDeleted)
          defer = true;
        else if ((rules & DizDeleteDestinationIfSourceDeleted) && !edge->destinationFileURL().empty())
          pending().filesToDelete.insert(edge->destinationFileURL());
      }
    } else if (sourceGone && !destinationGone) {
      if (rules & DizDeleteDestinationIfAllSourcesDeleted)
        defer = true;
      else if (rules & DizDeleteDestinationIfSourceDeleted)
        removeDestinationRow(edge);
      else if (rules & DizNotifyIfSourceDeleted)
        notifyNode(edge, true, 1);
    } else if (destinationGone && !sourceGone) {
      if (rules & DizDeleteSourceIfAllDestinationsDeleted)
        defer = true;
      else if (rules & DizDeleteSourceIfDestinationDeleted)
        removeSourceRow(edge);
      else if (rules & DizNotifyIfDestinationDeleted)
        notifyNode(edge, false, 2);
    }
    // Edges flagged EdgeNotInDatabase never had a row, so no delete statement is run for them.
    // Deferred edges are deleted first, so the counts in flush no longer include them.
    if (!edge->hasFlag(Edge::EdgeNotInDatabase)) deleteEdge(edge);
    if (defer) deferred.push_back(edge);
  }
}

void Transaction::applySourceRemovedRules(const EdgePtr& edge, std::int64_t rowid, const DizCollectionKeyPtr& ck) {
  const std::uint16_t rules = edge->nodeDeleteRules();
  // When the edge lacks the removed source's key and collection, ck supplies them.
  if (!edge->sourceKey()) edge->setSource(ck->key(), ck->collection());
  if (edge->isFileEdge()) {
    if (rules & DizDeleteDestinationIfAllSourcesDeleted) {
      if (lookupEdgeDestinationFileURL(edge)) {
        if (edgeCountWithDestinationFileURL(edge->destinationFileURL(), edge->name(), rowid) == 0)
          pending().filesToDelete.insert(edge->destinationFileURL());
        else
          watch(edge, true);
      }
    } else if (rules & DizDeleteDestinationIfSourceDeleted) {
      if (lookupEdgeDestinationFileURL(edge)) pending().filesToDelete.insert(edge->destinationFileURL());
    }
    return;
  }
  // A destination already removed in this transaction needs no rule.
  if (isDeletedRowid(edge->destinationRowid())) return;
  if (rules & DizDeleteDestinationIfAllSourcesDeleted) {
    if (edgeCountWithDestination(edge->destinationRowid(), edge->name(), rowid) == 0)
      removeDestinationRow(edge);
    else
      watch(edge, true);
  } else if (rules & DizDeleteDestinationIfSourceDeleted) {
    removeDestinationRow(edge);
  } else if (rules & DizNotifyIfSourceDeleted) {
    notifyNode(edge, true, 1);
  }
}

void Transaction::applyDestinationRemovedRules(const EdgePtr& edge, std::int64_t rowid, const DizCollectionKeyPtr& ck) {
  if (edge->isFileEdge()) return;
  // A source already removed needs no rule, and file edges have no destination row to lose.
  if (isDeletedRowid(edge->sourceRowid())) return;
  if (!edge->destinationKey()) edge->setDestination(ck->key(), ck->collection());
  const std::uint16_t rules = edge->nodeDeleteRules();
  if (rules & DizDeleteSourceIfAllDestinationsDeleted) {
    if (edgeCountWithSource(edge->sourceRowid(), edge->name(), rowid) == 0)
      removeSourceRow(edge);
    else
      watch(edge, false);
  } else if (rules & DizDeleteSourceIfDestinationDeleted) {
    removeSourceRow(edge);
  } else if (rules & DizNotifyIfDestinationDeleted) {
    notifyNode(edge, false, 2);
  }
}

void Transaction::removeSourceRow(const EdgePtr& edge) {
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  // Each guard returns without action: an unresolvable rowid or key, a row already removed in this
  // transaction, or a rowid the store does not hold. A missing collection is passed as an empty
  // string.
  if (!lookupEdgeSourceRowid(edge, nullptr)) return;
  if (!edge->sourceKey() && !lookupEdgeSourceCollectionKey(edge)) return;
  if (isDeletedRowid(edge->sourceRowid()) || !rw->hasRowid(edge->sourceRowid())) return;
  rw->removeObjectForKey(*edge->sourceKey(), edge->sourceCollection().value_or(""), edge->sourceRowid());
}

void Transaction::removeDestinationRow(const EdgePtr& edge) {
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  if (edge->isFileEdge() || !lookupEdgeDestinationRowid(edge, nullptr)) return;
  if (!edge->destinationKey() && !lookupEdgeDestinationCollectionKey(edge)) return;
  if (isDeletedRowid(edge->destinationRowid()) || !rw->hasRowid(edge->destinationRowid())) return;
  rw->removeObjectForKey(*edge->destinationKey(), edge->destinationCollection().value_or(""), edge->destinationRowid());
}

void Transaction::notifyNode(const EdgePtr& edge, bool destination, int reason) {
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  // A destination of true notifies the destination node about a lost source, and passes reason 1
  // from applySourceRemovedRules. A destination of false notifies the source node and passes
  // reason 2.
  const bool found = destination ? (lookupEdgeDestinationRowid(edge, nullptr) &&
                                    (edge->destinationKey() || lookupEdgeDestinationCollectionKey(edge)))
                                 : (lookupEdgeSourceRowid(edge, nullptr) &&
                                    (edge->sourceKey() || lookupEdgeSourceCollectionKey(edge)));
  if (!found) return;
  const std::string& key = destination ? *edge->destinationKey() : *edge->sourceKey();
  const std::string collection =
      destination ? edge->destinationCollection().value_or("") : edge->sourceCollection().value_or("");
  const std::int64_t rowid = destination ? edge->destinationRowid() : edge->sourceRowid();
  if (isDeletedRowid(rowid)) return;
  const platform::Value object = rw->objectForKey(key, collection, rowid);
  const DizEvozidizRelationshipNode* node = DizRelationshipNodeOf(object);
  if (!node) return;
  platform::Value replacement = node->dizEvozidizRelationshipEdgeDeleted(edge, reason);
  // A nil reply leaves the stored object unchanged; any other value replaces it under the same
  // key, collection and rowid.
  if (!replacement.isNil()) rw->replaceObject(replacement, key, collection, rowid, nullptr);
}

// ---- Edge rows ----

void Transaction::insertEdge(const EdgePtr& edge) {
  auto s = relationshipConnection()->statement(Statement::InsertEdge);
  // A statement that cannot be obtained is recorded through noteFailure, and the edge keeps its
  // action and flags.
  if (!s) return noteFailure("insertEdgeStatement");
  s.bindText(1, edge->name());
  s.bindInt64(2, edge->sourceRowid());
  std::optional<platform::Bytes> data;
  // Column 3 holds the serialized file URL, the previously stored URL data, or NULL for file
  // edges, and the destination rowid for row edges.
  if (edge->isFileEdge()) {
    if (!edge->destinationFileURL().empty())
      data = relationship().internalOptions().fileURLSerializer()(*edge);
    else
      data = edge->destinationFileURLData();
    if (data)
      s.bindBlob(3, *data);
    else
      s.bindNull(3);
  } else {
    s.bindInt64(3, edge->destinationRowid());
  }
  s.bindInt64(4, edge->nodeDeleteRules());
  s.bindInt64(5, edge->isManualEdge() ? 1 : 0);
  const DizStepResult result = s.run();
  if (result.isDone()) {
    // After a successful step, the new rowid is read from the connection. The edge is marked clean
    // (action None, flags 0), cached under that rowid and recorded in insertedEdges.
    const std::int64_t rowid = sqlite3_last_insert_rowid(db());
    edge->setEdgeRowid(rowid);
    edge->setAction(Edge::EdgeActionNone);
    edge->setFlags(0);
    relationshipConnection()->edgeCache().setObject(edge, rowid);
    pending().insertedEdges.insert(rowid);
  } else {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "insertEdge:", result.code, result.message.c_str());
    noteFailure("insertEdge");
  }
}

void Transaction::updateEdge(const EdgePtr& edge) {
  auto s = relationshipConnection()->statement(Statement::UpdateEdge);
  if (!s) return noteFailure("updateEdgeStatement");
  s.bindInt64(1, edge->nodeDeleteRules());
  s.bindInt64(2, edge->edgeRowid());
  const DizStepResult result = s.run();
  if (result.isDone()) {
    edge->setAction(Edge::EdgeActionNone);
    edge->setFlags(0);
    relationshipConnection()->edgeCache().setObject(edge, edge->edgeRowid());
    // A copy is recorded, so later changes to the edge do not alter the record. The rowid is also
    // dropped from deletedEdges, since it is live again.
    pending().modifiedEdges[edge->edgeRowid()] = edge->copyEdge();
    pending().deletedEdges.erase(edge->edgeRowid());
  } else {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "updateEdge:", result.code, result.message.c_str());
    noteFailure("updateEdge");
  }
}

void Transaction::deleteEdge(const EdgePtr& edge) {
  auto s = relationshipConnection()->statement(Statement::DeleteEdge);
  if (!s) return noteFailure("deleteEdgeStatement");
  s.bindInt64(1, edge->edgeRowid());
  const DizStepResult result = s.run();
  if (result.isDone()) {
    // This mirrors updateEdge: the edge leaves the cache and modifiedEdges and is recorded in
    // deletedEdges.
    relationshipConnection()->edgeCache().removeObjectForKey(edge->edgeRowid());
    pending().modifiedEdges.erase(edge->edgeRowid());
    pending().deletedEdges.insert(edge->edgeRowid());
  } else {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement (B): %d %s", "deleteEdge:", result.code,
                      result.message.c_str());
    noteFailure("deleteEdge");
  }
}

void Transaction::deleteEdgesWithSourceOrDestination(std::int64_t rowid) {
  auto& p = pending();
  // Both placeholders take the same rowid, so edges match with the row as either source or
  // destination. This first statement only records the matching edge rowids. If it cannot be
  // obtained, the delete below still runs, but nothing is recorded.
  if (auto s = relationshipConnection()->statement(Statement::FindEdgesWithNode)) {
    s.bindInt64(1, rowid);
    s.bindInt64(2, rowid);
    DizStepResult result = s.step();
    for (; result.isRow(); result = s.step()) {
      const std::int64_t edgeRowid = s.columnInt64(0);
      p.deletedEdges.insert(edgeRowid);
      p.modifiedEdges.erase(edgeRowid);
      // The table may give the rowid to a new edge later: no record of this one may answer for it.
      relationshipConnection()->edgeCache().removeObjectForKey(edgeRowid);
    }
    if (result.isError())
      DIZ_REL_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "deleteEdgesWithSourceOrDestination:", result.code,
                        result.message.c_str());
  }
  auto s = relationshipConnection()->statement(Statement::DeleteEdgesWithNode);
  if (!s) return noteFailure("deleteEdgesWithNodeStatement");
  s.bindInt64(1, rowid);
  s.bindInt64(2, rowid);
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "deleteEdgesWithSourceOrDestination:", result.code,
                      result.message.c_str());
    noteFailure("deleteEdgesWithSourceOrDestination");
  }
}

// Queued protocol changes are dropped before the table delete, so a later flush writes none of
// them.
void Transaction::removeAllProtocolEdges() {
  pending().protocolChanges.clear();
  auto s = relationshipConnection()->statement(Statement::RemoveAllProtocol);
  if (!s) return noteFailure("removeAllProtocolStatement");
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "removeAllProtocolEdges", result.code,
                      result.message.c_str());
    noteFailure("removeAllProtocolEdges");
  }
  // Records of the deleted rows must not answer for rowids the table hands out again, here or in
  // the other connections' caches.
  relationshipConnection()->edgeCache().removeAllObjects();
  // The reset flag is set even when the delete statement fails.
  pending().reset = true;
}

void Transaction::removeAllEdges() {
  auto& p = pending();
  // Every row is gone: a file goes with its edge when the edge says so (0x08, or 0x20 now that no
  // source is left), never otherwise.
  if (auto s = relationshipConnection()->statement(Statement::EnumerateAllDstFileURL)) {
    std::vector<EdgePtr> edges;
    // Only edges whose rules would remove their destination have their file queued. Each file URL
    // is queued only when it resolves.
    readEdges(s, RowColumns{1, 2, 3, 4, 5}, nullptr, std::nullopt, std::nullopt, "removeAllEdges", edges);
    for (const EdgePtr& edge : edges) {
      const std::uint16_t rules = edge->nodeDeleteRules();
      if (!(rules & (DizDeleteDestinationIfSourceDeleted | DizDeleteDestinationIfAllSourcesDeleted))) continue;
      if (lookupEdgeDestinationFileURL(edge)) p.filesToDelete.insert(edge->destinationFileURL());
    }
  }
  auto s = relationshipConnection()->statement(Statement::RemoveAll);
  if (!s) return noteFailure("removeAllStatement");
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "removeAllEdges", result.code,
                      result.message.c_str());
    noteFailure("removeAllEdges");
  }
  // Every pending list refers to edges that no longer exist, so all of them are cleared.
  // filesToDelete is kept, so the files queued above are still removed.
  relationshipConnection()->edgeCache().removeAllObjects();
  p.protocolChanges.clear();
  p.manualChanges.clear();
  p.inserted.clear();
  p.deletedOrder.clear();
  p.deletedInfo.clear();
  p.reusedInfo.clear();
  p.modifiedEdges.clear();
  p.deletedEdges.clear();
  p.insertedEdges.clear();
  p.reset = true;
}
