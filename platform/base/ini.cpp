/*
 * Reads INI text in two ways that share one line splitter. Parse turns the lines into sections and
 * entries that lookups and setters work on in memory, and Serialize writes those out anew, without
 * comments or blank lines. Edit builds no such document: it marks the lines a change touches and
 * copies the bytes of the others. Section and key names are compared through CompareNoCase, and
 * where one value is read or set the first match wins.
 */
#include <plat/text.h>

#include "ini.h"

namespace plat::detail {

// The trailing '\r' matters for a last line without '\n': SplitLines leaves it in raw, and it must
// not end up in a name or value.
static std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

namespace {

// One line of a profile file as the reader sees it, with its bytes and ending.
struct IniLine {
  std::string_view raw;  // without its ending
  std::string_view end;  // "\r\n", "\n" or nothing (the last line)
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string_view name;  // the section's name or the key
};

// The views point into text, so the lines are valid only while its buffer is. Joining raw and end
// of every line gives text back exactly, which Edit builds on; empty text gives no lines.
std::vector<IniLine> SplitLines(std::string_view text) {
  std::vector<IniLine> lines;
  while (!text.empty()) {
    IniLine l;
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl;
    size_t cut = len;
    if (nl != std::string_view::npos && len > 0 && text[len - 1] == '\r') --cut;
    l.raw = text.substr(0, cut);
    l.end = text.substr(cut, nl == std::string_view::npos ? len - cut : nl + 1 - cut);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view line = Trim(l.raw);
    if (!line.empty() && line.front() == '[') {
      size_t close = line.find(']');
      l.kind = IniLine::kSection;
      // A header without ']' takes the rest of the line as its name, and what follows a ']' is
      // ignored: "[a" and "[a]x" both name a.
      l.name = Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
    } else if (!line.empty() && line.front() != ';') {
      l.kind = IniLine::kKey;
      l.name = Trim(line.substr(0, line.find('=')));
    }
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

IniDoc IniDoc::Parse(std::string_view text) {
  IniDoc doc;
  IniSection* cur = nullptr;
  for (const IniLine& l : SplitLines(text)) {
    if (l.kind == IniLine::kSection) {
      // A repeated header continues the section already there. cur points into sections_, which
      // push_back may move, so it is taken afresh from back() after each one.
      cur = doc.Find(l.name);
      if (!cur) {
        doc.sections_.push_back({std::string(l.name), {}});
        cur = &doc.sections_.back();
      }
      continue;
    }
    if (l.kind != IniLine::kKey || !cur) continue;  // keys before any section are ignored, as Windows does
    std::string_view line = Trim(l.raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      cur->entries.push_back({std::string(l.name), std::string()});
      continue;
    }
    std::string_view value = Trim(line.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends. What the pair held is not
    // trimmed again, so quotes preserve outer spaces.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    cur->entries.push_back({std::string(l.name), std::string(value)});
  }
  return doc;
}

std::string IniDoc::Serialize() const {
  std::string out;
  for (const auto& s : sections_) {
    out += "[" + s.name + "]\r\n";
    for (const auto& e : s.entries) out += e.key + "=" + e.value + "\r\n";
  }
  return out;
}

const IniSection* IniDoc::Find(std::string_view section) const {
  for (const auto& s : sections_)
    if (CompareNoCase(s.name, section) == 0) return &s;
  return nullptr;
}
IniSection* IniDoc::Find(std::string_view section) {
  for (auto& s : sections_)
    if (CompareNoCase(s.name, section) == 0) return &s;
  return nullptr;
}

// The pointer is into the document, so a later change to it can leave it dangling. A key with no
// value gives an empty string, not null.
const std::string* IniDoc::Get(std::string_view section, std::string_view key) const {
  const IniSection* s = Find(section);
  if (!s) return nullptr;
  for (const auto& e : s->entries)
    if (CompareNoCase(e.key, key) == 0) return &e.value;
  return nullptr;
}

void IniDoc::Set(std::string_view section, std::string_view key, std::string_view value) {
  IniSection* s = Find(section);
  if (!s) {
    sections_.push_back({std::string(section), {}});
    s = &sections_.back();
  }
  for (auto& e : s->entries)
    if (CompareNoCase(e.key, key) == 0) {
      e.value = value;
      return;
    }
  s->entries.push_back({std::string(key), std::string(value)});
}

// Takes out the first match only; a duplicate that Parse kept then becomes the one Get returns.
bool IniDoc::RemoveKey(std::string_view section, std::string_view key) {
  IniSection* s = Find(section);
  if (!s) return false;
  for (auto it = s->entries.begin(); it != s->entries.end(); ++it)
    if (CompareNoCase(it->key, key) == 0) {
      s->entries.erase(it);
      return true;
    }
  return false;
}

bool IniDoc::RemoveSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (CompareNoCase(it->name, section) == 0) {
      sections_.erase(it);
      return true;
    }
  return false;
}

std::string IniDoc::Edit(std::string_view text, std::string_view section, const std::string_view* key,
                         const std::string_view* value) {
  std::vector<IniLine> lines = SplitLines(text);
  // New lines end as the file's lines do; a new file gets Windows endings.
  std::string_view eol = "\r\n";
  for (const auto& l : lines)
    if (!l.end.empty()) {
      eol = l.end;
      break;
    }
  // Which section each line is in: the keys above the first header are in none.
  std::vector<bool> in_match(lines.size(), false);
  bool cur = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Set again at each header, so repeated sections of one name all match, and a removal reaches
    // each of them.
    if (lines[i].kind == IniLine::kSection) cur = CompareNoCase(lines[i].name, section) == 0;
    in_match[i] = cur;
  }
  // A new key goes after the last key of the first matching section.
  size_t insert_after = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != IniLine::kSection || !in_match[i]) continue;
    // Starting at the header puts the first key of an empty section right below it.
    insert_after = i;
    for (size_t j = i + 1; j < lines.size() && lines[j].kind != IniLine::kSection; ++j)
      if (lines[j].kind == IniLine::kKey) insert_after = j;
    break;
  }
  const bool found_section = insert_after < lines.size();
  std::vector<bool> drop(lines.size(), false);
  std::string replaced;
  size_t replace_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!in_match[i]) continue;
    const IniLine& l = lines[i];
    if (!key) {
      drop[i] = true;  // the whole section goes, header, keys and comments
      continue;
    }
    if (l.kind != IniLine::kKey || CompareNoCase(l.name, *key) != 0) continue;
    if (!value) {
      // The loop goes on, so duplicates go too and none takes the removed key's place.
      drop[i] = true;
    } else if (replace_at == lines.size()) {
      // Later duplicates stay as they are, since lookups stop at the first.
      replace_at = i;
      replaced = std::string(l.name) + "=" + std::string(*value);
    }
  }
  std::string out;
  out.reserve(text.size() + (key ? key->size() : 0) + (value ? value->size() : 0) + section.size() + 8);
  auto new_key_line = [&] { return std::string(*key) + "=" + std::string(*value) + std::string(eol); };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) continue;
    out += i == replace_at ? std::string_view(replaced) : lines[i].raw;
    if (i == insert_after && key && value && replace_at == lines.size()) {
      // A last line without an ending needs one first: "[a]\nx=1" with y set to 2 becomes
      // "[a]\nx=1\ny=2\n".
      out += lines[i].end.empty() ? eol : lines[i].end;
      out += new_key_line();
      continue;
    }
    out += lines[i].end;
  }
  // Only setting a value creates a section; a removal that finds none returns the text unchanged.
  if (key && value && !found_section) {
    if (!out.empty() && out.back() != '\n') out += eol;
    out += "[" + std::string(section) + "]" + std::string(eol) + new_key_line();
  }
  return out;
}

}  // namespace plat::detail
