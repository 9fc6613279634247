// The import of a PKCS #12 file or a DER pair into the caller's medium: the
// keys are re-protected for their new home and written by issuer kind and
// location. Plain keys, passwords and the coder's records live only in wiping
// buffers, released on every path.
#include "cert_import.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs12.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>
#include <tarvok/rand.h>

#include <strings.h>

#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "frame.h"
#include "import_file.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

ImportWizardState g_certImportState;
KTO_PKCS11_CTX g_p11;

constexpr int kHard = 0, kRemovable = 1, kCard = 2, kUsbToken = 5, kCertImportPkcs11 = 8;
constexpr int kUnknown = 0, kNational = 1, kGovernment = 6, kDefence = 7;
constexpr int kRsa2048Bytes = 256;
constexpr int kDriveBytes = 128;  // what the drive scan may fill

// Tells the session manager that a modal prompt may open, and that it has
// closed when the import ends, whichever way it ends.
class PromptNotice {
 public:
  PromptNotice() : window_(FindWindowA("Torvane", "Torvane")) {
    if (window_) SendMessageA(window_, TORVANE_MSG_PROMPT_BEGIN, 0, 0);
  }
  ~PromptNotice() {
    if (window_) SendMessageA(window_, TORVANE_MSG_PROMPT_END, 0, 0);
  }
  PromptNotice(const PromptNotice&) = delete;
  PromptNotice& operator=(const PromptNotice&) = delete;

 private:
  HWND window_;
};

// Closes the token at the end of an import to it, which zeroes the context.
struct P11Close {
  bool active;
  ~P11Close() {
    if (active) ZRQV_ClosePKCS11(&g_p11, nullptr, nullptr);
  }
};

struct KeyRecord {
  KTO_ENC_PRIVKEY_INFO info{};
  ~KeyRecord() { KTO_PKCS8_ResetEncPrivKeyInfo(&info); }
};

struct CertImportChainReset {
  KTO_PKCS12_BAG chain{};
  ~CertImportChainReset() { KTO_PKCS12_ResetParam(&chain); }
};

// The material of one import.
struct Material {
  tarvok::OwnedBin signCert, signKey, kmCert, kmKey;
  tarvok::OwnedBin signProtected, kmProtected;  // re-protected under the new password
  tarvok::OwnedBin cardKey, vid;                // the sign key prepared for the card, its random value
  KeyRecord signRecord, kmRecord;
  std::unique_ptr<KTO_CERT_INFO> info = std::make_unique<KTO_CERT_INFO>();
};

KTO_BIN CertImportTextBin(const char* s) {
  return KTO_BIN{static_cast<uint32_t>(std::strlen(s)), reinterpret_cast<unsigned char*>(const_cast<char*>(s))};
}
const unsigned char* Data(const tarvok::OwnedBin& b) { return b.empty() ? nullptr : b.get()->data; }
int Len(const tarvok::OwnedBin& b) { return b.empty() ? 0 : static_cast<int>(b.get()->length); }
int Extract(const tarvok::OwnedBin& cert, KTO_CERT_INFO* info) {
  return KTO_ExtractCertInfo(0, nullptr, Data(cert), Len(cert), 1, info);
}

void CertImportWarn(int text) {
  MessageBoxA(g_certImportState.owner, UiText(text).c_str(), UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

// Each bag by its certificate's key usage: signing unless it only enciphers
// keys; a later bag of the same purpose replaces an earlier one.
int ReadPfx(Material& m) {
  tarvok::OwnedBin file;
  if (int rc = ReadImportFile(file.get(), g_certImportState.path); rc != 0) return rc;
  KTO_BIN password = CertImportTextBin(g_certImportState.filePassword);
  CertImportChainReset bags;
  if (int rc = KTO_PKCS12_DecodePFXEx(&bags.chain, file.get(), &password, nullptr, nullptr, nullptr, nullptr, nullptr);
      rc != 0)
    return rc;
  for (const KTO_PKCS12_BAG* b = &bags.chain; b; b = b->next) {
    KTO_ExtractCertInfo(0, nullptr, b->certificate.data, static_cast<int>(b->certificate.length), 1, m.info.get());
    const std::string_view usage(m.info->keyUsage);
    const bool km = usage.find("digitalSignature") == std::string_view::npos &&
                    usage.find("keyEncipherment") != std::string_view::npos;
    if (KTO_BIN_Copy((km ? m.kmCert : m.signCert).get(), &b->certificate) != 0 ||
        KTO_BIN_Copy((km ? m.kmKey : m.signKey).get(), &b->privateKey) != 0)
      return KTO_PKCS12_ERR_MEMORY;
  }
  return 0;
}

int ReadDer(Material& m) {
  const bool sign = g_certImportState.parts & kImportSign, km = g_certImportState.parts & kImportKm;
  if (sign) {
    if (int rc = ReadImportFile(m.signCert.get(), g_certImportState.derPaths[0]); rc != 0) return rc;
    if (int rc = ReadImportFile(m.signKey.get(), g_certImportState.derPaths[1]); rc != 0) return rc;
  }
  if (km) {
    if (int rc = ReadImportFile(m.kmCert.get(), g_certImportState.derPaths[2]); rc != 0) return rc;
    if (int rc = ReadImportFile(m.kmKey.get(), g_certImportState.derPaths[3]); rc != 0) return rc;
  }
  return Extract(sign ? m.signCert : m.kmCert, m.info.get());
}

void ErrorText(int code, char* errorText) { ZRQV_SetErrCodeMsg(code, nullptr, nullptr, errorText); }

// The key password of a DER pair, asked into the new-password buffer; the
// first key read must open with it.
int AskDerKeyPassword(const Material& m, KeyRecord& opened, char* errorText) {
  if (ZRGUI_Get_PWD_Single(ZRQV_GetLanguage(), g_certImportState.owner, 6, nullptr, g_certImportState.newPassword,
                           sizeof g_certImportState.newPassword) != 1) {
    if (errorText) ErrorText(ZRQV_ERR_PASSWORD_NOT_ENTERED, errorText);
    return -1;
  }
  KTO_BIN password = CertImportTextBin(g_certImportState.newPassword);
  const tarvok::OwnedBin& key = m.signKey.empty() ? m.kmKey : m.signKey;
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&opened.info, key.get(), &password) != 0) {
    if (errorText) ErrorText(ZRQV_ERR_WRONG_PASSWORD, errorText);
    return -1;
  }
  return 0;
}

// Open and log in; a refused log-in leaves no PIN in the context.
int PreparePkcs11(Material& m, char* errorText) {
  if (g_certImportState.format == kImportDer) {
    KeyRecord opened;
    if (AskDerKeyPassword(m, opened, errorText) != 0) return -1;
  }
  char text[kImportErrorBytes] = "";
  int code = 0;
  // The caller's error buffer is optional, as everywhere else here.
  const auto report = [&] {
    if (errorText) plat::FillField(std::span(errorText, kImportErrorBytes), text);
  };
  if (ZRQV_OpenPKCS11(&g_p11, g_certImportState.owner, &code, text) != 0) {
    report();
    return -1;
  }
  if (ZRQV_LoginPKCS11(&g_p11, g_certImportState.owner, &code, text) != 0) {
    plat::Wipe(g_p11.szPin, sizeof g_p11.szPin);
    report();
    return -1;
  }
  return 0;
}

// The token writer takes keys encrypted under a password, and the toolkit
// encrypts under none that is empty: the keys go to it under a one-time
// random password, wiped with the state.
int TransientPassword() {
  tarvok::OwnedBin random;
  if (KTO_CSP_GenerateRandom(random.get(), 24) != 0) return -1;
  static const char kHex[] = "0123456789abcdef";
  const std::span<const uint8_t> bytes = random.view();
  for (size_t i = 0; i < bytes.size(); ++i) {
    g_certImportState.newPassword[2 * i] = kHex[bytes[i] >> 4];
    g_certImportState.newPassword[2 * i + 1] = kHex[bytes[i] & 15];
  }
  g_certImportState.newPassword[2 * bytes.size()] = 0;
  return 0;
}

// The new password; a defence certificate is asked under rule level 11 and
// the level comes back afterwards, also after a cancel.
int AskNewPassword(const Material& m) {
  const bool defence = ZRQV_GetIssuerCAType(m.info->issuerDN, nullptr, 0, 0) == kDefence;
  int saved = 0;
  if (defence) {
    get_ENVNUM("passwd_level", &saved);
    set_ENVNUM("passwd_level", 11);
  }
  const int rc = ZRGUI_Get_PWD(ZRQV_GetLanguage(), g_certImportState.owner, 2, g_certImportState.newPassword, sizeof g_certImportState.newPassword);
  if (defence) set_ENVNUM("passwd_level", saved);
  return rc == 1 ? 0 : -1;
}

// The password-based scheme a key gets in its new home: a national PBES2 key
// keeps its scheme; government keys take triple DES; every other one id 4.
int ProtectionId(int kind, bool wasEncrypted, int id) {
  if (kind == kGovernment) return KTO_PBE_P12_SHA1_DES3;
  if (kind == kNational && wasEncrypted && id == KTO_PBE_PBES2) return KTO_PBE_PBES2;
  return KTO_PBE_SHA1_DES;
}

int Reprotect(int kind, const tarvok::OwnedBin& key, KeyRecord& record, tarvok::OwnedBin& out) {
  const bool encrypted = KTO_PKCS8_IsEncPrivKeyInfo(key.get());
  KTO_BIN filePassword = CertImportTextBin(g_certImportState.filePassword);
  const int rc = encrypted ? KTO_PKCS8_DecodeEncPrivKeyInfo(&record.info, key.get(), &filePassword)
                           : KTO_PKCS8_DecodePrivKeyInfo(&record.info, key.get());
  if (rc != 0) return rc;
  record.info.pbeAlg = ProtectionId(kind, encrypted, record.info.pbeAlg);
  KTO_BIN newPassword = CertImportTextBin(g_certImportState.newPassword);
  return KTO_PKCS8_EncodeEncPrivKeyInfo(out.get(), &record.info, &newPassword);
}

// The card stores the random value apart when it has no valid identification
// record: the key then goes without it, encoded again under its password.
int PrepareCardKey(Material& m, KeyRecord& record) {
  KTO_ENC_PRIVKEY_INFO& info = record.info;
  if (!info.vidRandom || info.vidRandom->length == 0 || ZRQV_CheckSCardIdentifyInfo() == 0) return 0;
  if (int rc = KTO_BIN_Copy(m.vid.get(), info.vidRandom); rc != 0) return rc;
  KTO_BIN_Free(info.vidRandom);
  info.vidRandom = nullptr;
  KTO_BIN password = CertImportTextBin(g_certImportState.newPassword);
  return KTO_PKCS8_EncodeEncPrivKeyInfo(m.cardKey.get(), &info, &password);
}

// The entry of the caller's list with the same subject, else type 1; the
// government and defence layouts are fixed by the kind.
template <class List>
int StoreType(const List* list, const char* subject, int kind) {
  int type = 1;
  if (list && list->ppDNArr && list->pHardCertType)
    for (int i = 0; i < list->nCount; ++i)
      if (list->ppDNArr[i] && strcasecmp(list->ppDNArr[i], subject) == 0) {
        type = list->pHardCertType[i];
        break;
      }
  if (kind == kGovernment) type = 3;
  if (kind == kDefence) type = 4;
  return type;
}

// The lists carry no drive text of their own, so the drive scan decides.
bool Drive(char (&drive)[kDriveBytes]) {
  drive[0] = 0;
  return ZRQV_Get_RemovableDrive(0, 1, drive) == 1 && drive[0];
}

// Runs a write through the elevation bridge.
template <class F>
int Bridged(F&& write) {
  qvuac::BridgeSession broker;
  if (!broker.Ensure()) return -1;
  return write();
}

struct Keys {
  const tarvok::OwnedBin& sign;
  const tarvok::OwnedBin& km;
};

int WriteHard(const Material& m, const Keys& k, int kind, char* text) {
  int code = 0;
  const char* dn = m.info->subjectDN;
  int type = StoreType(g_certImportState.hardList, dn, kind);
  char base[MAX_PATH] = "";
  const bool profileType = g_certImportState.format == kImportPfx ? (type == 1 || type == 5) : type == 1;
  if (CheckVista(0) && profileType && m.info->publicKeyLength == kRsa2048Bytes) {
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, base);
    type = 5;
  }
  if (CheckVista(1) && type != 5)
    return Bridged([&] {
      return ZRQV_PutCertKeyToHard4Vista(dn, nullptr, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                                         Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, type, base,
                                         nullptr, 0, &code, text);
    });
  return ZRQV_PutCertKeyToHard(dn, nullptr, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                               Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, type, base, 0, 0,
                               &code, text);
}

int WriteRemovable(const Material& m, const Keys& k, int kind, char* text) {
  char drive[kDriveBytes];
  if (!Drive(drive)) return -1;
  int code = 0;
  const char* dn = m.info->subjectDN;
  const int type = StoreType(g_certImportState.publicList, dn, kind);
  int rc =
      ZRQV_PutCertKeyToFile_Drv(drive, dn, nullptr, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                                Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, type, 0, &code, text);
  if (rc != 0 && CheckVista(1)) {
    code = 0;
    rc = Bridged([&] {
      return ZRQV_PutCertKeyToFile_Drv4Vista(drive, dn, nullptr, Data(m.signCert), Len(m.signCert), Data(k.sign),
                                             Len(k.sign), Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr,
                                             0, type, 0, &code, text);
    });
  }
  return rc;
}

int WriteCard(Material& m, const Keys& k, char* text) {
  if (g_certImportState.format == kImportDer) {
    KeyRecord opened;
    if (AskDerKeyPassword(m, opened, nullptr) != 0) return -1;
    if (int rc = PrepareCardKey(m, opened); rc != 0) return rc;
  } else if (int rc = PrepareCardKey(m, m.signRecord); rc != 0) {
    return rc;
  }
  const tarvok::OwnedBin& signKey = m.cardKey.empty() ? k.sign : m.cardKey;
  int code = 0;
  return ZRQV_PutCertKeyToICCard(nullptr, m.info->subjectDN, Data(m.signCert), Len(m.signCert), Data(signKey),
                                 Len(signKey), Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), Data(m.vid),
                                 Len(m.vid), 0, &code, text);
}

int WritePkcs11(const Material& m, const Keys& k, char* text) {
  int code = 0;
  return ZRQV_PutCertKeyToPKCS11(&g_p11, nullptr, 0, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                                 nullptr, 0, Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), g_certImportState.newPassword,
                                 0, nullptr, nullptr, nullptr, nullptr, &code, text);
}

int Unsupported() {
  CertImportWarn(10159);
  return -1;
}

int WriteKnown(Material& m, const Keys& k, int kind, char* text) {
  switch (g_certImportState.location) {
    case kHard: return WriteHard(m, k, kind, text);
    case kRemovable: return WriteRemovable(m, k, kind, text);
    case kCard: return WriteCard(m, k, text);
    case kUsbToken: {
      if (g_certImportState.format == kImportDer) return Unsupported();
      int code = 0;
      return ZRQV_PutCertKeyToUSBToken(Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign), Data(m.kmCert),
                                       Len(m.kmCert), Data(k.km), Len(k.km), 0, "", 5, &code, text);
    }
    case kCertImportPkcs11: return WritePkcs11(m, k, text);
    default: return Unsupported();
  }
}

// A private CA: the package's own (an id attribute) goes to the key database
// or a key-pair file, any other to the private-CA directory store.
int WritePrivate(Material& m, const Keys& k, char* text) {
  const int location = g_certImportState.location;
  if (location == kCard || location == kCertImportPkcs11) return WriteKnown(m, k, kUnknown, text);
  if (location != kHard && location != kRemovable) return Unsupported();
  const char* dn = m.info->subjectDN;
  UtilText id{ZRQV_GetRDNField(dn, "id", 1)};
  int code = 0;
  char drive[kDriveBytes] = "";
  if (location == kRemovable && !Drive(drive)) return -1;
  if (id) {
    const bool sign = g_certImportState.format == kImportDer || !m.signKey.empty();
    const KTO_BIN* cert = (sign ? m.signCert : m.kmCert).get();
    const KTO_BIN* key = (sign ? k.sign : k.km).get();
    const char* password = g_certImportState.newPassword;
    if (location == kHard) {
      if (CheckVista(1))
        return Bridged([&] { return ZRQV30_PutCertKeyToHard4Vista(cert, key, password, 0, &code, text); });
      return ZRQV30_PutCertKeyToHard(cert, key, password, 0, &code, text);
    }
    int rc = ZRQV30_PutCertKeyToFile2(drive, cert, key, password, 0, &code, text);
    if (rc != 0 && CheckVista(1)) {
      code = 0;
      rc = Bridged([&] { return ZRQV30_PutCertKeyToFile4Vista2(drive, cert, key, password, 0, &code, text); });
    }
    return rc;
  }
  if (location == kHard) {
    if (CheckVista(1))
      return Bridged([&] {
        return ZRQV_PutCertKeyToHard_PRI4Vista(dn, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                                               Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, 0,
                                               &code, text);
      });
    return ZRQV_PutCertKeyToHard_PRI(dn, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign), Data(m.kmCert),
                                     Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, 0, &code, text);
  }
  int rc =
      ZRQV_PutCertKeyToFile_PRI_Drv(drive, dn, Data(m.signCert), Len(m.signCert), Data(k.sign), Len(k.sign),
                                    Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km), nullptr, 0, 0, &code, text);
  if (rc != 0 && CheckVista(1)) {
    code = 0;
    rc = Bridged([&] {
      return ZRQV_PutCertKeyToFile_PRI_Drv4Vista(drive, dn, Data(m.signCert), Len(m.signCert), Data(k.sign),
                                                 Len(k.sign), Data(m.kmCert), Len(m.kmCert), Data(k.km), Len(k.km),
                                                 nullptr, 0, 0, &code, text);
    });
  }
  return rc;
}

int RunImport(char* errorText) {
  PromptNotice notice;
  P11Close close{g_certImportState.location == kCertImportPkcs11};
  Material m;
  const bool pfx = g_certImportState.format == kImportPfx;
  if (int rc = pfx ? ReadPfx(m) : ReadDer(m); rc != 0) {
    // Said plainly: the wizard's page checks, but a file may grow after them.
    if (rc == KTO_ERR_IO_TOO_LARGE && errorText)
      plat::FillField(std::span(errorText, kImportErrorBytes), UiText(10126), plat::Overflow::Cut, plat::Tail::Zero);
    return rc;
  }
  // A file without a key has nothing to import: refused before anything is asked.
  if (pfx && m.signKey.empty() && m.kmKey.empty()) return KTO_PKCS12_ERR_NO_PAIR;

  if (g_certImportState.location == kCertImportPkcs11) {
    if (PreparePkcs11(m, errorText) != 0) return -1;
    if (pfx && TransientPassword() != 0) return -1;
  } else if (pfx && AskNewPassword(m) != 0) {
    return -1;
  }

  int kind;
  if (pfx) {
    const tarvok::OwnedBin& chosen = m.signKey.empty() ? m.kmCert : m.signCert;
    if (int rc = Extract(chosen, m.info.get()); rc != 0) return rc;
    kind = ZRQV_GetIssuerCAType(m.info->issuerDN, Data(chosen), Len(chosen), 0);
    if (!m.signKey.empty())
      if (int rc = Reprotect(kind, m.signKey, m.signRecord, m.signProtected); rc != 0) return rc;
    if (!m.kmKey.empty())
      if (int rc = Reprotect(kind, m.kmKey, m.kmRecord, m.kmProtected); rc != 0) return rc;
  } else {
    kind = ZRQV_GetIssuerCAType(m.info->issuerDN, Data(m.signCert), Len(m.signCert), 0);
  }

  char text[kImportErrorBytes] = "";
  const Keys keys = pfx ? Keys{m.signProtected, m.kmProtected} : Keys{m.signKey, m.kmKey};
  return kind == kUnknown ? WritePrivate(m, keys, text) : WriteKnown(m, keys, kind, text);
}

}  // namespace

ImportWizardState& ImportState() { return g_certImportState; }
void ZeroImportState() { plat::Wipe(&g_certImportState, sizeof g_certImportState); }
KTO_PKCS11_CTX& ImportP11Context() { return g_p11; }

int ImportPFX(char* errorText) {
  int rc;
  try {
    rc = RunImport(errorText);
  } catch (...) {
    rc = -1;
  }
  if (rc != 0) ZRQV_LOG(1, "[ImportPFX] Error Code[%d]", rc);
  return rc;
}

}  // namespace nimui
