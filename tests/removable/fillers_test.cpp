// The removable-drive list fillers: what each file contributes to the slot,
// the codes of missing and empty files, the filter and the usage selector.
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/text.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "drives/fillers.h"
#include "list_owners.h"
#include "npki_fixture.h"

namespace {

using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;

using List = std::unique_ptr<FileCertList, FileFree>;

constexpr char kDir[] = "C:\\e\\";

std::string P(const char* file) { return std::string(kDir) + file; }

// Put writes files into one folder of the machine, and Add, AddW and AddPair offer the same five
// paths to one filler each, with nCount as the slot to fill. A filler that succeeds counts the
// slot; one that refuses leaves nCount alone, so the next attempt gets the same slot.
class Fillers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert");
    machine = std::make_unique<ScratchMachine>();
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
    FileCertList* l = nullptr;
    ASSERT_EQ(ZRQV_InitFileCertList(2, &l), 0);
    list.reset(l);
  }
  void TearDown() override { unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert"); }
  void Put(const char* file, const std::string& bytes) { machine->PutFile(P(file), bytes); }
  // The two certificates belong to different subjects, so a mix-up of the signing and
  // key-management pairs shows in the certificate columns; both key files hold the same bytes.
  void PutWhole() {
    Put("c.der", Str(GetPki().hong256.der));
    Put("k.key", Str(GetPki().key));
    Put("kc.der", Str(GetPki().kim.der));
    Put("kk.key", Str(GetPki().key));
    Put("ca", Str(GetPki().yessign->cert().der));
  }
  // code is cleared first, so a value found afterwards comes from this call. A certificate skipped
  // by the filter is told from a broken file by code staying 0.
  int Add(int check = 0) {
    code = 0;
    return _AddItemToFileCertList(check, 0, nullptr, "", list.get(), list->nCount, P("c.der").c_str(),
                                  P("k.key").c_str(), P("kc.der").c_str(), P("kk.key").c_str(), P("ca").c_str(), &code,
                                  text);
  }
  int AddW() {
    code = 0;
    // Each converted path is a temporary that lives until the end of the whole call expression, so
    // the c_str pointers stay valid while the filler runs.
    auto w = [](const char* f) { return plat::AnsiToUtf16(P(f)); };
    return _AddItemToFileCertListW(0, 0, nullptr, "", list.get(), list->nCount, u"subject", w("c.der").c_str(),
                                   w("k.key").c_str(), w("kc.der").c_str(), w("kk.key").c_str(), w("ca").c_str(),
                                   &code, text);
  }
  int AddPair(int usage) {
    code = 0;
    return _AddKeyPairItemToFileCertList(0, usage, nullptr, "", list.get(), list->nCount, P("c.der").c_str(),
                                         P("k.key").c_str(), P("kc.der").c_str(), P("kk.key").c_str(),
                                         P("ca").c_str(), &code, text);
  }
  // Goes by the length column and not by a terminator, because DER and key bytes may contain
  // zeros.
  std::string Bytes(unsigned char* const* col, const int32_t* len, int i = 0) const {
    return std::string(reinterpret_cast<const char*>(col[i]), static_cast<size_t>(len[i]));
  }

  // Declared before list, so the list is freed while the machine still exists.
  std::unique_ptr<ScratchMachine> machine;
  List list;
  int code = 0;
  char text[1024] = {};
};

TEST_F(Fillers, AWholeEntryFillsEveryFieldOfTheSlotAndCountsIt) {
  PutWhole();
  ASSERT_EQ(Add(), 0) << code << " " << text;
  const Pki& k = GetPki();
  EXPECT_EQ(list->nCount, 1);
  EXPECT_EQ(Bytes(list->ppCertArr, list->pCertLen), Str(k.hong256.der));
  EXPECT_EQ(Bytes(list->ppKeyArr, list->pKeyLen), Str(k.key));
  EXPECT_EQ(Bytes(list->ppKmCertArr, list->pKmCertLen), Str(k.kim.der));
  EXPECT_EQ(Bytes(list->ppKmKeyArr, list->pKmKeyLen), Str(k.key));
  EXPECT_EQ(Bytes(list->ppCaPubsArr, list->pCaPubsLen), Str(k.yessign->cert().der));
  EXPECT_EQ(std::string(list->ppDNArr[0]), k.hong256.dn);
  EXPECT_NE(std::string(list->ppIssuerDNArr[0]).find("yessign"), std::string::npos);
  EXPECT_EQ(std::string(list->ppExpireDateArr[0]).size(), 10u) << list->ppExpireDateArr[0];
  EXPECT_NE(list->ppSerialArr[0][0], 0);
  EXPECT_EQ(list->ppDNArrW[0][0], 0);  // the code-page filler leaves the UTF-16 texts
  EXPECT_EQ(list->pHardCertType[0], 0);
}

// The signing pair is enough for an entry: the three absent files give length 0 and no error,
// unlike files that are there but empty.
TEST_F(Fillers, MissingOptionalFilesLeaveTheirFieldsEmptyAndTheEntryStands) {
  Put("c.der", Str(GetPki().hong256.der));
  Put("k.key", Str(GetPki().key));
  ASSERT_EQ(Add(), 0);
  EXPECT_EQ(list->pKmCertLen[0], 0);
  EXPECT_EQ(list->pKmKeyLen[0], 0);
  EXPECT_EQ(list->pCaPubsLen[0], 0);
  EXPECT_EQ(list->ppCaPubsArr[0][0], 0);
}

// Each row changes one file of a whole entry.
struct Broken {
  const char* name;
  const char* file;
  std::string bytes;  // "-" removes the file
  int code;           // of the code-page filler
  int wideCode;       // of the UTF-16 filler; 0: succeeds
};

TEST_F(Fillers, BrokenFilesRefuseTheEntryWithTheirCodeAndTheSlotStaysFree) {
  // An empty certificate gives 121 and an empty key 120; 116 covers content that does not decode
  // or does not fit, such as a key of 2049 bytes. The fillers part ways on an empty CA file: the
  // code-page one refuses it with 120, the UTF-16 one takes the entry with length 0.
  const Broken rows[] = {
      {"missing certificate", "c.der", "-", 119, 119},
      {"empty certificate", "c.der", "", 121, 121},
      {"undecodable certificate", "c.der", "not a certificate", 116, 116},
      {"certificate above its field", "c.der", std::string(5000, 'x'), 116, 116},
      {"missing private key", "k.key", "-", 119, 119},
      {"empty private key", "k.key", "", 120, 120},
      {"private key above its field", "k.key", std::string(2049, 'k'), 116, 116},
      {"empty key-management certificate", "kc.der", "", 121, 121},
      {"empty key-management key", "kk.key", "", 120, 120},
      {"empty CA certificates", "ca", "", 120, 0},
  };
  for (const Broken& r : rows) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (wide ? " (UTF-16)" : ""));
      // Each pass restores the five files first, so a row breaks only its own file.
      PutWhole();
      if (r.bytes == "-")
        std::filesystem::remove(machine->Host(P(r.file)));
      else
        Put(r.file, r.bytes);
      const int before = list->nCount;
      const int want = wide ? r.wideCode : r.code;
      int rc = wide ? AddW() : Add();
      if (want == 0) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(list->pCaPubsLen[before], 0);
        // The accepted entry is uncounted again, so the next pass uses the same slot and the list
        // does not fill up.
        list->nCount = before;
        continue;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(code, want);
      EXPECT_EQ(list->nCount, before);
    }
  }
}

TEST_F(Fillers, CaCertificatesAboveTheirFieldAreCutToTheirFirst8192Bytes) {
  PutWhole();
  std::string big(9000, 'c');
  // The bytes step by 7 and begin with a zero, so a copy that stops at a terminator or is shifted
  // by a few bytes shows. Of the 9000 bytes the last 808 are dropped without an error.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put("ca", big);
  ASSERT_EQ(Add(), 0);
  EXPECT_EQ(Bytes(list->ppCaPubsArr, list->pCaPubsLen), big.substr(0, 8192));
}

TEST_F(Fillers, TheUtf16FillerAlsoStoresTheSubjectAndTheIssuerAsUtf16) {
  PutWhole();
  ASSERT_EQ(AddW(), 0) << code;
  // The UTF-16 subject is the text the caller passed in, not one read from the certificate; the
  // issuer must agree with the code-page column.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(list->ppDNArrW[0])), u"subject");
  EXPECT_EQ(plat::Utf16ToAnsi(reinterpret_cast<const char16_t*>(list->ppIssuerDNArrW[0])),
            std::string(list->ppIssuerDNArr[0]));
}

TEST_F(Fillers, ACertificateTheFilterRejectsIsSkippedWithoutACode) {
  PutWhole();
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_EQ(Add(0), 0);  // the check flag off: no filter
  // The accepted entry took slot 0, so this one is tried at slot 1 and the count stays 1. The
  // result is -1 although no file is broken, so a caller needs code to tell the two apart.
  EXPECT_EQ(Add(1), -1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(list->nCount, 1);
}

TEST_F(Fillers, ThePairFillerTakesAKeyManagementOnlyEntryUnderUsage4Alone) {
  Put("kc.der", Str(GetPki().kim.der));
  Put("kk.key", Str(GetPki().key));
  // Usage 2 refuses the entry because its signing pair is absent; usage 4 takes it and leaves the
  // signing lengths at 0.
  EXPECT_EQ(AddPair(2), -1);
  EXPECT_EQ(list->nCount, 0);
  ASSERT_EQ(AddPair(4), 0);
  EXPECT_EQ(list->pCertLen[0], 0);
  EXPECT_EQ(list->pKeyLen[0], 0);
  EXPECT_EQ(Bytes(list->ppKmCertArr, list->pKmCertLen), Str(GetPki().kim.der));
  EXPECT_EQ(std::string(list->ppDNArr[0]), GetPki().kim.dn);  // described by its key-management certificate
}

TEST_F(Fillers, ThePairFillerDescribesAWholeEntryByItsSigningCertificate) {
  PutWhole();
  ASSERT_EQ(AddPair(2), 0);
  EXPECT_EQ(std::string(list->ppDNArr[0]), GetPki().hong256.dn);
  EXPECT_EQ(Bytes(list->ppKmCertArr, list->pKmCertLen), Str(GetPki().kim.der));
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);  // the pair filler always filters
  // AddPair passes 0 in the place where Add(0) turns the filter off, and the certificate is
  // rejected all the same.
  EXPECT_EQ(AddPair(4), -1);
  EXPECT_EQ(list->nCount, 1);
}

}  // namespace
