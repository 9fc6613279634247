// The broker's unzip, on descriptors opened without following links, each
// entry streamed to its file and bounded by the machine's extraction limits.
#include "zip_methods.h"

#include <errno.h>
#include <fcntl.h>
#include <plat/replace.h>
#include <plat/zip.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "confined.h"
#include "paths.h"

namespace uac {
namespace {

struct Entry {
  zip_uint64_t index;
  std::string target;
  bool folder;
  uint64_t compressed;
};

// An entry is written whole to a sibling of its target inside the confined
// folder; the siblings take their targets' names only when every entry is
// written, and are removed when one fails or expands past the limits.
struct BrokerStaged {
  std::string temp, target;
};

void BrokerDiscard(const std::vector<BrokerStaged>& staged) {
  for (const auto& s : staged) ConfinedDelete(s.temp);
}

// Every staged file takes its target's place as one entry, through the
// whole-file writer: each is flushed and given the mode of the file it
// replaces before any is renamed in, and when one cannot be placed those
// placed before it are put back. A target that gained another link since it
// was judged is refused.
bool BrokerCommitAll(const std::vector<BrokerStaged>& staged) {
  std::vector<Located> folders;
  std::vector<Fd> written;
  std::vector<plat::WholeFile> files;
  folders.reserve(staged.size());
  for (const auto& s : staged) {
    auto from = LocateParent(s.temp);
    auto to = LocateParent(s.target);
    if (!from || !to || from->name.empty() || to->name.empty() || !ChangeableOrAbsent(s.target)) return false;
    struct stat fromDir, toDir, st;
    // The staged file is a sibling of its target: the writer renames within one folder.
    if (fstat(from->dir.get(), &fromDir) != 0 || fstat(to->dir.get(), &toDir) != 0 ||
        fromDir.st_dev != toDir.st_dev || fromDir.st_ino != toDir.st_ino)
      return false;
    Fd in(openat(from->dir.get(), from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    plat::WholeFile f;
    f.dir = to->dir.get();
    f.name = to->name;
    f.from = in.get();
    f.written = from->name;
    files.push_back(std::move(f));
    written.push_back(std::move(in));
    folders.push_back(std::move(*to));
  }
  return plat::ReplaceWholeAt(files).error == 0;
}

// Streams one entry into a new sibling of its target: 0, or -2 when it cannot
// be read or written or expands past the meter's limits (the sibling stays
// listed in staged for the caller to remove).
int BrokerStream(zip_t* za, const Entry& e, const std::string& target, plat::ZipExtractMeter& meter,
                 std::vector<BrokerStaged>& staged) {
  static std::atomic<unsigned> counter{0};
  char tail[40];
  std::snprintf(tail, sizeof tail, ".unz%X-%X", static_cast<unsigned>(getpid()), ++counter);
  OpenMode m;
  m.read = false;
  m.write = m.create = m.exclusive = true;
  Fd out = ConfinedOpen(target + tail, m);
  if (!out) return -2;
  staged.push_back({target + tail, target});
  zip_file_t* f = zip_fopen_index(za, e.index, 0);
  if (!f) return -2;
  meter.BeginEntry(e.compressed);
  std::vector<uint8_t> block(65536);
  zip_int64_t got;
  int rc = 0;
  while (rc == 0 && (got = zip_fread(f, block.data(), block.size())) > 0) {
    if (!meter.Add(static_cast<uint64_t>(got))) {
      rc = -2;
      break;
    }
    for (zip_int64_t off = 0; off < got && rc == 0;) {
      ssize_t n = ::write(out.get(), block.data() + off, static_cast<size_t>(got - off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) rc = -2;
      else off += n;
    }
  }
  if (rc == 0 && got < 0) rc = -2;
  zip_fclose(f);
  // A close that fails may be the last of the content failing to reach the disk.
  if (::close(out.release()) != 0) rc = -2;
  return rc;
}

// The archive read where it lies: libzip seeks to its directory and streams
// each entry, so an archive of any size costs a few blocks, never its size.
zip_source_t* OpenConfinedArchive(const std::string& path, zip_error_t* err) {
  Fd fd = ConfinedOpen(path, OpenMode{});
  if (!fd) return nullptr;
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return nullptr;
  fd.release();
  zip_source_t* src = zip_source_filep_create(file, 0, -1, err);
  if (!src) ::fclose(file);
  return src;
}

// Every missing folder from dir down to the target's parent.
bool MakeFolders(const std::string& dir, const std::string& relative) {
  std::string path = dir;
  size_t at = 0;
  for (;;) {
    size_t sep = relative.find('\\', at);
    if (sep == std::string::npos) return true;
    path += "\\" + relative.substr(at, sep - at);
    if (!NoLinkOnTheWay(path)) return false;
    ConfinedMakeDirectory(path);  // an existing folder is fine
    at = sep + 1;
  }
}

}  // namespace

int BrokerUnzip(const std::string& zip, const std::string& dirText) {
  auto zipPath = ConfinePath(zip);
  auto dir = ConfinePath(dirText);
  if (!zipPath || !dir) return -1;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = OpenConfinedArchive(*zipPath, &err);
  if (!src) return -1;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return -1;
  }
  struct Close {
    zip_t* z;
    ~Close() { zip_discard(z); }
  } close{za};

  // Every entry is judged, by its name and by what it declares, before the first write.
  plat::ZipExtractMeter meter(plat::ZipReadExtractLimits());
  std::vector<Entry> entries;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw || !plat::ZipEntryNameSafe(raw)) return -1;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attrs >> 16) & S_IFMT) == S_IFLNK)
      return -1;
    std::string relative = raw;
    for (char& c : relative)
      if (c == '/') c = '\\';
    bool folder = relative.back() == '\\';
    if (folder) relative.pop_back();
    auto target = ConfinePath(*dir + "\\" + relative);
    if (!target || (!folder && !ChangeableOrAbsent(*target))) return -1;
    uint64_t compressed = 0;
    if (!folder) {
      zip_stat_t st;
      if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
          !meter.Admit(st.size, st.comp_size))
        return -1;
      compressed = st.comp_size;
    }
    entries.push_back({index, relative, folder, compressed});
  }
  std::vector<BrokerStaged> staged;
  for (const Entry& e : entries) {
    if (!MakeFolders(*dir, e.target + (e.folder ? "\\" : ""))) return BrokerDiscard(staged), -2;
    if (e.folder) continue;
    if (BrokerStream(za, e, *dir + "\\" + e.target, meter, staged) != 0) return BrokerDiscard(staged), -2;
  }
  if (!BrokerCommitAll(staged)) return BrokerDiscard(staged), -2;
  return 0;
}

}  // namespace uac
