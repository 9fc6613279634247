// CVelmoraViewerT1: the first-edition viewer control. It shows the mail in a
// document control of its own (201), navigated to temporary pages: the
// information page, then the mail body or an error page; a Print button
// prints through the print manager when the mail carries a print section.
#pragma once
#include <QMRCtrl_Type1.h>
#include <QMRLib.h>
#include <plat/com_inproc.h>
#include <plat/user.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "mail_print.h"
#include "page_paths.h"
#include "secure_details.h"
#include "viewer_shell.h"

namespace qmrctrl::t1 {

constexpr int kTemplate = 103;
constexpr int kBrowser = 201, kBtnDetail = 202, kBtnPrint = 203, kBtnAttach = 206, kStrip = 211;
// The worker hands its results to the window thread, which owns the windows.
constexpr UINT WM_T1_SHOW_PAGE = WM_USER + 101;
constexpr UINT WM_T1_SHOW_ERROR = WM_USER + 102;
constexpr UINT WM_T1_SHOW_BODY = WM_USER + 103;
using qmrctrl::kReadyPolls;
using qmrctrl::kReadyTimer;
constexpr int kMaxTempFiles = 100;
constexpr size_t kTempPathChars = 260;
constexpr size_t kImageListBytes = 4096;

// The print manager's library under the program-files folder.
constexpr char kPrintManagerFile[] = "\\Tabrin.dll";  // in the viewer product's program folder

bool FileExists(const char* path);
// A new name in the temporary folder: a temporary name with the prefix, its
// extension replaced; empty when none can be had.
std::string NewTempName(const char* prefix, const char* extension);

// The texts of the Print button's result box for a print manager code.
using qmrctrl::PrintResultText;

// The parse mode of the header: 1 for type="smime2" or filename="smimed.p7m"
// (quoted), else `mode`.
int ParseMode(std::string_view header, int mode);

extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

class CVelmoraViewerT1 final : public ViewerShell<CVelmoraViewerT1, IVelmoraViewerCtrlT1> {
 public:
  CVelmoraViewerT1();

  // IVelmoraViewerCtrlT1 (the header, the body and the getters are the shell's)
  HRESULT put_InfoMsg(BSTR newVal) override;
  HRESULT put_UIOption(BSTR newVal) override;
  HRESULT put_TitleDesc(BSTR newVal) override;
  // IPersistPropertyBag
  HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;

  // ---- Window thread (read by the tests) ----
  HWND hwnd() const { return hwnd_; }
  HWND browser() const;
  int errors_shown() const { return errors_shown_; }
  bool body_shown() const { return body_shown_; }
  bool print_by_browser() const { return m_bPrintByBrowser; }
  bool show_print() const { return m_bShowPrint; }
  const char* page_file() const { return m_pageFile; }
  const char* image_list() const { return m_imageList; }
  const std::string& body_html() const { return m_bodyHtml; }
  int temp_file_count() const { return m_nTempFiles; }
  const char* temp_file(int i) const { return m_tempFiles[i].data(); }
  int last_print_result() const { return last_print_result_; }

  void ShowErrorPage(int code);
  void OnClickedBtnPrint();
  // The security details the Detail button shows; none before the mail was decoded.
  std::optional<SecureDetails> Details();
  void PrintByBrowser();

 private:
  friend class ControlShell<CVelmoraViewerT1, IVelmoraViewerCtrlT1>;
  friend class ViewerShell<CVelmoraViewerT1, IVelmoraViewerCtrlT1>;
  ~CVelmoraViewerT1();
  static LRESULT CALLBACK StripProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static DWORD WINAPI SmimeProc(LPVOID param);
  void RunWorker();
  INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);
  void OnInitDialog();
  void OnSize(int cx, int cy);
  void Start();
  void OnDrawItem(const DRAWITEMSTRUCT* d);
  void OnClickedBtnAttach();
  void OnClickedBtnEnv();
  void OnDestroy();
  // The worker's steps.
  // `codePage`: the code page of the mail's bytes that declare no charset
  // (the page's own text in the mail's charset, ParsePageMail's second
  // parse); 0: the machine's.
  int Render(MimeContent* list, int codePage);
  void TakePrintSection(MimeContent* first);
  bool RecordTempFile(const std::string& path);
  // The window thread's steps.
  void ShowPage();
  void ShowBody();
  void Navigate(const char* path);
  void DeletePageFile();
  // Asks the window thread to do `msg`; from the window thread it is done at once.
  void Post(UINT msg);

  LONG extent_cx_ = 0, extent_cy_ = 0;
  int errors_shown_ = 0;
  bool body_shown_ = false;
  int last_print_result_ = 0;
  int kind_ = 1;
  PagePathRule page_paths_;  // the attachment menu's chosen targets

  // Fields that differ from the second edition's, in its record's order.
  // The header, body, object and part list are the shell's; the worker
  // hands the object and list over once the mail is shown.
  char m_pageFile[4096] = {};  // information page, then mail body or error page
  std::array<std::array<char, kTempPathChars>, kMaxTempFiles> m_tempFiles{};
  std::string part_folder_;  // the mail's own folder of part files (the worker's)
  int32_t m_nTempFiles = 0;
  int32_t m_bShowTitle = 1;
  int32_t m_bShowInfo = 1;
  int32_t m_bShowPrint = 1;
  int32_t m_bPrintByBrowser = 1;
  std::string m_bodyHtml;
  int32_t m_bBodyFound = 0;
  char m_imageList[kImageListBytes] = {};

  // What the worker hands to the window thread, under the shell's worker_mu_.
  std::string show_page_;  // the information page the window thread navigates to
  std::string body_page_;  // the body's page, written by the worker
  bool show_attach_ = false;
  bool print_section_ = false;
  bool own_template_ = false;  // the error template is the mail's own
};

// Module-wide state (the last writer wins): the title the strip paints, the
// viewer configuration, the error template the last worker chose.
std::string TitleText();
QmjConfig ViewerConfig();
void SetErrorTemplatePath(const std::string& path);

}  // namespace qmrctrl::t1
