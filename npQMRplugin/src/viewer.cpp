// The plug-in instance: the mail from the embed attributes, the window it
// takes over, and the script members (the synchronous decode, the
// information text, details, attachments, printing, saving).
#include <QMRUI.h>
#include <Tabrin.h>
#include <plat/codepage.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/zip.h>
#include <tarvok/bin.h>
#include <tarvok/hex.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "attach_files.h"
#include "elevated.h"
#include "mail_html.h"
#include "mail_print.h"
#include "paths.h"
#include "plugin.h"
#include "qmj_error.h"
#include "readers.h"
#include "render_text.h"
#include "secure_details.h"
#include "zrqv_viewer_log.h"

namespace npqmr {
namespace {

// The system language, taken by every instance (module-wide).
LANGID g_lang = 0;

void DestroyObject(NPObject* obj) {
  if (obj && HaveBrowser() && Browser().releaseobject) Browser().releaseobject(obj);
}

// Base64 text through the engine's decoder: the bytes, and the length it
// gave (negative when the text does not decode).
std::string Decode64(const std::string& text, int32_t* length) {
  char* out = nullptr;
  const int n = qmjSMIME_Base64Decoding(&out, text.c_str(), int(text.size()));
  *length = n;
  std::string bytes = out && n > 0 ? std::string(out, size_t(n)) : std::string();
  if (out) qmjSMIME_FreeData(out);
  return bytes;
}

// Text in a code page as UTF-8 (code page 0: the system's ANSI one, as is one
// the system does not know).
std::string ToUtf8(const std::string& text, unsigned cp) {
  if (text.empty()) return {};
  if (cp == 0 || !IsValidCodePage(cp)) cp = CP_ACP;
  const int n = MultiByteToWideChar(cp, 0, text.data(), int(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string wide(size_t(n), u'\0');
  MultiByteToWideChar(cp, 0, text.data(), int(text.size()), reinterpret_cast<LPWSTR>(wide.data()), n);
  return plat::Utf16ToUtf8(wide);
}

// UTF-8 text back in a code page (as ToUtf8 reads it).
std::string FromUtf8(const std::string& utf8, unsigned cp) {
  if (utf8.empty()) return {};
  if (cp == 0 || !IsValidCodePage(cp)) cp = CP_ACP;
  const std::u16string wide = plat::Utf8ToUtf16(utf8);
  auto* w = reinterpret_cast<LPCWSTR>(wide.data());
  const int n = WideCharToMultiByte(cp, 0, w, int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(cp, 0, w, int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

BSTR NewBstr(const std::string& ansi) {
  std::u16string w = plat::AnsiToUtf16(ansi);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

// A BSTR that held the password: wiped before it is freed.
struct SecretBstr {
  BSTR b;
  explicit SecretBstr(const plat::SecureString& s) : b(NewBstr(std::string(s.begin(), s.end()))) {}
  ~SecretBstr() {
    if (b) plat::Wipe(b, SysStringLen(b) * sizeof(*b));
    SysFreeString(b);
  }
  SecretBstr(const SecretBstr&) = delete;
  SecretBstr& operator=(const SecretBstr&) = delete;
};

struct Bstr {
  BSTR b;
  explicit Bstr(const std::string& ansi) : b(NewBstr(ansi)) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

std::optional<std::string> AskSavePath(HWND owner, const char* filter, const std::string& preset) {
  constexpr size_t kChars = 256;
  std::string file(kChars + 1, '\0');
  plat::FillField({file.data(), file.size()}, preset);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(kChars);
  ofn.Flags = OFN_OVERWRITEPROMPT;
  if (!GetSaveFileNameA(&ofn)) return std::nullopt;
  return std::string(file.c_str());
}

bool ContainsHtmlTag(const std::string& body) {
  std::string upper = body;
  for (auto& c : upper) c = char(std::toupper((unsigned char)c));
  return upper.find("<HTML>") != std::string::npos;
}

}  // namespace

void SetStringResult(NPVariant* result, const std::string& utf8) {
  if (!result) return;
  result->type = NPVariantType_Void;
  if (!HaveBrowser() || !Browser().memalloc) return;
  auto* copy = static_cast<char*>(Browser().memalloc(uint32_t(utf8.size() + 1)));
  if (!copy) return;
  std::memcpy(copy, utf8.c_str(), utf8.size() + 1);
  result->type = NPVariantType_String;
  result->value.stringValue = NPString{copy, uint32_t(utf8.size())};
}

CVelmoraPluginViewer::CVelmoraPluginViewer(NPP instance, std::string userAgent)
    : m_instance(instance), m_userAgent(std::move(userAgent)) {
  g_lang = GetSystemDefaultLangID();
  qmrctrl::SetViewerLanguage(g_lang);
  if (HaveBrowser() && Browser().getvalue) {
    NPObject* window = nullptr;
    if (Browser().getvalue(instance, NPNVWindowNPObject, &window) == NPERR_NO_ERROR) m_windowObject = window;
  }
}

CVelmoraPluginViewer::~CVelmoraPluginViewer() {
  DestroyObject(m_scriptObject);
  DestroyObject(m_windowObject);
  // The inline parts and the printed mail are decrypted content.
  for (int i = 0; i < m_nTempFiles; ++i) qmrctrl::DeleteTempPartFile(m_tempFiles[i].data());
}

void CVelmoraPluginViewer::TakeAttributes(int argc, const char* const* argn, const char* const* argv) {
  EmbedAttributes a = ReadAttributes(argc, argn, argv);
  if (a.header) m_header = Decode64(*a.header, &m_nHeader);
  if (a.body) m_body = std::move(a.body);
  if (a.info) {
    int32_t n = 0;
    std::string text = Decode64(*a.info, &n);
    m_infoText = std::move(text);
  }
  if (a.saveMode) m_bSaveMode = 1;
}

bool CVelmoraPluginViewer::TakeWindow(HWND window) {
  if (!IsWindow(window)) return false;
  m_oldProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC));
  // The plug-in never draws: the system's default procedure serves its window.
  if (!SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA)) && !m_oldProc) return false;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_hModule = static_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE));
  m_hWnd = window;
  m_bWindowSet = 1;
  return true;
}

void CVelmoraPluginViewer::RestoreWindow() {
  if (!m_hWnd || !IsWindow(m_hWnd)) return;
  if (m_oldProc) SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_oldProc));
  SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
}

NPObject* CVelmoraPluginViewer::ScriptObject() {
  if (!m_scriptObject) m_scriptObject = NewScriptableObject(m_instance, this);
  if (m_scriptObject && HaveBrowser() && Browser().retainobject) Browser().retainobject(m_scriptObject);
  return m_scriptObject;
}

const char* CVelmoraPluginViewer::IsAttachFile() const {
  const MimeContent* list = m_pContent.get();
  return list && list->pNext && list->pNext->nAttachment ? "TRUE" : "FALSE";
}

std::string CVelmoraPluginViewer::GetInfoMsg(int n) {
  if (!m_infoText) return {};
  return ToUtf8(*m_infoText, CodePageChoice(n));
}

void CVelmoraPluginViewer::DecodeMailSync() {
  char cfgPath[1024] = {};
  qmrctrl::GetConfigFilePath(cfgPath);
  QmjConfig cfg{};
  if (ReadConfig(cfgPath, &cfg) == 0) qmjSMIME_initLog(0, cfg.LogDir, cfg.LogFile, cfg.LogLevel);
  // The previous call's object and list go first.
  m_pContent.reset();
  m_pSmime.reset();

  std::string mail = m_nHeader > 0 ? m_header : std::string();
  mail += "\r\n\r\n";
  mail += m_body.value_or("");
  const AgentRules rules = RulesForAgent(m_userAgent);
  char* text = nullptr;
  qmrctrl::engine::SmimePtr smime(qmjSMIME_createSmimeObj(mail.c_str(), 0));
  if (!smime) {
    m_errorCode = qmrctrl::kErrMemory;
    text = qmrctrl::ErrorPageText(m_errorCode, 0, nullptr);
  } else {
    int len = 0;
    char* plain = qmjSMIME_parsingSmimeMessage(smime.get(), rules.dialogThread, rules.ownerIsPluginWindow ? m_hWnd : 0, 0,
                                               &len, 0);
    if (plain && *plain) {
      m_bDecoded = 1;
      m_errorCode = 0;
      std::optional<std::string> apart = qmrctrl::engine::TypeHeaderContent(smime->WorkText, {plain, size_t(len)});
      const std::string_view shown = apart ? std::string_view(*apart) : std::string_view(plain, size_t(len));
      text = static_cast<char*>(qmjSMIME_calloc(int(shown.size() + 1), 1));
      if (text) std::memcpy(text, shown.data(), shown.size());
      qmjSMIME_free(plain);
    } else {
      m_errorCode = qmjSMIME_getResult(smime.get());
      const char* own = smime->ErrorPagePath ? smime->ErrorPagePath.get() : nullptr;
      char tmpl[1024] = {};
      if (own && *own) plat::FillField({tmpl, sizeof tmpl}, own);
      else qmrctrl::GetErrorPagePath(tmpl);
      text = qmrctrl::ErrorPageText(m_errorCode, 0, tmpl);
    }
  }
  if (text) {
    KTO_BIN buf{(unsigned)std::strlen(text), reinterpret_cast<unsigned char*>(text)};
    QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
    qmjSMIME_free(text);
    if (mime) {
      m_pContent.reset(qmjSMIME_getMimeContent(mime));
      qmjSMIME_destroyMimeObj(mime);
    }
  }
  m_pSmime = std::move(smime);
}

bool CVelmoraPluginViewer::RecordTempFile(const std::string& path) {
  for (int i = 0; i < m_nTempFiles; ++i)
    if (plat::CompareNoCase(m_tempFiles[i].data(), path) == 0) return true;
  // The list is bounded: a file that cannot be recorded is not kept either.
  if (m_nTempFiles >= kMaxTempFiles || path.size() >= kTempPathChars) {
    qmrctrl::DeleteTempPartFile(path);
    return false;
  }
  plat::FillField({m_tempFiles[m_nTempFiles].data(), m_tempFiles[m_nTempFiles].size()}, path);
  ++m_nTempFiles;
  return true;
}

std::string CVelmoraPluginViewer::GetMailMsg(int n) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "GetMailMsg");
  DecodeMailSync();
  std::string body;
  bool have_body = false;
  int generated = 0;
  std::vector<std::string> parts;  // written for this mail: the only files it may name
  std::vector<std::string> names;  // the part file names this rendering took
  for (MimeContent* c = m_pContent.get(); c && (c->pData || c->pszContentType || c->pNext); c = c->pNext) {
    if (c->nAttachment) continue;
    if (c->nInline) {
      const bool cid = c->pszContentId && *c->pszContentId;
      if (!cid && !qmrctrl::ShownImageType(c->pszContentType)) return {};  // the walk ends with no HTML
      if (m_nTempFiles >= kMaxTempFiles) continue;
      std::string name = qmrctrl::ReducePartName(c->pszFileName ? c->pszFileName : "");
      if (name.empty()) name = "qmj_part" + std::to_string(++generated) + qmrctrl::ExtensionOf(c->pszContentType);
      // Two parts of one name each keep a file of their own.
      name = qmrctrl::DistinctPartName(names, name);
      std::string path;
      if (!qmrctrl::WriteTempPartFile(m_partFolder, c->pData, c->nDataLen, name, &path) || !RecordTempFile(path)) continue;
      parts.push_back(path);
      if (cid) {
        if (have_body) body = qmrctrl::RewriteCidReference(body, c->pszContentId, path);
      } else {
        body = "<IMG SRC='" + qmrctrl::FileUrl(path) + "'></IMG>";
        have_body = true;
      }
      continue;
    }
    body = qmrctrl::BodyHtml(c->pszContentType, c->pData, c->nDataLen);
    body.resize(std::strlen(body.c_str()));
    have_body = true;
  }
  if (!have_body) return {};
  if (!ContainsHtmlTag(body))
    body = "<table width=100% border=0 align=center cellpadding=0 cellspacing=0><tr><td>" + body + "</td></tr></table>";
  // The mail is outside input and the page inserts it as it stands: it
  // leaves only through the view's sanitiser, and is printed as it left.
  const unsigned cp = m_errorCode != 0 ? CodePageChoice(6) : CodePageChoice(n);
  auto clean = qmrctrl::SanitizeMailUtf8(ToUtf8(body, cp), parts);
  if (!clean) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "mail HTML not given: the sanitiser cannot be reached");
    m_mailHtml.reset();
    return {};
  }
  m_mailHtml = FromUtf8(*clean, cp);
  return *clean;
}

void CVelmoraPluginViewer::ShowQMMailInfo() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowQMMailInfo");
  if (!m_bDecoded || !m_pSmime) return;
  qmrctrl::ShowSecureDetails(qmrctrl::SecureDetailsOf(m_pSmime.get(), qmrctrl::DetailsFrom::Script));
}

void CVelmoraPluginViewer::QMMailPrint() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "QMMailPrint");
  if (!m_mailHtml) return;
  // The file holds the decrypted mail: it lies with the mail's inline parts,
  // whose file addresses it names, and goes with the temporary files.
  std::string path;
  const bool written =
      qmrctrl::WriteTempPartFile(m_partFolder, m_mailHtml->data(), int(m_mailHtml->size()), "printTest.html", &path);
  const int rc = written ? qmrctrl::PrintMailFile(path) : TABRIN_DOCUMENT_FAILED;
  // Printed: a file the viewer cannot record is deleted now, not kept.
  if (!path.empty()) RecordTempFile(path);
  if (rc != TABRIN_PRINTED) qmrctrl::TellPrintResult(GetForegroundWindow(), rc);
}

int CVelmoraPluginViewer::SaveAttachFileDlg(const std::string& header, const plat::SecureString& password,
                                            const std::string& block, const std::string& name, const std::string& data) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachFileDlg");
  if (!m_bSaveMode) return -1;
  static constexpr char kFilter[] = "Every File(*.*)\0*.*\0";
  // The attachment's name is reduced to its last component before the dialog proposes it.
  auto chosen = AskSavePath(GetForegroundWindow(), kFilter, qmrctrl::ReducePartName(name));
  if (!chosen) return -2;
  if (CheckVista(1) == 1 && qmrctrl::NeedElevationForPath(chosen->c_str()) == 1) {
    if (qmrctrl::CreateElevatedViewer() != 0) return -1;
    Bstr h(header), b(block), d(data);
    SecretBstr p(password);
    const int rc = qmrctrl::ElevatedSaveAttachFile(h.b, p.b, b.b, *chosen, d.b);
    qmrctrl::ReleaseElevatedViewer();
    return rc;
  }
  return qmjSaveAttachFile(header.c_str(), password.c_str(), block.c_str(), chosen->c_str(), data.c_str(), 1);
}

int CVelmoraPluginViewer::SaveAttachAddDlg(const std::string& header, const plat::SecureString& password,
                                           const std::string& block, const std::string& name, const std::string& data,
                                           int last) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachAddDlg");
  // The call marked last ends the batch whatever its own outcome.
  struct EndOfBatch {
    CVelmoraPluginViewer* self;
    bool last;
    ~EndOfBatch() {
      if (last) self->m_zipPath.reset();
    }
  } end{this, last == 1};
  if (!m_bSaveMode) return -1;
  bool first = false;
  if (!m_zipPath) {
    static constexpr char kFilter[] = "Zip File(*.zip)\0*.zip\0";
    auto chosen = AskSavePath(m_hWnd, kFilter, "qmm.zip");
    if (!chosen) return -2;
    if (chosen->find(".zip") == std::string::npos) *chosen += ".zip";
    if (chosen->size() >= MAX_PATH) return -1;
    m_zipPath = *chosen;
    first = true;
  }
  // The entry is named by its last component only.
  const std::string entryName = qmrctrl::ReducePartName(name);
  if (entryName.empty()) return -1;
  if (CheckVista(1) == 1 && qmrctrl::NeedElevationForPath(m_zipPath->c_str()) == 1) {
    if (first) {
      if (qmrctrl::CreateElevatedViewer() != 0) return -1;
      qmrctrl::ElevatedDeleteAttach(*m_zipPath);
    }
    Bstr h(header), b(block), nm(entryName), d(data);
    SecretBstr p(password);
    const int rc = qmrctrl::ElevatedSaveAttachAdd(h.b, p.b, b.b, nm.b, d.b, *m_zipPath);
    if (last == 1) qmrctrl::ReleaseElevatedViewer();
    return rc;
  }
  if (first) {
    // The archive the user just chose is written anew (never through a link).
    const std::string plain = qmrctrl::PagePathRule::Plain(m_zipPath->c_str());
    if (!plain.empty() && GetFileAttributesA(plain.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileA(plain.c_str());
  }
  // The engine leaves the checked attachment, as text, in a buffer of twice
  // the text's length; it holds the decrypted content: wiped on free.
  plat::SecureString buffer(data.size() * 2 + 2, '\0');
  std::copy(data.begin(), data.end(), buffer.begin());
  int rc = qmjSaveAttachFile(header.c_str(), password.c_str(), block.c_str(), entryName.c_str(), buffer.data(), 0);
  if (rc != 0) return rc;
  const KTO_BIN text{uint32_t(std::strlen(buffer.c_str())), reinterpret_cast<unsigned char*>(buffer.data())};
  KTO_BIN bytes{};
  if ((rc = KTO_StrToBin(&bytes, &text)) != 0) {
    KTO_BIN_Reset(&bytes);
    return rc;
  }
  const plat::ZipNewEntry entry{entryName, {bytes.data, bytes.length}};
  rc = plat::ZipUpdateArchive(*m_zipPath, {&entry, 1}, 9);
  KTO_BIN_Reset(&bytes);
  return rc == 0 ? 0 : -1;
}

void CVelmoraPluginViewer::ShowQMMailAttach() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowQMMailAttach");
  const MimeContent* list = m_pContent.get();
  if (!m_bDecoded || !list || !list->pNext || !list->pNext->nAttachment) return;
  // The menu's owner: the innermost first child of the foreground window.
  HWND owner = GetForegroundWindow();
  while (HWND child = GetWindow(owner, GW_CHILD)) owner = child;
  POINT pt{};
  GetCursorPos(&pt);
  qmrctrl::RunAttachmentMenu(owner, pt.x, pt.y, list, m_chosen);
}

}  // namespace npqmr
