// The signing exports over the real dialogs library, driven through the test
// operator as a person would: the confirmation, the co-sign confirmation
// with its signers, the password on the hard disk, and the sign dialog's
// failures as the page's errors.
#include <OskelPKIX_QM.h>
#include <tarvok/certinfo.h>

#include <functional>

#include "free_check.h"
#include "real_dialogs.h"

namespace {

using namespace signtest;

TEST_F(RealDialogs, AConfirmedTextSignedWithThePasswordOnTheHardDisk) {
  std::string shown;
  op.OnDialog(kSignInfo, [&](Win& w) {
    shown = w.Text(kSignInfoText);
    w.Click(IDOK);
  });
  EnterPassword();
  blocktest::Out out;
  const std::string text = "pay 10 to 42";
  ASSERT_EQ(0, QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, reinterpret_cast<const unsigned char*>(text.data()),
                             int(text.size()), "", 0x1 | 0x100, "Confirm", 3, nullptr, "shown text", &out.p, &out.n))
      << ErrMsg();
  EXPECT_EQ("shown text", shown);
  EXPECT_EQ(text, CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
  EXPECT_EQ(0, op.HandlersLeft());
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099"}), Notices());
}

TEST_F(RealDialogs, TheSignDialogsFailuresBecomeThePagesErrors) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int storage, code;
    std::vector<std::string> boxes;
  } cases[] = {
      {"confirmation cancelled", [&] { op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDCANCEL); }); }, 0, -1320, {}},
      {"dialog cancelled",
       [&] {
         op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDOK); });
         op.OnDialog(kSignDialog, [](Win& w) { w.Click(kDialogCancel); });
       },
       0, -1201, {}},
      {"wrong passwords",
       [&] {
         op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDOK); });
         op.OnDialog(kSignDialog, [](Win& w) {
           for (int i = 0; i < 3; ++i) {
             w.Type(kPassword, "wrong-1");
             w.Click(kDialogOk);
           }
         });
       },
       0, 128, std::vector<std::string>(3, kWrongPasswordBox)},
      {"no medium",
       [&] {
         op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDOK); });
         RefuseSignDialog();
       },
       0x10000000, -2016, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    s_->nAvailableStorage = c.storage;
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0x1, "", 3, nullptr, &out.p, &out.n));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
    if (c.code == 128) {
      EXPECT_NE(std::string::npos, ErrMsg().find("3")) << ErrMsg();
    }
    EXPECT_EQ(boxes_, c.boxes);
    boxes_.clear();
  }
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ("1099", Notices().back());
}

TEST_F(RealDialogs, CoSigningShowsTheSignersAndAddsTheUsersSignature) {
  Signer first = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=first signer");
  WriteBytes(dir_.path() / "text.txt", "contract");
  fs::path der = dir_.path() / "first.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in",
                                         (dir_.path() / "text.txt").string(), "-signer", first.cert.cert_pem.string(),
                                         "-inkey", first.cert.key_pem.string(), "-outform", "DER", "-out",
                                         der.string()}));
  std::vector<std::string> rows;
  op.OnDialog(kSignAddInfo, [&](Win& w) {
    for (const auto& r : w.ReadList(kCertList).rows) rows.push_back(r.cells.at(2));
    w.Click(IDOK);
  });
  EnterPassword();
  const std::string hex = blocktest::Hex(ReadText(der));
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignDataAdd(s_.get(), gate_.c_str(), "", hex.c_str(), 0x1, "Co-sign", 3, &out.p, &out.n))
      << ErrMsg();
  EXPECT_EQ((std::vector<std::string>{"first signer"}), rows);
  std::string result = Unhex(std::string(out.p, size_t(out.n)));
  if (result.find("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") > 8) result = WrapSignedData(result);
  EXPECT_EQ("contract", CmsVerify(result));
}

// The secrets the call handles are wiped before their memory goes back: the
// session password the session manager holds and the page's dataEX password
// and PIN, which go to the dialog.
TEST_F(RealDialogs, NoSecretIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  static char kSessionPassword[] = "sess-pass-5d2e91ab";
  static char kPin[] = "pin-71c4";
  ASSERT_EQ(0, qvcs::getSessionInfo(s_.get(), ("SEARCH_ENC\nSESSIONINFO=" + gate_ + ":" + pid_ + "\n").c_str(),
                                    gate_.c_str()));
  ASSERT_EQ(0, qvcs::SetSessionInfo(s_.get(), gate_.c_str(), "", "", 0, kSessionPassword));
  s_->nSecContext = 0x40;
  for (const char* secret : {static_cast<const char*>(kPin), static_cast<const char*>(kSessionPassword)}) {
    SCOPED_TRACE(secret);
    nimbra::test::FreeChecker check(secret);
    QVSignExData extra{};
    extra.pin = kPin;
    extra.password = kSessionPassword;
    op.OnDialog(kSignDialog, [](Win& w) { w.Click(kDialogCancel); });
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0x2 | 0x40000, "", 3, &extra, &out.p,
                              &out.n));
    EXPECT_EQ(0u, check.hits()) << check.first_hit_size();
    // The session names no certificate (no subject given above), so the
    // dialog, held to the session's certificate, finds none before it is
    // cancelled.
    EXPECT_EQ(boxes_, std::vector<std::string>{"The requested certificate was not found."});
    boxes_.clear();
  }
}

}  // namespace

// A choice the dialog cached for the page's server comes back silently when
// the session manager holds the session's password: the second signature
// shows no window (a window would fail the test) and still verifies.
TEST_F(RealDialogs, TheCachedDiskChoiceSignsSilentlyWithTheSessionsPassword) {
  // The option word asks the dialog to cache the choice; the mask names the hard disk.
  s_->nSecContext = 0x200;
  s_->nSecOptionStorage = 0x10;
  EnterPassword();
  blocktest::Out first;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "first", "", 0, "", 3, nullptr, &first.p, &first.n))
      << ErrMsg();
  EXPECT_EQ(0, op.HandlersLeft());
  // The session manager learns the session's certificate and password.
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(0, KTO_ExtractCertInfo(0, nullptr, signer_.cert.der.data(), int(signer_.cert.der.size()), 1, info.get()));
  ASSERT_EQ(0, qvcs::SetSessionInfo(s_.get(), gate_.c_str(), info->subjectDN, info->issuerDN, 0, kPass));

  s_->nSecContext = 0x200 | 0x40 | 0x20;
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "second", "", 0x2 | 0x100, "", 3, nullptr, &out.p,
                           &out.n))
      << ErrMsg();
  EXPECT_EQ("second", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
  EXPECT_EQ(0, s_->nLocation);
  // The first call's 1098, 1098, 1099, then one 1098 and the 1099 of the silent one.
  ASSERT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, 2));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099", "1098", "1099"}), Notices());
}
