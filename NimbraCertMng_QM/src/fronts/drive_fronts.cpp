// The removable-drive front-ends: one list over the drive's layouts, writes
// to the layout of the store type, and the delete chain across the layouts.
#include <NimbraCertMng_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/guard.h>

#include "binding/binding.h"
#include "fronts/merge.h"
#include "fronts/wide_name.h"
#include "gpki/gpki.h"
#include "helpers/failure.h"
#include "mpki/mpki.h"
#include "npki/drive_store.h"

namespace certmng {

using namespace fronts;

namespace {

constexpr char kDriveA[] = "A:\\";

int DriveLists(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  if (!out) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  const bool wide = WideLists();
  return Merge({
                   [&](FileCertList** l) {
                     return wide ? _NPKI_GetCertKeysFromDrvW(drive, l, errCode, errMsg)
                                 : _NPKI_GetCertKeysFromDrv(drive, l, errCode, errMsg);
                   },
                   [&](FileCertList** l) { return ZRQV_GetCertKeysFromFile_GPKI_Drv(1, drive, l, errCode, errMsg); },
                   [&](FileCertList** l) { return ZRQV_GetCertKeysFromFile_GPKI_Drv(2, drive, l, errCode, errMsg); },
                   [&](FileCertList** l) { return ZRQV_GetCertKeysFromFile_MPKI_Drv(drive, l, errCode, errMsg); },
               },
               out, errCode, errMsg);
}

int AcceptableDriveLists(const char* drive, int mode, int usage, CANameNode* names, const char* issuerText,
                         FileCertList** out, int* errCode, char* errMsg) {
  if (!out || !FilterGiven(mode, names, issuerText))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  const bool wide = WideLists();
  int rc = Merge(
      {
          [&](FileCertList** l) {
            return wide ? _NPKI_GetAcceptableCertKeysFromDrvW(drive, mode, names, issuerText, l, errCode, errMsg)
                        : _NPKI_GetAcceptableCertKeysFromDrv(drive, mode, names, issuerText, l, errCode, errMsg);
          },
          [&](FileCertList** l) {
            return ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(1, drive, mode, names, issuerText, l, errCode, errMsg);
          },
          [&](FileCertList** l) {
            return ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(2, drive, mode, names, issuerText, l, errCode, errMsg);
          },
          [&](FileCertList** l) {
            return ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv(drive, mode, usage, names, issuerText, l, errCode,
                                                               errMsg);
          },
      },
      out, errCode, errMsg);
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
  switch (storeType) {
    case 1:
    case 5: {
      WideName w(dn, wdn);
      return w.get() ? _NPKI_PutCertKeyToDrvW(drive, w.get(), signCert, signCertLen, signKey, signKeyLen, kmCert,
                                              kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg)
                     : _NPKI_PutCertKeyToDrv(drive, dn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen,
                                             kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
    }
    case 3:
      return ZRQV_PutCertKeyToFile_GPKI_Drv(drive, dn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen,
                                            kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
    case 4:
      return ZRQV_PutCertKeyToFile_MPKI_Drv(drive, dn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen,
                                            kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
    default:
      // No layout of a drive keeps another store type (the private-CA store
      // has writers of its own): 0 would report a write that never happened.
      return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  }
}

int DeleteDrive(const char* drive, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg) {
  ErrorOutputs out(errCode, errMsg);
  // A null name would reach every layout's path building.
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, out.code(), out.text());
  WideName w(dn, wdn);
  out.Clear();
  int rc = ZRQV_DeleteCertKeyFromFile_GPKI_Drv(drive, dn, out.code(), out.text());
  if (rc == 0 || out.last() == CERTMNG_ERR_FILE_DELETE) return rc;
  out.Clear();
  rc = ZRQV_DeleteCertKeyFromFile_MPKI_Drv(drive, dn, out.code(), out.text());
  if (rc == 0 || out.last() == CERTMNG_ERR_FILE_DELETE) return rc;
  return w.get() ? _NPKI_DeleteCertKeyFromDrvW(drive, w.get(), out.code(), out.text())
                 : _NPKI_DeleteCertKeyFromDrv(drive, dn, out.code(), out.text());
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
