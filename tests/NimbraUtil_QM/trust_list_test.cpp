// Trust lists: bodies from the toolkit's encoder, signed with openssl cms
// under our content type, imported into a machine's root store.
#include <map>

#include <tarvok/ctl.h>

#include "trust_fixture.h"

namespace {

using namespace trusttest;

const char kRootSubject[] = "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 1";
// The same name as kRootSubject in the store's notation, with the parts in reverse order. The CRL
// is filed under it, so the two constants must change together.
const char kRootDn[] = "cn=KISA RootCA 1,ou=Korea Certification Authority Central,o=KISA,c=KR";

// One set of certificates for all the trust list tests. The CAs root, other, gpki, mnd and copier
// issue list signers or sign lists themselves, while listed and relisted issue the roots that the
// lists carry. The members are built before the constructor body, which can therefore issue from
// them.
struct CtlPki {
  TestCa root{PkiDir("ctlroot"), kRootSubject};
  TestCa other{PkiDir("ctlother"), "/C=KR/O=Other/CN=Other Root"};
  TestCa listed{PkiDir("ctllisted"), "/C=KR/O=Listed/CN=Listing CA"};
  // The same CA name again: a CA database takes one serial once.
  TestCa relisted{PkiDir("ctlrelisted"), "/C=KR/O=Listed/CN=Listing CA"};
  TestCa gpki{PkiDir("ctlgpki"), "/C=KR/O=Government of Korea/OU=GPKI/CN=GPKIRootCA"};
  TestCa mnd{PkiDir("ctlmnd"), "/C=KR/O=Ministry of National Defense/OU=MPKI/CN=MND CA"};
  TestCa copier{PkiDir("ctlcopier"), "/C=KR/O=Copier/CN=Copier Root"};
  // lookAlike carries the stored signer's subject and serial on a key of its own.
  IssuedCert signer, stranger, l1, l2, l3old, l3new, gpkiSigner, mndSigner, lookAlike;
  std::vector<uint8_t> crl;
  CtlPki() {
    IssueOptions ca;
    ca.ca = true;
    IssueOptions signerSerial = ca;
    // A fixed serial lets signer and lookAlike agree in both subject and serial, leaving only the
    // key and the issuer to differ.
    signerSerial.serial = "5A5A";
    signer = root.Issue("/C=KR/O=KISA/CN=List Signer", signerSerial);
    lookAlike = copier.Issue("/C=KR/O=KISA/CN=List Signer", signerSerial);
    gpkiSigner = gpki.Issue("/C=KR/O=Government of Korea/CN=List Signer", ca);
    mndSigner = mnd.Issue("/C=KR/O=Ministry of National Defense/CN=List Signer", ca);
    stranger = other.Issue("/C=KR/O=Other/CN=List Signer", ca);
    l1 = listed.Issue("/C=KR/O=Listed/CN=New Root", ca);
    l2 = listed.Issue("/C=KR/O=Listed/CN=Kept Root", ca);
    IssueOptions old = ca, renewed = ca;
    // Both copies of the renewed root share a subject and a serial, so they compete for the same
    // place in the store. The old one is valid from 1 January 2020 to 1 January 2021 and has
    // therefore expired.
    old.serial = renewed.serial = "7A7A";
    old.startdate = "200101000000Z";
    old.enddate = "210101000000Z";
    l3old = listed.Issue("/C=KR/O=Listed/CN=Renewed Root", old);
    l3new = relisted.Issue("/C=KR/O=Listed/CN=Renewed Root", renewed);
    crl = MakeCrl(root);
  }
};
CtlPki& GetCtlPki() {
  static CtlPki* p = new CtlPki;
  return *p;
}

// Each test starts with a machine whose root store holds the national root, the list signer and
// the root's CRL. The usual path is Body to build a list, Signed to wrap it, Save to import it,
// then Stored or Files to see what the store holds.
class TrustList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.root.ok() && p.other.ok() && p.listed.ok());
    // An empty DER means that openssl issued nothing. Stopping here keeps a failed issue from
    // looking like a refused list later.
    ASSERT_FALSE(p.signer.der.empty() || p.stranger.der.empty() || p.l3old.der.empty() || p.l3new.der.empty() ||
                 p.crl.empty());
    MakeStorage(machine);
    ASSERT_EQ(PutToStorage(1, p.root.cert().der), 0);
    // The signer is stored as a root of its own, next to its issuer. A later test leaves this step
    // out and the import fails.
    ASSERT_EQ(PutToStorage(1, p.signer.der), 0);
    tarvok::OwnedPdu<KTO_CertificateList> crl{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
    ASSERT_EQ(tarvok::DecodePdu(p.crl, KTO_PDU_CERTIFICATE_LIST, crl), 0);
    char* storage = ZRQV_Get_CertStorage_Root();
    // Files walks this host folder, so it has to be set before a test takes a snapshot.
    storageHost = machine.Host(storage);
    ASSERT_EQ(KTO_PutCrlToStorage(storage, kRootDn, crl.get()), 0);
    ZRQV_Free(storage);
  }
  // The list always names l1, l2 and l3new, and only its validity window varies. Both times are in
  // seconds since the epoch, as now is.
  std::vector<uint8_t> Body(int64_t from, int64_t to) {
    KTO_BIN_LIST* roots = nullptr;
    for (const IssuedCert* c : {&p.l1, &p.l2, &p.l3new}) {
      KTO_BIN b = View(c->der);
      KTO_BIN_LIST_Add(&roots, &b);
    }
    tarvok::OwnedBin out;
    EXPECT_EQ(KTO_CTL_Encode(out.get(), from, to, roots), 0);
    KTO_BIN_LIST_Free(roots);
    return Bytes(*out.get());
  }
  // Output names are numbered, ctl1.der, ctl2.der and so on, so one test can sign several lists.
  // The body file is overwritten by each call.
  std::vector<uint8_t> Signed(const std::vector<uint8_t>& body, const IssuedCert& by) {
    fs::path in = tmp.path() / "body.der", out = tmp.path() / ("ctl" + std::to_string(++n) + ".der");
    WriteText(in, std::string(body.begin(), body.end()));
    EXPECT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type",
                                        KTO_CTL_OID, "-in", in.string(), "-signer", by.cert_pem.string(), "-inkey",
                                        by.key_pem.string(), "-outform", "DER", "-out", out.string()}),
              0);
    return nimbra::test::ReadBytes(out);
  }
  // Clears the code first, so a value left from an earlier call cannot satisfy the next
  // expectation. On failure it also requires a message, which holds for every refusal tested
  // through it.
  int Save(const std::vector<uint8_t>& ctl, int* code) {
    KTO_BIN b = View(ctl);
    char msg[1024] = "";
    *code = 0;
    int rc = SaveCertFromCTL(&b, code, msg);
    if (rc != 0) {
      EXPECT_NE(msg[0], 0) << *code;
    }
    return rc;
  }
  // Records each file's path and last write time. Two equal snapshots mean that no file was added
  // or removed and that none got a new write time, even with the same content.
  std::map<fs::path, fs::file_time_type> Files() const {
    std::map<fs::path, fs::file_time_type> m;
    for (auto& e : fs::recursive_directory_iterator(storageHost))
      if (e.is_regular_file()) m[e.path()] = e.last_write_time();
    return m;
  }
  bool Stored(const IssuedCert& c) {
    tarvok::OwnedBin out;
    KTO_CERT_INFO info;
    KTO_ExtractCertInfo(0, nullptr, c.der.data(), int(c.der.size()), 1, &info);
    char* storage = ZRQV_Get_CertStorage_Root();
    // Finding the subject and serial is not enough, since l3old and l3new share both. Comparing
    // the whole DER tells which of them the store holds.
    bool found = KTO_GetCertificateFromStorageEx(storage, 1, info.subjectDN, info.serial, out.get()) == 0 &&
                 Bytes(*out.get()) == c.der;
    ZRQV_Free(storage);
    return found;
  }

  CtlPki& p = GetCtlPki();
  nimbra::test::ScratchMachine machine{HighMachine()};
  nimbra::test::TempDir tmp;
  fs::path storageHost;
  int n = 0;
  // Read once per test, so all the windows in a test are measured from the same instant.
  const int64_t now = time(nullptr);
};

TEST_F(TrustList, AddsWhatTheRootStoreLacks) {
  ASSERT_EQ(PutToStorage(1, p.l2.der), 0);
  ASSERT_EQ(PutToStorage(1, p.l3old.der), 0);
  // Taken after l2 and l3old are stored, so their files are part of the picture before the import.
  auto before = Files();
  int code;
  ASSERT_EQ(Save(Signed(Body(now - 3600, now + 86400), p.signer), &code), 0) << code;
  EXPECT_TRUE(Stored(p.l1));
  EXPECT_TRUE(Stored(p.l3new));  // the expired copy is replaced
  EXPECT_TRUE(Stored(p.l2));
  // The kept root's files stay as they were, untouched.
  auto after = Files();
  int kept = 0;
  for (auto& [path, when] : before) {
    // Picks out the files that hold l2 by content, so the test needs no knowledge of the store's
    // file names.
    if (nimbra::test::ReadBytes(path) != p.l2.der) continue;
    ++kept;
    EXPECT_EQ(after[path], when) << path;
  }
  // Without at least one match the loop would have compared nothing and still passed.
  EXPECT_GE(kept, 1);
}

TEST_F(TrustList, RefusesListsThatDoNotCount) {
  const auto body = Body(now - 3600, now + 86400);
  auto before = Files();
  int code;
  EXPECT_EQ(Save(body, &code), -1);  // unsigned
  EXPECT_EQ(code, KTO_CTL_ERR_DECODE);
  EXPECT_EQ(Save(Signed(body, p.stranger), &code), -1);  // its signer chains to no stored root
  EXPECT_EQ(code, KTO_PVD_ERR_NO_ISSUER);
  // This window closed an hour ago, and the next list's opens in an hour. The signer is the stored
  // one in both, so only the time can be the reason.
  EXPECT_EQ(Save(Signed(Body(now - 7200, now - 3600), p.signer), &code), -1);
  EXPECT_EQ(code, KTO_CTL_ERR_EXPIRED);
  EXPECT_EQ(Save(Signed(Body(now + 3600, now + 7200), p.signer), &code), -1);
  EXPECT_EQ(code, KTO_CTL_ERR_NOT_YET);
  auto tampered = Signed(body, p.signer);
  // Twenty bytes of l1, offsets 100 to 119, find the listed certificate inside the signed file.
  // The flipped bit then lies in signed content, and the signature has to catch it.
  auto at = std::search(tampered.begin(), tampered.end(), p.l1.der.begin() + 100, p.l1.der.begin() + 120);
  ASSERT_NE(at, tampered.end());
  *at ^= 1;
  EXPECT_EQ(Save(tampered, &code), -1);
  EXPECT_EQ(code, KTO_CTL_ERR_SIGNATURE);
  // Another content type under a valid signature.
  fs::path in = tmp.path() / "body.der", out = tmp.path() / "data.der";
  WriteText(in, std::string(body.begin(), body.end()));
  // Without -econtent_type openssl marks the content as plain data. Body and signer are both good,
  // so the type alone causes the refusal.
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in.string(),
                                      "-signer", p.signer.cert_pem.string(), "-inkey", p.signer.key_pem.string(),
                                      "-outform", "DER", "-out", out.string()}), 0);
  EXPECT_EQ(Save(nimbra::test::ReadBytes(out), &code), -1);
  EXPECT_EQ(code, KTO_CTL_ERR_DECODE);
  // One comparison at the end covers every refused list above.
  EXPECT_EQ(Files(), before);  // nothing added
}

TEST_F(TrustList, SignerMustItselfBeARootOfTheStore) {
  // A second machine with its own store, set up like the fixture's except that the signer is not
  // put in. Its issuer and the CRL are there, so the missing signer is the only difference.
  nimbra::test::ScratchMachine fresh(HighMachine());
  MakeStorage(fresh);
  ASSERT_EQ(PutToStorage(1, p.root.cert().der), 0);
  tarvok::OwnedPdu<KTO_CertificateList> crl{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
  ASSERT_EQ(tarvok::DecodePdu(p.crl, KTO_PDU_CERTIFICATE_LIST, crl), 0);
  char* storage = ZRQV_Get_CertStorage_Root();
  ASSERT_EQ(KTO_PutCrlToStorage(storage, kRootDn, crl.get()), 0);
  ZRQV_Free(storage);
  int code;
  EXPECT_EQ(Save(Signed(Body(now - 3600, now + 86400), p.signer), &code), -1);
  // The signer chains to a stored root, yet the import stops because the signer itself is not
  // found in the store.
  EXPECT_EQ(code, KTO_FILE_ERR_NOT_FOUND);
  EXPECT_FALSE(Stored(p.l1));
}

// The stored signer's subject and serial are printed on every list it signs:
// a certificate that copies them under another stored root vouches for nothing.
TEST_F(TrustList, ACopyOfTheStoredSignersNameAndSerialImportsNothing) {
  // SetUp does not check this certificate, so the test does it before relying on it.
  ASSERT_FALSE(p.lookAlike.der.empty());
  // With copier stored, lookAlike does chain to a stored root, and its subject and serial match
  // the stored signer's. Only comparing more than those two can refuse it.
  ASSERT_EQ(PutToStorage(1, p.copier.cert().der), 0);
  auto before = Files();
  int code;
  EXPECT_EQ(Save(Signed(Body(now - 3600, now + 86400), p.lookAlike), &code), -1);
  EXPECT_EQ(code, KTO_CTL_ERR_SIGNER);
  EXPECT_FALSE(Stored(p.l1));
  EXPECT_EQ(Files(), before);
}

// A store that refuses the write (a Windows 7 process at medium integrity,
// no broker) leaves the listed roots out: that is reported, never success.
TEST_F(TrustList, ARootTheStoreRefusesIsReported) {
  // Lowered after SetUp, so the root, the signer and the CRL are already in the store and only the
  // import's own write meets the refusal.
  machine.config().integrity = plat::kIntegrityMedium;
  machine.Apply();
  int code;
  EXPECT_EQ(Save(Signed(Body(now - 3600, now + 86400), p.signer), &code), -1);
  // Any nonzero code will do here: the test asks that the failure is reported, not which code
  // reports it.
  EXPECT_NE(code, 0);
  EXPECT_FALSE(Stored(p.l1));
}

// A list signed directly by a stored root, or by a stored signer under a
// government or defence root, imports whatever class its signer's issuer is.
TEST_F(TrustList, ASignerOfEveryClassImportsUnderItsStoredRoot) {
  // One row for each kind of signer. The type is what ZRQV_GetIssuerCAType should give for the
  // signing certificate, and a null signer or rootDn leaves out the matching setup step.
  struct Row {
    const char* name;
    TestCa* root;
    const IssuedCert* signer;  // null: the root signs
    const char* rootDn;        // its CRL's issuer; null: no CRL needed
    int type;
  } rows[] = {
      {"unknown root directly", &p.other, nullptr, nullptr, 0},
      {"national root directly", &p.root, nullptr, nullptr, 1},
      {"under the government root", &p.gpki, &p.gpkiSigner, "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR", 6},
      {"under a defence CA", &p.mnd, &p.mndSigner, "cn=MND CA,ou=MPKI,o=Ministry of National Defense,c=KR", 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const IssuedCert& signer = r.signer ? *r.signer : r.root->cert();
    ASSERT_FALSE(signer.der.empty());
    // A machine for each row: in a shared store, l1 imported by one row would make Stored succeed
    // for the next.
    nimbra::test::ScratchMachine own(HighMachine());
    MakeStorage(own);
    // Asked before the row's certificates are stored, so the answer cannot come from them being
    // there.
    EXPECT_EQ(ZRQV_GetIssuerCAType(nullptr, signer.der.data(), int(signer.der.size()), 0), r.type);
    ASSERT_EQ(PutToStorage(1, r.root->cert().der), 0);
    // When the root signs the list itself, it is already stored as the signer and needs no second
    // entry.
    if (r.signer) {
      ASSERT_EQ(PutToStorage(1, r.signer->der), 0);
    }
    if (r.rootDn) {
      ASSERT_EQ(PutCrlToStorage(r.rootDn, MakeCrl(*r.root)), 0);
    }
    int code;
    EXPECT_EQ(Save(Signed(Body(now - 3600, now + 86400), signer), &code), 0) << code;
    EXPECT_TRUE(Stored(p.l1));
  }
}

// Works on the encoded body alone, with no signature and no store, so small fixed times can stand
// in for the clock.
TEST(TrustListBody, DecodesWhatItEncodes) {
  TestCa& ca = GetCtlPki().listed;
  KTO_BIN_LIST* roots = nullptr;
  KTO_BIN b = View(ca.cert().der);
  KTO_BIN_LIST_Add(&roots, &b);
  tarvok::OwnedBin body;
  ASSERT_EQ(KTO_CTL_Encode(body.get(), 1000, 2000, roots), 0);
  tarvok::OwnedPdu<KTO_CTL> ctl{nullptr, tarvok::PduFree{KTO_PDU_CTL}};
  ASSERT_EQ(tarvok::DecodePdu(body.view(), KTO_PDU_CTL, ctl), 0);
  EXPECT_EQ(ctl->version, 1);
  EXPECT_EQ(ctl->thisUpdate, 1000);
  EXPECT_EQ(ctl->nextUpdate, 2000);
  EXPECT_EQ(KTO_CTL_IsCertTrusted(ctl.get(), &b), 1);
  KTO_BIN other = View(GetCtlPki().root.cert().der);
  // A certificate that was not put on the list must give 0, which shows that the 1 above is not
  // given to everything.
  EXPECT_EQ(KTO_CTL_IsCertTrusted(ctl.get(), &other), 0);
  // Both ends of the window count as valid: 1000 and 2000 pass, 999 is too early and 2001 too
  // late.
  EXPECT_EQ(KTO_CTL_Verify(ctl.get(), 999), KTO_CTL_ERR_NOT_YET);
  EXPECT_EQ(KTO_CTL_Verify(ctl.get(), 1000), 0);
  EXPECT_EQ(KTO_CTL_Verify(ctl.get(), 2000), 0);
  EXPECT_EQ(KTO_CTL_Verify(ctl.get(), 2001), KTO_CTL_ERR_EXPIRED);
  KTO_BIN_LIST_Free(roots);
}

}  // namespace

namespace {

using namespace trusttest;

// The dialogs add a root a trust list vouches for through the store provider.
TEST(StoreAddObject, AddsARootByItsSubjectAndSerial) {
  nimbra::test::ScratchMachine machine(HighMachine());
  MakeStorage(machine);
  const IssuedCert& root = GetCtlPki().other.cert();
  KTO_BIN der = View(root.der);
  KTO_CERT_INFO info;
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, root.der.data(), int(root.der.size()), 1, &info), 0);
  char* storage = ZRQV_Get_CertStorage_Root();
  // Each of these calls has one null among storage, subject and certificate. The second argument
  // is null in the successful call as well, so it is not what gets them refused.
  EXPECT_EQ(ZRQV_Store_AddObject(nullptr, nullptr, 5, info.subjectDN, &der, info.serial), KTO_PVD_ERR_ARGUMENT);
  EXPECT_EQ(ZRQV_Store_AddObject(storage, nullptr, 5, nullptr, &der, info.serial), KTO_PVD_ERR_ARGUMENT);
  EXPECT_EQ(ZRQV_Store_AddObject(storage, nullptr, 5, info.subjectDN, nullptr, info.serial), KTO_PVD_ERR_ARGUMENT);
  // Shows that the refused calls left nothing behind, so the certificate found later comes from
  // the good call.
  EXPECT_FALSE(InStorage(1, info.subjectDN));
  ASSERT_EQ(ZRQV_Store_AddObject(storage, nullptr, 5, info.subjectDN, &der, info.serial), 0);
  tarvok::OwnedBin bySerial;
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(storage, 1, info.subjectDN, info.serial, bySerial.get()), 0);
  EXPECT_EQ(Bytes(*bySerial.get()), root.der);
  EXPECT_TRUE(InStorage(1, info.subjectDN));
  // A serial that would leave the DN's folder is refused.
  EXPECT_NE(ZRQV_Store_AddObject(storage, nullptr, 5, info.subjectDN, &der, "..\\..\\x"), 0);
  ZRQV_Free(storage);
}

}  // namespace
