// Entries added to an archive: the archive is read whole, updated in memory by
// libzip and written back whole through the platform's file layer, so a
// failure at any step leaves the file as it was.
#include <plat/zip.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>

#include "archive_io.h"

namespace plat {
namespace {

struct SourceRef {
  zip_source_t* s;
  ~SourceRef() { zip_source_free(s); }
};

}  // namespace

int ZipUpdateArchive(const std::string& winpath, std::span<const ZipNewEntry> entries, int level) {
  // An existing archive is updated, as the zip tool does. One that is there
  // but cannot be read is not a missing one: it stays as it is.
  DWORD read_error = 0;
  auto existing = zipshim::ReadWhole(winpath, &read_error);
  if (!existing && read_error != ERROR_FILE_NOT_FOUND && read_error != ERROR_PATH_NOT_FOUND) return ZIP_SHIM_BADARCHIVE;
  zip_error_t err;
  zip_error_init(&err);
  // libzip frees the copy it was given with the source.
  uint8_t* copy = nullptr;
  const size_t size = existing ? existing->size() : 0;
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
  SourceRef ref{src};
  zip_t* za = zip_open_from_source(src, ZIP_CREATE, &err);
  if (!za) {
    // A source the archive did not take keeps the reference it was given.
    zip_source_free(src);
    zip_error_fini(&err);
    return ZIP_SHIM_BADARCHIVE;
  }
  for (const ZipNewEntry& e : entries) {
    zip_source_t* file = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t at =
        file ? zip_file_add(za, e.name.c_str(), file, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) : zip_int64_t(-1);
    if (at < 0 ||
        (level >= 0 && zip_set_file_compression(za, zip_uint64_t(at), ZIP_CM_DEFLATE, zip_uint32_t(level)) != 0)) {
      if (file && at < 0) zip_source_free(file);
      zip_discard(za);
      return ZIP_SHIM_BADARCHIVE;
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return ZIP_SHIM_BADARCHIVE;
  }
  if (zip_source_open(src) != 0) return ZIP_SHIM_BADARCHIVE;
  zip_stat_t st;
  zip_stat_init(&st);
  std::vector<uint8_t> out;
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    out.resize(st.size);
    if (st.size && zip_source_read(src, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
  }
  zip_source_close(src);
  if (out.empty() && !entries.empty()) return ZIP_SHIM_BADARCHIVE;
  return zipshim::WriteWhole(winpath, out.data(), out.size()) ? 0 : ZIP_SHIM_WRITE;
}

}  // namespace plat
