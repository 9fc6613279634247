// The exports that reach a dialog on their way, over the real dialogs library
// driven by the test operator: multi-sign's confirmation, the certificate
// choice of the PKCS #1 check, identification through the identification
// dialog (a key carrying its VID random), an openssl envelope opened with the
// key chosen in the sign dialog, and co-signing's list of signers. openssl is
// the peer that checks every result.
#include <tarvok/certinfo.h>

#include <functional>

#include "device_keys.h"
#include "free_check.h"
#include "real_dialogs.h"
#include "vid_certs.h"

namespace {

using namespace signtest;

// What the user confirms before a run is signed: each item, a line, forty "-".
std::string Confirmation(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + "\n" + std::string(40, '-') + "\n";
  return text;
}

class MultiSignOnScreen : public MultiSignRun<RealDialogs> {
 protected:
  void SetUp() override {
    RealDialogs::SetUp();
    Start();
  }
};

TEST_F(MultiSignOnScreen, TheConfirmationShowsEveryItemAndOnlyOkLetsTheRunSign) {
  std::string shown, title;
  op.OnDialog(kSignInfo, [&](Win& w) {
    shown = w.Text(kSignInfoText);
    title = w.Text(3015);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(-1, QV_MultiSignEx(s_.get(), gate_.c_str(), handle_, "", "", "Sign these transfers", 0x1, 0, 0, 3));
  EXPECT_EQ(-1320, LastCode());
  EXPECT_EQ(Confirmation(items_), shown);
  EXPECT_EQ("Sign these transfers", title);
  EXPECT_EQ("<none>", Result(0));
  EXPECT_EQ(0, op.HandlersLeft()) << "no sign dialog after a refused confirmation";

  op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDOK); });
  EnterPassword();
  ASSERT_EQ(0, QV_MultiSignEx(s_.get(), gate_.c_str(), handle_, "", "", "", 0x1 | 0x100, 0, 0, 3)) << ErrMsg();
  EXPECT_EQ(0, op.HandlersLeft());
  for (size_t i = 0; i < items_.size(); ++i)
    EXPECT_EQ(items_[i], CmsVerify(Unbase64(Result(int(i)), dir_.path())));
  EXPECT_TRUE(boxes_.empty()) << boxes_[0];
}

// The sign dialog's ends after the confirmation are the page's errors, and
// no item is signed.
TEST_F(MultiSignOnScreen, EachEndOfTheSignDialogIsThePagesError) {
  struct Case {
    const char* name;
    std::function<void(Win&)> answer;
    int storage, code;
  } cases[] = {
      {"dialog cancelled", [](Win& w) { w.Click(kDialogCancel); }, 0, -1201},
      {"wrong passwords",
       [](Win& w) {
         for (int i = 0; i < 3; ++i) {
           w.Type(kPassword, "wrong-1");
           w.Click(kDialogOk);
         }
       },
       0, 128},
      {"no medium", nullptr, 0x10000000, -2016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.OnDialog(kSignInfo, [](Win& w) { w.Click(IDOK); });
    if (c.answer) op.OnDialog(kSignDialog, c.answer);
    else RefuseSignDialog();
    s_->nAvailableStorage = c.storage;
    EXPECT_EQ(-1, QV_MultiSignEx(s_.get(), gate_.c_str(), handle_, "", "", "", 0x1, 0, 0, 3));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ("<none>", Result(0));
    EXPECT_EQ(boxes_, c.code == 128 ? std::vector<std::string>(3, kWrongPasswordBox) : std::vector<std::string>{});
    boxes_.clear();
  }
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ("1099", Notices().back());
}

class Pkcs1OnScreen : public RealDialogs {
 protected:
  const std::string data_ = "order 99";
  std::string sigHex_;
  const std::string brokenPem_ = "-----BEGIN CERTIFICATE-----\nnot base64\n";

  void SetUp() override {
    RealDialogs::SetUp();
    sigHex_ = SignedBy(signer_);
  }
  // openssl's PKCS #1 signature (SHA-256) of the data by s, as hex.
  std::string SignedBy(const Signer& s) {
    WriteBytes(dir_.path() / "p1.dat", data_);
    const fs::path sig = dir_.path() / "p1.sig";
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", s.cert.key_pem.string(), "-rawin",
                                           "-digest", "sha256", "-in", (dir_.path() / "p1.dat").string(), "-out",
                                           sig.string()}));
    return blocktest::Hex(ReadText(sig));
  }
  int Check(const std::string& sigHex, const std::string& pem) {
    return QV_VerifyPKCS1SignedData(s_.get(), sigHex.c_str(), int(sigHex.size()),
                                    reinterpret_cast<const unsigned char*>(data_.data()), int(data_.size()),
                                    pem.empty() ? nullptr : pem.c_str(), int(pem.size()), 0, 0);
  }
};

// Without a usable PEM the user picks the certificate; the sign dialog asks
// no password for it (the check needs no key), and its end codes are the page's.
TEST_F(Pkcs1OnScreen, TheCertificateChosenInTheSignDialogChecksTheSignature) {
  bool passwordAsked = true;
  op.OnDialog(kSignDialog, [&](Win& w) {
    ASSERT_EQ(0, RowOf(w, "signer one"));
    passwordAsked = w.Enabled(kPassword) && w.Visible(kPassword);
    w.ClickRow(kCertList, 0);
    w.Click(kDialogOk);
  });
  EXPECT_EQ(0, Check(sigHex_, brokenPem_)) << ErrMsg();
  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_FALSE(passwordAsked);
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());

  Signer other = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=someone else");
  struct Case {
    const char* name;
    std::string signature;
    std::function<void()> answer;
    int storage, code;
  } cases[] = {
      {"another key's signature", SignedBy(other),
       [&] {
         op.OnDialog(kSignDialog, [](Win& w) {
           w.ClickRow(kCertList, 0);
           w.Click(kDialogOk);
         });
       },
       0, -1600},
      {"dialog cancelled", sigHex_, [&] { op.OnDialog(kSignDialog, [](Win& w) { w.Click(kDialogCancel); }); }, 0,
       -1201},
      {"no medium", sigHex_, [&] { RefuseSignDialog(); }, 0x10000000, -2016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_SetErrorCodeMsg(s_.get(), 0, 0, nullptr);
    c.answer();
    s_->nAvailableStorage = c.storage;
    EXPECT_EQ(-1, Check(c.signature, ""));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_[0];
}

// The identification dialog checks the ID number against the certificate's
// VID and hands out the key's random value; the server opens the envelope.
class IdentifyOnScreen : public RealDialogs {
 protected:
  static constexpr char kIdn[] = "8001011234567";
  static constexpr char kOtherIdn[] = "8001011234568";
  static constexpr int kIdDialog = 3100, kIdEntry = 3099;
  const std::vector<uint8_t> random_ = {'r', '4', '-', 'v', 'i', 'd', '-', 'r', 'a', 'n', 'd', 'o', 'm', '-', '2', '0'};
  Signer holder_, server_;

  void SetUp() override {
    RealDialogs::SetUp();
    server_ = MakeSigner("/C=KR/O=Sign Test/OU=servers/CN=bank server");
    holder_.cert = ca_->Issue("/C=KR/O=Sign Test/OU=people/CN=vid holder", nimui::test::VidOptions(kIdn, random_));
    ASSERT_FALSE(holder_.cert.der.empty()) << ca_->error();
    // The store keeps the key's random value beside it, in the encrypted key's attributes.
    const fs::path rsa = pki_ / "holder.rsa";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", holder_.cert.key_pem.string(), "-traditional",
                                           "-outform", "DER", "-out", rsa.string()}));
    const std::string plain = ReadText(rsa);
    const auto key = nimui::test::EncryptedPkcs8(std::vector<uint8_t>(plain.begin(), plain.end()), kPass, &random_);
    ASSERT_FALSE(key.empty());
    StoreKeyOnHardDisk(holder_, std::string(key.begin(), key.end()));
  }
  // The holder chosen, the password typed and OK pressed.
  void ChooseHolder(Win& w, const char* password = kPass) {
    const int row = RowOf(w, "vid holder");
    ASSERT_GE(row, 0);
    w.ClickRow(kCertList, row);
    w.Clear(kPassword);
    w.Type(kPassword, password);
    w.Click(kDialogOk);
  }
  int Run(const std::string& page, int option, char* id, blocktest::Out& out, const std::string& caList = "") {
    const std::string pem = ReadText(server_.cert.cert_pem);
    return QV_VerifyAndGetVID(s_.get(), gate_.c_str(), pem.c_str(), page.c_str(), caList.c_str(), option, id, &out.p,
                              &out.n);
  }
  // The server's opening of the bare EnvelopedData hex: the joined text, or a mark.
  std::string ServerOpens(const blocktest::Out& out) {
    const std::string ed = Unhex(std::string(out.p, size_t(out.n)));
    const std::string body = std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03", 11) + "\xa0" +
                             DerLength(ed.size()) + ed;
    std::string text = CmsDecrypt("\x30" + DerLength(body.size()) + body, server_);
    std::erase(text, '\r');
    return text;
  }
  std::string Expected(const std::string& first, const std::string& page) {
    const std::string r(random_.begin(), random_.end());
    return first + ";" + Base64(r) + ";" + page + ";" + ReadText(holder_.cert.cert_pem);
  }
};

TEST_F(IdentifyOnScreen, TheServerReadsTheIdNumberTheKeysRandomTheTextAndTheCertificate) {
  struct Case {
    const char* name;
    int option;
    const char* given;
    bool asked;  // the dialog refuses the given number and asks for it
    std::string first;
  } cases[] = {
      {"the page's number matches the VID", 0, kIdn, false, kIdn},
      {"NULL in its place with 0x2", 0x2, "", false, "NULL"},
      {"a wrong number is asked for again", 0, kOtherIdn, true, kIdn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    op.OnDialog(kSignDialog, [&](Win& w) {
      ChooseHolder(w);
      if (c.asked) ChooseHolder(w);
    });
    if (c.asked)
      op.OnDialog(kIdDialog, [](Win& w) {
        w.Type(kIdEntry, kIdn);
        w.Click(IDOK);
      });
    char id[1024] = {};
    std::strcpy(id, c.given);
    blocktest::Out out;
    ASSERT_EQ(0, Run("login page", c.option, id, out)) << ErrMsg();
    EXPECT_EQ(0, op.HandlersLeft());
    EXPECT_EQ(c.asked ? 1u : 0u, boxes_.size());
    EXPECT_EQ(Expected(c.first, "login page"), ServerOpens(out));
    if (!(c.option & 0x2)) {
      EXPECT_STREQ(kIdn, id) << "the number as the dialog left it";
    }
  }
  EXPECT_TRUE(Notices().empty()) << "identification sends no prompt notices";
}

TEST_F(IdentifyOnScreen, EachEndOfTheDialogIsThePagesError) {
  const std::string longCaList(70000, 'c');
  struct Case {
    const char* name;
    std::function<void()> answer;
    int storage, code;
    std::string caList = "";
  } cases[] = {
      {"dialog cancelled", [&] { op.OnDialog(kSignDialog, [](Win& w) { w.Click(kDialogCancel); }); }, 0, -1201},
      {"a CA list the dialog cannot hold, refused before any window", [] {}, 0, -2200, longCaList},
      {"wrong passwords",
       [&] {
         op.OnDialog(kSignDialog, [&](Win& w) {
           for (int i = 0; i < 3; ++i) ChooseHolder(w, "wrong-1");
         });
       },
       0, 128},
      {"no medium", [&] { RefuseSignDialog(); }, 0x10000000, -2016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    s_->nAvailableStorage = c.storage;
    char id[1024] = "8001011234567";
    blocktest::Out out;
    EXPECT_EQ(-1, Run("p", 0, id, out, c.caList));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
    EXPECT_EQ(boxes_, c.code == 128 ? std::vector<std::string>(3, kWrongPasswordBox) : std::vector<std::string>{});
    boxes_.clear();
  }
}

// The password typed in the dialog, the ID number and the key's random value
// pass through the call; no freed block keeps one of them.
TEST_F(IdentifyOnScreen, NoFreedBlockKeepsThePasswordTheIdNumberOrTheRandom) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  const std::string randomText(random_.begin(), random_.end());
  for (const std::string& secret : {std::string(kPass), std::string(kIdn), randomText}) {
    SCOPED_TRACE(secret);
    op.OnDialog(kSignDialog, [&](Win& w) { ChooseHolder(w); });
    char id[1024] = {};
    std::strcpy(id, kIdn);
    nimbra::test::FreeChecker check(secret.c_str());
    blocktest::Out out;
    ASSERT_EQ(0, Run("page", 0, id, out)) << ErrMsg();
    EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
  }
}

// An envelope openssl made for the signer opens with the key the user chose
// in the sign dialog the utility library brings up.
TEST_F(RealDialogs, AnOpensslEnvelopeOpensWithTheKeyChosenInTheDialog) {
  const std::string plain = "for your eyes only";
  WriteBytes(dir_.path() / "in.txt", plain);
  const fs::path der = dir_.path() / "openssl.env";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-encrypt", "-binary", "-seed-cbc", "-provider", "legacy",
                                         "-provider", "default", "-in", (dir_.path() / "in.txt").string(), "-outform",
                                         "DER", "-out", der.string(), signer_.cert.cert_pem.string()}));
  const std::string hex = blocktest::Hex(ReadText(der));
  struct Case {
    const char* name;
    std::function<void(Win&)> answer;
    int result, code;  // code: the stored error of a failure
  } cases[] = {
      {"the key chosen",
       [](Win& w) {
         w.Type(kPassword, kPass);
         w.Click(kDialogOk);
       },
       0, 0},
      {"the dialog cancelled", [](Win& w) { w.Click(kDialogCancel); }, -1, -1601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.OnDialog(kSignDialog, c.answer);
    void* out = nullptr;
    int outLen = -7;
    EXPECT_EQ(c.result, QV_DeEnvelopData(s_.get(), gate_.c_str(), "", hex.c_str(), 0, "", "", 3, &out, &outLen))
        << ErrMsg();
    EXPECT_EQ(0, op.HandlersLeft());
    if (c.result) {
      EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    }
    EXPECT_EQ(c.result ? std::string() : plain, std::string(static_cast<char*>(out), out ? size_t(outLen) : 0));
    QV_Free(out);
  }
}

// Co-signing under 0x1 shows the existing signers first: Cancel there ends
// the call before any key is chosen, and a signature that does not verify
// ends it before any window.
TEST_F(RealDialogs, CoSigningStopsAtTheSignersListOrBeforeItForATamperedSignature) {
  Signer first = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=first signer");
  WriteBytes(dir_.path() / "text.txt", "contract");
  const fs::path der = dir_.path() / "first.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in",
                                         (dir_.path() / "text.txt").string(), "-signer", first.cert.cert_pem.string(),
                                         "-inkey", first.cert.key_pem.string(), "-outform", "DER", "-out",
                                         der.string()}));
  const std::string signedData = ReadText(der);
  std::string tampered = signedData;
  const size_t at = tampered.find("contract");
  ASSERT_NE(std::string::npos, at);
  tampered[at] = 'C';

  struct Case {
    const char* name;
    std::string der;
    bool listShown;
  } cases[] = {{"cancel in the signers list", signedData, true}, {"a tampered signature", tampered, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_SetErrorCodeMsg(s_.get(), 0, 0, nullptr);
    if (c.listShown) op.OnDialog(kSignAddInfo, [](Win& w) { w.Click(IDCANCEL); });
    const std::string hex = blocktest::Hex(c.der);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignDataAdd(s_.get(), gate_.c_str(), "", hex.c_str(), 0x1, "Co-sign", 3, &out.p, &out.n));
    EXPECT_EQ(-1320, LastCode()) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, op.HandlersLeft());
  }
}

}  // namespace
