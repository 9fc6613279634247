// The delete button: the selected row's certificate is read again from its
// medium, deleted there (through the elevation bridge where the store needs
// it) and only then removed from the list record and the list, so a failed
// delete leaves both as they were.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "cert_find.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "lang_texts.h"
#include "list_views.h"
#include "select_state.h"

namespace nimui {
namespace {


struct Der {
  KTO_BIN bin{};
  ~Der() { ZRQV_Free(bin.data); }
};

void Report(HWND dialog, const std::string& text, int caption, UINT icon = MB_ICONWARNING) {
  SetDlgItemTextA(dialog, kSelectionStatus, text.c_str());
  MessageBoxA(dialog, text.c_str(), UiText(caption).c_str(), MB_OK | icon | MB_SYSTEMMODAL);
}
void ReportText(HWND dialog, int text, int caption) { Report(dialog, UiText(text), caption); }

bool SameNoCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

int FindHardCertDNListIndex(const HardCertDNList* l, const char* subject, const char* issuer, int type, bool withType) {
  for (int i = 0; l && i < l->nCount; ++i)
    if (SameNoCase(l->ppDNArr[i], subject) && (!issuer || SameNoCase(l->ppIssuerDNArr[i], issuer)) &&
        (!withType || (l->pHardCertType && l->pHardCertType[i] == type)))
      return i;
  return -1;
}

int FindFileCertListIndex(const FileCertList* l, const char* subject, const char* issuer) {
  for (int i = 0; l && i < l->nCount; ++i)
    if (SameNoCase(l->ppDNArr[i], subject) && SameNoCase(l->ppIssuerDNArr[i], issuer)) return i;
  return -1;
}

// A delete that may need the bridge: retried through it when it fails in a
// process that cannot write the store itself.
template <class Plain, class Bridged>
int WithBridgeRetry(Plain plain, Bridged bridged) {
  if (plain() == 0) return 0;
  if (CheckVista(1) != 1) return -1;
  qvuac::BridgeSession broker;
  if (!broker.Ensure()) return -1;
  return bridged();
}

// The hard disk's stores on Vista and later below high integrity: written by
// the elevated broker, started for this delete and stopped after it. An
// elevated process (and any before Vista) writes them itself; it has no
// broker to start. A broker that does not start sets *noBroker; nothing is
// deleted then.
template <class Plain, class Bridged>
int DeleteOnHardDisk(bool bridged, bool* noBroker, Plain plain, Bridged viaBridge) {
  if (!bridged) return plain();
  qvuac::BridgeSession broker;
  if (!broker.Ensure()) return *noBroker = true, -1;
  return viaBridge();
}

// The number of entries in the list of kind listKind that the delete at
// location c acts on; -1 for no such list.
int EntryCount(const SelectUserCertState* s, int c, int listKind) {
  auto count = [](const auto* l) { return l ? int(l->nCount) : 0; };
  switch (c) {
    case 0:
      return listKind == kRowFromList          ? count(s->item.hcl)
             : listKind == kRowFromPrivateList ? count(s->item.hpcl)
             : listKind == kRowFromNameList    ? count(s->item.hcnnl)
                                               : -1;
    case 1:
      return listKind == kRowFromList          ? count(s->item.fcl)
             : listKind == kRowFromPrivateList ? count(s->item.fpcl)
             : listKind == kRowFromNameList    ? count(s->item.fcpl)
                                               : -1;
    case 2: return listKind == kRowFromList ? count(s->item.sccl) : -1;
    case 3: return listKind == kRowFromList ? count(s->item.cspl) : -1;
    case 5: case 6: case 7: return listKind == kRowFromList ? int(s->usbTokenList.nCount) : -1;
    case 8: return listKind == kRowFromList ? int(s->pkcs11List.nCount) : -1;
    default: return -1;
  }
}

// The rows keep their entries' indexes: once the deleted entry left its
// list, the later entries of that list moved up one, and so do the indexes
// their rows hold. When the list lost more than that one entry the rows of
// that list can no longer say which entry they show: they keep none, and
// what acts on them goes by their names (two that fit are refused).
void FollowRemovedEntry(HWND list, ListEntry removed, int before, int after) {
  for (int r = 0, n = ListRowCount(list); r < n; ++r) {
    const ListEntry e = ListEntryOf(list, r);
    if (e.listKind != removed.listKind) continue;
    LPARAM param = 0;
    if (after == before - 1 && e.index != removed.index)
      param = ListEntryParam(e.listKind, e.index > removed.index ? e.index - 1 : e.index);
    LVITEMA item{};
    item.mask = LVIF_PARAM;
    item.iItem = r;
    item.lParam = param;
    SendMessageA(list, LVM_SETITEMA, 0, LPARAM(&item));
  }
}

}  // namespace

int OnCommandDel(HWND dialog, SelectUserCertState* s) {
  SetDlgItemTextA(dialog, kSelectionStatus, "");
  const int c = s->certLocation;
  if (c == 12) {
    ReportText(dialog, 20105, 1278);
    return 0;
  }
  char user[128] = "", issuerCN[128] = "", subjectDN[4096] = "", storeType[128] = "";
  const int selected = GetListViewSelectedItem(GetDlgItem(dialog, kCertListId), nullptr, user, nullptr, nullptr,
                                               issuerCN, subjectDN, storeType, sizeof subjectDN);
  if (selected < 0) {
    ReportText(dialog, 20019, 1278);
    return 0;
  }
  if (MessageBoxA(dialog, UiText(10016).c_str(), UiText(1216).c_str(), MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) !=
      IDYES) {
    ReportText(dialog, 10017, 1278);
    return 0;
  }
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(10018).c_str());

  nimbra::texts::Kept o;
  Der der;
  OwnedCertKeyDerData rec;
  int caKind = 0;
  // The row's own certificate is the one deleted.
  const ListEntry entry = ListEntryOf(GetDlgItem(dialog, kCertListId), selected);
  const EntryPin pin(entry);
  switch (c) {
    case 0:
      caKind = GetCertUStringData_HARDEx(user, issuerCN, subjectDN, storeType, s->item.hcl, s->item.hcnnl,
                                         s->item.hpcl, &der.bin, &o.code, o.text);
      break;
    case 1:
      caKind = GetCertUStringData_FILE(user, issuerCN, subjectDN, s->item.fcl, s->item.fcpl, s->item.fpcl, &der.bin,
                                       &o.code, o.text);
      break;
    case 2:
      caKind = GetCertUStringData_ICCARD(user, issuerCN, subjectDN, s->item.sccl, &der.bin, &o.code, o.text);
      break;
    case 3:
      caKind = GetCertKeyDerData_CSP(user, issuerCN, subjectDN, s->item.cspl, CertKeyDerDataOut(rec), &o.code, o.text);
      break;
    case 5:
    case 6:
    case 7:
      caKind = GetCertUStringData_USBToken(user, issuerCN, subjectDN, &s->usbTokenList, &der.bin, &o.code, o.text);
      break;
    case 8:
      caKind = GetCertKeyDerData_PKCS11(user, issuerCN, subjectDN, nullptr, &s->pkcs11List, CertKeyDerDataOut(rec),
                                        &o.code, o.text);
      break;
    default:  // the virtual card and the phones have no delete
      ReportText(dialog, 20015, 1424);
      return 0;
  }
  if (caKind < 0) {
    Report(dialog, o.text, 1216);
    return 0;
  }

  // The row's own subject and issuer DN, read from the certificate.
  auto info = std::make_unique<KTO_CERT_INFO>();
  std::string subject, issuer;
  if (c == 3 || c == 8) {
    subject = rec ? rec->szSubjectDN : "";
    issuer = rec ? rec->szIssuerDN : "";
  } else {
    if (!der.bin.data || KTO_ExtractCertInfo(0, nullptr, der.bin.data, int(der.bin.length), 1, info.get()) != 0) {
      ReportText(dialog, 20015, 1424);
      return 0;
    }
    subject = info->subjectDN;
    issuer = info->issuerDN;
    if (c == 2 || (c >= 5 && c <= 7))
      caKind = ZRQV_GetIssuerCAType(issuer.c_str(), der.bin.data, int(der.bin.length), 0);
  }

  const int entriesBefore = EntryCount(s, c, entry.listKind);
  int rc = -1;
  const bool vista = CheckVista(0) == 1;
  const bool bridged = vista && CheckVista(1) == 1;
  bool noBroker = false;
  switch (c) {
    case 0: {
      if (caKind != 0) {
        const int type = storeType[0] ? std::atoi(storeType) : 0;
        // The row's own entry gives the folder (its wide DN and store type).
        const HardCertDNList* hcl = s->item.hcl;
        const int at = entry.listKind == kRowFromList && hcl && hcl->ppDNArr && entry.index >= 0 &&
                               entry.index < hcl->nCount && SameNoCase(hcl->ppDNArr[entry.index], subject.c_str())
                           ? entry.index
                       : entry.listKind == 0
                           ? FindHardCertDNListIndex(s->item.hcl, subject.c_str(), nullptr, type,
                                                     caKind == 1 && storeType[0])
                           : -1;
        if (at < 0) {
          SetDlgItemTextA(dialog, kSelectionStatus, UiText(20019).c_str());
          return 0;
        }
        const int hardType = s->item.hcl->pHardCertType ? s->item.hcl->pHardCertType[at] : 0;
        const WCHAR* wsubject = s->item.hcl->ppDNArrW ? s->item.hcl->ppDNArrW[at] : nullptr;
        if (vista) {
          // A copy under LocalLow (type 5) is the user's own; the others are
          // removed as the broker would, with the profile's VirtualStore copy.
          char profile[MAX_PATH] = "";
          qvSHGetFolderPath(0, 40, 0, 0, profile);
          rc = hardType == 5
                   ? ZRQV_DeleteCertKeyFromHardEx(subject.c_str(), wsubject, 5, profile, &o.code, o.text)
                   : DeleteOnHardDisk(
                         bridged, &noBroker,
                         [&] { return ZRQV_DeleteCertKeyFromHardEx(subject.c_str(), wsubject, 0, profile, &o.code, o.text); },
                         [&] { return ZRQV_DeleteCertKeyFromHard4Vista(subject.c_str(), wsubject, profile, &o.code, o.text); });
        } else {
          rc = ZRQV_DeleteCertKeyFromHard(subject.c_str(), wsubject, &o.code, o.text);
        }
        if (rc == 0) ZRQV_DeleteItemFromHardCertDNList(subject.c_str(), issuer.c_str(), hardType, &s->item.hcl, 2);
        break;
      }
      const std::string nick = std::string(user) + " - " + issuerCN;
      nimbra::texts::Kept probe;
      char* stored = ZRQV30_Read_Cert(2, nick.c_str(), 0, &probe.code, probe.text);
      if (stored) {
        ZRQV_Free(stored);
        rc = DeleteOnHardDisk(
            bridged, &noBroker,
            [&] {
              const int r = ZRQV30_Delete_Cert(2, nick.c_str(), 0, &o.code, o.text);
              return r == 0 ? ZRQV30_Delete_Key(nick.c_str(), 0, &o.code, o.text) : r;
            },
            [&] {
              const int r = ZRQV30_Delete_Cert4Vista(2, nick.c_str(), 0, &o.code, o.text);
              return r == 0 ? ZRQV30_Delete_Key4Vista(nick.c_str(), 0, &o.code, o.text) : r;
            });
        if (rc == 0) ZRQV30_DeleteItemFromHardCertNickNameList(user, issuerCN, &s->item.hcnnl);
      } else {
        rc = DeleteOnHardDisk(
            bridged, &noBroker, [&] { return ZRQV_DeleteCertKeyFromHard_PRI(subject.c_str(), &o.code, o.text); },
            [&] { return ZRQV_DeleteCertKeyFromHard_PRI4Vista(subject.c_str(), &o.code, o.text); });
        if (rc == 0) ZRQV_DeleteItemFromHardCertDNList(subject.c_str(), issuer.c_str(), 0, &s->item.hpcl, 0);
      }
      break;
    }
    case 1: {
      const char* drive = s->rememberedDrive;
      const int at = FindFileCertListIndex(s->item.fcl, subject.c_str(), issuer.c_str());
      char* id = ZRQV_GetRDNField(subject.c_str(), "id", 1);
      const bool keyPair = id != nullptr;
      ZRQV_Free(id);
      if (caKind != 0 && at >= 0) {
        const WCHAR* w = s->item.fcl->ppDNArrW ? s->item.fcl->ppDNArrW[at] : nullptr;
        rc = WithBridgeRetry([&] { return ZRQV_DeleteCertKeyFromFile_Drv(drive, subject.c_str(), w, &o.code, o.text); },
                             [&] { return ZRQV_DeleteCertKeyFromFile_Drv4Vista(drive, subject.c_str(), w, &o.code, o.text); });
        if (rc == 0) ZRQV_DeleteItemFromFileCertDNList(subject.c_str(), issuer.c_str(), &s->item.fcl, 0);
      } else if (keyPair) {
        rc = WithBridgeRetry([&] { return ZRQV30_DeleteCertKeyFromFile(drive, subject.c_str(), &o.code, o.text); },
                             [&] { return ZRQV30_DeleteCertKeyFromFile4Vista(drive, subject.c_str(), &o.code, o.text); });
        if (rc != 0) {
          ReportText(dialog, 20011, 1369);
          return 0;
        }
        ZRQV_DeleteItemFromFilePemCertList(user, issuerCN, &s->item.fcpl);
      } else {
        rc = WithBridgeRetry([&] { return ZRQV_DeleteCertKeyFromFile_PRI_Drv(drive, subject.c_str(), &o.code, o.text); },
                             [&] { return ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(drive, subject.c_str(), &o.code, o.text); });
        if (rc == 0) ZRQV_DeleteItemFromFileCertDNList(subject.c_str(), issuer.c_str(), &s->item.fpcl, 0);
      }
      break;
    }
    case 2: {
      // The card finds the set it deletes by the subject DN: beside another
      // entry of that DN it could take the other's, so nothing is deleted.
      if (s->item.sccl && CardEntriesUnderDn(*s->item.sccl, subject.c_str()) > 1) {
        ReportText(dialog, 20015, 1424);
        return 0;
      }
      rc = ZRQV_DeleteCertKeyFromICCard(nullptr, subject.c_str(), issuer.c_str(), &o.code, o.text);
      if (rc == 0) {
        // The whole DNs as the listing stored them: the record's match is by
        // containment, so a common name would also drop every row whose name
        // contains it ("kim" in "kimchi"), and a "name[id]" row none.
        SmartCardCertList* fresh = nullptr;
        if (ZRQV_DeleteItemFromICCARDCertDNList(subject.c_str(), issuer.c_str(), s->item.sccl, &fresh) == 0 && fresh) {
          WipeAndFreeList(s->item.sccl);  // it holds the card PIN and the encrypted keys
          s->item.sccl = fresh;
        }
      }
      break;
    }
    case 3: {
      rc = CSP_DeleteCertificateFormCSPNReg(s->cspName, rec->hSignKey, rec->hSignProv,
                                            reinterpret_cast<const char*>(rec->pSignContainer), rec->pCert,
                                            rec->nCertLen);
      if (rc == 0 && rec->pKmCert && rec->nKmCertLen > 0)
        rc = CSP_DeleteCertificateFormCSPNReg(s->cspName, rec->hKmKey, rec->hKmProv,
                                              reinterpret_cast<const char*>(rec->pKmContainer), rec->pKmCert,
                                              rec->nKmCertLen);
      if (rc == 0 && (entry.listKind != kRowFromList ||
                      ZRQV_DeleteItemAtFromCSPList(entry.index, rec->pCert, rec->nCertLen, s->item.cspl) != 0))
        ZRQV_DeleteItemFromCSPList(subject.c_str(), issuer.c_str(), s->item.cspl);
      break;
    }
    case 5:
    case 6:
    case 7:
      rc = ZRQV_DeleteCertKeyFromUSBToken(subject.c_str(), "", 5, &o.code, o.text);
      if (rc == 0) ZRQV_DeleteItemFromUSBToken(subject.c_str(), issuer.c_str(), &s->usbTokenList);
      break;
    case 8: {
      if (!s->pkcs11Ctx) break;
      if (ZRQV_LoginPKCS11(s->pkcs11Ctx, dialog, &o.code, o.text) != 0) {
        // A refused log-in leaves no PIN behind in the shared context.
        plat::Wipe(s->pkcs11Ctx->szPin, sizeof s->pkcs11Ctx->szPin);
        Report(dialog, o.text, 1216);
        return 0;
      }
      rc = ZRQV_DeleteCertKeyFromPKCS11(s->pkcs11Ctx, 0, rec->pSignKeyId, rec->nSignKeyIdLen, rec->pKmKeyId,
                                        rec->nKmKeyIdLen, &o.code, o.text);
      // Only the row's own entry leaves the list: a renewal shares its names.
      if (rc == 0 && (entry.listKind != kRowFromList ||
                      ZRQV_DeleteItemAtFromPKCS11(entry.index, rec->pCert, rec->nCertLen, &s->pkcs11List) != 0))
        ZRQV_DeleteItemFromPKCS11(subject.c_str(), issuer.c_str(), &s->pkcs11List);
      ZRQV_LogoutPKCS11(s->pkcs11Ctx, nullptr, nullptr);
      break;
    }
    default: break;
  }
  if (noBroker) {
    ReportText(dialog, 20358, 1216);
    return 0;
  }
  if (rc != 0) {
    Report(dialog, o.text, 1216);
    return 0;
  }
  HWND list = GetDlgItem(dialog, kCertListId);
  const int row = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row >= 0) SendMessageA(list, LVM_DELETEITEM, WPARAM(row), 0);
  if (entry.listKind) FollowRemovedEntry(list, entry, entriesBefore, EntryCount(s, c, entry.listKind));
  Report(dialog, UiText(10040), 1278, MB_ICONINFORMATION);
  return 0;
}

}  // namespace nimui
