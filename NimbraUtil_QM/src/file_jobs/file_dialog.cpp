// The product's open and save dialog for the in-memory envelope and the
// certificate dialogs: titles and filters by dialog type, through the common
// dialogs loaded by name.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/shell.h>
#include <plat/text.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_paths.h"
#include "lang_texts.h"
#include "neighbours/platform.h"

namespace util {
namespace {

// The callers' path buffers hold at least this much; a joined list that does
// not fit fails instead of running past it.
constexpr size_t kCallerPath = 1024;
constexpr size_t kMultiBuffer = 66560;
constexpr size_t kText = 256;

// One title for all calls: a type without a title of its own keeps the last one.
char g_title[128];

struct KeepDirectory {
  std::string saved;
  KeepDirectory() {
    char dir[kCallerPath] = {0};
    DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    if (n && n < sizeof dir) saved.assign(dir, n);
  }
  ~KeepDirectory() {
    if (!saved.empty()) SetCurrentDirectoryA(saved.c_str());
  }
  KeepDirectory(const KeepDirectory&) = delete;
  KeepDirectory& operator=(const KeepDirectory&) = delete;
};

int TitleId(int type) {
  static const int kTitles[] = {1390, 1391, 1392, 1393, 1394, 1393, 1395, 1396};
  return type >= 0 && type <= 7 ? kTitles[type] : 0;
}

// Description and pattern pairs, each followed by a NUL, the list by another.
std::string Filter(int type) {
  std::string out;
  auto pair = [&](int text, int pattern) {
    out += nimbra::texts::Load(text, kText);
    out += '\0';
    out += nimbra::texts::Load(pattern, kText);
    out += '\0';
  };
  if (type == 7) pair(1404, 1362);
  pair(1355, 1356);
  out += '\0';
  return out;
}

}  // namespace

std::string JoinSelection(std::string_view buffer) {
  size_t end = buffer.find('\0');
  std::string_view first = buffer.substr(0, end);
  if (end == std::string_view::npos || end + 1 >= buffer.size() || buffer[end + 1] == '\0') return std::string(first);
  std::string dir(first);
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  std::string out;
  for (size_t at = end + 1; at < buffer.size() && buffer[at] != '\0';) {
    size_t stop = buffer.find('\0', at);
    if (stop == std::string_view::npos) stop = buffer.size();
    if (!out.empty()) out += '|';
    out += dir;
    out += buffer.substr(at, stop - at);
    at = stop + 1;
  }
  return out;
}

}  // namespace util

using namespace util;

UTIL_API BOOL Do_GetFilePath(int /*language*/, HWND owner, int type, int flags, const char* initialDir, char* path) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    if (!path) return FALSE;
    neighbours::CommonDialogs dialogs;
    if (!dialogs.open || !dialogs.save) {
      path[0] = 0;
      return FALSE;
    }
    KeepDirectory keep;
    bool multi = flags & 0x1;
    bool open = type == 0 || type == 7;
    std::vector<char> buffer(multi ? kMultiBuffer : kCallerPath, '\0');
    if (!open) plat::FillField(buffer, plat::FieldText(path, kCallerPath));
    if (int id = TitleId(type)) plat::FillField(g_title, nimbra::texts::Load(id, kText));
    std::string filter = Filter(type);

    OPENFILENAMEA ofn{};
    ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size() - 1);
    ofn.lpstrInitialDir = initialDir;
    ofn.lpstrTitle = g_title[0] ? g_title : nullptr;
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (multi) ofn.Flags |= OFN_EXPLORER | OFN_ALLOWMULTISELECT;

    BOOL chosen = open ? dialogs.open(&ofn) : dialogs.save(&ofn);
    if (!chosen) {
      path[0] = 0;
      return chosen;
    }
    if (!multi) {
      plat::FillField({path, kCallerPath}, buffer.data());
      return chosen;
    }
    // The list is appended to what the caller's buffer already holds.
    std::string joined = std::string(plat::FieldText(path, kCallerPath)) +
                         JoinSelection(std::string_view(buffer.data(), buffer.size()));
    if (joined.size() >= kCallerPath) {
      path[0] = 0;
      if (dialogs.set_error) dialogs.set_error(FNERR_BUFFERTOOSMALL);
      return FALSE;
    }
    std::memcpy(path, joined.c_str(), joined.size() + 1);
    return chosen;
  });
}
