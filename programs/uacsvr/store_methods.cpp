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

struct CertFree {
  void operator()(KTO_Certificate* c) const { KTO_ASN_FreePDU(c, KTO_PDU_CERTIFICATE); }
};

// True when every path is one the broker may act on.
bool AllConfined(const std::vector<std::string>& paths) {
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
  if (int rc = KTO_ASN_DecodePDU(&pdu, bin.get(), KTO_PDU_CERTIFICATE)) return rc;
  std::unique_ptr<KTO_Certificate, CertFree> cert(static_cast<KTO_Certificate*>(pdu));
  // The folder is the certificate's own subject, never a name the caller picks.
  auto subject = layout::SubjectDn(*cert);
  if (!subject) return KTO_STORE_ERR_DN;
  if (*subject != dn) return -1;
  std::string_view typeDir = layout::TypeDirectory(int(type));
  if (typeDir.empty()) return KTO_STORE_ERR_TYPE;
  auto hash = layout::DnHash(*subject);
  if (!hash) return KTO_STORE_ERR_HASH;
  std::string file(layout::CertFileName(int(type)));
  if (serial && (type == 1 || type == 2)) {
    auto own = layout::SerialText(*cert);
    if (!own || *own != *serial) return -1;
    file = "cert_" + *own + ".der";
  }
  auto typeFolder = layout::Join({*confinedBase, typeDir});
  auto dnFolder = typeFolder ? layout::Join({*typeFolder, *hash}) : std::nullopt;
  auto path = dnFolder ? layout::Join({*dnFolder, file}) : std::nullopt;
  if (!path) return KTO_STORE_ERR_MEMORY;
  if (!AllConfined({*typeFolder, *dnFolder, *path})) return -1;
  return serial ? KTO_PutCertificateToStorageEx(confinedBase->c_str(), int(type), cert.get())
                : KTO_PutCertificateToStorage(confinedBase->c_str(), int(type), cert.get());
}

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

}  // namespace

long StorePutCertificate(const std::string& base, const std::string& dn, long type, std::span<const uint8_t> der,
                         const std::string* serial) {
  return plat::Guarded(-1L, [&] { return Put(base, dn, type, der, serial); });
}

long StoreDeleteCertificateEx(const std::string& base, long type, const std::string& dn, const std::string& serial) {
  return plat::Guarded(-1L, [&] { return DeleteEx(base, type, dn, serial); });
}

}  // namespace uac
