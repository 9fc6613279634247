// The certificate-and-key record and the flat device lists.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <tarvok/common.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "free_check.h"

namespace {

// Fills flat certificate records by hand, runs the library's init, delete and free functions on
// them, and compares the raw bytes left behind. Zeroed hands out a heap record in which even the
// padding is zero, which is what lets a whole record be compared with memcmp later. AllZero then
// checks any object or array byte by byte. The items get values that depend on their index, so
// that after a delete the tests can tell which item landed in which slot and whether its key,
// handle or password travelled with it.
template <class T>
std::unique_ptr<T> Zeroed() {
  auto p = std::make_unique<T>();
  std::memset(p.get(), 0, sizeof(T));
  return p;
}

// Looks at the half-open byte range from..to, by default the whole object. An array argument binds
// by reference, so T stays the array type and sizeof(T) covers all its elements, not the size of a
// pointer.
template <class T>
bool AllZero(const T& v, size_t from = 0, size_t to = sizeof(T)) {
  const auto* b = reinterpret_cast<const unsigned char*>(&v);
  return std::all_of(b + from, b + to, [](unsigned char c) { return c == 0; });
}

TEST(CertKeyDerData, InitPresetsTheTypeAndAllocatesEveryBuffer) {
  CertKeyDerData* d = nullptr;
  ASSERT_EQ(ZRQV_InitCertKeyDerData(&d), 0);
  EXPECT_EQ(d->nOrigin, 0);
  EXPECT_EQ(d->nHardCertType, 1);
  // ASSERT_NE leaves the test at the first null pointer, so the reads through these buffers
  // further down cannot dereference one.
  for (auto* p : {d->pCert, d->pKey, d->pKmCert, d->pKmKey, d->pSignContainer, d->pKmContainer, d->pCaPubs,
                  d->pRandom, d->pSignKeyId, d->pKmKeyId})
    ASSERT_NE(p, nullptr);
  for (KTO_BIN* b : {d->pRelayResult1, d->pRelayRandom, d->pRelaySig}) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->data, nullptr);
  }
  // Reading index 8191 relies on pCaPubs holding at least 8192 bytes, and expects that far byte to
  // start at zero.
  EXPECT_EQ(d->pCaPubs[8191], 0);
  EXPECT_EQ(ZRQV_FreeCertKeyDerData(d), 0);
  EXPECT_EQ(ZRQV_FreeCertKeyDerData(nullptr), 0);
  EXPECT_EQ(ZRQV_InitCertKeyDerData(nullptr), -1);
}

// Plants one marker string in the signing key, the other key, the password and a relay result,
// then expects no released block to contain it. The test is skipped where the checker cannot
// observe free().
TEST(CertKeyDerData, FreeingWipesKeysPasswordAndRelayResults) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  CertKeyDerData* d = nullptr;
  ASSERT_EQ(ZRQV_InitCertKeyDerData(&d), 0);
  const char secret[] = "key-material-91c0ffee";
  std::memset(d->pKey, 0x5a, 1200);
  // The marker takes 22 bytes with its terminator, so it covers offsets 1100 to 1121: deep in the
  // buffer but inside the declared length of 1200. Wiping just the start of the key would leave it
  // behind.
  std::memcpy(d->pKey + 1100, secret, sizeof secret);
  d->nKeyLen = 1200;
  std::memcpy(d->pKmKey, secret, sizeof secret);
  d->nKmKeyLen = 4;  // shorter than what the buffer holds: the whole buffer still goes
  std::memcpy(d->szPassword, secret, sizeof secret);
  // Ownership of this block passes to the record: the test never frees it, and the release of the
  // record has to wipe it as well.
  d->pRelaySig->data = static_cast<unsigned char*>(calloc(1, sizeof secret + 1));
  std::memcpy(d->pRelaySig->data, secret, sizeof secret);
  d->pRelaySig->length = sizeof secret;
  // The checker must exist before the record is released, since it has to see the blocks as they
  // go.
  nimbra::test::FreeChecker check(secret);
  ZRQV_FreeCertKeyDerData(d);
  EXPECT_EQ(check.hits(), 0u) << "block of " << check.first_hit_size() << " bytes";
}

TEST(CSPDNList, FreeingZeroesOnlyAFilledList) {
  CSPDNList* l = nullptr;
  ASSERT_EQ(ZRQV_InitCSPDNList(&l), 0);
  EXPECT_TRUE(AllZero(*l));
  EXPECT_EQ(ZRQV_FreeCSPDNList(l), 0);
  EXPECT_EQ(ZRQV_FreeCSPDNList(nullptr), 0);
  EXPECT_EQ(ZRQV_InitCSPDNList(nullptr), -1);
}

// Names compare without regard to case here: "cn=kim" removes both "cn=Kim" and "CN=KIM", and
// "CN=CA" matches the stored "cn=ca". Only the middle item survives, and it moves from slot 1 to
// slot 0.
TEST(USBTokenCertList, DeletingMovesKeptItemsToTheFrontAndZeroesTheRest) {
  auto l = Zeroed<USBTokenCertList>();
  const char* subjects[] = {"cn=Kim", "cn=lee", "CN=KIM"};
  for (int i = 0; i < 3; ++i) {
    std::strcpy(l->szSubjectDN[i], subjects[i]);
    std::strcpy(l->szIssuerDN[i], "cn=ca");
    // The fill byte carries the item's index, so 0xc1 found in slot 0 after the delete proves that
    // the bytes came from item 1.
    std::memset(l->certDER[i], 0xc0 + i, 300);
    l->nCertLen[i] = 300;
    std::memset(l->keyDER[i], 0xd0 + i, 2048);  // bytes past the length are not carried
    l->nKeyLen[i] = 100;
    std::strcpy(l->szTokenPIN[i], "1234");
    l->nReserved[i] = 7 + i;
  }
  l->nCount = 3;
  ASSERT_EQ(ZRQV_DeleteItemFromUSBToken("cn=kim", "CN=CA", l.get()), 0);
  ASSERT_EQ(l->nCount, 1);
  EXPECT_STREQ(l->szSubjectDN[0], "cn=lee");
  EXPECT_EQ(l->certDER[0][299], 0xc1);
  EXPECT_EQ(l->certDER[0][300], 0);
  EXPECT_EQ(l->keyDER[0][99], 0xd1);
  // Before the delete this byte was 0xd0, because the key buffers were filled to 2048 bytes. Zero
  // here shows that the old content of slot 0 is cleared beyond the 100 bytes moved in.
  EXPECT_EQ(l->keyDER[0][100], 0);
  EXPECT_EQ(l->nReserved[0], 8);
  EXPECT_STREQ(l->szTokenPIN[0], "1234");
  // Apart from item 0's cells and nCount the record is zero.
  auto expect = Zeroed<USBTokenCertList>();
  std::strcpy(expect->szSubjectDN[0], "cn=lee");
  std::strcpy(expect->szIssuerDN[0], "cn=ca");
  std::memset(expect->certDER[0], 0xc1, 300);
  expect->nCertLen[0] = 300;
  std::memset(expect->keyDER[0], 0xd1, 100);
  expect->nKeyLen[0] = 100;
  std::strcpy(expect->szTokenPIN[0], "1234");
  expect->nReserved[0] = 8;
  expect->nCount = 1;
  // Comparing the whole record also covers slots 1 and 2, so a key or PIN left in a vacated slot
  // fails the test. Both records come from Zeroed, so padding cannot cause a false difference.
  EXPECT_EQ(std::memcmp(l.get(), expect.get(), sizeof(USBTokenCertList)), 0);
  EXPECT_EQ(ZRQV_DeleteItemFromUSBToken("a", "b", nullptr), -1);
}

TEST(PKCS11AndCSPLists, DeletesInPlaceKeepHandlesAndIdsWithTheirItems) {
  auto p = Zeroed<PKCS11CertList>();
  for (int i = 0; i < 2; ++i) {
    std::strcpy(p->szSubjectDN[i], i ? "cn=b" : "cn=a");
    std::strcpy(p->szIssuerDN[i], "cn=ca");
    // The id fills 41 bytes, so index 40 checked below is its last byte; a copy that stopped one
    // short would be caught.
    std::memset(p->certId[i], 0x30 + i, 41);
    p->nCertIdLen[i] = 41;
  }
  p->nCount = 2;
  ASSERT_EQ(ZRQV_DeleteItemFromPKCS11("cn=a", "cn=ca", p.get()), 0);
  ASSERT_EQ(p->nCount, 1);
  EXPECT_EQ(p->certId[0][40], 0x31);
  EXPECT_EQ(p->certId[1][0], 0);

  auto c = Zeroed<CSPDNList>();
  for (int i = 0; i < 2; ++i) {
    std::strcpy(c->szSubjectDN[i], i ? "cn=b" : "cn=a");
    std::strcpy(c->szIssuerDN[i], "cn=ca");
    // Handles differ per item and per kind, so 101 and 201 in slot 0 can only be those of the
    // second item.
    c->hSignKey[i] = 100 + i;
    c->hKmProv[i] = 200 + i;
  }
  c->nCount = 2;
  ASSERT_EQ(ZRQV_DeleteItemFromCSPList("cn=A", "cn=ca", c.get()), 0);
  ASSERT_EQ(c->nCount, 1);
  EXPECT_EQ(c->hSignKey[0], 101u);
  EXPECT_EQ(c->hKmProv[0], 201u);
  // A count beyond the capacity is read as full, never past it.
  c->nCount = 1000;
  // Nothing matches, yet the count drops from 1000 to 12: the list has 12 slots, and the delete
  // writes back the number of items it really kept.
  EXPECT_EQ(ZRQV_DeleteItemFromCSPList("cn=zzz", "cn=ca", c.get()), 0);
  EXPECT_EQ(c->nCount, 12);
}

// A certificate and its renewal share their names: removing one entry by its
// index and certificate takes that entry alone, and an index that no longer
// holds that certificate (the list changed since) removes nothing.
TEST(PKCS11AndCSPLists, RemovingAnEntryTakesThatEntryAloneAndOnlyWhileItHoldsTheCertificate) {
  // The two encodings have the same length and differ only in the last byte, so a match has to
  // compare the content to its end.
  const unsigned char oldCert[] = {0x30, 0x03, 0x02, 0x01, 0x01}, renewal[] = {0x30, 0x03, 0x02, 0x01, 0x02};
  auto p = Zeroed<PKCS11CertList>();
  auto c = Zeroed<CSPDNList>();
  for (int i = 0; i < 3; ++i) {
    // Slots 0 and 2 hold the same certificate bytes under different subjects, while slots 0 and 1
    // share a subject. Neither names nor bytes alone single out an entry; the index is needed too.
    const unsigned char* cert = i == 1 ? renewal : oldCert;
    std::strcpy(p->szSubjectDN[i], i == 2 ? "cn=other" : "cn=hong");
    std::strcpy(p->szIssuerDN[i], "cn=ca");
    std::memcpy(p->certDER[i], cert, 5);
    p->nCertLen[i] = 5;
    p->keyId[i][0] = uint8_t(i + 1);
    p->nKeyIdLen[i] = 1;
    std::strcpy(c->szSubjectDN[i], p->szSubjectDN[i]);
    std::strcpy(c->szIssuerDN[i], "cn=ca");
    std::memcpy(c->signCertDER[i], cert, 5);
    c->nSignCertLen[i] = 5;
    c->hSignKey[i] = 100 + i;
  }
  p->nCount = c->nCount = 3;
  struct Case {
    const char* name;
    int index;
    const unsigned char* cert;
    int length;
    int result;
  } cases[] = {
      {"the old certificate's index with the renewal's bytes", 0, renewal, 5, -1},
      {"a shorter certificate", 1, renewal, 4, -1},
      {"past the last entry", 3, oldCert, 5, -1},
      {"a negative index", -1, oldCert, 5, -1},
      {"the renewal's own entry", 1, renewal, 5, 0},
  };
  // The cases share both lists, so their order matters: the four refusals run first and must leave
  // three entries, and the one removal comes last. The four-byte case is a prefix of the renewal
  // and is still refused, so the lengths must be equal.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ZRQV_DeleteItemAtFromPKCS11(k.index, k.cert, k.length, p.get()), k.result);
    EXPECT_EQ(ZRQV_DeleteItemAtFromCSPList(k.index, k.cert, k.length, c.get()), k.result);
    EXPECT_EQ(p->nCount, k.result == 0 ? 2 : 3);
    EXPECT_EQ(c->nCount, k.result == 0 ? 2 : 3);
  }
  // The old certificate stays, with its key; the later entry moved up.
  EXPECT_STREQ(p->szSubjectDN[0], "cn=hong");
  EXPECT_EQ(p->keyId[0][0], 1);
  EXPECT_STREQ(p->szSubjectDN[1], "cn=other");
  // Key id 3 and handle 102 belonged to slot 2, so seeing them in slot 1 shows that they moved
  // along with their item.
  EXPECT_EQ(p->keyId[1][0], 3);
  EXPECT_EQ(c->hSignKey[0], 100u);
  EXPECT_EQ(c->hSignKey[1], 102u);
  EXPECT_EQ(ZRQV_DeleteItemAtFromPKCS11(0, oldCert, 5, nullptr), -1);
}

// Unlike the deletes above, this one matches parts of names, respects case and leaves its input
// alone. "hong" is found in "cn=hong gildong" and in "cn=hong2", so of three items only "cn=kim"
// is kept, while "HONG" removes none.
TEST(SmartCardCertList, DeletingBySubstringsBuildsANewListWithThePinAndPasswords) {
  auto l = Zeroed<SmartCardCertList>();
  const char* subjects[] = {"cn=hong gildong,ou=x", "cn=kim,ou=x", "cn=hong2,ou=y"};
  for (int i = 0; i < 3; ++i) {
    std::strcpy(l->szSubjectDN[i], subjects[i]);
    std::strcpy(l->szIssuerDN[i], "cn=yessignCA,o=yessign");
    std::strcpy(l->szCertPassword[i], "pw");
    l->nCertForm[i] = 2;
  }
  l->nCount = 3;
  l->bCardConnected = 1;
  // Ten bytes are nine digits and the terminator; the comparison below uses the same ten, so the
  // end of the PIN must be carried over as well.
  std::memcpy(l->szCardPIN, "123456789", 10);
  struct Case {
    const char* name;
    const char* subject;
    const char* issuer;
    int kept;
  };
  const Case cases[] = {{"substrings, case kept", "hong", "yessign", 1},
                        {"other case matches nothing", "HONG", "yessign", 3},
                        {"empty parts match every item", "", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartCardCertList* out = nullptr;
    ASSERT_EQ(ZRQV_DeleteItemFromICCARDCertDNList(c.subject, c.issuer, l.get(), &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->nCount, c.kept);
    EXPECT_EQ(out->bCardConnected, 1);
    EXPECT_EQ(std::memcmp(out->szCardPIN, "123456789", 10), 0);
    if (c.kept == 1) {
      EXPECT_STREQ(out->szSubjectDN[0], "cn=kim,ou=x");
      EXPECT_STREQ(out->szCertPassword[0], "pw");
      EXPECT_EQ(out->nCertForm[0], 2);
    }
    // The new list belongs to the caller and is one flat block, so a plain free() releases it.
    free(out);
  }
  EXPECT_EQ(l->nCount, 3);  // the old list is left as it was
}

TEST(SmartCardCertList, FreeingWipesPasswordsAndTheCardPinToo) {
  auto l = Zeroed<SmartCardCertList>();
  for (int i = 0; i < 2; ++i) {
    std::strcpy(l->szSubjectDN[i], "cn=x");
    std::memset(l->keyDER[i], 0x11, 2048);
    std::strcpy(l->szCertPassword[i], "secret");
    std::strcpy(l->szSerial[i], "01");
  }
  l->nCount = 2;
  std::strcpy(l->szCardPIN, "9876");
  // Despite its name, this call wipes secrets and leaves the memory itself alone: the unique_ptr
  // still owns the record, and the fields are read afterwards. The count also stays at 2.
  EXPECT_EQ(ZRQV_FreeSmartCardCertList(l.get()), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(AllZero(l->keyDER[i]));
    EXPECT_TRUE(AllZero(l->szCertPassword[i]));
    EXPECT_STREQ(l->szSerial[i], "01");  // not secret, left as it is
  }
  EXPECT_TRUE(AllZero(l->szCardPIN));
  EXPECT_EQ(l->nCount, 2);
}

}  // namespace
