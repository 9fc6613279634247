// The store front-ends of the hard disk and of removable drives: the merge of
// the layouts, the order of the acceptable issuers, the write dispatch, the
// delete and read chains and the national entries kept twice.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fake_calls.h"
#include "fronts/issuer_order.h"
#include "list_owners.h"
#include "lock_waits.h"
#include "npki/core.h"
#include "npki_fixture.h"
#include "scoped_env.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// Plants entries file by file in the national, government, defence and private-CA layouts of a
// scratch machine, calls the exports in process and compares lists as "dn/type" rows. List helpers
// take ownership of what an export allocates, copy the rows out and free it. The fixture's code
// and text are shared by its helpers, so a check on them must directly follow the call it is
// about. Later tests add forked writers, failing renames, a memory peak and unreadable paths to
// the same helpers. The issuer order is also tested alone, without a machine.
constexpr char kGov1[] = "C:\\GPKI\\Certificate\\Class1\\";
constexpr char kGov2[] = "C:\\GPKI\\Certificate\\Class2\\";
constexpr char kProfile[] = "C:\\Users\\user";
constexpr char kPfMpki[] = "C:\\Program Files\\MPKI";
constexpr char kPriUser[] = "C:\\Program Files\\Brenmoor\\CertStorage\\user";

// "subject/type" for each entry of a list.
template <class L>
std::vector<std::string> Rows(const L* l) {
  // Works for both list types, as they share these member names. A null list gives no rows, so a
  // comparison with an empty vector doesn't tell null from a list of count 0.
  std::vector<std::string> rows;
  for (int i = 0; l && i < l->nCount; ++i)
    rows.push_back(std::string(l->ppDNArr[i]) + "/" + std::to_string(l->pHardCertType[i]));
  return rows;
}
// The expected row. The types seen in this file are 1 for the national store under Program Files
// or on a drive, 5 for the one in LocalLow, 3 for government, 4 for defence and 11 for the private
// CA.
std::string R(const Cert& c, int type) { return c.dn + "/" + std::to_string(type); }

// The issuer order on its own: names from the issuer text, entries by their
// issuer's cn (else ou).
TEST(AcceptableIssuerOrder, NamesTakeEntriesInTheirOrderAndDropTheRest) {
  // Longer than the 127 characters kept of a field. The name is cut to 127 X's, so the key of 127
  // X's matches it and the key of 300 does not, which gives the order {0} in its row.
  const std::string longName(300, 'X');
  struct Row {
    const char* why;
    std::string text;
    std::vector<std::string> keys;
    // Indexes into keys, in the order the entries are to be listed; a key that no name takes is
    // absent.
    std::vector<int> order;
  };
  // The first row traced: CA-B comes first and takes index 2 whatever its case, then CA-A takes 0
  // and 3 in their own order, and "other" is dropped, which leaves {2, 0, 3}.
  const Row rows[] = {
      {"A then B", "CA-B,CA-A", {"CA-A", "other", "ca-b", "CA-A"}, {2, 0, 3}},
      {"the prefix name takes every YESSIGN issuer",
       "YESSIGN",
       {"yessignCA", "YESSIGN-C2", "yes", "signkorea"},
       {0, 1}},
      {"a longer name takes only its equal", "yessignCA", {"yessignCA", "yessignCA-Test", "YESSIGNCA"}, {0, 2}},
      {"policies and dates play no part", "CA-B:1.2.410.200004.5.2.1.1|20200101:1.2.3,CA-A", {"CA-A", "CA-B"}, {1, 0}},
      {"leading colons and empty fields are skipped", ",,::CA-A,:::,", {"CA-A"}, {0}},
      {"a field is compared on its first 127 characters", longName, {longName.substr(0, 127), longName}, {0}},
      {"names are not trimmed", " CA-A", {"CA-A"}, {}},
      {"an issuer with neither cn nor ou is passed over", "CA-A", {"", "CA-A"}, {1}},
      {"each entry is taken once", "CA-A,ca-a", {"CA-A"}, {0}},
  };
  for (const Row& r : rows) {
    auto names = fronts::AcceptableNames(1, nullptr, r.text.c_str());
    EXPECT_EQ(fronts::OrderByNames(names, r.keys), r.order) << r.why;
  }
  // Text made of separators alone names nothing, just as an unknown mode does.
  EXPECT_TRUE(fronts::AcceptableNames(1, nullptr, ":::,,").empty());
  EXPECT_TRUE(fronts::AcceptableNames(2, nullptr, "CA-A").empty()) << "other modes name nothing";
  std::string many;
  for (int i = 0; i < 600; ++i) many += "N" + std::to_string(i) + ",";
  // 600 names go in and 512 come out: the list is capped and the surplus dropped without an error.
  EXPECT_EQ(fronts::AcceptableNames(1, nullptr, many.c_str()).size(), 512u);
  // Without a cn the ou serves as the key; in the next check both are there and the cn wins.
  EXPECT_EQ(fronts::IssuerKey("ou=Office,o=Gov,c=KR"), "Office");
  EXPECT_EQ(fronts::IssuerKey("cn=CA1,ou=AccreditedCA,o=yessign,c=KR"), "CA1");
}

// The DER of a certificate's issuer Name, as pages pass them.
std::vector<uint8_t> IssuerName(const std::vector<uint8_t>& cert) {
  // KTO_BIN holds a plain pointer, hence the const_cast; the input is only decoded from.
  KTO_BIN in{static_cast<uint32_t>(cert.size()), const_cast<uint8_t*>(cert.data())};
  void* pdu = nullptr;
  std::vector<uint8_t> out;
  // A certificate that can't be decoded gives an empty result, which the caller has to check
  // before using it as a Name.
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE) != 0) return out;
  // Starts out empty so that the reset below has a defined value to work on even when the encoding
  // fails.
  KTO_BIN der{0, nullptr};
  if (KTO_ASN_EncodePDU(&der, static_cast<KTO_Certificate*>(pdu)->issuer, KTO_PDU_NAME) == 0)
    out.assign(der.data, der.data + der.length);
  // The bytes have been copied into out by now; the reset and the free must stay behind that copy.
  KTO_BIN_Reset(&der);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return out;
}

class Fronts : public ::testing::Test {
 protected:
  // Scripted answers left in the environment would change which certificates are accepted and
  // which drive is chosen, so they are cleared before the machine is built.
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive",
                          "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT"})
      unsetenv(v);
    Machine({});
  }
  void Machine(const MachineSpec& spec) {
    // Drops the old machine before the new one is made, so two never exist side by side;
    // make_unique alone would build the second while the first still stood.
    machine.reset();
    machine = std::make_unique<ScratchMachine>(spec);
    // A CD drive without a medium, for the tests of a drive that is named but empty.
    machine->SetDrive('D', plat::DriveType::CdRom, false);
    machine->SetDrive('E', plat::DriveType::Removable);
    machine->SetDrive('F', plat::DriveType::Fixed);
    // The double accepts every certificate, so the order alone narrows lists.
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  void PlaceGov(const std::string& dir, const std::string& stem, const Cert& c, bool env = true) {
    // The x is a placeholder: dir ends in a backslash, and the parent of dir plus x is the folder
    // itself.
    fs::create_directories(machine->Host(dir + "x").parent_path());
    machine->PutFile(dir + stem + "_sig.cer", Str(c.der));
    machine->PutFile(dir + stem + "_sig.key", Str(GetPki().key));
    // With env false only the sig pair is planted, which leaves an entry that lacks two of its
    // four files.
    if (env) {
      machine->PutFile(dir + stem + "_env.cer", Str(c.der));
      machine->PutFile(dir + stem + "_env.key", Str(GetPki().key));
    }
  }
  // A defence-layout entry: <root>\USER\<subject DN>\ with the signing pair.
  void PlaceDefence(const std::string& root, const Cert& c) {
    const std::string dir = root + "\\USER\\" + c.dn + "\\";
    machine->PutFile(dir + "signCert.der", Str(c.der));
    machine->PutFile(dir + "signPri.key", Str(GetPki().key));
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::vector<std::string> Hard() {
    HardCertDNList* l = nullptr;
    // This helper demands success, so a test that expects a refusal calls the export itself.
    EXPECT_EQ(ZRQV_GetCertDNListFromHard(&l, &code, text), 0);
    // Owned before the rows are built, so the list is freed on the way out; the rows are copies
    // and stay valid.
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    return Rows(l);
  }
  std::vector<std::string> AcceptableHard(int mode, CANameNode* names, const char* issuers) {
    HardCertDNList* l = nullptr;
    code = 0;
    int rc = ZRQV_GetAcceptableCertDNListFromHard(mode, 2, names, issuers, &l, &code, text);
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    // A failure becomes a single row such as "rc -1 code 127", so a test can compare lists and
    // refusals in the same way.
    if (rc != 0) return {"rc " + std::to_string(rc) + " code " + std::to_string(code)};
    return Rows(l);
  }
  // The private-CA store's own lists, of the hard disk and of a drive.
  std::vector<std::string> PriHard() {
    HardCertDNList* l = nullptr;
    code = 0;
    int rc = ZRQV_GetCertDNListFromHard_PRI(&l, &code, text);
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    if (rc != 0) return {"rc " + std::to_string(rc) + " code " + std::to_string(code)};
    return Rows(l);
  }
  std::vector<std::string> PriDrive(const char* drive) {
    FileCertList* l = nullptr;
    code = 0;
    int rc = ZRQV_GetCertKeysFromFile_PRI_Drv(drive, &l, &code, text);
    std::unique_ptr<FileCertList, FileFree> owned(l);
    if (rc != 0) return {"rc " + std::to_string(rc) + " code " + std::to_string(code)};
    return Rows(l);
  }
  // A private-CA entry in the folder (the lists take any folder name).
  void PlacePri(const std::string& folder, const Cert& c) {
    // The signing pair goes straight into the folder given, with no USER level and no DN in the
    // path.
    machine->PutFile(folder + "\\signCert.der", Str(c.der));
    machine->PutFile(folder + "\\signPri.key", Str(GetPki().key));
  }
  std::vector<std::string> Drive(const char* drive, bool acceptable = false, const char* issuers = nullptr) {
    FileCertList* l = nullptr;
    code = 0;
    // Only issuer text can be given here: the mode is fixed at 1 and the node list is null.
    int rc = acceptable ? ZRQV_GetAcceptableCertKeysFromFile_Drv(drive, 1, 2, nullptr, issuers, &l, &code, text)
                        : ZRQV_GetCertKeysFromFile_Drv(drive, &l, &code, text);
    std::unique_ptr<FileCertList, FileFree> owned(l);
    if (rc != 0) return {"rc " + std::to_string(rc) + " code " + std::to_string(code)};
    return Rows(l);
  }
  // A null kind asks for the whole chain of layouts. On success the certificate bytes are compared
  // too, so a 0 that brought another entry would not pass.
  int Read(const int* kind, const Cert& c, int type = 0) {
    CertKeyDerData* d = nullptr;
    code = 0;
    int rc = ZRQV_GetCertKeyDerDataFromHardEx(kind, c.dn.c_str(), nullptr, type, &d, &code, text);
    OwnedCertKeyDerData owned(d);
    if (rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(d->pCert, d->pCert + d->nCertLen), c.der);
    }
    return rc;
  }
  // The profile is a writable buffer because a type 5 write replaces its content. Passing cert
  // sends other bytes under c's DN, which is how an undecodable certificate gets in.
  int PutHard(const Cert& c, int type, char* profile, const std::vector<uint8_t>* cert = nullptr) {
    const auto& key = GetPki().key;
    const auto& der = cert ? *cert : c.der;
    code = 0;
    return ZRQV_PutCertKeyToHard(c.dn.c_str(), nullptr, U(der), N(der), U(key), N(key), nullptr, 0, nullptr, 0, nullptr,
                                 0, type, profile, 0, 1, &code, text);
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(Fronts, TheHardDiskListMergesNationalThenBothGovernmentClasses) {
  const Pki& k = GetPki();
  EXPECT_EQ(Hard(), std::vector<std::string>{}) << "nothing stored";
  HardCertDNList* empty = nullptr;
  // An empty store still answers with an allocated list of count 0, which the caller has to free
  // like any other.
  ASSERT_EQ(ZRQV_GetCertDNListFromHard(&empty, &code, text), 0);
  EXPECT_EQ(empty->nCount, 0);
  EXPECT_EQ(empty->nMaxCount, 0);
  ZRQV_FreeHardCertDNList(empty);
  // The first four entries are planted in the reverse of the order expected, so the result can't
  // be an echo of the order in which they were made.
  PlaceGov(kGov2, "park", k.park);
  PlaceGov(kGov1, "lee", k.lee);
  PlaceEntry(*machine, kLlNpki, "yessign", k.hong256.dn, k.hong256);
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  PlaceDefence(kPfMpki, k.other);
  EXPECT_EQ(Hard(), (std::vector<std::string>{R(k.kim, 1), R(k.hong256, 5), R(k.lee, 3), R(k.park, 3), R(k.other, 4)}));
  EXPECT_EQ(ZRQV_GetCertDNListFromHard(nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Fronts, TheAcceptableHardDiskListFollowsTheNamedIssuers) {
  const Pki& k = GetPki();
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, kPfNpki, "yessign", k.byCa2.dn, k.byCa2);
  PlaceGov(kGov1, "lee", k.lee);
  // CA2 is named first and brings its entry to the front. The two of CA1 follow in the order of
  // the merged list, the Program Files entry before the government one.
  EXPECT_EQ(AcceptableHard(1, nullptr, "CA2,CA1"), (std::vector<std::string>{R(k.byCa2, 1), R(k.kim, 1), R(k.lee, 3)}));
  EXPECT_EQ(AcceptableHard(1, nullptr, "CA2"), std::vector<std::string>{R(k.byCa2, 1)});
  EXPECT_EQ(AcceptableHard(1, nullptr, "nobody"), std::vector<std::string>{});
  // Mode 0: the DER Names decide the order; a Name without cn or ou adds nothing.
  std::vector<uint8_t> ca2 = IssuerName(k.byCa2.der), noCn = IssuerName(k.yessign->cert().der);
  // An empty Name would mean that the fixture's certificate failed to decode, and the mode 0 check
  // below would then test something else.
  ASSERT_FALSE(ca2.empty());
  KTO_BIN ca2Bin{static_cast<uint32_t>(ca2.size()), ca2.data()};
  CANameNode second{&ca2Bin, nullptr};
  // A single node that holds the issuer's DER keeps the one entry it issued, as the text "CA2" did
  // above.
  EXPECT_EQ(AcceptableHard(0, &second, nullptr), std::vector<std::string>{R(k.byCa2, 1)});
  // An empty DER SEQUENCE, which is a Name without any attribute.
  const uint8_t emptyName[] = {0x30, 0x00};
  KTO_BIN emptyBin{2, const_cast<uint8_t*>(emptyName)};
  CANameNode blank{&emptyBin, nullptr};
  EXPECT_EQ(AcceptableHard(0, &blank, nullptr).size(), 3u) << "no names: the merged list as it is";
  // Mode 0 without nodes and mode 1 without text lack the input they work from, and mode 2 is no
  // mode even with both given: all three are refused as calls, not answered with an empty list.
  for (auto [mode, names, issuers] : {std::tuple{0, (CANameNode*)nullptr, "CA1"},
                                      std::tuple{1, &second, (const char*)nullptr}, std::tuple{2, &second, "CA1"}})
    EXPECT_EQ(AcceptableHard(mode, names, issuers), std::vector<std::string>{"rc -1 code 127"}) << mode;
}

TEST_F(Fronts, TheHardDiskWriteGoesToTheLayoutOfItsType) {
  const Pki& k = GetPki();
  // On XP the process may write under Program Files itself, so every layout can be reached without
  // the broker.
  Machine({.os = MachineSpec::Os::WinXP});
  // The buffer has 260 characters because the type 5 write below stores the LocalLow root back
  // into it.
  char profile[260] = "C:\\Users\\user";
  EXPECT_EQ(PutHard(k.kim, 1, profile), 0) << text;
  EXPECT_TRUE(There(std::string(kPfNpki) + "\\yessign\\USER\\" + k.kim.dn + "\\signCert.der"));
  fs::create_directories(machine->Host(std::string(kLocalLow) + "\\x").parent_path());
  EXPECT_EQ(PutHard(k.lee, 5, profile), 0) << text;
  // From here on the buffer holds the LocalLow root and no longer the profile; the type 3 and type
  // 4 writes that follow get it in that form and go to their own layouts all the same.
  EXPECT_STREQ(profile, "C:\\Users\\user\\AppData\\LocalLow") << "the caller's buffer keeps the root";
  EXPECT_TRUE(There(std::string(kLlNpki) + "\\yessign\\USER\\" + k.lee.dn + "\\signCert.der"));
  EXPECT_EQ(PutHard(k.park, 3, profile), 0) << text;
  EXPECT_TRUE(fs::exists(machine->Host("C:\\GPKI\\Certificate")));
  EXPECT_EQ(PutHard(k.byCa2, 4, profile), 0) << text;
  EXPECT_TRUE(There(std::string(kPfMpki) + "\\USER\\" + k.byCa2.dn + "\\signCert.der"));
  // No layout keeps these types: the write is refused, never reported done.
  for (int type : {0, 2, 11, 12}) {
    EXPECT_EQ(PutHard(k.other, type, profile), -1) << type;
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT) << type;
    // k.other would be filed under signkorea, so that folder would show up if a refused type had
    // fallen back to the national store.
    EXPECT_FALSE(There(std::string(kPfNpki) + "\\signkorea")) << type;
  }
  // A hundred bytes of 0x30 form no certificate, so the write has to stop at the decoding with a
  // code of its own.
  std::vector<uint8_t> junk(100, 0x30);
  EXPECT_EQ(PutHard(k.other, 1, profile, &junk), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CERT_DECODE);
  std::string deep(250, 'p');
  std::vector<char> tooLong(deep.begin(), deep.end());
  // 250 characters plus the 17 of \AppData\LocalLow make 267, more than the 260 of the buffer. The
  // write must be refused and must leave the buffer as it was.
  tooLong.resize(260, 0);
  EXPECT_EQ(PutHard(k.other, 5, tooLong.data()), -1) << "no room for the LocalLow root";
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(tooLong.data()), deep) << "the buffer stays";
  const auto& key = k.key;
  // The first pair has a certificate but no key, the second a key but no certificate. Two halves
  // from different pairs don't make a pair.
  EXPECT_EQ(ZRQV_PutCertKeyToHard(k.kim.dn.c_str(), nullptr, U(k.kim.der), N(k.kim.der), nullptr, 0, nullptr, 0, U(key),
                                  N(key), nullptr, 0, 1, profile, 0, 1, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT) << "neither pair complete";
}

TEST_F(Fronts, TheReadChainGoesOnOnlyAfterNotFound) {
  const Pki& k = GetPki();
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, kLlNpki, "yessign", k.lee.dn, k.lee);
  PlaceGov(kGov1, "park", k.park);
  PlaceDefence(kPfMpki, k.other);
  // Kinds are passed by address, as null has a meaning of its own. 1, 6 and 7 limit the read to
  // one layout, while 2 is expected to find a national entry just as null does.
  const int national = 1, government = 6, defence = 7, other = 2;
  EXPECT_EQ(Read(&defence, k.other), 0) << text;
  EXPECT_EQ(Read(nullptr, k.other), 0) << "after the government read's 110";
  // The entry exists, but in the national store: a kind that names the defence layout must not
  // look further.
  EXPECT_EQ(Read(&defence, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(Read(nullptr, k.kim), 0) << "found after the government and defence layouts said 110: " << text;
  EXPECT_EQ(Read(&other, k.kim), 0);
  EXPECT_EQ(Read(&national, k.kim), 0);
  EXPECT_EQ(Read(&government, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "the government read's own code";
  EXPECT_EQ(Read(&government, k.park), 0);
  EXPECT_EQ(Read(nullptr, k.park), 0);
  // The store type picks the national root. Type 5 finds this entry in LocalLow, and type 1
  // further down misses the very same entry.
  EXPECT_EQ(Read(&national, k.lee, 5), 0) << "LocalLow on NT 6 for type 5";
  EXPECT_EQ(Read(nullptr, k.lee, 5), 0);
  EXPECT_EQ(Read(nullptr, k.lee, 1), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  // The older export without a kind checks its DN as well; with none given it is an argument error
  // and not a search that found nothing.
  CertKeyDerData* d = nullptr;
  EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard(nullptr, nullptr, nullptr, &d, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Fronts, TheHardDiskDeleteTriesGovernmentFirstThenTheNationalRoots) {
  const Pki& k = GetPki();
  PlaceGov(kGov1, "kim", k.kim);
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, kLlNpki, "yessign", k.lee.dn, k.lee);
  // A leftover value, so that the check for 0 shows the delete writing the code on success too.
  code = 5;
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard(k.kim.dn.c_str(), nullptr, &code, text), 0);
  EXPECT_EQ(code, 0) << "success clears the code";
  EXPECT_FALSE(There(std::string(kGov1) + "kim_sig.cer"));
  EXPECT_TRUE(There(std::string(kPfNpki) + "\\yessign\\USER\\" + k.kim.dn)) << "the chain ended at the first success";

  EXPECT_EQ(ZRQV_DeleteCertKeyFromHardEx(k.lee.dn.c_str(), nullptr, 5, kProfile, &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kLlNpki) + "\\yessign\\USER\\" + k.lee.dn));
  // The second delete finds nothing, and the code says so (110), which differs from an entry found
  // but not removable (139).
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHardEx(k.lee.dn.c_str(), nullptr, 5, kProfile, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  // 13 and 240 characters make 253, and \AppData\LocalLow would bring that to 270. The path is
  // refused as an argument before any search, hence a different code from the one just above.
  std::string deep = std::string(kProfile) + std::string(240, 'p');
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHardEx(k.lee.dn.c_str(), nullptr, 5, deep.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard(nullptr, nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  // Before NT 6 only the Program Files root is tried.
  Machine({.os = MachineSpec::Os::WinXP});
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  // The type still says 5, but on XP the entry is deleted from Program Files.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHardEx(k.kim.dn.c_str(), nullptr, 5, kProfile, &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kPfNpki) + "\\yessign\\USER\\" + k.kim.dn));
  // The defence layout comes after the government one's 110, before the national.
  PlaceDefence(kPfMpki, k.park);
  PlaceEntry(*machine, kPfNpki, "yessign", k.park.dn, k.park);
  // The same DN stands in two layouts. One call takes the defence entry and ends there; the
  // national one would need a second call.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard(k.park.dn.c_str(), nullptr, &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kPfMpki) + "\\USER\\" + k.park.dn));
  EXPECT_TRUE(There(std::string(kPfNpki) + "\\yessign\\USER\\" + k.park.dn));
}

TEST_F(Fronts, AnEntryKeptUnderBothNationalRootsKeepsTheCopyItsDigestBelongsIn) {
  const Pki& k = GetPki();
  struct Row {
    MachineSpec::Os os;
    const Cert* cert;
    int first, second;  // the store types of the twins, in list order
    // Sorted store types of the copies that remain, whatever the order of the list.
    std::vector<int> kept;
  };
  // On Windows 7 the SHA-1 certificate keeps its type 1 copy and the SHA-256 one its type 5 copy,
  // in either list order. XP drops neither, and a type 3 beside a type 5 is no pair of national
  // twins, so both stay there too.
  const Row rows[] = {
      {MachineSpec::Os::Win7, &k.hong1, 1, 5, {1}},       {MachineSpec::Os::Win7, &k.hong1, 5, 1, {1}},
      {MachineSpec::Os::Win7, &k.hong256, 1, 5, {5}},     {MachineSpec::Os::Win7, &k.hong256, 5, 1, {5}},
      {MachineSpec::Os::WinXP, &k.hong256, 1, 5, {1, 5}}, {MachineSpec::Os::Win7, &k.hong256, 3, 5, {3, 5}},
  };
  for (const Row& r : rows) {
    Machine({.os = r.os});
    PlaceEntry(*machine, kPfNpki, "yessign", r.cert->dn, *r.cert);
    PlaceEntry(*machine, kLlNpki, "yessign", r.cert->dn, *r.cert);
    HardCertDNList* l = nullptr;
    // Room for exactly the three entries added below; a fourth would be written past the list's
    // arrays.
    ASSERT_EQ(ZRQV_InitHardCertDNList(3, &l), 0);
    // The add function uses the count as its next free index, so it must start from 0.
    l->nCount = 0;
    auto add = [&](const std::string& dn, int type, const char* serial) {
      int i = l->nCount++;
      std::strcpy(l->ppDNArr[i], dn.c_str());
      std::strcpy(l->ppIssuerDNArr[i], "cn=CA1,ou=AccreditedCA,o=yessign,c=KR");
      std::strcpy(l->ppSerialArr[i], serial);
      l->pHardCertType[i] = type;
    };
    add(r.cert->dn, r.first, "01");
    // An unrelated entry between the twins: it has to survive whichever twin is dropped, also when
    // the list closes up over the first one.
    add(k.kim.dn, 1, "07");
    add(r.cert->dn, r.second, "01");
    EXPECT_EQ(ZRQV_CheckIdenticalHardCertDNFromList_NPKI(&l), 0);
    // Ownership is taken only after the call, which gets the address of the pointer and so could
    // change it.
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    std::vector<int> kept;
    for (int i = 0; i < l->nCount; ++i)
      if (r.cert->dn == l->ppDNArr[i]) kept.push_back(l->pHardCertType[i]);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, r.kept) << nimbra::test::OsName(r.os) << " " << (r.cert == &k.hong1 ? "sha1" : "sha256");
    EXPECT_EQ(l->nCount, int(kept.size()) + 1) << "other entries stay";
  }
}

TEST_F(Fronts, TheDriveListMergesTheDrivesLayouts) {
  const Pki& k = GetPki();
  EXPECT_EQ(Drive("E:\\"), std::vector<std::string>{});
  PlaceDefence("E:\\MPKI", k.hong256);
  EXPECT_EQ(Drive("E:\\"), std::vector<std::string>{R(k.hong256, 4)}) << "only the defence layout holds entries";
  PlaceGov("E:\\GPKI\\Certificate\\Class2\\", "park", k.park);
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.byCa2.dn, k.byCa2);
  // Layout by layout: national, government, defence. Within the national layout the CA2 entry
  // comes first although it was planted last, so the order doesn't follow the planting.
  EXPECT_EQ(Drive("E:\\"), (std::vector<std::string>{R(k.byCa2, 1), R(k.kim, 1), R(k.park, 3), R(k.hong256, 4)}));
  // CA1 takes the second, third and fourth rows of the merged list in their order, and CA2 then
  // takes the first. With the merged rows numbered from 0 that is {1, 2, 3, 0}.
  EXPECT_EQ(Drive("E:\\", true, "CA1,CA2"),
            (std::vector<std::string>{R(k.kim, 1), R(k.park, 3), R(k.hong256, 4), R(k.byCa2, 1)}));
  EXPECT_EQ(Drive("E:\\", true, "CA2"), (std::vector<std::string>{R(k.byCa2, 1)}));
  EXPECT_EQ(Drive("E:\\", true, "nobody"), std::vector<std::string>{});
  // No issuer text at all is a faulty call, whereas the text "nobody" just above is a valid one
  // with an empty result.
  EXPECT_EQ(Drive("E:\\", true, nullptr), std::vector<std::string>{"rc -1 code 127"});
  // The older exports read drive A only.
  machine->SetDrive('A', plat::DriveType::Removable);
  PlaceEntry(*machine, "A:\\NPKI", "yessign", k.lee.dn, k.lee);
  FileCertList* l = nullptr;
  // This export takes no drive argument, so the entries on E: must not appear in its answer.
  ASSERT_EQ(ZRQV_GetCertKeysFromFile(&l, &code, text), 0);
  std::unique_ptr<FileCertList, FileFree> owned(l);
  EXPECT_EQ(Rows(l), std::vector<std::string>{R(k.lee, 1)});
}

TEST_F(Fronts, TheDriveWriteDispatchesAndTheDeleteStopsAtSuccessOr139) {
  const Pki& k = GetPki();
  const auto& key = k.key;
  auto put = [&](const char* drive, const Cert& c, int type) {
    // Cleared so that a code seen after the call comes from it.
    code = 0;
    return ZRQV_PutCertKeyToFile_Drv(drive, c.dn.c_str(), nullptr, U(c.der), N(c.der), U(key), N(key), nullptr, 0,
                                     nullptr, 0, nullptr, 0, type, 1, &code, text);
  };
  // A removable drive has no LocalLow, so type 5 ends up in the NPKI folder and is listed as type
  // 1 below.
  EXPECT_EQ(put("E:\\", k.kim, 5), 0) << text;
  for (int type : {0, 2, 11, 12}) {
    EXPECT_EQ(put("E:\\", k.lee, type), -1) << type;
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT) << type;
  }
  EXPECT_EQ(Drive("E:\\"), std::vector<std::string>{R(k.kim, 1)}) << "type 5 writes the national layout; 11 nothing";
  EXPECT_EQ(put("E:\\", k.park, 4), 0) << text;
  EXPECT_TRUE(There("E:\\MPKI\\USER\\" + k.park.dn + "\\signCert.der"));
  auto del = [&](const Cert& c) {
    code = 0;
    return ZRQV_DeleteCertKeyFromFile_Drv("E:\\", c.dn.c_str(), nullptr, &code, text);
  };
  // A government entry whose files cannot all go stops the chain with 139.
  PlaceGov("E:\\GPKI\\Certificate\\Class1\\", "kim", k.kim, false);
  // Only the sig pair was planted, so the env files can't be deleted and the entry counts as found
  // but not fully removed. The same DN also stands in the national layout, where a chain that went
  // on would have succeeded.
  EXPECT_EQ(del(k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
  EXPECT_TRUE(There("E:\\NPKI\\yessign\\USER\\" + k.kim.dn + "\\signCert.der")) << "not searched further";
  // Not found (110) in the government layout goes on to the national one.
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.lee.dn, k.lee);
  EXPECT_EQ(del(k.lee), 0) << text;
  EXPECT_FALSE(There("E:\\NPKI\\yessign\\USER\\" + k.lee.dn));
  EXPECT_EQ(del(k.park), 0) << "the defence entry: " << text;
  EXPECT_FALSE(There("E:\\MPKI\\USER\\" + k.park.dn));
  // All the layouts are searched this time and none has the entry, so the code is the plain not
  // found.
  EXPECT_EQ(del(k.park), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "the national delete's answer ends a chain that found nothing";
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv("E:\\", nullptr, nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZRQV_CheckSCardIdentifyInfo(), -1) << "no card";
}

// A delete that finds the entry but cannot delete one of its files (a
// read-only key, in a read-only folder where the layout has one) answers 139
// with that file, on every layout of the disk, and the chain looks no further:
// never 0 while the key stays.
TEST_F(Fronts, AHardDiskDeleteThatLeavesAFileOfTheEntryNamesIt) {
  // With high integrity the Program Files trees are writable, so the only thing in the way of a
  // delete is the mode set on the files.
  Machine({.integrity = plat::kIntegrityHigh});  // the Program Files trees are the process's to change
  const Pki& k = GetPki();
  const std::string pfEntry = std::string(kPfNpki) + "\\yessign\\USER\\" + k.lee.dn;
  const std::string llEntry = std::string(kLlNpki) + "\\yessign\\USER\\" + k.park.dn;
  const std::string mpkiEntry = std::string(kPfMpki) + "\\USER\\" + k.other.dn;
  // The private-CA delete finds its folder by the SHA-1 of the DN, so the entry must be planted
  // under that name and not under the DN itself.
  const std::string priEntry = "C:\\Program Files\\Brenmoor\\CertStorage\\user\\" + Sha1(k.hong256.dn);
  // The second copy of the government row's DN; it is checked after the loop to show that the
  // chain stopped.
  const std::string govLater = std::string(kPfNpki) + "\\yessign\\USER\\" + k.kim.dn + "\\signPri.key";
  struct Row {
    const char* layout;
    std::function<void()> place;
    // The key's path is also the path expected in the error text.
    std::string key, folder;  // the key that cannot go, and its folder made read-only (none: left writable)
    std::function<int()> remove;
  } rows[] = {
      {"government",
       [&] {
         // Both entries have the same DN, and the national one is left deletable: if the chain
         // went on, it would be gone and the call would answer 0.
         PlaceGov(kGov1, "kim", k.kim);
         PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);  // where the chain would look next
       },
       std::string(kGov1) + "kim_sig.key", "",
       [&] { return ZRQV_DeleteCertKeyFromHard(k.kim.dn.c_str(), nullptr, &code, text); }},
      {"defence", [&] { PlaceDefence(kPfMpki, k.other); }, mpkiEntry + "\\signPri.key", mpkiEntry,
       [&] { return ZRQV_DeleteCertKeyFromHard(k.other.dn.c_str(), nullptr, &code, text); }},
      {"national, Program Files", [&] { PlaceEntry(*machine, kPfNpki, "yessign", k.lee.dn, k.lee); },
       pfEntry + "\\signPri.key", pfEntry,
       [&] { return ZRQV_DeleteCertKeyFromHard(k.lee.dn.c_str(), nullptr, &code, text); }},
      {"national, LocalLow", [&] { PlaceEntry(*machine, kLlNpki, "yessign", k.park.dn, k.park); },
       llEntry + "\\signPri.key", llEntry,
       [&] { return ZRQV_DeleteCertKeyFromHardEx(k.park.dn.c_str(), nullptr, 5, kProfile, &code, text); }},
      {"private CA",
       [&] {
         machine->PutFile(priEntry + "\\signCert.der", Str(k.hong256.der));
         machine->PutFile(priEntry + "\\signPri.key", Str(k.key));
       },
       priEntry + "\\signPri.key", priEntry,
       [&] { return ZRQV_DeleteCertKeyFromHard_PRI(k.hong256.dn.c_str(), &code, text); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.layout);
    r.place();
    // On the host a file's own mode doesn't stop its removal; the folder's does. So the folder is
    // made read-only where the entry has one to itself, and in the government row, whose class
    // folder stays writable, the key's mode alone has to count.
    fs::permissions(machine->Host(r.key), fs::perms(0444));
    if (!r.folder.empty()) fs::permissions(machine->Host(r.folder), fs::perms(0555));
    code = 0;
    EXPECT_EQ(r.remove(), -1);
    EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
    // The text carries the code and the Windows path of the file that stayed, so the caller learns
    // which one it is.
    EXPECT_EQ(std::string(text), "text 139 " + r.key);
    EXPECT_TRUE(There(r.key));
    // Writable again, folder first, so the later rows and the removal of the scratch tree aren't
    // hindered.
    if (!r.folder.empty()) fs::permissions(machine->Host(r.folder), fs::perms(0755));
    fs::permissions(machine->Host(r.key), fs::perms(0644));
  }
  EXPECT_TRUE(There(govLater)) << "the chain went on past the government entry";
}

// A writer held between the two files of a drive entry (its certificate in
// place, its key not yet) tells which process it waits for here.
inline int g_heldWriterReady = -1, g_heldWriterOther = -1, g_heldWriterOtherDone = -1;

// Two processes replace one drive entry, each with its own certificate and its
// own key. The first is held with its certificate in place and its key not yet
// until the second has written the whole entry or waits to: both succeed, and
// the entry is then one writer's pair, never one's certificate beside the
// other's key.
TEST_F(Fronts, TwoProcessesWritingOneDriveEntryNeverMispairIt) {
  const Pki& k = GetPki();
  const std::string keyA = "key of the first writer", keyB = "key of the second writer";
  // Writes whatever certificate it is given under kim's DN, so both writers meet in one folder.
  // The code and text are local, as this runs in several processes.
  auto put = [&](const Cert& cert, const std::string& key) {
    int failure = 0;
    char why[1024] = "";
    return ZRQV_PutCertKeyToFile_Drv("E:\\", k.kim.dn.c_str(), nullptr, U(cert.der), N(cert.der), U(key),
                                     int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &failure, why);
  };
  ASSERT_EQ(put(k.park, "an older key"), 0) << "the entry both replace";
  // ready tells the parent that the first writer is between its files, other brings that writer
  // the second one's process id, and otherDone tells it that the second has finished.
  int ready[2], other[2], otherDone[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(other), 0);
  ASSERT_EQ(pipe(otherDone), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The hook below captures nothing, so it gets its descriptors through these globals, which are
    // set in the child only.
    g_heldWriterReady = ready[1];
    g_heldWriterOther = other[0];
    g_heldWriterOtherDone = otherDone[0];
    plat::WriteFault hold;
    hold.after_swapped = [](size_t index) {
      // Index 0 is the certificate, the first of the files put in place; the hook lets the other
      // indexes pass without waiting.
      if (index != 0) return;  // the certificate is in place
      (void)!write(g_heldWriterReady, "c", 1);
      pid_t second = 0;
      pollfd p{g_heldWriterOther, POLLIN, 0};
      // If no process id arrives within a minute the hook gives up and the write goes on, so a
      // parent that failed can't leave this child waiting for ever.
      if (poll(&p, 1, 60000) != 1 || read(g_heldWriterOther, &second, sizeof second) != sizeof second) return;
      // Two ways out are needed. If the second writer is kept out by a lock the first one holds,
      // it can't finish while the first waits here, so seeing it wait must be enough; if nothing
      // keeps it out, it finishes and says so.
      nimbra::test::WaitUntil(
          [second] {
            pollfd done{g_heldWriterOtherDone, POLLIN, 0};
            // A timeout of 0 only looks, so the check for the lock gets its turn in every round.
            return poll(&done, 1, 0) == 1 || nimbra::test::ProcessWaitsForALock(second);
          },
          std::chrono::seconds(60));
    };
    plat::SetWriteFaultForTest(hold);
    // _exit and not a return: the child has a copy of the fixture, and running its destructors
    // would remove the scratch machine that the parent and the other writer still use.
    _exit(put(k.kim, keyA) == 0 ? 0 : 1);
  }
  // The parent holds the pipe's write end as well, so a child that died would never show as end of
  // file; the time limit ends the wait instead.
  pollfd p{ready[0], POLLIN, 0};
  char got = 0;
  ASSERT_TRUE(poll(&p, 1, 60000) == 1 && read(ready[0], &got, 1) == 1) << "the first writer never got between its files";
  // Forked only after the first writer has reported, so the second surely starts while the entry
  // is half written.
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    // The result is kept until the signal has been sent, so the first writer is released whether
    // this write succeeded or not.
    const int rc = put(k.lee, keyB);
    (void)!write(otherDone[1], "d", 1);
    _exit(rc == 0 ? 0 : 1);
  }
  // The process id exists only after the fork, which is why the first writer gets it through a
  // pipe and doesn't know it from the start.
  ASSERT_EQ(write(other[1], &second, sizeof second), ssize_t(sizeof second));
  for (pid_t child : {first, second}) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  for (int fd : {ready[0], ready[1], other[0], other[1], otherDone[0], otherDone[1]}) close(fd);
  const std::string entry = "E:\\NPKI\\yessign\\USER\\" + k.kim.dn + "\\";
  // The bytes are read straight from the host and not through a listing, which might mend the
  // entry before it is looked at.
  auto files = nimbra::test::TreeBytes(machine->Host(entry + "x").parent_path());
  const std::string cert = files["signCert.der"], key = files["signPri.key"];
  // Serves the failure message only: it names the writer each half came from.
  auto whose = [&](const std::string& bytes, const std::string& first, const std::string& second) {
    return bytes == first ? "the first writer's" : bytes == second ? "the second writer's" : "another";
  };
  // Either writer may come last, so both whole pairs are accepted; the keys differ, so a mixed
  // pair can't pass for one of them.
  EXPECT_TRUE((cert == Str(k.kim.der) && key == keyA) || (cert == Str(k.lee.der) && key == keyB))
      << whose(cert, Str(k.kim.der), Str(k.lee.der)) << " certificate beside " << whose(key, keyA, keyB) << " key";
}

// An entry replaced by a writer that was killed between its certificate and
// its key, or whose second rename failed with the way back, opens afterwards
// as one whole pair: the old one when it is next read (the drive's listing,
// the hard disk's read), the newest when it is written once more first (the
// stopped change is undone before that write, never after it). Never the new
// certificate beside the old key, and nothing of the stopped write is left
// beside the entry.
TEST_F(Fronts, AnEntryWriteStoppedBetweenItsFilesOpensAsOneWholePair) {
  const Pki& k = GetPki();
  struct Case {
    const char* name;
    bool drive;  // else the hard disk (national, XP)
    // True kills the writing process between the files; false lets it live but makes its renames
    // fail.
    bool kill;
    // Puts a complete third pair over the stopped write before anything is read.
    bool writeAgain;
  } cases[] = {{"drive: a writer killed between the files, then a listing", true, true, false},
               {"drive: a writer killed between the files, then one more write", true, true, true},
               {"drive: a second rename failing with the way back, then a listing", true, false, false},
               {"drive: a second rename failing with the way back, then one more write", true, false, true},
               {"hard disk: a writer killed between the files, then a read", false, true, false},
               {"hard disk: a second rename failing with the way back, then a read", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subject stays kim's whatever certificate is stored, so all the writes of a row go to one
    // entry.
    auto put = [&](const Cert& cert, const std::string& key) {
      int failure = 0;
      char why[1024] = "";
      char profile[260] = "C:\\Users\\user";
      return c.drive ? ZRQV_PutCertKeyToFile_Drv("E:\\", k.kim.dn.c_str(), nullptr, U(cert.der), N(cert.der), U(key),
                                                 int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &failure,
                                                 why)
                     : ZRQV_PutCertKeyToHard(k.kim.dn.c_str(), nullptr, U(cert.der), N(cert.der), U(key),
                                             int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, profile, 0, 1,
                                             &failure, why);
    };
    // The entry's certificate and key as the medium's reader gives them.
    auto open = [&]() -> std::pair<std::string, std::string> {
      if (c.drive) {
        FileCertList* l = nullptr;
        EXPECT_EQ(ZRQV_GetCertKeysFromFile_Drv("E:\\", &l, &code, text), 0) << text;
        std::unique_ptr<FileCertList, FileFree> owned(l);
        // Any count but one gives a text that equals no certificate, so the comparison fails and
        // shows the count, with -1 for a null list.
        if (!l || l->nCount != 1) return {"listed " + std::to_string(l ? l->nCount : -1), ""};
        return {std::string(reinterpret_cast<const char*>(l->ppCertArr[0]), size_t(l->pCertLen[0])),
                std::string(reinterpret_cast<const char*>(l->ppKeyArr[0]), size_t(l->pKeyLen[0]))};
      }
      CertKeyDerData* d = nullptr;
      EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHardEx(nullptr, k.kim.dn.c_str(), nullptr, 0, &d, &code, text), 0) << text;
      OwnedCertKeyDerData owned(d);
      if (!d) return {"not read", ""};
      return {std::string(reinterpret_cast<const char*>(d->pCert), size_t(d->nCertLen)),
              std::string(reinterpret_cast<const char*>(d->pKey), size_t(d->nKeyLen))};
    };
    // The hard disk rows need XP, where the process may write under Program Files without the
    // broker.
    Machine(c.drive ? MachineSpec{} : MachineSpec{.os = MachineSpec::Os::WinXP});
    // The pair that has to come back: park's certificate with "old key".
    ASSERT_EQ(put(k.park, "old key"), 0);
    if (c.kill) {
      ASSERT_TRUE(nimbra::test::KillWriterBetweenFiles([&] { put(k.kim, "new key"); }));
    } else {
      plat::WriteFault fault;
      // The first rename, the certificate's, works; the second and all later ones fail, and with
      // them the attempt to put the old certificate back.
      fault.fail_renames_from = 2;
      // In force for this block only: the later write and the read have to rename files again to
      // mend the entry.
      nimbra::test::ScopedWriteFault renames(fault);
      EXPECT_NE(put(k.kim, "new key"), 0);
    }
    const std::string entry = (c.drive ? std::string("E:\\NPKI") : std::string(kPfNpki)) + "\\yessign\\USER\\" +
                              k.kim.dn + "\\x";
    const fs::path dir = machine->Host(entry).parent_path();
    // Taken before anything reads the entry. The new certificate beside the old key is the state
    // the row is about; without this check a write that failed cleanly would let the rest pass
    // untested.
    auto stopped = nimbra::test::TreeBytes(dir);
    ASSERT_TRUE(stopped["signCert.der"] == Str(k.kim.der) && stopped["signPri.key"] == "old key")
        << "the write was not stopped between its files";
    std::string cert = Str(k.park.der), key = "old key";
    if (c.writeAgain) {
      // The third pair shares neither certificate nor key with the two before it, so a recovery
      // that ran after this write would be seen undoing it.
      ASSERT_EQ(put(k.lee, "third key"), 0);
      cert = Str(k.lee.der);
      key = "third key";
    }
    // Opened before the folder is looked at, because in the rows without another write it is this
    // read that restores the old pair.
    const auto [openedCert, openedKey] = open();
    EXPECT_EQ(openedCert, cert) << "another certificate opened";
    EXPECT_EQ(openedKey, key) << "another key opened";
    // Compares the whole folder: exactly two files, so a temporary or backup left beside them
    // fails the test too.
    EXPECT_EQ(nimbra::test::TreeBytes(dir),
              (std::map<std::string, std::string>{{"signCert.der", cert}, {"signPri.key", key}}))
        << "the entry is not one whole pair, or a sibling of the stopped write is left";
  }
}

// This process's figure of that name in /proc/self/status, in kB.
long StatusKb(const std::string& name) {
  // The number follows the name and its colon: atol skips the blanks before it and stops at the
  // unit. The answer is -1 when the name isn't there.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// How far this process's peak resident memory rises above what it holds now
// while fn runs, in MB.
long PeakRiseMb(const std::function<void()>& fn) {
  // Writing 5 makes Linux reset the peak to the present resident size. The stream is a temporary,
  // so it is flushed and closed before the next statement reads the status.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is held now
  const long held = StatusKb("VmRSS");
  // Peak and present size should now be close; a gap of 16 MB or more means the reset had no
  // effect and an old peak would hide the rise.
  EXPECT_LT(StatusKb("VmHWM") - held, 16 * 1024) << "the peak did not start again";
  fn();
  return (StatusKb("VmHWM") - held) / 1024;
}

// A certificate file of 256 MB (sparse: it takes no room) read whole would take
// as much memory; every listing reads no more than a record holds, whatever
// the layout and the medium, and still lists the entries beside it.
TEST_F(Fronts, NoListingReadsACertificateFilePastWhatItsRecordHolds) {
  const Pki& k = GetPki();
  // The part of the path that the national and defence layouts have in common, below the CA folder
  // or the root.
  const std::string user = "\\USER\\" + k.kim.dn + "\\signCert.der";
  const struct {
    const char* where;
    std::function<void()> place;  // the entry whose certificate grows
    std::string cert;             // and the file that grows
  } rows[] = {
      {"national, hard disk", [&] { PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim); },
       std::string(kPfNpki) + "\\yessign" + user},
      {"national, drive", [&] { PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim); },
       "E:\\NPKI\\yessign" + user},
      {"government, hard disk", [&] { PlaceGov(kGov1, "kim", k.kim); }, std::string(kGov1) + "kim_sig.cer"},
      {"government, drive", [&] { PlaceGov("E:\\GPKI\\Certificate\\Class1\\", "kim", k.kim); },
       "E:\\GPKI\\Certificate\\Class1\\kim_sig.cer"},
      {"defence, hard disk", [&] { PlaceDefence(kPfMpki, k.kim); }, std::string(kPfMpki) + user},
      {"defence, drive", [&] { PlaceDefence("E:\\MPKI", k.kim); }, "E:\\MPKI" + user},
      {"private CA, hard disk", [&] { PlacePri(std::string(kPriUser) + "\\kim", k.kim); },
       std::string(kPriUser) + "\\kim\\signCert.der"},
      {"private CA, drive", [&] { PlacePri("E:\\tarvokca\\kim", k.kim); }, "E:\\tarvokca\\kim\\signCert.der"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    Machine({});
    // A readable entry on each medium, so the lists must still come back with something in them.
    PlaceEntry(*machine, kPfNpki, "yessign", k.lee.dn, k.lee);
    PlaceEntry(*machine, "E:\\NPKI", "yessign", k.lee.dn, k.lee);
    row.place();
    // 256 shifted by 20 is 268435456 bytes. The file keeps the certificate at its start and goes
    // on with zeros, so it is the length alone that makes it unfit.
    fs::resize_file(machine->Host(row.cert), 256u << 20);
    std::vector<std::string> hard, drive;
    // One measurement spans the plain, acceptable and private-CA lists of both media, whichever
    // layout the row is about. The results of the last six calls are dropped: they run for their
    // memory.
    const long rise = PeakRiseMb([&] {
      hard = Hard();
      drive = Drive("E:\\");
      AcceptableHard(1, nullptr, "CA1");
      Drive("E:\\", true, "CA1");
      PriHard();
      PriDrive("E:\\");
      HardCertDNList* priHard = nullptr;
      ZRQV_GetAcceptableCertDNListFromHard_PRI(1, nullptr, "CA1", &priHard, &code, text);
      ZRQV_FreeHardCertDNList(priHard);
      FileCertList* priDrive = nullptr;
      ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv("E:\\", 1, nullptr, "CA1", &priDrive, &code, text);
      ZRQV_FreeFileCertList(priDrive);
    });
    // The limit lies well below the 256 MB that reading the file whole would add, and leaves room
    // for the lists' own arrays.
    EXPECT_LT(rise, 64) << "MB more at the peak";
    // The grown entry is left out, and the call still succeeds with the one beside it.
    EXPECT_EQ(hard, std::vector<std::string>{R(k.lee, 1)});
    EXPECT_EQ(drive, std::vector<std::string>{R(k.lee, 1)});
  }
}

// A folder or file of a store that is there but cannot be read leaves the
// list with what could be read, and the first such path is reported (120),
// on every layout and both media: a permissions mishap never reads as a store
// without certificates. The modes bind the code under test even as root.
TEST_F(Fronts, AStoreFolderOrFileThatCannotBeReadIsReportedBesideWhatIsListed) {
  const Pki& k = GetPki();
  enum Route { kHard, kDrive, kPriHard, kPriDrive };
  const struct {
    const char* what;
    Route route;
    // The path it answers is also the one the error text must name, so it is written the way the
    // store would report it.
    std::function<std::string()> place;  // places the entry, answers the path made unreadable
    // False where the user folder itself is locked: the readable entry lies inside it and can't be
    // listed either.
    bool besideListed = true;            // false: the path holds the readable entry too
  } rows[] = {
      {"a national CA folder's USER folder", kHard,
       [&] {
         PlaceEntry(*machine, kPfNpki, "signkorea", k.other.dn, k.other);
         return std::string(kPfNpki) + "\\signkorea\\USER";
       }},
      {"the LocalLow NPKI folder", kHard,
       [&] {
         PlaceEntry(*machine, kLlNpki, "yessign", k.park.dn, k.park);
         return std::string(kLlNpki);
       }},
      {"a national certificate (mode 0200)", kHard,
       [&] {
         PlaceEntry(*machine, kPfNpki, "yessign", k.park.dn, k.park);
         return std::string(kPfNpki) + "\\yessign\\USER\\" + k.park.dn + "\\signCert.der";
       }},
      {"a government class folder", kHard,
       [&] {
         // The class constant ends in a backslash, and the reported path does not, so the last
         // character is cut off.
         PlaceGov(kGov2, "park", k.park);
         return std::string(kGov2, std::strlen(kGov2) - 1);
       }},
      {"a defence entry folder", kHard,
       [&] {
         PlaceDefence(kPfMpki, k.park);
         return std::string(kPfMpki) + "\\USER\\" + k.park.dn;
       }},
      {"the government class folder of a drive", kDrive,
       [&] {
         PlaceGov("E:\\GPKI\\Certificate\\Class1\\", "park", k.park);
         return std::string("E:\\GPKI\\Certificate\\Class1");
       }},
      {"a defence key of a drive (mode 0200)", kDrive,
       [&] {
         PlaceDefence("E:\\MPKI", k.park);
         return "E:\\MPKI\\USER\\" + k.park.dn + "\\signPri.key";
       }},
      {"the private-CA store's user folder", kPriHard,
       [&] {
         PlacePri(std::string(kPriUser) + "\\park", k.park);
         return std::string(kPriUser);
       },
       false},
      {"a private-CA entry folder of a drive", kPriDrive,
       [&] {
         PlacePri("E:\\tarvokca\\park", k.park);
         return std::string("E:\\tarvokca\\park");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Machine({});
    const bool pri = row.route == kPriHard || row.route == kPriDrive;
    const bool hard = row.route == kHard || row.route == kPriHard;
    // What can be read: an entry of the same store beside the one that cannot.
    if (row.route == kHard) PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
    if (row.route == kDrive) PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim);
    if (pri) PlacePri(hard ? std::string(kPriUser) + "\\kim" : "E:\\tarvokca\\kim", k.kim);
    // Placed after the readable entry and spoilt only once both exist, as nothing could be planted
    // inside a locked folder.
    const std::string spoilt = row.place();
    const fs::path host = machine->Host(spoilt);
    const fs::perms was = fs::status(host).permissions();
    // A folder loses all its modes; a file keeps write permission alone, so it is there and can be
    // found but not read.
    fs::permissions(host, fs::is_directory(host) ? fs::perms::none : fs::perms(0200));
    std::vector<std::string> listed;
    {
      // Without this a test run as root would read the locked paths regardless of their modes. It
      // binds for this block only, so the modes can be restored afterwards.
      nimbra::test::ModesBindThisThread modes;
      ASSERT_TRUE(modes.ok());
      switch (row.route) {
        case kHard: listed = Hard(); break;
        case kDrive: listed = Drive("E:\\"); break;
        case kPriHard: listed = PriHard(); break;
        case kPriDrive: listed = PriDrive("E:\\"); break;
      }
    }
    // Restored before the checks, so the next row's fresh machine can clear the tree away.
    fs::permissions(host, was);
    // Private-CA entries are listed as type 11, the national ones as type 1. The list helpers turn
    // a failed call into an "rc" row, so this also shows that the call succeeded despite the code
    // checked next.
    EXPECT_EQ(listed, row.besideListed ? std::vector<std::string>{R(k.kim, pri ? 11 : 1)} : std::vector<std::string>{});
    EXPECT_EQ(code, CERTMNG_ERR_FILE_IO);
    EXPECT_EQ(std::string(text), "text 120 " + spoilt);
  }
}

// A drive named by the caller that holds no medium is no drive (131), as the
// write waits for it and the delete finds nothing there; never an empty list
// that says nothing.
TEST_F(Fronts, ANamedDriveWithoutItsMediumIsReported) {
  // The merged list still returns 0 with an empty list and tells of the missing drive through the
  // code alone, while the private-CA list below returns -1 with the same code.
  EXPECT_EQ(Drive("D:\\"), std::vector<std::string>{});
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(PriDrive("D:\\"), std::vector<std::string>{"rc -1 code 131"});
  FileCertList* l = nullptr;
  code = 0;
  EXPECT_EQ(ZRQV_GetCertKeysFromFile(&l, &code, text), 0);
  ZRQV_FreeFileCertList(l);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE) << "the older exports' drive A is not there";
}

// Without a drive a merged list or a delete asks the utility library's drive
// choice once, and every layout works on the drive it chose.
TEST_F(Fronts, OneDriveIsChosenForEveryLayoutOfACall) {
  const Pki& k = GetPki();
  nimbra::test::TempDir tmp;
  const fs::path log = tmp.path() / "calls.log";
  nimbra::test::ScopedEnv logging("NIMBRA_FAKE_LOG", log.string());
  nimbra::test::ScopedEnv chosen("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "E:\\");
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim);
  PlaceGov("E:\\GPKI\\Certificate\\Class2\\", "park", k.park);
  // Counts the drive choices logged since the last count and then removes the log, so each figure
  // belongs to the call just before it.
  auto scans = [&] {
    const size_t n = nimbra::test::CallLines(log, "ZRQV_Get_RemovableDrive ").size();
    fs::remove(log);
    return n;
  };
  EXPECT_EQ(Drive(nullptr), (std::vector<std::string>{R(k.kim, 1), R(k.park, 3)}));
  EXPECT_EQ(scans(), 1u);
  // An empty drive text counts as no drive, just like null.
  EXPECT_EQ(Drive("", true, "CA1"), (std::vector<std::string>{R(k.kim, 1), R(k.park, 3)}));
  EXPECT_EQ(scans(), 1u);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv(nullptr, k.kim.dn.c_str(), nullptr, &code, text), 0) << text;
  EXPECT_EQ(scans(), 1u);
  // The delete worked on E: although it was given no drive, so it used the chosen one.
  EXPECT_FALSE(There("E:\\NPKI\\yessign\\USER\\" + k.kim.dn));
  nimbra::test::ScopedEnv none("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", nullptr);
  // With no drive to choose, the list comes back empty with the code for a missing drive, and the
  // choice is still asked once and not once for each layout.
  EXPECT_EQ(Drive(nullptr), std::vector<std::string>{});
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(scans(), 1u);
}

// With virtualisation on, the national store under Program Files is what
// Windows shows there: the entries of its VirtualStore copy and its own.
TEST_F(Fronts, AVirtualisedNationalStoreListsItsCopyAndItsOwnEntries) {
  const Pki& k = GetPki();
  // The setting is changed on the running machine and takes hold with Apply, so the entries are
  // planted after it.
  machine->config().virtualization = true;
  machine->Apply();
  PlaceEntry(*machine, kPfNpki, "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, "C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\NPKI", "signkorea", k.other.dn,
             k.other);
  // Both entries count as type 1, since to the caller they are one store; the one from the
  // VirtualStore copy is listed first.
  EXPECT_EQ(Hard(), (std::vector<std::string>{R(k.other, 1), R(k.kim, 1)}));
}

// A DN whose last pair is its o= pair names its CA folder: the entry written
// under it is one the lists find, on the hard disk and on a drive.
TEST_F(Fronts, AnEntryWhoseNameEndsWithItsOrganisationIsListed) {
  const Pki& k = GetPki();
  // No c= pair follows here, so the organisation is the end of the name and nothing stands behind
  // it to mark where it stops.
  const std::string dn = "cn=kim,ou=xyz,o=yessign";
  PlaceEntry(*machine, kPfNpki, "yessign", dn, k.kim);
  // The row carries the DN of the folder, not the subject of the certificate in it, which here is
  // kim's usual one.
  EXPECT_EQ(AcceptableHard(1, nullptr, "CA1"), std::vector<std::string>{dn + "/1"});
  const auto& key = k.key;
  ASSERT_EQ(ZRQV_PutCertKeyToFile_Drv("E:\\", dn.c_str(), nullptr, U(k.kim.der), N(k.kim.der), U(key), N(key), nullptr,
                                      0, nullptr, 0, nullptr, 0, 1, 1, &code, text),
            0)
      << text;
  EXPECT_TRUE(There("E:\\NPKI\\yessign\\USER\\" + dn + "\\signCert.der"));
  // The drive list answers with the certificate's own DN, although the folder is named by the
  // shorter one.
  EXPECT_EQ(Drive("E:\\"), std::vector<std::string>{R(k.kim, 1)});
  // A longer organisation that begins with the folder's name is not its CA.
  PlaceEntry(*machine, "E:\\NPKI", "yessign", "cn=lee,o=yessignx", k.lee);
  // A comparison by prefix would take o=yessignx for yessign and list a second entry here.
  EXPECT_EQ(Drive("E:\\"), std::vector<std::string>{R(k.kim, 1)});
}

}  // namespace
