// Directory fetches of certificates, lists and objects for the dialogs and
// the web security API.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include "directory_url.h"

namespace util::trust {
namespace {

constexpr int kErrArgument = ZRQV_ERR_INVALID_ARGUMENT;

// Only a caller that gave both outputs hears of a failure.
void ReportToBoth(int code, const char* text, int* errCode, char* errMsg) {
  if (!errCode || !errMsg) return;
  *errCode = code;
  plat::FillField({errMsg, 1024}, text ? text : "");
}
void ReportOwn(int code, int* errCode, char* errMsg) {
  if (errCode && errMsg) ZRQV_SetErrCodeMsg(code, nullptr, errCode, errMsg);
}

// The object kind an attribute names, or 0 for one the fetch does not read.
int KindOf(const char* attribute) {
  if (!attribute || !*attribute) return KTO_LDAP_USER_CERT;
  std::string upper(attribute);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("USERCERTIFICATE") != upper.npos) return KTO_LDAP_USER_CERT;
  if (upper.find("CACERTIFICATE") != upper.npos) return KTO_LDAP_CA_CERT;
  if (upper.find("CERTIFICATETRUSTLIST") != upper.npos) return KTO_LDAP_CTL;
  return 0;
}

// The request URL, or false (error 127 reported) when the texts cannot make one.
bool RequestUrl(const char* server, const char* dn, const char* filter, const char* attribute, std::string& url,
                int* errCode, char* errMsg) {
  if (!filter || !*filter) {
    url = server;
    return true;
  }
  if (BuildDirectoryUrl(server, dn, filter, attribute, url)) return true;
  ReportOwn(kErrArgument, errCode, errMsg);
  return false;
}

// A copy in the toolkit allocator, extra zero bytes after it.
unsigned char* Copy(const KTO_BIN& b, size_t extra) {
  auto* p = static_cast<unsigned char*>(KTO_calloc(b.length + extra, 1));
  if (p && b.length) std::memcpy(p, b.data, b.length);
  return p;
}

struct ListOwner {
  KTO_BIN_LIST* list = nullptr;
  ~ListOwner() { KTO_BIN_LIST_Free(list); }
};

// The checks and request URL both certificate fetches begin with; false when
// the fetch cannot start (a bad argument reported, an unread kind silent).
bool StartCertFetch(const char* server, const char* dn, const char* filter, const char* attribute,
                    unsigned char** out, int* outLen, int& kind, std::string& url, int* errCode, char* errMsg) {
  if (!server || !dn || !out || !outLen) {
    ReportOwn(kErrArgument, errCode, errMsg);
    return false;
  }
  kind = KindOf(attribute);
  if (!kind) return false;
  return RequestUrl(server, dn, filter, attribute, url, errCode, errMsg);
}

// Hands the caller a copy of a fetched certificate: 0, or -1 (reported) when
// memory runs out.
int HandOutCertCopy(const KTO_BIN& cert, size_t extra, unsigned char** out, int* outLen, int* errCode,
                    char* errMsg) {
  unsigned char* copy = Copy(cert, extra);
  if (!copy) {
    ReportOwn(ZRQV_ERR_NO_MEMORY, errCode, errMsg);
    return -1;
  }
  *out = copy;
  *outLen = static_cast<int>(cert.length);
  return 0;
}

int FromLdap(const char* server, const char* dn, const char* filter, const char* attribute, unsigned char** out,
             int* outLen, int* errCode, char* errMsg) {
  int kind = 0;
  std::string url;
  if (!StartCertFetch(server, dn, filter, attribute, out, outLen, kind, url, errCode, errMsg)) return -1;
  tarvok::OwnedBin result;
  if (int rc = KTO_LDAP_GetCert(result.get(), url.c_str(), dn, kind, 0)) {
    ReportToBoth(rc, KTO_LDAP_GetErrorReason(rc, 1), errCode, errMsg);
    return -1;
  }
  if (result.empty()) return 0;
  return HandOutCertCopy(*result.get(), 0, out, outLen, errCode, errMsg);
}

int FromLdapEx(const char* server, const char* dn, const char* filter, const char* attribute, unsigned char** out,
               int* outLen, int* errCode, char* errMsg) {
  int kind = 0;
  std::string url;
  if (!StartCertFetch(server, dn, filter, attribute, out, outLen, kind, url, errCode, errMsg)) return -1;
  ListOwner certs;
  int status = 0;
  if (int rc = KTO_LDAP_GetCertList_Ex(&certs.list, url.c_str(), dn, kind, &status)) {
    ReportToBoth(rc, KTO_LDAP_GetErrorReason(rc, 1), errCode, errMsg);
    return -1;
  }
  // The encryption certificate when there is one (the last such wins), else the first.
  const KTO_BIN* pick = nullptr;
  auto info = std::make_unique<KTO_CERT_INFO>();
  for (const KTO_BIN_LIST* n = certs.list; n; n = n->next) {
    if (!n->bin || KTO_ExtractCertInfo(0, nullptr, n->bin->data, static_cast<int>(n->bin->length), 1, info.get()))
      continue;
    if (strncasecmp(info->keyUsage, "keyencipherment", 14) == 0) pick = n->bin;
  }
  if (!pick && certs.list) pick = certs.list->bin;
  if (!pick || !pick->length) return -1;
  return HandOutCertCopy(*pick, 1, out, outLen, errCode, errMsg);
}

// The toolkit's kind of an object type, and the shift of its codes.
bool ObjectKind(int type, int& kind, int& shift) {
  switch (type) {
    case 3: kind = KTO_LDAP_CA_CERT, shift = 1700; return true;
    case 11: kind = KTO_LDAP_CRL, shift = 1600; return true;
    case 12: kind = KTO_LDAP_ARL, shift = 1500; return true;
    case 21: kind = KTO_LDAP_CTL, shift = 1400; return true;
    default: return false;
  }
}

template <class Call>
int GetObject(void* out, int type, const char* url, Call call) {
  if (!out || !url) return KTO_PVD_ERR_ARGUMENT;
  int kind = 0, shift = 0;
  if (!ObjectKind(type, kind, shift)) return -1;
  int rc = call(kind);
  return rc == 0 ? 0 : rc - shift;
}

}  // namespace
}  // namespace util::trust

using namespace util::trust;

UTIL_API int GetDataFromLdap(const char* server, const char* dn, char* filter, const char* attribute,
                             unsigned char** out, int* outLen, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return FromLdap(server, dn, filter, attribute, out, outLen, errCode, errMsg); });
}

UTIL_API int GetDataFromLdapEx(const char*, const char*, const char* server, const char* dn, char* filter,
                               const char* attribute, unsigned char** out, int* outLen, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return FromLdapEx(server, dn, filter, attribute, out, outLen, errCode, errMsg); });
}

UTIL_API int ZRQV_LDAP_GetObject(void* out, int objectType, const char* url, int) {
  return plat::Guarded(-1, [&] {
    return GetObject(out, objectType, url, [&](int kind) {
      return KTO_LDAP_GetObject(static_cast<KTO_BIN*>(out), url, nullptr, kind, nullptr);
    });
  });
}

UTIL_API int ZRQV_LDAP_GetObjectList(void* out, int objectType, const char* url, int) {
  return plat::Guarded(-1, [&] {
    return GetObject(out, objectType, url, [&](int kind) {
      return KTO_LDAP_GetObjectList(static_cast<KTO_BIN_LIST**>(out), url, nullptr, kind, nullptr);
    });
  });
}
