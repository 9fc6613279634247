// The Print button and the error pages of this edition.
#include <Tabrin.h>
#include <plat/late_call.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <program_files.h>

#include <cstdio>
#include <vector>

#include "mail_html.h"
#include "paths.h"
#include "qmj_error.h"
#include "viewer_t1.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl::t1 {
namespace {

using PrnPrint = int(WINAPI*)(const char* html, const char* images);

void Box(HWND owner, const std::string& text, const char* caption_utf8) {
  MessageBoxA(owner, text.c_str(), plat::Utf8ToAnsi(caption_utf8).c_str(), MB_OK);
}

// An error page is filled from a template the mail may have named: it is
// shown only as the sanitiser leaves it (rewritten in place, UTF-8).
bool SanitizePageFile(const char* path) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string page(2 * kTemplateMax, '\0');  // the template and the message filled in
  DWORD got = 0;
  const BOOL read = ReadFile(f, page.data(), DWORD(page.size()), &got, nullptr);
  CloseHandle(f);
  if (!read) return false;
  page.resize(got);
  auto clean = SanitizeMailUtf8(plat::AnsiToUtf8(page), {});
  if (!clean) return false;
  const std::string shown = "<meta charset=\"utf-8\">" + *clean;
  f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = WriteFile(f, shown.data(), DWORD(shown.size()), &wrote, nullptr) && wrote == shown.size();
  CloseHandle(f);
  return ok;
}

// The page-setup value the print manager's template needs to print
// backgrounds, "yes" for one print: the user's own value (or its absence, and
// the key's when it made it) is put back when the print is over, printed or not.
class PrintBackgroundForThePrint {
 public:
  PrintBackgroundForThePrint() {
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, &disposition) !=
        ERROR_SUCCESS) {
      key_ = 0;
      return;
    }
    made_key_ = disposition == REG_CREATED_NEW_KEY;
    DWORD size = 0;
    if (RegQueryValueExA(key_, kName, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      user_.resize(size);
      had_ = RegQueryValueExA(key_, kName, nullptr, &type_, user_.data(), &size) == ERROR_SUCCESS;
      user_.resize(size);
    }
    RegSetValueExA(key_, kName, 0, REG_SZ, reinterpret_cast<const BYTE*>("yes"), 4);
  }
  ~PrintBackgroundForThePrint() {
    if (!key_) return;
    if (had_) RegSetValueExA(key_, kName, 0, type_, user_.data(), DWORD(user_.size()));
    else RegDeleteValueA(key_, kName);
    DWORD subkeys = 0, values = 0;
    const bool empty = RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subkeys == 0 && values == 0;
    RegCloseKey(key_);
    // A key the user never had would make the page-setup writers write where they wrote nothing.
    if (made_key_ && empty) RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
  }
  PrintBackgroundForThePrint(const PrintBackgroundForThePrint&) = delete;
  PrintBackgroundForThePrint& operator=(const PrintBackgroundForThePrint&) = delete;

 private:
  static constexpr const char* kKey = "Software\\Microsoft\\Internet Explorer\\PageSetup";
  static constexpr const char* kName = "Print_Background";
  HKEY key_ = 0;
  bool made_key_ = false, had_ = false;
  DWORD type_ = REG_SZ;
  std::vector<BYTE> user_;
};

}  // namespace

void CVelmoraViewerT1::PrintByBrowser() {
  // The document control's own print. The PDF holds the mail: deleted at once.
  HWND view = browser();
  if (!view) return;
  // A printed page needs no word; a failure is told.
  const int rc = PrintViewOnDefaultPrinter(view, NewTempName("Pr", ".pdf"));
  last_print_result_ = rc;
  if (rc != TABRIN_PRINTED) TellPrintResult(hwnd_, rc);
}

void CVelmoraViewerT1::OnClickedBtnPrint() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_print");
  if (m_bPrintByBrowser) return PrintByBrowser();
  char dir[1024] = {};
  EnsureProgramFilesDir(dir);
  const std::string path = zrqv::ViewerProgramDir(dir) + kPrintManagerFile;
  int rc = kPrintNoPrintManager;
  // Without a program-files folder "\Brenmoor\..." alone would name a folder
  // of whatever drive is current: no print manager then.
  if (HMODULE lib = dir[0] ? LoadLibraryA(path.c_str()) : HMODULE{0}) {
    if (auto print = plat::ExportOf<std::remove_pointer_t<PrnPrint>>(lib, "prnPrint")) {
      const PrintBackgroundForThePrint backgrounds;
      rc = print(m_bodyHtml.c_str(), m_imageList);
    } else ZRQV_VLOG(ZRQV_LOG_INFO, "prnPrint not found in %s", path.c_str());
    FreeLibrary(lib);
  } else {
    ZRQV_VLOG(ZRQV_LOG_INFO, "print manager not loaded: %s", path.c_str());
  }
  last_print_result_ = rc;
  TellPrintResult(hwnd_, rc);
}

void CVelmoraViewerT1::ShowErrorPage(int code) {
  ++errors_shown_;
  m_errorCode = code;
  DeletePageFile();
  m_pageFile[0] = 0;
  const int flag = ErrorLanguageFlag();
  const std::string message = ErrorMessageText(code, flag);
  if (message.empty()) return;
  ZRQV_VLOG(ZRQV_LOG_INFO, "errcode[%d],errmsg[%s]", code, message.c_str());
  bool own = false;
  {
    std::lock_guard<std::mutex> g(worker_mu_);
    own = own_template_;
  }
  if (own) return Box(hwnd_, message, "TarvokVelmoraI");
  if (!browser()) return Box(hwnd_, message, "TarvokVelmoraI-1");
  switch (WriteErrorPageFile(code, flag, message, m_pageFile)) {
    case ErrorPageFile::Written:
      if (!SanitizePageFile(m_pageFile)) {
        DeleteFileA(m_pageFile);
        m_pageFile[0] = 0;
        return Box(hwnd_, message, "TarvokVelmoraI");
      }
      return Navigate(m_pageFile);
    case ErrorPageFile::NoName:
      m_pageFile[0] = 0;
      return Box(hwnd_, message, "TarvokVelmoraI-1");
    case ErrorPageFile::NotWritten:
      m_pageFile[0] = 0;
      return Box(hwnd_, message, "TarvokVelmoraI");
    case ErrorPageFile::NoMarker:
      m_pageFile[0] = 0;
      return;
  }
}

}  // namespace qmrctrl::t1
