// Listings of the national-layout store over both roots, in both forms, on
// throwaway machines holding trees made from the test PKI.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <plat/text.h>

#include "npki/npki.h"
#include "npki_fixture.h"

namespace {

using namespace certmng;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// The lists are allocated by the library and have to go back through its own free function, also
// when an assertion ends a test early.
struct ListFree {
  void operator()(HardCertDNList* l) const { ZRQV_FreeHardCertDNList(l); }
};
using List = std::unique_ptr<HardCertDNList, ListFree>;

// "subject|type" per listed entry, in list order; checks the UTF-16 columns on
// the way.
std::vector<std::string> Rows(const HardCertDNList* l, bool wide) {
  std::vector<std::string> rows;
  for (int i = 0; i < l->nCount; ++i) {
    rows.push_back(std::string(l->ppDNArr[i]) + "|" + std::to_string(l->pHardCertType[i]));
    // The code-page form must leave the UTF-16 columns as empty strings and not as null pointers,
    // since they are read as text either way.
    std::u16string w = wide ? plat::AnsiToUtf16(l->ppDNArr[i]) : std::u16string();
    EXPECT_EQ(std::u16string(l->ppDNArrW[i]), w) << "UTF-16 subject of " << l->ppDNArr[i];
    w = wide ? plat::AnsiToUtf16(l->ppIssuerDNArr[i]) : std::u16string();
    EXPECT_EQ(std::u16string(l->ppIssuerDNArrW[i]), w) << "UTF-16 issuer of " << l->ppDNArr[i];
  }
  return rows;
}

using Expect = std::vector<std::string>;
// Type 1 stands for an entry under Program Files and 5 for one under LocalLow, so kim's row under
// LocalLow is "cn=kim,ou=XYZ,o=yessign,c=KR|5".
std::string Row(const Cert& c, int type) { return c.dn + "|" + std::to_string(type); }

// Each case places a tree and names the rows of the plain and the filtered list
// (no filter library: every certificate passes). The certificates are made on
// first use, not when the cases are registered.
struct Case {
  const char* name;
  MachineSpec::Os os;
  void (*place)(const ScratchMachine&, const Pki&);
  Expect (*plain)(const Pki&);
  Expect (*filtered)(const Pki&);
};

const Case kCases[] = {
    {"AnEntryOfAnotherOrganisationIsListedOnlyUnderItsOwnCaDirectory", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       PlaceEntry(m, kPfNpki, "yessign", k.hong256.dn, k.hong256);
       // The signkorea subject is placed under both CA directories. The copy under yessign must be
       // dropped because its o= part differs from the directory name, which leaves one row for it.
       PlaceEntry(m, kPfNpki, "yessign", k.other.dn, k.other);
       PlaceEntry(m, kPfNpki, "signkorea", k.other.dn, k.other);
     },
     [](const Pki& k) {
       // The signkorea row comes first although its directory was created last, so the order does
       // not follow creation.
       return Expect{Row(k.other, 1), Row(k.hong256, 1)};
     },
     [](const Pki& k) {
       return Expect{Row(k.other, 1), Row(k.hong256, 1)};
     }},
    {"AnEntryWithoutItsSigningKeyIsNeitherCountedNorListed", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       PlaceEntry(m, kPfNpki, "yessign", k.hong256.dn, k.hong256, {.signKey = false});
     },
     [](const Pki&) { return Expect{}; }, [](const Pki&) { return Expect{}; }},
    {"AFolderNamedOtherThanItsSubjectIsDroppedFromThePlainListOnly", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       // The folder says cn=someone while the certificate's subject is hong. The plain list
       // compares the two and drops the entry; the filtered list keeps it and shows the folder's
       // name, not the subject.
       PlaceEntry(m, kPfNpki, "yessign", "cn=someone,o=yessign,c=KR", k.hong256);
     },
     [](const Pki&) { return Expect{}; }, [](const Pki&) { return Expect{"cn=someone,o=yessign,c=KR|1"}; }},
    {"SubjectAndCaDirectoryIgnoreLetterCase", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       // Both the CA directory and the entry folder differ from the certificate in letter case
       // only. The row keeps the folder's spelling, so a caller can use it to find the entry
       // again.
       PlaceEntry(m, kPfNpki, "YesSign", "CN=kim,OU=xyz,O=YESSIGN,C=kr", k.kim);
     },
     [](const Pki&) { return Expect{"CN=kim,OU=xyz,O=YESSIGN,C=kr|1"}; },
     [](const Pki&) { return Expect{"CN=kim,OU=xyz,O=YESSIGN,C=kr|1"}; }},
    {"Sha1UnderLocalLowIsLeftToTheProgramFilesCopy", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       PlaceEntry(m, kPfNpki, "yessign", k.hong1.dn, k.hong1);
       // The SHA-1 certificate lies under both roots but is listed once, with type 1. Kim under
       // LocalLow is still listed, so it is the digest and not the root that removes the other
       // copy.
       PlaceEntry(m, kLlNpki, "yessign", k.hong1.dn, k.hong1);
       PlaceEntry(m, kLlNpki, "yessign", k.kim.dn, k.kim);
     },
     [](const Pki& k) {
       return Expect{Row(k.hong1, 1), Row(k.kim, 5)};
     },
     [](const Pki& k) {
       return Expect{Row(k.hong1, 1), Row(k.kim, 5)};
     }},
    {"ABatchIsOrderedByExpiryLatestFirstEqualDatesAsFound", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) {
       // Kim expires in 2019, lee and park on the same day in 2021, so the order is lee, park,
       // kim. Hong256 runs until 2030 and still comes last: sorting stays within one batch, and
       // the LocalLow entries form a later one.
       for (const Cert* c : {&k.kim, &k.lee, &k.park}) PlaceEntry(m, kPfNpki, "yessign", c->dn, *c);
       PlaceEntry(m, kLlNpki, "yessign", k.hong256.dn,
                  k.hong256);  // another batch stays behind
     },
     [](const Pki& k) {
       return Expect{Row(k.lee, 1), Row(k.park, 1), Row(k.kim, 1), Row(k.hong256, 5)};
     },
     [](const Pki& k) {
       return Expect{Row(k.lee, 1), Row(k.park, 1), Row(k.kim, 1), Row(k.hong256, 5)};
     }},
    {"WindowsXpSearchesProgramFilesOnly", MachineSpec::Os::WinXP,
     [](const ScratchMachine& m, const Pki& k) {
       PlaceEntry(m, kPfNpki, "yessign", k.kim.dn, k.kim);
       // The folder exists in the XP profile and holds a complete entry, so its absence from the
       // list shows that the root was not searched.
       PlaceEntry(m, "C:\\Documents and Settings\\user\\AppData\\LocalLow\\NPKI", "yessign", k.lee.dn, k.lee);
     },
     [](const Pki& k) { return Expect{Row(k.kim, 1)}; }, [](const Pki& k) { return Expect{Row(k.kim, 1)}; }},
    {"NoNpkiFolderGivesAnEmptyList", MachineSpec::Os::Win7, [](const ScratchMachine&, const Pki&) {},
     [](const Pki&) { return Expect{}; }, [](const Pki&) { return Expect{}; }},
    {"AKoreanSubjectKeepsItsCodePageBytes", MachineSpec::Os::Win7,
     [](const ScratchMachine& m, const Pki& k) { PlaceEntry(m, kLlNpki, "yessign", k.korean.dn, k.korean); },
     [](const Pki& k) { return Expect{Row(k.korean, 5)}; }, [](const Pki& k) { return Expect{Row(k.korean, 5)}; }},
};

// The parameter is an index into kCases. Range ends at the size of the table, so a new case needs
// only its own row there.
class NpkiListing : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed"; }
};

TEST_P(NpkiListing, BothFormsListWhatTheTreeHolds) {
  const Case& c = kCases[GetParam()];
  const Pki& k = GetPki();
  ScratchMachine m(MachineSpec{.os = c.os});
  c.place(m, k);
  // Both forms run over the same tree, so a listing must not alter what it reads.
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 form" : "code-page form");
    HardCertDNList* raw = nullptr;
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(wide ? ZRQV_GetCertDNListFromHard_CommonW(&raw, &code, text)
                   : ZRQV_GetCertDNListFromHard_Common(&raw, &code, text),
              0);
    List plain(raw);
    EXPECT_EQ(Rows(plain.get(), wide), c.plain(k));
    // The capacity comes from a counting pass and the rows from a later fill, which may drop
    // entries. The count can therefore be lower than the capacity but not higher.
    EXPECT_LE(plain->nCount, plain->nMaxCount);
    // The first list now belongs to its owner above, so clearing the pointer keeps it from being
    // mistaken for the result of the next call.
    raw = nullptr;
    ASSERT_EQ(wide ? ZRQV_GetAcceptableCertDNListFromHard_CommonW(0, nullptr, "", &raw, &code, text)
                   : ZRQV_GetAcceptableCertDNListFromHard_Common(0, nullptr, "", &raw, &code, text),
              0);
    List filtered(raw);
    EXPECT_EQ(Rows(filtered.get(), wide), c.filtered(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, NpkiListing, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const auto& info) { return std::string(kCases[info.param].name); });

// Takes over the fixture check from the parameterised class for tests written with TEST_F. These
// have no parameter, so they must not call GetParam.
class NpkiListingDetail : public NpkiListing {};

TEST_F(NpkiListingDetail, ColumnsComeFromTheCertificate) {
  const Pki& k = GetPki();
  ScratchMachine m;
  PlaceEntry(m, kPfNpki, "yessign", k.korean.dn, k.korean);
  HardCertDNList* raw = nullptr;
  // Null is passed for both the code and the text, which the listing has to accept.
  ASSERT_EQ(ZRQV_GetCertDNListFromHard_CommonW(&raw, nullptr, nullptr), 0);
  List l(raw);
  ASSERT_EQ(l->nCount, 1);
  EXPECT_STREQ(l->ppIssuerDNArr[0], "cn=CA1,ou=AccreditedCA,o=yessign,c=KR");
  // This column holds the bare common name without its "cn=" prefix, in code-page bytes like the
  // DN.
  EXPECT_EQ(std::string(l->ppCNArr[0]), Cp("홍길동()0012345"));
  EXPECT_EQ(std::string(l->ppExpireDateArr[0]).size(), 10u) << l->ppExpireDateArr[0];
  EXPECT_STREQ(l->ppPolicyArr[0], "1.2.410.200005.1.1.1");
  EXPECT_GT(std::string(l->ppSerialArr[0]).size(), 0u);
  EXPECT_EQ(std::string(l->ppDNArr[0]), k.korean.dn);
}

TEST_F(NpkiListingDetail, TheFillNeverPassesTheListsCapacity) {
  const Pki& k = GetPki();
  ScratchMachine m;
  for (const Cert* c : {&k.kim, &k.lee, &k.park}) PlaceEntry(m, kPfNpki, "yessign", c->dn, *c);
  std::string ca = std::string(kPfNpki) + "\\yessign";
  EXPECT_EQ(_NPKI_GetCertCount(ca.c_str()), 3);
  HardCertDNList* raw = nullptr;
  // Room for two rows is set against three matching entries, so the fill has to stop at the
  // capacity while the count above still reports three.
  ASSERT_EQ(ZRQV_InitHardCertDNList(2, &raw), 0);
  List l(raw);
  EXPECT_EQ(_NPKI_GetValidCertCount(l.get(), ca.c_str()), 2);
  EXPECT_EQ(l->nCount, 2);
  // The list is already full, so another fill adds nothing and returns 0. The return value is the
  // number of rows added, not the number in the list.
  EXPECT_EQ(_NPKI_GetValidCertCountW(l.get(), plat::AnsiToUtf16(ca).c_str()), 0);
}

TEST_F(NpkiListingDetail, AnUnreadableCertificateIsCountedButNotListed) {
  // The count takes every entry whose two files are there; the fill drops the
  // one whose certificate is empty and the one where it is a folder.
  const Pki& k = GetPki();
  ScratchMachine m;
  PlaceEntry(m, kPfNpki, "yessign", k.kim.dn, k.kim);
  // Leaving out the certificate here still places the key, which the count requires; the test then
  // puts its own signCert.der in place, first an empty file and then a folder.
  PlaceEntry(m, kPfNpki, "yessign", k.lee.dn, k.lee, {.signCert = false});
  PlaceEntry(m, kPfNpki, "yessign", k.park.dn, k.park, {.signCert = false});
  std::string user = std::string(kPfNpki) + "\\yessign\\USER\\";
  m.PutFile(user + k.lee.dn + "\\signCert.der", "");
  std::filesystem::create_directories(m.Host(user + k.park.dn + "\\signCert.der"));
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 form" : "code-page form");
    HardCertDNList* raw = nullptr;
    ASSERT_EQ(wide ? ZRQV_GetCertDNListFromHard_CommonW(&raw, nullptr, nullptr)
                   : ZRQV_GetCertDNListFromHard_Common(&raw, nullptr, nullptr),
              0);
    List l(raw);
    // There is room for three rows but only one is filled, so whoever walks a list has to stop at
    // nCount and not at nMaxCount.
    EXPECT_EQ(l->nMaxCount, 3);
    EXPECT_EQ(Rows(l.get(), wide), std::vector<std::string>{Row(k.kim, 1)});
  }
}

TEST_F(NpkiListingDetail, TheFilterOfTheUtilityLibraryDecides) {
  const Pki& k = GetPki();
  ScratchMachine m;
  PlaceEntry(m, kPfNpki, "yessign", k.kim.dn, k.kim);
  // The subject says o=yessign, so the entry belongs in this directory although the second CA
  // issued it. Only the issuer tells it from kim in a way that the filter text CA2 can match.
  PlaceEntry(m, kPfNpki, "yessign", k.byCa2.dn, k.byCa2);
  // The other listing cases run without this library and every certificate passes; here the built
  // one is installed, so the filter takes effect.
  PlaceLibrary(m, nimbra::test::BuildLibDir() / "libNimbraUtil_QM.so", "libNimbraUtil_QM.so");
  std::string ca = std::string(kPfNpki) + "\\yessign";
  EXPECT_EQ(_NPKI_GetCertCount(ca.c_str()), 2);
  // Two entries are in the directory, but only the one issued by CA2 passes: the plain count is 2
  // and the filtered count 1.
  EXPECT_EQ(_NPKI_GetAcceptableCertCount(1, nullptr, "CA2", ca.c_str()), 1);
  for (bool wide : {false, true}) {
    HardCertDNList* raw = nullptr;
    ASSERT_EQ(wide ? ZRQV_GetAcceptableCertDNListFromHard_CommonW(1, nullptr, "CA2", &raw, nullptr, nullptr)
                   : ZRQV_GetAcceptableCertDNListFromHard_Common(1, nullptr, "CA2", &raw, nullptr, nullptr),
              0);
    List l(raw);
    EXPECT_EQ(Rows(l.get(), wide), std::vector<std::string>{Row(k.byCa2, 1)});
    EXPECT_EQ(l->nMaxCount, 1) << "the counting pass applies the filter too";
  }
}

TEST_F(NpkiListingDetail, AFilteredListWithoutAnOutPointerReports127) {
  ScratchMachine m;
  PlaceLibrary(m, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  int code = 0;
  char text[1024] = "";
  EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_Common(0, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  // The code is cleared because the filtered call has just set it; otherwise the last check would
  // read that old value.
  code = 0;
  EXPECT_EQ(ZRQV_GetCertDNListFromHard_Common(nullptr, &code, text), -1);
  EXPECT_EQ(code, 0) << "the plain list reports nothing";
}

}  // namespace
