// CVelmoraPluginViewer: one plug-in instance per embed element, holding the
// mail its attributes gave and the state of the last synchronous decode; the
// scriptable object the page's script calls; the browser's function table.
#pragma once
#include <QMRLib.h>
#include <plat/npapi.h>
#include <plat/secure.h>
#include <plat/user.h>

#include <array>
#include <optional>
#include <string>

#include "engine.h"
#include "page_paths.h"

namespace npqmr {

constexpr int kMaxTempFiles = 100;
constexpr size_t kTempPathChars = 260;

// The browser's functions from NP_Initialize (module-wide).
const NPNetscapeFuncs& Browser();
bool HaveBrowser();

// NPN_MemAlloc'd UTF-8 copy of a text, as a string variant (void when out of memory).
void SetStringResult(NPVariant* result, const std::string& utf8);

class CVelmoraPluginViewer {
 public:
  CVelmoraPluginViewer(NPP instance, std::string userAgent);
  ~CVelmoraPluginViewer();
  CVelmoraPluginViewer(const CVelmoraPluginViewer&) = delete;
  CVelmoraPluginViewer& operator=(const CVelmoraPluginViewer&) = delete;

  void TakeAttributes(int argc, const char* const* argn, const char* const* argv);
  // The first window handed over is taken; false when it cannot be.
  bool TakeWindow(HWND window);
  void RestoreWindow();
  NPObject* ScriptObject();  // retained for the caller

  // The script members; texts come back as UTF-8.
  std::string GetInfoMsg(int n);
  std::string GetMailMsg(int n);
  void ShowQMMailInfo();
  void ShowQMMailAttach();
  void QMMailPrint();
  int SaveAttachFileDlg(const std::string& header, const plat::SecureString& password, const std::string& block,
                        const std::string& name, const std::string& data);
  int SaveAttachAddDlg(const std::string& header, const plat::SecureString& password, const std::string& block,
                       const std::string& name, const std::string& data, int last);
  const char* QMState() const { return m_errorCode == 0 ? "Success" : "Failed"; }
  const char* IsAttachFile() const;

  HWND window() const { return m_hWnd; }
  int error_code() const { return m_errorCode; }
  int temp_file_count() const { return m_nTempFiles; }
  const char* temp_file(int i) const { return m_tempFiles[i].data(); }
  bool save_mode() const { return m_bSaveMode != 0; }
  const std::string& user_agent() const { return m_userAgent; }

 private:
  // Decodes the mail into the object and part list: the MIME text of the
  // mail or the filled error page; sets the error code.
  void DecodeMailSync();
  bool RecordTempFile(const std::string& path);

  // Fields in the order of the instance's record.
  NPP m_instance;
  NPObject* m_windowObject = nullptr;
  HWND m_hWnd = 0;
  int32_t m_bWindowSet = 0;
  NPObject* m_scriptObject = nullptr;
  HINSTANCE m_hModule = 0;
  std::string m_userAgent;
  std::string m_header;  // decoded smime_header
  int32_t m_nHeader = 0;
  std::optional<std::string> m_body;
  std::optional<std::string> m_infoText;  // decoded info_msg
  std::optional<std::string> m_mailHtml;
  int32_t m_bSaveMode = 0;
  qmrctrl::engine::SmimePtr m_pSmime;
  qmrctrl::engine::ContentPtr m_pContent;
  int32_t m_errorCode = 0;
  std::array<std::array<char, kTempPathChars>, kMaxTempFiles> m_tempFiles{};
  std::string m_partFolder;  // the mail's own folder of part files
  int32_t m_nTempFiles = 0;
  int32_t m_bDecoded = 0;
  std::optional<std::string> m_zipPath;
  WNDPROC m_oldProc = nullptr;
  // The save targets the user chose in the attachment menu.
  qmrctrl::PagePathRule m_chosen;
};

// The scriptable object's class (its table forwards to the object's virtual
// operations); a second class of the same kind is never created.
NPClass* ScriptableClass();
NPClass* ConstructableClass();
NPObject* NewScriptableObject(NPP npp, CVelmoraPluginViewer* viewer);

}  // namespace npqmr
