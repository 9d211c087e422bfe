// A writer killed at random moments between commits and file deletions: every commit it reported
// keeps its rows and edges, no edge is left pointing at a removed row or a deleted file, and the
// store goes on applying the rules after it is opened again. The writer is this program itself,
// started again with REL_KILL_TEST_DIR set.

#include <unistd.h>

#include <random>

#include "support/killed_writer.h"
#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"

namespace {

using namespace reltest;

// Commit n writes "d<n>" and "s<n>" (s owns d and the file "f<n>") and removes "s<n-3>", whose
// rules take "d<n-3>" and queue "f<n-3>" for deletion.
constexpr int kKeep = 3;

std::string fileFor(const fs::path& dir, long n) { return (dir / ("f" + std::to_string(n))).string(); }

TEST(RelationshipKill, ChildWriter) {
  const char* dirText = std::getenv("REL_KILL_TEST_DIR");
  if (!dirText) GTEST_SKIP() << "only runs as the writer process of the kill test";
  const fs::path dir = dirText;
  const long start = std::atol(std::getenv("REL_KILL_TEST_START"));
  const int fd = std::atoi(std::getenv("REL_KILL_TEST_FD"));
  auto database = DizEvozidiz::create((dir / "store.sqlite").string(), reltest::nodeClosures());
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  ASSERT_TRUE(database->registerExtension(DizEvozidizRelationship::make(), "rel", connection));
  for (long n = start;; ++n) {
    const std::string file = fileFor(dir, n);
    std::ofstream(file) << n;
    const std::string s = "s" + std::to_string(n), d = "d" + std::to_string(n);
    const bool committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(Value(Node::make(d, {})), d, "nodes");
      t.setObject(Value(Node::make(s, {EdgeSpec{"own", d, "nodes", DizDeleteDestinationIfSourceDeleted},
                                       EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, file}})),
                  s, "nodes");
      if (n - kKeep >= 1) t.removeObjectForKey("s" + std::to_string(n - kKeep), "nodes");
    });
    if (!committed) std::_Exit(4);
    const std::string line = std::to_string(n) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
  }
}

class RelationshipKillFixture : public reltest::RelationshipFixture {};

TEST_F(RelationshipKillFixture, EveryReportedCommitKeepsItsEdgesAcrossASigkill) {
  connection.reset();
  relationship.reset();
  zorvel::test::closeDatabase(database);
  std::mt19937 random(4242);
  long next = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int reports = std::uniform_int_distribution<int>(2, 25)(random);
    const auto writer = zorvel::test::runAndKillWriter(
        "RelationshipKill.ChildWriter",
        {{"REL_KILL_TEST_DIR", dir.path().string()}, {"REL_KILL_TEST_START", std::to_string(next)}}, "REL_KILL_TEST_FD",
        reports);
    ASSERT_TRUE(writer.killed);
    const long reported = writer.lastReported;
    ASSERT_GE(reported, next);

    open();
    // Rows and edges of every reported commit: whole, or (for an owner removed by a later commit)
    // gone together with what it owned.
    const Strings edges = storedEdges();
    auto has = [&](const std::string& line) { return std::find(edges.begin(), edges.end(), line) != edges.end(); };
    long last = reported;
    while (exists("s" + std::to_string(last + 1))) ++last;  // a commit made but not yet reported
    for (long n = 1; n <= last; ++n) {
      const std::string s = "s" + std::to_string(n), d = "d" + std::to_string(n);
      const bool removedByLater = n <= last - kKeep;
      if (removedByLater) {
        EXPECT_FALSE(exists(s)) << s;
        EXPECT_FALSE(exists(d)) << d << " outlived its owner";
      } else {
        EXPECT_TRUE(exists(s)) << s << " of a reported commit is lost";
        EXPECT_TRUE(exists(d)) << d;
        EXPECT_TRUE(has("own nodes/" + s + "->nodes/" + d + " 8")) << s;
        EXPECT_TRUE(has("file nodes/" + s + "->file:" + fileFor(dir.path(), n) + " 8")) << s;
        EXPECT_TRUE(fs::exists(fileFor(dir.path(), n))) << "a file a live edge names was deleted";
      }
    }
    // No edge names a row that is gone or a file that is gone.
    for (const std::string& line : edges) {
      EXPECT_EQ(line.find("#"), std::string::npos) << line;
      const std::size_t file = line.find("file:");
      if (file != std::string::npos) {
        EXPECT_TRUE(fs::exists(line.substr(file + 5, line.rfind(' ') - file - 5))) << line;
      }
    }
    EXPECT_EQ(edges.size(), 2u * static_cast<std::size_t>(std::min<long>(kKeep, last)));
    next = last + 1;
    connection.reset();
    relationship.reset();
    zorvel::test::closeDatabase(database);
  }

  // The reopened store goes on applying the rules.
  open();
  const long owner = next - 1;
  const std::string file = fileFor(dir.path(), owner);
  ASSERT_TRUE(
      write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("s" + std::to_string(owner), "nodes"); }));
  drainFileQueue();
  EXPECT_FALSE(exists("d" + std::to_string(owner)));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
