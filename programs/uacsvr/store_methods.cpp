/*
 * Guards the PKI library's store operations: each path an operation may touch is worked out and
 * confined before the library is called. Each public function passes its arguments to a worker of
 * the same purpose through plat::Guarded, whose fallback is the same -1 a refused path answers.
 * The workers confine the base, derive the type folder, name-hash folder and file names with the
 * layout helpers, and confine those too. The library is then given the confined base, not the
 * finished path, so the names derived here must agree with the ones it builds itself.
 */
#include "store_methods.h"

#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <plat/guard.h>

#include <memory>
#include <optional>
#include <vector>

#include "paths.h"
#include "store_layout.h"

namespace uac {
namespace {

namespace layout = tarvok::store;

// Frees the decoded certificate on every way out of Put, the refusals after decoding included.
struct CertFree {
  void operator()(KTO_Certificate* c) const { KTO_ASN_FreePDU(c, KTO_PDU_CERTIFICATE); }
};

// True when every path is one the broker may act on.
bool AllConfined(const std::vector<std::string>& paths) {
  // Stops at the first refusal. Only the verdict counts here: the confined texts are dropped, as
  // callers build these paths on a base already confined.
  for (const auto& p : paths)
    if (!ConfinePath(p)) return false;
  return true;
}

long Put(const std::string& base, const std::string& dn, long type, std::span<const uint8_t> der,
         const std::string* serial) {
  auto confinedBase = ConfinePath(base);
  if (!confinedBase) return -1;
  tarvok::OwnedBin bin(der);
  void* pdu = nullptr;
  // A decode failure goes back with the library's own code, while a refusal answers -1.
  if (int rc = KTO_ASN_DecodePDU(&pdu, bin.get(), KTO_PDU_CERTIFICATE)) return rc;
  std::unique_ptr<KTO_Certificate, CertFree> cert(static_cast<KTO_Certificate*>(pdu));
  // The folder is the certificate's own subject, never a name the caller picks.
  auto subject = layout::SubjectDn(*cert);
  if (!subject) return KTO_STORE_ERR_DN;
  // The match is exact text, so the same name spelled with other spacing or case is refused.
  if (*subject != dn) return -1;
  std::string_view typeDir = layout::TypeDirectory(int(type));
  if (typeDir.empty()) return KTO_STORE_ERR_TYPE;
  auto hash = layout::DnHash(*subject);
  if (!hash) return KTO_STORE_ERR_HASH;
  std::string file(layout::CertFileName(int(type)));
  // For types 1 and 2 a given serial must equal the certificate's own, which then names the file
  // to check: serial text 05 gives cert_05.der.
  if (serial && (type == 1 || type == 2)) {
    auto own = layout::SerialText(*cert);
    if (!own || *own != *serial) return -1;
    file = "cert_" + *own + ".der";
  }
  // An empty result at one level carries through to path, so the single check below covers all
  // three joins.
  auto typeFolder = layout::Join({*confinedBase, typeDir});
  auto dnFolder = typeFolder ? layout::Join({*typeFolder, *hash}) : std::nullopt;
  auto path = dnFolder ? layout::Join({*dnFolder, file}) : std::nullopt;
  if (!path) return KTO_STORE_ERR_MEMORY;
  if (!AllConfined({*typeFolder, *dnFolder, *path})) return -1;
  // The choice rests on the pointer, not the text: an empty but non-null serial still takes the Ex
  // call.
  return serial ? KTO_PutCertificateToStorageEx(confinedBase->c_str(), int(type), cert.get())
                : KTO_PutCertificateToStorage(confinedBase->c_str(), int(type), cert.get());
}

// There is no certificate to read here, so the folder comes from the hash of the caller's dn, and
// the serial must pass SafeName before it becomes part of a file name.
long DeleteEx(const std::string& base, long type, const std::string& dn, const std::string& serial) {
  auto confinedBase = ConfinePath(base);
  if (!confinedBase) return -1;
  std::string_view typeDir = layout::TypeDirectory(int(type));
  if (typeDir.empty()) return KTO_STORE_ERR_TYPE;
  if (!layout::SafeName(serial)) return -1;
  auto hash = layout::DnHash(dn);
  if (!hash) return KTO_STORE_ERR_HASH;
  auto dnFolder = layout::Join({*confinedBase, typeDir, *hash}, SIZE_MAX);
  if (!AllConfined({*dnFolder, *dnFolder + "\\cert.der", *dnFolder + "\\cert_" + serial + ".der"})) return -1;
  return KTO_DeleteCertificateFromStorageEx(confinedBase->c_str(), int(type), dn.c_str(), serial.c_str());
}

long AddObject(const std::string& base, const std::string* npki, long type, const std::string& name,
               std::span<const uint8_t> der, const std::string* serial) {
  // The provider writes under the first of its '|'-joined roots only; the
  // others are read, so every one must still be a place the broker may act on.
  std::string first = base.substr(0, base.find('|'));
  if (first.empty()) return KTO_PVD_ERR_ARGUMENT;
  // With "A|B" the passes see A, then B. The <= lets a trailing bar give one last empty root,
  // which is skipped like an empty one in the middle.
  for (size_t start = 0; start <= base.size();) {
    size_t bar = base.find('|', start);
    std::string root = base.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!root.empty() && !ConfinePath(root)) return -1;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (npki && !npki->empty() && !ConfinePath(*npki)) return -1;
  auto confinedBase = ConfinePath(first);
  if (!confinedBase) return -1;
  bool list = type == KTO_PVD_OBJ_CRL || type == KTO_PVD_OBJ_ARL;
  // Both revocation list types share the crl folder; an unknown type leaves typeDir empty and is
  // an argument error.
  std::string_view typeDir = type == KTO_PVD_OBJ_ROOT_CERT ? "root" : type == KTO_PVD_OBJ_CA_CERT ? "ca" : list ? "crl" : "";
  if (typeDir.empty()) return KTO_PVD_ERR_ARGUMENT;
  if (serial && !serial->empty() && !layout::SafeName(*serial)) return KTO_PVD_ERR_ARGUMENT;
  auto hash = layout::DnHash(name);
  if (!hash) return KTO_PVD_ERR_ARGUMENT;
  auto typeFolder = layout::Join({*confinedBase, typeDir});
  auto dnFolder = typeFolder ? layout::Join({*typeFolder, *hash}) : std::nullopt;
  if (!dnFolder) return KTO_PVD_ERR_ARGUMENT;
  std::vector<std::string> paths{*typeFolder, *dnFolder, *dnFolder + (list ? "\\cert.crl" : "\\cert.der")};
  if (!list && serial && !serial->empty()) paths.push_back(*dnFolder + "\\cert_" + *serial + ".der");
  if (!AllConfined(paths)) return -1;
  tarvok::OwnedBin bin(der);
  // The context takes writable pointers into these two strings, so they must outlive the call.
  // Only the confined first root is put in it, and a null npki stays null.
  std::string store = *confinedBase;
  std::string npkiText = npki ? *npki : std::string();
  KTO_PVD_STORE_CTX ctx{nullptr, nullptr, store.data(), npki ? npkiText.data() : nullptr, nullptr};
  return KTO_PVD_CertStore_AddObject(&ctx, int(type), name.c_str(), bin.get(),
                                     serial && !serial->empty() ? serial->c_str() : nullptr);
}

}  // namespace

long StoreAddObject(const std::string& base, const std::string* npki, long type, const std::string& name,
                    std::span<const uint8_t> der, const std::string* serial) {
  return plat::Guarded(-1L, [&] { return AddObject(base, npki, type, name, der, serial); });
}

long StorePutCertificate(const std::string& base, const std::string& dn, long type, std::span<const uint8_t> der,
                         const std::string* serial) {
  return plat::Guarded(-1L, [&] { return Put(base, dn, type, der, serial); });
}

long StoreDeleteCertificateEx(const std::string& base, long type, const std::string& dn, const std::string& serial) {
  return plat::Guarded(-1L, [&] { return DeleteEx(base, type, dn, serial); });
}

}  // namespace uac
