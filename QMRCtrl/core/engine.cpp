#include "engine.h"

#include <QMRLib.h>
#include <plat/codepage.h>
#include <plat/text.h>
#include <strings.h>
#include <string_view>
#include <tarvok/mem.h>

#include "render_text.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl::engine {

std::optional<std::u16string> ToWide(const char* text, int code_page) {
  if (!text) return std::nullopt;
  char16_t* w = qmjSMIME_ToWideChar(text, code_page);
  if (!w) return std::nullopt;
  std::u16string r(w);
  KTO_free(w);
  return r;
}

namespace {

// The one code page every charset a mail's text declares (its parts'
// Content-Type parameters, an HTML body's meta) names in the charset table,
// with at least one declared; 0 for a charset the table cannot read, or for
// two that differ. The page's text made into it is the mail's own bytes,
// whatever the machine.
int DeclaredCodePage(std::string_view mail) {
  static constexpr std::string_view kName = "charset";
  const auto any = [](const char*) { return true; };
  int declared = 0;
  for (size_t at = 0; at + kName.size() <= mail.size(); ++at) {
    if (strncasecmp(mail.data() + at, kName.data(), kName.size()) != 0) continue;
    size_t v = at + kName.size();
    while (v < mail.size() && (mail[v] == ' ' || mail[v] == '\t')) ++v;
    if (v >= mail.size() || mail[v] != '=') continue;
    ++v;
    while (v < mail.size() && (mail[v] == ' ' || mail[v] == '\t' || mail[v] == '"' || mail[v] == '\'')) ++v;
    size_t end = v;
    while (end < mail.size() && std::string_view(" \t\r\n\"';>/").find(mail[end]) == std::string_view::npos) ++end;
    const std::string_view value = mail.substr(v, end - v);
    const int cp = value.size() == 4 && strncasecmp(value.data(), "utf8", 4) == 0
                       ? int(CP_UTF8)
                       : CodePageForCharset(
                             value, any, any,
                             [](unsigned c) {
                               CPINFO info;
                               return GetCPInfo(c, &info) != FALSE;
                             },
                             [](unsigned c) { return IsValidCodePage(c) != FALSE; });
    if (cp <= 0 || (declared != 0 && declared != cp)) return 0;
    declared = cp;
  }
  return declared;
}

// The mail's text (UTF-8) in code page cp; none where a character has no
// place in it.
std::optional<std::string> InCodePage(const std::string& utf8, int cp) {
  if (cp == CP_UTF8) return utf8;
  const std::u16string wide = plat::Utf8ToUtf16(utf8);
  if (wide.empty()) return std::string();
  auto src = reinterpret_cast<LPCWSTR>(wide.data());
  const int n = WideCharToMultiByte(UINT(cp), 0, src, int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(size_t(n), '\0');
  BOOL lost = FALSE;
  if (WideCharToMultiByte(UINT(cp), 0, src, int(wide.size()), out.data(), n, nullptr, &lost) != n || lost)
    return std::nullopt;
  return out;
}

}  // namespace

PageParse ParsePageMail(SmimePtr smime, const std::optional<std::string>& utf8_mail, bool shown_as_utf8,
                        int dialog_thread, HWND owner, int mode, int multi) {
  PageParse first;
  first.text.reset(qmjSMIME_parsingSmimeMessage(smime.get(), dialog_thread, owner, mode, &first.length, multi));
  first.smime = std::move(smime);
  const int type = qmjSMIME_getMessageType(first.smime.get());
  // The page's text in the mail's declared charset is the mail's own bytes:
  // an unsigned mail is then read from it on every machine. Where that is
  // UTF-8, a signature that does not match it was not broken by the
  // conversion to the code page but by a change.
  const int declared = utf8_mail ? DeclaredCodePage(*utf8_mail) : 0;
  const bool faithful = declared == CP_UTF8;
  if (declared && !(type & (SIGNED | ENVELOPED | MIMEDATA_PWD | MIMEDATA_CERT))) {
    // The machine's own code page: the first text is the mail's bytes already.
    if (declared != CP_UTF8 && UINT(declared) == GetACP()) {
      first.note.code_page = declared;
      return first;
    }
    const std::optional<std::string> own = InCodePage(*utf8_mail, declared);
    if (!own) return first;
    PageParse again;
    again.smime.reset(qmjSMIME_createSmimeObj(own->c_str(), 0));
    if (!again.smime) return first;
    again.smime->Cancel = first.smime->Cancel;
    again.text.reset(qmjSMIME_parsingSmimeMessage(again.smime.get(), dialog_thread, owner, mode, &again.length, multi));
    again.note.code_page = declared;
    // Unsigned in both forms (the code page's text could not hide a signature).
    if (!again.text || !*again.text || qmjSMIME_getMessageType(again.smime.get()) != type) return first;
    return again;
  }
  if (!utf8_mail || !(type & SIGNED) || qmjSMIME_getResult(first.smime.get()) != kSignatureDoesNotMatch) return first;
  first.note.converted = true;
  // A mail that asked for a password or a certificate is not opened twice.
  if (type & (ENVELOPED | MIMEDATA_PWD | MIMEDATA_CERT)) return first;
  PageParse again;
  again.smime.reset(qmjSMIME_createSmimeObj(utf8_mail->c_str(), 0));
  if (!again.smime) return first;
  again.smime->Cancel = first.smime->Cancel;
  again.text.reset(qmjSMIME_parsingSmimeMessage(again.smime.get(), dialog_thread, owner, mode, &again.length, multi));
  again.note.code_page = CP_UTF8;
  if (!again.text || !*again.text) return first;
  if (qmjSMIME_getResult(again.smime.get()) == 0) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "the signature matches the page's text in UTF-8, not in the code page");
    return again;
  }
  if (!shown_as_utf8 && !faithful) return first;
  again.note.converted = !faithful;
  return again;
}

int DecodeBase64(const std::string& text, DataPtr* out) {
  out->reset();
  char* bytes = nullptr;
  const int n = qmjSMIME_Base64Decoding(&bytes, text.c_str(), (int)text.size());
  out->reset(bytes);
  return n;
}

namespace {

// The value of the header section's type header, or nothing.
std::optional<std::string_view> TypeHeaderValue(std::string_view head) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  for (size_t from = 0; from <= head.size();) {
    size_t eol = head.find('\n', from);
    std::string_view line = head.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim(line.substr(0, colon));
      if (name.size() == 9 && strncasecmp(name.data(), "SMIMETYPE", 9) == 0) return trim(line.substr(colon + 1));
    }
    if (eol == std::string_view::npos) break;
    from = eol + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TypeHeaderContent(std::string_view mail, std::string_view result) {
  // The engine's own test for the type-header path: the word anywhere.
  if (mail.find("SMIMETYPE") == std::string_view::npos) return std::nullopt;
  size_t end = mail.find("\r\n\r\n");
  if (end == std::string_view::npos) end = mail.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = mail.substr(0, end);
  if (!result.starts_with(head)) return std::nullopt;
  const auto value = TypeHeaderValue(head);
  if (!value) return std::nullopt;
  std::string out;
  out.reserve(result.size() - head.size() + value->size() + 13);
  out.append("SMIMETYPE: ").append(*value).append("\r\n").append(result.substr(head.size()));
  return out;
}

}  // namespace qmrctrl::engine
