/*
 * Checks how the identity key of a login id is made, reloaded and refused on disk, and how the
 * folder for it is picked from environment variables. The identity cases run LoadIdentity against
 * real files in a temporary folder: a first call creates the file, and a later one has to judge
 * what it finds there. TIdentityLoad carries the outcome, an identity on success or a log_line
 * with the reason for a refusal. The folder cases need no disk, as ClientDataFolder takes its
 * variables through a lookup function.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "DataFolder.h"
#include "IdentityFile.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself, not on its target. The mask keeps the setuid, setgid and sticky
// bits too, so a match with 0700 also proves that none of them is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(IdentityFile, MadeOnceReadableByTheUserAloneThenTheSameKey) {
  const TTempFolder temp;
  const std::string folder = temp.Path() + "/share/p2p-client";  // missing: made on the way
  const TIdentityLoad first = LoadIdentity(folder, "alice");
  ASSERT_TRUE(first.identity) << first.log_line;
  const std::string file = folder + "/" + IdentityFileName("alice");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_FALSE(fs::exists(file + ".new"));

  // Equal public keys show that the second call read the file rather than generating a new key.
  const TIdentityLoad again = LoadIdentity(folder, "alice");
  ASSERT_TRUE(again.identity) << again.log_line;
  EXPECT_EQ(again.identity->Public(), first.identity->Public());
  EXPECT_TRUE(again.log_line.empty()) << again.log_line;
}

// Ids a file system would take as a path, a hidden name or nothing at all get files of their
// own in the folder, each with its own identity.
TEST(IdentityFile, EachIdItsOwnFileWhateverItHolds) {
  const TTempFolder temp;
  std::set<TIdentityKey> keys;
  for (const std::string id : {"alice", "bob", "a/b", "..", ".", "a b", "\xc3\xa9t\xc3\xa9", "A"}) {
    const TIdentityLoad load = LoadIdentity(temp.Path(), id);
    ASSERT_TRUE(load.identity) << id << ": " << load.log_line;
    EXPECT_TRUE(keys.insert(load.identity->Public()).second) << id;
    EXPECT_TRUE(fs::is_regular_file(temp.Path() + "/" + IdentityFileName(id))) << id;
  }
  // The iterator does not descend, so a file for "a/b" in a subfolder, or two ids sharing one
  // name, would leave the count below the eight keys.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(temp.Path())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, keys.size());
}

// A file someone else could read, or that is no identity file, is refused with a line naming
// it, and left as found: never repaired, never replaced by a new key.
TEST(IdentityFile, AnExposedOrBrokenFileIsRefusedAndLeftAlone) {
  struct TCase {
    const char* name;
    mode_t mode;
    bool truncate;
    const char* why;
  };
  // The first three keep the content intact so that only the mode can cause the refusal; the last
  // keeps 0600 so that only the content can.
  const TCase cases[] = {
      {"group reads", 0640, false, "other users may read it"},
      {"others read", 0604, false, "other users may read it"},
      {"group writes", 0620, false, "other users may read it"},
      {"cut short", 0600, true, "it is no identity file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TTempFolder temp;
    const TIdentityLoad made = LoadIdentity(temp.Path(), "bob");
    ASSERT_TRUE(made.identity);
    const std::string file = temp.Path() + "/" + IdentityFileName("bob");
    if (c.truncate) fs::resize_file(file, 10);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // Taken after the cut, so the later comparison expects 10 bytes in the truncated case.
    const auto size = fs::file_size(file);

    const TIdentityLoad load = LoadIdentity(temp.Path(), "bob");
    EXPECT_FALSE(load.identity);
    EXPECT_NE(load.log_line.find("Private chat is off: the identity file " + file + " is refused"),
              std::string::npos)
        << load.log_line;
    EXPECT_NE(load.log_line.find(c.why), std::string::npos) << load.log_line;
    EXPECT_EQ(ModeOf(file), c.mode);
    EXPECT_EQ(fs::file_size(file), size);
  }
}

TEST(IdentityFile, ALinkInItsPlaceIsRefused) {
  const TTempFolder temp;
  ASSERT_TRUE(LoadIdentity(temp.Path(), "bob").identity);
  const std::string target = temp.Path() + "/" + IdentityFileName("bob");
  const std::string link = temp.Path() + "/" + IdentityFileName("eve");
  // The target is a valid file of bob's, so following the link would hand eve his identity.
  fs::create_symlink(target, link);
  const TIdentityLoad load = LoadIdentity(temp.Path(), "eve");
  EXPECT_FALSE(load.identity);
  EXPECT_NE(load.log_line.find("it is no plain file"), std::string::npos) << load.log_line;
}

TEST(DataFolder, OwnVariableThenXdgThenHome) {
  struct TCase {
    const char* own;
    const char* xdg;
    const char* home;
    const char* folder;
  };
  const TCase cases[] = {
      {"/t/own", "/x", "/h", "/t/own"},
      {nullptr, "/x", "/h", "/x/p2p-client"},
      {"", "/x", "/h", "/x/p2p-client"},
      {nullptr, "relative", "/h", "/h/.local/share/p2p-client"},  // not absolute: ignored
      {nullptr, nullptr, "/h", "/h/.local/share/p2p-client"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const TCase& c : cases) {
    // Stands in for getenv, with nullptr for an unset variable. The name becomes a std::string so
    // that == compares text, not addresses.
    const TEnvLookup env = [&c](const char* name) -> const char* {
      const std::string n = name;
      if (n == kDataFolderVariable) return c.own;
      if (n == "XDG_DATA_HOME") return c.xdg;
      if (n == "HOME") return c.home;
      return nullptr;
    };
    EXPECT_EQ(ClientDataFolder(env), c.folder);
  }
}

}  // namespace
