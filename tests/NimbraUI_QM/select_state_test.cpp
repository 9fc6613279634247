// The selection state block: what its free function releases, wipes and
// clears, and the CSP key release over the CryptoAPI emulation.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <plat/handles.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "free_check.h"
#include "machine_fixture.h"
#include "select_state.h"

namespace {

template <class T>
bool AllZero(const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return std::all_of(p, p + sizeof v, [](unsigned char c) { return c == 0; });
}

constexpr const char kSecret[] = "PIN-4711-secret-text";

// Fills a block the way a dialog leaves it: lists of every medium, secrets in
// the card and token lists and the shown body.
void Fill(SelectUserCertState& s) {
  s.item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
  std::strcpy(s.item.sccl->szCardPIN, "4711");
  std::strcpy(s.item.sccl->szCertPassword[11], kSecret);  // near the end of the record
  s.item.cspl = static_cast<CSPDNList*>(std::calloc(1, sizeof(CSPDNList)));
  std::strcpy(s.item.cspl->szSerial[11], kSecret);
  s.item.vscl = static_cast<VirtualSmartCardList*>(std::calloc(1, sizeof(VirtualSmartCardList)));
  std::strcpy(s.item.vscl->szCardText2, kSecret);
  ZRQV_InitHardCertDNList(2, &s.item.hcl);
  ZRQV_InitHardCertDNList(2, &s.item.hpcl);
  ZRQV_InitFileCertList(2, &s.item.fcl);
  ZRQV_InitFileCertPEMList(2, &s.item.fcpl);
  ZRQV30_InitHardCertNickNameList(2, &s.item.hcnnl);
  std::strcpy(s.usbTokenList.szTokenPIN[3], "1234");
  s.usbTokenList.nCount = 2;
  std::memcpy(s.pkcs11List.keyId[0], "\x01\x02", 2);
  s.phoneList.nCount = 1;
  s.htmlBodyCopy = static_cast<char*>(std::malloc(sizeof kSecret));
  std::memcpy(s.htmlBodyCopy, kSecret, sizeof kSecret);
}

}  // namespace

// Every instance releases the same way: allocated lists freed and null,
// in-block lists zero, the shown body wiped before it is freed.
TEST(SelectState, FreeReleasesWipesAndClearsEveryInstance) {
  for (SelectUserCertState* s : {&nimui::sucSign, &nimui::sucIdentify, &nimui::sucLogOn, &nimui::sucRecover,
                                 &nimui::sucRenew, &nimui::sucRevoke}) {
    std::memset(s, 0, sizeof *s);
    Fill(*s);
    s->certLocation = 2;
    size_t hits = 0;
    {
      nimbra::test::FreeChecker check(kSecret);
      nimui::FreeSelectUserCertLists(s);
      hits = check.hits();
      if (!nimbra::test::FreeChecker::available()) hits = 0;
    }
    EXPECT_EQ(hits, 0u) << "a freed block still held the secret";
    EXPECT_TRUE(AllZero(s->item));
    EXPECT_EQ(s->htmlBodyCopy, nullptr);
    EXPECT_TRUE(AllZero(s->usbTokenList));
    EXPECT_TRUE(AllZero(s->pkcs11List));
    EXPECT_TRUE(AllZero(s->phoneList));
    EXPECT_EQ(s->certLocation, 2) << "scalar fields keep their values";
    nimui::FreeSelectUserCertLists(s);  // twice is harmless
  }
  nimui::FreeSelectUserCertLists(nullptr);
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}

// The CSP keys of the list go back to the provider: no handle is left open.
TEST(SelectState, CspKeyReleaseClosesEveryHandle) {
  nimbra::test::ScratchMachine machine;
  CSPDNList* list = static_cast<CSPDNList*>(std::calloc(1, sizeof(CSPDNList)));
  size_t before = plat::OpenHandleCount();
  for (int i = 0; i < 2; ++i) {
    std::string name = "ctr" + std::to_string(i);
    HCRYPTPROV p = 0, q = 0;
    HCRYPTKEY k = 0, km = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 0, &k));
    ASSERT_TRUE(CryptAcquireContextA(&q, name.c_str(), nullptr, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGenKey(q, AT_KEYEXCHANGE, 0, &km));
    list->hSignProv[i] = p;
    list->hSignKey[i] = k;
    list->hKmProv[i] = q;
    list->hKmKey[i] = km;
  }
  list->nCount = 2;
  EXPECT_EQ(plat::OpenHandleCount(), before + 8);
  EXPECT_EQ(CertKeyDataFree_CSP(list, 0, 0), 0);
  EXPECT_EQ(plat::OpenHandleCount(), before);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list->hSignKey[i] | list->hSignProv[i] | list->hKmKey[i] | list->hKmProv[i], 0u);
  }
  EXPECT_EQ(CertKeyDataFree_CSP(nullptr, 0, 0), 0);
  std::free(list);
}
