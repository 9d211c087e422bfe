// The transaction's lookups: the missing halves of an edge's ends, matching of edges, the pending
// changes that match a query, and the stored-edge queries of the flush and the edge API.

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h"

using Edge = DizEvozidizRelationshipEdge;
using Transaction = DizEvozidizRelationshipTransaction;
using Statement = DizRelationshipStatement;

// ---- Node lookups ----

bool Transaction::lookupEdgeSourceCollectionKey(const EdgePtr& edge) {
  // Fills the source key and collection from the source rowid, trying live rows first and then
  // rows removed earlier in this transaction (deletedInfo), so an edge whose source was just
  // removed can still be named. It returns false only when neither source knows the rowid, and the
  // edge is then left unchanged.
  if (edge->sourceKey()) return true;
  DizCollectionKeyPtr ck = databaseTransaction()->collectionKeyForRowid(edge->sourceRowid());
  if (!ck) {
    auto it = pending().deletedInfo.find(edge->sourceRowid());
    if (it != pending().deletedInfo.end()) ck = it->second;
  }
  if (!ck) return false;
  edge->setSource(ck->key(), ck->collection());
  return true;
}

bool Transaction::lookupEdgeDestinationCollectionKey(const EdgePtr& edge) {
  if (edge->destinationKey()) return true;
  // A file edge has no destination row, so there is no key to find and the result is false.
  if (edge->isFileEdge()) return false;
  DizCollectionKeyPtr ck = databaseTransaction()->collectionKeyForRowid(edge->destinationRowid());
  if (!ck) {
    auto it = pending().deletedInfo.find(edge->destinationRowid());
    if (it != pending().deletedInfo.end()) ck = it->second;
  }
  if (!ck) return false;
  edge->setDestination(ck->key(), ck->collection());
  return true;
}

// Resolves the source rowid and reports through isDeleted, when it is non-null, whether that rowid
// belongs to a row removed in this transaction. An edge that already has a rowid only gets its
// deleted status checked.
bool Transaction::lookupEdgeSourceRowid(const EdgePtr& edge, bool* isDeleted) {
  if (edge->hasState(Edge::HasSourceRowid)) {
    if (isDeleted) *isDeleted = isDeletedRowid(edge->sourceRowid());
    return true;
  }
  std::int64_t rowid = 0;
  // A live row is tried first. A missing collection counts as the empty collection, as in every
  // comparison in this file.
  if (edge->sourceKey() &&
      databaseTransaction()->getRowid(&rowid, *edge->sourceKey(), edge->sourceCollection().value_or(""))) {
    edge->setSourceRowid(rowid);
    if (isDeleted) *isDeleted = false;
    return true;
  }
  // Failing that, the key may name a row removed in this transaction. Its old rowid is still
  // recorded in deletedInfo, and the edge is reported as deleted.
  if (edge->sourceKey()) {
    if (auto deleted = rowidNumberForDeletedKey(*edge->sourceKey(), edge->sourceCollection().value_or(""))) {
      edge->setSourceRowid(*deleted);
      if (isDeleted) *isDeleted = true;
      return true;
    }
  }
  // Nothing was found, so isDeleted is cleared and callers never read a stale value.
  if (isDeleted) *isDeleted = false;
  return false;
}

bool Transaction::lookupEdgeDestinationRowid(const EdgePtr& edge, bool* isDeleted) {
  // A file edge has no destination row. It reports success and "not deleted", so callers that
  // treat true as resolved move on.
  if (edge->isFileEdge()) {
    if (isDeleted) *isDeleted = false;
    return true;
  }
  if (edge->hasState(Edge::HasDestinationRowid)) {
    if (isDeleted) *isDeleted = isDeletedRowid(edge->destinationRowid());
    return true;
  }
  std::int64_t rowid = 0;
  if (edge->destinationKey() &&
      databaseTransaction()->getRowid(&rowid, *edge->destinationKey(), edge->destinationCollection().value_or(""))) {
    edge->setDestinationRowid(rowid);
    if (isDeleted) *isDeleted = false;
    return true;
  }
  if (edge->destinationKey()) {
    if (auto deleted = rowidNumberForDeletedKey(*edge->destinationKey(), edge->destinationCollection().value_or(""))) {
      edge->setDestinationRowid(*deleted);
      if (isDeleted) *isDeleted = true;
      return true;
    }
  }
  if (isDeleted) *isDeleted = false;
  return false;
}

// Linear scan of deletedInfo. If several removed rowids carried the same key and collection, the
// first one met in iteration order is returned.
std::optional<std::int64_t> Transaction::rowidNumberForDeletedKey(std::string_view key, std::string_view collection) {
  for (const auto& [rowid, ck] : pending().deletedInfo)
    if (ck->key() == key && ck->collection() == collection) return rowid;
  return std::nullopt;
}

bool Transaction::lookupEdgeDestinationFileURL(const EdgePtr& edge) {
  // Decodes the stored destination bytes into a path only once. The bytes are then cleared and
  // HasDestinationFileURL is set, so later calls skip decoding. Missing bytes give an empty path.
  if (edge->isFileEdge() && !edge->hasState(Edge::HasDestinationFileURL)) {
    const auto& data = edge->destinationFileURLData();
    edge->setDestinationFileURL(data ? relationship().internalOptions().fileURLDeserializer()(*edge, *data)
                                     : std::filesystem::path());
    edge->setDestinationFileURLData(std::nullopt);
    edge->addState(Edge::HasDestinationFileURL);
  }
  // The result is whether the edge now has a non-empty path. For a non-file edge nothing is
  // decoded, and the result depends only on its current path.
  return !edge->destinationFileURL().empty();
}

bool Transaction::isEdgeSourceDeleted(const EdgePtr& edge) {
  // Uses the rowid if it is known. Otherwise the rowid is resolved, which also stores it on the
  // edge. A source that can't be resolved counts as not deleted.
  if (edge->hasState(Edge::HasSourceRowid)) return isDeletedRowid(edge->sourceRowid());
  bool deleted = false;
  lookupEdgeSourceRowid(edge, &deleted);
  return deleted;
}

bool Transaction::isEdgeDestinationDeleted(const EdgePtr& edge) {
  if (edge->isFileEdge()) return false;
  if (edge->hasState(Edge::HasDestinationRowid)) return isDeletedRowid(edge->destinationRowid());
  bool deleted = false;
  lookupEdgeDestinationRowid(edge, &deleted);
  return deleted;
}

void Transaction::lookupEdgeSource(const EdgePtr& edge) {
  // Fills whichever half of the source is missing: the key from the rowid, or the rowid from the
  // key. An edge that has both is left alone.
  if (!edge->sourceKey())
    lookupEdgeSourceCollectionKey(edge);
  else if (!edge->hasState(Edge::HasSourceRowid))
    lookupEdgeSourceRowid(edge, nullptr);
}

void Transaction::lookupEdgeDestination(const EdgePtr& edge) {
  if (edge->isFileEdge()) return;
  if (!edge->destinationKey())
    lookupEdgeDestinationCollectionKey(edge);
  else if (!edge->hasState(Edge::HasDestinationRowid))
    lookupEdgeDestinationRowid(edge, nullptr);
}

void Transaction::lookupEdgePublicProperties(const EdgePtr& edge) {
  // Fills only what the public edge API shows, namely the source key and either the destination
  // key or the file path. Rowids are not touched.
  if (!edge->sourceKey()) lookupEdgeSourceCollectionKey(edge);
  if (edge->isFileEdge())
    lookupEdgeDestinationFileURL(edge);
  else if (!edge->destinationKey())
    lookupEdgeDestinationCollectionKey(edge);
}

// ---- Matching ----

bool Transaction::edgeMatchesSource(const EdgePtr& a, const EdgePtr& b) {
  // compare answers only when both edges carry the same kind of identity, checking rowids first
  // and then keys. nullopt means the two edges can't be compared yet.
  auto compare = [&]() -> std::optional<bool> {
    if (a->hasState(Edge::HasSourceRowid) && b->hasState(Edge::HasSourceRowid))
      return a->sourceRowid() == b->sourceRowid();
    if (a->sourceKey() && b->sourceKey())
      return *a->sourceKey() == *b->sourceKey() &&
             a->sourceCollection().value_or("") == b->sourceCollection().value_or("");
    return std::nullopt;
  };
  if (auto answer = compare()) return *answer;
  // Resolves the rowid of whichever edge lacks one and tries again. Example: a has rowid 7 and b
  // has only key "k", so b's rowid is looked up and then compared with 7. If that lookup fails,
  // the edges count as different.
  lookupEdgeSourceRowid(a->hasState(Edge::HasSourceRowid) ? b : a, nullptr);
  if (auto answer = compare()) return *answer;
  return false;
}

bool Transaction::edgeMatchesDestination(const EdgePtr& a, const EdgePtr& b) {
  // A file edge never matches a row edge. File destinations are decoded and matched by whether the
  // two paths name the same file.
  if (a->isFileEdge() != b->isFileEdge()) return false;
  if (a->isFileEdge()) {
    lookupEdgeDestinationFileURL(a);
    lookupEdgeDestinationFileURL(b);
    return DizRelationshipFileURLsNameSameFile(a->destinationFileURL(), b->destinationFileURL());
  }
  auto compare = [&]() -> std::optional<bool> {
    if (a->hasState(Edge::HasDestinationRowid) && b->hasState(Edge::HasDestinationRowid))
      return a->destinationRowid() == b->destinationRowid();
    if (a->destinationKey() && b->destinationKey())
      return *a->destinationKey() == *b->destinationKey() &&
             a->destinationCollection().value_or("") == b->destinationCollection().value_or("");
    return std::nullopt;
  };
  // Up to three tries: as given, then after resolving a missing rowid (a's first, otherwise b's),
  // then after resolving a missing key.
  if (auto answer = compare()) return *answer;
  if (!a->hasState(Edge::HasDestinationRowid))
    lookupEdgeDestinationRowid(a, nullptr);
  else if (!b->hasState(Edge::HasDestinationRowid))
    lookupEdgeDestinationRowid(b, nullptr);
  if (auto answer = compare()) return *answer;
  // Example: a has only a rowid and b has only a key whose rowid lookup failed. Here a's key is
  // looked up from its rowid, so the key comparison can run.
  if (!a->destinationKey())
    lookupEdgeDestinationCollectionKey(a);
  else
    lookupEdgeDestinationCollectionKey(b);
  if (auto answer = compare()) return *answer;
  return false;
}

bool Transaction::edgeMatchesManualEdge(const EdgePtr& a, const EdgePtr& b) {
  // Only manual edges are compared here, by name and both ends. A declared edge never matches.
  return a->isManualEdge() && b->isManualEdge() && a->name() == b->name() && edgeMatchesSource(a, b) &&
         edgeMatchesDestination(a, b);
}

// ---- Pending changes ----

std::optional<std::vector<Transaction::EdgePtr>> Transaction::findChangesMatching(const Query& q) {
  // Pending changes exist only in a read-write transaction. nullopt means that nothing pending
  // matched, not that an error occurred.
  if (!databaseTransaction()->isReadWriteTransaction()) return std::nullopt;
  const bool bySource = q.sourceKey.has_value();
  const bool byRow = q.destinationKey.has_value();
  // A destination key takes precedence, and the file URL is ignored when both are given.
  const bool byFile = !byRow && !q.destinationFileURL.empty();
  // A query with no source, destination or name returns nullopt rather than every pending edge.
  if (!bySource && !byRow && !byFile && !q.name) return std::nullopt;
  const std::string sourceCollection = q.sourceCollection.value_or("");
  const std::string destinationCollection = q.destinationCollection.value_or("");

  auto matches = [&](const EdgePtr& edge) {
    if (q.name && edge->name() != *q.name) return false;
    if (bySource) {
      // Rowids are compared only when both the edge and the query have one. Otherwise key and
      // collection must match, so an edge known only by rowid fails a query that has no source
      // rowid.
      if (edge->hasState(Edge::HasSourceRowid) && q.sourceRowid) {
        if (edge->sourceRowid() != *q.sourceRowid) return false;
      } else if (!edge->sourceKey() || *edge->sourceKey() != *q.sourceKey ||
                 edge->sourceCollection().value_or("") != sourceCollection) {
        return false;
      }
    }
    if (byRow) {
      if (edge->isFileEdge()) return false;
      if (edge->hasState(Edge::HasDestinationRowid) && q.destinationRowid) {
        if (edge->destinationRowid() != *q.destinationRowid) return false;
      } else if (!edge->destinationKey() || *edge->destinationKey() != *q.destinationKey ||
                 edge->destinationCollection().value_or("") != destinationCollection) {
        return false;
      }
    }
    if (byFile) {
      if (!edge->isFileEdge()) return false;
      // Decoding the path here also stores it on the edge.
      lookupEdgeDestinationFileURL(edge);
      if (!DizRelationshipFileURLsNameSameFile(edge->destinationFileURL(), q.destinationFileURL)) return false;
    }
    return true;
  };

  std::vector<EdgePtr> found;
  auto& p = pending();
  // protocolChanges is keyed by source rowid, so a source query with a rowid reads one bucket. A
  // source query without a rowid skips the declared edges entirely, and only manual edges can
  // match it.
  if (bySource) {
    if (q.sourceRowid) {
      if (auto it = p.protocolChanges.find(*q.sourceRowid); it != p.protocolChanges.end())
        for (const EdgePtr& edge : it->second)
          if (matches(edge)) found.push_back(edge);
    }
  } else {
    for (const auto& [rowid, edges] : p.protocolChanges)
      for (const EdgePtr& edge : edges)
        if (matches(edge)) found.push_back(edge);
  }
  // manualChanges is keyed by edge name, so a named query reads only that bucket.
  if (q.name) {
    if (auto it = p.manualChanges.find(*q.name); it != p.manualChanges.end())
      for (const EdgePtr& edge : it->second)
        if (matches(edge)) found.push_back(edge);
  } else {
    for (const auto& [name, edges] : p.manualChanges)
      for (const EdgePtr& edge : edges)
        if (matches(edge)) found.push_back(edge);
  }
  if (found.empty()) return std::nullopt;
  // Each hit gets both rowids before it is returned. The query's rowid is used when the edge was
  // matched on it. A failed lookup leaves that rowid unset.
  for (const EdgePtr& edge : found) {
    if (!edge->hasState(Edge::HasSourceRowid)) {
      if (q.sourceRowid && bySource)
        edge->setSourceRowid(*q.sourceRowid);
      else
        lookupEdgeSourceRowid(edge, nullptr);
    }
    if (!edge->hasState(Edge::HasDestinationRowid)) {
      if (q.destinationRowid && byRow)
        edge->setDestinationRowid(*q.destinationRowid);
      else
        lookupEdgeDestinationRowid(edge, nullptr);
    }
  }
  return found;
}

// ---- Stored edges ----

Transaction::EdgePtr Transaction::edgeFromRow(const DizEvozidizStatementHandle& s, const RowColumns& c,
                                              const std::string* givenName, std::optional<std::int64_t> givenSource,
                                              std::optional<std::int64_t> givenDestination) {
  // Column 0 is always the edge rowid. RowColumns gives the other columns' indexes, where -1 means
  // the statement lacks that column and the given value, or a default, is used instead.
  const std::int64_t rowid = s.columnInt64(0);
  std::optional<std::int64_t> source = givenSource;
  if (c.src >= 0) source = s.columnInt64(c.src);
  std::optional<std::int64_t> destination;
  std::optional<platform::Bytes> data;
  if (c.dst >= 0) {
    // An integer dst is a row. Blob or text is a serialized file destination, kept undecoded until
    // lookupEdgeDestinationFileURL runs. Any other type leaves both unset.
    const int type = s.columnType(c.dst);
    if (type == SQLITE_INTEGER) {
      destination = s.columnInt64(c.dst);
    } else if (type == SQLITE_BLOB || type == SQLITE_TEXT) {
      // Text is a path an older layout stored; the deserializer decides what it names.
      const auto bytes = s.columnBytes(c.dst);
      data = platform::Bytes(bytes.begin(), bytes.end());
    }
  } else {
    destination = givenDestination;
  }
  auto& cache = relationshipConnection()->edgeCache();
  // A cached edge is reused, so callers share one object per edge rowid. Only its rowids are
  // refreshed from the row, and its name, rules and file destination stay as cached.
  if (EdgePtr* cached = cache.objectForKey(rowid)) {
    EdgePtr edge = *cached;
    if (source) edge->setSourceRowid(*source);
    if (destination && !edge->isFileEdge()) edge->setDestinationRowid(*destination);
    return edge;
  }
  std::string name;
  if (c.name >= 0) {
    name = s.columnText(c.name);
  } else if (givenName) {
    name = *givenName;
  }
  // When rules and manual aren't selected they default to 0 and false, which is why
  // findExistingManualEdgeMatching marks its edges manual itself.
  const auto rules = c.rules >= 0 ? static_cast<std::int32_t>(s.columnInt64(c.rules)) : 0;
  const bool manual = c.manual >= 0 && static_cast<std::int32_t>(s.columnInt64(c.manual)) != 0;
  EdgePtr edge =
      Edge::edgeWithEdgeRowid(rowid, std::move(name), source.value_or(0), destination.value_or(0), data, rules, manual);
  cache.setObject(edge, rowid);
  return edge;
}

void Transaction::readEdges(DizEvozidizStatementHandle& s, const RowColumns& columns, const std::string* givenName,
                            std::optional<std::int64_t> givenSource, std::optional<std::int64_t> givenDestination,
                            const char* caller, std::vector<EdgePtr>& out) {
  // Steps until the statement stops giving rows. An error is logged, and the edges read before it
  // are kept. The reset lets the connection's statement be used again.
  DizStepResult result = s.step();
  for (; result.isRow(); result = s.step())
    out.push_back(edgeFromRow(s, columns, givenName, givenSource, givenDestination));
  if (result.isError())
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", caller, result.code, result.message.c_str());
  s.reset();
}

void Transaction::enumerateExistingEdgesWithSource(std::int64_t rowid,
                                                   const std::function<void(const EdgePtr&)>& block) {
  std::vector<EdgePtr> edges;
  {
    // Given back before the blocks run, which may read edges again.
    auto s = relationshipConnection()->statement(Statement::EnumerateForSrc);
    if (!s) return;
    s.bindInt64(1, rowid);
    // The statement binds only the source, so columns 1 to 4 hold name, dst, rules and manual, and
    // every edge takes the bound rowid as its source.
    readEdges(s, RowColumns{1, -1, 2, 3, 4}, nullptr, rowid, std::nullopt,
              "enumerateExistingEdgesWithSource:usingBlock:", edges);
  }
  for (const EdgePtr& edge : edges) block(edge);
}

void Transaction::enumerateExistingEdgesWithDestination(std::int64_t rowid,
                                                        const std::function<void(const EdgePtr&)>& block) {
  std::vector<EdgePtr> edges;
  {
    // Given back before the blocks run, which may read edges again.
    auto s = relationshipConnection()->statement(Statement::EnumerateForDst);
    if (!s) return;
    s.bindInt64(1, rowid);
    // Mirror of the source case: columns 1 to 4 hold name, src, rules and manual, and the bound
    // rowid becomes each edge's destination.
    readEdges(s, RowColumns{1, 2, -1, 3, 4}, nullptr, std::nullopt, rowid,
              "enumerateExistingEdgesWithDestination:usingBlock:", edges);
  }
  for (const EdgePtr& edge : edges) block(edge);
}

// The all-sources and all-destinations rules count the edges whose other end is still there: an
// edge from (or to) a row removed in this transaction no longer keeps anything alive, whichever of
// the removed rows the flush happens to handle first.
std::int64_t Transaction::edgeCountWithSource(std::int64_t source, std::string_view name,
                                              std::int64_t excludingDestination) {
  auto s = relationshipConnection()->statement(Statement::EnumerateForSrcName);
  if (!s) return 0;
  s.bindInt64(1, source);
  s.bindText(2, name);
  std::int64_t count = 0;
  DizStepResult result = s.step();
  for (; result.isRow(); result = s.step()) {
    // Column 1 is dst. A non-integer value is a file destination, and no removed row can take that
    // away.
    if (s.columnType(1) != SQLITE_INTEGER) {
      ++count;  // a file stays
      continue;
    }
    const std::int64_t destination = s.columnInt64(1);
    // Example: edges from source 5 to rows 8, 9 and 10, with 9 removed in this transaction and
    // excludingDestination 10, give a count of 1.
    if (destination != excludingDestination && !isDeletedRowid(destination)) ++count;
  }
  if (result.isError())
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s",
                      "edgeCountWithSource:name:excludingDestination:", result.code, result.message.c_str());
  return count;
}

std::int64_t Transaction::edgeCountWithDestination(std::int64_t destination, std::string_view name,
                                                   std::int64_t excludingSource) {
  auto s = relationshipConnection()->statement(Statement::EnumerateForDstName);
  if (!s) return 0;
  s.bindInt64(1, destination);
  s.bindText(2, name);
  std::int64_t count = 0;
  DizStepResult result = s.step();
  for (; result.isRow(); result = s.step()) {
    // Column 1 is src. Every destination here is a row, so there is no file case.
    const std::int64_t source = s.columnInt64(1);
    if (source != excludingSource && !isDeletedRowid(source)) ++count;
  }
  if (result.isError())
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s",
                      "edgeCountWithDestination:name:excludingSource:", result.code, result.message.c_str());
  return count;
}

std::int64_t Transaction::edgeCountWithDestinationFileURL(const Path& url, std::string_view name,
                                                          std::int64_t excludingSource) {
  const std::string givenName(name);
  std::vector<EdgePtr> edges;
  {
    // The statement filters by name and leaves out excludingSource. Path equality is tested after
    // the statement is given back, because each stored destination must be decoded first.
    auto s = relationshipConnection()->statement(Statement::EnumerateDstFileURLWithNameExcludingSrc);
    if (!s) return 0;
    s.bindInt64(1, excludingSource);
    s.bindText(2, name);
    // Columns here are src 1, dst 2, rules 3 and manual 4. The name comes from givenName.
    readEdges(s, RowColumns{-1, 1, 2, 3, 4}, &givenName, std::nullopt, std::nullopt,
              "edgeCountWithDestinationFileURL:name:excludingSource:", edges);
  }
  std::int64_t count = 0;
  for (const EdgePtr& edge : edges)
    if (!isDeletedRowid(edge->sourceRowid()) && lookupEdgeDestinationFileURL(edge) &&
        DizRelationshipFileURLsNameSameFile(edge->destinationFileURL(), url))
      ++count;
  return count;
}

Transaction::EdgePtr Transaction::findExistingManualEdgeMatching(const EdgePtr& edge) {
  // Both statements bind the source rowid, and the row case also binds the destination rowid. If
  // an end can't be resolved, no stored edge can match.
  if (!lookupEdgeSourceRowid(edge, nullptr)) return nullptr;
  if (!edge->isFileEdge()) {
    if (!lookupEdgeDestinationRowid(edge, nullptr)) return nullptr;
    auto s = relationshipConnection()->statement(Statement::FindManualEdgeWithDst);
    if (!s) return nullptr;
    s.bindInt64(1, edge->sourceRowid());
    s.bindInt64(2, edge->destinationRowid());
    s.bindText(3, edge->name());
    EdgePtr found;
    const DizStepResult result = s.step();
    if (result.isRow()) {
      // The result is a copy of the query edge carrying the stored edge rowid and rules, not an
      // object from the edge cache.
      found = edge->copyEdge();
      found->setEdgeRowid(s.columnInt64(0));
      found->setNodeDeleteRules(static_cast<std::uint16_t>(s.columnInt64(1)));
    } else if (result.isError()) {
      DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "findExistingManualEdgeMatching:", result.code,
                        result.message.c_str());
    }
    return found;
  }
  // File destinations are not matched in SQL. Every manual edge with this source and name is read,
  // then paths are compared after decoding.
  lookupEdgeDestinationFileURL(edge);
  auto s = relationshipConnection()->statement(Statement::FindManualEdgeWithDstFileURL);
  if (!s) return nullptr;
  s.bindInt64(1, edge->sourceRowid());
  s.bindText(2, edge->name());
  std::vector<EdgePtr> stored;
  DizStepResult result = s.step();
  for (; result.isRow(); result = s.step()) {
    EdgePtr e = edgeFromRow(s, RowColumns{-1, -1, 1, 2, -1}, &edge->name(), edge->sourceRowid(), std::nullopt);
    // The manual column isn't selected, so edgeFromRow leaves the flag false and it is set here.
    e->setIsManualEdge(true);
    stored.push_back(std::move(e));
  }
  if (result.isError()) {
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "findExistingManualEdgeMatching:", result.code,
                      result.message.c_str());
    return nullptr;
  }
  s.reset();
  // The first stored edge that names the same file is returned.
  for (const EdgePtr& e : stored)
    if (lookupEdgeDestinationFileURL(e) &&
        DizRelationshipFileURLsNameSameFile(e->destinationFileURL(), edge->destinationFileURL()))
      return e;
  return nullptr;
}

std::uint64_t Transaction::countByStatement(Statement which,
                                            const std::function<void(DizEvozidizStatementHandle&)>& bind) {
  // Runs a statement that returns one count row, after bind sets its parameters. The result is 0
  // when there is no row, when the statement can't be obtained, or when it fails.
  auto s = relationshipConnection()->statement(which);
  if (!s) return 0;
  bind(s);
  std::uint64_t count = 0;
  const DizStepResult result = s.step();
  if (result.isRow())
    count = static_cast<std::uint64_t>(s.columnInt64(0));
  else if (result.isError())
    DIZ_REL_LOG_ERROR("%@: %@ - Error executing statement: %d %s", "edgeCount", result.code, result.message.c_str());
  return count;
}
