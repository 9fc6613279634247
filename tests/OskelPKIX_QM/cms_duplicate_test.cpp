// Co-signing with a certificate that is already a signer: the user is warned
// in the system-modal box, and the duplicate is not added.
#include <plat/test_operator.h>

#include "cms_support.h"

namespace {

using namespace cms_test;

int g_rounds = 0;

// Hands over the first user's certificate again, then nothing more.
int ProvideSameSigner(KTO_CMS_CTX*, KTO_BIN* key, KTO_BIN* cert, KTO_BIN*, KTO_BIN*, KTO_BIN*, KTO_BIN*, int) {
  if (g_rounds++ > 0) return 1;
  const Pki& p = GetPki();
  KTO_BIN_Set(key, p.user1Key.data(), static_cast<uint32_t>(p.user1Key.size()));
  KTO_BIN_Set(cert, p.user1Cert.data(), static_cast<uint32_t>(p.user1Cert.size()));
  return 0;
}

int IsDuplicate(KTO_CMS_SIGNED_DATA*, KTO_BIN*, char* name) {
  strcpy(name, "\xC8\xAB\xB1\xE6\xB5\xBF");  // the certificate owner's name
  return 1;
}

TEST(CmsDuplicateSigner, WarnsAndLeavesTheDuplicateOut) {
  nimbra::test::ScratchMachine machine;
  ASSERT_NO_FATAL_FAILURE(RequirePki());
  const Pki& pki = GetPki();
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const std::string text =
      "\xB0\xB0\xC0\xBA \xC0\xCC\xB8\xA7\xC0\xC7 \xC0\xCE\xC1\xF5\xBC\xAD[\xC8\xAB\xB1\xE6\xB5\xBF]\xB0\xA1 "
      "\xC1\xB8\xC0\xE7\xC7\xD5\xB4\xCF\xB4\xD9.";
  op.OnMessageBox(text, [](plat::testop::Win& box) { box.Click(IDOK); });

  Buf content(std::string("co-signed text")), key(pki.user1Key), cert(pki.user1Cert);
  KTO_CMS_CTX ctx{};
  ctx.digestId = 6;
  ctx.certProvider = &ProvideSameSigner;
  ctx.checkDuplicate = &IsDuplicate;
  g_rounds = 0;
  KTO_CMS_DATA in = MemoryData(content.get());
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  ASSERT_EQ(KTO_SignData(&out, &ctx, key.get(), cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, 0), 0);

  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, "TarvokWeb");
  EXPECT_EQ(op.MessageBoxes()[0].type & (MB_ICONWARNING | MB_SYSTEMMODAL), UINT(MB_ICONWARNING | MB_SYSTEMMODAL));
  // One signer only: the duplicate was left out.
  KTO_CMS_SIGNED_DATA sd{};
  ASSERT_EQ(KTO_CMS_DecodeSigned(&sd, &out.data), 0);
  int signers = 0;
  for (KTO_BIN_LIST* n = sd.signerInfos; n; n = n->next) ++signers;
  EXPECT_EQ(signers, 1);
  KTO_CMS_SignedData_Reset(&sd);
  KTO_BIN_Reset(&out.data);
}

}  // namespace
