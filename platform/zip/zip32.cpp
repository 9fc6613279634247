// "Zip32.dll": files packed into an archive with libzip, the archive built in
// memory and written through the platform's file layer.
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/zip.h>

#include <set>
#include <string>
#include <vector>

#include "archive_io.h"

namespace {

ZIPUSERFUNCTIONS g_callbacks{};
ZPOPT g_options{};

std::string EntryName(const std::string& path, bool junk) {
  std::string name = path;
  for (char& c : name)
    if (c == '\\') c = '/';
  if (junk) {
    size_t cut = name.rfind('/');
    if (cut != std::string::npos) name.erase(0, cut + 1);
  } else {
    if (name.size() > 1 && name[1] == ':') name.erase(0, 2);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
  }
  return name;
}

void Say(const std::string& text) {
  if (g_callbacks.print) g_callbacks.print(const_cast<char*>(text.c_str()), static_cast<unsigned long>(text.size()));
}

int Archive(const ZCL& cmd) {
  if (!cmd.lpszZipFN || cmd.argc < 0 || (cmd.argc > 0 && !cmd.FNV)) return ZIP_SHIM_NOFILE;
  const bool junk = g_options.fJunkDir != 0;
  // Every named file is read before the archive changes: a missing one leaves it as it was.
  std::vector<std::vector<uint8_t>> contents;
  std::vector<plat::ZipNewEntry> entries;
  contents.reserve(static_cast<size_t>(cmd.argc));
  for (int i = 0; i < cmd.argc; ++i) {
    if (!cmd.FNV[i]) continue;
    auto bytes = plat::zipshim::ReadWhole(cmd.FNV[i]);
    if (!bytes) return ZIP_SHIM_NOFILE;
    contents.push_back(std::move(*bytes));
    entries.push_back({EntryName(cmd.FNV[i], junk), contents.back()});
  }
  // Two files of one entry name (folders junked, or one file named twice)
  // would keep only the last: the archive is refused and left as it was, as
  // the zip tool refuses a repeated name.
  std::set<std::string> seen;
  for (const auto& e : entries)
    if (!seen.insert(plat::FoldCase(e.name)).second) {
      Say("zip error: name repeated in the archive: " + e.name + "\n");
      return ZIP_SHIM_PARMS;
    }
  const int rc = plat::ZipUpdateArchive(cmd.lpszZipFN, entries, -1);
  if (rc == 0)
    for (const auto& e : entries) Say("  adding: " + e.name + "\n");
  return rc;
}

}  // namespace

PLAT_API int WINAPI ZpInit(ZIPUSERFUNCTIONS* callbacks) {
  if (!callbacks) return 0;
  g_callbacks = *callbacks;
  return 1;
}

PLAT_API int WINAPI ZpSetOptions(ZPOPT* options) {
  if (!options) return 0;
  g_options = *options;
  return 1;
}

PLAT_API int WINAPI ZpArchive(ZCL command) {
  return plat::Guarded(ZIP_SHIM_BADARCHIVE, [&] { return Archive(command); });
}
