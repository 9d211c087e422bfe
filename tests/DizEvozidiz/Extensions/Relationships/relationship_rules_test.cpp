// Delete rules applied at commit on a real store: each rule bit with the source or the destination
// removed, precedence between rules, cascades over several levels, the all-sources and
// all-destinations rules, notifications that replace objects, edges a node stops declaring, and
// rows inserted and removed in one transaction.

#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"

namespace {

using namespace reltest;

class RelationshipRules : public reltest::RelationshipFixture {
 protected:
  void SetUp() override {
    RelationshipFixture::SetUp();
    NotificationJournal::shared().take();
  }
  void remove(const Strings& keys) {
    EXPECT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
      for (const auto& k : keys) t.removeObjectForKey(k, "nodes");
    }));
  }
};

TEST_F(RelationshipRules, EachRuleWithItsSourceOrDestinationRemoved) {
  struct Case {
    const char* label;
    std::uint16_t rules;
    bool removeSource;
    Strings left;
    Strings notified;
  } cases[] = {
      {"no rule, source removed", 0, true, {"b"}, {}},
      {"no rule, destination removed", 0, false, {"a"}, {}},
      {"0x01 source removed: destination told", DizNotifyIfSourceDeleted, true, {"b"}, {"b:1:e"}},
      {"0x01 destination removed: nothing", DizNotifyIfSourceDeleted, false, {"a"}, {}},
      {"0x02 source removed: nothing", DizNotifyIfDestinationDeleted, true, {"b"}, {}},
      {"0x02 destination removed: source told", DizNotifyIfDestinationDeleted, false, {"a"}, {"a:2:e"}},
      {"0x04 source removed: nothing", DizDeleteSourceIfDestinationDeleted, true, {"b"}, {}},
      {"0x04 destination removed: source goes", DizDeleteSourceIfDestinationDeleted, false, {}, {}},
      {"0x08 source removed: destination goes", DizDeleteDestinationIfSourceDeleted, true, {}, {}},
      {"0x08 destination removed: nothing", DizDeleteDestinationIfSourceDeleted, false, {"a"}, {}},
      {"0x10 source removed: nothing", DizDeleteSourceIfAllDestinationsDeleted, true, {"b"}, {}},
      {"0x10 last destination removed: source goes", DizDeleteSourceIfAllDestinationsDeleted, false, {}, {}},
      {"0x20 last source removed: destination goes", DizDeleteDestinationIfAllSourcesDeleted, true, {}, {}},
      {"0x20 destination removed: nothing", DizDeleteDestinationIfAllSourcesDeleted, false, {"a"}, {}},
      {"0x01 with 0x08: only the deletion acts",
       DizNotifyIfSourceDeleted | DizDeleteDestinationIfSourceDeleted,
       true,
       {},
       {}},
      {"0x02 with 0x04: only the deletion acts",
       DizNotifyIfDestinationDeleted | DizDeleteSourceIfDestinationDeleted,
       false,
       {},
       {}},
      {"every rule, source removed", 0x3f, true, {}, {}},
      {"every rule, destination removed", 0x3f, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    putNode("b", {});
    putNode("a", {EdgeSpec{"e", "b", "nodes", c.rules}});
    ASSERT_EQ(storedEdges(), Strings{"e nodes/a->nodes/b " + std::to_string(c.rules)});
    remove({c.removeSource ? "a" : "b"});
    EXPECT_EQ(surviving({"a", "b"}), c.left);
    EXPECT_EQ(NotificationJournal::shared().take(), c.notified);
    EXPECT_EQ(storedEdges(), Strings{}) << "edges of removed rows stay behind";
    remove({"a", "b"});
  }
}

TEST_F(RelationshipRules, CascadesAcrossThreeLevelsInOneCommit) {
  // a -> b -> c -> d with "remove the destination", and x -> a with "remove the source".
  putNode("d", {});
  putNode("c", {EdgeSpec{"next", "d", "nodes", DizDeleteDestinationIfSourceDeleted}});
  putNode("b", {EdgeSpec{"next", "c", "nodes", DizDeleteDestinationIfSourceDeleted}});
  putNode("a", {EdgeSpec{"next", "b", "nodes", DizDeleteDestinationIfSourceDeleted}});
  putNode("x", {EdgeSpec{"owner", "a", "nodes", DizDeleteSourceIfDestinationDeleted}});
  putNode("keep", {EdgeSpec{"next", "x", "nodes", 0}});
  ASSERT_EQ(storedEdges().size(), 5u);
  remove({"a"});
  EXPECT_EQ(surviving({"a", "b", "c", "d", "x", "keep"}), Strings{"keep"});
  EXPECT_EQ(storedEdges(), Strings{});
}

TEST_F(RelationshipRules, AllSourcesRuleWaitsForTheLastSource) {
  const std::uint16_t all = DizDeleteDestinationIfAllSourcesDeleted;
  putNode("d", {});
  putNode("a", {EdgeSpec{"e", "d", "nodes", all}});
  putNode("c", {EdgeSpec{"e", "d", "nodes", all}});
  // An edge of another name to d keeps nothing alive.
  putNode("o", {EdgeSpec{"other", "d", "nodes", 0}});
  remove({"a"});
  EXPECT_EQ(surviving({"a", "c", "d"}), (Strings{"c", "d"}));
  remove({"c"});
  EXPECT_EQ(surviving({"c", "d", "o"}), Strings{"o"});

  // Both sources in one transaction.
  putNode("d", {});
  putNode("a", {EdgeSpec{"e", "d", "nodes", all}});
  putNode("c", {EdgeSpec{"e", "d", "nodes", all}});
  remove({"a", "c"});
  EXPECT_EQ(surviving({"a", "c", "d"}), Strings{});

  // 0x20 with 0x08: the all-sources rule alone decides.
  putNode("d", {});
  putNode("a", {EdgeSpec{"e", "d", "nodes", all | DizDeleteDestinationIfSourceDeleted}});
  putNode("c", {EdgeSpec{"e", "d", "nodes", all}});
  remove({"a"});
  EXPECT_EQ(surviving({"c", "d"}), (Strings{"c", "d"}));
}

TEST_F(RelationshipRules, AllSourcesRuleDoesNotDependOnTheOrderOfRemoval) {
  // Only one of the two edges carries the rule; once both sources are gone no edge of the name is
  // left, in whichever order the transaction removed them.
  const Strings orders[] = {{"r1", "r2"}, {"r2", "r1"}};
  for (const Strings& order : orders) {
    SCOPED_TRACE(order.front() + " first");
    putNode("d", {});
    putNode("r1", {EdgeSpec{"e", "d", "nodes", DizDeleteDestinationIfAllSourcesDeleted}});
    putNode("r2", {EdgeSpec{"e", "d", "nodes", 0}});
    remove(order);
    EXPECT_EQ(surviving({"r1", "r2", "d"}), Strings{});
  }
}

TEST_F(RelationshipRules, AllDestinationsRuleWaitsForTheLastDestination) {
  const std::uint16_t all = DizDeleteSourceIfAllDestinationsDeleted;
  putNode("d1", {});
  putNode("d2", {});
  putNode("s", {EdgeSpec{"e", "d1", "nodes", all}, EdgeSpec{"e", "d2", "nodes", all}});
  remove({"d1"});
  EXPECT_TRUE(exists("s"));
  remove({"d2"});
  EXPECT_FALSE(exists("s"));
}

TEST_F(RelationshipRules, NotificationsReplaceTheObjectOnlyWhenAnswered) {
  putNode("quiet", {});
  putNode("b", {}, "nodes", /*replaceOnNotify*/ true);
  putNode("a", {EdgeSpec{"e", "b", "nodes", DizNotifyIfSourceDeleted},
                EdgeSpec{"e", "quiet", "nodes", DizNotifyIfSourceDeleted}});
  remove({"a"});
  auto told = NotificationJournal::shared().take();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (Strings{"b:1:e", "quiet:1:e"}));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(reltest::labelOf(t.objectForKey("b", "nodes")), "b+notified1");
    EXPECT_EQ(reltest::labelOf(t.objectForKey("quiet", "nodes")), "quiet");
  });
}

TEST_F(RelationshipRules, AnEdgeNoLongerDeclaredActsAsIfItsSourceWereRemoved) {
  putNode("b", {});
  putNode("kept", {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", DizDeleteDestinationIfSourceDeleted},
                EdgeSpec{"e", "kept", "nodes", DizDeleteDestinationIfSourceDeleted}});
  // Writing a again with one edge less, and new rules on the other.
  putNode("a", {EdgeSpec{"e", "kept", "nodes", DizNotifyIfSourceDeleted}});
  EXPECT_EQ(surviving({"a", "b", "kept"}), (Strings{"a", "kept"}));
  EXPECT_EQ(storedEdges(), Strings{"e nodes/a->nodes/kept 1"});
  // The same list again changes nothing.
  putNode("a", {EdgeSpec{"e", "kept", "nodes", DizNotifyIfSourceDeleted}});
  EXPECT_EQ(storedEdges(), Strings{"e nodes/a->nodes/kept 1"});
  // An update that declares nothing deletes the stored edges.
  putNode("a", {});
  EXPECT_EQ(storedEdges(), Strings{});
  EXPECT_TRUE(exists("kept"));
}

TEST_F(RelationshipRules, RowsInsertedAndRemovedInOneTransaction) {
  putNode("b", {});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", DizDeleteDestinationIfSourceDeleted}})), "a",
                "nodes");
    t.removeObjectForKey("a", "nodes");
  }));
  EXPECT_EQ(surviving({"a", "b"}), Strings{}) << "the never-written edge's rules still run";
  EXPECT_EQ(storedEdges(), Strings{});

  // A declared edge to a row that does not exist is never written.
  putNode("a", {EdgeSpec{"e", "missing", "nodes", 0}});
  EXPECT_EQ(storedEdges(), Strings{});
  EXPECT_TRUE(exists("a"));
}

TEST_F(RelationshipRules, ARowidReusedInOneTransactionKeepsTheNewRowsEdges) {
  // The store gives a removed last row's rowid to the next insert: the new row must neither inherit
  // the removed row's edges nor lose its own.
  putNode("t", {});
  putNode("old", {EdgeSpec{"e", "t", "nodes", 0}});
  std::int64_t oldRowid = 0, newRowid = 0;
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    t.getRowid(&oldRowid, "old", "nodes");
    t.removeObjectForKey("old", "nodes");
    t.setObject(Value(Node::make("new", {EdgeSpec{"f", "t", "nodes", DizDeleteDestinationIfSourceDeleted}})), "new",
                "nodes");
    t.getRowid(&newRowid, "new", "nodes");
  }));
  ASSERT_EQ(oldRowid, newRowid) << "the store did not reuse the rowid; the case is not exercised";
  EXPECT_EQ(storedEdges(), Strings{"f nodes/new->nodes/t 8"});
  EXPECT_TRUE(exists("t"));
  remove({"new"});
  EXPECT_FALSE(exists("t"));
}

TEST_F(RelationshipRules, RemovingManyRowsAtOnceAppliesTheirRules) {
  putNode("d1", {});
  putNode("d2", {});
  putNode("s1", {EdgeSpec{"e", "d1", "nodes", DizDeleteDestinationIfSourceDeleted}});
  putNode("s2", {EdgeSpec{"e", "d2", "nodes", DizDeleteDestinationIfSourceDeleted}});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectsForKeys({"s1", "s2"}, "nodes"); }));
  EXPECT_EQ(surviving({"s1", "s2", "d1", "d2"}), Strings{});
}

}  // namespace
