// "Unzip32.dll": an archive listed or extracted with libzip. An archive that
// holds an entry whose name would leave the target folder, or a link entry,
// or that declares more than the machine's extraction limits, is refused
// whole before anything is written; one that expands past them while it is
// written leaves no entry file behind.
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive_io.h"

namespace {

// The archive read where it lies, through the platform's file layer: libzip
// seeks to the directory at its end and streams each entry, so an archive of
// any size costs a few blocks of memory, never its size.
struct ArchiveFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t size = 0, at = 0;
  zip_error_t error;
};

bool SeekTo(ArchiveFile& a, uint64_t to) {
  LONG high = static_cast<LONG>(to >> 32);
  SetLastError(0);
  if (SetFilePointer(a.file, static_cast<LONG>(static_cast<uint32_t>(to)), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != 0)
    return false;
  a.at = to;
  return true;
}

zip_int64_t ArchiveCall(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* a = static_cast<ArchiveFile*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (!SeekTo(*a, 0)) return zip_error_set(&a->error, ZIP_ER_SEEK, EIO), -1;
      return 0;
    case ZIP_SOURCE_READ: {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<zip_uint64_t>(len, 1u << 20));
      if (!ReadFile(a->file, data, want, &got, nullptr)) return zip_error_set(&a->error, ZIP_ER_READ, EIO), -1;
      a->at += got;
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = a->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&a->error, data, len);
    case ZIP_SOURCE_FREE:
      CloseHandle(a->file);
      zip_error_fini(&a->error);
      delete a;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(a->at, a->size, data, len, &a->error);
      if (to < 0) return -1;
      if (!SeekTo(*a, static_cast<uint64_t>(to))) return zip_error_set(&a->error, ZIP_ER_SEEK, EIO), -1;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(a->at);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Null when the file cannot be opened; the source owns the handle.
zip_source_t* OpenArchive(const char* winpath, zip_error_t* err) {
  HANDLE f = CreateFileA(winpath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  DWORD high = 0;
  SetLastError(0);
  const DWORD low = GetFileSize(f, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
    CloseHandle(f);
    return nullptr;
  }
  auto* a = new ArchiveFile;
  a->file = f;
  a->size = (uint64_t(high) << 32) | low;
  zip_error_init(&a->error);
  zip_source_t* src = zip_source_function_create(ArchiveCall, a, err);
  if (!src) {
    CloseHandle(f);
    zip_error_fini(&a->error);
    delete a;
  }
  return src;
}

bool IsLink(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attrs) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attrs >> 16) & S_IFMT) == S_IFLNK;
}

std::string Slashed(const char* name) {
  std::string s = name ? name : "";
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool Wanted(const std::string& name, int count, char** names) {
  if (count <= 0 || !names) return true;
  for (int i = 0; i < count; ++i)
    if (names[i] && Slashed(names[i]) == name) return true;
  return false;
}

void List(zip_t* za, const USERFUNCTIONS* uf) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    unsigned long size = static_cast<unsigned long>(st.size), comp = static_cast<unsigned long>(st.comp_size);
    unsigned factor = size == 0 ? 0 : comp >= size ? 0 : static_cast<unsigned>((1000 - comp * 1000 / size + 5) / 10);
    std::tm tm{};
    time_t when = st.mtime;
    localtime_r(&when, &tm);
    char method[16];
    std::snprintf(method, sizeof method, "%s", st.comp_method == ZIP_CM_STORE ? "Stored" : "Defl:N");
    bool encrypted = st.encryption_method != ZIP_EM_NONE;
    uf->entry(size, comp, factor, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
              static_cast<unsigned>(tm.tm_year % 100), static_cast<unsigned>(tm.tm_hour),
              static_cast<unsigned>(tm.tm_min), encrypted ? 'E' : ' ', st.name ? st.name : "", method,
              static_cast<unsigned long>(st.crc), encrypted ? 1 : 0);
  }
}

// One file entry on its way out: written whole to a sibling of its target,
// which takes the target's name only once every entry is written.
struct UnzipStaged {
  std::string temp, target;
};

void UnzipDiscard(const std::vector<UnzipStaged>& staged) {
  for (const auto& s : staged) DeleteFileA(s.temp.c_str());
}

// A new file beside the target that no other file has: its handle, or
// INVALID_HANDLE_VALUE.
HANDLE UnzipCreateSibling(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 16; ++tries) {
    char tail[40];
    std::snprintf(tail, sizeof tail, ".unz%X-%X", static_cast<unsigned>(getpid()), ++counter);
    temp = target + tail;
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
    if (f != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return f;
  }
  return INVALID_HANDLE_VALUE;
}

// Streams one entry into its staged file, counting it against the meter. 0,
// ZIP_SHIM_BADARCHIVE (unreadable, or expanding past the limits) or
// ZIP_SHIM_WRITE.
int UnzipStream(zip_t* za, zip_uint64_t index, HANDLE out, plat::ZipExtractMeter& meter) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return ZIP_SHIM_BADARCHIVE;
  std::vector<uint8_t> block(65536);
  zip_int64_t got;
  int rc = 0;
  while (rc == 0 && (got = zip_fread(f, block.data(), block.size())) > 0) {
    if (!meter.Add(static_cast<uint64_t>(got))) {
      rc = ZIP_SHIM_BADARCHIVE;
      break;
    }
    DWORD wrote = 0;
    if (!WriteFile(out, block.data(), static_cast<DWORD>(got), &wrote, nullptr) || wrote != DWORD(got))
      rc = ZIP_SHIM_WRITE;
  }
  if (rc == 0 && got < 0) rc = ZIP_SHIM_BADARCHIVE;
  zip_fclose(f);
  return rc;
}

struct UnzipPlanned {
  zip_uint64_t index;
  std::string target;
  bool folder;
  uint64_t compressed;
};

int Extract(zip_t* za, int count, char** names, const DCL& dcl) {
  std::string dir = dcl.lpszExtractDir ? dcl.lpszExtractDir : ".";
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  zip_int64_t n = zip_get_num_entries(za, 0);
  int matched = 0;
  // Every entry is weighed by what it declares before anything is written.
  plat::ZipExtractMeter meter(plat::ZipReadExtractLimits());
  std::vector<UnzipPlanned> plan;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    std::string name = Slashed(raw);
    if (!Wanted(name, count, names)) continue;
    ++matched;
    std::string local = name;
    if (!dcl.directories) {
      size_t cut = local.rfind('/');
      if (cut != std::string::npos) local.erase(0, cut + 1);
      if (local.empty()) continue;
    }
    for (char& c : local)
      if (c == '/') c = '\\';
    std::string target = dir + local;
    if (name.back() == '/') {
      if (dcl.directories) plan.push_back({index, target, true, 0});
      continue;
    }
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
      return ZIP_SHIM_BADARCHIVE;
    if (!meter.Admit(st.size, st.comp_size)) return ZIP_SHIM_BADARCHIVE;
    plan.push_back({index, target, false, st.comp_size});
  }
  std::vector<UnzipStaged> staged;
  for (const UnzipPlanned& e : plan) {
    if (e.folder) {
      if (!plat::zipshim::MakeParents(e.target)) return UnzipDiscard(staged), ZIP_SHIM_WRITE;
      continue;
    }
    if (!plat::zipshim::MakeParents(e.target)) return UnzipDiscard(staged), ZIP_SHIM_WRITE;
    if (!dcl.overwriteAll && GetFileAttributesA(e.target.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    std::string temp;
    HANDLE out = UnzipCreateSibling(e.target, temp);
    if (out == INVALID_HANDLE_VALUE) return UnzipDiscard(staged), ZIP_SHIM_WRITE;
    staged.push_back({temp, e.target});
    meter.BeginEntry(e.compressed);
    int rc = UnzipStream(za, e.index, out, meter);
    if (!CloseHandle(out) && rc == 0) rc = ZIP_SHIM_WRITE;
    if (rc != 0) return UnzipDiscard(staged), rc;
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    // Each on the medium before it takes its name, an old file's mode kept.
    if (!PlatReplaceFileA(staged[i].target.c_str(), staged[i].temp.c_str())) {
      UnzipDiscard(std::vector<UnzipStaged>(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()));
      return ZIP_SHIM_WRITE;
    }
  }
  return matched ? 0 : ZIP_SHIM_NOMATCH;
}

int SingleEntryUnzip(int count, char** names, const DCL* dcl, const USERFUNCTIONS* uf) {
  if (!dcl || !dcl->lpszZipFN) return ZIP_SHIM_BADARCHIVE;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = OpenArchive(dcl->lpszZipFN, &err);
  if (!src) return ZIP_SHIM_NOFILE;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return ZIP_SHIM_BADARCHIVE;
  }
  struct Close {
    zip_t* z;
    ~Close() { zip_discard(z); }
  } close{za};
  if (dcl->verbose && uf && uf->entry) {
    // A listing shows every name as it stands and writes nothing.
    List(za, uf);
    return 0;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw || !plat::ZipEntryNameSafe(raw) || IsLink(za, static_cast<zip_uint64_t>(i))) return ZIP_SHIM_BADARCHIVE;
  }
  return Extract(za, count, names, *dcl);
}

}  // namespace

PLAT_API int WINAPI Wiz_SingleEntryUnzip(int count, char** names, int excludeCount, char** excludes, DCL* dcl,
                                         USERFUNCTIONS* callbacks) {
  (void)excludeCount;
  (void)excludes;
  return plat::Guarded(ZIP_SHIM_BADARCHIVE, [&] { return SingleEntryUnzip(count, names, dcl, callbacks); });
}
