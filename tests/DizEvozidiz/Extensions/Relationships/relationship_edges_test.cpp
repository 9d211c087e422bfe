// The edge record, and the transaction's edge API on a real store: enumeration and counting merged
// with the transaction's pending changes, manual edits, lookups and matching, the edge caches of
// several connections, and readers beside a writer.

#include <atomic>
#include <thread>

#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"

namespace {

using namespace reltest;

// Declared edges need a name and a destination key, file edges need a non-empty path, and manual
// edges need both a source key and a destination key; collections may be missing in every form.
TEST(RelationshipEdgeRecord, ConstructorsRefuseMissingArgumentsAndDescribeThemselves) {
  struct Case {
    const char* label;
    DizEvozidizRelationshipEdgePtr edge;
    bool made;
  } cases[] = {
      {"declared, no name", Edge::edgeWithName(std::nullopt, "d", "c", 0), false},
      {"declared, no destination", Edge::edgeWithName("n", std::nullopt, "c", 0), false},
      {"declared to a file, no file", Edge::edgeWithNameToFile("n", "", 0), false},
      {"manual, no source", Edge::manualEdgeWithName("n", std::nullopt, "c", "d", "c", 0), false},
      {"manual, no destination", Edge::manualEdgeWithName("n", "s", "c", std::nullopt, "c", 0), false},
      {"manual to a file, no source", Edge::manualEdgeWithNameToFile("n", std::nullopt, "", "/f", 0), false},
      {"declared", Edge::edgeWithName("n", "d", std::nullopt, 0), true},
      {"manual", Edge::manualEdgeWithName("n", "s", std::nullopt, "d", std::nullopt, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.edge != nullptr, c.made) << c.label;

  auto declared = Edge::edgeWithName("n", "d", std::nullopt, 0);
  // A missing collection reads back as an empty string.
  EXPECT_EQ(declared->destinationCollection(), "");
  const std::string text = declared->description();
  // state() and flags() are left out of the description when they are empty, and action(none) is
  // printed for a new edge.
  EXPECT_NE(text.find(" name(n) dst(d, ) rules() action(none)>"), std::string::npos) << text;
  EXPECT_EQ(text.find("state("), std::string::npos);
  EXPECT_EQ(text.find("flags("), std::string::npos);

  // A file edge's description shows its path, its rule names, and the state flags for a
  // destination file.
  auto file = Edge::edgeWithNameToFile("f", "/x/y", DizDeleteDestinationIfSourceDeleted);
  EXPECT_NE(file->description().find("dstFileURL(/x/y) rules(DeleteDestinationIfSourceDeleted) "
                                     "state(DestinationFileURL, HasDestinationRowid, HasDestinationFileURL)"),
            std::string::npos)
      << file->description();

  // Copies: flags and action reset, the name shared; bound to a row, the source shows.
  file->setFlags(Edge::SourceDeleted);
  file->setAction(Edge::EdgeActionDelete);
  // The copy starts with flags 0 and no action, and shares the original's name storage.
  auto copy = file->copyEdge();
  EXPECT_EQ(copy->flags(), 0u);
  EXPECT_EQ(copy->action(), Edge::EdgeActionNone);
  EXPECT_EQ(copy->nameStorage(), file->nameStorage());
  // Binding a source sets the source key, collection and rowid 42 together, along with the
  // HasSourceRowid state.
  auto bound = declared->copyWithSource("s", "col", 42);
  EXPECT_NE(bound->description().find(" src(s, col) dst(d, )"), std::string::npos);
  EXPECT_TRUE(bound->hasState(Edge::HasSourceRowid));
  EXPECT_EQ(bound->sourceRowid(), 42);
  // Manual edges end their description with " manual>".
  EXPECT_NE(Edge::manualEdgeWithName("n", "s", "", "d", "", 0)->description().find(" manual>"), std::string::npos);
}

class RelationshipEdges : public reltest::RelationshipFixture {
 protected:
  // Missing keys print as "?", and the lines are sorted so that the order of enumeration does not
  // matter.
  static Strings describe(Transaction& r, std::optional<std::string_view> name) {
    Strings out;
    r.enumerateEdgesWithName(name, [&](const DizEvozidizRelationshipEdgePtr& e, bool&) {
      out.push_back(e->sourceKey().value_or("?") + "->" + e->destinationKey().value_or("?"));
    });
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RelationshipEdges, EnumerationAndCountsIncludeThePendingChanges) {
  for (const char* k : {"b", "c", "d"}) putNode(k, {});
  // a declares edges "e" to b and c; b, c and d are written first so every destination exists.
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}, EdgeSpec{"e", "c", "nodes", 0}});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    // This committed manual edge d->a is removed by the pending changes below.
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "d", "nodes", "a", "nodes", 0));
  }));

  using Count = std::function<std::uint64_t(Transaction&)>;
  // Expected values hold with the pending changes merged in. "any to d" is 2: the declared a->d
  // plus the manual c->d. "m from d" is 0 because d->a is removed. "any from a" is 2 because a->c
  // has been replaced by a->d. A nullopt name with no source counts 0.
  struct Case {
    const char* label;
    Count count;
    std::uint64_t expected;
  } cases[] = {
      {"name e", [](Transaction& r) { return r.edgeCountWithName("e"); }, 2},
      {"name m", [](Transaction& r) { return r.edgeCountWithName("m"); }, 1},
      {"no name", [](Transaction& r) { return r.edgeCountWithName(std::nullopt); }, 0},
      {"e from a", [](Transaction& r) { return r.edgeCountWithName("e", "a", "nodes"); }, 2},
      {"any from a", [](Transaction& r) { return r.edgeCountWithName(std::nullopt, "a", "nodes"); }, 2},
      {"any to d", [](Transaction& r) { return r.edgeCountWithNameToDestination(std::nullopt, "d", "nodes"); }, 2},
      {"m from d", [](Transaction& r) { return r.edgeCountWithName("m", "d", "nodes"); }, 0},
      {"a to b", [](Transaction& r) { return r.edgeCountWithName(std::nullopt, "a", "nodes", "b", "nodes"); }, 1},
      {"from a missing key", [](Transaction& r) { return r.edgeCountWithName("e", "zz", "nodes"); }, 0},
      {"c to d, m", [](Transaction& r) { return r.edgeCountWithName("m", "c", "nodes", "d", "nodes"); }, 1},
  };
  // In one transaction: a manual edge added (c->d) and one removed (d->a), a declares b and d now.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    auto r = rel(t);
    r->addEdge(Edge::manualEdgeWithName("m", "c", "nodes", "d", "nodes", 0));
    r->removeEdgeWithName("m", "d", "nodes", "a", "nodes", DizEdgeProcessingNone);
    // Rewriting a with new declarations replaces a->c with a->d inside the same transaction.
    t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", 0}, EdgeSpec{"e", "d", "nodes", 0}})), "a", "nodes");
    // The counts before and after the commit must be equal: the pending state already gives the
    // committed answer.
    for (const Case& c : cases) EXPECT_EQ(c.count(*r), c.expected) << "before commit: " << c.label;
    EXPECT_EQ(describe(*r, "e"), (Strings{"a->b", "a->d"}));
    EXPECT_EQ(describe(*r, "m"), (Strings{"c->d"}));
  }));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto r = rel(t);
    for (const Case& c : cases) EXPECT_EQ(c.count(*r), c.expected) << "after commit: " << c.label;
    EXPECT_EQ(describe(*r, "e"), (Strings{"a->b", "a->d"}));
  });
  // Each stored line is name, source, destination and rules, with "manual" appended for manual
  // edges.
  EXPECT_EQ(storedEdges(), (Strings{"e nodes/a->nodes/b 0", "e nodes/a->nodes/d 0", "m nodes/c->nodes/d 0 manual"}));
}

TEST_F(RelationshipEdges, RemovedRowsLeaveTheEnumerationsAtOnce) {
  for (const char* k : {"b", "c"}) putNode(k, {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}, EdgeSpec{"e", "c", "nodes", 0}});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    // The removal takes effect at once: a->b disappears from the enumeration before the commit.
    t.removeObjectForKey("b", "nodes");
    auto r = rel(t);
    EXPECT_EQ(describe(*r, "e"), (Strings{"a->c"}));
    EXPECT_EQ(r->edgeCountWithName("e", "a", "nodes"), 1u);
    // Manual edges added for a key that does not exist are reported; for one removed here, not.
    r->addEdge(Edge::manualEdgeWithName("m", "new", "nodes", "c", "nodes", 0));
    r->addEdge(Edge::manualEdgeWithName("m", "b", "nodes", "c", "nodes", 0));
    // "new" has never been stored and is not pending removal, so its manual edge is counted; b was
    // removed in this transaction, so its edge is not.
    EXPECT_EQ(r->edgeCountWithName("m", "new", "nodes"), 1u);
    EXPECT_EQ(r->edgeCountWithName("m", "b", "nodes"), 0u);
    // Stop on a stored edge ends everything.
    int calls = 0;
    // stop on the first stored edge ends the whole enumeration, pending changes included.
    r->enumerateEdgesWithName(std::nullopt, "a", "nodes", [&](const DizEvozidizRelationshipEdgePtr&, bool& stop) {
      ++calls;
      stop = true;
    });
    EXPECT_EQ(calls, 1);
  }));
  // The manual edges whose source never existed are never written.
  EXPECT_EQ(storedEdges(), Strings{"e nodes/a->nodes/c 0"});
}

TEST_F(RelationshipEdges, ManualEditsMergeWithPendingAndStoredEdges) {
  LogCapture log;
  for (const char* k : {"a", "b"}) putNode(k, {});
  // Every edge here joins a and b under "m"; only the rules differ.
  auto edge = [](std::uint16_t rules) { return Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", rules); };
  struct Case {
    const char* label;
    std::function<void(Transaction&)> stored;  // committed first
    std::function<void(Transaction&)> edits;
    std::size_t pending;  // pending manual changes after the edits
    std::uint64_t count;  // edges "m" the transaction then reports
    Strings after;        // the table after the commit
  } cases[] = {
      {"added twice: one insert",
       {},
       [&](Transaction& r) {
         // The second add replaces the first pending one: a single insert carrying the later
         // rules, 4.
         r.addEdge(edge(0));
         r.addEdge(edge(4));
       },
       1,
       1,
       {"m nodes/a->nodes/b 4 manual"}},
      {"stored with the same rules: nothing",
       [&](Transaction& r) { r.addEdge(edge(2)); },
       [&](Transaction& r) { r.addEdge(edge(2)); },
       0,
       1,
       {"m nodes/a->nodes/b 2 manual"}},
      {"stored with other rules: an update",
       [&](Transaction& r) { r.addEdge(edge(2)); },
       [&](Transaction& r) { r.addEdge(edge(1)); },
       1,
       1,
       {"m nodes/a->nodes/b 1 manual"}},
      {"added then removed: one delete, unreported",
       {},
       [&](Transaction& r) {
         r.addEdge(edge(0));
         // A removal after an add in the same transaction leaves one pending delete, and the edge
         // is not reported.
         r.removeEdge(edge(0), DizEdgeProcessingNone);
       },
       1,
       0,
       {}},
      {"removing what exists nowhere: nothing", {}, [&](Transaction& r) { r.removeEdge(edge(0), 0); }, 0, 0, {}},
      {"removing without a destination: nothing",
       [&](Transaction& r) { r.addEdge(edge(0)); },
       [&](Transaction& r) { r.removeEdgeWithName("m", "a", "nodes", std::nullopt, "nodes", 0); },
       0,
       1,
       {"m nodes/a->nodes/b 0 manual"}},
      {"source-less edges refused",
       {},
       [&](Transaction& r) {
         r.addEdge(Edge::edgeWithName("m", "b", "nodes", 0));
         r.removeEdge(Edge::edgeWithName("m", "b", "nodes", 0), 0);
       },
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.stored) {
      // The stored edits are committed in their own transaction before the case's edits run.
      ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { c.stored(*rel(t)); }));
    }
    ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
      auto r = rel(t);
      c.edits(*r);
      std::size_t pending = 0;
      // Pending manual changes are grouped by name, so they are summed over every name.
      for (const auto& [name, edges] : r->relationshipConnection()->pending().manualChanges) pending += edges.size();
      EXPECT_EQ(pending, c.pending);
      EXPECT_EQ(r->edgeCountWithName("m"), c.count);
    }));
    EXPECT_EQ(storedEdges(), c.after);
    // edge(0) removes the stored edge whatever its rules are, so the next case starts from an
    // empty table.
    ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { rel(t)->removeEdge(edge(0), 0); }));
    ASSERT_EQ(storedEdges(), Strings{});
  }
  // These messages come from the source-less case, which passes declared edges to both calls.
  EXPECT_TRUE(log->contains("Cannot add edge. You must pass a fully specified edge"));
  EXPECT_TRUE(log->contains("Cannot remove edge. You must pass a fully specified edge"));
}

TEST_F(RelationshipEdges, ARemovalCarriesTheStoredRulesAndItsProcessing) {
  for (const char* k : {"a", "b"}) putNode(k, {});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    // The stored rule is DeleteDestinationIfSourceDeleted.
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", DizDeleteDestinationIfSourceDeleted));
  }));
  // Rolled back: the edge is reported again on the same connection.
  EXPECT_FALSE(write([&](DizEvozidizReadWriteTransaction& t) {
    // The removal hides the edge inside its own transaction; after the rollback, write returns
    // false and the connection reports the edge again.
    rel(t)->removeEdgeWithName("m", "a", "nodes", "b", "nodes", DizEdgeProcessingSourceDeleted);
    EXPECT_EQ(rel(t)->edgeCountWithName("m"), 0u);
    t.rollback();
  }));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { EXPECT_EQ(rel(t)->edgeCountWithName("m"), 1u); });
  // The removal passes rules 0 but acts with the stored "remove the destination".
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    // Committed this time: processing the removal as a deleted source applies the stored rule, so
    // b is deleted.
    rel(t)->removeEdgeWithName("m", "a", "nodes", "b", "nodes", DizEdgeProcessingSourceDeleted);
  }));
  EXPECT_EQ(surviving({"a", "b"}), Strings{"a"});
  EXPECT_EQ(storedEdges(), Strings{});
}

TEST_F(RelationshipEdges, LookupsAndMatching) {
  const std::string file = makeFile("f.txt");
  for (const char* k : {"a", "b"}) putNode(k, {});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    auto r = rel(t);
    std::int64_t a = 0, b = 0;
    // Rowids are taken before a is removed so they can be compared with what the lookups return.
    ASSERT_TRUE(t.getRowid(&a, "a", "nodes"));
    ASSERT_TRUE(t.getRowid(&b, "b", "nodes"));
    t.removeObjectForKey("a", "nodes");

    // A row removed earlier in this transaction is still found by its key, as removed.
    auto fromA = Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 0);
    bool deleted = false;
    // The key of a row removed in this transaction still resolves to its rowid, with deleted set
    // to true.
    EXPECT_TRUE(r->lookupEdgeSourceRowid(fromA, &deleted));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(fromA->sourceRowid(), a);
    EXPECT_TRUE(r->isEdgeSourceDeleted(fromA));
    EXPECT_FALSE(r->isEdgeDestinationDeleted(fromA));
    auto byRowid = Edge::edgeWithEdgeRowid(1, "m", a, b, std::nullopt, 0, true);
    // Going the other way, a rowid of the removed row resolves back to its key "a".
    EXPECT_TRUE(r->lookupEdgeSourceCollectionKey(byRowid));
    EXPECT_EQ(byRowid->sourceKey(), "a");
    // An unknown key fails the lookup, and a null deleted pointer is accepted.
    EXPECT_FALSE(r->lookupEdgeSourceRowid(Edge::manualEdgeWithName("m", "none", "nodes", "b", "nodes", 0), nullptr));

    // Matching compares only the ends: names and rules differ in "same keys" and still match, keys
    // match the rowids they resolve to, a file never matches a row key, two spellings of one
    // existing file match, and two files that do not exist stay unequal.
    struct Case {
      const char* label;
      DizEvozidizRelationshipEdgePtr x, y;
      bool source, destination;
    } cases[] = {
        {"same keys", Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 0),
         Edge::manualEdgeWithName("n", "a", "nodes", "b", "nodes", 7), true, true},
        {"keys against rowids", Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 0),
         Edge::edgeWithEdgeRowid(2, "m", a, b, std::nullopt, 0, true), true, true},
        {"other collection", Edge::manualEdgeWithName("m", "a", "x", "b", "x", 0),
         Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 0), false, false},
        {"a file never matches a row", Edge::manualEdgeWithNameToFile("m", "a", "nodes", "/b", 0),
         Edge::manualEdgeWithName("m", "a", "nodes", "/b", "", 0), true, false},
        {"two spellings of one file", Edge::manualEdgeWithNameToFile("m", "a", "nodes", file, 0),
         Edge::manualEdgeWithNameToFile("m", "a", "nodes", (dir / "." / "f.txt").string(), 0), true, true},
        {"different missing files", Edge::manualEdgeWithNameToFile("m", "a", "nodes", "/no/1", 0),
         Edge::manualEdgeWithNameToFile("m", "a", "nodes", "/no/2", 0), true, false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(r->edgeMatchesSource(c.x, c.y), c.source) << c.label;
      EXPECT_EQ(r->edgeMatchesDestination(c.x, c.y), c.destination) << c.label;
    }

    // Pending changes: a missing collection is "", and names filter.
    r->addEdge(Edge::manualEdgeWithName("m", "s", std::nullopt, "b", "nodes", 0));
    Transaction::Query q;
    q.name = "m";
    q.sourceKey = "s";
    // A query with no pending match gives an empty optional rather than an empty vector.
    EXPECT_EQ(r->findChangesMatching(q).value_or(std::vector<DizEvozidizRelationshipEdgePtr>()).size(), 1u);
    q.name = "other";
    EXPECT_FALSE(r->findChangesMatching(q));
  }));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    Transaction::Query q;
    q.name = "m";
    EXPECT_FALSE(rel(t)->findChangesMatching(q)) << "a read transaction has no pending changes";
  });
}

TEST_F(RelationshipEdges, OtherConnectionsFollowCommittedEdges) {
  for (const char* k : {"a", "b", "c"}) putNode(k, {});
  auto other = database->newConnection();
  // Each line is name:rules:destination for the edges from source, as seen through connection c.
  auto rulesSeenBy = [&](const DizEvozidizConnection::Ptr& c, const char* source) {
    std::vector<std::string> out;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) {
      rel(t)->enumerateEdgesWithName(std::nullopt, source, "nodes",
                                     [&](const DizEvozidizRelationshipEdgePtr& e, bool&) {
                                       out.push_back(e->name() + ":" + std::to_string(e->nodeDeleteRules()) + ":" +
                                                     e->destinationKey().value_or(""));
                                     });
    });
    return out;
  };
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 1));
  }));
  EXPECT_EQ(rulesSeenBy(other, "a"), Strings{"m:1:b"});  // cached in the other connection now
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    // Only the rules change (1 to 2); the other connection must drop its cached record rather than
    // keep answering with rules 1.
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "a", "nodes", "b", "nodes", 2));
  }));
  EXPECT_EQ(rulesSeenBy(other, "a"), Strings{"m:2:b"}) << "an updated edge read from a stale cache";

  // The writer removes a (its edge row goes); the other connection then writes a new edge that
  // takes the freed rowid: the writer must not answer with its record of the old edge.
  EXPECT_EQ(rulesSeenBy(connection, "a"), Strings{"m:2:b"});
  // Removing a also deletes its edge row, freeing that rowid.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "nodes"); }));
  // The new edge is written by the other connection and may reuse the freed rowid, which the
  // writer had cached for the old edge.
  ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    rel(t)->addEdge(Edge::manualEdgeWithName("fresh", "c", "nodes", "b", "nodes", 16));
  }));
  EXPECT_EQ(rulesSeenBy(connection, "c"), Strings{"fresh:16:b"});
  EXPECT_EQ(rulesSeenBy(other, "c"), Strings{"fresh:16:b"});
  other.reset();
}

TEST_F(RelationshipEdges, FileAndRowEdgesNestedEnumerationsAndEndObjects) {
  const std::string file = makeFile("f.txt");
  putNode("b", {});
  // An empty key and collection together with a file make the second declaration a file edge.
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}, EdgeSpec{"e", "", "", 0, file}});
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto r = rel(t);
    // Same source and name: the file statements see only the file edge, the others both.
    EXPECT_EQ(r->edgeCountWithName("e", "a", "nodes"), 2u);
    EXPECT_EQ(r->edgeCountWithNameToFile("e", "a", "nodes", file), 1u);
    EXPECT_EQ(r->edgeCountWithNameToFile("e", file), 1u);
    EXPECT_EQ(r->edgeCountWithNameToDestination("e", "b", "nodes"), 1u);

    // An enumeration started inside another of the same kind gets a statement of its own.
    Strings pairs;
    // Two edges inside two edges give four pairs, and the inner enumeration must not disturb the
    // outer one.
    r->enumerateEdgesWithName("e", [&](const DizEvozidizRelationshipEdgePtr& outer, bool&) {
      r->enumerateEdgesWithName("e", [&](const DizEvozidizRelationshipEdgePtr& inner, bool&) {
        pairs.push_back(outer->destinationKey().value_or("file") + "/" + inner->destinationKey().value_or("file"));
      });
    });
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (Strings{"b/b", "b/file", "file/b", "file/file"}));

    // The objects at the ends: the row's, nothing for a file.
    r->enumerateEdgesWithName("e", "a", "nodes", [&](const DizEvozidizRelationshipEdgePtr& e, bool&) {
      EXPECT_EQ(reltest::labelOf(r->sourceNodeForEdge(e)), "a");
      if (e->isFileEdge()) {
        // A file edge has no destination object; its path is compared as a filesystem path.
        EXPECT_TRUE(r->destinationNodeForEdge(e).isNil());
        EXPECT_EQ(e->destinationFileURL(), fs::path(file));
      } else {
        EXPECT_EQ(reltest::labelOf(r->destinationNodeForEdge(e)), "b");
      }
    });
    // A null edge gives a nil source object.
    EXPECT_TRUE(r->sourceNodeForEdge(nullptr).isNil());
  });
  // Statements are prepared again after the connection let them go.
  connection->flushMemoryWithFlags(2 | 1);
  // Both the read and the read-write path prepare their statements again and give the same count.
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { EXPECT_EQ(rel(t)->edgeCountWithName("e"), 2u); });
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { EXPECT_EQ(rel(t)->edgeCountWithName("e"), 2u); }));
}

TEST_F(RelationshipEdges, ACommitWithoutEdgeChangesHasNoChangeset) {
  auto relConnection = std::static_pointer_cast<DizEvozidizRelationshipConnection>(connection->ext("rel"));
  ASSERT_TRUE(relConnection);
  // Only a plain collection changes, so no edge changes are pending at commit.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.setObject(Value("plain"), "p", "plain"); }));
  // The outputs are preset so the test shows that getInternalChangeset overwrites them with nil.
  Value internal = Value("preset"), external = Value("preset");
  bool hasDiskChanges = true;
  relConnection->getInternalChangeset(internal, external, hasDiskChanges);
  EXPECT_TRUE(internal.isNil());
  EXPECT_TRUE(external.isNil());
  EXPECT_FALSE(hasDiskChanges);

  // A changeset that resets drops every cached edge; one that modifies an uncached edge adds none.
  putNode("b", {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}});
  // The count loads the edges from a into this connection's cache.
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { rel(t)->edgeCountWithName("e", "a", "nodes"); });
  ASSERT_GT(relConnection->edgeCache().count(), 0u);
  auto stranger = Edge::edgeWithEdgeRowid(999, "x", 1, 2, std::nullopt, 0, true);
  platform::ValueDictionary modified;
  modified.set("999", Value(stranger));
  // Rowid 999 is not cached, so a modification of it leaves the cache without it.
  relConnection->processChangeset(Value::dictionary({{"modifiedEdges", Value(modified)}}));
  EXPECT_FALSE(relConnection->edgeCache().containsKey(999));
  // A reset drops every cached edge.
  relConnection->processChangeset(Value::dictionary({{"reset", Value(true)}}));
  EXPECT_EQ(relConnection->edgeCache().count(), 0u);

  // The destination here is a byte blob rather than a path, and the description shows that
  // placeholder for it.
  auto stored = Edge::edgeWithEdgeRowid(7, "x", 1, 2, platform::Bytes{1}, 0, true);
  EXPECT_NE(stored->description().find("dstFileURL(<not deserialized>)"), std::string::npos) << stored->description();
}

TEST_F(RelationshipEdges, ReadersSeeEdgesAndRowsOfTheSameCommit) {
  // Each write adds or removes one node, so readers get many commits to land between.
  constexpr int kWrites = 150;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Each reader has its own connection and reads until the writer is done.
    readers.emplace_back([&] {
      auto reader = database->newConnection();
      while (!done) {
        reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
          const std::uint64_t rows = t.numberOfKeysInCollection("nodes");
          const std::uint64_t edges = rel(t)->edgeCountWithName("next");
          // A chain of n nodes has n - 1 "next" edges, so any other count means the rows and the
          // edges came from different commits.
          if (rows > 0 && edges != rows - 1) ++mismatches;
          ++reads;
        });
      }
    });
  }
  putNode("n0", {});
  // Each node i declares "next" to node i-1 and is written in its own commit.
  for (int i = 1; i < kWrites; ++i)
    putNode("n" + std::to_string(i), {EdgeSpec{"next", "n" + std::to_string(i - 1), "nodes", 0}});
  // And back down: removing the newest node removes its edge in the same commit.
  for (int i = kWrites - 1; i > 0; --i)
    ASSERT_TRUE(
        write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("n" + std::to_string(i), "nodes"); }));
  // The writes are all done; the readers finish their current read and leave the loop.
  done = true;
  for (auto& r : readers) r.join();
  // At least one read must have happened, or the mismatch count would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
