// File edges: the stored form of a file (existing, not yet existing, names with URL characters),
// deletion after commit on the extension's queue and never after a rollback, the all-sources rule
// for files, emptying the store, and failed removals.

#include <sys/stat.h>

#include "platform/codecs/property_list.h"
#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"

namespace {

using namespace reltest;

// Builds a file edge to the given path, stores it with the default serializer and reads it back
// with the default deserializer. When the serializer yields no bytes it returns "<nothing
// stored>", so a failed store shows up as a mismatch in the comparison rather than as an empty
// path.
fs::path roundTrip(const fs::path& file) {
  auto edge = Edge::edgeWithNameToFile("f", file, 0);
  const auto data = DizEvozidizRelationshipOptions::defaultFileURLSerializer()(*edge);
  if (!data) return "<nothing stored>";
  return DizEvozidizRelationshipOptions::defaultFileURLDeserializer()(*edge, *data);
}

TEST(RelationshipFileForms, StoredFormsReadBackAsTheSameFile) {
  zorvel::test::TempDir dir;
  const fs::path existing = dir / "exists.txt";
  // Only this case is created on disk; every other case names a file or folders that do not exist,
  // so those paths have to be kept without being resolved.
  std::ofstream(existing) << "x";
  struct Case {
    const char* label;
    fs::path file;
  } cases[] = {
      {"existing file", existing},
      {"missing file in an existing folder", dir / "later.txt"},
      {"missing file two folders down", dir / "a" / "b" / "c.txt"},
      {"names with URL characters", dir / "50% off #1?.txt"},
      {"folders with URL characters", dir / "q?x" / "%41#" / "f.txt"},
  };
  // The label is added to the failure message, so a mismatch says which of the five forms failed.
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.file), c.file) << c.label;

  // A file that does not exist yet is kept as its nearest existing folder and the names below it.
  auto edge = Edge::edgeWithNameToFile("f", dir / "a" / "b.txt", 0);
  const auto data = DizEvozidizRelationshipOptions::defaultFileURLSerializer()(*edge);
  ASSERT_TRUE(data);
  const Value plist = platform::propertyListWithData(*data);
  EXPECT_EQ(plist["version"].asInt64(), 1);
  EXPECT_EQ(plist["pathComponents"], Value::array({"a", "b.txt"}));
  EXPECT_TRUE(plist["bookmarkData"].isData());
  // "bplist" is the opening of the binary property list format, so the stored bytes are binary
  // rather than XML.
  EXPECT_EQ(std::string(data->begin(), data->begin() + 6), "bplist");
}

// The edge already names /tmp/x, but each malformed input must still read as an empty path and
// never fall back to the file the edge was built with.
TEST(RelationshipFileForms, BytesThatNameNoFileGiveNothing) {
  auto edge = Edge::edgeWithNameToFile("f", "/tmp/x", 0);
  auto read = [&](const platform::Bytes& bytes) {
    return DizEvozidizRelationshipOptions::defaultFileURLDeserializer()(*edge, bytes);
  };
  // Dereferences the encoder's result without a check, so each dictionary built here must encode.
  auto plist = [](const Value& v) { return *platform::dataWithPropertyList(v, platform::PropertyListFormat::Binary); };
  // As the last check shows, "book" followed by an absolute folder path reads as that folder.
  // "book" alone, or "book" followed by a relative path, is rejected.
  const platform::Bytes folder = {'b', 'o', 'o', 'k', '/', 't', 'm', 'p'};
  struct Case {
    const char* label;
    platform::Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"exactly \"book\"", {'b', 'o', 'o', 'k'}},
      {"a relative bookmark", {'b', 'o', 'o', 'k', 'r', 'e', 'l'}},
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a list without components", plist(Value::dictionary({{"version", 1}, {"bookmarkData", Value(folder)}}))},
      {"a component that climbs out",
       plist(Value::dictionary({{"bookmarkData", Value(folder)}, {"pathComponents", Value::array({"..", "etc"})}}))},
      {"a component with a slash",
       plist(Value::dictionary({{"bookmarkData", Value(folder)}, {"pathComponents", Value::array({"a/../../b"})}}))},
  };
  // Covers missing components, a ".." component and a component with a slash. Each must give an
  // empty path, so stored bytes cannot lead outside the bookmarked folder.
  for (const Case& c : cases) EXPECT_EQ(read(c.bytes), fs::path()) << c.label;
  // This is the control case: the same bookmark with one plain component joins to /tmp/x. It shows
  // that the rejections above come from the components or the missing key, not from the bookmark
  // bytes.
  EXPECT_EQ(read(plist(Value::dictionary({{"bookmarkData", Value(folder)}, {"pathComponents", Value::array({"x"})}}))),
            fs::path("/tmp/x"));
}

TEST(RelationshipFileForms, OptionsKeepTheirDefaultsAndCopies) {
  LogCapture log;
  DizEvozidizRelationshipOptions options;
  EXPECT_FALSE(options.disableDizEvozidizRelationshipNodeProtocol());
  EXPECT_FALSE(options.allowedCollections());
  options.setFileURLSerializer(nullptr);
  options.setFileURLDeserializer(nullptr);
  options.setMigration(nullptr);
  EXPECT_TRUE(options.fileURLSerializer() && options.fileURLDeserializer() && options.migration());
  // The default migration: a path becomes the file; bytes without a path cannot be read.
  EXPECT_EQ(options.migration()(std::string("/a/b"), std::nullopt), fs::path("/a/b"));
  // Bytes without a path yield an empty path and a logged warning instead of an error.
  EXPECT_EQ(options.migration()(std::nullopt, platform::Bytes{1}), fs::path());
  EXPECT_TRUE(log->contains("Cannot migrate encrypted filePath"));

  // The extension keeps its own copy.
  options.setDisableDizEvozidizRelationshipNodeProtocol(false);
  // Options are copied when the extension is made, so the change on the next line must not reach
  // it.
  auto relationship = DizEvozidizRelationship::make(std::nullopt, options);
  options.setDisableDizEvozidizRelationshipNodeProtocol(true);
  EXPECT_FALSE(relationship->options().disableDizEvozidizRelationshipNodeProtocol());
  EXPECT_EQ(relationship->versionTag(), "");
  // The accessor must hand out the same queue on every call, because the file deletions are
  // serialized on it.
  EXPECT_EQ(relationship->fileManagerQueue(), relationship->fileManagerQueue());
}

class RelationshipFiles : public reltest::RelationshipFixture {
 protected:
  bool fileExists(const std::string& file) { return fs::exists(file); }
};

TEST_F(RelationshipFiles, DeletedAfterCommitAndKeptAfterRollback) {
  const std::string owned = makeFile("owned.txt");
  const std::string shared = makeFile("shared.txt");
  const std::string plain = makeFile("plain.txt");
  // Node a holds three edges: one file deleted with a, one kept until every source is gone, and
  // one with no rule. Node b shares the second file, so four edges are stored.
  putNode("a", {EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, owned},
                EdgeSpec{"file", "", "", DizDeleteDestinationIfAllSourcesDeleted, shared},
                EdgeSpec{"file", "", "", 0, plain}});
  putNode("b", {EdgeSpec{"file", "", "", DizDeleteDestinationIfAllSourcesDeleted, shared}});
  ASSERT_EQ(storedEdges().size(), 4u);

  // Rolled back (so not committed): nothing is deleted, the edges stay.
  ASSERT_FALSE(write([&](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectForKey("a", "nodes");
    t.removeObjectForKey("b", "nodes");
    t.rollback();
  }));
  drainFileQueue();
  EXPECT_TRUE(fileExists(owned));
  EXPECT_TRUE(fileExists(shared));
  EXPECT_TRUE(fileExists(plain));
  EXPECT_EQ(storedEdges().size(), 4u);

  // Committed: a's own file goes; the shared one waits for b.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "nodes"); }));
  drainFileQueue();
  EXPECT_FALSE(fileExists(owned));
  EXPECT_TRUE(fileExists(shared));
  EXPECT_TRUE(fileExists(plain));
  // Removing the last source, b, is what finally releases the shared file.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("b", "nodes"); }));
  drainFileQueue();
  EXPECT_FALSE(fileExists(shared));
  EXPECT_TRUE(fileExists(plain));
  // The no-rule edge is removed with its source even though its file stays on disk.
  EXPECT_EQ(storedEdges(), Strings{});
}

TEST_F(RelationshipFiles, AFileIsDeletedOnlyAfterTheCommit) {
  const std::string owned = makeFile("owned.txt");
  putNode("a", {EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, owned}});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectForKey("a", "nodes");
    // Still there while the transaction runs, and after its flush would have queued it.
    EXPECT_TRUE(fileExists(owned));
  }));
  // Deletion runs on the extension's file queue after the commit, so the queue must be drained
  // before the file is expected to be gone.
  drainFileQueue();
  EXPECT_FALSE(fileExists(owned));
}

TEST_F(RelationshipFiles, EmptyingTheStoreDeletesOnlyFilesWhoseEdgesSaySo) {
  const std::string owned = makeFile("owned.txt");
  const std::string lastSource = makeFile("last.txt");
  const std::string plain = makeFile("plain.txt");
  const std::string notified = makeFile("notified.txt");
  putNode("a", {EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, owned},
                EdgeSpec{"file", "", "", DizDeleteDestinationIfAllSourcesDeleted, lastSource},
                EdgeSpec{"file", "", "", 0, plain}, EdgeSpec{"file", "", "", DizNotifyIfSourceDeleted, notified}});
  // Wiping every collection counts as deleting every source. Both delete rules fire, while the
  // notify rule and the no-rule edge leave their files in place.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  drainFileQueue();
  EXPECT_FALSE(fileExists(owned));
  EXPECT_FALSE(fileExists(lastSource));
  EXPECT_TRUE(fileExists(plain)) << "a file no rule names was deleted with the store";
  EXPECT_TRUE(fileExists(notified));
  EXPECT_EQ(storedEdges(), Strings{});
}

TEST_F(RelationshipFiles, AFailedRemovalWarnsAndTheOthersAreStillRemoved) {
  LogCapture log;
  // This path is never created, so removing it fails. Its edge comes first, so the test shows that
  // the failure does not stop the removal of owned.
  const std::string gone = (dir / "never-made.txt").string();
  const std::string owned = makeFile("owned.txt");
  putNode("a", {EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, gone},
                EdgeSpec{"file", "", "", DizDeleteDestinationIfSourceDeleted, owned}});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "nodes"); }));
  drainFileQueue();
  EXPECT_FALSE(fileExists(owned));
  // The warning names the exact path that could not be removed.
  EXPECT_TRUE(log->contains("Error removing file (" + gone + ")"));
}

TEST_F(RelationshipFiles, TwoSpellingsOfOneFileAreOneDestination) {
  const std::string file = makeFile("one.txt");
  // sub is created so that the ".." spelling passes through a folder that really exists.
  fs::create_directory(dir / "sub");
  const std::string other = (dir / "sub" / ".." / "one.txt").string();
  putNode("a", {EdgeSpec{"file", "", "", DizDeleteDestinationIfAllSourcesDeleted, file}});
  putNode("b", {EdgeSpec{"file", "", "", DizDeleteDestinationIfAllSourcesDeleted, other}});
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // Either spelling counts both edges, so the paths are compared as one file; a nullopt name
    // still counts the same two edges.
    EXPECT_EQ(rel(t)->edgeCountWithNameToFile("file", file), 2u);
    EXPECT_EQ(rel(t)->edgeCountWithNameToFile(std::nullopt, other), 2u);
  });
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "nodes"); }));
  drainFileQueue();
  // After a is removed, b's edge still names the same file under its other spelling, so the
  // all-sources rule keeps it.
  EXPECT_TRUE(fileExists(file)) << "b still names the file";
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("b", "nodes"); }));
  drainFileQueue();
  EXPECT_FALSE(fileExists(file));
}

}  // namespace
