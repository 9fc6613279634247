// A small INI document: sections and keys keep their order and spelling; lookups
// ignore case as Windows does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

struct IniEntry {
  std::string key, value;
};
struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;
};

class IniDoc {
 public:
  static IniDoc Parse(std::string_view text);
  std::string Serialize() const;
  const IniSection* Find(std::string_view section) const;
  IniSection* Find(std::string_view section);
  const std::string* Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  bool RemoveKey(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);
  // The text of a profile file with one change made as WritePrivateProfileString
  // makes it: key set to value, or the key removed (no value), or the section
  // removed (no key). Every other line keeps its bytes: comments, keys before
  // the first section, quotes and spaces, line endings.
  static std::string Edit(std::string_view text, std::string_view section, const std::string_view* key,
                          const std::string_view* value);
  std::vector<IniSection>& sections() { return sections_; }
  const std::vector<IniSection>& sections() const { return sections_; }

 private:
  std::vector<IniSection> sections_;
};

}  // namespace plat::detail
