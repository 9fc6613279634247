// "Zip32.dll": files packed into an archive with libzip, the archive built in
// memory and written through the platform's file layer.
#include <plat/guard.h>
#include <plat/zip.h>
#include <zip.h>

#include <cstring>
#include <memory>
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
  std::string target = cmd.lpszZipFN;
  // An existing archive is updated, as the zip tool does.
  auto existing = plat::zipshim::ReadWhole(target);
  zip_error_t err;
  zip_error_init(&err);
  // libzip frees the copy it was given with the source.
  uint8_t* copy = nullptr;
  size_t size = existing ? existing->size() : 0;
  if (size) {
    copy = static_cast<uint8_t*>(malloc(size));
    if (!copy) return ZIP_SHIM_BADARCHIVE;
    std::memcpy(copy, existing->data(), size);
  }
  zip_source_t* src = zip_source_buffer_create(copy, size, 1, &err);
  if (!src) {
    free(copy);
    return ZIP_SHIM_BADARCHIVE;
  }
  zip_source_keep(src);
  struct SourceRef {
    zip_source_t* s;
    ~SourceRef() { zip_source_free(s); }
  } ref{src};
  zip_t* za = zip_open_from_source(src, ZIP_CREATE, &err);
  if (!za) return ZIP_SHIM_BADARCHIVE;
  bool junk = g_options.fJunkDir != 0;
  std::vector<std::vector<uint8_t>> contents;
  contents.reserve(static_cast<size_t>(cmd.argc));
  for (int i = 0; i < cmd.argc; ++i) {
    if (!cmd.FNV[i]) continue;
    auto bytes = plat::zipshim::ReadWhole(cmd.FNV[i]);
    if (!bytes) {
      zip_discard(za);
      return ZIP_SHIM_NOFILE;
    }
    contents.push_back(std::move(*bytes));
    auto& data = contents.back();
    zip_source_t* file = zip_source_buffer(za, data.data(), data.size(), 0);
    std::string name = EntryName(cmd.FNV[i], junk);
    if (!file || zip_file_add(za, name.c_str(), file, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) < 0) {
      if (file) zip_source_free(file);
      zip_discard(za);
      return ZIP_SHIM_BADARCHIVE;
    }
    Say("  adding: " + name + "\n");
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return ZIP_SHIM_BADARCHIVE;
  }
  zip_stat_t st;
  if (zip_source_open(src) != 0) return ZIP_SHIM_BADARCHIVE;
  zip_stat_init(&st);
  std::vector<uint8_t> out;
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    out.resize(st.size);
    if (st.size && zip_source_read(src, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
  }
  zip_source_close(src);
  if (out.empty() && cmd.argc > 0) return ZIP_SHIM_BADARCHIVE;
  return plat::zipshim::WriteWhole(target, out.data(), out.size()) ? 0 : ZIP_SHIM_WRITE;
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
