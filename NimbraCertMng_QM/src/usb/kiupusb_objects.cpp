/*
 * Reads the token's objects through the bound PKCS#11 module and sorts them into certificates and
 * keys. ReadAll collects handles with FindAll, then fetches each object's attributes with
 * ReadObject; Classify works on that result alone, without the token. The session must already be
 * open, and lengths and counts from the module are checked before use.
 */
#include "usb/kiupusb_objects.h"

#include <strings.h>

#include <cstring>

#include "binding/binding.h"
#include "usb/kiupusb.h"
#include "usb/kiupusb_module.h"

namespace certmng::kiup {
namespace {

// A module's answer is outside input: lengths beyond this are refused.
constexpr CK_ULONG kMaxAttribute = 64 * 1024;

// C_GetAttributeValue still fills in the other attributes when it returns one of these three
// errors, so they count as a partial answer, not a failure.
bool Answered(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
         rv == CKR_BUFFER_TOO_SMALL;
}

bool LabelStarts(const std::string& label, const char* prefix) {
  size_t n = std::strlen(prefix);
  return label.size() >= n && strncasecmp(label.data(), prefix, n) == 0;
}

}  // namespace

int FindAll(CK_SESSION_HANDLE s, std::vector<CK_OBJECT_HANDLE>& out, int* code, char* text) {
  out.clear();
  CK_RV rv = p11mod::FindObjectsInit(s, nullptr, 0);
  if (rv != CKR_OK) {
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  CK_OBJECT_HANDLE handles[kMaxObjects] = {};
  CK_ULONG found = 0;
  rv = p11mod::FindObjects(s, handles, kMaxObjects, &found);
  // Ends the search before rv is examined, so that a failed FindObjects does not leave it active
  // and block the next FindObjectsInit.
  p11mod::FindObjectsFinal(s);
  if (rv != CKR_OK) {
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  if (found > kMaxObjects) found = kMaxObjects;
  out.assign(handles, handles + found);
  return 0;
}

int ReadObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, TokenObject& out, int* code, char* text) {
  out = TokenObject{};
  out.handle = h;
  CK_ATTRIBUTE t[4] = {{CKA_CLASS, nullptr, 0}, {CKA_TOKEN, nullptr, 0}, {CKA_LABEL, nullptr, 0},
                       {CKA_VALUE, nullptr, 0}};
  // First round: with null value pointers the module reports only the lengths.
  CK_RV rv = p11mod::GetAttributeValue(s, h, t, 4);
  if (!Answered(rv)) {
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  plat::SecureBytes buf[4];
  for (int i = 0; i < 4; ++i) {
    // The unavailable marker is the largest CK_ULONG; turned into 0 it stays clear of the limit
    // below, and the attribute ends up absent. A length of 65536 passes, 65537 is refused.
    CK_ULONG n = t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : t[i].ulValueLen;
    if (n > kMaxAttribute) {
      qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_MEMORY, nullptr, code, text);
      return -1;
    }
    buf[i].assign(n, 0);
    t[i].pValue = n ? buf[i].data() : nullptr;
    t[i].ulValueLen = n;
  }
  rv = p11mod::GetAttributeValue(s, h, t, 4);
  if (!Answered(rv)) {
    KIUPUSB_SetPKCS11Error(rv, 0, code, text);
    return -1;
  }
  // A length the module now gives that does not fit what it asked for leaves the attribute absent.
  for (int i = 0; i < 4; ++i)
    if (!t[i].pValue || t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || t[i].ulValueLen > buf[i].size())
      buf[i].clear();
    else
      buf[i].resize(t[i].ulValueLen);
  // The class is taken only at its exact size; otherwise hasClass stays false and Classify passes
  // the object over.
  if (buf[0].size() == sizeof(CK_OBJECT_CLASS)) {
    std::memcpy(&out.cls, buf[0].data(), sizeof out.cls);
    out.hasClass = true;
  }
  out.label.assign(buf[2].begin(), buf[2].end());
  out.value = std::move(buf[3]);
  return 0;
}

int ReadAll(CK_SESSION_HANDLE s, std::vector<TokenObject>& out, int* code, char* text) {
  out.clear();
  std::vector<CK_OBJECT_HANDLE> handles;
  if (FindAll(s, handles, code, text)) return -1;
  for (CK_OBJECT_HANDLE h : handles) {
    TokenObject o;
    // The first unreadable object ends the whole read; objects read before it remain in out.
    if (ReadObject(s, h, o, code, text)) return -1;
    out.push_back(std::move(o));
  }
  return 0;
}

Roles Classify(const std::vector<TokenObject>& objects) {
  Roles r;
  for (const TokenObject& o : objects) {
    if (o.value.empty() || !o.hasClass) continue;
    // The label only separates the km roles, ignoring case: a certificate labelled
    // "YESSIGNKMCERT1" becomes kmCert, any other signCert. Keys are expected as data objects, so
    // other classes are ignored.
    if (o.cls == CKO_CERTIFICATE)
      (LabelStarts(o.label, "yessignKmCert") ? r.kmCert : r.signCert) = o.value;
    else if (o.cls == CKO_DATA)
      (LabelStarts(o.label, "yessignKmPri") ? r.kmKey : r.signKey) = o.value;
  }
  return r;
}

}  // namespace certmng::kiup
