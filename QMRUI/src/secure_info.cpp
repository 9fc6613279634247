/*
 * Shows a modal property sheet describing how a mail is signed and encrypted. ShowSecureInfo reads
 * the given certificates into a Sheet on its stack, publishes it through g_sheet, and runs a
 * general page, an optional header page and a security page. The page procedures receive no
 * context of their own, so they take their texts from g_sheet, which is set just around the
 * PropertySheetA call. The flags choose the sentence, the picture and which controls of the
 * security page are enabled.
 */
#include "secure_info.h"

#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/module.h>
#include <tarvok/certinfo.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "dialog_state.h"
#include "neighbours.h"
#include "resources.h"
#include "zrqv_viewer_log.h"

namespace qmrui {
namespace {

// kForCertificate contains the kEncrypted bit, so it must be compared as a whole mask.
constexpr uint32_t kSigned = 0x10, kEncrypted = 0x1000, kForCertificate = 0x1100;

// What the pages show, alive while the modal sheet runs.
struct Sheet {
  // Borrowed: the caller's strings and certificates must stay valid until the sheet closes,
  // because a page is filled only when it is first shown.
  const SecureInfoArgs* args = nullptr;
  std::string signer, signatureAlgorithm, recipient, keyAlgorithm;
  HBITMAP picture = 0;
  ~Sheet() {
    if (picture) DeleteObject(picture);
  }
};
Sheet* g_sheet = nullptr;  // one sheet at a time (the busy mark)

// Must hold before ReadCertificate is called, which dereferences cert without a check.
bool HasCertificate(const KTO_BIN* cert) { return cert && cert->data; }

// The subject DN and the algorithm text of a certificate; false when unreadable.
bool ReadCertificate(const KTO_BIN* cert, std::string* subject, std::string* algorithm) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert->data, int(cert->length), 1, info.get()) != 0) return false;
  // strnlen bounds the copy by the array size, so a field filled without a terminator is not read
  // past its end.
  subject->assign(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
  algorithm->assign(info->signatureAlgorithm, strnlen(info->signatureAlgorithm, sizeof info->signatureAlgorithm));
  return true;
}

// Constructing a std::string from a null pointer is undefined, so an absent text becomes an empty
// one.
std::string Text(const char* s) { return s ? s : ""; }

INT_PTR CALLBACK GeneralProc(HWND page, UINT msg, WPARAM, LPARAM) {
  if (!g_sheet) return FALSE;
  const SecureInfoArgs& a = *g_sheet->args;
  if (msg == WM_INITDIALOG) {
    SetDlgItemTextA(page, kSubjectText, Text(a.subject).c_str());
    SetDlgItemTextA(page, kRecipientsText, Text(a.recipients).c_str());
    SetDlgItemTextA(page, kSentenceText, LoadUiString(SentenceId(a.flags)).c_str());
    return TRUE;
  }
  if (msg == WM_PAINT) {
    // BeginPaint and EndPaint run even without a picture: they validate the region, and otherwise
    // WM_PAINT would keep coming.
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(page, &ps);
    BITMAP b{};
    if (HBITMAP pic = g_sheet->picture; pic && GetObjectA(pic, sizeof b, &b)) {
      HDC mem = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(mem, pic);
      BitBlt(dc, 16, 16, b.bmWidth, b.bmHeight, mem, 0, 0, SRCCOPY);
      // The bitmap has to leave the memory DC before the DC goes; ~Sheet could not delete it while
      // it is still selected.
      SelectObject(mem, old);
      DeleteDC(mem);
    }
    EndPaint(page, &ps);
    return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK HeaderProc(HWND page, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_INITDIALOG && g_sheet) {
    SetDlgItemTextA(page, kHeaderRich, Text(g_sheet->args->header).c_str());
    return TRUE;
  }
  return FALSE;
}

void Disable(HWND page, std::initializer_list<int> ids) {
  for (int id : ids) EnableWindow(GetDlgItem(page, id), FALSE);
}

INT_PTR CALLBACK SecurityProc(HWND page, UINT msg, WPARAM wp, LPARAM) {
  if (!g_sheet) return FALSE;
  const Sheet& s = *g_sheet;
  const SecureInfoArgs& a = *s.args;
  if (msg == WM_INITDIALOG) {
    if (a.flags & kSigned) {
      SetDlgItemTextA(page, kSignerRich, s.signer.c_str());
      SetDlgItemTextA(page, kResultText, Text(a.verifyText).c_str());
      SetDlgItemTextA(page, kSigAlgText, s.signatureAlgorithm.c_str());
    } else {
      Disable(page, {kSignerLabel, kResultLabel, kSigAlgLabel, kRevokeLabel, kRevokeText, kViewSigner, kSignGroup,
                     kSignerRich});
    }
    if (a.flags & kEncrypted) {
      // A plain non-zero test would not do: 0x1000 & 0x1100 is 0x1000, which would take the
      // symmetric case for a certificate.
      if ((a.flags & kForCertificate) == kForCertificate) {
        EnableWindow(GetDlgItem(page, kSymmetricRadio), FALSE);
        SetDlgItemTextA(page, kRecipientRich, s.recipient.c_str());
        CheckDlgButton(page, kCertRadio, BST_CHECKED);
      } else {
        Disable(page, {kCertLabel, kCertRadio, kViewRecipient, kRecipientRich});
        CheckDlgButton(page, kSymmetricRadio, BST_CHECKED);
      }
      SetDlgItemTextA(page, kKeyAlgText, s.keyAlgorithm.c_str());
      SetDlgItemTextA(page, kContentAlgText, Text(a.contentAlgorithm).c_str());
    } else {
      Disable(page, {kCertLabel, kKeyAlgLabel, kContentAlgLabel, kSymmetricRadio, kCertRadio, kViewRecipient,
                     kEncryptGroup, kRecipientRich});
    }
    return TRUE;
  }
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    if (LOWORD(wp) == kViewSigner) neighbours::ShowCertificate(page, a.signerCert);
    else if (LOWORD(wp) == kViewRecipient) neighbours::ShowCertificate(page, a.recipientCert);
    else return FALSE;
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Matches whole values, not bits, so an unlisted combination gets the signed-and-enveloped
// sentence: 0x1110 lands in the default.
unsigned SentenceId(uint32_t flags) {
  switch (flags) {
    case 0: return kTextNeither;
    case 0x10: return kTextSigned;
    case 0x1000:
    case 0x1100: return kTextEnveloped;
    case 0x1001:
    case 0x11100: return kTextDataEncrypted;
    default: return kTextSignedEnveloped;
  }
}

// Tests bits, unlike SentenceId, and ignores the others: 0x1110 gives kPictureBoth and 0x1001
// gives kPictureEncrypted. The test for both bits must come first, or the encrypted case would
// catch it.
int PictureId(uint32_t flags) {
  if ((flags & (kSigned | kEncrypted)) == (kSigned | kEncrypted)) return kPictureBoth;
  if (flags & kEncrypted) return kPictureEncrypted;
  if (flags & kSigned) return kPictureSigned;
  return kPictureNone;
}

int ShowSecureInfo(const SecureInfoArgs& args) {
  // Tested ahead of ClearDialogs, so a call made while a sheet is open returns without reaching
  // it.
  if (IsBusy(Busy::SecureInfo)) return -1;
  ClearDialogs();
  BusyMark mark(Busy::SecureInfo);
  if (!mark.taken()) return -1;
  InitCommonControls();
  // The rich-edit controls' library, held while the sheet lives.
  struct RichEdit {
    HMODULE m = LoadLibraryA("RICHED32.DLL");
    ~RichEdit() {
      if (m) FreeLibrary(m);
    }
  } rich_edit;

  // Declared after rich_edit, so it is destroyed first, and on the early returns below too.
  Sheet sheet;
  sheet.args = &args;
  sheet.keyAlgorithm = Text(args.keyAlgorithm);
  if (HasCertificate(args.signerCert) && !ReadCertificate(args.signerCert, &sheet.signer, &sheet.signatureAlgorithm))
    return -1;
  std::string recipient_algorithm;
  if (HasCertificate(args.recipientCert)) {
    if (!ReadCertificate(args.recipientCert, &sheet.recipient, &recipient_algorithm)) return -1;
    // The recipient certificate's algorithm text replaces the caller's keyAlgorithm, which is
    // shown only when no recipient certificate is given.
    sheet.keyAlgorithm = recipient_algorithm;
  }
  // Zero sizes without LR_DEFAULTSIZE load the bitmap at its own size. On failure the handle is
  // null and the general page draws no picture.
  sheet.picture = static_cast<HBITMAP>(
      LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(PictureId(args.flags)), IMAGE_BITMAP, 0, 0, 0));

  const std::string caption = LoadUiString(kTextSecureCaption);
  struct Page {
    int id;
    DLGPROC proc;
  };
  std::vector<Page> wanted = {{kSecureGeneralPage, &GeneralProc}};
  if (args.withHeader) wanted.push_back({kSecureHeaderPage, &HeaderProc});
  wanted.push_back({kSecureSecurityPage, &SecurityProc});
  // Sized once and not resized afterwards, because h.ppsp points into its storage. The
  // value-initialised elements leave the unset fields zero.
  std::vector<PROPSHEETPAGEA> pages(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    pages[i].dwSize = sizeof(PROPSHEETPAGEA);
    // With this flag the page is built from the template in memory that pResource points to, not
    // from a resource name.
    pages[i].dwFlags = PSP_DLGINDIRECT;
    pages[i].hInstance = ModuleHandle();
    pages[i].pResource = &Template(wanted[i].id);
    pages[i].pfnDlgProc = wanted[i].proc;
  }
  PROPSHEETHEADERA h{};
  h.dwSize = sizeof h;
  // PSH_PROPSHEETPAGE makes the sheet read ppsp as an array of page structures instead of page
  // handles.
  h.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
  h.hwndParent = args.owner;
  h.hInstance = ModuleHandle();
  h.pszCaption = caption.c_str();
  h.nPages = UINT(pages.size());
  h.nStartPage = 0;
  h.ppsp = pages.data();
  // Set before PropertySheetA, since the first page gets WM_INITDIALOG inside that call, and
  // cleared before sheet goes out of scope. The call returns after the sheet closes, so the local
  // caption, pages and sheet outlive it.
  g_sheet = &sheet;
  PropertySheetA(&h);
  g_sheet = nullptr;
  return 0;
}

}  // namespace qmrui
