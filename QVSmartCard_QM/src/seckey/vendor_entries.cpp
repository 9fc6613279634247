#include "vendor_entries.h"

#include <cstring>
#include <map>
#include <string>

namespace zrsc::vendor {
namespace {
// Process-wide and unguarded: one PIN dialog is open at a time.
std::map<std::string, void*>& Table() {
  static std::map<std::string, void*> t;
  return t;
}
}  // namespace

void Set(const char* name, void* entry) { Table()[name] = entry; }
void* Get(const char* name) {
  auto it = Table().find(name);
  return it == Table().end() ? nullptr : it->second;
}
void ClearAll() { Table().clear(); }

}  // namespace zrsc::vendor
