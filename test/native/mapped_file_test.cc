/*
 * Checks that a MappedFile maps regular files, tells the kinds of refusal apart and holds one
 * descriptor at a time. A single test fills a temporary directory with a file, an empty file, a
 * directory and a FIFO and runs open over a table of their names. It then follows the process's
 * descriptors through destruction and repeated opens of one object.
 */
#include "load/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "load_test_support.h"

namespace fs = std::filesystem;

namespace {

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The iterator itself holds a descriptor while it lists the directory and is counted too, so only
// the difference between two results means something.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(MappedFile, OpensMapsAndReleases) {
  TempDir dir;
  dir.write("a.json", "[1,2,3]");
  dir.write("empty.json", "");
  fs::create_directory(dir.file("sub.json"));
  ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool ok;
    uint64_t size;
    bool mapped;
    std::string notRegular;  // the kind of a refused entry that is no regular file
    int error;               // the reason of another refusal
  };
  const Case cases[] = {
      {"a.json", true, 7, true, "", 0},
      {"empty.json", true, 0, false, "", 0},  // open, nothing mapped
      {"missing.json", false, 0, false, "", ENOENT},
      {"sub.json", false, 0, false, "directory", 0},
      {"fifo.json", false, 0, false, "FIFO", 0},  // opened without waiting for a writer
  };
  for (const Case& c : cases) {
    MappedFile file;
    EXPECT_EQ(file.open(dir.file(c.name)), c.ok) << c.name;
    // A null notRegular becomes an empty string first, since a null pointer cannot be compared
    // with a std::string.
    EXPECT_EQ(file.notRegular ? file.notRegular : "", c.notRegular) << c.name;
    EXPECT_EQ(file.error, c.error) << c.name;
    EXPECT_EQ(file.data != nullptr, c.mapped) << c.name;
    if (c.ok) {
      EXPECT_EQ(file.size, c.size) << c.name;
      EXPECT_TRUE(descriptorOpen(file.fd)) << c.name;
    } else {
      EXPECT_EQ(file.fd, -1) << c.name;
    }
    if (c.mapped) EXPECT_EQ(std::string(file.data, file.size), "[1,2,3]");
  }

  // Destruction and a second open release the descriptor of the first file.
  int fd = -1;
  {
    MappedFile file;
    ASSERT_TRUE(file.open(dir.file("a.json")));
    fd = file.fd;
  }
  // Nothing may open a descriptor between the release and this check, or the number could be in
  // use again.
  EXPECT_FALSE(descriptorOpen(fd));
  MappedFile file;
  ASSERT_TRUE(file.open(dir.file("a.json")));
  const size_t before = openDescriptors();
  for (int i = 0; i < 6; ++i) {
    // Starts with empty.json (i = 0) and ends with a.json (i = 5), so the object passes between
    // unmapped and mapped and finishes with the bytes compared below.
    ASSERT_TRUE(file.open(dir.file(i % 2 ? "a.json" : "empty.json")));
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(std::string(file.data, file.size), "[1,2,3]");
  EXPECT_FALSE(file.open(dir.file("missing.json")));
  // The failed open has also given up a.json's descriptor, which the earlier count included.
  EXPECT_EQ(openDescriptors(), before - 1);
  EXPECT_EQ(file.data, nullptr);
  EXPECT_EQ(file.size, 0u);
}

}  // namespace
