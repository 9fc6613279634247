// CVelmoraViewer: the second-edition viewer control. Its properties, the
// start of the work, the worker, the window and the mail rendering into the
// host page; the COM surface (dispatch table, persistence, object safety,
// class factory) is in com_class.cpp.
#pragma once
#include <QMRCtrl.h>
#include <QMRLib.h>
#include <plat/com_inproc.h>
#include <plat/user.h>

#include "attach_files.h"
#include "viewer_shell.h"
#include "engine.h"
#include "page_paths.h"
#include "qmj_error.h"
#include "secure_details.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmrctrl {

constexpr UINT WM_SHOW_ERROR_PAGE = WM_USER + 101;
constexpr UINT WM_SHOW_MAIL_CONTENT = WM_USER + 102;
constexpr int kTemplate = 103;
constexpr int kBtnDetail = 202, kStrip = 204, kBtnAttach = 206;
constexpr int kMaxTempFiles = 100;


// The content kind of a decoded header (first match wins): 2 signed data,
// 8 enveloped data (id_pwd set for "filename=smimed.p7m" then), 128
// password or certificate data, else 1.
int ContentKind(std::string_view header, bool* id_pwd);


class CVelmoraViewer;

// The members by name and dispid, bound to one control.
void BuildDispatch(plat::com::DispatchTable& table, CVelmoraViewer* self);

// Objects and locks alive in the library (DllCanUnloadNow).
extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

class CVelmoraViewer final : public ViewerShell<CVelmoraViewer, IVelmoraViewerCtrl> {
 public:
  CVelmoraViewer();

  // IVelmoraViewerCtrl (the header, the body and the getters are the shell's)
  HRESULT put_InfoMsg(BSTR newVal) override;
  HRESULT put_UIOption(BSTR newVal) override;
  HRESULT put_TitleDesc(BSTR newVal) override;
  HRESULT get_ViewerType(BSTR* pVal) override;
  HRESULT put_ViewerType(BSTR newVal) override;
  HRESULT get_QMState(BSTR* pVal) override;
  HRESULT put_QMState(BSTR) override { return E_NOTIMPL; }
  HRESULT get_IsAttachFile(BSTR* pVal) override;
  HRESULT put_IsAttachFile(BSTR) override { return E_NOTIMPL; }
  HRESULT GetInfoMsg(int iCharSet, BSTR* pVal) override;
  HRESULT GetMailMsg(int iCharSet, BSTR* pVal) override;
  HRESULT ShowQMMailInfo() override;
  HRESULT ShowQMMailAttach() override;
  HRESULT SetPhoneData(BSTR PhoneData, int Vender, int* retval) override;
  HRESULT QMMailPrint(int iValue) override;
  HRESULT SaveAttachFileDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                            BSTR bstrFileData, int* nRetrun) override;
  HRESULT SaveAttachFile(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFilePath,
                         BSTR bstrFileData, int* nRetrun) override;
  HRESULT get_SaveAttachMode(BSTR* pVal) override;
  HRESULT put_SaveAttachMode(BSTR newVal) override;
  HRESULT SaveAttachAddDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                           BSTR bstrFileData, LONG bIsLast, int* nRetrun) override;
  HRESULT SaveAttachAdd(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                        BSTR bstrFileData, BSTR bstrZipPath, int* nRetrun) override;
  HRESULT DeleteAttach(BSTR bstrPath, int* nRetrun) override;
  // IPersistPropertyBag
  HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;

  // ---- Window thread ----
  HWND hwnd() const { return hwnd_; }
  bool started() const { return m_bStarted; }
  bool worker_running() const { return m_hThread != 0; }
  bool decoded() const { return m_bDecoded != 0; }
  const std::optional<std::string>& print_html() const { return m_printHtml; }
  int temp_file_count() const { return m_nTempFiles; }
  const char* temp_file(int i) const { return m_tempFiles[i].data(); }
  bool show_title() const { return m_bShowTitle; }
  bool show_info() const { return m_bShowInfo; }
  int errors_shown() const { return errors_shown_; }
  int button_clicks() const { return button_clicks_; }
  bool ui_off() const;  // viewer type "Multi" or "JSMulti"

  // The rendering (13.102), public for the tests that drive it directly.
  int GetIEPointer();
  void ShowInfoMsg(const char* page_path);
  void RemoveMsgInfo();
  void ShowMailContent();
  int GetCurCodePage();
  static int ReadDefaultPage(const char* path, char* out) { return qmrctrl::ReadDefaultPage(path, out); }
  bool WriteTempPartFile(const char* data, int length, const std::string& name, std::string* path) {
    return qmrctrl::WriteTempPartFile(m_partFolder, data, length, name, path);
  }
  void ShowErrorPage(int code);
  // Hands a content list to the control as the worker would (tests).
  void TakeContent(MimeContent* content) { m_pContent.reset(content); }
  // The security details the Detail button (Button: of the view's mail) or
  // ShowQMMailInfo (Script: of the last GetMailMsg) shows; none before the
  // mail was decoded.
  std::optional<SecureDetails> Details(DetailsFrom from);
  // The attachment menu at a point (right-aligned) over a part list.
  void RunAttachMenu(HWND owner, int x, int y, const MimeContent* list);
  // The part list of the last synchronous decode, else the view's.
  MimeContent* ShownContent();

 private:
  friend class ControlShell<CVelmoraViewer, IVelmoraViewerCtrl>;
  friend class ViewerShell<CVelmoraViewer, IVelmoraViewerCtrl>;
  ~CVelmoraViewer();
  static LRESULT CALLBACK StripProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static DWORD WINAPI SmimeProc(LPVOID param);
  INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);
  void OnInitDialog();
  void OnSize(int cx, int cy);
  void Start();
  void QMJWork();
  void OnDrawItem(const DRAWITEMSTRUCT* d);
  void OnClickedBtnAttach();
  void OnClickedBtnEnv();
  void PaintStrip(HWND strip);
  void OnDestroy();
  void FreeProperties();
  void DeleteErrorPageFile();
  std::string InsertHtml(const std::u16string& html);
  // The mail decoded on the calling thread into the synchronous object and
  // list (never the worker's): the mail's MIME text, or the filled error
  // page; -1 when the mail was decoded, else the error code. `shown_as_utf8`:
  // the page's script reads the mail's text as UTF-8.
  int DecodeMailSync(bool shown_as_utf8);
  bool InsertAfterElement(const std::u16string& html);

  int errors_shown_ = 0;
  int button_clicks_ = 0;
  LONG extent_cx_ = 0, extent_cy_ = 0;

  // Fields in the order of the control's record.
  // The header, body, object and part list are the shell's; the object is
  // the worker's from the start of the work until it hands it back.
  int32_t m_bDecoded = 0;
  char m_errorPageFile[4096] = {};
  std::array<std::array<char, 1024>, kMaxTempFiles> m_tempFiles{};
  std::string m_partFolder;  // the mail's own folder of part files
  int32_t m_nTempFiles = 0;
  int32_t m_bShowTitle = 1;
  int32_t m_bShowInfo = 1;
  int32_t m_bInfoShown = 0;
  std::optional<std::string> m_infoText;
  std::optional<std::string> m_viewerType;
  int32_t m_bSaveAttachMode = 0;
  std::optional<std::string> m_printHtml;
  // The archive of the running add batch, from its first call to the call marked last.
  std::optional<std::string> m_zipPath;
  // The synchronous decode's own object and list: the worker fills
  // m_pSmime/m_pContent at the same time, so the two never share a member.
  engine::SmimePtr sync_smime_;
  engine::ContentPtr sync_content_;
  engine::PageTextNote sync_text_note_;  // as m_textNote, of sync_smime_
  // For the worker, handed over with the view's object under worker_mu_: the
  // mail with the page's text in UTF-8 (Utf8MailText), and whether the page
  // reads the mail's bytes as UTF-8 (its charset).
  std::optional<std::string> worker_utf8_mail_;
  bool worker_shown_as_utf8_ = false;
  PagePathRule page_paths_;
  IHTMLElement* m_pElement = nullptr;
  IHTMLDocument2* m_pDocument = nullptr;
};

// The viewer configuration and the "JSMulti" mode as the last control set them.
QmjConfig ViewerConfig();
int JsMultiMode();

// The title the strip paints (module-wide, last writer wins).
std::string TitleText();

}  // namespace qmrctrl
