// The mail in the host page: the information row, the mail's HTML after the
// control's element, inline parts as temporary files, the page's code page.
#include <plat/codepage.h>
#include <plat/fs.h>
#include <plat/text.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine.h"
#include "mail_html.h"
#include "paths.h"
#include "render_text.h"
#include "resources.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr size_t kPageMax = 5120;

BSTR NewBstr(std::u16string_view w) { return SysAllocStringLen(w.data(), (UINT)w.size()); }

}  // namespace

int CVelmoraViewer::GetIEPointer() {
  if (!site_) return 1;
  IOleContainer* container = nullptr;
  if (FAILED(site_->GetContainer(&container)) || !container) return 1;
  IHTMLDocument2* doc = nullptr;
  HRESULT hr = container->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&doc));
  container->Release();
  if (FAILED(hr) || !doc) return 1;
  if (m_pDocument) m_pDocument->Release();
  m_pDocument = doc;
  IHTMLElementCollection* all = nullptr;
  if (FAILED(doc->get_all(&all)) || !all) return 1;
  VARIANT name, index;
  VariantInit(&name);
  VariantInit(&index);
  name.vt = VT_BSTR;
  name.bstrVal = NewBstr(plat::AnsiToUtf16(LoadText(100)));
  index.vt = VT_I4;
  index.lVal = 0;
  IDispatch* item = nullptr;
  hr = all->item(name, index, &item);
  VariantClear(&name);
  all->Release();
  if (FAILED(hr) || !item) return 1;
  IHTMLElement* element = nullptr;
  hr = item->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element));
  item->Release();
  if (FAILED(hr) || !element) return 1;
  if (m_pElement) m_pElement->Release();
  m_pElement = element;
  return 0;
}

bool CVelmoraViewer::InsertAfterElement(const std::u16string& html) {
  if (!m_pElement) return false;
  BSTR where = NewBstr(u"afterEnd");
  BSTR text = NewBstr(html);
  HRESULT hr = where && text ? m_pElement->insertAdjacentHTML(where, text) : E_OUTOFMEMORY;
  SysFreeString(where);
  SysFreeString(text);
  return SUCCEEDED(hr);
}

void CVelmoraViewer::ShowInfoMsg(const char* page_path) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowInfoMsg");
  std::string html;
  if (page_path) {
    char page[kPageMax + 1] = {};
    ReadDefaultPage(page_path, page);  // an unreadable page gives an empty row
    html = "<div id=RemoveTag ><table id=msginfo ><tr><td>" + std::string(page) + "<td></tr></table></div>";
  } else {
    html = "<table id=msginfo ><tr><td>" + m_infoText.value_or("") + "<td></tr></table>";
  }
  if (html.size() > kPageMax) html.resize(kPageMax);
  if (!m_pElement) return;
  auto wide = engine::ToWide(html.c_str(), 0);
  if (wide && InsertAfterElement(*wide)) m_bInfoShown = 1;
}

void CVelmoraViewer::RemoveMsgInfo() {
  if (!m_pDocument) return;
  IHTMLElementCollection* all = nullptr;
  if (FAILED(m_pDocument->get_all(&all)) || !all) return;
  VARIANT name, index;
  VariantInit(&name);
  VariantInit(&index);
  name.vt = VT_BSTR;
  name.bstrVal = NewBstr(u"msginfo");
  index.vt = VT_I4;
  IDispatch* item = nullptr;
  all->item(name, index, &item);
  VariantClear(&name);
  all->Release();
  if (!item) return;
  IHTMLTable* table = nullptr;
  if (SUCCEEDED(item->QueryInterface(IID_IHTMLTable, reinterpret_cast<void**>(&table))) && table) {
    table->deleteRow(0);
    table->Release();
  }
  item->Release();
}

int CVelmoraViewer::GetCurCodePage() {
  if (!m_pDocument) return -1;
  BSTR cs = nullptr;
  if (FAILED(m_pDocument->get_charset(&cs)) || !cs) return -1;
  const std::string charset = plat::Utf16ToAnsi(std::u16string_view(cs, SysStringLen(cs)));
  SysFreeString(cs);
  return CodePageForCharset(
      charset, [](const char* v) { return IsAcceptableIEVersion(v) != 0; },
      [](const char* v) { return IsAcceptableOSVersion(v) != 0; },
      [](unsigned cp) {
        CPINFO info;
        return GetCPInfo(cp, &info) != FALSE;
      },
      [](unsigned cp) { return IsValidCodePage(cp) != FALSE; });
}

void CVelmoraViewer::ShowMailContent() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowMailContent");
  if (ui_off()) return;
  if (m_bInfoShown) RemoveMsgInfo();
  MimeContent* first = m_pContent.get();
  if (!first) return;
  for (MimeContent* c = first; c && (c->pData || c->pszContentType); c = c->pNext) {
    if (!c->nAttachment && !c->nInline) {
      if (c->pData && !std::strstr(c->pData, "MIME-Version")) ZRQV_VLOG(ZRQV_LOG_INFO, "encode_msg is not contain MIME-Version.!!");
      break;
    }
  }
  std::string body;
  bool have_body = false;
  int generated = 0;
  std::vector<std::string> parts;  // written for this mail: the only files it may name
  std::vector<std::string> names;  // the part file names this rendering took
  for (MimeContent* c = first; c && (c->pData || c->pszContentType || c->pNext); c = c->pNext) {
    if (c->nAttachment) {
      if (HWND b = GetDlgItem(hwnd_, kBtnAttach)) ShowWindow(b, SW_SHOW);
      continue;
    }
    if (c->nInline) {
      if (m_nTempFiles >= kMaxTempFiles) {
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part not written: %d temporary files already", m_nTempFiles);
        continue;
      }
      // The mail names the file: only its last component is used, and a name
      // that is no plain file name is replaced by one of ours.
      std::string name = ReducePartName(c->pszFileName ? c->pszFileName : "");
      if (name.empty()) name = "qmj_part" + std::to_string(++generated) + ExtensionOf(c->pszContentType);
      // Two parts of one name each keep a file of their own.
      name = DistinctPartName(names, name);
      std::string path;
      if (!WriteTempPartFile(c->pData, c->nDataLen, name, &path)) {
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part not written");
        continue;
      }
      plat::FillField({m_tempFiles[m_nTempFiles].data(), m_tempFiles[m_nTempFiles].size()}, path);
      ++m_nTempFiles;
      parts.push_back(path);  // the page may show it; no other file the mail names
      if (!first->pData) continue;
      if (c->pszContentId && *c->pszContentId) {
        if (have_body) body = RewriteCidReference(body, c->pszContentId, path);
      } else if (ShownImageType(c->pszContentType)) {
        body = "<IMG SRC='" + FileUrl(path) + "'></IMG>";
        have_body = true;
      } else {
        // Never opened by the shell while rendering: offered as an attachment.
        ZRQV_VLOG(ZRQV_LOG_INFO, "inline part of type %s kept as an attachment", c->pszContentType ? c->pszContentType : "");
        if (HWND b = GetDlgItem(hwnd_, kBtnAttach)) ShowWindow(b, SW_SHOW);
      }
      continue;
    }
    DeleteErrorPageFile();
    if (m_bShowTitle && m_bShowInfo)
      if (HWND b = GetDlgItem(hwnd_, kBtnDetail)) ShowWindow(b, SW_SHOW);
    body = BodyHtml(c->pszContentType, c->pData, c->nDataLen);
    have_body = true;
  }
  if (!have_body || body.empty()) return;
  std::string upper = body;
  for (auto& ch : upper) ch = (char)std::toupper((unsigned char)ch);
  if (upper.find("<HTML") == std::string::npos)
    body = "<table width=100% border=0 align=center cellpadding=0 cellspacing=0><tr><td>" + body + "</td></tr></table>";
  if (!m_pElement) return;
  body.resize(std::strlen(body.c_str()));
  // The page's own text in the mail's charset reads as such, whatever the page's.
  auto wide = engine::ToWide(body.c_str(), m_textNote.code_page ? m_textNote.code_page : GetCurCodePage());
  if (!wide) return;
  // The mail goes into the host page confined to its own box: it styles,
  // covers and names nothing of the page.
  auto clean = SanitizeMailUtf8(plat::Utf16ToUtf8(*wide), parts);
  if (!clean) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "mail HTML not shown: the sanitiser cannot be reached");
    return;
  }
  InsertAfterElement(plat::Utf8ToUtf16(*clean));
}

}  // namespace qmrctrl
