#include <plat/text.h>

#include "ini.h"

namespace plat::detail {

static std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

IniDoc IniDoc::Parse(std::string_view text) {
  IniDoc doc;
  IniSection* cur = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      cur = doc.Find(name);
      if (!cur) {
        doc.sections_.push_back({std::string(name), {}});
        cur = &doc.sections_.back();
      }
      continue;
    }
    if (!cur) continue;  // keys before any section are ignored, as Windows does
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      cur->entries.push_back({std::string(line), std::string()});
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    cur->entries.push_back({std::string(key), std::string(value)});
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

}  // namespace plat::detail
