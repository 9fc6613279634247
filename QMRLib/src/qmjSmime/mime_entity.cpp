#include "mime_entity.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <plat/registry.h>

#include "qmjUtil/mime_codec.h"

namespace qmj {
namespace {

using std::string;
using std::string_view;
constexpr size_t npos = string::npos;

// One header section as it is read: a quoted value continued over several
// lines (the text gathered so far; a value still open at the section's end is
// dropped), and what the section has used of its bounds.
struct QuoteState {
  explicit QuoteState(const HeaderLimits& l) : limits(l) {}
  const HeaderLimits& limits;
  bool open = false;
  string pending;
  size_t parameters = 0, continued = 0;
  bool refused = false;
};

bool IsVerbatimName(string_view name) {
  for (string_view n : {"from", "to", "cc", "bcc", "date", "subject"})
    if (EqualsNoCase(name, n)) return true;
  return false;
}

string WithoutBlanks(string_view s) {
  string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' && c != '\t') out.push_back(c);
  return out;
}

string_view TrimLeadingBlanks(string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The next line from cur without its CR and LF bytes; empty (cur at the end)
// when no LF is left, so a last line without LF is never returned.
string ReadLine(const string& t, size_t& cur) {
  size_t lf = t.find('\n', cur);
  if (lf == npos) {
    cur = t.size();
    return {};
  }
  string line;
  line.reserve(lf - cur);
  for (size_t i = cur; i < lf; ++i)
    if (t[i] != '\r') line.push_back(t[i]);
  cur = lf + 1;
  return line;
}

void StoreItem(CMimeEntity& e, QuoteState& st, char separator, string name, string value) {
  if (separator == ':') {
    if (e.fields.size() >= st.limits.fields) {
      st.refused = true;
      return;
    }
    e.fields.push_back(CMimeHeaderField{std::move(name), std::move(value), {}});
    return;
  }
  if (e.fields.empty()) return;  // a parameter before any field has nothing to belong to
  if (++st.parameters > st.limits.parameters) {
    st.refused = true;
    return;
  }
  if (EqualsNoCase(name, "boundary")) e.SetBoundary(value);
  e.fields.back().parameters.push_back(CMimeParameter{std::move(name), std::move(value)});
}

void ParseHeaderLine(string_view line, CMimeEntity& e, QuoteState& st) {
  size_t seg = 0;
  bool appended = false;  // a continued value takes each line once
  for (;;) {
    size_t sep = line.find_first_of(":=", seg);
    if (sep == npos) return;
    string name = WithoutBlanks(line.substr(seg, sep - seg));
    size_t v = sep + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    size_t semi = line.find(';', v);
    string value(line.substr(v, (semi == npos ? line.size() : semi) - v));
    if (!IsVerbatimName(name)) {
      size_t q = value.find('"');
      if (!st.open) {
        if (q != npos) {
          size_t q2 = value.find('"', q + 1);
          if (q2 == npos) {
            st.open = true;
            st.pending = name + "=\"" + DecodeWordsText(string_view(value).substr(q + 1));
            return;
          }
          value = value.substr(q + 1, q2 - q - 1);
        }
      } else {
        if (!appended) {
          if (++st.continued > st.limits.lines) {
            st.refused = true;
            return;
          }
          st.pending += DecodeWordsText(TrimLeadingBlanks(line));
          appended = true;
        }
        if (q != npos) {
          st.open = false;
          st.continued = 0;
          string whole = std::move(st.pending);
          st.pending.clear();
          ParseHeaderLine(whole, e, st);
          return;
        }
      }
    }
    StoreItem(e, st, line[sep], std::move(name), std::move(value));
    if (st.refused || semi == npos) return;
    seg = semi + 1;
  }
}

// False when the section goes past its bounds; each line is weighed before
// it is copied.
bool ParseHeaders(const string& t, size_t& cur, CMimeEntity& e, const HeaderLimits& limits) {
  QuoteState st(limits);
  const size_t start = cur;
  for (;;) {
    const size_t lf = t.find('\n', cur);
    if (lf != npos && lf + 1 - start > limits.bytes) return false;
    string line = ReadLine(t, cur);
    if (line.empty()) break;
    ParseHeaderLine(line, e, st);
    if (st.refused) return false;
  }
  return true;
}

void Refuse(CMimeEntity& e) {
  std::vector<CMimeHeaderField>().swap(e.fields);
  e.boundary.clear();
  e.header_refused = true;
}

// Drops every CR that stands before a LF, from cur on.
size_t NormalizeLineEnds(string& t, size_t cur) {
  size_t w = cur;
  // Runs between CR LF pairs move as blocks.
  for (size_t r = cur; r < t.size();) {
    size_t cr = t.find("\r\n", r);
    size_t end = cr == npos ? t.size() : cr;
    if (w != r) std::memmove(&t[w], &t[r], end - r);
    w += end - r;
    r = cr == npos ? t.size() : cr + 1;  // the LF starts the next run
  }
  size_t removed = t.size() - w;
  t.resize(w);
  return removed;
}

void ExtractBody(string& t, size_t& cur, const string& token, CMimeEntity& e) {
  if (cur >= t.size() || t[cur] == '\0') {
    e.body.assign(t, cur < t.size() ? cur : t.size());
    return;
  }
  NormalizeLineEnds(t, cur);
  if (!token.empty()) {
    size_t p = t.find(token, cur);
    if (p != npos) {
      e.body.assign(t, cur, p - cur);
      size_t lf = t.find('\n', p);
      cur = lf == npos ? t.size() : lf + 1;
      return;
    }
  }
  size_t a = t.find("\n\n", cur);
  size_t b = t.find("\r\n\r\n", cur);
  if (a != npos && (b == npos || a < b))
    cur = a + 2;
  else if (b != npos)
    cur = b + 4;
  if (token.empty()) {
    // Nothing else is read from the text: the body keeps its storage.
    t.erase(0, cur);
    e.body = std::move(t);
    t.clear();
    cur = 0;
    return;
  }
  e.body.assign(t, cur);
}

// The next segment before a delimiter; an empty one ends the parts.
string ReadSegment(const string& t, size_t& cur, const string& token) {
  if (cur >= t.size()) return {};
  size_t p = t.find(token, cur);
  if (p == npos || p - cur <= 2) {
    string rest = t.substr(cur);
    cur = t.size();
    return rest;
  }
  string seg = t.substr(cur, p - cur);
  size_t after = p + token.size();
  if (t.compare(after, 2, "--") == 0) {
    cur = t.size();  // nothing after the closing delimiter becomes a part
  } else {
    cur = after + 1;
    if (cur + 1 >= t.size()) cur = t.size();
  }
  return seg;
}

enum class Mode { Tree, OneLevel };

void Parse(CMimeEntity& e, string t, Mode mode, int depth, bool expand, const HeaderLimits& limits);

// Segments first, then the text goes: each level holds only what its
// sub-entities have not taken yet.
void ParseParts(CMimeEntity& e, string t, size_t cur, Mode mode, int depth, const HeaderLimits& limits) {
  if (e.boundary.empty() || cur >= t.size()) return;
  std::vector<string> segments;
  for (;;) {
    string seg = ReadSegment(t, cur, e.boundary);
    if (seg.empty() || (mode == Mode::Tree && seg[0] == '\0')) break;
    segments.push_back(std::move(seg));
  }
  string().swap(t);
  e.parts.reserve(segments.size());
  for (string& seg : segments) {
    CMimeEntity sub;
    if (mode == Mode::OneLevel || depth + 1 >= kMaxParseDepth)
      sub.body = std::move(seg);
    else
      Parse(sub, std::move(seg), Mode::Tree, depth + 1, false, limits);
    if (sub.header_refused) e.header_refused = true;
    e.parts.push_back(std::move(sub));
  }
}

void Parse(CMimeEntity& e, string t, Mode mode, int depth, bool expand, const HeaderLimits& limits) {
  if (t.empty()) return;
  size_t cur = 0;
  if (!ParseHeaders(t, cur, e, limits)) {
    Refuse(e);
    return;
  }
  if (expand && !e.boundary.empty() && string_view(t.c_str()).find("SMIMETYPE") != npos) {
    string x = ExpandEmbeddedBinary(t);
    if (!x.empty()) t = std::move(x);
  }
  cur = 0;
  ExtractBody(t, cur, e.boundary, e);
  ParseParts(e, std::move(t), cur, mode, depth, limits);
}


}  // namespace

size_t EngineSetting(const char* name, size_t fallback) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\QMRLib", 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value == 0) return fallback;
  return value;
}

HeaderLimits ReadHeaderLimits() {
  HeaderLimits l;
  l.bytes = EngineSetting("MaxHeaderBytes", l.bytes);
  l.fields = EngineSetting("MaxHeaderFields", l.fields);
  l.parameters = EngineSetting("MaxHeaderParameters", l.parameters);
  l.lines = EngineSetting("MaxHeaderLines", l.lines);
  return l;
}

bool EqualsNoCase(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

string CMimeHeaderField::GetParameter(string_view n) const {
  for (const auto& p : parameters)
    if (EqualsNoCase(p.name, n)) return p.value;
  return {};
}

const CMimeHeaderField& CMimeEntity::GetField(string_view n) const {
  static const CMimeHeaderField kNone;
  for (const auto& f : fields)
    if (EqualsNoCase(f.name, n)) return f;
  return kNone;
}

string CMimeEntity::GetFieldValue(string_view n) const {
  for (const auto& f : fields)
    if (EqualsNoCase(f.name, n)) return f.value;
  return {};
}

void CMimeEntity::ParseTree(const char* text) {
  if (text) Parse(*this, string(text), Mode::Tree, 0, false, ReadHeaderLimits());
}

void CMimeEntity::ParseOneLevel(const char* text) {
  if (text) Parse(*this, string(text), Mode::OneLevel, 0, false, ReadHeaderLimits());
}

void CMimeEntity::ParseOneLevelOwned(string text) {
  text.resize(std::strlen(text.c_str()));
  Parse(*this, std::move(text), Mode::OneLevel, 0, false, ReadHeaderLimits());
}

void CMimeEntity::ParseBuffer(const uint8_t* data, size_t len) {
  if (data && len)
    Parse(*this, string(reinterpret_cast<const char*>(data), len), Mode::Tree, 0, true, ReadHeaderLimits());
}

string_view SinglePartBodyView(string_view text) {
  // The parse reads up to the first NUL, drops each CR before a LF, and starts
  // the body after the first "\n\n" or "\r\n\r\n" of that; with neither the
  // whole text is the body. Here the same is found on the text as it stands:
  // the last four kept characters are matched as they are kept.
  text = text.substr(0, std::min(text.size(), string_view(text.data(), text.size()).find('\0')));
  char kept[4] = {};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    kept[0] = kept[1];
    kept[1] = kept[2];
    kept[2] = kept[3];
    kept[3] = c;
    if ((kept[2] == '\n' && kept[3] == '\n') ||
        (kept[0] == '\r' && kept[1] == '\n' && kept[2] == '\r' && kept[3] == '\n'))
      return text.substr(i + 1);
  }
  return text;
}

string ExpandEmbeddedBinary(string_view in) {
  static constexpr string_view kMarker = "_=FILE_LENGHT:";
  constexpr size_t kDigitsKept = 32;  // more than any length needs
  string out;
  out.reserve(in.size() + in.size() / 3 + 16);
  size_t matched = 0;
  bool collecting = false;
  string digits;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    out.push_back(c);
    if (!collecting) {
      matched = c == kMarker[matched] ? matched + 1 : 0;
      if (matched == kMarker.size()) {
        collecting = true;
        matched = 0;
      }
      ++i;
      continue;
    }
    if (c == '\n' && i + 1 < in.size() && in[i + 1] == '\n') {
      out.push_back('\n');
      i += 2;
      // The leading digits name the length; a length past the buffer takes
      // what is left, and saturating keeps a long number from wrapping.
      size_t len = 0;
      for (char d : digits) {
        if (d < '0' || d > '9') break;
        len = len > (in.size() - i) ? len : len * 10 + size_t(d - '0');
      }
      if (len > in.size() - i) len = in.size() - i;
      out += MimeBase64EncodeText(reinterpret_cast<const uint8_t*>(in.data() + i), len);
      i += len;
      digits.clear();
      collecting = false;
      continue;
    }
    if (c != ':' && c != ' ' && c != '\n' && digits.size() < kDigitsKept) digits.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace qmj
