// The workflow's open and save dialogs: titles and filters per step in the
// caller's language, through the common dialogs loaded by name.
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "container/fileops.h"
#include "frame/frame.h"

#include "neighbours/neighbours.h"

namespace {

constexpr size_t kMultiBuffer = 66560;  // the dialog's own list, before it is joined
constexpr size_t kMaxDefExt = 259;

// Titles per dialog kind (0..7), CP949 and English.
const char* const kTitlesKo[] = {
    "\xc6\xc4\xc0\xcf \xbc\xb1\xc5\xc3",
    ("\xb4\xd9\xbf\xee\xb7\xce\xb5\xe5\xc7\xd2 \xc6\xc4\xc0\xcf \xb4\xd9\xb8\xa5 \xc0\xcc\xb8\xa7\xc0\xb8\xb7\xce "
     "\xc0\xfa\xc0\xe5"),
    "\xbc\xad\xb8\xed \xc6\xc4\xc0\xcf \xc0\xfa\xc0\xe5",
    "\xbf\xf8\xb9\xae \xc6\xc4\xc0\xcf \xc0\xfa\xc0\xe5",
    "\xbe\xcf\xc8\xa3\xc8\xad\xb5\xc8 \xc6\xc4\xc0\xcf \xc0\xfa\xc0\xe5",
    "\xbf\xf8\xb9\xae \xc6\xc4\xc0\xcf \xc0\xfa\xc0\xe5",
    "\xbe\xd0\xc3\xe0 \xc6\xc4\xc0\xcf \xc0\xfa\xc0\xe5",
    "\xc0\xce\xc1\xf5\xbc\xad \xbc\xb1\xc5\xc3",
};
const char* const kTitlesEn[] = {
    "Select file",      "Downloading file",  "Save signed file", "Save content file",
    "Saved enveloped file", "Save content file", "Save zipped file", "Select certificate",
};

// Filter lists: description and pattern pairs, double-terminated (the literal's own NUL ends it).
const char kAllKo[] = "\xb8\xf0\xb5\xe7 \xc6\xc4\xc0\xcf (*.*)\0*.*\0";
const char kAllEn[] = "all files (*.*)\0*.*\0";
const char kOfficeKo[] =
    "\xb8\xf0\xb5\xe7 \xc6\xc4\xc0\xcf (*.*)\0*.*\0"
    "Word \xb9\xae\xbc\xad(*.doc)\0*.doc\0"
    "Microsoft Excel \xc6\xc4\xc0\xcf(*.xls)\0*.xls\0"
    "PowerPoint \xc7\xc1\xb8\xae\xc1\xa8\xc5\xd7\xc0\xcc\xbc\xc7 \xc6\xc4\xc0\xcf(*.ppt;*.pps)\0*.ppt;*.pps\0"
    "Xml \xc6\xc4\xc0\xcf(*.xml)\0*.xml\0"
    "\xc5\xd8\xbd\xba\xc6\xae \xb9\xae\xbc\xad(*.txt)\0*.txt\0";
const char kOfficeEn[] =
    "all files (*.*)\0*.*\0"
    "Word Files(*.doc)\0*.doc\0"
    "Microsoft Excel Files(*.xls)\0*.xls\0"
    "PowerPoint Presentation Files(*.ppt;*.pps)\0*.ppt;*.pps\0"
    "Xml Files(*.xml)\0*.xml\0"
    "Text Files(*.txt)\0*.txt\0";

// Dialog calls share the title buffer; they never overlap.
std::mutex g_dialog;
char g_title[128];


// Restores the working directory however the call ends.
struct KeepDirectory {
  std::string saved = Current();
  ~KeepDirectory() {
    if (!saved.empty()) SetCurrentDirectoryA(saved.c_str());
  }
  static std::string Current() {
    char dir[MAX_PATH] = {0};
    DWORD n = GetCurrentDirectoryA(MAX_PATH, dir);
    return n && n < MAX_PATH ? std::string(dir, n) : std::string();
  }
};

// The dialog's explorer list ("folder\0a\0b\0\0") as "folder\a|folder\b";
// one chosen file stands as the full path it already is.
std::string Joined(const std::vector<char>& buffer) {
  std::string_view first(buffer.data());
  size_t at = first.size() + 1;
  if (at >= buffer.size() || buffer[at] == '\0') return std::string(first);
  std::string folder(first);
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  std::string out;
  while (at < buffer.size() && buffer[at] != '\0') {
    std::string_view name(buffer.data() + at, strnlen(buffer.data() + at, buffer.size() - at));
    if (!out.empty()) out += '|';
    out += folder;
    out += name;
    at += name.size() + 1;
  }
  return out;
}

int ShowDialog(int language, HWND owner, int kind, int options, const char* initialDirectory, char* fileName) {
  std::string proposed(fileName, strnlen(fileName, KTO_FILEPATH_SIZE));
  fileName[0] = '\0';
  oskel::neighbours::CommonDialogs dialogs;
  if (!dialogs.open || !dialogs.save) return 0;
  std::lock_guard<std::mutex> lock(g_dialog);
  KeepDirectory keep;

  bool multi = options & KTO_FILEPATH_MULTISELECT;
  std::vector<char> buffer(multi ? kMultiBuffer : KTO_FILEPATH_SIZE, '\0');
  std::string defext;
  if (kind != 0 && kind != 7) {
    std::memcpy(buffer.data(), proposed.data(), proposed.size());
    size_t dot = proposed.rfind('.');
    if (dot != std::string::npos) defext = proposed.substr(dot + 1, kMaxDefExt);
  }
  bool korean = language == oskel::kKoreanLanguage;
  bool open = kind == 0 || kind == 7;
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = korean ? kAllKo : kAllEn;
  if (kind == 1 && (options & KTO_FILEPATH_OFFICE_FILTERS)) ofn.lpstrFilter = korean ? kOfficeKo : kOfficeEn;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.lpstrInitialDir = initialDirectory;
  ofn.lpstrDefExt = defext.empty() ? nullptr : defext.c_str();
  if (kind >= 0 && kind <= 7) {
    plat::FillField(g_title, (korean ? kTitlesKo : kTitlesEn)[kind], plat::Overflow::Cut, plat::Tail::Zero);
    ofn.lpstrTitle = g_title;
  }
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (multi) ofn.Flags |= OFN_ALLOWMULTISELECT | OFN_EXPLORER;

  BOOL chosen = open ? dialogs.open(&ofn) : dialogs.save(&ofn);
  if (!chosen) return 0;
  std::string result = multi ? Joined(buffer) : std::string(buffer.data());
  if (result.size() >= KTO_FILEPATH_SIZE) {
    if (dialogs.set_error) dialogs.set_error(FNERR_BUFFERTOOSMALL);
    return 0;
  }
  std::memcpy(fileName, result.c_str(), result.size() + 1);
  return chosen;
}

// Where this process may not write, the elevated broker shows the dialog.
// The forwarder writes the folder that comes back over its fifth argument:
// that is our copy, never the caller's (constant) initial folder.
// Callers tell a cancel from a failure by the dialogs' extended error, as
// for a dialog of this process: a broker that cannot be reached (or whose
// call fails) showed the user nothing, which is a failure, never a cancel.
int ShowInBroker(int language, HWND owner, int kind, int options, const char* initialDirectory, char* fileName) {
  oskel::neighbours::CommonDialogs dialogs;
  auto extendedError = [&](DWORD why) {
    if (dialogs.set_error) dialogs.set_error(why);
  };
  extendedError(0);
  oskel::file::BridgeSession bridge;
  if (!bridge.Ensure()) {
    extendedError(CDERR_INITIALIZATION);
    return 0;
  }
  char folder[KTO_FILEPATH_SIZE] = {};
  if (initialDirectory)
    std::memcpy(folder, initialDirectory, strnlen(initialDirectory, KTO_FILEPATH_SIZE - 1));
  char name[KTO_FILEPATH_SIZE] = {};
  std::memcpy(name, fileName, strnlen(fileName, KTO_FILEPATH_SIZE - 1));
  int chosen = Do_GetFilePath4Vista(language, owner, kind, options, folder, name);
  if (chosen <= 0) {
    fileName[0] = '\0';
    if (chosen < 0) extendedError(CDERR_INITIALIZATION);
    return 0;
  }
  std::memcpy(fileName, name, strnlen(name, KTO_FILEPATH_SIZE - 1) + 1);
  return chosen;
}

}  // namespace

OSKEL_API int KTO_GetFilePath(int language, HWND owner, int dialogKind, int options, const char* initialDirectory,
                              char* fileName) {
  return plat::Guarded(0, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_GetFilePath] Start");
    if (!fileName) return 0;
    if (CheckVista(1) != 0) return ShowInBroker(language, owner, dialogKind, options, initialDirectory, fileName);
    return ShowDialog(language, owner, dialogKind, options, initialDirectory, fileName);
  });
}
