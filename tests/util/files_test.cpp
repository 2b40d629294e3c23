/*
 * Tests the path and file helpers in two groups. The PathText tests work on strings alone and fix
 * how paths are split and joined, while the Files tests act on real entries inside a temporary
 * directory. Failures are reported through return values: an empty string, false or -1. The upward
 * search test adds files step by step, so its assertions depend on their order.
 */
#include "util/files.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"

namespace {

using test_support::TemporaryDirectory;
using test_support::WorkingDirectory;

struct PathCase {
  std::string path;
  std::string extension;
  std::string withoutExtension;
  std::string directory;
  std::string fileName;
};

TEST(PathText, SplitsAtTheLastDotAndSlash) {
  // The dot and the slash are looked for independently. In "dir.d/file" the last dot belongs to
  // the directory, so the extension is "d/file" and the rest is "dir". A bare "file" lies in ".",
  // whereas "/file" has the directory "", which joinPath turns back into "/file".
  const PathCase cases[] = {
      {"archive.tar.gz", "gz", "archive.tar", ".", "archive.tar.gz"},
      {"dir.d/file", "d/file", "dir", "dir.d", "file"},
      {"file", "", "file", ".", "file"},
      {"/file", "", "/file", "", "file"},
      {"a/b/c.json", "json", "a/b/c", "a/b", "c.json"},
      {"a/", "", "a/", "a", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(util::fileExtension(c.path), c.extension);
    EXPECT_EQ(util::removeExtension(c.path), c.withoutExtension);
    EXPECT_EQ(util::directoryOf(c.path), c.directory);
    EXPECT_EQ(util::fileNameOf(c.path), c.fileName);
  }
}

TEST(PathText, JoinStripsOneTrailingSlash) {
  EXPECT_EQ(util::joinPath("a/", "b"), "a/b");
  EXPECT_EQ(util::joinPath("a", "b"), "a/b");
  EXPECT_EQ(util::joinPath("", "b"), "/b");
  EXPECT_EQ(util::joinPath("a//", "b"), "a//b");
  EXPECT_EQ(util::stripTrailingSlash("a//"), "a/");
  EXPECT_EQ(util::stripTrailingSlash(""), "");
}

TEST(Files, ReadExistRemove) {
  TemporaryDirectory dir;
  // The length is given explicitly because the text holds a zero byte, at which a plain C string
  // would end: 4 letters, CR, LF, the zero and 6 letters make 13. Reading must also leave the CR
  // LF pair as it is.
  const std::string bytes("line\r\n\0binary", 13);
  const std::string file = dir.write("data.bin", bytes);
  EXPECT_EQ(util::readFile(file), bytes);
  // A missing file reads as an empty string, so callers that must tell it from an empty file need
  // fileExists.
  EXPECT_EQ(util::readFile(dir / "missing"), "");
  EXPECT_TRUE(util::fileExists(file));
  EXPECT_FALSE(util::fileExists(dir / "missing"));
  EXPECT_TRUE(util::removeFileIfExists(file));
  EXPECT_FALSE(util::fileExists(file));
  EXPECT_FALSE(util::removeFileIfExists(file));
}

TEST(Files, DirectoryTests) {
  TemporaryDirectory dir;
  const std::string file = dir.write("file.txt", "x");
  EXPECT_TRUE(util::isDirectory(dir.path()));
  EXPECT_FALSE(util::isDirectory(file));
  EXPECT_FALSE(util::isDirectory(dir / "missing"));
  EXPECT_TRUE(util::isFileOrDirectory(dir.path()));
  EXPECT_TRUE(util::isFileOrDirectory(file));
  EXPECT_FALSE(util::isFileOrDirectory(dir / "missing"));
  // A character device is neither.
  EXPECT_FALSE(util::isFileOrDirectory("/dev/null"));
  EXPECT_FALSE(util::isDirectory("/dev/null"));
}

TEST(Files, MakeDirectory) {
  TemporaryDirectory dir;
  EXPECT_EQ(util::makeDirectory(dir / "one"), 0);
  EXPECT_TRUE(util::isDirectory(dir / "one"));
  // Unlike makeDirectories, this call treats an existing directory as a failure, and it does not
  // create a missing parent.
  EXPECT_EQ(util::makeDirectory(dir / "one"), -1);
  EXPECT_EQ(util::makeDirectory(dir / "missing/two"), -1);
}

TEST(Files, MakeDirectoriesCreatesMissingParents) {
  TemporaryDirectory dir;
  EXPECT_TRUE(util::makeDirectories(dir / "a/b/c"));
  EXPECT_TRUE(util::isDirectory(dir / "a/b/c"));
  EXPECT_TRUE(util::makeDirectories(dir / "a/b/c"));  // already there
  const std::string file = dir.write("plain", "x");
  EXPECT_FALSE(util::makeDirectories(file));
  EXPECT_FALSE(util::makeDirectories(file + "/sub/dir"));  // a parent is a regular file
  {
    WorkingDirectory inside(dir.path());
    EXPECT_TRUE(util::makeDirectories("relative/x"));
    EXPECT_TRUE(util::isDirectory("relative/x"));
  }
}

TEST(Files, FindFileUpwardsSearchesAncestorsThenTheWorkingDirectory) {
  TemporaryDirectory dir;
  // Declared after dir, so it is destroyed first, before the directory it refers to.
  WorkingDirectory inside(dir.path());
  dir.write("data/sub/deeper/nothing.txt", "");

  // Nothing anywhere.
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 5), "");
  EXPECT_EQ(util::findFileUpwards("calibration.json", 5), "");

  // Found in the working directory only once the path runs out of slashes.
  dir.write("calibration.json", "{}");
  // The second argument limits the steps upwards. One step from data/sub tries only
  // data/calibration.json, and zero steps try only the given path.
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 1), "");
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 5), "calibration.json");
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 0), "");

  // The nearest ancestor wins; the file's own directory is not searched again.
  dir.write("data/calibration.json", "{}");
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 1), "data/calibration.json");
  // One step from data/sub/deeper reaches data/sub, which has no such file yet; the second step
  // reaches data and finds it.
  EXPECT_EQ(util::findFileUpwards("data/sub/deeper/calibration.json", 1), "");
  EXPECT_EQ(util::findFileUpwards("data/sub/deeper/calibration.json", 2), "data/calibration.json");

  // The path itself comes first.
  dir.write("data/sub/calibration.json", "{}");
  EXPECT_EQ(util::findFileUpwards("data/sub/calibration.json", 0), "data/sub/calibration.json");
}

}  // namespace
