// The root CA update: the current roots of the national and government
// directories fetched, each one the national root authority's trust list
// vouches for stored once the user confirmed its fingerprint, and only then
// the outdated root files of the families it stored removed. A trust list
// counts only when it is current and its signer is the authority's own
// certificate (pinned by the TrustListSigner setting, else the national root
// the machine holds or one that root issued itself for the lists) and
// validates to a root the machine already trusts: the lists come over plain
// LDAP, so their own signer proves nothing, and a name and a key usage anyone
// under a stored root can have certified are no authority over roots.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pvd.h>
#include <oskel/store.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>
#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/ctl.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "lang_texts.h"
#include "root_ca_check.h"

namespace nimui {
namespace {

constexpr int kRootCaUpdateTextBytes = 1024;
constexpr int kInvalidArgument = 43001;  // the utility library's code for a missing input
constexpr int kObjectCaCert = 3, kObjectTrustList = 21, kStoreRootCa = 5;
constexpr char kSettingsKey[] = "SOFTWARE\\Brenmoor\\NimbraUI";
constexpr char kTrustListDn[] = "cn=KISA-CTL,ou=ROOTCA,o=KISA,c=KR";

struct OutdatedRoot {
  bool national;
  const char* directory;
  const char* name;
  int serial;              // national roots: the serial number
  const char* serialText;  // its text (hexadecimal)
  int replacedBy;          // the entry of kRoots that replaces it; -1: any root of its family
};
// The government files are the very files of entries 4 and 3 (their DN's hash
// and serial): they go only when that entry was stored.
const OutdatedRoot kOutdated[] = {
    {true, "KISA", "C8D08EC749AE1F2042B24B7F13C977580CA1CDC1", 1, "01", -1},
    {true, "KISA", "BFB627D8035A76654C6101415631E58B7B3AD9CC", 4, "04", -1},
    {true, "KISA", "FF8A46723358E8488822AA1768DA1648098B3591", 3, "03", -1},
    {false, "root", "0ef12e12c6f31a2ea28b9028473313fccdd888c6", 0, "48479209034cb66f1005525650458b7b", 4},
    {false, "root", "2df9c06ae840c62438fb338257ebd9dc0f95a0b2", 0, "3cc2814b00e7524d9baa47b7e161f50e", 3},
};

struct RootEntry {
  bool national;
  const char* dn;
  const char* serial;  // null: none
};
const RootEntry kRoots[] = {
    {true, "cn=KISA RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR", nullptr},
    {true, "cn=KISA RootCA 1,ou=Korea Certification Authority Central,o=KISA,c=KR", nullptr},
    {true, "cn=CertRSA01,ou=ROOTCA,o=KISA,c=KR", nullptr},
    {false, "cn=Root CA,ou=GPKI,o=Government of Korea,c=KR", "3cc2814b00e7524d9baa47b7e161f50e"},
    {false, "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR", "48479209034cb66f1005525650458b7b"},
};

// A text setting of this library; empty when absent.
std::string Setting(const char* name) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buf[kRootCaUpdateTextBytes] = {};
  DWORD type = 0, size = sizeof buf - 1;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return std::string(plat::FieldText(buf));
}

// "directory/DN" with the DN percent-encoded as an LDAP URL needs it.
std::string ObjectUrl(const std::string& directory, std::string_view dn) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = directory + "/";
  for (unsigned char c : dn) {
    if (std::isalnum(c) || std::strchr("-._~,=+", c)) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// What the update holds until it returns: the roots' texts, the bridge
// session, the wait window and the fetched lists.
struct Session {
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  qvuac::BridgeSession bridge;
  HWND wait = 0;
  KTO_BIN_LIST* ctlObjects = nullptr;
  ~Session() {
    KTO_BIN_LIST_Free(ctlObjects);
    ZRQV_Free(storage);
    ZRQV_Free(npki);
    if (wait) DestroyWindow(wait);
  }
};

struct KeptList {
  tarvok::OwnedPdu<KTO_CTL> ctl{nullptr, tarvok::PduFree{KTO_PDU_CTL}};
  tarvok::OwnedBin signer;
};

// The file an outdated root lives in, as the store lays it out.
std::string OutdatedFile(const Session& s, const OutdatedRoot& r) {
  if (r.national)
    return std::string(s.npki) + "\\" + r.directory + "\\" + r.name + "_" + std::to_string(r.serial) + ".der";
  return std::string(s.storage) + "\\" + r.directory + "\\" + r.name + "\\cert_" + r.serialText + ".der";
}

// What the update stored: which entries of kRoots, and their bytes.
struct StoredRoots {
  bool entry[std::size(kRoots)] = {};
  std::vector<std::vector<unsigned char>> ders;
  bool Replaces(const OutdatedRoot& r) const {
    if (r.replacedBy >= 0) return entry[r.replacedBy];
    for (size_t i = 0; i < std::size(kRoots); ++i)
      if (entry[i] && kRoots[i].national == r.national) return true;
    return false;
  }
};

// Removes the outdated roots whose replacement this update stored. A file
// that now holds a root the update stored is that replacement and stays.
void RemoveOutdated(const Session& s, const StoredRoots& stored) {
  for (const OutdatedRoot& r : kOutdated) {
    if (!stored.Replaces(r)) continue;
    tarvok::OwnedBin held;
    if (KTO_File_ReadBinAtMost(held.get(), OutdatedFile(s, r).c_str(), zrqv::kCertFileMax) == 0) {
      const auto v = held.view();
      if (std::any_of(stored.ders.begin(), stored.ders.end(),
                      [&](const auto& der) { return std::equal(v.begin(), v.end(), der.begin(), der.end()); }))
        continue;
    }
    if (r.national) {
      if (s.bridge.used())
        KTO_DeleteCertificateFromStorage_forRootCA4Vista(s.npki, r.directory, r.name, r.serial);
      else
        KTO_DeleteCertificateFromStorage_forRootCA(s.npki, r.directory, r.serialText, r.name);
    } else if (s.bridge.used()) {
      KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista(s.storage, r.directory, r.name, r.serialText);
    } else {
      KTO_DeleteCertificateFromStorage_forGPKIRootCA(s.storage, r.directory, r.name, r.serialText);
    }
  }
}

// The validated path of a certificate, the certificate first and the root
// last, each as its bytes.
using CertPath = std::vector<std::vector<unsigned char>>;

// 0 when signer validates to a root of the machine's root store; path, when
// given, receives the path the validator found.
int SignerTrusted(const Session& s, const KTO_BIN& signer, CertPath* path = nullptr) {
  tarvok::OwnedPdu<KTO_Certificate> cert{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  if (int rc = tarvok::DecodePdu({signer.data, signer.length}, KTO_PDU_CERTIFICATE, cert)) return rc;
  KTO_PVD_RESULT result{};
  const int rc =
      KTO_VerifyCertPathEx(cert.get(), "any-policy", s.storage, s.npki, nullptr, nullptr, 0, 0, nullptr, &result);
  for (const KTO_PVD_OBJECT_LIST* n = result.path; path && n; n = n->next)
    if (n->object) path->emplace_back(n->object->data, n->object->data + n->object->length);
  KTO_PVD_CertPathResult_Reset(&result);
  return rc;
}

// The national roots as the product installs them: the certificate files of
// the national store's KISA folder, as their bytes.
CertPath NationalRoots(const Session& s) {
  CertPath roots;
  if (!s.npki) return roots;
  const std::string folder = std::string(s.npki) + "\\KISA\\";
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((folder + "*.der").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return roots;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    tarvok::OwnedBin der;
    // A file past a certificate's size is none of them, and is not held.
    if (KTO_File_ReadBinAtMost(der.get(), (folder + found.cFileName).c_str(), zrqv::kCertFileMax) != 0) continue;
    const auto v = der.view();
    roots.emplace_back(v.begin(), v.end());
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return roots;
}

// Whether signer is the trust lists' authority. With the TrustListSigner
// setting: the certificate it pins by its SHA-256 fingerprint. Without it,
// the authority is known by the national root's own key: the signer is a
// national root the machine holds (by its bytes), or a certificate such a
// root issued itself (the validated path is the signer and that root alone)
// under the lists' entry name with a signing key usage. The name and key
// usage count only there: anyone under another stored CA can have them
// certified.
bool SignerIsAuthority(const Session& s, const std::string& pinned, const KTO_BIN& signer) {
  if (!pinned.empty()) return FingerprintMatches(pinned, Fingerprint(signer));
  CertPath path;
  if (SignerTrusted(s, signer, &path) != 0 || path.empty() || path.size() > 2) return false;
  const CertPath roots = NationalRoots(s);
  if (std::find(roots.begin(), roots.end(), path.back()) == roots.end()) return false;
  if (path.size() == 1) return true;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, signer.data, int(signer.length), 1, info.get()) != 0) return false;
  const std::string_view usage(info->keyUsage, strnlen(info->keyUsage, sizeof info->keyUsage));
  return strcasecmp(info->subjectDN, kTrustListDn) == 0 && usage.find("digitalSignature") != std::string_view::npos;
}

// Decodes every fetched list and keeps those that are current and signed by
// the authority, trusted; the others are skipped with their code in the outputs.
// 0, or the code that ends the update.
int KeepTrustLists(const Session& s, const std::string& pinned, std::vector<KeptList>& kept,
                   const nimbra::texts::Failure& out) {
  for (const KTO_BIN_LIST* n = s.ctlObjects; n; n = n->next) {
    if (!n->bin) continue;
    tarvok::OwnedBin content;
    KeptList k;
    KTO_BIN_LIST* listed = nullptr;
    int rc = KTO_CTL_DecodeSigned(content.get(), k.signer.get(), &listed, n->bin, 0, 0);
    KTO_BIN_LIST_Free(listed);
    if (rc != 0) return out.Set(rc, KTO_CTL_GetErrorReason(rc, 1));
    if ((rc = tarvok::DecodePdu(content.view(), KTO_PDU_CTL, k.ctl)) != 0)
      return out.Set(rc, KTO_ASN_GetErrorReason(rc, 1));
    if ((rc = KTO_CTL_Verify(k.ctl.get(), int64_t(std::time(nullptr)))) != 0) {
      out.Set(rc, KTO_CTL_GetErrorReason(rc, 1));
      continue;
    }
    if (!SignerIsAuthority(s, pinned, *k.signer.get())) {
      out.Set(KTO_CTL_ERR_SIGNER, KTO_CTL_GetErrorReason(KTO_CTL_ERR_SIGNER, 1));
      continue;
    }
    if ((rc = SignerTrusted(s, *k.signer.get())) != 0) {
      out.Set(KTO_CTL_ERR_SIGNER, KTO_GetErrReason(rc, 1));
      continue;
    }
    kept.push_back(std::move(k));
  }
  return 0;
}

bool Vouched(const std::vector<KeptList>& kept, const KTO_BIN& cert) {
  for (const KeptList& k : kept)
    if (KTO_CTL_IsCertTrusted(k.ctl.get(), &cert) == 1 || KTO_BIN_Cmp(k.signer.get(), &cert) == 0) return true;
  return false;
}

int InstallRoots(WORD language, HWND owner, int* errorCode, char* errorText) {
  const nimbra::texts::Failure out{errorCode, errorText, kRootCaUpdateTextBytes};
  ZRQV_SetLanguage(language);
  const std::string national = Setting("NpkiLdapUrl"), government = Setting("GpkiLdapUrl");
  if (national.empty() || government.empty())
    return out.Set(kInvalidArgument, "The directory addresses NpkiLdapUrl and GpkiLdapUrl are not set.");
  std::string pinned = Setting("TrustListSigner");
  std::erase(pinned, ':');
  Session s;
  s.wait = ZRGUI_Show_Info(language, owner, UiText(10163).c_str());
  if (CheckVista(1) == 1 && !s.bridge.Ensure()) return -1;

  const std::string ctlUrl = ObjectUrl(national, kTrustListDn);
  if (int rc = ZRQV_LDAP_GetObjectList(&s.ctlObjects, kObjectTrustList, ctlUrl.c_str(), 0))
    return out.Set(rc, KTO_GetErrReason(rc, 1));
  std::vector<KeptList> kept;
  if (int rc = KeepTrustLists(s, pinned, kept, out)) return rc;

  // The outdated roots go only once what replaces them is stored.
  int stored = 0, status = 0;
  StoredRoots storedRoots;
  for (size_t i = 0; i < std::size(kRoots); ++i) {
    const RootEntry& r = kRoots[i];
    const std::string url = ObjectUrl(r.national ? national : government, r.dn);
    tarvok::OwnedBin cert;
    if (int rc = ZRQV_LDAP_GetObject(cert.get(), kObjectCaCert, url.c_str(), 0))
      return out.Set(rc, KTO_GetErrReason(rc, 1));
    if (!Vouched(kept, *cert.get())) continue;
    status = 0;
    if (ZRGUI_Verify_RootCA(language, owner, cert.get()->data, int(cert.get()->length), 2, errorCode, errorText) != 0)
      continue;
    const char* npki = r.national ? s.npki : nullptr;
    const int rc = s.bridge.used() ? ZRQV_Store_AddObject4Vista(s.storage, npki, kStoreRootCa, r.dn, cert.get(), r.serial)
                            : ZRQV_Store_AddObject(s.storage, npki, kStoreRootCa, r.dn, cert.get(), r.serial);
    if (rc != 0) return out.Set(rc, KTO_GetErrReason(rc, 1));
    ++stored;
    storedRoots.entry[i] = true;
    const auto v = cert.view();
    storedRoots.ders.emplace_back(v.begin(), v.end());
  }
  RemoveOutdated(s, storedRoots);
  return stored == 0 ? -1 : status;
}

}  // namespace
}  // namespace nimui

UI_API int ZRGUI_Install_RootCA_Cert(WORD language, HWND owner, int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] { return nimui::InstallRoots(language, owner, errorCode, errorText); });
}
