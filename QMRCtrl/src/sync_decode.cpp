// The script interface's synchronous decode: the state properties, the
// information text, the mail HTML decoded on the caller's thread, and its
// printing.
#include <Tabrin.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mail_html.h"
#include "paths.h"
#include "qmj_error.h"
#include "mail_print.h"
#include "render_text.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr int kCharSetAnsi = 1, kCharSetUtf8 = 2;
constexpr char kBadMail[] = "잘못된 형식의 TarvokVelmora 메일입니다. TarvokVelmora Viewer에서 열람할 수 없습니다.";
constexpr char kBadMailCaption[] = "TarvokVelmora 오류";

HRESULT GiveWide(const std::u16string& w, BSTR* out) {
  *out = SysAllocStringLen(w.data(), (UINT)w.size());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// ID-and-password mail, as the mail writes it: the quoted forms only.
bool IdPasswordMode(std::string_view header) {
  return header.find("type=\"smime2\"") != std::string_view::npos ||
         header.find("filename=\"smimed.p7m\"") != std::string_view::npos;
}

}  // namespace

HRESULT CVelmoraViewer::get_QMState(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  return GiveWide(m_bDecoded ? u"Success" : u"Failed", pVal);
}

HRESULT CVelmoraViewer::get_IsAttachFile(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  const MimeContent* list = ShownContent();
  const bool attach = list && list->pNext && list->pNext->nAttachment;
  return GiveWide(attach ? u"TRUE" : u"FALSE", pVal);
}

HRESULT CVelmoraViewer::GetInfoMsg(int iCharSet, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!m_infoMsg) return GiveWide(u"", pVal);
  if (iCharSet == kCharSetAnsi) return m_infoText ? GiveWide(plat::AnsiToUtf16(*m_infoText), pVal) : S_OK;
  if (iCharSet == kCharSetUtf8) return GiveWide(plat::Utf8ToUtf16(m_infoText.value_or("")), pVal);
  return S_OK;
}

int CVelmoraViewer::DecodeMailSync(bool shown_as_utf8) {
  const QmjConfig cfg = ViewerConfig();
  qmjSMIME_initLog(0, cfg.LogDir, cfg.LogFile, cfg.LogLevel);
  // The previous call's object and list go first: nothing of it is kept.
  sync_content_.reset();
  sync_smime_.reset();

  const std::string_view header(m_header.get(), size_t(m_nheader));
  char* text = nullptr;
  int code = -1;
  sync_text_note_ = {};
  engine::SmimePtr smime(qmjSMIME_createSmimeObj(MailText().c_str(), 0));
  if (!smime) {
    code = kErrMemory;
    text = ErrorPageText(code, 0, nullptr);
  } else {
    engine::PageParse parsed =
        engine::ParsePageMail(std::move(smime), Utf8MailText(), shown_as_utf8, 0, 0, IdPasswordMode(header) ? 1 : 0,
                              JsMultiMode());
    smime = std::move(parsed.smime);
    sync_text_note_ = parsed.note;
    const char* plain = parsed.text.get();
    if (plain && *plain) {
      m_bDecoded = 1;
      std::optional<std::string> apart = engine::TypeHeaderContent(smime->WorkText, {plain, size_t(parsed.length)});
      const std::string_view shown = apart ? std::string_view(*apart) : std::string_view(plain, size_t(parsed.length));
      text = static_cast<char*>(qmjSMIME_calloc(shown.size() + 1, 1));
      if (text) std::memcpy(text, shown.data(), shown.size());
    } else {
      code = qmjSMIME_getResult(smime.get());
      const char* own = smime->ErrorPagePath ? smime->ErrorPagePath.get() : nullptr;
      char tmpl[1024] = {};
      if (own && *own) plat::FillField({tmpl, sizeof tmpl}, own);
      else GetErrorPagePath(tmpl);
      text = ErrorPageText(code, 0, tmpl);
      // The worker may set the code at the same time.
      std::lock_guard<std::mutex> g(worker_mu_);
      m_errorCode = code;
    }
  }
  engine::ContentPtr content;
  if (text) {
    KTO_BIN buf{(unsigned)std::strlen(text), reinterpret_cast<unsigned char*>(text)};
    QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
    qmjSMIME_free(text);
    if (mime) {
      content.reset(qmjSMIME_getMimeContent(mime));
      qmjSMIME_destroyMimeObj(mime);
    } else {
      smime.reset();
    }
  }
  sync_smime_ = std::move(smime);
  sync_content_ = std::move(content);
  return code;
}

MimeContent* CVelmoraViewer::ShownContent() {
  if (sync_content_) return sync_content_.get();
  std::lock_guard<std::mutex> g(worker_mu_);
  return m_pContent.get();
}

HRESULT CVelmoraViewer::GetMailMsg(int iCharSet, BSTR* pVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "GetMailMsg");
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!m_header || m_nheader <= 0) {
    HWND owner = hwnd_;
    MessageBoxA(owner, plat::Utf8ToAnsi(kBadMail).c_str(), plat::Utf8ToAnsi(kBadMailCaption).c_str(), MB_OK);
    return S_OK;
  }
  const int decoded = DecodeMailSync(iCharSet == kCharSetUtf8);

  std::string body;
  bool have_body = false;
  int generated = 0;
  std::vector<std::string> parts;  // written for this mail: the only files it may name
  std::vector<std::string> names;  // the part file names this rendering took
  for (MimeContent* c = sync_content_.get(); c && (c->pData || c->pszContentType || c->pNext); c = c->pNext) {
    if (c->nAttachment) continue;
    if (c->nInline) {
      const bool cid = c->pszContentId && *c->pszContentId;
      if (!cid && !ShownImageType(c->pszContentType)) return S_OK;  // no value
      if (m_nTempFiles >= kMaxTempFiles) continue;
      std::string name = ReducePartName(c->pszFileName ? c->pszFileName : "");
      if (name.empty()) name = "qmj_part" + std::to_string(++generated) + ExtensionOf(c->pszContentType);
      // Two parts of one name each keep a file of their own.
      name = DistinctPartName(names, name);
      std::string path;
      if (!WriteTempPartFile(c->pData, c->nDataLen, name, &path)) continue;
      plat::FillField({m_tempFiles[m_nTempFiles].data(), m_tempFiles[m_nTempFiles].size()}, path);
      ++m_nTempFiles;
      parts.push_back(path);
      if (cid) {
        if (have_body) body = RewriteCidReference(body, c->pszContentId, path);
      } else {
        body = "<IMG SRC='" + FileUrl(path) + "'></IMG>";
        have_body = true;
      }
      continue;
    }
    body = BodyHtml(c->pszContentType, c->pData, c->nDataLen);
    body.resize(std::strlen(body.c_str()));
    have_body = true;
  }
  if (!have_body) return GiveWide(u"", pVal);
  if (iCharSet != kCharSetAnsi && iCharSet != kCharSetUtf8) return S_OK;
  // An error page is code-page text; the mail is read in its own charset
  // where its text was the page's own in it, else as UTF-8 when asked so.
  const int own = decoded == -1 ? sync_text_note_.code_page : 0;
  const bool utf8 = own == CP_UTF8 || (!own && iCharSet == kCharSetUtf8 && decoded == -1);
  std::string text = utf8 ? body : plat::AnsiToUtf8(body);
  if (own && own != CP_UTF8)
    if (auto wide = engine::ToWide(body.c_str(), own)) text = plat::Utf16ToUtf8(*wide);
  // The page inserts what it gets as it stands: the mail or the error page
  // (whose template the mail may have named) leaves only sanitised.
  auto clean = SanitizeMailUtf8(text, parts);
  if (!clean) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "mail HTML not given: the sanitiser cannot be reached");
    return GiveWide(u"", pVal);
  }
  if (iCharSet == kCharSetAnsi) m_printHtml = plat::Utf8ToAnsi(*clean);
  return GiveWide(plat::Utf8ToUtf16(*clean), pVal);
}

HRESULT CVelmoraViewer::QMMailPrint(int) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "QMMailPrint");
  if (!m_printHtml) return S_OK;
  // The file holds the decrypted mail: it lies with the mail's inline parts,
  // whose file addresses it names, and goes with the temporary files.
  std::string path;
  const bool written = WriteTempPartFile(m_printHtml->data(), int(m_printHtml->size()), "printTest.html", &path);
  const int rc = written ? PrintMailFile(path) : TABRIN_DOCUMENT_FAILED;
  bool recorded = path.empty();
  for (int i = 0; i < m_nTempFiles && !recorded; ++i) recorded = plat::CompareNoCase(m_tempFiles[i].data(), path) == 0;
  if (!recorded && m_nTempFiles < kMaxTempFiles) {
    plat::FillField({m_tempFiles[m_nTempFiles].data(), m_tempFiles[m_nTempFiles].size()}, path);
    ++m_nTempFiles;
  } else if (!recorded) {
    // Printed: a file the control could not delete later is not kept.
    DeleteFileA(path.c_str());
  }
  if (rc != TABRIN_PRINTED) TellPrintResult(hwnd_, rc);
  return S_OK;
}

}  // namespace qmrctrl
