#include "issued_store/saved_entry.h"

#include <NimbraCertMng_QM.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <memory>

namespace qvcs::store {
namespace {

struct ListFree {
  void operator()(FileCertList* l) const { ZRQV_FreeFileCertList(l); }
};
using List = std::unique_ptr<FileCertList, ListFree>;

template <class V>
V Copy(const unsigned char* p, int n) {
  return p && n > 0 ? V(p, p + n) : V();
}

const unsigned char* Data(const std::vector<unsigned char>& v) { return v.empty() ? nullptr : v.data(); }
const unsigned char* Data(const plat::SecureBytes& v) { return v.empty() ? nullptr : v.data(); }
int Size(const auto& v) { return static_cast<int>(v.size()); }

}  // namespace

void SavedEntry::Take(OwnedCertKeyDerData r, const std::string& dn) {
  if (!r || r->nCertLen <= 0) return;
  present_ = true;
  dn_ = dn;
  cert_ = Copy<std::vector<unsigned char>>(r->pCert, r->nCertLen);
  key_ = Copy<plat::SecureBytes>(r->pKey, r->nKeyLen);
  kmCert_ = Copy<std::vector<unsigned char>>(r->pKmCert, r->nKmCertLen);
  kmKey_ = Copy<plat::SecureBytes>(r->pKmKey, r->nKmKeyLen);
  caPubs_ = Copy<std::vector<unsigned char>>(r->pCaPubs, r->nCaPubsLen);
}

SavedEntry SavedEntry::FromHard(const std::string& name, int storeType) {
  SavedEntry e;
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  if (ZRQV_GetCertKeyDerDataFromHardEx(nullptr, name.c_str(), nullptr, storeType, &raw, &code, text) != 0) {
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    return e;
  }
  e.Take(OwnedCertKeyDerData(raw), raw ? std::string(raw->szSubjectDN) : std::string());
  return e;
}

SavedEntry SavedEntry::FromPrivateHard(const std::string& subject) {
  SavedEntry e;
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  if (ZRQV_GetCertKeyDerDataFromHard_PRI(subject.c_str(), &raw, &code, text) != 0) {
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    return e;
  }
  e.Take(OwnedCertKeyDerData(raw), subject);
  e.privateCa_ = e.present_;
  return e;
}

SavedEntry SavedEntry::FromDrive(const std::string& drive, const std::string& name, bool privateCa) {
  SavedEntry e;
  FileCertList* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  const int rc = privateCa ? ZRQV_GetCertKeysFromFile_PRI_Drv(drive.c_str(), &raw, &code, text)
                           : ZRQV_GetCertKeysFromFile_Drv(drive.c_str(), &raw, &code, text);
  List list(raw);
  if (rc != 0 || !list) return e;
  for (int i = 0; i < list->nCount; ++i) {
    if (!list->ppDNArr || !list->ppDNArr[i] || name != list->ppDNArr[i]) continue;
    e.present_ = true;
    e.privateCa_ = privateCa;
    e.dn_ = list->ppDNArr[i];
    e.cert_ = Copy<std::vector<unsigned char>>(list->ppCertArr[i], list->pCertLen[i]);
    e.key_ = Copy<plat::SecureBytes>(list->ppKeyArr[i], list->pKeyLen[i]);
    if (list->ppKmCertArr) e.kmCert_ = Copy<std::vector<unsigned char>>(list->ppKmCertArr[i], list->pKmCertLen[i]);
    if (list->ppKmKeyArr) e.kmKey_ = Copy<plat::SecureBytes>(list->ppKmKeyArr[i], list->pKmKeyLen[i]);
    if (list->ppCaPubsArr) e.caPubs_ = Copy<std::vector<unsigned char>>(list->ppCaPubsArr[i], list->pCaPubsLen[i]);
    break;
  }
  return e;
}

void SavedEntry::PutBackHard(int storeType, char* profileDir, bool bridged) const {
  if (!present_) return;
  int code = 0;
  char text[1024] = {};
  if (bridged)
    ZRQV_PutCertKeyToHard4Vista(dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_),
                                Size(kmCert_), Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), storeType,
                                profileDir, nullptr, 1, &code, text);
  else
    ZRQV_PutCertKeyToHard(dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_),
                          Size(kmCert_), Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), storeType,
                          profileDir, 0, 1, &code, text);
}

void SavedEntry::PutBackPrivateHard(bool bridged) const {
  if (!present_) return;
  int code = 0;
  char text[1024] = {};
  auto* put = bridged ? &ZRQV_PutCertKeyToHard_PRI4Vista : &ZRQV_PutCertKeyToHard_PRI;
  put(dn_.c_str(), Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_), Data(kmKey_),
      Size(kmKey_), Data(caPubs_), Size(caPubs_), 1, &code, text);
}

void SavedEntry::PutBackDrive(const std::string& drive, int storeType, bool bridged) const {
  if (!present_) return;
  int code = 0;
  char text[1024] = {};
  const char* d = drive.c_str();
  if (privateCa_) {
    auto* put = bridged ? &ZRQV_PutCertKeyToFile_PRI_Drv4Vista : &ZRQV_PutCertKeyToFile_PRI_Drv;
    put(d, dn_.c_str(), Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_), Data(kmKey_),
        Size(kmKey_), Data(caPubs_), Size(caPubs_), 1, &code, text);
    return;
  }
  auto* put = bridged ? &ZRQV_PutCertKeyToFile_Drv4Vista : &ZRQV_PutCertKeyToFile_Drv;
  put(d, dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_),
      Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), storeType, 1, &code, text);
}

}  // namespace qvcs::store
