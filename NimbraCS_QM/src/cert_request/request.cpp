// The certificate request: in the page's process, or handed to the elevated
// broker where the process may not write the chosen medium; and the
// re-request, which runs the same steps in the page's process only.
#include <NimbraCMP_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>
#include <zrqv_log.h>

#include <cstring>
#include <memory>
#include <string>

#include "cert_request/flow.h"
#include "cert_request/request_common.h"
#include "issued_store/store_step.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::certreq {
namespace {

constexpr size_t kPhoneTextMax = 1023;

// The court card must be of the CA type's kind: corporate for 203, personal
// for 204. A card without certificates passes. 0, or -1.
int CheckCourtCard(QVSession* s, int caType) {
  // Stays 0 when CheckPCSC returns anything but 0. Neither test at the end accepts 0, so 203 then
  // ends with 148 and 204 with 149.
  int kind = 0;  // unknown
  if (CheckPCSC() == 0) {
    // Both early returns and the normal path wipe this list before the pointer frees it, because
    // freeing alone leaves the bytes in the heap. A new return in this block has to wipe it too.
    auto list = std::make_unique<SmartCardCertList>();
    int code = 0;
    char text[1024] = {};
    if (ZRQV_GetCertKeysFromICCard4Court(list.get(), &code, text) < 0) {
      plat::Wipe(list.get(), sizeof(SmartCardCertList));
      Fail(s, kErrElevated);
      return kFail;
    }
    if (list->nCount <= 0) {
      plat::Wipe(list.get(), sizeof(SmartCardCertList));
      return kOk;
    }
    auto info = std::make_unique<KTO_CERT_INFO_EX>();
    // Only the first certificate on the card decides the kind. It is parsed before the wipe
    // because certDER lies inside the list.
    const int rc = KTO_ExtractCertInfoEx(0, nullptr, list->certDER[0], list->nCertLen[0], 1, info.get());
    plat::Wipe(list.get(), sizeof(SmartCardCertList));
    if (rc != 0) return kFail;
    // One filled field of the four is enough: a card with just a registeredNumber is kind 1,
    // passes for 203 and is refused with 149 for 204. strnlen keeps the read inside a field that
    // has no terminator.
    const bool corporate = strnlen(info->registeredNumber, sizeof info->registeredNumber) ||
                           strnlen(info->representativeName, sizeof info->representativeName) ||
                           strnlen(info->representativeTitle, sizeof info->representativeTitle) ||
                           strnlen(info->corporationName, sizeof info->corporationName);
    kind = corporate ? 1 : 2;
  }
  if (caType == kCourtCorporate && kind != 1) {
    Fail(s, kErrCorporate);
    return kFail;
  }
  if (caType == kCourtPersonal && kind != 2) {
    Fail(s, kErrPersonal);
    return kFail;
  }
  return kOk;
}

// The elevated run stores the bare -707 and drops the module's code and text; the other runs store
// -1300 with both. The result is -1 either way, so a caller can return it directly.
int ExchangeFailure(QVSession* s, const Codes& codes, int code, const char* text) {
  if (codes.elevated)
    Fail(s, kErrElevated);
  else
    FailWithModule(s, kErrProtocol, code, text ? text : "");
  return kFail;
}

}  // namespace

// A two-pair request or key update whose key-management half the CA refused:
// the protocol client hands back, with the exchange's failure, the signing
// pair the CA issued and confirmed (its key too where the medium does not
// hold it).
bool OnlySigningHalfIssued(const ProtocolOutputs& out, int medium, int code, int exchangeFailed) {
  // The code has to be the one the caller names, since a request and a key update report the
  // refusal differently. A kmCert that did arrive means this is not the half-issued case.
  if (code != exchangeFailed || !out.signCert.length || out.kmCert.length) return false;
  // On a disk, drive or card a certificate without its key cannot be used, so with an empty
  // signKey the exchange counts as a plain failure.
  return medium == kCSP || medium == kPKCS11 || out.signKey.length;
}

// Takes back what the exchange made on a CSP or PKCS#11 token; for other media it does nothing.
// The old names and ids mark what must survive: a renewal that failed still needs its old pair.
// storeRan says whether the store step was started, and with it whether a certificate may already
// be filed with the key.
void RemoveNew(int medium, const std::string& oldSignContainer, const std::string& oldKmContainer,
               const KTO_BIN& oldSignId, const KTO_BIN& oldKmId, const ProtocolOutputs& out, bool storeRan) {
  if (medium == kCSP) {
    const char* provider = out.providerName;
    auto drop = [&](const char* container, HCRYPTPROV prov, HCRYPTKEY key, const KTO_BIN& cert) {
      // A name shared with either old container is skipped, as deleting it would take the key the
      // user goes on using.
      if (!container || !*container || container == oldSignContainer || container == oldKmContainer) return;
      // Removal together with the certificate is tried first, and only when the store step ran and
      // both handles and the certificate are there. If it is skipped or fails, control falls
      // through to the call below, which needs no more than the provider and container names.
      if (storeRan && prov && key && cert.data && cert.length &&
          CSP_DeleteCertificateFormCSPNReg(provider, prov, key, container, cert.data, static_cast<int>(cert.length)) ==
              0)
        return;
      CSP_AcquireCSP(provider, container, 3);
    };
    drop(out.signContainer, out.signProvider, out.signKeyHandle, out.signCert);
    drop(out.kmContainer, out.kmProvider, out.kmKeyHandle, out.kmCert);
  } else if (medium == kPKCS11) {
    auto same = [](const KTO_BIN& a, const KTO_BIN& b) {
      // An empty id equals nothing, so a request, which has no old pair, blocks none of its new
      // ids. The lengths are compared first to keep memcmp inside both buffers.
      return a.length && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
    };
    auto usable = [&](const KTO_BIN& id) {
      return id.data && id.length && !same(id, oldSignId) && !same(id, oldKmId);
    };
    // Each half is judged by itself: if only the key-management id matches an old one, the signing
    // id is still deleted and the other is passed as null with length 0.
    const KTO_BIN* sign = usable(out.signKeyId) ? &out.signKeyId : nullptr;
    const KTO_BIN* km = usable(out.kmKeyId) ? &out.kmKeyId : nullptr;
    if (!sign && !km) return;
    int code = 0;
    char text[1024] = {};
    // A failure is only logged, because the session already holds the error that led here and that
    // one should reach the user.
    if (ZRQV_DeleteCertKeyFromPKCS11(&ThePkcs11Context(), 0, sign ? sign->data : nullptr,
                                     sign ? static_cast<int>(sign->length) : 0, km ? km->data : nullptr,
                                     km ? static_cast<int>(km->length) : 0, &code, text) != 0)
      ZRQV_LOG(ZRQV_WARN, "[RemoveNew] the new keys could not be removed from the token: %d", code);
  }
}

// The signing pair is stored; the session tells of the refused half, with
// the CA's answer after it. -1.
int KmHalfRefused(QVSession* s, int code, const char* text) {
  // The caller gets -1 although a certificate was stored; -1322 in the session is what tells this
  // end from a real failure. A null text leaves the line ending after the bracketed code. A text
  // that is given must be a buffer of 1,024 characters.
  std::string message = TextOf(kTextKmRefused);
  message += "\n\n[Error] [" + std::to_string(code) + "] " + std::string(text ? plat::FieldText(text, 1024) : "");
  StoreErrorCodeMsg(s, kErrKmRefused, message);
  return kFail;
}

namespace {

store::Bytes View(const KTO_BIN& b) { return {b.data, static_cast<int>(b.length)}; }

}  // namespace

// Takes the encrypted keys, not the plain ones, so EncryptKeys has to run first. Keep out and the
// password buffers alive until the store step has finished, as the items are built from their
// pointers. The store type comes from row, which lets the renewal pass a changed copy.
store::IssuedItems Items(const ProtocolOutputs& out, const CaRow& row, const char* password, const char* tokenPin) {
  store::IssuedItems in;
  // A std::string must not be built from a null pointer, so a text the protocol client did not set
  // becomes an empty one. The validity and both container names are treated alike.
  in.subject = out.subject ? out.subject : "";
  in.signCert = View(out.signCert);
  in.signKey = View(out.encSignKey);
  in.kmCert = View(out.kmCert);
  in.kmKey = View(out.encKmKey);
  in.caCerts = View(out.caCerts);
  in.random = View(out.random);
  in.validity = out.validity ? out.validity : "";
  in.caType = row.caType;
  in.storeType = row.storeType;
  in.password = password;
  in.tokenPin = tokenPin;
  in.cspName = out.providerName;
  in.signContainer = out.signContainer ? out.signContainer : "";
  in.kmContainer = out.kmContainer ? out.kmContainer : "";
  in.signProv = out.signProvider;
  in.kmProv = out.kmProvider;
  in.signKeyHandle = out.signKeyHandle;
  in.pkcs11 = &ThePkcs11Context();
  in.signKeyId = View(out.signKeyId);
  in.kmKeyId = View(out.kmKeyId);
  return in;
}

store::StoreOutcome StoreIntoSession(QVSession* s, const store::FlowColumn& column, const store::IssuedItems& items,
                                     int medium) {
  int code = 0;
  // As large as the session's own message field, so the store step can write as long a message as
  // the session can hold.
  auto text = std::make_unique<char[]>(sizeof s->szErrMsg);
  const store::StoreOutcome out = store::StoreIssued(
      column, s->hParentWnd, zrqv::ErrorOut{&code, text.get(), int(sizeof s->szErrMsg)}, items, medium);
  // The session is written only on failure. After a success its code and message stay as they
  // were, and PutValidity can fill in the message.
  if (out.result != 0) StoreErrorCodeMsg(s, code, plat::FieldText(text.get(), sizeof s->szErrMsg));
  return out;
}

// On success the message field carries the validity text instead of an error, and the code is
// kept. It has to come after the last step that may store an error.
void PutValidity(QVSession* s, const char* validity) { StoreErrorCodeMsg(s, s->nErrCode, validity ? validity : ""); }

// Runs one request from medium preparation to storing; codes selects the plain, elevated or
// re-request variant. Everything up to the store step can still refuse, and a refusal there leaves
// no certificate filed. Gives 0, -1, or the toolkit's code when the encryption fails.
int RunRequest(QVSession* s, const Codes& codes, RequestArgs& a) {
  sign::ClearPkcs11();
  struct CloseToken {
    ~CloseToken() { sign::ClosePkcs11(); }
  } closeToken;
  // This cuts the caller's buffer, so a.caAddress holds just the server part afterwards.
  const CaAddress address = SplitAddress(a.caAddress);
  const CaRow* found = FindRow(kRequestRows, a.caType);
  if (!found) {
    Fail(s, kErrCaType);
    return kFail;
  }
  const CaRow row = codes.elevated ? ElevatedRow(*found) : *found;
  const std::string waitText = WaitText(row, a.waitName);
  // Comes before the medium is prepared, so a card of the wrong kind is refused before a password
  // is asked for. The low 8 bits were already resolved by FindRow, hence row.caType and not
  // a.caType.
  if (!codes.elevated && IsCourt(row.caType) && CheckCourtCard(s, row.caType) != kOk) return kFail;

  // Both buffers live to the end of the function because the store step needs them long after the
  // prompt.
  NewPassword password, resetPin;
  if (PrepareMedium(s, codes.preparation, a.caType, a.medium, password, &resetPin) != kOk) return kFail;
  WaitWindow wait;
  if (ShowsWaitWindow(a.medium)) wait.Show(s->hParentWnd, waitText);

  ProtocolOutputs out;
  int code = 0;
  char text[1024] = {};
  std::string server = address.server;
  char pin[] = "0000";
  // Both functions take the same arguments, so one call serves both; a change to the argument list
  // has to suit the two of them.
  const auto call = codes.reRequest ? &ZRQV_CERT_ReRequestEx : &ZRQV_CERT_RequestEx;
  const int rc = call(s->hParentWnd, a.caType, a.medium, server.data(), a.port, a.refNum, a.authCode, pin, a.caCertDn,
                      a.caServerDn, ProtocolFlags(a.option), &out.signCert, &out.signKey, &out.signCompanion,
                      &out.kmCert, &out.kmKey, &out.kmCompanion, &out.random, &out.caCerts, s->szProviders1,
                      out.providerName, &out.signProvider, &out.signKeyHandle, &out.signContainer, &out.kmProvider,
                      &out.kmKeyHandle, &out.kmContainer, &out.subject, &out.validity, s->szProviders2,
                      &ThePkcs11Context(), &out.signKeyId, &out.signPublic, &out.signPrivate, &out.kmKeyId,
                      &out.kmPublic, &out.kmPrivate, &code, text);
  // Closed before the root question or a message can appear, so the wait window does not stand
  // beside them.
  wait.Close();
  // The signing pair of a half-refused two-pair request is kept as a one-pair
  // answer would be: dropping it would lose an issued certificate (and, for
  // software keys, its only key).
  const bool halfIssued = rc != 0 && OnlySigningHalfIssued(out, a.medium, code, kCmpRequestFailed);
  // A failure from here leaves the key sets or token keys the exchange made
  // and handed out with nothing of the user's naming them: they go, unless
  // the store step stored them.
  NewKeysUnlessStored newKeys(a.medium, out);
  // The module's code wins, and rc stands in when that is 0: code 0 with rc -5 reports -5. newKeys
  // already exists here, so this return is covered by it as well.
  if (rc != 0 && !halfIssued) return ExchangeFailure(s, codes, code ? code : rc, text);

  if (CheckSubjectName(s, out.subject, codes.elevated ? kErrElevated : kErrNoName) != kOk) return kFail;
  if (ConfirmRoot(s, a.option, a.caType, out.signCert, codes.elevated ? kErrElevated : kErrRootRefused) != kOk)
    return kFail;
  // Unlike the other steps this passes the toolkit's code on as the result, so callers must test
  // for non-zero and not for -1.
  if (const int erc = EncryptKeys(s, row, a.medium, password.data(), out, codes.elevated ? kErrElevated : kErrKeyEncrypt);
      erc != kOk)
    return erc;

  store::IssuedItems items = Items(out, row, password.data(), resetPin.data());
  if (a.profileDir) items.profileDir = a.profileDir;
  // Set before the call, since a store step that fails halfway may already have filed a
  // certificate, and RemoveNew then has to try the removal that includes it.
  newKeys.storeRan = true;
  const store::StoreOutcome stored = StoreIntoSession(s, *codes.column, items, a.medium);
  if (stored.result != 0) return kFail;
  newKeys.stored = true;
  // Returns before the validity and the device copy, so the session keeps the refusal's message
  // and no half pair is offered to a device.
  if (halfIssued) return KmHalfRefused(s, code, text);

  PutValidity(s, out.validity);
  if (a.copyToDevice == 1 && stored.offerCopy) {
    int copyCode = 0;
    char copyText[1024] = {};
    // The certificate is already stored, so a failed copy is only shown in a box and the request
    // still returns 0.
    if (RequestCertificateForDevice(s->hParentWnd, row.caType, row.storeType, s->nAvailableStorage, s->szProviders2,
                                    s->szProviders1, items.subject.c_str(), items.signCert.data,
                                    items.signCert.length, items.signKey.data, items.signKey.length,
                                    items.kmCert.data, items.kmCert.length, items.kmKey.data, items.kmKey.length,
                                    items.random.data, items.random.length, items.caCerts.data,
                                    items.caCerts.length, password.data(), copyText, &copyCode) != 0) {
      const std::string shown = *copyText ? copyText : TextOf(store::kTextCopyFailed);
      MessageBoxA(s->hParentWnd, shown.c_str(), TextOf(kCaptionNotice).c_str(), MB_ICONWARNING | MB_SYSTEMMODAL);
    }
  }
  return kOk;
}

// Court types skip the dialog and go to the card; the low 8 bits decide, so 459 (256 + 203) counts
// as 203. Otherwise the dialog opens on the session's default. An end other than 0, -1 or -2 gives
// -1 and stores no code.
int ChooseMedium(QVSession* s, int caType, int& medium) {
  if (IsCourt(caType & 0xFF)) {
    medium = kICCard;
    return kOk;
  }
  medium = SetDefaultCertLocation(0, s->nCertLoc, s->nAvailableStorage);
  const int rc = sign::LocationEx(s->hParentWnd, 0, &medium, s->nAvailableStorage, s->szProviders2, s->szProviders1);
  if (rc == 0) return kOk;
  if (rc == -1) Fail(s, kErrLocationCancelled);
  if (rc == -2) Fail(s, kErrLocationNone);
  return kFail;
}

namespace {

// The phone session row the elevated process is given: "127.0.0.0" and four
// "&"-joined fields. False when the joined text would pass 1,023
// characters: a cut field would hand over another number.
bool PhoneHandOver(std::string& text) {
  text = "127.0.0.0";
  for (int field = 1; field <= 4; ++field) {
    char value[1024] = {};
    text += '&';
    if (GetMPhoneData("127.0.0.0", field, value, sizeof value, 9) == 0) text += std::string(value, strnlen(value, sizeof value));
  }
  return text.size() <= kPhoneTextMax;
}

}  // namespace

// The phone text is checked first, so one that is too long ends the request before the broker is
// started. The broker has to be ready before the settings are handed over, and they before the
// request itself. The elevated run's code and message go straight into the session's fields.
int RequestCertificateForUAC(QVSession* s, RequestArgs& a) {
  std::string phone;
  if (!PhoneHandOver(phone)) {
    Fail(s, kErrElevated);
    return kFail;
  }
  char profile[260] = {};
  qvSHGetFolderPath(0, 0x28, 0, 0, profile);
  qvuac::BridgeSession broker;
  if (!broker.Ensure()) {
    MessageBoxA(s->hParentWnd, "init fail", TextOf(kCaptionNotice).c_str(), MB_OK | MB_SYSTEMMODAL);
    return kFail;
  }
  SetMPhoneDataExForUAC4Vista(phone.c_str(), 0x11);
  SetVKeyOptForUAC(s->szVKeyOption);
  // The page's CA certificate DN does not travel: the CA name QV_PutCertificate left takes its place.
  const int rc = RequestCertificateForUAC4Vista(s->hParentWnd, s->szProviders2, s->szProviders1, s->nAvailableStorage,
                                                a.port, a.caAddress, a.refNum, a.authCode, a.caType, a.option,
                                                s->szCAName, a.caServerDn, a.medium, profile, a.copyToDevice,
                                                &s->nErrCode, s->szErrMsg);
  return rc;
}

// Works on a copy, so the caller's waitName stays unchanged. The pointers are shared, though, and
// the address buffer is still cut.
int RequestCertificateForPlain(QVSession* s, RequestArgs& a) {
  // Text 10257's %s is the CA name QV_PutCertificate left, not the page's DN.
  RequestArgs plain = a;
  plain.waitName = s->szCAName;
  return RunRequest(s, kPlainCodes, plain);
}

}  // namespace qvcs::certreq

using namespace qvcs::certreq;

QVCS_API int QV_RequestCertificate(QVSession* session, int ConnectPort, char* strCAIP, char* strRefNum,
                                   char* strAuthCode, int CAType, int nOption, char* strCACertDN, char* strCAServerDN,
                                   int bCopyToDevice) {
  if (!session) return kFail;
  return plat::Guarded(kFail, [&] {
    SetVKeyOpt(session->szVKeyOption);
    PromptNotices notices;
    RequestArgs a{ConnectPort, strCAIP, strRefNum, strAuthCode, CAType, nOption, strCACertDN, strCAServerDN};
    a.copyToDevice = bCopyToDevice;
    if (ChooseMedium(session, CAType, a.medium) != kOk) return kFail;
    // Only the disk, the drive and the CSP can go through the broker; cards and tokens stay in
    // this process whatever CheckVista says, and it is not even asked for them.
    const bool viaBridge = (a.medium == kHard || a.medium == kRemovable || a.medium == kCSP) && CheckVista(1) == 1;
    return viaBridge ? RequestCertificateForUAC(session, a) : RequestCertificateForPlain(session, a);
  });
}

// The elevated side of the request: the medium was chosen in the page's process, so no selection
// dialog is shown. It works on a session made from ctx.
QVCS_API int QV_RequestCertificate4Vista(QVRequestCtx* ctx, int ConnectPort, char* strCAIP, char* strRefNum,
                                         char* strAuthCode, int CAType, char* szProfileDir, int nOption,
                                         char* strCACertDN, char* strCAServerDN, int nMedium, int bCopyToDevice) {
  if (!ctx) return kFail;
  CtxSession session(*ctx);
  RequestArgs a{ConnectPort, strCAIP, strRefNum, strAuthCode, CAType, nOption, strCACertDN, strCAServerDN};
  a.medium = nMedium;
  a.copyToDevice = bCopyToDevice;
  a.profileDir = szProfileDir;
  // The bridge sends the CA name in the place of the certificate DN, so this argument is the name
  // the wait text needs.
  a.waitName = strCACertDN;
  const int rc = plat::Guarded(kFail, [&] { return RunRequest(session.get(), kElevatedCodes, a); });
  // Stands outside the guarded call, so the code and message reach ctx after a failed run too.
  session.WriteBack(*ctx);
  return rc;
}

QVCS_API int QV_ReRequestCertificate(QVSession* session, int ConnectPort, char* strCAIP, char* strRefNum,
                                     char* strAuthCode, int CAType, int nOption, char* strCACertDN,
                                     char* strCAServerDN) {
  if (!session) return kFail;
  return plat::Guarded(kFail, [&] {
    RequestArgs a{ConnectPort, strCAIP, strRefNum, strAuthCode, CAType, nOption, strCACertDN, strCAServerDN};
    if (ChooseMedium(session, CAType, a.medium) != kOk) return kFail;
    a.waitName = session->szCAName;
    return RunRequest(session, kReRequestCodes, a);
  });
}
