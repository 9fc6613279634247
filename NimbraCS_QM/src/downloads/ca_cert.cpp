// A CA's certificate that a page downloads: whether it is stored already, the
// root store's folder names, and the signed hex text the page feeds in,
// checked against the configured signer before the certificate is stored.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <oskel/store.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>
#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/hex.h>
#include <tarvok/io.h>
#include <tarvok/pkcs7.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/downloads.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "store_layout.h"

namespace qvcs::downloads {
namespace {

constexpr int kCaTextDownloading = 10224, kCaTextTooLarge = 20297, kCaptionNotice = 1424;
constexpr int kCaBundleLimit = static_cast<int>(sizeof(QVSession::caBundle));

struct Decoded {
  void operator()(void* p) const { KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE); }
};
using OwnedCert = std::unique_ptr<KTO_Certificate, Decoded>;

OwnedCert Decode(const KTO_BIN* der) {
  void* pdu = nullptr;
  if (!der || KTO_ASN_DecodePDU(&pdu, der, KTO_PDU_CERTIFICATE) != 0) return OwnedCert();
  return OwnedCert(static_cast<KTO_Certificate*>(pdu));
}

std::optional<std::string> CnOf(const std::string& name) {
  UtilText cn(ZRQV_GetRDNField(name.c_str(), "cn", 1));
  if (!cn) return std::nullopt;
  return std::string(cn.get());
}

// The page's store type as the store's kind.
int StoreKind(int storeType) { return storeType >= 1 && storeType <= 4 ? storeType + 1 : 1; }

// True when the stored DN is the certificate the page asks for: the DN itself
// (letter case aside) when the name has a cn, else a DN whose cn is the name.
bool Matches(const char* stored, const std::string& name, bool nameIsDn) {
  if (!stored) return false;
  if (nameIsDn) return strcasecmp(stored, name.c_str()) == 0;
  const std::optional<std::string> cn = CnOf(stored);
  return cn && strcasecmp(cn->c_str(), name.c_str()) == 0;
}

bool ValidNow(const KTO_BIN* cert) { return ZRQV_CheckCertValidityTime(cert, 0) == 0; }

// 1 when the first stored match is found both ways and valid, else 0.
int StoredAndValid(const char* root, int kind, const std::string& name, const std::string& serial) {
  oskel::StoreListing list;
  if (KTO_GetCertificateListFromStorage_NPKI_Ex(root, kind, &list.subjects, &list.issuers, &list.policies,
                                                &list.expiries, &list.serials, &list.count) != 0)
    return 0;
  const bool nameIsDn = CnOf(name).has_value();
  for (int i = 0; i < list.count && list.subjects; ++i) {
    if (!Matches(list.subjects[i], name, nameIsDn)) continue;
    const std::string storedSerial = list.serials && list.serials[i] ? list.serials[i] : "";
    tarvok::OwnedBin bySerial, byName;
    const bool found =
        KTO_GetCertificateFromStorageEx(root, kind, list.subjects[i], serial.empty() ? storedSerial.c_str() : serial.c_str(),
                                        bySerial.get()) == 0 &&
        KTO_GetCertificateFromStorage(root, kind, list.subjects[i], byName.get()) == 0;
    return found && ValidNow(bySerial.get()) && ValidNow(byName.get()) ? 1 : 0;
  }
  return 0;
}

bool Sha1(const KTO_BIN* in, tarvok::OwnedBin& out) { return KTO_CSP_Hash(out.get(), in, KTO_DIGEST_SHA1) == 0; }

std::string BundleText(const QVSession* s) {
  const size_t n = static_cast<size_t>(std::clamp(s->nCACertSize, 0, kCaBundleLimit));
  return std::string(reinterpret_cast<const char*>(s->caBundle), n);
}

// The outcome of a finished download: the message to post.
UINT StoreDownloaded(QVSession* s) {
  // The signed data, its signer checked against the certificate it carries.
  const std::string hex = BundleText(s);
  tarvok::OwnedBin message;
  if (hex.empty() || KTO_HexToBin(message.get(), hex.c_str(), static_cast<int>(hex.size())) != 0)
    return kMsgNotVerified;
  KTO_CMS_SIGNED_DATA sd{};
  struct SignedDataReset {
    KTO_CMS_SIGNED_DATA* sd;
    ~SignedDataReset() { KTO_CMS_SignedData_Reset(sd); }
  } resetLater{&sd};
  tarvok::OwnedBin signer;
  if (KTO_CMS_DecodeSigned(&sd, message.get()) != 0 || !sd.signerInfos || !sd.contentPresent ||
      KTO_PKCS7_Certs_GetCert(signer.get(), sd.certificates, sd.signerInfos->bin) != 0 ||
      KTO_PKCS7_SignerInfo_Verify(sd.signerInfos->bin, signer.get(), &sd.content) != 0)
    return kMsgNotVerified;
  const std::string pem(reinterpret_cast<const char*>(sd.content.data), sd.content.length);

  // The signer must be the configured one, stored as a root or CA certificate
  // with the same key.
  if (const UINT held = HeldSigner(signer.get()->data, static_cast<int>(signer.get()->length)); held != 0) return held;
  const OwnedCert signerCert = Decode(signer.get());
  tarvok::OwnedBin reencoded;
  if (!signerCert || KTO_ASN_EncodePDU(reencoded.get(), signerCert.get(), KTO_PDU_CERTIFICATE) != 0 ||
      !ValidNow(reencoded.get()))
    return kMsgNotVerified;
  const UtilText root(ZRQV_Get_CertStorage_Root());
  if (!root) return kMsgNotSigner;

  // The content: the asked CA's certificate in PEM.
  auto caInfo = std::make_unique<KTO_CERT_INFO>();
  if (ZRQV_ExtractCertInfo(pem.c_str(), caInfo.get()) != 0) return kMsgOtherCa;
  if (const std::optional<std::string> cn = CnOf(caInfo->subjectDN); cn && *cn != plat::FieldText(s->szCAName))
    return kMsgOtherCa;
  KTO_BIN pemBin{static_cast<uint32_t>(pem.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data()))};
  tarvok::OwnedBin caDer;
  if (KTO_PemToBin(&pemBin, caDer.get()) != 0) return kMsgOtherCa;
  const OwnedCert caCert = Decode(caDer.get());
  if (!caCert) return kMsgOtherCa;

  const bool bridged = CheckVista(1) == 1;
  qvuac::BridgeSession broker;
  if (bridged && !broker.Ensure()) return kMsgOtherCa;
  const int kind = StoreKind(s->nStoreType);
  const int rc = KTO_PutCertificateToStorageEx(root.get(), kind, caCert.get());
  if (rc == 0) KTO_PutCertificateToStorage(root.get(), kind, caCert.get());
  return rc == 0 ? kMsgDone : kMsgNotStored;
}

}  // namespace

UINT HeldSigner(const unsigned char* cert, int length) {
  if (!cert || length <= 0) return kMsgNotSigner;
  tarvok::OwnedBin signer;
  const KTO_BIN given{static_cast<uint32_t>(length), const_cast<unsigned char*>(cert)};
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_BIN_Copy(signer.get(), &given) != 0 ||
      KTO_ExtractCertInfo(0, nullptr, signer.get()->data, static_cast<int>(signer.get()->length), 1, info.get()) != 0)
    return kMsgNotSigner;
  const OwnedCert signerCert = Decode(signer.get());
  if (!signerCert) return kMsgNotSigner;
  const UtilText root(ZRQV_Get_CertStorage_Root());
  if (!root) return kMsgNotSigner;
  tarvok::OwnedBin stored;
  if (KTO_GetCertificateFromStorageEx(root.get(), 1, info->subjectDN, info->serial, stored.get()) != 0 &&
      KTO_GetCertificateFromStorageEx(root.get(), 2, info->subjectDN, info->serial, stored.get()) != 0)
    return kMsgNotSigner;
  if (!SignerIsExpected(signer.get()->data, static_cast<int>(signer.get()->length))) return kMsgNotSigner;
  const OwnedCert storedCert = Decode(stored.get());
  if (!storedCert) return kMsgNotSigner;
  tarvok::OwnedBin receivedKey, storedKey;
  if (!Sha1(&signerCert->subjectPublicKeyInfo, receivedKey) || !Sha1(&storedCert->subjectPublicKeyInfo, storedKey))
    return kMsgNotVerified;
  return KTO_BIN_Cmp(receivedKey.get(), storedKey.get()) == 0 ? 0 : kMsgNotSigner;
}

int CmpCACertDNHash() {
  const UtilText root(ZRQV_Get_CertStorage_Root());
  if (!root) return -1;
  const std::string folder = std::string(root.get()) + "\\root";
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::string_view name(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..") names.emplace_back(name);
  } while (FindNextFileA(find, &found));
  FindClose(find);

  for (const std::string& name : names) {
    const std::string from = folder + "\\" + name, fromCert = from + "\\cert.der";
    tarvok::OwnedBin der;
    if (KTO_File_ReadBinAtMost(der.get(), fromCert.c_str(), zrqv::kCertFileMax) != 0) continue;
    const OwnedCert cert = Decode(der.get());
    const std::optional<std::string> subject = cert ? tarvok::store::SubjectDn(*cert) : std::nullopt;
    const std::optional<std::string> hash = subject ? tarvok::store::DnHash(*subject) : std::nullopt;
    if (!hash || *hash == name) continue;
    // The certificate is written under its right name before the old copy
    // goes, so a failed write loses nothing. A rightly named folder that
    // holds a root already keeps it: the misnamed copy goes only when it is
    // the same certificate, never over another (an older root of the subject).
    const std::string to = folder + "\\" + *hash, toCert = to + "\\cert.der";
    if (GetFileAttributesA(toCert.c_str()) != INVALID_FILE_ATTRIBUTES) {
      tarvok::OwnedBin current;
      if (KTO_File_ReadBinAtMost(current.get(), toCert.c_str(), zrqv::kCertFileMax) != 0 ||
          KTO_BIN_Cmp(current.get(), der.get()) != 0)
        continue;
    } else {
      CreateDirectoryA(to.c_str(), nullptr);
      if (KTO_File_WriteBin(toCert.c_str(), der.get()) != 0) continue;
    }
    DeleteFileA(fromCert.c_str());
    RemoveDirectoryA(from.c_str());
  }
  return 0;
}

}  // namespace qvcs::downloads

using namespace qvcs::downloads;

QVCS_API int QV_PutCertificate(QVSession* s, const char* caText, const char* /*word*/, int storeType) {
  return plat::Guarded(0, [&]() -> int {
    if (!s) return 0;
    std::memset(s->szCAName, 0, sizeof s->szCAName);
    s->tID = GetCurrentThreadId();
    s->nStoreType = storeType;
    s->nCACertSize = 0;
    const std::string_view text = caText ? caText : "";
    const size_t semi = text.find(';');
    plat::FillField(s->szCAName, text.substr(0, semi));
    const std::string name(plat::FieldText(s->szCAName));
    const std::string serial(semi == std::string_view::npos ? "" : text.substr(semi + 1, text.find(';', semi + 1) - semi - 1));

    CmpCACertDNHash();
    const UtilText root(ZRQV_Get_CertStorage_Root());
    if (root && !name.empty() && StoredAndValid(root.get(), StoreKind(storeType), name, serial) == 1) return 1;

    // The signed content is later compared with the CA's cn, whether the name
    // was a DN or a cn, matched or not.
    const std::optional<std::string> cn = CnOf(name);
    if (cn) plat::FillField(s->szCAName, *cn);
    s->hCACertInfoWnd = qvcs::sign::ShowInfo(s->hParentWnd, qvcs::TextOf(kCaTextDownloading).c_str());
    std::memset(s->caBundle, 0, sizeof s->caBundle);
    return 0;
  });
}

QVCS_API void QV_OnDataCert(QVSession* s, const unsigned char* chunk, int length) {
  plat::GuardedVoid([&] {
    if (!s) return;
    // A negative length is no chunk: refused, nothing changes.
    if (length < 0 || (length > 0 && !chunk)) {
      PostThreadMessageA(s->tID, kMsgFailed, 0, 0);
      return;
    }
    if (static_cast<int64_t>(s->nCACertSize) + length > kCaBundleLimit) {
      if (s->bCACertOverLimit != 1) {
        MessageBoxA(s->hParentWnd, qvcs::TextOf(kCaTextTooLarge).c_str(),
                    qvcs::TextOf(qvcs::downloads::kCaptionNotice).c_str(), MB_SYSTEMMODAL);
        if (s->hCACertInfoWnd) DestroyWindow(s->hCACertInfoWnd);
        s->hCACertInfoWnd = 0;
        s->bCACertOverLimit = 1;
      }
      PostThreadMessageA(s->tID, kMsgFailed, 0, 0);
      return;
    }
    if (length > 0) {
      std::memcpy(s->caBundle + s->nCACertSize, chunk, static_cast<size_t>(length));
      s->nCACertSize += length;
      return;
    }
    if (s->hCACertInfoWnd) DestroyWindow(s->hCACertInfoWnd);
    s->hCACertInfoWnd = 0;
    PostThreadMessageA(s->tID, StoreDownloaded(s), 0, 0);
  });
}
