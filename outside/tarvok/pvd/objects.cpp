// Object lists, the result record and the validator's texts.
#include <tarvok/bin.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include <plat/guard.h>

// The zeroed allocation makes next null, so a fresh node is already a complete list of one.
// Callers link further nodes through next, as the validator does when it reports its path. Returns
// null when either allocation fails, with nothing left allocated.
KTO_API KTO_PVD_OBJECT_LIST* KTO_PVD_ObjectList_New(void) {
  return plat::Guarded<KTO_PVD_OBJECT_LIST*>(nullptr, [] {
    auto* node = static_cast<KTO_PVD_OBJECT_LIST*>(KTO_calloc(1, sizeof(KTO_PVD_OBJECT_LIST)));
    if (!node) return node;
    node->object = KTO_BIN_New();
    if (!node->object) {
      KTO_free(node);
      return static_cast<KTO_PVD_OBJECT_LIST*>(nullptr);
    }
    return node;
  });
}

// Frees every node from the given one onward together with its object. A null list is a no-op.
KTO_API void KTO_PVD_ObjectList_Free(KTO_PVD_OBJECT_LIST* list) {
  while (list) {
    // Read before the node is freed, since the link lives inside it.
    KTO_PVD_OBJECT_LIST* next = list->next;
    KTO_BIN_Free(list->object);
    KTO_free(list);
    list = next;
  }
}

// Makes a result record ready for reuse. The old path is freed before the fields are cleared, so
// path must be null or a valid list on entry: a record fresh from the stack has to be zeroed
// before its first use.
KTO_API void KTO_PVD_CertPathResult_Reset(KTO_PVD_RESULT* result) {
  if (!result) return;
  KTO_PVD_ObjectList_Free(result->path);
  *result = KTO_PVD_RESULT{};
}

// The second parameter is ignored. The texts are string literals, so callers must not free or
// change them.
KTO_API const char* KTO_PVD_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PVD_ERR_ARGUMENT: return "Invalid argument";
    case KTO_PVD_ERR_MEMORY: return "Memory allocation failed";
    case KTO_PVD_ERR_DECODE: return "The certificate cannot be decoded";
    case KTO_PVD_ERR_REVOKED: return "The certificate is revoked";
    case KTO_PVD_ERR_EXPIRED: return "The certificate has expired";
    case KTO_PVD_ERR_NOT_YET_VALID: return "The certificate is not valid yet";
    case KTO_PVD_ERR_NO_CRL: return "The CRL cannot be found";
    case KTO_PVD_ERR_CRL_NOT_YET: return "The CRL is not valid yet";
    case KTO_PVD_ERR_CRL_EXPIRED: return "The CRL has expired";
    case KTO_PVD_ERR_CA_REVOKED: return "A CA certificate of the path is revoked";
    // Used for the certificate being verified, the first of the path; a bad signature further up
    // has its own code below.
    case KTO_PVD_ERR_SIGNATURE: return "The certificate signature does not verify";
    case KTO_PVD_ERR_NOT_CA: return "An issuer certificate is not a CA certificate";
    case KTO_PVD_ERR_NO_ISSUER: return "The issuer certificate cannot be found";
    case KTO_PVD_ERR_CA_SIGNATURE: return "The signature of a CA certificate of the path does not verify";
    case KTO_PVD_ERR_CA_EXPIRED: return "A CA certificate of the path has expired";
    case KTO_PVD_ERR_CA_NOT_YET_VALID: return "A CA certificate of the path is not valid yet";
    // The path reached a self-signed certificate whose signature holds, but which is neither among
    // the caller's CA certificates nor in the store's root folders.
    case KTO_PVD_ERR_UNTRUSTED: return "The certification path does not end in a trusted root";
    case KTO_PVD_ERR_NAME_CONSTRAINTS: return "A certificate of the path is outside the name constraints of a CA";
    case KTO_PVD_ERR_PATH_LENGTH: return "The certification path is too long";
    // One code for several findings of the validator's constraint check, hence the long text. It
    // also covers an end certificate whose key usage signs certificates without the CA flag.
    case KTO_PVD_ERR_CRITICAL_EXTENSION:
      return "A certificate of the path has an unknown critical extension, or one that is malformed, repeated or at "
             "odds with its basic constraints";
    // Also returned for md2 and md5 signatures, which the table of algorithms knows but the path
    // builder refuses.
    case KTO_PVD_ERR_ALGORITHM: return "Unsupported signature algorithm";
    case KTO_PVD_ERR_CRL_SIGNATURE: return "The revocation list is invalid";
    case KTO_PVD_ERR_AKI: return "The issuer does not match the authority key identifier";
    // Here the directory was reached but gave no list; failing to reach it at all is
    // KTO_PVD_ERR_DIRECTORY. The ARL codes make the same distinction.
    case KTO_PVD_ERR_CRL_FETCH: return "The CRL cannot be fetched from the directory: revocation cannot be checked";
    case KTO_PVD_ERR_ARL_DIRECTORY: return "The directory holding the ARL cannot be reached: revocation cannot be checked";
    case KTO_PVD_ERR_ARL_NOT_YET: return "The ARL is not valid yet";
    case KTO_PVD_ERR_DIRECTORY: return "The directory holding the CRL cannot be reached: revocation cannot be checked";
    case KTO_PVD_ERR_CRL_EXTENSION:
      return "The revocation list has a critical extension that is not supported: revocation cannot be checked";
    case KTO_PVD_ERR_NO_ARL: return "The ARL cannot be found";
    case KTO_PVD_ERR_ARL_EXPIRED: return "The ARL has expired";
    case KTO_PVD_ERR_ARL_FETCH: return "The ARL cannot be fetched from the directory: revocation cannot be checked";
    default: return "Unknown error";
  }
}
