// The worker: the mail decoded, its print section taken apart, its parts
// written as temporary files and the body as the page the document control
// shows; and the window thread's side of showing it.
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/text.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "engine.h"
#include "mail_html.h"
#include "paths.h"
#include "print_section.h"
#include "qmj_error.h"
#include "render_text.h"
#include "viewer_t1.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl::t1 {
namespace {

// The page lies in the folder of the mail's parts, which is all the document
// control serves it: the parts' file addresses become their names there
// (percent-encoded UTF-8), by which the page loads them.
std::string PartsByName(std::string html, const std::vector<std::string>& parts) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const std::string& path : parts) {
    std::string name;
    for (unsigned char c : plat::AnsiToUtf8(path.substr(path.find_last_of('\\') + 1))) {
      if ((c < 0x80 && std::isalnum(c)) || (c && std::strchr("-._~", c))) name += char(c);
      else name += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    html = ReplaceAll(html, plat::AnsiToUtf8(FileUrl(path)), name);
  }
  return html;
}

// The engine's result as a part list (the content of a type-header mail read
// apart from its header text); null when it cannot be parsed.
MimeContent* PartsOf(CSMIME* smime, char* text, int len) {
  std::optional<std::string> apart = engine::TypeHeaderContent(smime->WorkText, {text, size_t(len)});
  KTO_BIN buf{(unsigned)len, reinterpret_cast<unsigned char*>(text)};
  if (apart) buf = {(unsigned)apart->size(), reinterpret_cast<unsigned char*>(apart->data())};
  QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
  if (!mime) return nullptr;
  MimeContent* content = qmjSMIME_getMimeContent(mime);
  qmjSMIME_destroyMimeObj(mime);
  return content;
}

}  // namespace

bool CVelmoraViewerT1::RecordTempFile(const std::string& path) {
  if (m_nTempFiles >= kMaxTempFiles) return false;
  if (!plat::FillField({m_tempFiles[m_nTempFiles].data(), m_tempFiles[m_nTempFiles].size()}, path, plat::Overflow::Refuse))
    return false;
  ++m_nTempFiles;
  return true;
}

void CVelmoraViewerT1::RunWorker() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SmimeProc start");
  const QmjConfig cfg = ViewerConfig();
  qmjSMIME_initLog(0, cfg.LogDir, cfg.LogFile, cfg.LogLevel);
  if (m_bError) return;

  int code = 0;
  engine::SmimePtr smime;
  engine::ContentPtr content;
  auto fail = [&](int c) {
    std::lock_guard<std::mutex> g(worker_mu_);
    content.reset();
    if (closing_) return smime.reset();
    failed_mail_ = std::move(smime);
    m_errorCode = c;
    Post(WM_T1_SHOW_ERROR);
  };
  if (!m_header || !m_body) return fail(kErrNoHeader);
  const std::string_view header(m_header.get(), size_t(std::max(0, m_nheader)));
  int mode = 0;
  if (header.find("signed-data") != std::string_view::npos || header.find("multipart/signed") != std::string_view::npos)
    kind_ = SIGNED;
  else if (header.find("enveloped-data") != std::string_view::npos) {
    kind_ = ENVELOPED;
    if (header.find("filename=smimed.p7m") != std::string_view::npos) mode = 1;
  } else kind_ = SMIME_PLAIN;

  smime.reset(qmjSMIME_createSmimeObj(MailText().c_str(), 0));
  if (!smime) return fail(kErrMemory);
  WatchCancel(smime.get());

  // The information page while the mail is opened (a prompt may come first).
  std::string info;
  if (FileExists(m_pageFile)) info = m_pageFile;
  else if (kind_ == SIGNED || kind_ == ENVELOPED) {
    char page[1024] = {};
    if (kind_ == SIGNED) GetSignInfoPagePath(page);
    else GetEnvInfoPagePath(page);
    info = page;
  }
  if (!info.empty()) {
    std::lock_guard<std::mutex> g(worker_mu_);
    if (closing_) return;
    show_page_ = info;
    Post(WM_T1_SHOW_PAGE);
  }

  engine::PageParse parsed =
      engine::ParsePageMail(std::move(smime), Utf8MailText(), false, 0, 0, ParseMode(header, mode), 0);
  smime = std::move(parsed.smime);
  {
    const bool own = smime->ErrorPagePath && smime->ErrorPagePath.get()[0];
    char tmpl[1024] = {};
    if (own) plat::FillField({tmpl, sizeof tmpl}, smime->ErrorPagePath.get());
    else GetErrorPagePath(tmpl);
    std::lock_guard<std::mutex> g(worker_mu_);
    own_template_ = own;
    SetErrorTemplatePath(tmpl);
  }
  if (!parsed.text || !*parsed.text) {
    code = qmjSMIME_getResult(smime.get());
    return fail(code ? code : kErrMemory);
  }
  content.reset(PartsOf(smime.get(), parsed.text.get(), parsed.length));
  parsed.text.reset();
  if (!content) return fail(kErrMemory);

  if (content->pData && std::strstr(content->pData, "<!--START")) TakePrintSection(content.get());

  // A mail inside the first part is opened in its place.
  if (content->pData && std::strstr(content->pData, "MIME-Version")) {
    if (engine::SmimePtr inner{qmjSMIME_createSmimeObj(content->pData, 0)}) {
      WatchCancel(inner.get());
      int inner_len = 0;
      if (char* inner_text = qmjSMIME_parsingSmimeMessage(inner.get(), 0, 0, 0, &inner_len, 0)) {
        if (*inner_text) {
          if (MimeContent* inner_content = PartsOf(inner.get(), inner_text, inner_len)) content.reset(inner_content);
        }
        qmjSMIME_free(inner_text);
      }
    }
  }

  const int attach = Render(content.get(), parsed.note.code_page);
  std::lock_guard<std::mutex> g(worker_mu_);
  // A closing window takes nothing: what the worker made goes with it.
  if (closing_) return;
  m_pSmime = std::move(smime);
  m_pContent = std::move(content);
  m_textNote = parsed.note;
  show_attach_ = attach != 0;
  Post(WM_T1_SHOW_BODY);
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SmimeProc end");
}

void CVelmoraViewerT1::TakePrintSection(MimeContent* first) {
  // The print manager's backgrounds are set for the print alone (OnClickedBtnPrint).
  m_bPrintByBrowser = 0;
  print_section_ = true;
  const PrintSection section = SplitPrintSection(std::string_view(first->pData, size_t(std::max(0, first->nDataLen))));
  for (const PrintImage& image : section.images) {
    // The mail names the file: only its last component is used.
    const std::string name = ReducePartName(image.name);
    if (name.empty()) {
      ZRQV_VLOG(ZRQV_LOG_INFO, "print image without a usable name");
      continue;
    }
    std::string path;
    const size_t used = std::strlen(m_imageList);
    // The print manager takes the images of its document's folder, the temporary folder.
    if (m_nTempFiles >= kMaxTempFiles || !WriteUniqueTempFile(image.data.data(), (int)image.data.size(), name, &path)) {
      ZRQV_VLOG(ZRQV_LOG_INFO, "print image not written");
      continue;
    }
    if (used + 1 + path.size() >= kImageListBytes || !RecordTempFile(path)) {
      DeleteTempPartFile(path);
      ZRQV_VLOG(ZRQV_LOG_INFO, "print image list full");
      continue;
    }
    m_imageList[used] = '$';
    std::memcpy(m_imageList + used + 1, path.c_str(), path.size() + 1);
  }
  // The section is never shown.
  first->pData[section.shown.size()] = 0;
  first->nDataLen = int(section.shown.size());
}

int CVelmoraViewerT1::Render(MimeContent* first, int codePage) {
  std::string body;
  bool have_body = false;
  int generated = 0, attach = 0;
  std::vector<std::string> parts;  // written for this mail: the only files it may name
  std::vector<std::string> names;  // the part file names this rendering took
  for (MimeContent* c = first; c && (c->pData || c->pszContentType || c->pNext); c = c->pNext) {
    if (c->nAttachment) {
      attach = 1;
      continue;
    }
    if (c->nInline) {
      if (m_nTempFiles >= kMaxTempFiles) {
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part not written: %d temporary files already", m_nTempFiles);
        continue;
      }
      std::string name = ReducePartName(c->pszFileName ? c->pszFileName : "");
      if (name.empty()) name = "qmj_part" + std::to_string(++generated) + ExtensionOf(c->pszContentType);
      // Two parts of one name each keep a file of their own.
      name = DistinctPartName(names, name);
      std::string path;
      if (!WriteTempPartFile(part_folder_, c->pData, c->nDataLen, name, &path)) {
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part not written");
        continue;
      }
      if (!RecordTempFile(path)) {
        // A path the list cannot hold would never be deleted: not kept.
        DeleteTempPartFile(path);
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part path too long to keep");
        continue;
      }
      parts.push_back(path);
      if (!first->pData) continue;
      if (c->pszContentId && *c->pszContentId) {
        if (have_body) body = RewriteCidReference(body, c->pszContentId, path);
      } else if (ShownImageType(c->pszContentType)) {
        body = "<IMG SRC='" + FileUrl(path) + "'></IMG>";
        have_body = true;
      } else {
        // Never opened by the shell while rendering: offered as an attachment.
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part of type %s kept as an attachment", c->pszContentType ? c->pszContentType : "");
        attach = 1;
      }
      continue;
    }
    body = BodyHtml(c->pszContentType, c->pData, c->nDataLen);
    have_body = true;
  }
  if (have_body) {
    body.resize(std::strlen(body.c_str()));
    // Printing reads its header and image places from the mail as it came;
    // the print document goes through the sanitiser there.
    m_bodyHtml = body;
    m_bBodyFound = 1;
    // The page shows the mail only as the sanitiser leaves it, which drops
    // its <meta>: it is read in the charset that declared, the page in UTF-8.
    auto clean = SanitizeMailUtf8(MailHtmlToUtf8(body, unsigned(codePage)), parts);
    const std::string shown = clean ? "<meta charset=\"utf-8\">" + PartsByName(*clean, parts) : std::string();
    if (!clean) ZRQV_VLOG(ZRQV_LOG_INFO, "mail HTML not shown: the sanitiser cannot be reached");
    const std::string name = NewTempName("Bd", ".html");
    std::string path;
    if (clean && !name.empty() &&
        WriteTempPartFile(part_folder_, shown.data(), (int)shown.size(), name.substr(name.find_last_of('\\') + 1),
                          &path)) {
      std::lock_guard<std::mutex> g(worker_mu_);
      body_page_ = path;
    }
  }
  return attach;
}

void CVelmoraViewerT1::ShowPage() {
  std::string page;
  {
    std::lock_guard<std::mutex> g(worker_mu_);
    page = show_page_;
  }
  if (!page.empty()) Navigate(page.c_str());
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void CVelmoraViewerT1::ShowBody() {
  std::string page;
  bool attach = false;
  {
    std::lock_guard<std::mutex> g(worker_mu_);
    page = body_page_;
    attach = show_attach_;
  }
  if (!page.empty()) {
    DeletePageFile();
    plat::FillField(m_pageFile, page);
    Navigate(m_pageFile);
    body_shown_ = true;
  }
  HWND detail = GetDlgItem(hwnd_, kBtnDetail), print = GetDlgItem(hwnd_, kBtnPrint), att = GetDlgItem(hwnd_, kBtnAttach);
  if (print_section_) {
    RECT strip{};
    GetClientRect(GetDlgItem(hwnd_, kStrip), &strip);
    const int w = strip.right;
    MoveWindow(print, w - 170, 16, 78, 24, TRUE);
    MoveWindow(detail, w - 85, 16, 78, 24, TRUE);
    // Beside Print and Detail, inside the strip.
    MoveWindow(att, w - 170 - 84, 16, 77, 24, TRUE);
  }
  if (m_bShowTitle && m_bBodyFound) {
    if (m_bShowPrint) {
      if (!m_bShowInfo) {
        RECT r{};
        GetWindowRect(detail, &r);
        POINT p{r.left, r.top};
        ScreenToClient(hwnd_, &p);
        MoveWindow(print, p.x, p.y, r.right - r.left, r.bottom - r.top, TRUE);
      }
      ShowWindow(print, SW_SHOW);
    }
    if (m_bShowInfo) ShowWindow(detail, SW_SHOW);
  }
  if (attach) ShowWindow(att, SW_SHOW);
}

}  // namespace qmrctrl::t1
