// The product's certificate storage as the classification and the trust-list
// import read and add to it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/guard.h>
#include <tarvok/pvd.h>

namespace {

int FromStorage(int type, const char* dn, KTO_BIN* out) {
  if (!dn || !out || (type != 1 && type != 2)) return -1;
  char* root = ZRQV_Get_CertStorage_Root();
  if (!root) return -1;
  oskel::StoreListing list;
  int rc = KTO_GetCertificateListFromStorage_NPKI_Ex(root, type, &list.subjects, &list.issuers, &list.policies,
                                                     &list.expiries, &list.serials, &list.count);
  int result = -1;
  for (int i = 0; rc == 0 && i < list.count && list.subjects; ++i) {
    if (!list.subjects[i] || std::strcmp(list.subjects[i], dn) != 0) continue;
    const char* serial = list.serials && list.serials[i] ? list.serials[i] : "";
    result = KTO_GetCertificateFromStorageEx(root, type, list.subjects[i], serial, out) == 0 ? 0 : -1;
    break;
  }
  ZRQV_Free(root);
  return result;
}

}  // namespace

UTIL_API int ZRQV_GetCertificateFromStorage(int storeType, const char* dn, KTO_BIN* out) {
  return plat::Guarded(-1, [&] { return FromStorage(storeType, dn, out); });
}

// Adds an object through the toolkit's store provider: the descriptor holds
// copies of both roots, as the provider's contract asks (C runtime allocator).
UTIL_API int ZRQV_Store_AddObject(const char* storageRoot, const char* npkiRoot, int objectType, const char* name,
                                  const KTO_BIN* object, const char* serial) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] {
    if (!storageRoot || !name || !object) return KTO_PVD_ERR_ARGUMENT;
    struct Roots {
      char* store;
      char* npki;
      ~Roots() {
        std::free(store);
        std::free(npki);
      }
    } roots{strdup(storageRoot), npkiRoot ? strdup(npkiRoot) : nullptr};
    if (!roots.store || (npkiRoot && !roots.npki)) return KTO_PVD_ERR_MEMORY;
    KTO_PVD_STORE_CTX ctx{nullptr, nullptr, roots.store, roots.npki, nullptr};
    return KTO_PVD_CertStore_AddObject(&ctx, objectType, name, object, serial);
  });
}
