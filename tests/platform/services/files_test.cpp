/*
 * Tests FileManager and the private-file helpers that read and write the program's own files. Each
 * test works in a fresh TempDir, writes text directly with std::ofstream and reads it back through
 * the manager. A failure must report an NSPOSIXErrorDomain error that carries the errno code, the
 * path in NSFilePath and a description. The FileManager tests cover folders, moves and copies that
 * refuse to replace, attributes and dates, user extended attributes, atomic writes and the user
 * folders named by XDG variables. The later tests check that BoundedFileReader and the private
 * writers refuse links, second names, FIFOs and folders, and make files only their owner can use.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

using platform::Bytes;
using platform::Date;
using platform::ErrorPtr;
using platform::FileManager;
using ::testing::ElementsAre;
using zorvel::test::ScopedEnvironment;
using zorvel::test::TempDir;

namespace {

// Shorthand for the shared default manager that every test uses.
FileManager& files() { return FileManager::defaultManager(); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& path) {
  // A failed read gives "<unreadable>", so a test shows a string mismatch rather than
  // dereferencing an empty result.
  auto contents = files().readFile(path);
  return contents ? std::string(contents->begin(), contents->end()) : "<unreadable>";
}

// The ASSERT returns from this helper only, so the calling test carries on after a missing error.
void expectPosixError(const ErrorPtr& error, int code, const std::filesystem::path& path) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->userInfo()["NSFilePath"].asString(), path.string());
  EXPECT_FALSE(error->localizedDescription().empty());
}

}  // namespace

TEST(FileManager, CreatesFolderWithIntermediatesAndAcceptsExistingOne) {
  TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ErrorPtr error;
  // Without intermediates the missing parents give ENOENT, reported on the requested path.
  EXPECT_FALSE(files().createDirectory(deep, false, &error));
  expectPosixError(error, ENOENT, deep);

  EXPECT_TRUE(files().createDirectory(deep, true));
  EXPECT_TRUE(files().isDirectory(deep));
  // With intermediates an existing folder counts as success; without them the same call fails with
  // EEXIST.
  EXPECT_TRUE(files().createDirectory(deep, true));  // already there: fine

  error.reset();
  EXPECT_FALSE(files().createDirectory(deep, false, &error));
  expectPosixError(error, EEXIST, deep);

  // A file in the way of an intermediate folder is an error, not a silent success.
  writeText(dir / "file", "x");
  error.reset();
  EXPECT_FALSE(files().createDirectory(dir / "file" / "sub", true, &error));
  // ENOTDIR names the file in the way, not the requested path.
  expectPosixError(error, ENOTDIR, dir / "file");
}

TEST(FileManager, MovesCopiesAndRemovesTreesWithoutReplacing) {
  TempDir dir;
  ASSERT_TRUE(files().createDirectory(dir / "tree" / "inner", true));
  writeText(dir / "tree" / "top.txt", "top");
  writeText(dir / "tree" / "inner" / "deep.txt", "deep");

  // Copies the whole tree recursively and leaves the source untouched.
  EXPECT_TRUE(files().copyItem(dir / "tree", dir / "copy"));
  EXPECT_EQ(readText(dir / "copy" / "inner" / "deep.txt"), "deep");
  EXPECT_EQ(readText(dir / "tree" / "top.txt"), "top");

  ErrorPtr error;
  // Copying onto an existing item fails with EEXIST named on the destination.
  EXPECT_FALSE(files().copyItem(dir / "tree", dir / "copy", &error));
  expectPosixError(error, EEXIST, dir / "copy");

  error.reset();
  // A refused move leaves the existing destination as it was.
  EXPECT_FALSE(files().moveItem(dir / "tree", dir / "copy", &error));
  expectPosixError(error, EEXIST, dir / "copy");
  EXPECT_EQ(readText(dir / "copy" / "top.txt"), "top");

  EXPECT_TRUE(files().moveItem(dir / "tree", dir / "moved"));
  EXPECT_FALSE(files().fileExists(dir / "tree"));
  EXPECT_EQ(readText(dir / "moved" / "inner" / "deep.txt"), "deep");

  // Single files move and rename too.
  EXPECT_TRUE(files().moveItem(dir / "moved" / "top.txt", dir / "renamed.txt"));
  EXPECT_EQ(readText(dir / "renamed.txt"), "top");

  EXPECT_TRUE(files().removeItem(dir / "moved"));
  EXPECT_FALSE(files().fileExists(dir / "moved"));
  error.reset();
  // Removing something that is not there is an ENOENT error, not a quiet success.
  EXPECT_FALSE(files().removeItem(dir / "moved", &error));
  expectPosixError(error, ENOENT, dir / "moved");

  error.reset();
  // When the source is missing, the error names the source, not the destination.
  EXPECT_FALSE(files().moveItem(dir / "missing", dir / "elsewhere", &error));
  expectPosixError(error, ENOENT, dir / "missing");
  error.reset();
  EXPECT_FALSE(files().copyItem(dir / "missing", dir / "elsewhere", &error));
  expectPosixError(error, ENOENT, dir / "missing");
}

TEST(FileManager, RemovingLinkLeavesItsTarget) {
  TempDir dir;
  ASSERT_TRUE(files().createDirectory(dir / "target", false));
  writeText(dir / "target" / "kept.txt", "kept");
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  // Only the link goes; the folder it points to and the folder's file stay.
  EXPECT_TRUE(files().removeItem(dir / "link"));
  EXPECT_EQ(readText(dir / "target" / "kept.txt"), "kept");
}

TEST(FileManager, ListsFolderNamesSortedWithoutDotEntries) {
  TempDir dir;
  writeText(dir / "b.log", "");
  writeText(dir / "a.log", "");
  ASSERT_TRUE(files().createDirectory(dir / "c", false));
  // Names come sorted with no "." or ".." entries, and an empty folder gives an empty list, not an
  // empty optional.
  EXPECT_THAT(files().contentsOfDirectory(dir.path()).value(), ElementsAre("a.log", "b.log", "c"));
  EXPECT_THAT(files().contentsOfDirectory(dir / "c").value(), ElementsAre());

  ErrorPtr error;
  // Listing a file fails with ENOTDIR.
  EXPECT_FALSE(files().contentsOfDirectory(dir / "a.log", &error).has_value());
  expectPosixError(error, ENOTDIR, dir / "a.log");
}

TEST(FileManager, ReportsAttributesAndSetsModificationDate) {
  TempDir dir;
  auto path = dir / "file.log";
  // Five seconds of slack on each side allow for file system timestamp granularity.
  Date before = Date::now().addingTimeInterval(-5);
  writeText(path, "12345");
  auto attributes = files().attributesOfItem(path);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes->type, platform::FileType::Regular);
  EXPECT_EQ(attributes->size, 5u);
  EXPECT_GE(attributes->creationDate, before);
  EXPECT_LE(attributes->creationDate, Date::now().addingTimeInterval(5));
  EXPECT_GE(attributes->modificationDate, before);

  Date past = Date(500000000.25);  // 2016, with a fraction of a second
  ASSERT_TRUE(files().setModificationDate(path, past));
  attributes = files().attributesOfItem(path);
  ASSERT_TRUE(attributes.has_value());
  // The fraction of a second survives to within a microsecond.
  EXPECT_NEAR(attributes->modificationDate.timeIntervalSinceReferenceDate(), 500000000.25, 1e-6);
  // The creation date is not the modification date that was just set.
  EXPECT_GT(attributes->creationDate, past);

  EXPECT_EQ(files().attributesOfItem(dir.path())->type, platform::FileType::Directory);
  ErrorPtr error;
  EXPECT_FALSE(files().attributesOfItem(dir / "missing", &error).has_value());
  expectPosixError(error, ENOENT, dir / "missing");
}

TEST(FileManager, ExtendedAttributesRoundTripInUserNamespace) {
  TempDir dir;
  auto path = dir / "file.log";
  writeText(path, "log");
  // Probe whether the temporary file system takes user attributes at all.
  if (setxattr(path.c_str(), "user.probe", "", 0, 0) != 0) {
    if (errno == ENOTSUP) GTEST_SKIP() << "temporary file system has no user extended attributes";
    FAIL() << "setxattr probe failed: " << std::strerror(errno);
  }
  // The probe is removed so it does not appear in the attribute name lists below.
  removexattr(path.c_str(), "user.probe");

  // Given without the "user." prefix; the manager adds the prefix itself.
  const std::string name = "zorvel.log.archived";
  EXPECT_FALSE(files().hasExtendedAttribute(path, name));
  ErrorPtr error;
  // A missing attribute fails with ENODATA.
  EXPECT_FALSE(files().extendedAttribute(path, name, &error).has_value());
  expectPosixError(error, ENODATA, path);

  ASSERT_TRUE(files().setExtendedAttribute(path, name, Bytes{}));  // an empty value is a mark
  EXPECT_TRUE(files().hasExtendedAttribute(path, name));
  EXPECT_EQ(files().extendedAttribute(path, name), Bytes{});
  // Stored under "user." so other tools see it there.
  EXPECT_EQ(getxattr(path.c_str(), ("user." + name).c_str(), nullptr, 0), 0);

  // 12 bytes with an embedded zero show that values are binary and are not cut at a zero byte.
  Bytes value = bytes(std::string("binary\0value", 12));
  ASSERT_TRUE(files().setExtendedAttribute(path, "other", value));
  EXPECT_EQ(files().extendedAttribute(path, "other"), value);
  // Names come back without the prefix and in no fixed order.
  EXPECT_THAT(files().extendedAttributeNames(path).value(), ::testing::UnorderedElementsAre(name, "other"));

  ASSERT_TRUE(files().removeExtendedAttribute(path, name));
  EXPECT_FALSE(files().hasExtendedAttribute(path, name));
  error.reset();
  // Removing the attribute a second time fails with ENODATA.
  EXPECT_FALSE(files().removeExtendedAttribute(path, name, &error));
  expectPosixError(error, ENODATA, path);
  EXPECT_THAT(files().extendedAttributeNames(path).value(), ElementsAre("other"));
}

TEST(FileManager, WritesAtomicallyAndReadsBack) {
  TempDir dir;
  auto path = dir / "data.bin";
  // 11 bytes including an embedded zero byte.
  Bytes first = bytes(std::string("first\0bytes", 11));
  ASSERT_TRUE(files().writeFileAtomically(path, first));
  EXPECT_EQ(files().readFile(path), first);

  // Permissions set on the old file must survive the atomic replacement.
  chmod(path.c_str(), 0600);
  Bytes second(200000, 0x5a);
  ASSERT_TRUE(files().writeFileAtomically(path, second));
  EXPECT_EQ(files().readFile(path), second);
  EXPECT_EQ(files().attributesOfItem(path)->permissions, 0600u);
  // No temporary file is left behind.
  EXPECT_THAT(files().contentsOfDirectory(dir.path()).value(), ElementsAre("data.bin"));

  // An empty write leaves an empty file, not a missing one.
  ASSERT_TRUE(files().writeFileAtomically(path, Bytes{}));
  EXPECT_EQ(files().readFile(path), Bytes{});

  ErrorPtr error;
  // Only the code is checked for a missing parent folder; the path attached to the error is not.
  EXPECT_FALSE(files().writeFileAtomically(dir / "missing" / "x.bin", first, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
  error.reset();
  EXPECT_FALSE(files().readFile(dir / "missing.bin", &error).has_value());
  expectPosixError(error, ENOENT, dir / "missing.bin");
  // Writing over a folder fails and leaves the folder alone.
  ASSERT_TRUE(files().createDirectory(dir / "folder", false));
  // The write is refused and leaves the folder standing and the folder listing unchanged.
  EXPECT_FALSE(files().writeFileAtomically(dir / "folder", first));
  EXPECT_TRUE(files().isDirectory(dir / "folder"));
  EXPECT_THAT(files().contentsOfDirectory(dir.path()).value(), ElementsAre("data.bin", "folder"));
}

TEST(FileManager, UserFoldersFollowXdgVariables) {
  // Each ScopedEnvironment restores its variable at scope end, and nullptr unsets it.
  ScopedEnvironment home("HOME", "/home/someone");
  {
    ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
    ScopedEnvironment state("XDG_STATE_HOME", nullptr);
    // With the XDG variables unset, the folders fall back to defaults under HOME.
    EXPECT_EQ(files().applicationSupportDirectory(), "/home/someone/.local/share");
    EXPECT_EQ(files().cachesDirectory(), "/home/someone/.cache");
    EXPECT_EQ(files().stateDirectory(), "/home/someone/.local/state");
  }
  {
    ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
    ScopedEnvironment cache("XDG_CACHE_HOME", "/cache/home");
    ScopedEnvironment state("XDG_STATE_HOME", "/state/home");
    EXPECT_EQ(files().applicationSupportDirectory(), "/data/home");
    EXPECT_EQ(files().cachesDirectory(), "/cache/home");
    EXPECT_EQ(files().stateDirectory(), "/state/home");
  }
  {
    // Relative values are not valid base directories and are ignored.
    ScopedEnvironment data("XDG_DATA_HOME", "relative/data");
    // XDG_CACHE_HOME is not set in this block.
    ScopedEnvironment state("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(files().applicationSupportDirectory(), "/home/someone/.local/share");
    EXPECT_EQ(files().stateDirectory(), "/home/someone/.local/state");
  }
  {
    ScopedEnvironment tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(files().temporaryDirectory(), "/var/tmp");
  }
  {
    ScopedEnvironment tmp("TMPDIR", nullptr);
    // With TMPDIR unset, the temporary folder is /tmp.
    EXPECT_EQ(files().temporaryDirectory(), "/tmp");
  }
}

// ---- Private files ---------------------------------------------------------------------------------

using platform::BoundedFileReader;
using platform::PrivateFileStatus;

// lstat reads the link itself rather than its target. The mask keeps the permission, set-id and
// sticky bits, and 0 means the path could not be read.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The reader hands out a regular file with one name in chunks, and refuses at once, without a byte
// read, whatever else stands at the path; opening a FIFO never waits for a writer.
TEST(BoundedFileReader, ReadsOnlyARegularFileWithOneNameWithinTheLimit) {
  TempDir dir;
  // A 200 KiB file lets the limit be checked exactly: a limit equal to its size reads, and one
  // byte less gives TooLarge.
  const std::string big(200 * 1024, 'x');
  writeText(dir / "file", big);
  writeText(dir / "users-file", "the user's own");
  struct Case {
    const char* label;
    std::function<std::filesystem::path()> plant;
    std::uint64_t limit;
    PrivateFileStatus status;
  };
  // Each plant lambda makes its item only when its case runs, so the items are made in table
  // order.
  const Case cases[] = {
      {"a regular file", [&] { return dir / "file"; }, big.size(), PrivateFileStatus::Ok},
      {"one byte over the limit", [&] { return dir / "file"; }, big.size() - 1, PrivateFileStatus::TooLarge},
      {"nothing", [&] { return dir / "missing"; }, 100, PrivateFileStatus::Missing},
      {"a folder",
       [&] {
         std::filesystem::create_directory(dir / "folder");
         return dir / "folder";
       },
       100, PrivateFileStatus::Directory},
      {"a symbolic link",
       [&] {
         std::filesystem::create_symlink(dir / "users-file", dir / "link");
         return dir / "link";
       },
       100, PrivateFileStatus::Link},
      {"a hard link",
       [&] {
         // A hard link gives users-file a second name, and the reader refuses a file with a second
         // name as Link.
         std::filesystem::create_hard_link(dir / "users-file", dir / "hard");
         return dir / "hard";
       },
       100, PrivateFileStatus::Link},
      {"a link to a device",
       [&] {
         std::filesystem::create_symlink("/dev/zero", dir / "zero");
         return dir / "zero";
       },
       100, PrivateFileStatus::Link},
      {"a FIFO nobody writes to",
       [&] {
         // The FIFO has no writer, so only an open that does not wait can give NotRegular here
         // without hanging.
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       },
       100, PrivateFileStatus::NotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoundedFileReader reader(c.plant(), c.limit);
    // The status is known as soon as the reader is built, before any read.
    EXPECT_EQ(reader.status(), c.status);
    std::string read;
    std::size_t largest = 0;
    // The consumer returns true to keep reading and collects every chunk.
    const PrivateFileStatus result = reader.read([&](const std::uint8_t* bytes, std::size_t length) {
      read.append(reinterpret_cast<const char*>(bytes), length);
      largest = std::max(largest, length);
      return true;
    });
    EXPECT_EQ(result, c.status);
    // A refused path must deliver no bytes at all.
    EXPECT_EQ(read, c.status == PrivateFileStatus::Ok ? big : "") << "nothing read of a refused file";
    // No chunk may exceed kBoundedFileChunkSize.
    EXPECT_LE(largest, platform::kBoundedFileChunkSize);
  }

  // A descriptor the caller made itself, read from where it stands; a consumer that stops fails.
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Seeking to 1000 means the adopted reader's size counts from there: 204800 - 1000 = 203800
  // bytes.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  BoundedFileReader adopted(fd, big.size());
  EXPECT_EQ(adopted.size(), big.size() - 1000);
  // A consumer that returns false ends the read with Failed.
  EXPECT_EQ(adopted.read([](const std::uint8_t*, std::size_t) { return false; }), PrivateFileStatus::Failed);
  PrivateFileStatus status = PrivateFileStatus::Ok;
  // readBoundedFile returns an empty optional and reports the reason through the status pointer.
  EXPECT_FALSE(platform::readBoundedFile(dir / "link", 100, &status));
  EXPECT_EQ(status, PrivateFileStatus::Link);
  writeText(dir / "plain", "the program's own");
  EXPECT_EQ(platform::readBoundedFile(dir / "plain", 100), bytes("the program's own"));
}

// Writes go to the program's own regular files only: a link, a second name, a FIFO or a folder in
// a file's place is refused (and a truncating open never cuts the file it refuses); renames
// replace only a regular file; what is made is the user's alone, whatever the umask.
TEST(PrivateFiles, WritesNeverGoThroughALinkAndStayPrivate) {
  TempDir dir;
  writeText(dir / "users-file", "the user's own");
  std::filesystem::create_symlink(dir / "users-file", dir / "link");
  std::filesystem::create_hard_link(dir / "users-file", dir / "hard");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    int error;
  };
  // The expected errno for each refused item: ELOOP for the symbolic link and for the second name,
  // ENXIO for the FIFO, and EISDIR for the folder.
  for (const Case& c : {Case{"link", ELOOP}, Case{"hard", ELOOP}, Case{"fifo", ENXIO}, Case{"folder", EISDIR}}) {
    SCOPED_TRACE(c.name);
    errno = 0;
    // O_TRUNC is passed so that the later check on users-file proves the refusal came before any
    // truncation.
    EXPECT_EQ(platform::openFileForWriting((dir / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1);
    EXPECT_EQ(errno, c.error);
    // Written again each round so every rename attempt has a source file.
    writeText(dir / "new", "new");
    EXPECT_FALSE(platform::replaceRegularFile(dir / "new", dir / c.name)) << "a rename over it";
    EXPECT_FALSE(platform::writePrivateFileAtomically(dir / c.name, bytes("over it")));
  }
  EXPECT_EQ(readText(dir / "users-file"), "the user's own");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));

  // umask 0 would let wider modes through, so the modes checked below must come from the helpers
  // themselves.
  const mode_t previous = ::umask(0);
  const int fd = platform::openFileForWriting((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const bool written = platform::writePrivateFileAtomically(dir / "atomic", bytes("whole"));
  const bool folder = platform::createPrivateDirectory(dir / "a" / "b");
  ::umask(077 | 0200);  // even one that takes the owner's own write permission
  // Both the folder and its parent are made under the restrictive umask.
  const bool masked = platform::createPrivateDirectory(dir / "c" / "d");
  ::umask(previous);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Even with umask 0, new files come out 0600.
  EXPECT_EQ(modeOf(dir / "made"), 0600u);
  ASSERT_TRUE(written);
  EXPECT_EQ(readText(dir / "atomic"), "whole");
  EXPECT_EQ(modeOf(dir / "atomic"), 0600u);
  // A rename onto a regular file the program made itself is allowed.
  EXPECT_TRUE(platform::replaceRegularFile(dir / "new", dir / "atomic")) << "over the program's own file";
  EXPECT_EQ(readText(dir / "atomic"), "new");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(masked);
  // Intermediate folders are 0700 as well, under either umask.
  for (const char* name : {"a", "a/b", "c", "c/d"}) EXPECT_EQ(modeOf(dir / name), 0700u) << name;
  std::vector<std::string> left;
  // Any entry whose name starts with a dot counts as a leftover temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with(".")) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "no temporary file left behind";
}
