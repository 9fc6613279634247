// The removable-drive front-ends: one list over the drive's layouts, writes
// to the layout of the store type, and the delete chain across the layouts.
#include <NimbraCertMng_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/guard.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "drives/drive.h"
#include "fronts/layouts.h"
#include "fronts/merge.h"
#include "fronts/wide_name.h"
#include "helpers/failure.h"
#include "npki/drive_store.h"

namespace certmng {

using namespace fronts;

namespace {

constexpr char kDriveA[] = "A:\\";

// The drive every layout of one call works on: the caller's, or the one
// drive the scan chooses (so the user is asked once, and no two layouts read
// two drives). 0, or the code of no drive.
int OneDrive(const char* drive, std::string* root) {
  if (drive && *drive) {
    *root = drive;
    return 0;
  }
  return ResolveDrive(drive, kHoldsCertificates, root);
}

// Every layout's list of the drive, merged in the table's order. Without a
// drive the merged list is empty and the outputs say why, as when every
// layout fails.
int MergeDrive(const ListArgs& given, FileCertList** out) {
  std::string root;
  ListArgs args = given;
  std::vector<LayoutList<FileCertList>> calls;
  if (int code = OneDrive(given.drive, &root)) {
    ReportFailure(code, "", args.errCode, args.errMsg);
  } else {
    args.drive = root.c_str();
    for (const Layout& layout : Layouts())
      calls.push_back([&args, &layout](FileCertList** l) { return layout.driveList(args, l); });
  }
  return Merge(calls, out, args.errCode, args.errMsg);
}

int DriveLists(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  if (!out) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return MergeDrive({drive, false, 0, 0, nullptr, nullptr, WideLists(), errCode, errMsg}, out);
}

int AcceptableDriveLists(const char* drive, int mode, int usage, CANameNode* names, const char* issuerText,
                         FileCertList** out, int* errCode, char* errMsg) {
  if (!out || !FilterGiven(mode, names, issuerText))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  int rc = MergeDrive({drive, true, mode, usage, names, issuerText, WideLists(), errCode, errMsg}, out);
  if (rc != 0) return rc;
  // The merged list stays with the caller when the ordered one cannot be made.
  if (SortByAcceptableIssuers(mode, names, issuerText, out) != 0)
    return ReportFailure(CERTMNG_ERR_NO_MEMORY, errCode, errMsg);
  return 0;
}

int PutDrive(const char* drive, const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
             const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
             const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int storeType,
             int overwrite, int* errCode, char* errMsg) {
  if (!PairGiven(signCert, signCertLen, signKey, signKeyLen) && !PairGiven(kmCert, kmCertLen, kmKey, kmKeyLen))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  const bool bySign = signCert != nullptr;
  if (!CertIssuerRenders(bySign ? signCert : kmCert, bySign ? signCertLen : kmCertLen))
    return ReportFailure(CERTMNG_ERR_CERT_DECODE, errCode, errMsg);
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  const Layout* layout = LayoutForStoreType(storeType);
  // No layout of a drive keeps another store type (the private-CA store has
  // writers of its own): 0 would report a write that never happened.
  if (!layout || !layout->drivePut) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  PutArgs args{drive,     dn,    nullptr,  signCert, signCertLen, signKey,   signKeyLen, kmCert,
               kmCertLen, kmKey, kmKeyLen, caPubs,   caPubsLen,   overwrite, errCode,    errMsg};
  // The national layout names its folders by the wide name.
  std::optional<WideName> w;
  if (layout->storeType == kNationalStoreType) args.wdn = w.emplace(dn, wdn).get();
  return layout->drivePut(args);
}

int DeleteDrive(const char* drive, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg) {
  ErrorOutputs out(errCode, errMsg);
  // A null name would reach every layout's path building.
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, out.code(), out.text());
  WideName w(dn, wdn);
  std::string root;
  if (int code = OneDrive(drive, &root)) return ReportFailure(code, "", out.code(), out.text());
  // The other layouts in turn, until one deletes or cannot; the national one last.
  for (const Layout& layout : Layouts()) {
    if (!layout.driveDelete) continue;
    out.Clear();
    const int rc = layout.driveDelete(root.c_str(), dn, out.code(), out.text());
    if (rc == 0 || out.last() == CERTMNG_ERR_FILE_DELETE) return rc;
  }
  return w.get() ? _NPKI_DeleteCertKeyFromDrvW(root.c_str(), w.get(), out.code(), out.text())
                 : _NPKI_DeleteCertKeyFromDrv(root.c_str(), dn, out.code(), out.text());
}

}  // namespace

CERTMNG_API int ZRQV_GetCertKeysFromFile_Drv(const char* drive, FileCertList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return DriveLists(drive, out, code, text); });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile_Drv(const char* drive, int mode, int usage, CANameNode* names,
                                                       const char* issuerText, FileCertList** out, int* code,
                                                       char* text) {
  return plat::Guarded(-1,
                       [&] { return AcceptableDriveLists(drive, mode, usage, names, issuerText, out, code, text); });
}

CERTMNG_API int ZRQV_PutCertKeyToFile_Drv(const char* drive, const char* dn, const WCHAR* wdn,
                                          const unsigned char* signCert, int signCertLen, const unsigned char* signKey,
                                          int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                                          const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                          int caPubsLen, int storeType, int overwrite, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    return PutDrive(drive, dn, wdn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey, kmKeyLen,
                    caPubs, caPubsLen, storeType, overwrite, code, text);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromFile_Drv(const char* drive, const char* dn, const WCHAR* wdn, int* code,
                                               char* text) {
  return plat::Guarded(-1, [&] { return DeleteDrive(drive, dn, wdn, code, text); });
}

CERTMNG_API int ZRQV_GetCertKeysFromFile(FileCertList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return DriveLists(kDriveA, out, code, text); });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile(int mode, int usage, CANameNode* names, const char* issuerText,
                                                   FileCertList** out, int* code, char* text) {
  return plat::Guarded(-1,
                       [&] { return AcceptableDriveLists(kDriveA, mode, usage, names, issuerText, out, code, text); });
}

CERTMNG_API int ZRQV_PutCertKeyToFile(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                      const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                      const unsigned char* caPubs, int caPubsLen, int overwrite, int* code,
                                      char* text) {
  return plat::Guarded(-1, [&] {
    return PutDrive(kDriveA, dn, wdn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey, kmKeyLen,
                    caPubs, caPubsLen, 1, overwrite, code, text);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromFile(const char* dn, const WCHAR* wdn, int* code, char* text) {
  return plat::Guarded(-1, [&] { return DeleteDrive(kDriveA, dn, wdn, code, text); });
}

CERTMNG_API int ZRQV_CheckSCardIdentifyInfo(void) {
  return plat::Guarded(-1, [&] {
    if (ZRSC_ConnectCard() != 0) return -1;
    const int rc = ZRSC_CheckSCardIndentifyInfo();
    ZRSC_DisconnectCard();
    return rc == 0 ? 0 : -1;
  });
}

}  // namespace certmng
