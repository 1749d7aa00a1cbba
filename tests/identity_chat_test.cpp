// The client with a data folder: its identity per login id, kept across logins, and private chat
// off when the file is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "DataFolder.h"
#include "IdentityFile.h"
#include "PrivateFixture.h"
#include "TempFolder.h"

namespace {

class IdentityFixture : public PrivateFixture {
 protected:
  TTempFolder temp;
  std::string file = temp.Path() + "/" + IdentityFileName("abc");
  std::string today = "2026-12-15";

  void SetUp() override {
    files.folder = temp.Path();
    files.today = [this] { return today; };
    PrivateFixture::SetUp();
  }
  // The client logs out and another starts on the same folder: a new run, with a new key pair.
  // The one before stays until the end, as its end would close the UI queue both share.
  void Restart(const std::string& date) {
    Click();
    ended.push_back(std::move(form));
    today = date;
    window.udp_log.clear();
    window.tcp_log.clear();
    ClientFixture::SetUp();
  }
  std::vector<std::unique_ptr<TFrmP2PClient>> ended;
  // bob starts again on another machine, or someone else logs in as bob: another identity.
  void BobGetsANewIdentity() {
    bob.identity = TIdentity::Generate();
    bob.keys = TKeyPair();
  }
  std::size_t PeerLines(const std::string& line) const {
    return static_cast<std::size_t>(std::count(window.udp_log.begin(), window.udp_log.end(), line));
  }
  bool Logged(const std::string& start) const {
    return std::any_of(window.tcp_log.begin(), window.tcp_log.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
};

TEST_F(IdentityFixture, TheFirstLoginMakesTheIdentityAndLaterOnesKeepIt) {
  ConnectAndLogin();
  EXPECT_TRUE(Logged("A new identity for abc is kept in " + file)) << window.tcp_log.back();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TIdentityLoad saved = LoadIdentity(temp.Path(), "abc");
  ASSERT_TRUE(saved.identity);
  ASSERT_TRUE(form->PrivateChat().Identity());
  EXPECT_EQ(form->PrivateChat().Identity()->Public(), saved.identity->Public());
  Offer();
  ReadAnswer();

  Click();
  window.tcp_log.clear();
  ConnectAndLogin();
  EXPECT_FALSE(Logged("A new identity")) << "the same file, read again";
  EXPECT_EQ(form->PrivateChat().Identity()->Public(), saved.identity->Public());
}

// Readable by others: refused with a line, left as found, and no answer to the offer, so the
// client stays plain for this login.
TEST_F(IdentityFixture, AFileOthersMayReadLeavesTheClientPlain) {
  ASSERT_TRUE(LoadIdentity(temp.Path(), "abc").identity);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ConnectAndLogin();
  OpenEndpoint();
  EXPECT_TRUE(Logged("Private chat is off: the identity file " + file +
                     " is refused: other users may read it"));
  Offer();
  EXPECT_EQ(ReadServer(1, 200ms), "") << "an answer without an identity";
  ApplySet(Set());
  EXPECT_TRUE(window.private_rows.empty());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

const std::string kChanged =
    "bob's identity key has changed since 2026-12-15: compare the safety code again";

// bob is remembered at first sight; at the next run the same identity shows the same code
// without a word, and another one is shown as changed, with the peer log's line once per run.
TEST_F(IdentityFixture, APeerRememberedAcrossRunsAndAnotherKeyUnderItsIdShownAsChanged) {
  ConnectPrivate();
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Private}}));
  const std::string code = window.private_rows.at(0);

  Restart("2026-12-16");
  ConnectPrivate();
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Private}}));
  EXPECT_EQ(window.private_rows.at(0), code) << "the same identities, the same code";
  EXPECT_TRUE(window.udp_log.empty()) << window.udp_log.front();

  Restart("2026-12-17");
  BobGetsANewIdentity();
  ConnectPrivate();
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Changed}}));
  EXPECT_NE(window.private_rows.at(0), code);
  EXPECT_EQ(window.udp_log, std::vector<std::string>{kChanged});
  ApplySet(Set());  // listed again: the row is marked again, the log says nothing more
  Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({bob.Key()}));
  PumpFor(50ms);
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Changed}}));
  EXPECT_EQ(PeerLines(kChanged), 1u);
  // Sealed still, to the new key: the mark, not the channel, tells the user.
  window.selected = 0;
  window.texts[TEditId::Message] = "still sealed";
  form->BtnSendMsgClick();
  bob.Pair(*form->PrivateChat().PublicKey());
  EXPECT_EQ(bob.Open(Next(bob.probe)).text, "still sealed");
}

// The user marks bob verified after comparing the code: kept across runs, and lost, loudly, when
// bob's identity changes.
TEST_F(IdentityFixture, AVerifiedMarkLastsAcrossRunsAndIsLostLoudlyOnAChange) {
  ConnectPrivate();
  form->MarkVerifiedClick(0, true);
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Verified}}));
  form->MarkVerifiedClick(1, true);  // carl is plain: nothing to mark
  form->MarkVerifiedClick(7, true);  // no such row
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Verified}}));

  Restart("2026-12-20");
  ConnectPrivate();
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Verified}}));

  Restart("2026-12-21");
  BobGetsANewIdentity();
  ConnectPrivate();
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Changed}}));
  ASSERT_EQ(window.udp_log.size(), 2u);
  EXPECT_EQ(window.udp_log[0], kChanged);
  EXPECT_EQ(window.udp_log[1].rfind("WARNING: bob is no longer marked verified", 0), 0u)
      << window.udp_log[1];
  // Compared again: the new key is the one remembered, verified.
  form->MarkVerifiedClick(0, true);
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Verified}}));
  form->MarkVerifiedClick(0, false);
  EXPECT_EQ(window.marks, (std::map<int, EUserMark>{{0, EUserMark::Private}}));
}

}  // namespace
