// The certificate and CRL store on a throwaway machine at high integrity:
// layout, round trips, searches, deletes, listings and the refusals of caller
// texts that would leave the store.
#include <OskelPKIX_QM.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "chain_support.h"
#include "heap_peak.h"
#include "write_fault.h"

namespace {

using namespace chain_test;

// SetUp creates only the parent folder on the scratch machine, so every folder from CertStorage
// downwards has to come from the store itself or from a test that plants files.
constexpr char kBase[] = "C:\\Program Files\\Brenmoor\\CertStorage";
// SHA-1 of "cn=Leaf,o=Test,c=KR": the leaf's folder, fixed once and for all.
constexpr char kLeafFolder[] = "e24265f34b5f1bd5db36888e84194a746407bb56";
// The store hashes these exact bytes, so this text and kLeafFolder have to change together; a
// different case or spacing gives another folder.
constexpr char kLeafDn[] = "cn=Leaf,o=Test,c=KR";

// Fixture that gives each test its own scratch machine, so nothing one test stores can be found by
// the next. The helpers take certificates by their name in the generated chain set and paths
// relative to kBase.
class Store : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can use the chain files
  // and the machine without checking them again.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
    machine = std::make_unique<nimbra::test::ScratchMachine>(LocalSpec());
    fs::create_directories(machine->Host("C:\\Program Files\\Brenmoor"));
  }
  // Takes a path with Windows separators relative to kBase and gives the host path behind it,
  // which lets a test look at or damage files without going through the store.
  fs::path HostOf(const std::string& rel) { return machine->Host(std::string(kBase) + "\\" + rel); }
  std::string Read(const std::string& rel) { return ReadHost(HostOf(rel)); }
  // Decodes the named certificate afresh for each call and returns the store's own result code, so
  // refusals can be tested through it as well. With ex set, the Ex call is used, which files the
  // certificate by its serial.
  int Put(int type, const std::string& name, bool ex = false) {
    Decoded d(GetChains().Der(name));
    return ex ? KTO_PutCertificateToStorageEx(kBase, type, d.cert) : KTO_PutCertificateToStorage(kBase, type, d.cert);
  }
  // Hex text of the serial in the form the Ex calls take. The library allocates it, so it is
  // copied into a string first and then released with KTO_MemFree.
  std::string Serial(const std::string& name) {
    Decoded d(GetChains().Der(name));
    char* t = nullptr;
    KTO_HugeToHex(&t, &d.cert->serialNumber);
    std::string s = t;
    KTO_MemFree(t);
    return s;
  }
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
};

TEST_F(Store, WritesUnderTheSha1OfTheSubjectAndReadsBack) {
  ASSERT_EQ(Put(4, "leaf"), 0);
  EXPECT_EQ(Read(std::string("user\\") + kLeafFolder + "\\cert.der"), GetChains().Der("leaf"));
  Buf out;
  EXPECT_EQ(KTO_GetCertificateFromStorage(kBase, 4, kLeafDn, out.get()), 0);
  EXPECT_EQ(out.str(), GetChains().Der("leaf"));
  // A DN differing in one byte names another folder: the reader's file error.
  Buf none;
  // Only the l of "leaf" differs here. The text is hashed as given, without folding case, so the
  // lookup goes to a folder that was never made.
  EXPECT_EQ(KTO_GetCertificateFromStorage(kBase, 4, "cn=leaf,o=Test,c=KR", none.get()), KTO_FILE_ERR_NOT_FOUND);
  EXPECT_EQ(none.get()->length, 0u);
}

// Types 1 to 5 each have a folder of their own and use cert.der; 13, 14 and 15 share the folders
// of 3, 4 and 5 but use kmCert.der. The refused rows include 12, so adding ten to a valid type
// does not always give another valid one.
TEST_F(Store, TypesChooseFolderAndFileName) {
  struct Case {
    int type;
    const char* file;  // empty: refused
  } cases[] = {{1, "root\\%\\cert.der"},    {2, "ca\\%\\cert.der"},     {3, "server\\%\\cert.der"},
               {4, "user\\%\\cert.der"},    {5, "other\\%\\cert.der"},  {13, "server\\%\\kmCert.der"},
               {14, "user\\%\\kmCert.der"}, {15, "other\\%\\kmCert.der"}, {0, ""}, {7, ""}, {12, ""}, {16, ""}};
  for (const auto& c : cases) {
    int rc = Put(c.type, "leaf");
    // Refused rows have to leave the loop here: their text has no '%', so find would return npos
    // and replace would throw.
    if (!*c.file) {
      EXPECT_EQ(rc, KTO_STORE_ERR_TYPE) << c.type;
      continue;
    }
    EXPECT_EQ(rc, 0) << c.type;
    std::string rel = c.file;
    // Puts the subject's folder in place of the mark: for type 13, "server\%\kmCert.der" becomes
    // "server\", the forty hex digits of kLeafFolder, then "\kmCert.der".
    rel.replace(rel.find('%'), 1, kLeafFolder);
    EXPECT_TRUE(fs::exists(HostOf(rel))) << rel;
  }
}

TEST_F(Store, CertificateAndKeyTravelTogether) {
  Decoded d(GetChains().Der("leaf"));
  Buf key(std::string("encrypted key bytes")), cert, back;
  // Type 14 selects the km names for both files, so the key goes to kmPri.key next to kmCert.der,
  // not to pri.key.
  ASSERT_EQ(KTO_PutCertKeyToStorage(kBase, 14, d.cert, key.get()), 0);
  EXPECT_EQ(Read(std::string("user\\") + kLeafFolder + "\\kmPri.key"), key.str());
  ASSERT_EQ(KTO_GetCertKeyFromStorage(kBase, 14, kLeafDn, cert.get(), back.get()), 0);
  EXPECT_EQ(cert.str(), GetChains().Der("leaf"));
  EXPECT_EQ(back.str(), key.str());
  // Without the key the certificate read is given back too.
  fs::remove(HostOf(std::string("user\\") + kLeafFolder + "\\kmPri.key"));
  Buf c2, k2;
  EXPECT_EQ(KTO_GetCertKeyFromStorage(kBase, 14, kLeafDn, c2.get(), k2.get()), KTO_FILE_ERR_NOT_FOUND);
  // kmCert.der is still on disk and readable at this point, so an empty buffer shows that the pair
  // is handed over whole or not at all.
  EXPECT_EQ(c2.get()->length, 0u);
}

// A failure at either file, while it is written or when it cannot be placed,
// leaves the old pair byte for byte: never the new key beside the old
// certificate, never a temporary beside them.
TEST_F(Store, AFailedWriteOfEitherFileLeavesTheOldPair) {
  struct Case {
    const char* name;
    unsigned failing_write;  // 1: the certificate's, 2: the key's; 0: none
    // Puts a folder named cert.der where the file has to go, so the failure comes from placing the
    // certificate and no write fault is needed.
    bool cert_is_folder;
  } cases[] = {{"the certificate's write fails", 1, false},
               {"the key's write fails", 2, false},
               {"a folder stands where the certificate goes", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("user\\") + kLeafFolder;
    // All cases use the same leaf and so the same folder; without this, the files of one case
    // would be part of the next one's starting state.
    fs::remove_all(HostOf(dir));
    Decoded leaf(GetChains().Der("leaf"));
    Buf oldKey(std::string("old key"));
    if (c.cert_is_folder) {
      fs::create_directories(HostOf(dir + "\\cert.der"));
    } else {
      ASSERT_EQ(KTO_PutCertKeyToStorage(kBase, 4, leaf.cert, oldKey.get()), 0);
      fs::permissions(HostOf(dir + "\\pri.key"), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The snapshot has to come after the old state is complete and before the fault is armed.
    // Comparing the whole folder also catches a leftover temporary, which reading the two known
    // files would miss.
    const auto before = nimbra::test::TreeBytes(HostOf(dir));
    Buf newKey(std::string("new key, longer than the old"));
    {
      // The inner block ends the fault before the folder is read again, so the comparison itself
      // runs on a working file system.
      nimbra::test::ScopedWriteFault fault({c.failing_write, -1, false});
      EXPECT_NE(KTO_PutCertKeyToStorage(kBase, 4, leaf.cert, newKey.get()), 0);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(HostOf(dir)), before);
  }
}

// A writer killed between the certificate and the key, or whose second rename
// fails with the way back, leaves the pair for the next read as it was: the
// old certificate with the old key, never the new certificate beside the old
// key, and nothing of the stopped write beside them; one more write then
// stores its own pair whole.
TEST_F(Store, APairWriteStoppedBetweenItsFilesReadsAsTheOldPair) {
  const std::string oldDer = GetChains().Der("leaf");
  std::string newDer = oldDer;
  // The last byte of a DER certificate belongs to its signature value, so flipping one bit leaves
  // structure and subject intact. Both versions therefore go to the same folder, yet their bytes
  // tell which one was read.
  newDer.back() ^= 1;  // the same subject in other bytes
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"a writer killed between the files", true},
               {"a second rename failing with the way back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("user\\") + kLeafFolder;
    fs::remove_all(HostOf(dir));
    Decoded before(oldDer), after(newDer);
    ASSERT_TRUE(before.cert && after.cert);
    Buf oldKey(std::string("old key")), newKey(std::string("new key"));
    ASSERT_EQ(KTO_PutCertKeyToStorage(kBase, 4, before.cert, oldKey.get()), 0);
    if (c.kill) {
      ASSERT_TRUE(nimbra::test::KillWriterBetweenFiles([&] { KTO_PutCertKeyToStorage(kBase, 4, after.cert, newKey.get()); }));
    } else {
      plat::WriteFault fault;
      // Renames fail from the second one on: the first puts the new certificate in place, the
      // second, for the key, fails, and so does the one that would bring the old certificate back.
      // The folder is left holding the mixed pair that the check below expects.
      fault.fail_renames_from = 2;
      nimbra::test::ScopedWriteFault renames(fault);
      EXPECT_NE(KTO_PutCertKeyToStorage(kBase, 4, after.cert, newKey.get()), 0);
    }
    // Reads the files directly and has to come before any call to the store, because the store's
    // next read puts the old pair back and would hide whether the write really stopped half way.
    ASSERT_TRUE(Read(dir + "\\cert.der") == newDer && Read(dir + "\\pri.key") == "old key")
        << "the write was not stopped between its files";
    Buf cert, key;
    ASSERT_EQ(KTO_GetCertKeyFromStorage(kBase, 4, kLeafDn, cert.get(), key.get()), 0);
    EXPECT_EQ(cert.str(), oldDer) << "another certificate read";
    EXPECT_EQ(key.str(), "old key");
    // The read has repaired the folder on disk, not just returned the old bytes: exactly these two
    // files remain, with nothing left over from the stopped write.
    EXPECT_EQ(nimbra::test::TreeBytes(HostOf(dir)),
              (std::map<std::string, std::string>{{"cert.der", oldDer}, {"pri.key", "old key"}}));
    ASSERT_EQ(KTO_PutCertKeyToStorage(kBase, 4, after.cert, newKey.get()), 0);
    Buf cert2, key2;
    ASSERT_EQ(KTO_GetCertKeyFromStorage(kBase, 4, kLeafDn, cert2.get(), key2.get()), 0);
    EXPECT_EQ(cert2.str(), newDer);
    EXPECT_EQ(key2.str(), "new key");
  }
}

TEST_F(Store, ANewKeyIsTheUsersAlone) {
  Decoded leaf(GetChains().Der("leaf"));
  Buf key(std::string("key"));
  // A mask of 022 would let a file created with mode 0666 come out as 0644, readable by group and
  // others. The check below therefore passes only if the store itself asks for narrower rights on
  // the key.
  const mode_t old_mask = umask(022);
  ASSERT_EQ(KTO_PutCertKeyToStorage(kBase, 4, leaf.cert, key.get()), 0);
  // The mask belongs to the whole process, so it is put back before anything else creates files.
  umask(old_mask);
  const auto perms = fs::status(HostOf(std::string("user\\") + kLeafFolder + "\\pri.key")).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// The two intermediates share one subject and therefore one folder, where cert.der could hold only
// one of them. Filing by serial keeps both, and each is fetched with the same DN and its own
// serial.
TEST_F(Store, RootAndCaCertificatesAreAlsoKeptBySerial) {
  ASSERT_EQ(Put(2, "inter", true), 0);
  ASSERT_EQ(Put(2, "inter2", true), 0);
  Decoded inter(GetChains().Der("inter"));
  std::string dn = SubjectText(inter.cert);
  Buf a, b;
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 2, dn.c_str(), Serial("inter").c_str(), a.get()), 0);
  EXPECT_EQ(a.str(), GetChains().Der("inter"));
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 2, dn.c_str(), Serial("inter2").c_str(), b.get()), 0);
  EXPECT_EQ(b.str(), GetChains().Der("inter2"));
  Buf none;
  // Ex has nothing to fall back on without a serial and rejects null as an argument error, while
  // Ex2 below takes an empty serial as a request to search by other means.
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 2, dn.c_str(), nullptr, none.get()), KTO_STORE_ERR_ARGUMENT);

  // Ex2 without serial: by key identifier, or the first DER file.
  Buf byKey, first, missing;
  char* ski = nullptr;
  KTO_CERT_INFO* info = new KTO_CERT_INFO{};
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, inter.cert->der.data, int(inter.cert->der.length), 1, info), 0);
  EXPECT_EQ(KTO_GetCertificateFromStorageEx2(kBase, 2, dn.c_str(), "", info->subjectKeyId, byKey.get()), 0);
  // The search by key identifier returns one certificate of the subject's folder, and the test
  // does not fix which of the two that is.
  EXPECT_TRUE(byKey.str() == GetChains().Der("inter") || byKey.str() == GetChains().Der("inter2"));
  // With neither serial nor key identifier, the first DER file found is returned. Which one comes
  // first is left open, so only a non-empty result is required.
  EXPECT_EQ(KTO_GetCertificateFromStorageEx2(kBase, 2, dn.c_str(), "", nullptr, first.get()), 0);
  EXPECT_FALSE(first.str().empty());
  EXPECT_EQ(KTO_GetCertificateFromStorageEx2(kBase, 2, dn.c_str(), "", "00ff", missing.get()),
            KTO_STORE_ERR_NO_ENTRY);
  EXPECT_EQ(missing.get()->length, 0u);
  EXPECT_EQ(KTO_GetCertificateFromStorageEx2(kBase, 4, dn.c_str(), "", nullptr, missing.get()), KTO_STORE_ERR_TYPE);
  delete info;
  KTO_MemFree(ski);
}

// The plain Put and the Ex Put leave two files for the same certificate, one under the fixed name
// and one under its serial. A single DeleteEx has to remove both; the subject's folder then goes
// as well, while the type folder "ca" stays, empty.
TEST_F(Store, DeleteExRemovesBothFormsOfOneSerialThenTheFolder) {
  ASSERT_EQ(Put(2, "inter"), 0);
  ASSERT_EQ(Put(2, "inter", true), 0);
  Decoded inter(GetChains().Der("inter"));
  std::string dn = SubjectText(inter.cert);
  EXPECT_EQ(KTO_DeleteCertificateFromStorageEx(kBase, 2, dn.c_str(), Serial("inter").c_str()), 0);
  Buf none;
  EXPECT_NE(KTO_GetCertificateFromStorage(kBase, 2, dn.c_str(), none.get()), 0);
  EXPECT_TRUE(fs::is_empty(HostOf("ca")));
}

// The two codes tell the cases apart: KTO_STORE_ERR_DELETE when the subject's folder exists but
// holds something that is not a plain file, KTO_STORE_ERR_DELETE_DIRECTORY when there is no such
// folder at all.
TEST_F(Store, DeleteStopsAtASubfolder) {
  ASSERT_EQ(Put(4, "leaf"), 0);
  std::string dir = std::string("user\\") + kLeafFolder;
  fs::create_directories(HostOf(dir + "\\sub"));
  EXPECT_EQ(KTO_DeleteCertificateFromStorage(kBase, 4, kLeafDn), KTO_STORE_ERR_DELETE);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage(kBase, 4, "cn=nobody"), KTO_STORE_ERR_DELETE_DIRECTORY);
}

TEST_F(Store, CrlRoundTrip) {
  Buf b(GetChains().Der("inter-crl"));
  void* p = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&p, b.get(), KTO_PDU_CERTIFICATE_LIST), 0);
  EXPECT_EQ(KTO_PutCrlToStorage(kBase, "cn=Test Inter,o=Test,c=KR", static_cast<KTO_CertificateList*>(p)), 0);
  // The decoded list is released before the read, so what comes back below can only be what the
  // store wrote; it has to match the original DER byte for byte.
  KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE_LIST);
  Buf out;
  EXPECT_EQ(KTO_GetCrlFromStorage(kBase, "cn=Test Inter,o=Test,c=KR", out.get()), 0);
  EXPECT_EQ(out.str(), b.str());
}

TEST_F(Store, ListsGrowAndSkipWhatTheyCannotRead) {
  char **subjects = nullptr, **issuers = nullptr;
  // Starts at -1 so that the zero expected below must have been written by the call.
  int count = -1;
  // A missing type folder lists nothing.
  ASSERT_EQ(KTO_GetCertificateListFromStorage(kBase, 4, &subjects, &issuers, &count), 0);
  EXPECT_EQ(count, 0);
  KTO_MemFree(subjects);
  KTO_MemFree(issuers);

  ASSERT_EQ(Put(4, "leaf"), 0);
  // The listing goes by what the folders hold, not by their names: f0 to f19 are no hashes and
  // still count. Twenty of these and the leaf make 21, while the junk file is passed over without
  // failing the call.
  for (int i = 0; i < 20; ++i)
    machine->PutFile(std::string(kBase) + "\\user\\f" + std::to_string(i) + "\\cert.der", GetChains().Der("inter"));
  machine->PutFile(std::string(kBase) + "\\user\\junk\\cert.der", "not a certificate");
  ASSERT_EQ(KTO_GetCertificateListFromStorage(kBase, 4, &subjects, &issuers, &count), 0);
  // Fatal on purpose, since the loop below indexes both arrays up to count.
  ASSERT_EQ(count, 21);
  int leaves = 0;
  for (int i = 0; i < count; ++i) {
    if (std::string(subjects[i]) == kLeafDn) {
      ++leaves;
      EXPECT_STREQ(issuers[i], "cn=Test Inter,o=Test,c=KR");
    }
    // Each string is an allocation of its own and so is the array holding them, so the strings are
    // released first and the array after the loop.
    KTO_MemFree(subjects[i]);
    KTO_MemFree(issuers[i]);
  }
  EXPECT_EQ(leaves, 1);
  KTO_MemFree(subjects);
  KTO_MemFree(issuers);
}

TEST_F(Store, NpkiListingsCarryTheOptionalColumns) {
  ASSERT_EQ(Put(1, "root", true), 0);
  char **subjects = nullptr, **issuers = nullptr, **policies = nullptr, **expiries = nullptr, **serials = nullptr,
       **keyIds = nullptr;
  int count = 0;
  ASSERT_EQ(KTO_GetCertificateListFromStorage_NPKI_Ex(kBase, 1, &subjects, &issuers, &policies, &expiries, &serials,
                                                      &count),
            0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(subjects[0], "cn=Test Root,o=Test,c=KR");
  EXPECT_EQ(std::string(serials[0]), Serial("root"));
  EXPECT_EQ(std::string(expiries[0]).size(), 10u);  // the date alone
  // Freeing element 0 and then the array is enough only because count was asserted to be 1 above.
  // The variables are then filled afresh by the next listing.
  for (char** a : {subjects, issuers, policies, expiries, serials}) {
    KTO_MemFree(a[0]);
    KTO_MemFree(a);
  }
  // The national layout: every .der one level below the folder's subfolders.
  machine->PutFile("C:\\Program Files\\NPKI\\yessign\\root_1.der", GetChains().Der("root"));
  ASSERT_EQ(KTO_GetCertificateListFromStorage_NPKI_forRootCA(machine->Host("C:\\x").parent_path().string().empty()
                                                                 ? nullptr
                                                                 : "C:\\Program Files\\NPKI",
                                                             &subjects, &issuers, nullptr, nullptr, nullptr, &keyIds,
                                                             &count),
            0);
  ASSERT_EQ(count, 1);
  EXPECT_FALSE(std::string(keyIds[0]).empty());
  for (char** a : {subjects, issuers, keyIds}) {
    KTO_MemFree(a[0]);
    KTO_MemFree(a);
  }
}

TEST_F(Store, RootCaFilesOfTheNationalLayout) {
  machine->PutFile("C:\\Program Files\\NPKI\\yessign\\root_255.der", GetChains().Der("root"));
  const char* npki = "C:\\Program Files\\NPKI";
  Buf out, bySubject;
  // The caller gives the serial in hex, but the file name carries it in decimal: "ff" is 15 * 16 +
  // 15 = 255, which together with the name "root" leads to root_255.der.
  EXPECT_EQ(KTO_GetCertificateFromStorage_forRootCA(npki, "yessign", "ff", "root", out.get()), 0);
  EXPECT_EQ(out.str(), GetChains().Der("root"));
  EXPECT_EQ(KTO_GetCertificateFromStorage_forRootCA3(npki, "yessign", "cn=Test Root,o=Test,c=KR", bySubject.get()), 0);
  // Neither the hex digits nor the name depend on case, so "FF" and "ROOT" reach root_255.der too.
  // It was the only file in yessign, and the check below expects the folder to go with it.
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA(npki, "yessign", "FF", "ROOT"), 0);
  EXPECT_FALSE(fs::exists(machine->Host("C:\\Program Files\\NPKI\\yessign")));
}

// A certificate file of the store that is far larger than a certificate (a
// sparse 1.5 GiB one) is read no further than a certificate can be, wherever
// the store reads one: it reads as too large or is passed over, and is never
// held (before, each was read whole).
TEST_F(Store, AnOversizedCertificateFileIsNotHeld) {
  Decoded inter(GetChains().Der("inter"));
  const std::string interDn = SubjectText(inter.cert);
  // The CA's folder, left empty for the oversized file alone.
  ASSERT_EQ(Put(2, "inter", true), 0);
  // There is no constant for this subject's hash, so the folder name is taken from disk; the Put
  // above made the only entry under "ca".
  const std::string interDir = std::string(kBase) + "\\ca\\" + fs::directory_iterator(HostOf("ca"))->path().filename().string();
  for (const auto& f : fs::directory_iterator(machine->Host(interDir))) ASSERT_TRUE(fs::remove(f.path()));
  const char* npki = "C:\\Program Files\\NPKI";
  const struct {
    const char* what;
    std::string file;              // the oversized file, as a Windows path
    std::function<int()> read;     // 0: the call succeeds passing the file over
  } rows[] = {
      {"a user certificate", std::string(kBase) + "\\user\\" + kLeafFolder + "\\cert.der",
       [] {
         Buf out;
         return KTO_GetCertificateFromStorage(kBase, 4, kLeafDn, out.get());
       }},
      {"the first certificate of a CA's folder", interDir + "\\cert_01.der",
       [&] {
         Buf out;
         return KTO_GetCertificateFromStorageEx2(kBase, 2, interDn.c_str(), "", nullptr, out.get());
       }},
      {"a national root", std::string(npki) + "\\yessign\\root_255.der",
       [&] {
         Buf out;
         return KTO_GetCertificateFromStorage_forRootCA(npki, "yessign", "ff", "root", out.get());
       }},
      {"a file of a listing", std::string(kBase) + "\\user\\big\\cert.der",
       [] {
         // A listing does not fail over an oversized file but leaves it out, so the row returns 0
         // only when the call succeeds and lists nothing.
         char **subjects = nullptr, **issuers = nullptr;
         int count = -1;
         const int rc = KTO_GetCertificateListFromStorage(kBase, 4, &subjects, &issuers, &count);
         for (int i = 0; i < count; ++i) {
           KTO_MemFree(subjects[i]);
           KTO_MemFree(issuers[i]);
         }
         KTO_MemFree(subjects);
         KTO_MemFree(issuers);
         return rc == 0 && count == 0 ? 0 : -1;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path host = machine->Host(row.file);
    fs::create_directories(host.parent_path());
    // The character '0' is byte 0x30, the DER tag of a SEQUENCE, so the file starts the way a
    // certificate does and is not dismissed for its first byte.
    std::ofstream(host, std::ios::binary | std::ios::trunc).put('0');
    // 3 << 29 is 1,610,612,736 bytes. Growing the file by resizing writes no data, so the file
    // system can keep it sparse.
    fs::resize_file(host, std::uintmax_t(3) << 29);
    // Created after the file is set up and just before the read, so the growth measured is that of
    // the store's call. The limit of 64 MiB is far below the file's size, so holding the whole
    // file would exceed it.
    nimbra::test::HeapPeak peak;
    const int rc = row.read();
    EXPECT_LT(peak.Growth(), size_t(64) << 20) << nimbra::test::HeapPeak::Method();
    // The row is recognised by its text, so rewording that description in the table has to be done
    // here as well.
    if (row.what == std::string_view("a file of a listing")) EXPECT_EQ(rc, 0);
    else EXPECT_NE(rc, 0);
    // Removing the file also matters for later rows: the listing row expects no entries under
    // "user", where the first row had put its file.
    EXPECT_TRUE(fs::remove(host));
  }
}

TEST_F(Store, CallerTextsThatWouldLeaveTheStoreAreRefused) {
  machine->PutFile("C:\\Program Files\\NPKI\\yessign\\root_1.der", GetChains().Der("root"));
  // The target the climbing rows aim at: from the NPKI base, "..\..\..\secret" with name "x" and
  // serial "1" would resolve to C:\secret\x_1.der. Because that file and root_1.der exist, a
  // refusal cannot be mistaken for a missing file.
  machine->PutFile("C:\\secret\\x_1.der", "keep");
  const char* npki = "C:\\Program Files\\NPKI";
  Buf out;
  struct Case {
    const char* directory;
    const char* name;
    const char* serial;
  } cases[] = {{"..\\..\\..\\secret", "x", "1"}, {"yessign", "..\\..\\..\\..\\secret\\x", "1"},
               {"C:\\secret", "x", "1"},        {"", "root", "1"},
               {"yessign", "", "1"},            {"yessign\\..", "root", "1"},
               {"yessign", "a/b", "1"},         {"yessign", "root", nullptr}};
  // Each row is tried for reading and for deleting. Both calls take the serial before the name,
  // the reverse of the order in Case.
  for (const auto& c : cases) {
    EXPECT_EQ(KTO_GetCertificateFromStorage_forRootCA(npki, c.directory, c.serial, c.name, out.get()),
              KTO_STORE_ERR_ARGUMENT)
        << c.directory << " " << c.name;
    EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA(npki, c.directory, c.serial, c.name), KTO_STORE_ERR_ARGUMENT);
  }
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forGPKIRootCA(npki, "yessign", "..", "1"), KTO_STORE_ERR_ARGUMENT);
  EXPECT_EQ(KTO_DeleteCertificateFromStorageEx(kBase, 4, kLeafDn, "..\\..\\x"), KTO_STORE_ERR_ARGUMENT);
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 1, kLeafDn, "a\\..\\..\\b", out.get()), KTO_STORE_ERR_ARGUMENT);
  // The planted file is still there with its bytes, so none of the refused deletes touched it
  // before returning the error.
  EXPECT_EQ(ReadHost(machine->Host("C:\\secret\\x_1.der")), "keep");
}

TEST_F(Store, APathLongerThan259CharactersIsRefusedNotCut) {
  std::string base = std::string(kBase) + "\\" + std::string(200, 'd');
  Decoded d(GetChains().Der("leaf"));
  EXPECT_EQ(KTO_PutCertificateToStorage(base.c_str(), 4, d.cert), KTO_STORE_ERR_MEMORY);
  // The refusal has to come before any folder is made, so not even the base, which is short enough
  // by itself, may exist.
  EXPECT_FALSE(fs::exists(machine->Host(base)));
}

}  // namespace
