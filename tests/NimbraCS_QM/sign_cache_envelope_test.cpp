// The certificate the sign dialog cached for the page's server as the
// recipient of an envelope (0x100), through the real dialogs library.
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include "sign_fixture.h"

namespace {

using namespace signtest;
using plat::testop::Operator;
using plat::testop::Win;

// The sign dialog caches the user's choice for the page's server; an
// envelope for the cached certificate (0x100) opens with that user's key.
class CachedChoice : public SignFixture {
 protected:
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  HMODULE ui_ = 0;

  void SetUp() override {
    SignFixture::SetUp();
    ZRQV_SetLanguage(1033);
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    StoreOnHardDisk(signer_);
  }
  void TearDown() override {
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }
};

TEST_F(CachedChoice, AnEnvelopeForTheCachedCertificateOpensWithTheUsersKey) {
  blocktest::Out none;
  EXPECT_EQ(-1, QV_EnvelopData(s_.get(), gate_.c_str(), "", "nothing cached", 0x100, "", "", "", 0, "", 3, &none.p,
                               &none.n));
  EXPECT_EQ(-1703, LastCode()) << ErrMsg();

  // The hard disk's signer chosen with its password; the option word asks the
  // dialog to cache the choice and the mask names the hard disk.
  s_->nSecContext = 0x200;
  s_->nSecOptionStorage = 0x10;
  op.OnDialog(3016, [](Win& w) {
    w.Type(3013, kPass);
    w.Click(1007);
  });
  blocktest::Out signature;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "sign", "", 0, "", 3, nullptr, &signature.p,
                           &signature.n))
      << ErrMsg();
  EXPECT_EQ(0, op.HandlersLeft());

  const std::string plain = "for the cached certificate";
  blocktest::Out hex;
  ASSERT_EQ(0, QV_EnvelopData(s_.get(), gate_.c_str(), "", plain.c_str(), 0x100, "", "", "", 0, "", 3, &hex.p, &hex.n))
      << ErrMsg();
  EXPECT_EQ(plain, CmsDecrypt(Unhex(std::string(hex.p, size_t(hex.n))), signer_));
}

}  // namespace
