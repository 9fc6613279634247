// Writing, deleting and reading one national-layout entry, in both forms, on
// throwaway machines; the overwrite question answered through the operator.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "free_check.h"
#include "npki/npki.h"
#include "npki_fixture.h"
#include "overwrite/overwrite.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// The store is given the root without its NPKI folder and adds that part itself, as Entry does
// below when it builds the path to check.
constexpr char kPf[] = "C:\\Program Files";

using Record = OwnedCertKeyDerData;

// Both forms through one call shape; wide takes the UTF-16 DN from the code-page one.
struct Form {
  bool wide;
  const char* name;
};
const Form kForms[] = {{false, "CodePage"}, {true, "Utf16"}};

// The parts stand in the order of the store's parameters, so a short brace list fills from the
// front: {cert, key} is a signing pair alone, and {{}, {}, cert, key} a key-management pair alone.
// Empty parts reach the store as null with length 0.
struct Files {
  std::vector<uint8_t> cert{}, key{}, kmCert{}, kmKey{}, caPubs{};
};

// Runs each test once per form on a machine of its own. Put, Read and Delete clear code and text
// before they call the store, so a check after one of them sees the result of that call and
// nothing left by an earlier one.
class NpkiEntry : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    Start(MachineSpec{.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
  }
  void Start(const MachineSpec& spec) {
    // Assigning the new machine directly would build it while the old one still exists; the reset
    // makes sure that there is one at a time.
    machine.reset();
    machine = std::make_unique<ScratchMachine>(spec);
    // With this double in place an error text has the form "text <number> <detail>", which the
    // tests compare literally, as in "text 110 " followed by the DN.
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  bool wide() const { return GetParam().wide; }
  // All five files of an entry. The signing certificate and key serve as the key-management pair
  // too, so a test using this set cannot tell a swapped pair from a correct one.
  Files Whole() const {
    const Pki& k = GetPki();
    return {k.hong256.der, k.key, k.hong256.der, k.key, k.yessign->cert().der};
  }
  // With overwrite left at 0, writing a DN that is already stored raises a question box. Tests
  // that replace an entry without an operator to answer must pass 1.
  int Put(const char* root, const std::string& dn, const Files& f, int overwrite = 0) {
    code = 0;
    text[0] = 0;
    if (wide())
      return _NPKI_PutCertKeyW(root, dn.c_str(), plat::AnsiToUtf16(dn).c_str(), U(f.cert), N(f.cert), U(f.key),
                               N(f.key), U(f.kmCert), N(f.kmCert), U(f.kmKey), N(f.kmKey), U(f.caPubs), N(f.caPubs),
                               overwrite, &code, text);
    return _NPKI_PutCertKey(root, dn.c_str(), U(f.cert), N(f.cert), U(f.key), N(f.key), U(f.kmCert), N(f.kmCert),
                            U(f.kmKey), N(f.kmKey), U(f.caPubs), N(f.caPubs), overwrite, &code, text);
  }
  Record Read(const char* root, const std::string& dn, int expect = 0) {
    code = 0;
    text[0] = 0;
    // The value 8 is a marker that is compared but not dereferenced. It differs from null, so a
    // call that succeeds without setting the pointer cannot pass for one that returned nothing.
    CertKeyDerData* out = reinterpret_cast<CertKeyDerData*>(8);  // must be replaced or cleared
    int rc = wide() ? _NPKI_GetCertKeyDerDataW(root, dn.c_str(), plat::AnsiToUtf16(dn).c_str(), &out, &code, text)
                    : _NPKI_GetCertKeyDerData(root, dn.c_str(), &out, &code, text);
    EXPECT_EQ(rc, expect) << text;
    if (rc != 0) {
      // After a failure the pointer may be untouched or null. Any other value would be a record
      // that nobody frees, as the caller gets an empty Record.
      if (out != reinterpret_cast<CertKeyDerData*>(8)) {
        EXPECT_EQ(out, nullptr);
      }
      return nullptr;
    }
    return Record(out);
  }
  int Delete(const char* root, const std::string& dn) {
    code = 0;
    text[0] = 0;
    return wide() ? _NPKI_DeleteCertKeyW(root, dn.c_str(), plat::AnsiToUtf16(dn).c_str(), &code, text)
                  : _NPKI_DeleteCertKey(root, dn.c_str(), &code, text);
  }
  // For the root C:\Program Files, the CA yessign and the DN cn=a,o=yessign this gives C:\Program
  // Files\NPKI\yessign\USER\cn=a,o=yessign. The ca argument has to agree with the o= part of the
  // DN, from which the store takes the directory.
  std::string Entry(const std::string& root, const std::string& ca, const std::string& dn) const {
    return root + "\\NPKI\\" + ca + "\\USER\\" + dn;
  }
  std::vector<uint8_t> Bytes(const std::string& winpath) const {
    return nimbra::test::ReadBytes(machine->Host(winpath));
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_P(NpkiEntry, AWrittenEntryReadsBackWhole) {
  const Pki& k = GetPki();
  Files f = Whole();
  ASSERT_EQ(Put(kPf, k.hong256.dn, f), 0) << text;
  std::string dir = Entry(kPf, "yessign", k.hong256.dn);
  EXPECT_EQ(Bytes(dir + "\\signCert.der"), f.cert);
  EXPECT_EQ(Bytes(dir + "\\signPri.key"), f.key);
  EXPECT_EQ(Bytes(dir + "\\CaPubs"), f.caPubs);
  Record r = Read(kPf, k.hong256.dn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nOrigin, 9);
  EXPECT_EQ(r->nHardCertType, 1);
  EXPECT_EQ(std::string(r->szSubjectDN), k.hong256.dn);
  // The issuer was not passed to the write, so it has to come out of the stored certificate. Its
  // parts run from cn to c, the reverse of the order in which the fixture names the CA.
  EXPECT_STREQ(r->szIssuerDN, "cn=CA1,ou=AccreditedCA,o=yessign,c=KR");
  EXPECT_EQ(std::vector<uint8_t>(r->pCert, r->pCert + r->nCertLen), f.cert);
  EXPECT_EQ(std::vector<uint8_t>(r->pKey, r->pKey + r->nKeyLen), f.key);
  EXPECT_EQ(std::vector<uint8_t>(r->pKmKey, r->pKmKey + r->nKmKeyLen), f.key);
  EXPECT_EQ(std::vector<uint8_t>(r->pCaPubs, r->pCaPubs + r->nCaPubsLen), f.caPubs);
  // The code-page form leaves both UTF-16 fields as empty strings. The wide form fills them, the
  // issuer included, although the caller supplied only the subject.
  EXPECT_EQ(std::u16string(r->wszSubjectDN), wide() ? plat::AnsiToUtf16(k.hong256.dn) : u"");
  EXPECT_EQ(std::u16string(r->wszIssuerDN), wide() ? u"cn=CA1,ou=AccreditedCA,o=yessign,c=KR" : u"");
}

TEST_P(NpkiEntry, TheStoreTypeFollowsTheRoot) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(kLocalLow, k.kim.dn, Whole()), 0) << text;
  Record r = Read(kLocalLow, k.kim.dn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nHardCertType, 5);
  // The same DN is written under the second root with overwrite at 0 and no operator present. It
  // must succeed silently, because an entry under LocalLow does not count as stored under Program
  // Files.
  ASSERT_EQ(Put(kPf, k.kim.dn, Whole()), 0) << text;
  r = Read(kPf, k.kim.dn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nHardCertType, 1);
}

TEST_P(NpkiEntry, TheOverwriteQuestionDecides) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(kPf, k.kim.dn, {k.kim.der, k.key}), 0) << text;
  std::string cert = Entry(kPf, "yessign", k.kim.dn) + "\\signCert.der";
  // Lee's certificate goes into kim's folder. The question is raised by the DN that names the
  // folder, not by the certificate's content, and the write does not compare the two.
  Files other{k.lee.der, k.key};
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const char* question = "The same certificate is stored. Replace it?";
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); });
  EXPECT_EQ(Put(kPf, k.kim.dn, other), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(Bytes(cert), k.kim.der) << "No keeps the files byte for byte";
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, wide() ? "Error" : "Notice");
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
  // The new handler for the same question takes over from the one that answered No, so the
  // repeated write now goes through.
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
  EXPECT_EQ(Put(kPf, k.kim.dn, other), 0) << text;
  EXPECT_EQ(Bytes(cert), k.lee.der);
  EXPECT_EQ(Put(kPf, k.kim.dn, {k.park.der, k.key}, 1), 0) << "a set flag replaces without asking";
  EXPECT_EQ(Bytes(cert), k.park.der);
  // One box came from the refused write and one from the accepted write; the write with the flag
  // set must not add a third.
  EXPECT_EQ(op.MessageBoxes().size(), 2u);
}

TEST_P(NpkiEntry, AKeyManagementOnlyEntryIsWrittenButDoesNotRead) {
  const Pki& k = GetPki();
  // The first two parts are empty, so only the key-management pair is stored. One complete pair is
  // enough for a write, whereas a read needs the signing files.
  ASSERT_EQ(Put(kPf, k.kim.dn, {{}, {}, k.kim.der, k.key}), 0) << text;
  std::string dir = Entry(kPf, "yessign", k.kim.dn);
  EXPECT_TRUE(There(dir + "\\kmCert.der"));
  EXPECT_FALSE(There(dir + "\\signCert.der"));
  Read(kPf, k.kim.dn, -1);
  // Despite its name this code is also what a read reports when it finds no usable entry; the text
  // below carries the same number, 110, followed by the DN.
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(std::string(text), "text 110 " + k.kim.dn);
  // Both certificates are given and both keys are missing. The two halves of different pairs do
  // not make up one pair, so the arguments are refused.
  EXPECT_EQ(Put(kPf, k.kim.dn, {k.kim.der, {}, k.kim.der, {}}), -1) << "no complete pair";
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_P(NpkiEntry, OptionalFilesMayBeMissingOrEmpty) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(kPf, k.kim.dn, {k.kim.der, k.key}), 0) << text;
  Record r = Read(kPf, k.kim.dn);
  ASSERT_TRUE(r);
  // The lengths are sizes and not negative, so a sum of 0 means that each of the three is 0.
  EXPECT_EQ(r->nKmCertLen + r->nKmKeyLen + r->nCaPubsLen, 0);
  // The files are placed directly on the machine, as Put drops empty parts. A file of zero bytes
  // must read like one that is not there.
  machine->PutFile(Entry(kPf, "yessign", k.kim.dn) + "\\CaPubs", "");
  machine->PutFile(Entry(kPf, "yessign", k.kim.dn) + "\\kmPri.key", "");
  r = Read(kPf, k.kim.dn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nKmKeyLen + r->nCaPubsLen, 0);
}

// Each oversized file is one byte beyond its field: 2049 for a key of at most 2048, 4097 for a
// certificate of at most 4096 and 8193 for CaPubs of at most 8192. The last two cases fit but
// cannot be decoded as a certificate.
TEST_P(NpkiEntry, FilesLargerThanTheirFieldOrUndecodableFailTheReadWith116) {
  const Pki& k = GetPki();
  struct Bad {
    const char* file;
    std::string bytes;
  };
  for (const Bad& b :
       {Bad{"signPri.key", std::string(2049, 'k')}, Bad{"kmCert.der", std::string(4097, 'c')},
        Bad{"CaPubs", std::string(8193, 'p')}, Bad{"signCert.der", "not a certificate"}, Bad{"signCert.der", ""}}) {
    SCOPED_TRACE(b.file);
    // The flag is needed from the second round on, when the entry is already in place and the
    // write would otherwise ask.
    ASSERT_EQ(Put(kPf, k.kim.dn, {k.kim.der, k.key}, 1), 0) << text;
    machine->PutFile(Entry(kPf, "yessign", k.kim.dn) + "\\" + b.file, b.bytes);
    EXPECT_FALSE(Read(kPf, k.kim.dn, -1));
    EXPECT_EQ(code, CERTMNG_ERR_CERT_DECODE);
  }
  // The other side of the limit: 2048 bytes pass where 2049 fail. The bytes are plain letters, so
  // neither the write nor the read decodes the key.
  ASSERT_EQ(Put(kPf, k.lee.dn, {k.lee.der, std::vector<uint8_t>(2048, 'k')}), 0) << text;
  EXPECT_TRUE(Read(kPf, k.lee.dn)) << "a key that fills its field is read";
}

TEST_P(NpkiEntry, DeleteWipesEveryFileBeforeItGoes) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(kPf, k.kim.dn, Whole()), 0) << text;
  int passes = 0;
  // The observer is called once per wiping pass and adds to a local variable by reference. It has
  // to be removed before the test returns, or a later delete would write to a dead variable.
  SetPassObserver([&](int) { ++passes; });
  EXPECT_EQ(Delete(kPf, k.kim.dn), 0) << text;
  SetPassObserver(nullptr);
  // Whole writes five files and each is overwritten seven times before removal, which makes 35
  // passes.
  EXPECT_EQ(passes, 5 * 7);
  EXPECT_FALSE(There(Entry(kPf, "yessign", k.kim.dn)));
  // Only the entry's own folder goes; the USER folder above it stays even when it is empty.
  EXPECT_TRUE(There(std::string(kPf) + "\\NPKI\\yessign\\USER"));
  // The CA directory still exists here but the entry does not, so the text names the DN. The DN
  // further down has no o= part and so leads to no directory at all.
  EXPECT_EQ(Delete(kPf, k.kim.dn), -1);
  EXPECT_EQ(std::string(text), "text 110 " + k.kim.dn);
  EXPECT_EQ(Delete(kPf, "cn=nobody,c=KR"), -1);
  EXPECT_EQ(std::string(text), "text 110 ") << "no CA directory: no detail";
}

TEST_P(NpkiEntry, ASubfolderKeepsTheEntryFolderAndGives118AfterTheWipe) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(kPf, k.kim.dn, Whole()), 0) << text;
  std::string dir = Entry(kPf, "yessign", k.kim.dn);
  // The store does not descend into subfolders, so this file makes the final removal of the entry
  // folder fail after its own files are gone.
  machine->PutFile(dir + "\\old\\note.txt", "kept");
  EXPECT_EQ(Delete(kPf, k.kim.dn), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FOLDER_REMOVE);
  // Only the code-page form names the folder it could not remove; the wide form gives the number
  // with an empty detail.
  EXPECT_EQ(std::string(text), "text 118 " + (wide() ? std::string() : dir));
  // A result of -1 from a delete does not mean that the key survived: the wipe comes before the
  // folder removal and is not undone.
  EXPECT_FALSE(There(dir + "\\signPri.key"));
  EXPECT_TRUE(There(dir + "\\old\\note.txt"));
}

TEST_P(NpkiEntry, FailuresOfTheWriteNameTheirPath) {
  const Pki& k = GetPki();
  // The machine has no drive Q, so creating folders fails at the first one the store has to add,
  // and the text names that folder instead of the whole entry path.
  EXPECT_EQ(Put("Q:\\nowhere", k.kim.dn, Whole()), -1);
  EXPECT_EQ(std::string(text), "text 117 Q:\\nowhere\\NPKI");
  std::string dir = Entry(kPf, "yessign", k.kim.dn);
  fs::create_directories(machine->Host(dir + "\\signPri.key"));  // a folder where the key goes
  EXPECT_EQ(Put(kPf, k.kim.dn, Whole(), 1), -1);
  EXPECT_EQ(std::string(text), "text 119 " + dir + "\\signPri.key");
  // The key is written before the certificate. With the order reversed, this failure would leave a
  // certificate whose key is missing.
  EXPECT_FALSE(There(dir + "\\signCert.der")) << "no certificate lands without its key";
  // The CA directory is named after the o= part, so a DN without one has no place in the tree.
  EXPECT_EQ(Put(kPf, "cn=nobody,c=KR", Whole()), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DN_WITHOUT_O);
}

// Whatever follows c=KR from a hyphen on is cut, along with spaces before the hyphen and around
// the DN: "c=KR  -99" becomes "c=KR". The hyphen in cn=b-1 stays because it comes before the
// country, and c=KOR stays because KR is not the whole value.
TEST_P(NpkiEntry, TheCountryRuleCutsTheDn) {
  const Pki& k = GetPki();
  struct Row {
    std::string given, folder;
  };
  for (const Row& r :
       {Row{"  cn=a,o=yessign,c=KR-1234\r\n", "cn=a,o=yessign,c=KR"},
        Row{"cn=b-1,o=yessign,c=KR", "cn=b-1,o=yessign,c=KR"}, Row{"cn=c,o=yessign,c=KOR", "cn=c,o=yessign,c=KOR"},
        Row{"cn=d,o=yessign,c=KR  -99", "cn=d,o=yessign,c=KR"}}) {
    SCOPED_TRACE(r.given);
    ASSERT_EQ(Put(kPf, r.given, {k.kim.der, k.key}), 0) << text;
    EXPECT_TRUE(There(Entry(kPf, "yessign", r.folder) + "\\signCert.der"));
  }
}

TEST_P(NpkiEntry, NamesThatLeaveTheirFolderAreRefused) {
  const Pki& k = GetPki();
  // What a joined path would reach: keep it in place and check it stays.
  std::string victim = std::string(kPf) + "\\USER\\cn=x,o=..";
  PlaceEntry(*machine, std::string(kPf) + "\\NPKI", "..", "cn=x,o=..",
             k.kim);  // lands at <pf>\NPKI\..\USER = <pf>\USER
  // Without this check the final comparison could not show that the refused names left a real file
  // alone.
  ASSERT_TRUE(There(victim + "\\signPri.key"));
  // The names cover parent steps, both slashes, a colon and a control character, in the cn part as
  // well as in the o part that names the CA directory.
  for (const std::string dn : {"cn=x,o=..", "cn=..\\..\\..,o=yessign", "cn=a/b,o=yessign", "cn=a:b,o=yessign",
                               "cn=x,o=yes\\..\\..", "cn=x,o=c:", "cn=\x01,o=yessign", ".."}) {
    SCOPED_TRACE(dn);
    // The overwrite flag is set, so it is the name check that must stop the write and not a
    // pending question.
    EXPECT_EQ(Put(kPf, dn, Whole(), 1), -1);
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
    Read(kPf, dn, -1);
    // A read of the bare "..", which has no name=value part at all, gives 132 and the others give
    // 110. Write and delete make no such difference.
    EXPECT_EQ(code, dn == ".." ? 132 : 110);
    EXPECT_EQ(Delete(kPf, dn), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  }
  // Eight writes with the flag set and eight deletes have been tried by now, and the key outside
  // the store must still hold its bytes.
  EXPECT_EQ(Bytes(victim + "\\signPri.key"), GetPki().key);
}

TEST_P(NpkiEntry, TrailBytesDoNotFoldSo81_41And81_61AreTwoEntries) {
  const Pki& k = GetPki();
  // In the Korean code page 81 41 and 81 61 are two-byte characters whose second bytes look like A
  // and a. Folding case byte by byte would turn the first into the second and make both DNs name
  // one folder.
  std::string a = "cn=\x81\x41,o=yessign,c=KR", b = "cn=\x81\x61,o=yessign,c=KR";
  ASSERT_EQ(Put(kPf, a, {k.kim.der, k.key}), 0) << text;
  ASSERT_EQ(Put(kPf, b, {k.lee.der, k.key}), 0) << text << " (no question: another entry)";
  Record ra = Read(kPf, a), rb = Read(kPf, b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(std::vector<uint8_t>(ra->pCert, ra->pCert + ra->nCertLen), k.kim.der);
  EXPECT_EQ(std::vector<uint8_t>(rb->pCert, rb->pCert + rb->nCertLen), k.lee.der);
  // Deleting one entry must leave the other readable, which fails if the lookup folds the second
  // byte.
  EXPECT_EQ(Delete(kPf, a), 0);
  EXPECT_TRUE(Read(kPf, b));
}

TEST_P(NpkiEntry, NoFreedBlockKeepsTheKeysOfARead) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator is in place";
  static const char kSecret[] = "SECRET-KEY-BYTES-0123456789-abcdefghij";
  const Pki& k = GetPki();
  std::vector<uint8_t> key(kSecret, kSecret + sizeof kSecret - 1);
  ASSERT_EQ(Put(kPf, k.kim.dn, {k.kim.der, key, k.kim.der, key}), 0) << text;
  // The size does not change, so the zeros overwrite the vector's buffer in place. This copy and
  // the temporary ones made for the write are dealt with before the checker starts, so a hit must
  // come from the read.
  key.assign(key.size(), 0);
  nimbra::test::FreeChecker check(kSecret);
  Record r = Read(kPf, k.kim.dn);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nKmKeyLen, int(sizeof kSecret - 1));
  EXPECT_EQ(std::memcmp(r->pKmKey, kSecret, sizeof kSecret - 1), 0);  // no std::string: it would be a freed copy
  // The record is freed while the checker is watching, so its keys must have been wiped before the
  // memory is given back.
  r.reset();
  // One byte over the CaPubs limit makes the next read fail, which brings the error path under the
  // same check.
  machine->PutFile(Entry(kPf, "yessign", k.kim.dn) + "\\CaPubs", std::string(8193, 'p'));
  EXPECT_FALSE(Read(kPf, k.kim.dn, -1)) << "a failed read frees its record too";
  EXPECT_EQ(check.hits(), 0u) << "first block holding a key: " << check.first_hit_size() << " bytes";
}

// The form's name becomes the suffix of each test's name, so GoogleTest requires it to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, NpkiEntry, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// A Korean DN written by one form is listed and read by the other.
class NpkiTwins : public ::testing::Test {};

TEST_F(NpkiTwins, AKoreanEntryCrossesBetweenTheForms) {
  ASSERT_EQ(GetPki().error, "");
  const Pki& k = GetPki();
  ScratchMachine m(MachineSpec{.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
  const std::string& dn = k.korean.dn;
  std::u16string wdn = plat::AnsiToUtf16(dn);
  // Guards the two spellings handed to the store: if the code-page text lost a character, both
  // forms could still agree on a damaged name and the test would prove little.
  ASSERT_EQ(wdn, plat::Utf8ToUtf16("cn=홍길동()0012345,ou=personal4IB,o=yessign,c=KR"));
  int code = 0;
  char text[1024] = "";
  for (bool writeWide : {true, false}) {
    SCOPED_TRACE(writeWide ? "written by the UTF-16 form" : "written by the code-page form");
    int rc = writeWide
                 ? _NPKI_PutCertKeyToProgramFilesW(dn.c_str(), wdn.c_str(), U(k.korean.der), N(k.korean.der), U(k.key),
                                                   N(k.key), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text)
                 : _NPKI_PutCertKeyToProgramFiles(dn.c_str(), U(k.korean.der), N(k.korean.der), U(k.key), N(k.key),
                                                  nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text);
    ASSERT_EQ(rc, 0) << text;
    HardCertDNList* list = nullptr;
    ASSERT_EQ(writeWide ? ZRQV_GetCertDNListFromHard_Common(&list, &code, text)
                        : ZRQV_GetCertDNListFromHard_CommonW(&list, &code, text),
              0);
    // Exactly one entry is expected in both rounds, which relies on the delete at the end of the
    // loop; an entry left from the first round would hide whether the second write worked.
    ASSERT_EQ(list->nCount, 1);
    EXPECT_EQ(std::string(list->ppDNArr[0]), dn);
    ZRQV_FreeHardCertDNList(list);
    CertKeyDerData* r = nullptr;
    ASSERT_EQ(writeWide ? _NPKI_GetCertKeyDerDataFromProgramFiles(dn.c_str(), &r, &code, text)
                        : _NPKI_GetCertKeyDerDataFromProgramFilesW(dn.c_str(), wdn.c_str(), &r, &code, text),
              0);
    EXPECT_EQ(std::vector<uint8_t>(r->pCert, r->pCert + r->nCertLen), k.korean.der);
    ZRQV_FreeCertKeyDerData(r);
    // The delete also goes through the form that did not write, so both have to arrive at the same
    // folder name.
    ASSERT_EQ(writeWide ? _NPKI_DeleteCertKeyFromProgramFiles(dn.c_str(), &code, text)
                        : _NPKI_DeleteCertKeyFromProgramFilesW(dn.c_str(), wdn.c_str(), &code, text),
              0);
  }
}

}  // namespace
