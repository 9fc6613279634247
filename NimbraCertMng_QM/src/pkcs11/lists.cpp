// The token's certificates poured into the flat PKCS11CertList: signing
// certificates first, then each key-management certificate beside the
// signing item of its subject.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <strings.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pkcs11/front.h"

namespace certmng::p11 {
namespace {

// Reads a token's certificates through the PKI core and flattens them into fixed arrays that share
// one index per signing certificate. Both exports check their arguments and call Fill, differing
// only in the fetch function and filter they pass. Fill fetches twice, usage 1 for signing and
// usage 2 for key management, and the second pass needs the subjects stored by the first.
constexpr int kItems = 12;

// Owns the two parallel lists of one fetch, certificate i belonging to id i, and frees both on
// every way out of the scope.
struct Lists {
  KTO_BIN_LIST* certs = nullptr;
  KTO_BIN_LIST* ids = nullptr;
  ~Lists() {
    KTO_BIN_LIST_Free(certs);
    KTO_BIN_LIST_Free(ids);
  }
};

using Fetch = int (*)(KTO_PKCS11_CTX*, int usage, Lists&, const void* filter);

// Arguments for FetchAcceptable, carried through Fill as an untyped pointer. The issuers and text
// are borrowed and must outlive the Fill call.
struct P11ListFilter {
  int mode;
  const KTO_PKCS11_ISSUER_NODE* issuers;
  const char* caText;
};

int FetchAll(KTO_PKCS11_CTX* ctx, int usage, Lists& l, const void*) {
  return KTO_PKCS11_GetCertList(ctx, usage, &l.certs, &l.ids);
}
int FetchAcceptable(KTO_PKCS11_CTX* ctx, int usage, Lists& l, const void* f) {
  auto* filter = static_cast<const P11ListFilter*>(f);
  return KTO_PKCS11_GetAcceptableCertList(ctx, filter->mode, filter->issuers, filter->caText, usage, &l.certs,
                                          &l.ids);
}

// Returns 0 even when no certificate matched, with nCount 0. If the second fetch fails the result
// is -1, but the signing items already stored stay in the list.
int Fill(KTO_PKCS11_CTX* ctx, PKCS11CertList* list, Fetch fetch, const void* filter, int* errCode, char* errMsg) {
  list->nCount = 0;
  auto info = std::make_unique<KTO_CERT_INFO>();
  {
    // This inner scope frees the signing lists before the key-management lists are fetched; the
    // values needed later have been copied into list by then.
    Lists signing;
    if (fetch(ctx, 1, signing, filter) != 0) return ReportContext(ctx, errCode, errMsg);
    // A token with more signing certificates than the record holds lists its first twelve.
    for (int i = 0; i < KTO_BIN_LIST_Count(signing.certs) && list->nCount < kItems; ++i) {
      KTO_BIN* cert = KTO_BIN_LIST_Get(signing.certs, i);
      KTO_BIN* id = KTO_BIN_LIST_Get(signing.ids, i);
      // A certificate or id too large for its array is left out whole, since a cut one would be
      // useless. Skipped entries take no slot because n follows nCount, not i.
      if (!cert || !id || cert->length > sizeof list->certDER[0] || id->length > sizeof list->keyId[0]) continue;
      if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) continue;
      int n = list->nCount;
      plat::FillField(list->szSubjectDN[n], plat::FieldText(info->subjectDN));
      plat::FillField(list->szIssuerDN[n], plat::FieldText(info->issuerDN));
      memcpy(list->certDER[n], cert->data, cert->length);
      list->nCertLen[n] = static_cast<int32_t>(cert->length);
      memcpy(list->keyId[n], id->data, id->length);
      list->nKeyIdLen[n] = static_cast<int32_t>(id->length);
      // Zero lengths mark an item without a key-management certificate until the second pass finds
      // one.
      list->nKmCertLen[n] = 0;
      list->nKmKeyIdLen[n] = 0;
      // Keeps only the date: "2030-01-31 23:59:59" would be stored as "2030-01-31".
      char* blank = strchr(info->notAfter, ' ');
      if (blank) *blank = 0;
      plat::FillField(list->szExpireDate[n], plat::FieldText(info->notAfter));
      plat::FillField(list->szPolicy[n], plat::FieldText(info->policyOID));
      plat::FillField(list->szSerial[n], plat::FieldText(info->serial));
      // Raised last, so nCount covers only completely filled items.
      list->nCount = n + 1;
    }
  }
  Lists km;
  if (fetch(ctx, 2, km, filter) != 0) return ReportContext(ctx, errCode, errMsg);
  for (int i = 0; i < KTO_BIN_LIST_Count(km.certs); ++i) {
    KTO_BIN* cert = KTO_BIN_LIST_Get(km.certs, i);
    KTO_BIN* id = KTO_BIN_LIST_Get(km.ids, i);
    if (!cert || !id || cert->length > sizeof list->kmCertDER[0] || id->length > sizeof list->kmKeyId[0]) continue;
    if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) continue;
    for (int n = 0; n < list->nCount; ++n) {
      // Subjects are compared without regard to case. The certificate goes to the first item that
      // matches, and a later one with the same subject replaces it; one without a matching signing
      // item is dropped.
      if (strcasecmp(list->szSubjectDN[n], info->subjectDN) != 0) continue;
      memcpy(list->kmCertDER[n], cert->data, cert->length);
      list->nKmCertLen[n] = static_cast<int32_t>(cert->length);
      memcpy(list->kmKeyId[n], id->data, id->length);
      list->nKmKeyIdLen[n] = static_cast<int32_t>(id->length);
      break;
    }
  }
  return 0;
}

}  // namespace
}  // namespace certmng::p11

using namespace certmng::p11;

CERTMNG_API int ZRQV_GetCertKeysFromPKCS11(KTO_PKCS11_CTX* ctx, PKCS11CertList* list, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  if (!list) return Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return plat::Guarded(-1, [&] { return Fill(ctx, list, &FetchAll, nullptr, errCode, errMsg); });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromPKCS11(KTO_PKCS11_CTX* ctx, int mode, CANameNode* issuers,
                                                     const char* caText, PKCS11CertList* list, int* errCode,
                                                     char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  if (!list) return Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return plat::Guarded(-1, [&] {
    // The PKI core's form of the issuer list; its first node exists even
    // for an empty list.
    std::vector<KTO_PKCS11_ISSUER_NODE> nodes(1);
    for (const CANameNode* n = issuers; n; n = n->next) {
      if (n != issuers) nodes.emplace_back();
      nodes.back().length = n->name ? n->name->length : 0;
      nodes.back().data = n->name ? n->name->data : nullptr;
    }
    // Linked only after the vector has stopped growing, because emplace_back may move the nodes
    // and leave earlier pointers dangling. Three issuers give the links 0 to 1 and 1 to 2; the
    // last next stays null and ends the list.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    P11ListFilter filter{mode, nodes.data(), caText};
    return Fill(ctx, list, &FetchAcceptable, &filter, errCode, errMsg);
  });
}
