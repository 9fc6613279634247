// Certification path validation: the validator's input, options, roots,
// directory servers and callbacks.
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/ldap.h>
#include <tarvok/pvd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pvd/roots.h"

namespace oskel::pvd {
namespace {

constexpr size_t kServerBuffer = 256, kStoreRootText = 2048;

// Frees its list on every way out of Verify, including the early error returns taken after the
// lists were filled.
struct ListOwner {
  KTO_PVD_OBJECT_LIST* list = nullptr;
  ~ListOwner() { KTO_PVD_ObjectList_Free(list); }
};

// The validator's directory codes in this library's range, by object kind.
int DirectoryCode(int kind, int code) {
  // The offsets keep the kinds apart: a code of -5 becomes -1705 for a CA certificate and -1605
  // for a CRL. Another kind leaves the code as it came.
  switch (kind) {
    case KTO_LDAP_CA_CERT: return code - 1700;
    case KTO_LDAP_CRL: return code - 1600;
    case KTO_LDAP_ARL: return code - 1500;
    case KTO_LDAP_CTL: return code - 1400;
    default: return code;
  }
}

// The common body of the exported verify calls. The input and the options only borrow pointers to
// the strings and lists held in locals here, so those locals must live until
// KTO_PVD_VerifyCertPath has returned.
int Verify(const KTO_Certificate* cert, const char* policy, const char* storeRoot, const char* npkiRoot,
           const char* serverText, const char* firstServerUrl, int firstServerNumber, int flags,
           const KTO_VERIFY_OBJECTS* objects, const KTO_BIN_LIST* lists, KTO_PVD_RESULT* result) {
  if (!cert) return KTO_PVD_ERR_ENCODE;
  // Issuers are found by issuer and serial only when the AKI names both.
  const KTO_Extension* ext = KTO_GetExtension(cert, KTO_ASN_GetOID(KTO_OID_AUTHORITY_KEY_IDENTIFIER));
  // Stays 0 when the certificate has no such extension, which turns name matching on below.
  unsigned akiFlags = 0;
  if (ext) {
    void* pdu = nullptr;
    if (KTO_ASN_DecodePDU(&pdu, &ext->extnValue, KTO_PDU_AUTHORITY_KEY_IDENTIFIER) != 0)
      return KTO_PVD_ERR_EXTENSION;
    // The flags are copied out before the decoded structure is freed; nothing else of it is kept.
    akiFlags = static_cast<KTO_AuthorityKeyIdentifier*>(pdu)->flags;
    KTO_ASN_FreePDU(pdu, KTO_PDU_AUTHORITY_KEY_IDENTIFIER);
  }
  // One missing bit is enough: an identifier with an issuer but no serial still sets the name
  // match option.
  if (!(akiFlags & KTO_AKI_ISSUER) || !(akiFlags & KTO_AKI_SERIAL)) flags |= KTO_PVD_OPT_NAME_MATCH;

  KTO_PVD_INPUT in{};
  if (KTO_ASN_EncodePDU(&in.certificate, cert, KTO_PDU_CERTIFICATE) != 0) {
    // The OwnedBin below has not taken the bytes over yet, so a failed encoding has to be reset by
    // hand.
    KTO_BIN_Reset(&in.certificate);
    return KTO_PVD_ERR_ENCODE;
  }
  tarvok::OwnedBin der;
  *der.get() = in.certificate;  // released with the call

  // Null or empty members of objects add no node, so a list can stay null.
  ListOwner first, cas, revocations;
  if (objects) {
    KTO_GetObjList(&first.list, objects->object);
    KTO_GetObjList(&cas.list, objects->caCert);
    KTO_GetObjList(&revocations.list, objects->object2);
    // Added after object2 because KTO_GetObjList puts each node in front; the CRL therefore comes
    // first.
    KTO_GetObjList(&revocations.list, objects->crl);
    in.word1 = objects->word1;
    in.word2 = objects->word2;
  }
  // Each put in front: the list's last first, so the objects' CRL still leads.
  std::vector<const KTO_BIN*> more;
  for (const KTO_BIN_LIST* n = lists; n; n = n->next) more.push_back(n->bin);
  // tail ends as the address of the last null next pointer, or of the list head when the list is
  // empty, so the extra entries go behind what is already there.
  KTO_PVD_OBJECT_LIST** tail = &revocations.list;
  while (*tail) tail = &(*tail)->next;
  // tail does not move, so each insertion lands in front of the previous one. With lists a, b the
  // order of insertion is b, a and the result reads crl, object2, a, b, which is the caller's
  // order.
  for (auto it = more.rbegin(); it != more.rend(); ++it) KTO_GetObjList(tail, *it);
  in.objects = first.list;
  in.caCerts = cas.list;
  in.revocations = revocations.list;
  in.policy = policy;

  KTO_PVD_OPTIONS opt{};
  opt.flags = flags;
  std::string rootText = storeRoot ? storeRoot : "";
  if (CheckVista(0) == 1) {
    auto local = LocalLowStore();
    if (!local) return KTO_PVD_ERR_ARGUMENT;
    rootText += "|" + *local;
    // A joined text of 2,048 characters or more fails the call instead of being passed on cut
    // short.
    if (rootText.size() >= kStoreRootText) return KTO_PVD_ERR_ARGUMENT;
  }
  // Taken only after the append, since growing the string may move its buffer.
  opt.storeRoot = rootText.c_str();
  opt.npkiRoot = npkiRoot;

  // Declared out here because opt keeps pointers to their text; the char arrays in the block below
  // are gone before the validator runs.
  std::string url1 = "ldap://", url2 = "ldap://", extra;
  int n = 0;
  // The caller's own server takes slot 0 and is the only one given a number. With the one or two
  // from serverText, at most three slots are filled.
  if (firstServerUrl) {
    if (KTO_LDAP_CheckServer(firstServerUrl) != 0) return KTO_PVD_ERR_ARGUMENT;
    opt.servers[n].url = firstServerUrl;
    opt.servers[n++].number = firstServerNumber;
  }
  if (serverText) {
    // The URL buffers must enter holding the scheme, because the parser appends the host text to
    // what it finds in them.
    char b1[kServerBuffer] = "ldap://", b2[kServerBuffer] = "ldap://", be[kServerBuffer] = "";
    int count = parse_ldap_info(serverText, b1, b2, be);
    if (count < 0) return KTO_PVD_ERR_ARGUMENT;
    url1 = b1;
    url2 = b2;
    extra = be;
    opt.servers[n].url = url1.c_str();
    // The extra text comes only with the ";" form; otherwise the pointer is null rather than
    // pointing to an empty string.
    opt.servers[n++].extra = extra.empty() ? nullptr : extra.c_str();
    if (count == 2) opt.servers[n++].url = url2.c_str();
  }
  opt.serverCount = n;

  // With NO_LOOKUP set no callback is installed. With only NO_STORE set the directory callback
  // stays and the five store callbacks are left null.
  if (!(flags & KTO_PVD_OPT_NO_LOOKUP)) {
    opt.ldapGetObject = CB_LDAP_GetObject;
    if (!(flags & KTO_PVD_OPT_NO_STORE)) {
      opt.storeStart = CB_Store_Start;
      opt.storeGetObject = CB_Store_GetObject;
      opt.storeGetTrustObject = CB_Store_GetTrustObject;
      opt.storeAddObject = CB_Store_AddObject;
      opt.storeEnd = CB_Store_End;
    }
  }

  // Takes the result when the caller passed none. The reset below touches only this one, so a
  // caller's own result keeps its contents, and releasing them is the caller's task.
  KTO_PVD_RESULT local{};
  int rc = KTO_PVD_VerifyCertPath(&in, &opt, result ? result : &local);
  KTO_PVD_CertPathResult_Reset(&local);
  return rc;
}

// The server text is split into the caller's buffers (which enter holding
// "ldap://") only when every URL it gives names a host and a port and nothing
// else, so that no server text picks the search base or adds URL parts.
int ParseServers(const char* text, char* url1, char* url2, char* extra) {
  if (!text || !url1 || !url2 || !extra) return -1;
  std::string_view s(text);
  std::string first = url1, second = url2, more;
  int count = 1;
  size_t semi = s.find(';'), comma = s.find(',');
  if (semi != std::string_view::npos) {
    first.append(s.substr(0, semi));
    more = s.substr(semi + 1);
  } else if (comma != std::string_view::npos) {
    first.append(s.substr(0, comma));
    second.append(s.substr(comma + 1));
    count = 2;
  } else {
    first = s;  // no separator: the text itself is the URL
  }
  // A length below 256 leaves room for the closing zero, so the caller's three buffers must each
  // hold 256 bytes.
  if (first.size() >= kServerBuffer || second.size() >= kServerBuffer || more.size() >= kServerBuffer) return -1;
  // The second URL is checked only when the text gave one; otherwise it still holds just what the
  // caller put in.
  if (KTO_LDAP_CheckServer(first.c_str()) != 0 || (count == 2 && KTO_LDAP_CheckServer(second.c_str()) != 0)) return -1;
  // Nothing is written before the checks above have passed, so a result of -1 leaves the caller's
  // buffers as they were. url2 and extra are written only in the form that fills them.
  std::memcpy(url1, first.c_str(), first.size() + 1);
  if (count == 2) std::memcpy(url2, second.c_str(), second.size() + 1);
  if (semi != std::string_view::npos) std::memcpy(extra, more.c_str(), more.size() + 1);
  return count;
}

// Maps the validator's object type to the directory's kind, fetches into ctx->object, and moves a
// failure into the range for that kind. A type outside the four returns -1 without a request.
int LdapGet(KTO_PVD_LDAP_CTX* ctx, int type, const char* location) {
  if (!ctx || !location) return KTO_PVD_ERR_ARGUMENT;
  int kind;
  switch (type) {
    case KTO_PVD_OBJ_CA_CERT: kind = KTO_LDAP_CA_CERT; break;
    case KTO_PVD_OBJ_CRL: kind = KTO_LDAP_CRL; break;
    case KTO_PVD_OBJ_ARL: kind = KTO_LDAP_ARL; break;
    case KTO_PVD_OBJ_CTL: kind = KTO_LDAP_CTL; break;
    default: return -1;
  }
  KTO_LDAP_OPTION opt{DirectoryTimeoutSeconds(), 0};
  int rc = KTO_LDAP_GetObject(&ctx->object, location, nullptr, kind, &opt);
  return rc == 0 ? 0 : DirectoryCode(kind, rc);
}

// Fills only the roots that are still null, so roots already in the context win over the defaults.
// The defaults are worked out first either way, and failing to get them fails the start.
int StoreStart(KTO_PVD_STORE_CTX* ctx) {
  if (!ctx) return KTO_PVD_ERR_ARGUMENT;
  auto roots = DefaultRoots();
  if (!roots) return KTO_PVD_ERR_ARGUMENT;
  // Copied with strdup because StoreEnd releases the roots with free. If the second copy fails,
  // the first stays in the context until StoreEnd runs.
  if (!ctx->storeRoot && !(ctx->storeRoot = strdup(roots->store.c_str()))) return KTO_PVD_ERR_MEMORY;
  if (!ctx->npkiRoot && !(ctx->npkiRoot = strdup(roots->npki.c_str()))) return KTO_PVD_ERR_MEMORY;
  return 0;
}

// Frees both roots and clears the whole context, so a second call finds null pointers, which free
// ignores.
int StoreEnd(KTO_PVD_STORE_CTX* ctx) {
  if (!ctx) return KTO_PVD_ERR_ARGUMENT;
  std::free(ctx->storeRoot);
  std::free(ctx->npkiRoot);
  *ctx = KTO_PVD_STORE_CTX{};
  return 0;
}

}  // namespace
}  // namespace oskel::pvd

using namespace oskel::pvd;

OSKEL_API int KTO_VerifyCertPathEx(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                   const char* npkiRoot, const char* serverText, const char* firstServerUrl,
                                   int firstServerNumber, int flags, const KTO_VERIFY_OBJECTS* objects,
                                   KTO_PVD_RESULT* result) {
  OSKEL_TRACE(2, "[KTO_VerifyCertPathEx] Start");
  int rc = plat::Guarded(KTO_PVD_ERR_MEMORY, [&] {
    return Verify(cert, policy, storeRoot, npkiRoot, serverText, firstServerUrl, firstServerNumber, flags, objects,
                  nullptr, result);
  });
  if (rc != 0) OSKEL_TRACE(0, "[KTO_VerifyCertPathEx] failed: %d", rc);
  return rc;
}

// Takes extra revocation objects in lists and names no directory servers, so the server count is
// 0; the callbacks are still chosen by flags.
OSKEL_API int KTO_VerifyCertPathWithLists(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                          const char* npkiRoot, int flags, const KTO_VERIFY_OBJECTS* objects,
                                          const KTO_BIN_LIST* lists, KTO_PVD_RESULT* result) {
  OSKEL_TRACE(2, "[KTO_VerifyCertPathWithLists] Start");
  int rc = plat::Guarded(KTO_PVD_ERR_MEMORY, [&] {
    return Verify(cert, policy, storeRoot, npkiRoot, nullptr, nullptr, 0, flags, objects, lists, result);
  });
  if (rc != 0) OSKEL_TRACE(0, "[KTO_VerifyCertPathWithLists] failed: %d", rc);
  return rc;
}

// The same validation with no objects from the caller: the three lists stay null.
OSKEL_API int KTO_VerifyCertPath(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                 const char* npkiRoot, const char* serverText, const char* firstServerUrl,
                                 int firstServerNumber, int flags, KTO_PVD_RESULT* result) {
  return KTO_VerifyCertPathEx(cert, policy, storeRoot, npkiRoot, serverText, firstServerUrl, firstServerNumber, flags,
                              nullptr, result);
}

OSKEL_API int parse_ldap_info(const char* text, char* url1, char* url2, char* extra) {
  return plat::Guarded(-1, [&] { return ParseServers(text, url1, url2, extra); });
}

// Puts a copy of object at the head of the list. The result is 0 whether or not a node was added,
// so a caller that needs to know has to look at *list.
OSKEL_API int KTO_GetObjList(KTO_PVD_OBJECT_LIST** list, const KTO_BIN* object) {
  return plat::Guarded(0, [&] {
    if (!list || !object || !object->data || !object->length) return 0;
    KTO_PVD_OBJECT_LIST* node = KTO_PVD_ObjectList_New();
    if (!node) return 0;
    // The copy is made before the node is linked, so a failed copy leaves the caller's list
    // unchanged.
    if (KTO_BIN_Copy(node->object, object) != 0) {
      KTO_PVD_ObjectList_Free(node);
      return 0;
    }
    node->next = *list;
    *list = node;
    return 0;
  });
}

OSKEL_API int CB_LDAP_GetObject(KTO_PVD_LDAP_CTX* ctx, int objectType, const char* location) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] { return LdapGet(ctx, objectType, location); });
}
OSKEL_API int CB_Store_Start(KTO_PVD_STORE_CTX* ctx) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] { return StoreStart(ctx); });
}
OSKEL_API int CB_Store_End(KTO_PVD_STORE_CTX* ctx) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] { return StoreEnd(ctx); });
}
OSKEL_API int CB_Store_GetObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                 const char* keyId) {
  // keyId is not checked here and goes on as given, null included.
  if (!ctx || !name || !out) return KTO_PVD_ERR_ARGUMENT;
  return KTO_PVD_CertStore_GetObject(ctx, name, objectType, out, keyId);
}
OSKEL_API int CB_Store_GetTrustObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                      const char* keyId, int index) {
  return KTO_PVD_CertStore_GetTrustObject(ctx, name, objectType, out, keyId, index);
}
OSKEL_API int CB_Store_AddObject(KTO_PVD_STORE_CTX* ctx, int objectType, const char* name, const KTO_BIN* object,
                                 const char* serial) {
  if (!ctx || !name || !object) return KTO_PVD_ERR_ARGUMENT;
  return KTO_PVD_CertStore_AddObject(ctx, objectType, name, object, serial);
}
