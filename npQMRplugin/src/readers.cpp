#include "readers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace npqmr {
namespace {

constexpr size_t kNameBytes = 259;

char Lower(char c) { return (char)std::tolower((unsigned char)c); }

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != prefix[i]) return false;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// An attribute a browser would run or load a document from.
bool DangerousAttribute(std::string_view name, std::string_view value) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), Lower);
  if (n.rfind("on", 0) == 0 || n == "srcdoc") return true;
  // Control characters and blanks are ignored by browsers inside a scheme.
  std::string v;
  for (char c : value)
    if ((unsigned char)c > 0x20 && c != 0x7f) v += Lower(c);
  // Character references could spell the scheme: any "&" before a ":" counts.
  const size_t colon = v.find(':');
  if (colon != std::string::npos && v.substr(0, colon).find('&') != std::string::npos) return true;
  return v.rfind("javascript:", 0) == 0 || v.rfind("vbscript:", 0) == 0;
}

}  // namespace

EmbedAttributes ReadAttributes(int argc, const char* const* argn, const char* const* argv) {
  EmbedAttributes a;
  if (!argn || !argv) return a;
  for (int i = 0; i < argc; ++i) {
    if (!argn[i]) continue;
    const std::string_view name(argn[i]);
    const char* value = argv[i] ? argv[i] : "";
    if (name == "smime_header") a.header = value;
    else if (name == "smime_body") a.body = value;
    else if (name == "info_msg") a.info = value;
    else if (name == "save_attach_mode") a.saveMode = std::strcmp(value, "TRUE") == 0;
  }
  return a;
}

int NumberArgument(const NPVariant* args, uint32_t count, uint32_t index) {
  if (!args || index >= count) return -1;
  const NPVariant& v = args[index];
  if (v.type == NPVariantType_Int32) return v.value.intValue;
  if (v.type == NPVariantType_Double) {
    const double d = std::trunc(v.value.doubleValue);
    // Outside the integers (NaN, infinities, huge values) it is no number.
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) return -1;
    return (int)d;
  }
  return -1;
}

std::optional<std::string> StringArgument(const NPVariant* args, uint32_t count, uint32_t index) {
  if (!args || index >= count || args[index].type != NPVariantType_String) return std::nullopt;
  const NPString& s = args[index].value.stringValue;
  if (!s.UTF8Characters) return std::string();
  return std::string(s.UTF8Characters, s.UTF8Length);
}

int SelectMember(std::string_view given, std::span<const char* const> names) {
  given = given.substr(0, std::min(given.size(), kNameBytes));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view member(names[i]);
    if (given.size() <= member.size() && member.compare(0, given.size(), given) == 0) return int(i);
  }
  return -1;
}

unsigned CodePageChoice(int n) {
  switch (n) {
    case 1: return 949;
    case 2:
    case 5: return 65001;
    case 3:
    case 4: return 932;
    default: return 0;
  }
}

std::string SanitizeMailHtml(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    // Comments pass whole (nothing in them runs).
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t end = html.find("-->", i + 4);
      const size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    size_t p = i + 1;
    const bool closing = p < html.size() && html[p] == '/';
    if (closing) ++p;
    const size_t name_start = p;
    while (p < html.size() && (std::isalnum((unsigned char)html[p]) || html[p] == '-' || html[p] == ':')) ++p;
    if (p == name_start) {
      out += '<';  // not a tag: text
      ++i;
      continue;
    }
    std::string tag(html.substr(name_start, p - name_start));
    std::transform(tag.begin(), tag.end(), tag.begin(), Lower);
    // The tag's attributes, each kept or dropped.
    std::string kept = std::string(closing ? "</" : "<") + std::string(html.substr(name_start, p - name_start));
    bool ended = false;
    while (p < html.size()) {
      while (p < html.size() && IsSpace(html[p])) ++p;
      if (p >= html.size()) break;
      if (html[p] == '>') {
        ++p;
        ended = true;
        break;
      }
      const size_t an = p;
      while (p < html.size() && !IsSpace(html[p]) && html[p] != '>' && html[p] != '=') ++p;
      const std::string_view aname = html.substr(an, p - an);
      std::string_view avalue;
      std::string_view raw = aname;
      while (p < html.size() && IsSpace(html[p]) && html[p] != '/') ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && IsSpace(html[p]) && html[p] != '/') ++p;
        size_t vs = p, ve;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const char q = html[p];
          const size_t close = html.find(q, p + 1);
          ve = close == std::string_view::npos ? html.size() : close;
          avalue = html.substr(vs + 1, ve - vs - 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !IsSpace(html[p]) && html[p] != '>') ++p;
          avalue = html.substr(vs, p - vs);
        }
        raw = html.substr(an, p - an);
      }
      if (aname.empty()) {
        ++p;
        continue;
      }
      if (!DangerousAttribute(aname, avalue)) {
        kept += ' ';
        kept.append(raw);
      }
    }
    if (tag == "script" || tag == "template") {
      if (closing) {
        i = p;
        continue;
      }
      // The element and all it holds go, up to its end tag.
      size_t q = p;
      size_t end = std::string_view::npos;
      while (q < html.size()) {
        const size_t c = html.find("</", q);
        if (c == std::string_view::npos) break;
        if (StartsNoCase(html.substr(c + 2), tag)) {
          end = html.find('>', c);
          break;
        }
        q = c + 2;
      }
      i = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    if (ended) kept += '>';
    out += kept;
    i = p;
  }
  return out;
}

AgentRules RulesForAgent(std::string_view ua) {
  AgentRules r;
  const bool opera = ua.find("Opera") != std::string_view::npos;
  r.dialogThread = opera ? 1 : 0;
  r.ownerIsPluginWindow = opera || ua.find("Firefox") != std::string_view::npos;
  return r;
}

}  // namespace npqmr
