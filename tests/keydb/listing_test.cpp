// Listings by nick name: only certificates with a key record of their nick
// name, their columns, and the acceptable-issuer filters.
#include <NimbraCertMng_QM.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "keydb_fixture.h"

namespace keydb_test {
namespace {

struct ListFree {
  void operator()(HardCertNickNameList* l) const { ZRQV30_FreeHardCertNickNameList(l); }
};
using List = std::unique_ptr<HardCertNickNameList, ListFree>;

class Listing : public KeyDb {
 protected:
  // kim and park with keys, lee without; nick names "<cn> - TestCA".
  void Store(int bank = 0) {
    const Pki& k = GetPki();
    unsigned char id = 1;
    for (const User* u : {&k.kim, &k.lee, &k.park}) {
      ASSERT_EQ(ZRQV30_Write_Cert(2, u->nick.c_str(), u->pem.c_str(), 1, nullptr, bank, &code, text), 0) << text;
      const unsigned char keyId[16] = {id++};
      if (u != &k.lee) {
        ASSERT_EQ(ZRQV30_Write_Key(keyId, "KEY", u->nick.c_str(), bank, &code, text), 0);
      }
    }
  }
  std::vector<std::string> Subjects(const HardCertNickNameList* l) {
    std::vector<std::string> s;
    for (int i = 0; l && i < l->nCount; ++i) s.push_back(l->ppSubject[i]);
    return s;
  }
};

TEST_F(Listing, OnlyCertificatesWithAKeyAreListedWithTheirColumns) {
  Store();
  HardCertNickNameList* raw = nullptr;
  ASSERT_EQ(ZRQV30_Read_NickNames(2, 0, &raw, &code, text), 0);
  List l(raw);
  ASSERT_TRUE(l);
  EXPECT_EQ(Subjects(l.get()), (std::vector<std::string>{"kim", "park"}));
  EXPECT_STREQ(l->ppIssuer[0], "TestCA");
  EXPECT_STREQ(l->ppCNArr[0], "kim");
  EXPECT_EQ(std::string(l->ppExpireDateArr[0]).size(), 10u) << l->ppExpireDateArr[0];
  EXPECT_NE(std::string(l->ppSerial[0]), "");
  raw = nullptr;
  EXPECT_EQ(ZRQV30_Read_NickNames(3, 0, &raw, &code, text), 0);
  EXPECT_EQ(raw, nullptr) << "a missing file gives no list";
  EXPECT_EQ(ZRQV30_Read_NickNames(5, 0, &raw, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_INVALID);
}

TEST_F(Listing, TheBankListingLooksUpKeysInTheBankKeyFile) {
  Store(1);
  HardCertNickNameList* raw = nullptr;
  ASSERT_EQ(ZRQV30_Read_NickNames(2, 1, &raw, &code, text), 0);
  List l(raw);
  EXPECT_EQ(Subjects(l.get()), (std::vector<std::string>{"kim", "park"}));
}

TEST_F(Listing, AcceptableIssuersByTokensOrByNameBytes) {
  Store();
  const Pki& k = GetPki();
  struct Case {
    const char* what;
    int mode;
    const char* caText;
    size_t count;
  } cases[] = {{"token with a suffix", 1, "Other:x, TestCA:1", 2},
               {"a token only beginning the issuer", 1, "Test", 0},
               {"empty text accepts all", 1, "", 2},
               {"unknown mode", 2, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HardCertNickNameList* raw = nullptr;
    ASSERT_EQ(ZRQV30_Read_AcceptableNickNames(2, c.mode, nullptr, c.caText, &raw, 0, &code, text), 0);
    List l(raw);
    ASSERT_TRUE(l);
    EXPECT_EQ(size_t(l->nCount), c.count);
  }
  // Mode 0: the CA's subject Name (the users' issuer) as DER, and the same Name re-encoded with a longer length form.
  auto caDer = k.ca->cert().der;
  std::vector<uint8_t> name;
  {
    // The subject Name of a self-signed CA equals its issuer: read it from the issued certificate's record.
    KeyDBCertRecord rec;
    ASSERT_EQ(ZRQV30_Read_Cert_Block(2, k.kim.nick.c_str(), &rec, 0, &code, text), 0);
    std::vector<uint8_t> tail(rec.issuer, rec.issuer + rec.nIssuerLen);
    auto at = std::search(caDer.begin(), caDer.end(), tail.begin(), tail.end());
    ASSERT_NE(at, caDer.end());
    name.assign(at - 3, at + tail.size());
  }
  KTO_BIN bin{uint32_t(name.size()), name.data()};
  CANameNode node{&bin, nullptr};
  HardCertNickNameList* raw = nullptr;
  ASSERT_EQ(ZRQV30_Read_AcceptableNickNames(2, 0, &node, nullptr, &raw, 0, &code, text), 0);
  List l(raw);
  EXPECT_EQ(Subjects(l.get()), (std::vector<std::string>{"kim", "park"}));
  std::vector<uint8_t> longer{0x30, 0x82, 0x00};
  longer.push_back(uint8_t(name.size() - 3));
  longer.insert(longer.end(), name.begin() + 3, name.end());
  KTO_BIN other{uint32_t(longer.size()), longer.data()};
  CANameNode node2{&other, nullptr};
  raw = nullptr;
  ASSERT_EQ(ZRQV30_Read_AcceptableNickNames(2, 0, &node2, nullptr, &raw, 0, &code, text), 0);
  List l2(raw);
  EXPECT_EQ(l2->nCount, 0) << "bytes only: another length form is not accepted";
}

}  // namespace
}  // namespace keydb_test
