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

  void SetUp() override {
    files.folder = temp.Path();
    PrivateFixture::SetUp();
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

}  // namespace
