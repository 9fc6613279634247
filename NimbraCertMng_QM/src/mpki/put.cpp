// Writing one defence-layout entry, on the hard disk or a removable drive.
#include <OskelPKIX_QM.h>

#include <string>

#include "binding/binding.h"
#include "drives/drive.h"
#include "helpers/folder_name.h"
#include "mpki/mpki.h"
#include "mpki/walk.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "npki/files.h"

namespace certmng {

using namespace mpki;
using namespace npki;

namespace {

// Writes one entry folder with its signing pair, key-management pair and CA certificates, on the
// hard disk or on a removable drive. Both exported functions pack their buffers with Of and pass
// them to Put; the drive form resolves its drive first. Put checks the medium, the arguments and
// the folder name, then takes the entry lock, makes the folders, asks before replacing a signing
// pair, and gives the files to EntryFiles to write. The records only point to the caller's
// buffers, which must stay valid until Put returns.
struct MpkiFile {
  const char* name;
  const unsigned char* data;
  int length;
};
// The five files in the order the disk writes them.
struct MpkiFiles {
  // The positions matter: Put picks the pairs by index 0 to 3, and its order table and PartHolds
  // use the same numbers. A change of order in Of has to be made in all of them.
  MpkiFile f[5];
};

// drive: the resolved drive root, null for the hard disk.
int Put(const std::string* drive, const char* dn, const MpkiFiles& files, int overwrite, int* errCode, char* errMsg) {
  auto fail = [&](int code, const char* detail) {
    qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
    return -1;
  };
  // The medium is tested first, so a drive that is not ready is reported even when the other
  // arguments are wrong.
  if (drive && WaitForMedium(*drive) != 0) return fail(115, drive->c_str());
  const MpkiFile *signCert = &files.f[0], *signKey = &files.f[1], *kmCert = &files.f[2], *kmKey = &files.f[3];
  // A pair counts only with both halves, and one complete pair is enough to go on.
  const bool sign = Given(signCert->data, signCert->length) && Given(signKey->data, signKey->length);
  const bool km = Given(kmCert->data, kmCert->length) && Given(kmKey->data, kmKey->length);
  if (!dn || (!sign && !km)) return fail(127, nullptr);

  // The scan stops at kMaxPath, so a dn without an early terminator is not read further.
  std::string name(dn, strnlen(dn, kMaxPath));
  name = CutAtCountry<char>(drive ? name : Trimmed(name));
  const std::string root = drive ? DriveRoot(*drive) : HardRoot();
  // The length test below adds 13 to the folder path: one separator and the 12 characters of
  // signCert.der, the longest of the five names.
  const std::string dir = EntryDir(root, name);
  // The name becomes one folder: nothing is created for a text that is not one.
  if (!IsFolderName(name) || dir.size() + 13 > kMaxPath) return fail(127, nullptr);
  // Held until Put returns, so the test for an existing pair, the question and the writing all
  // happen under one lock.
  EntryLock lock;
  if (!lock.held()) return fail(CERTMNG_ERR_FILE_OPEN, root.c_str());

  // Parents must be listed before children; the first folder that cannot be made ends the loop
  // with error 117.
  auto makeDirs = [&](std::initializer_list<std::string> dirs) {
    for (const std::string& d : dirs)
      if (!MakeDirIfMissing<char>(d)) return fail(117, d.c_str());
    return 0;
  };
  if (makeDirs(drive ? std::initializer_list<std::string>{root, root + "\\USER", dir}
                     : std::initializer_list<std::string>{root, root + "\\USER"}))
    return -1;
  // The question appears only when overwrite is 0 and a signing pair is already there. Any answer
  // but yes ends the call before a file is written.
  if (!overwrite && HasSignPair(dir) && SystemBox(kSameCertText, kReplaceCaption, kYesNoSystemModal, false) != kYes)
    return drive ? fail(115, drive->c_str()) : fail(111, nullptr);
  if (!drive && makeDirs({dir})) return -1;

  // A drive takes the CA certificates first.
  const int order[2][5] = {{0, 1, 2, 3, 4}, {4, 0, 1, 2, 3}};
  EntryFiles<char> entry;
  // The drive order 4, 0, 1, 2, 3 puts CaPubs before signCert.der. i remains the index into
  // files.f, so PartHolds gets the part's number and not its turn.
  for (int i : order[drive ? 1 : 0]) {
    const MpkiFile& f = files.f[i];
    if (Given(f.data, f.length)) entry.Add(FileOf(dir, f.name), f.data, f.length, PartHolds(i));
  }
  std::string failed;
  if (int code = entry.Write(&failed)) return fail(code, failed.c_str());
  return 0;
}

MpkiFiles Of(const unsigned char* cert, int certLen, const unsigned char* key, int keyLen, const unsigned char* kmCert,
             int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen) {
  return MpkiFiles{{{"signCert.der", cert, certLen},
                    {"signPri.key", key, keyLen},
                    {"kmCert.der", kmCert, kmCertLen},
                    {"kmPri.key", kmKey, kmKeyLen},
                    {"CaPubs", caPubs, caPubsLen}}};
}

}  // namespace

int ZRQV_PutCertKeyToHard_MPKI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                               int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                               char* errMsg) {
  return Put(nullptr, dn, Of(cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen),
             overwrite, errCode, errMsg);
}

int ZRQV_PutCertKeyToFile_MPKI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                                   const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                                   const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                   int caPubsLen, int overwrite, int* errCode, char* errMsg) {
  std::string root;
  // A failed resolve is reported with the drive text as the caller gave it, since root holds no
  // usable result then.
  if (int code = ResolveDrive(drive, kAnyRemovable, &root)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  return Put(&root, dn, Of(cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen),
             overwrite, errCode, errMsg);
}

}  // namespace certmng
