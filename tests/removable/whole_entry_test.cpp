// Every layout writer against a medium that fails midway: the entry written
// before stays byte for byte, the call reports the write failure (123, "The
// file cannot be written") or the
// file it could not place (119), and nothing is left beside the entry.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "gpki/gpki.h"
#include "mpki/mpki.h"
#include "npki/drive_store.h"
#include "npki/npki.h"
#include "npki_fixture.h"
#include "write_fault.h"

namespace {

using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;

const unsigned char* WholeU(const std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }
int WholeN(const std::vector<uint8_t>& v) { return static_cast<int>(v.size()); }

// One writer: puts cert and key (as both pairs) for dn, overwriting.
using Writer = std::function<int(const std::string& dn, const Cert& c, int* code, char* text)>;

struct WriterCase {
  const char* name;
  char drive;  // the medium whose tree must not change
  Writer put;
};

std::vector<WriterCase> Writers() {
  const auto& k = GetPki().key;
  return {
      {"national, hard disk", 'C',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return _NPKI_PutCertKeyToRoot("C:\\Users\\user\\AppData\\LocalLow", dn.c_str(), WholeU(c.der), WholeN(c.der),
                                       WholeU(k), WholeN(k), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr,
                                       0, 1, code, text);
       }},
      {"government, hard disk", 'C',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return ZRQV_PutCertKeyToHard_GPKI(dn.c_str(), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k),
                                           WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr, 0, 1, code,
                                           text);
       }},
      {"defence, hard disk", 'C',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return ZRQV_PutCertKeyToHard_MPKI(dn.c_str(), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k),
                                           WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr, 0, 1, code,
                                           text);
       }},
      {"private CA, hard disk", 'C',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return ZRQV_PutCertKeyToHard_PRI(dn.c_str(), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k),
                                          WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr, 0, 1, code, text);
       }},
      {"national, removable drive", 'E',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return _NPKI_PutCertKeyToDrv("E:\\", dn.c_str(), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k),
                                      WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr, 0, 1, code, text);
       }},
      {"private CA, removable drive", 'E',
       [&k](const std::string& dn, const Cert& c, int* code, char* text) {
         return ZRQV_PutCertKeyToFile_PRI_Drv("E:\\", dn.c_str(), WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k),
                                              WholeU(c.der), WholeN(c.der), WholeU(k), WholeN(k), nullptr, 0, 1, code,
                                              text);
       }},
  };
}

// A machine at high integrity with a removable drive E: and the utility double.
std::unique_ptr<ScratchMachine> WriterMachine() {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  auto m = std::make_unique<ScratchMachine>(spec);
  m->SetDrive('E', plat::DriveType::Removable);
  PlaceLibrary(*m, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  return m;
}

TEST(WholeEntries, AWriteFailingMidwayLeavesTheOldEntryOfEveryLayout) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "") << "the fixture, not the store, failed";
  // The new entry differs from the old in every file: the same subject, another certificate.
  const Cert& old = pki.hong256;
  const Cert& renewed = pki.hong1;
  const struct {
    const char* name;
    plat::WriteFault fault;
  } faults[] = {
      {"the disk fills inside the key", {0, long(renewed.der.size() + 10), false}},
      {"the third file's write fails", {3, -1, false}},
  };
  for (const auto& w : Writers()) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(w.name) + ": " + f.name);
      auto machine = WriterMachine();
      ScratchMachine& m = *machine;
      int code = 0;
      char text[1024] = "";
      ASSERT_EQ(w.put(old.dn, old, &code, text), 0) << text;
      const auto medium = m.Host(std::string(1, w.drive) + ":\\x").parent_path();
      const auto before = nimbra::test::TreeBytes(medium);
      {
        nimbra::test::ScopedWriteFault fault(f.fault);
        EXPECT_EQ(w.put(old.dn, renewed, &code, text), -1);
      }
      EXPECT_EQ(code, CERTMNG_ERR_FILE_WRITE);
      EXPECT_EQ(nimbra::test::TreeBytes(medium), before);
      // Without the fault the same call replaces the entry.
      ASSERT_EQ(w.put(old.dn, renewed, &code, text), 0) << text;
      EXPECT_NE(nimbra::test::TreeBytes(medium), before);
    }
  }
}

// Every layout's new key files are the user's alone whatever the umask; its
// certificates get what open(2) gives under the umask.
TEST(WholeEntries, NewKeyFilesAreTheUsersAloneWhateverTheUmask) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "") << "the fixture, not the store, failed";
  namespace fs = std::filesystem;
  for (const mode_t mask : {mode_t(077), mode_t(022)}) {
    for (const auto& w : Writers()) {
      SCOPED_TRACE(std::string(w.name) + ", umask " + std::to_string(mask));
      auto machine = WriterMachine();
      ScratchMachine& m = *machine;
      int code = 0;
      char text[1024] = "";
      const mode_t saved = ::umask(mask);
      const int rc = w.put(pki.hong256.dn, pki.hong256, &code, text);
      ::umask(saved);
      ASSERT_EQ(rc, 0) << text;
      const auto medium = m.Host(std::string(1, w.drive) + ":\\x").parent_path();
      int keys = 0;
      for (const auto& [path, bytes] : nimbra::test::TreeBytes(medium)) {
        const bool isKey = path.size() > 4 && path.substr(path.size() - 4) == ".key";
        const bool isCert = path.size() > 4 && (path.substr(path.size() - 4) == ".der" ||
                                                path.substr(path.size() - 4) == ".cer");
        if (!isKey && !isCert) continue;
        SCOPED_TRACE(path);
        keys += isKey;
        EXPECT_EQ(fs::status(medium / path).permissions(),
                  fs::perms(isKey ? 0600 : (0666 & ~mask)));
      }
      EXPECT_EQ(keys, 2);
    }
  }
}

// A member the medium will not let us replace stops the write before any
// file of the entry moves: the certificate never stands without its key.
TEST(WholeEntries, AnUnwritableKeyFileLeavesTheCertificateAsItWas) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "") << "the fixture, not the store, failed";
  ScratchMachine m;
  m.SetDrive('E', plat::DriveType::Removable);
  PlaceLibrary(m, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  const auto put = Writers()[4].put;
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(put(pki.hong256.dn, pki.hong256, &code, text), 0) << text;
  const auto medium = m.Host("E:\\x").parent_path();
  std::string key;
  for (const auto& [path, bytes] : nimbra::test::TreeBytes(medium))
    if (path.size() > 9 && path.substr(path.size() - 9) == "kmPri.key") key = path;
  ASSERT_FALSE(key.empty());
  std::filesystem::permissions(medium / key, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  const auto before = nimbra::test::TreeBytes(medium);
  EXPECT_EQ(put(pki.hong256.dn, pki.hong1, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_OPEN);
  EXPECT_NE(std::string(text).find("kmPri.key"), std::string::npos) << text;
  EXPECT_EQ(nimbra::test::TreeBytes(medium), before);
}

}  // namespace
