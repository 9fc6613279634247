#include "issued_store/store_step.h"
#include "qv_common/errors.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "issued_store/saved_entry.h"

namespace qvcs::store {

// The in-process request runs below high integrity only for the card, token
// and phone media; when one of them falls back to the hard disk there, a
// plain write into the program files fails and the issued key is lost: the
// broker writes it, as for a re-request. The profile's own store needs no
// broker and keeps its plain calls.
const FlowColumn kRequestInProcess{.hardBridge = true, .hardBridgeBesideProfile = false};
const FlowColumn kRequestElevated{.driveFailureText = kTextFileNotSaved,
                                  .usbUsesResetPin = false,
                                  .phoneQuestionAlways = true,
                                  .phoneQuestionCaption = kCaptionNotice,
                                  .cspFailureCode = -707,
                                  .hardDelete = HardDelete::kByStoreTypeGivenProfile};
const FlowColumn kReRequest{.driveFailureText = kTextFileNotSaved,
                            .driveBridge = true,
                            .usbUsesResetPin = false,
                            .phoneQuestionAlways = true,
                            .phoneQuestionCaption = 0,
                            .hardBridge = true,
                            .hardDelete = HardDelete::kPlain,
                            .deviceCopy = false};
const FlowColumn kRenewal{.driveFailureText = kTextFileNotSaved,
                          .searchDrive = false,
                          .driveBridge = true,
                          .usbUsesResetPin = false,
                          .phoneQuestionAlways = true,
                          .phoneQuestionCaption = kCaptionConfirm,
                          .hardBridge = true,
                          .hardDelete = HardDelete::kPlain,
                          .deviceCopy = false};

namespace {

constexpr int kHashSha256 = 6;  // the toolkit's digest code of SHA-256
constexpr int kProfileStoreType = 5, kPrivateStoreType = 11;
constexpr int kErrNoDrive = ZRQV_ERR_NO_DRIVE, kErrPkcs11 = -1800;

void Box(HWND owner, const char* text, const char* caption, UINT type = MB_SYSTEMMODAL) {
  MessageBoxA(owner, text, caption, type);
}

// The store's message, then a text of ours, both under the notice caption.
void ShowFailure(HWND owner, const zrqv::ErrorOut& err, int textId) {
  const std::string caption = TextOf(kCaptionNotice);
  Box(owner, err.text, caption.c_str());
  if (textId) Box(owner, TextOf(textId).c_str(), caption.c_str());
}

bool NeedsBridge() { return CheckVista(1) == 1; }

// Error fields of their own for the deletion of an older entry: its failure
// (usually "no such entry") is never reported, and must not replace a code
// the step set before, such as the missing drive's.
struct QuietFields {
  int code = 0;
  char text[4096] = {};
};

std::string NameToDelete(const IssuedItems& in) {
  return in.deletionName.empty() ? DeletionName(in.subject) : in.deletionName;
}

std::string ShellProfileFolder() {
  char folder[MAX_PATH] = {};
  qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, folder);
  return folder;
}

// Store type 5 in the profile for a SHA-256 certificate of store type 1 on
// the systems that keep such certificates there.
int EffectiveStoreType(const IssuedItems& in) {
  if (in.storeType != 1 || CheckVista(0) != 1 || in.signCert.empty()) return in.storeType;
  KTO_BIN cert{static_cast<uint32_t>(in.signCert.length), const_cast<unsigned char*>(in.signCert.data)};
  int digest = 0;
  if (KTO_PKC_GetHashAlg(&digest, &cert) == 0 && digest == kHashSha256) return kProfileStoreType;
  return in.storeType;
}

// Store type 11 is the private-CA store: the layouts' writers keep no such
// type and refuse it (the court types' rows name it, and their card failures
// end on the hard disk).
bool PrivateStore(const IssuedItems& in) { return IsPrivateCa(in.caType) || in.storeType == kPrivateStoreType; }

bool HardBridged(const FlowColumn& column, int storeType) {
  if (!column.hardBridge || !NeedsBridge()) return false;
  return column.hardBridgeBesideProfile || storeType != kProfileStoreType;
}

// What a replace needs to know of the new entry.
EntryReplace NewEntry(const IssuedItems& in) {
  EntryReplace how;
  how.newHasKmCert = !in.kmCert.empty();
  how.newHasKmKey = !in.kmKey.empty();
  how.newHasCaPubs = !in.caCerts.empty();
  if (!in.signCert.empty()) how.newCert.assign(in.signCert.data, in.signCert.data + in.signCert.length);
  return how;
}

// Step 8: the hard disk, the end of every fallback. The new entry goes over
// the older one whole, so a failed write leaves the user the older certificate.
int StoreHard(const FlowColumn& column, zrqv::ErrorOut err, const IssuedItems& in) {
  const std::string name = NameToDelete(in);
  QuietFields quiet;
  const auto& sc = in.signCert;
  const auto& sk = in.signKey;
  const auto& kc = in.kmCert;
  const auto& kk = in.kmKey;
  const auto& ca = in.caCerts;
  EntryReplace how = NewEntry(in);
  if (PrivateStore(in)) {
    const SavedEntry old = SavedEntry::FromPrivateHard(in.subject);
    how.reread = [&] { return SavedEntry::FromPrivateHard(in.subject); };
    const bool bridged = HardBridged(column, kPrivateStoreType);
    std::optional<qvuac::BridgeSession> bridge;
    if (bridged && !bridge.emplace().Ensure()) return -1;
    how.remove = [&] {
      if (bridged) ZRQV_DeleteCertKeyFromHard_PRI4Vista(in.subject.c_str(), &quiet.code, quiet.text);
      else ZRQV_DeleteCertKeyFromHard_PRI(in.subject.c_str(), &quiet.code, quiet.text);
    };
    how.put = [&] {
      auto* put = bridged ? &ZRQV_PutCertKeyToHard_PRI4Vista : &ZRQV_PutCertKeyToHard_PRI;
      return put(in.subject.c_str(), sc.data, sc.length, sk.data, sk.length, kc.data, kc.length, kk.data, kk.length,
                 ca.data, ca.length, 1, err.code, err.text);
    };
    how.putBack = [&](zrqv::ErrorOut e) { return old.PutBackPrivateHard(bridged, e); };
    return ReplaceEntry(old, how, err);
  }
  ZRQV_CheckCertKeyLenForHARD(0, sc.data, sc.length);
  const int storeType = EffectiveStoreType(in);
  std::string profile;
  if (storeType == kProfileStoreType)
    profile = column.hardDelete == HardDelete::kByStoreTypeGivenProfile ? in.profileDir : ShellProfileFolder();
  char profileBuffer[MAX_PATH] = {};
  plat::FillField(profileBuffer, profile);
  const SavedEntry old = SavedEntry::FromHard(name, storeType);
  how.reread = [&] { return SavedEntry::FromHard(name, storeType); };
  const bool bridged = HardBridged(column, storeType);
  std::optional<qvuac::BridgeSession> bridge;
  if (bridged) {
    if (profile.empty()) plat::FillField(profileBuffer, ShellProfileFolder());
    if (!bridge.emplace().Ensure()) return -1;
  }
  how.remove = [&] {
    if (bridged) ZRQV_DeleteCertKeyFromHard4Vista(name.c_str(), nullptr, profileBuffer, &quiet.code, quiet.text);
    else if (column.hardDelete == HardDelete::kPlain)
      ZRQV_DeleteCertKeyFromHard(name.c_str(), nullptr, &quiet.code, quiet.text);
    else ZRQV_DeleteCertKeyFromHardEx(name.c_str(), nullptr, storeType, profileBuffer, &quiet.code, quiet.text);
  };
  how.put = [&] {
    if (bridged)
      return ZRQV_PutCertKeyToHard4Vista(in.subject.c_str(), nullptr, sc.data, sc.length, sk.data, sk.length, kc.data,
                                         kc.length, kk.data, kk.length, ca.data, ca.length, storeType, profileBuffer,
                                         in.validity.c_str(), 1, err.code, err.text);
    return ZRQV_PutCertKeyToHard(in.subject.c_str(), nullptr, sc.data, sc.length, sk.data, sk.length, kc.data,
                                 kc.length, kk.data, kk.length, ca.data, ca.length, storeType, profileBuffer, 0, 1,
                                 err.code, err.text);
  };
  how.putBack = [&](zrqv::ErrorOut e) { return old.PutBackHard(storeType, profileBuffer, bridged, e); };
  return ReplaceEntry(old, how, err);
}

// Step 1 on a known drive: 0, or -1 when the write failed (the older entry
// as it was).
int WriteDrive(const std::string& drive, const IssuedItems& in, zrqv::ErrorOut err, bool bridged) {
  const std::string name = NameToDelete(in);
  QuietFields quiet;
  const auto& sc = in.signCert;
  const auto& sk = in.signKey;
  const auto& kc = in.kmCert;
  const auto& kk = in.kmKey;
  const auto& ca = in.caCerts;
  const char* d = drive.c_str();
  const bool pri = PrivateStore(in);
  const SavedEntry old = SavedEntry::FromDrive(drive, name, pri);
  EntryReplace how = NewEntry(in);
  how.reread = [&] { return SavedEntry::FromDrive(drive, name, pri); };
  how.remove = [&] {
    if (pri && bridged) ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(d, name.c_str(), &quiet.code, quiet.text);
    else if (pri) ZRQV_DeleteCertKeyFromFile_PRI_Drv(d, name.c_str(), &quiet.code, quiet.text);
    else if (bridged) ZRQV_DeleteCertKeyFromFile_Drv4Vista(d, name.c_str(), nullptr, &quiet.code, quiet.text);
    else ZRQV_DeleteCertKeyFromFile_Drv(d, name.c_str(), nullptr, &quiet.code, quiet.text);
  };
  how.put = [&] {
    if (pri) {
      auto* put = bridged ? &ZRQV_PutCertKeyToFile_PRI_Drv4Vista : &ZRQV_PutCertKeyToFile_PRI_Drv;
      return put(d, in.subject.c_str(), sc.data, sc.length, sk.data, sk.length, kc.data, kc.length, kk.data,
                 kk.length, ca.data, ca.length, 1, err.code, err.text);
    }
    auto* put = bridged ? &ZRQV_PutCertKeyToFile_Drv4Vista : &ZRQV_PutCertKeyToFile_Drv;
    return put(d, in.subject.c_str(), nullptr, sc.data, sc.length, sk.data, sk.length, kc.data, kc.length, kk.data,
               kk.length, ca.data, ca.length, in.storeType, 1, err.code, err.text);
  };
  how.putBack = [&](zrqv::ErrorOut e) { return old.PutBackDrive(drive, in.storeType, bridged, e); };
  return ReplaceEntry(old, how, err);
}

// Step 1: true when stored; false means the hard disk takes it.
bool StoreDrive(const FlowColumn& column, HWND owner, zrqv::ErrorOut err, const IssuedItems& in) {
  std::string drive = in.renewalDrive;
  if (column.searchDrive) {
    char found[MAX_PATH] = {};
    drive = ZRQV_Get_RemovableDrive(0, 1, found) > 0 ? found : "";
  }
  if (drive.empty()) {
    ZRQV_SetErrCodeMsg(kErrNoDrive, nullptr, err.code, err.text);
    ShowFailure(owner, err, column.driveFailureText);
    return false;
  }
  if (column.driveBridge && NeedsBridge()) {
    qvuac::BridgeSession bridge;
    if (!bridge.Ensure()) {
      ShowFailure(owner, err, column.driveFailureText);
      return false;
    }
    if (WriteDrive(drive, in, err, true) == 0) return true;
  } else if (WriteDrive(drive, in, err, false) == 0) {
    return true;
  }
  ShowFailure(owner, err, column.driveFailureText);
  return false;
}

enum class Device { kStored, kHard, kAlsoHard };

Device StoreCard(HWND owner, zrqv::ErrorOut err, const IssuedItems& in) {
  char unread[10] = {};
  const bool court = in.caType == 203 || in.caType == 204;
  auto* put = court ? &ZRQV_PutCertKeyToICCard4Court : &ZRQV_PutCertKeyToICCard;
  int rc = put(unread, in.subject.c_str(), in.signCert.data, in.signCert.length, in.signKey.data, in.signKey.length,
               in.kmCert.data, in.kmCert.length, in.kmKey.data, in.kmKey.length, in.random.data, in.random.length, 1,
               err.code, err.text);
  plat::Wipe(unread, sizeof unread);
  if (rc == 0) return Device::kStored;
  // The court card's refusal falls back too: the issued key exists nowhere
  // else, and ending here would lose a certificate the CA has already issued.
  if (court)
    Box(owner, TextOf(kTextCourtCard).c_str(), TextOf(kCaptionNotice).c_str());
  else
    ShowFailure(owner, err, kTextCardFallback);
  return Device::kHard;
}

// A token that refuses the write sends the certificate to the hard disk in
// every flow: the keys exist nowhere else.
Device StoreUsb(const FlowColumn& column, HWND owner, zrqv::ErrorOut err, const IssuedItems& in, int medium) {
  const char* pin = column.usbUsesResetPin && in.tokenPin ? in.tokenPin : "";
  int rc = ZRQV_PutCertKeyToUSBToken(in.signCert.data, in.signCert.length, in.signKey.data, in.signKey.length,
                                     in.kmCert.data, in.kmCert.length, in.kmKey.data, in.kmKey.length, 1, pin, medium,
                                     err.code, err.text);
  if (rc == 0) return Device::kStored;
  ShowFailure(owner, err, kTextToken);
  return Device::kHard;
}

// Step 4. The phone's failures go to the hard disk in every flow, for the
// same reason as the token's.
Device StorePhone(const FlowColumn& column, HWND owner, zrqv::ErrorOut err, const IssuedItems& in) {
  int rc = ZRQV_InitMobilePhone(kPhone, err.code, err.text);
  if (rc == 0) {
    rc = ZRQV_PutCertKeyToMobilePhone(in.signCert.data, in.signCert.length, in.signKey.data, in.signKey.length,
                                      in.kmCert.data, in.kmCert.length, in.kmKey.data, in.kmKey.length, err.code,
                                      err.text);
    ZRQV_UninitMobilePhone(kPhone);
  }
  if (rc != 0) {
    ShowFailure(owner, err, kTextPhone);
    return Device::kHard;
  }
  const bool bridged = NeedsBridge();
  if (!column.phoneQuestionAlways && bridged) return Device::kStored;
  const std::string caption =
      column.phoneQuestionCaption ? TextOf(column.phoneQuestionCaption) : std::string(kInformationCaption);
  if (MessageBoxA(owner, TextOf(kTextAlsoHard).c_str(), caption.c_str(), MB_SYSTEMMODAL | MB_YESNO) == IDYES)
    return Device::kAlsoHard;
  return Device::kStored;
}

int StoreCsp(const FlowColumn& column, zrqv::ErrorOut err, const IssuedItems& in) {
  auto fail = [&] {
    ZRQV_SetErrCodeMsg(column.cspFailureCode, nullptr, err.code, err.text);
    return -1;
  };
  // The CSP takes the random value as a data blob, not as bare bytes.
  CRYPT_DATA_BLOB random{static_cast<DWORD>(in.random.length), const_cast<BYTE*>(in.random.data)};
  if (!in.random.empty() && !CSP_CryptSetKeyParam(in.signKeyHandle, KP_VID_RANDOM, &random, 0)) return fail();
  if (CSP_AddCertificateToStore(in.signProv, in.signKeyHandle, in.signCert.data, in.signCert.length, in.cspName.c_str(),
                                in.signContainer.c_str()) != 0)
    return fail();
  if (!in.kmCert.empty() && in.kmProv &&
      CSP_AddCertificateToStore(in.kmProv, in.kmKeyHandle, in.kmCert.data, in.kmCert.length, in.cspName.c_str(),
                                in.kmContainer.c_str()) != 0)
    return fail();
  return 0;
}

int StorePkcs11(zrqv::ErrorOut err, const IssuedItems& in) {
  if (!in.pkcs11) return -1;
  int code = 0;
  char text[1024] = {};
  unsigned char* objectId = nullptr;
  int objectIdLength = 0;
  unsigned char* kmObjectId = nullptr;
  int kmObjectIdLength = 0;
  int rc =
      ZRQV_PutCertKeyToPKCS11(in.pkcs11, in.signKeyId.data, in.signKeyId.length, in.signCert.data, in.signCert.length,
                              nullptr, 0, in.kmKeyId.data, in.kmKeyId.length, in.kmCert.data, in.kmCert.length, nullptr,
                              0, nullptr, 7, &objectId, &objectIdLength, &kmObjectId, &kmObjectIdLength, &code, text);
  if (rc == 0 && !in.random.empty()) {
    const unsigned char* id = objectId ? objectId : in.signKeyId.data;
    const int idLength = objectId ? objectIdLength : in.signKeyId.length;
    rc = ZRQV_PutRandomToPKCS11(in.pkcs11, id, idLength, in.random.data, in.random.length, &code, text);
  }
  if (objectId) KTO_MemFree(objectId);
  if (kmObjectId) KTO_MemFree(kmObjectId);
  if (rc == 0) return 0;
  *err.code = kErrPkcs11;
  std::snprintf(err.text, static_cast<size_t>(err.size), "[Error] [%d] %s", code, text);
  return -1;
}

}  // namespace

int WriteToDrive(const std::string& drive, const IssuedItems& in, zrqv::ErrorOut err) {
  return WriteDrive(drive, in, err, false);
}

bool IsPrivateCa(int caType) { return caType == 101 || caType == 120 || caType == 213; }

std::string DeletionName(const std::string& subject) {
  std::string name(plat::FieldText(subject.c_str(), 1024));
  if (name.size() > 1023) name.resize(1023);
  std::unique_ptr<char, decltype(&ZRQV_Free)> country(ZRQV_GetRDNField(subject.c_str(), "c", 1), &ZRQV_Free);
  if (!country || std::strlen(country.get()) <= 2) return name;
  // Without a "-" that leaves something before it there is no place to cut:
  // the whole subject names the entry.
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash < 2) return name;
  return name.substr(0, dash - 1);
}

StoreOutcome StoreIssued(const FlowColumn& column, HWND owner, zrqv::ErrorOut err, const IssuedItems& in, int medium) {
  StoreOutcome out{0, medium, false};
  auto toHard = [&] {
    out.fellBack = medium != kHard;
    out.medium = kHard;
    out.result = StoreHard(column, err, in);
    return out;
  };
  switch (medium) {
    case kHard:
      toHard();
      out.offerCopy = column.deviceCopy && out.result == 0;
      return out;
    case kRemovable: return StoreDrive(column, owner, err, in) ? out : toHard();
    case kICCard: return StoreCard(owner, err, in) == Device::kHard ? toHard() : out;
    case kCSP: out.result = StoreCsp(column, err, in); return out;
    case 5:
    case 6:
    case 7: return StoreUsb(column, owner, err, in, medium) == Device::kHard ? toHard() : out;
    case kPKCS11: out.result = StorePkcs11(err, in); return out;
    case kPhone:
      switch (StorePhone(column, owner, err, in)) {
        case Device::kHard: return toHard();
        case Device::kAlsoHard: {
          // The user's extra copy, not a fallback: the phone holds the certificate.
          StoreOutcome o = toHard();
          o.fellBack = false;
          return o;
        }
        default: return out;
      }
    case kMobileService: ZRQV_InitMobilePhone(kMobileService, err.code, err.text); return out;
    default:
      // A medium nothing writes to would drop the issued key: the hard disk keeps it.
      return toHard();
  }
}

}  // namespace qvcs::store
