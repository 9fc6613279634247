// Writing one government-layout entry, on the hard disk or a removable drive.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <program_files.h>
#include <tarvok/bin.h>

#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "drives/drive.h"
#include "gpki/gpki.h"
#include "gpki/walk.h"
#include "helpers/folder_name.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "npki/files.h"

namespace certmng {

using namespace gpki;
using namespace npki;

namespace {

constexpr char kClass1Policy[] = "1.2.410.100001.2.1";

struct GpkiParts {
  const unsigned char* data[4];
  int length[4];
};

// Class1 for policies that begin with the class-1 prefix, Class2 for any other.
int ClassOf(const char* policy) {
  const size_t n = std::strlen(kClass1Policy);
  return std::strlen(policy) >= n && _strnicmp(policy, kClass1Policy, n) == 0 ? 1 : 2;
}

// The stem: the name's first cn value, else its first ou value.
std::string StemFor(const std::string& name) {
  std::string cn = DnValue(name, "cn");
  return cn.empty() ? DnValue(name, "ou") : cn;
}

constexpr int kStoredThereText = 10086;  // "A certificate is already stored there. Overwrite it?"

// Whether the certificate file at path is of another subject than `subject`
// (letter case aside); one that cannot be read or decoded may be anyone's.
bool OfAnotherSubject(const std::string& path, const char* subject) {
  tarvok::OwnedBin cert;
  npki::SettleFolderOf(path);
  if (KTO_File_ReadBinAtMost(cert.get(), path.c_str(), zrqv::kCertFileMax) != 0 || cert.empty()) return true;
  auto info = std::make_unique<KTO_CERT_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  if (KTO_ExtractCertInfo(0, nullptr, cert.get()->data, static_cast<int>(cert.get()->length), 1, info.get()) != 0)
    return true;
  return _stricmp(info->subjectDN, subject) != 0;
}

int Put(const std::string* drive, const char* dn, const GpkiParts& f, int overwrite, int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  if (!dn) return fail(127, nullptr);
  const bool sign = Given(f.data[0], f.length[0]) && Given(f.data[1], f.length[1]);
  const bool km = Given(f.data[2], f.length[2]) && Given(f.data[3], f.length[3]);
  if (!sign && !km) return fail(127, nullptr);
  std::string root;
  if (drive) {
    root = *drive;
    if (WaitForMedium(root) != 0) return fail(115, root.c_str());
  } else {
    root = RootDrive();
  }
  const std::string name = CutAtCountry<char>(drive ? std::string(dn) : Trimmed(std::string(dn)));
  EntryLock lock;
  if (!lock.held()) return fail(CERTMNG_ERR_FILE_OPEN, root.c_str());

  const unsigned char* described = f.length[0] > 0 ? f.data[0] : f.data[2];
  const int describedLen = f.length[0] > 0 ? f.length[0] : f.length[2];
  auto info = std::make_unique<KTO_CERT_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  if (!described || KTO_ExtractCertInfo(0, nullptr, described, describedLen, 1, info.get()) != 0)
    return fail(116, nullptr);

  // A stem names files: it must be a folder-name-safe single name.
  const std::string stem = StemFor(name);
  if (stem.empty() || !IsFolderName(stem)) return fail(127, nullptr);

  std::string dir = root + "GPKI";
  for (const char* next : {"", "\\Certificate", ClassOf(info->policyOID) == 1 ? "\\Class1" : "\\Class2"}) {
    dir += next;
    if (!MakeDirIfMissing<char>(dir)) return fail(117, dir.c_str());
  }
  if (dir.size() + 1 + stem.size() + 8 > kMaxPath) return fail(127, nullptr);

  // Files are named by the first cn alone, so two people of one cn share a
  // stem. An entry of another subject there is replaced only when the user
  // agrees to a question that says so, whatever the overwrite word, and then
  // whole: none of its files stays beside the new ones.
  const std::string stored = FileOf(dir, stem, Exists<char>(FileOf(dir, stem, "_sig.cer")) ? "_sig.cer" : "_env.cer");
  const bool another = Exists<char>(stored) && OfAnotherSubject(stored, info->subjectDN);
  if (another) {
    if (SystemBox(kStoredThereText, kReplaceCaption, kYesNoSystemModal, false) != kYes)
      return drive ? fail(115, root.c_str()) : fail(111, nullptr);
  } else if (!overwrite && Exists<char>(FileOf(dir, stem, "_sig.cer")) && Exists<char>(FileOf(dir, stem, "_sig.key")) &&
             SystemBox(kSameCertText, kReplaceCaption, kYesNoSystemModal, false) != kYes) {
    return drive ? fail(115, root.c_str()) : fail(111, nullptr);
  }

  EntryFiles<char> files;
  for (int i = 0; i < 4; ++i)
    if (Given(f.data[i], f.length[i])) files.Add(FileOf(dir, stem, kEntryFileSuffixes[i]), f.data[i], f.length[i], PartHolds(i));
  std::string failed;
  if (int code = files.Write(&failed)) return fail(code, failed.c_str());
  if (another)
    for (int i = 0; i < 4; ++i) {
      const std::string left = FileOf(dir, stem, kEntryFileSuffixes[i]);
      if (Given(f.data[i], f.length[i]) || !Exists<char>(left)) continue;
      Fs<char>::Overwrite(left);
      if (!Fs<char>::Delete(left) && Exists<char>(left)) return fail(CERTMNG_ERR_FILE_DELETE, left.c_str());
    }
  return 0;
}

}  // namespace

int ZRQV_PutCertKeyToHard_GPKI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                               int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen, const unsigned char*, int, int overwrite, int* errCode, char* errMsg) {
  return Put(nullptr, dn, GpkiParts{{cert, key, kmCert, kmKey}, {certLen, keyLen, kmCertLen, kmKeyLen}}, overwrite,
             errCode, errMsg);
}

int ZRQV_PutCertKeyToFile_GPKI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                                   const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                                   const unsigned char* kmKey, int kmKeyLen, const unsigned char*, int,
                                   int overwrite, int* errCode, char* errMsg) {
  std::string root;
  if (int code = ResolveDrive(drive, kAnyRemovable, &root)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  return Put(&root, dn, GpkiParts{{cert, key, kmCert, kmKey}, {certLen, keyLen, kmCertLen, kmKeyLen}}, overwrite,
             errCode, errMsg);
}

}  // namespace certmng
