// Multi-file signing: the cached signer used for every file, the output list,
// a signer that already signed one file warned about and the batch restarted
// with a new choice, a failing file that does not end the batch, the court
// form's cache rule and choice, and the list limits.
#include <plat/test_operator.h>

#include <cstring>

#include "file_ops_fixture.h"

namespace {

using fileops::Signer;
using plat::testop::Operator;
using plat::testop::Win;

class MultiSign : public fileops::FileOps {
 protected:
  MultiSign() {
    MakeSigner(alice_, "alice");
    MakeSigner(bob_, "bob");
    Write("C:\\work\\a.txt", "a");
    Write("C:\\work\\b.txt", "b");
    block_.opOption = 0x200;
    s_.secOption = &block_;
    s_.cachedCert = &alice_.cert;
    s_.cachedKey = &alice_.key;
    s_.signOption = 0x200 | FILE_SIGN_MULTI_CERT;
    PlaceDialogs("libfake_NimbraUI_QM_choice.so");
    ScriptChoice(bob_, "bob");
  }
  int Run(const char* list) {
    std::strcpy(files_, list);
    code_ = 0;
    text_[0] = 0;
    return Do_MultiFileSign(&s_, files_, &code_, text_, outList_);
  }
  Signer alice_, bob_;
  FileSecOption block_{};
  char files_[4096] = {0};
  char outList_[66560] = {0};
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(MultiSign, TheCachedSignerSignsEveryFileAndThePathsComeBackAsAList) {
  EXPECT_EQ(Run("C:\\work\\a.txt||C:\\work\\b.txt"), 0) << text_;
  EXPECT_STREQ(outList_, "C:\\work\\a.txt.sig|C:\\work\\b.txt.sig|");
  EXPECT_EQ(s_.signOption & FILE_SIGN_MULTI_CERT, 0) << "cleared in the caller's record";
  EXPECT_EQ(Calls().find("ZRGUI_Select_Cert_SignEx"), std::string::npos) << "the cache answered";
  EXPECT_EQ(OpensslVerify("C:\\work\\b.txt.sig", "C:\\work\\b.txt"), "ok");
}

TEST_F(MultiSign, ASignerWhoAlreadySignedAFileRestartsTheBatchWithANewChoice) {
  s_.signOption = 0x200;
  ASSERT_EQ(Sign("C:\\work\\b.txt", alice_), 0);  // b.txt.sig already carries alice
  s_.signOption = 0x200 | FILE_SIGN_MULTI_CERT;
  std::strcpy(outList_, "old|");
  std::string warned;
  op_.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& w) {
    warned = w.MessageText();
    w.Click(IDOK);
  });
  EXPECT_EQ(Run("C:\\work\\a.txt|C:\\work\\b.txt.sig"), 0) << text_;
  EXPECT_NE(warned.find("alice"), std::string::npos) << warned;
  EXPECT_EQ(op_.MessageBoxes().size(), 1u);
  // The list was emptied and filled again by bob's round.
  EXPECT_STREQ(outList_, "C:\\work\\a.txt.sig|C:\\work\\b.txt.sig.sig|");
  EXPECT_NE(Calls().find("ZRGUI_Select_Cert_SignEx"), std::string::npos);
  EXPECT_EQ(OpensslVerify("C:\\work\\b.txt.sig.sig", "C:\\work\\b.txt"), "ok");
}

TEST_F(MultiSign, AFailingFileDoesNotEndTheBatch) {
  EXPECT_EQ(Run("C:\\work\\a.txt|C:\\work\\missing.txt|C:\\work\\b.txt"), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STREQ(outList_, "C:\\work\\a.txt.sig|C:\\work\\b.txt.sig|");
}

TEST_F(MultiSign, TheCourtFormUsesACachedPairOnAnyMediumElseTheCourtChoice) {
  auto court = [&](const char* list) {
    std::strcpy(files_, list);
    code_ = 0;
    text_[0] = 0;
    outList_[0] = 0;
    return Do_MultiFileSign4Court(&s_, files_, &code_, text_, outList_);
  };
  s_.certLocation = 5;  // a medium whose key the plain form would not take from the cache
  EXPECT_EQ(court("C:\\work\\a.txt"), 0) << text_;
  EXPECT_STREQ(outList_, "C:\\work\\a.txt.sig|");
  EXPECT_EQ(Calls().find("SignEx4Court"), std::string::npos) << "the cached pair answered";

  // Without a cached key the court dialog chooses; its answers map to the results.
  KTO_BIN noKey{};
  s_.cachedKey = &noKey;
  EXPECT_EQ(court("C:\\work\\b.txt"), 0) << text_;
  EXPECT_STREQ(outList_, "C:\\work\\b.txt.sig|");
  EXPECT_NE(Calls().find("ZRGUI_Select_Cert_SignEx4Court"), std::string::npos);
  EXPECT_EQ(OpensslVerify("C:\\work\\b.txt.sig", "C:\\work\\b.txt"), "ok");
  EXPECT_NE(Signers(tmp.path() / "sd.der").find("CN=bob"), std::string::npos);
  struct {
    const char* answer;
    int result;
  } cases[] = {{"-1", -2}, {"-3", -3}, {"-4", -1}};
  for (const auto& c : cases) {
    Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx4Court", c.answer);
    EXPECT_EQ(court("C:\\work\\a.txt"), c.result) << c.answer;
    EXPECT_STREQ(outList_, "") << c.answer;
  }
}

TEST_F(MultiSign, ListsPastTheLimitsAreRefused) {
  std::string many;
  for (int i = 0; i < 257; ++i) many += "C:\\a|";
  std::string longOne = "C:\\" + std::string(257, 'x');
  for (const std::string& list : {many, longOne, std::string("||")}) {
    std::vector<char> buf(list.begin(), list.end());
    buf.push_back(0);
    code_ = 0;
    EXPECT_EQ(Do_MultiFileSign(&s_, buf.data(), &code_, text_, outList_), -1);
    EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT);
  }
  EXPECT_STREQ(outList_, "");
}

}  // namespace
