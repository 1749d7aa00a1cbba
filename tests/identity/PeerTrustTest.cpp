#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DataFolder.h"
#include "PeerTrust.h"
#include "TempFolder.h"

namespace {

TIdentityKey Key(unsigned char fill) {
  TIdentityKey key{};
  key.fill(fill);
  return key;
}

// One run of the client for the login "alice": its own trust, opened on the shared folder.
struct TRun {
  std::string today;
  TPeerTrust trust{[this] { return today; }};
  TTrustLines lines;

  TRun(const std::string& folder, std::string date) : today(std::move(date)) {
    EXPECT_TRUE(trust.Open(folder, "alice", lines)) << lines.server.front();
  }
  EUserMark Seen(const std::string& id, unsigned char key) {
    return trust.Seen(id, Key(key), lines);
  }
};

const std::string kChanged =
    "bob's identity key has changed since 2026-12-15: compare the "
    "safety code again";

TEST(PeerTrust, RememberedAcrossRunsChangedKeyWarnsUntilVerified) {
  const TTempFolder temp;
  {
    TRun run(temp.Path(), "2026-12-15");
    EXPECT_EQ(run.Seen("bob", 1), EUserMark::Private);
    EXPECT_EQ(run.Seen("bob", 1), EUserMark::Private);
    EXPECT_TRUE(run.lines.peer.empty());
    struct stat st {};
    ASSERT_EQ(::stat((temp.Path() + "/" + PeersFileName("alice")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    TRun run(temp.Path(), "2026-12-16");
    EXPECT_EQ(run.Seen("bob", 1), EUserMark::Private);  // the same key: nothing to say
    EXPECT_TRUE(run.lines.peer.empty());
    // Another key under the same id: a warning, once in the run.
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Changed);
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Changed);
    EXPECT_EQ(run.lines.peer, std::vector<std::string>{kChanged});
    // Another login id remembers its own peers.
    TPeerTrust carol([] { return "2026-12-16"; });
    TTrustLines lines;
    ASSERT_TRUE(carol.Open(temp.Path(), "carol", lines));
    EXPECT_EQ(carol.Seen("bob", Key(2), lines), EUserMark::Private);
  }
  {
    // Still compared against the key first seen, so the warning comes again next run.
    TRun run(temp.Path(), "2026-12-17");
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Changed);
    EXPECT_EQ(run.lines.peer, std::vector<std::string>{kChanged});
    run.trust.SetVerified("bob", Key(2), true, run.lines);
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Verified);
  }
  {
    TRun run(temp.Path(), "2026-12-18");
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Verified);
    EXPECT_TRUE(run.lines.peer.empty());
    run.trust.SetVerified("bob", Key(2), false, run.lines);
    EXPECT_EQ(run.Seen("bob", 2), EUserMark::Private);
  }
}

TEST(PeerTrust, AVerifiedPeerLosesItsMarkLoudlyOnAnotherKey) {
  const TTempFolder temp;
  {
    TRun run(temp.Path(), "2026-12-15");
    run.Seen("bob", 1);
    run.trust.SetVerified("bob", Key(1), true, run.lines);
  }
  {
    TRun run(temp.Path(), "2026-12-20");
    EXPECT_EQ(run.Seen("bob", 3), EUserMark::Changed);
    ASSERT_EQ(run.lines.peer.size(), 2u);
    EXPECT_EQ(run.lines.peer[0], kChanged);
    EXPECT_EQ(run.lines.peer[1].rfind("WARNING: bob is no longer marked verified", 0), 0u)
        << run.lines.peer[1];
  }
  {
    // The mark is gone for good: the first key back is private, not verified.
    TRun run(temp.Path(), "2026-12-21");
    EXPECT_EQ(run.Seen("bob", 1), EUserMark::Private);
  }
}

TEST(PeerTrust, AnExposedOrBrokenListIsRefused) {
  for (const bool exposed : {true, false}) {
    const TTempFolder temp;
    {
      TRun run(temp.Path(), "2026-12-15");
      run.Seen("bob", 1);
    }
    const std::string file = temp.Path() + "/" + PeersFileName("alice");
    if (exposed)
      std::filesystem::permissions(file, std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
    else
      std::ofstream(file, std::ios::app) << "62 not-a-key 2026-12-15 verified\n";
    TPeerTrust trust;
    TTrustLines lines;
    EXPECT_FALSE(trust.Open(temp.Path(), "alice", lines));
    ASSERT_EQ(lines.server.size(), 1u);
    EXPECT_EQ(lines.server[0].rfind("Private chat is off: the remembered peers in " + file, 0), 0u)
        << lines.server[0];
  }
}

}  // namespace

namespace {

// A hostile server can name a new id with every set: the list keeps kMaxRememberedPeers ids,
// refuses the next new one, and still updates one it holds.
TEST(RememberedPeers, KeepsTheBoundsIdsAndNoMore) {
  TRememberedPeers peers;
  const TRememberedPeer peer{TIdentityKey{}, "2026-12-18", false};
  for (std::size_t i = 0; i < kMaxRememberedPeers; ++i)
    ASSERT_TRUE(peers.Put("u" + std::to_string(i), peer)) << i;
  EXPECT_FALSE(peers.Put("one more", peer));
  EXPECT_EQ(peers.Find("one more"), nullptr);
  EXPECT_TRUE(peers.Put("u0", {TIdentityKey{}, "2026-12-18", true}));
  EXPECT_TRUE(peers.Find("u0")->verified);
}

}  // namespace
