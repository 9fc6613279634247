// The attachment menu: open one attachment, save it, or save several into a
// folder; each file written with the overwrite question.
#include <QMRUI.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/text.h>

#include <cstdio>
#include <vector>

#include "attach_files.h"
#include "render_text.h"
#include "resources.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr UINT kSaveAll = 7000, kFirstAttachment = 7001;
constexpr int kTextExists = 528, kTextCannotCreate = 508, kTextNotWritten = 509;
constexpr size_t kPathChars = 260;

// A listed part and the name it is opened or saved under: its own, or for an
// inline part that names none, the one the view wrote it under.
struct ListedPart {
  const MimeContent* part;
  std::string name;
};

std::vector<ListedPart> Attachments(const MimeContent* list) {
  std::vector<ListedPart> out;
  int generated = 0;
  for (const MimeContent* c = list; c; c = c->pNext) {
    std::string name = c->pszFileName ? c->pszFileName : "";
    // An inline part whose name is no plain file name is numbered as the view
    // numbers the files it names itself.
    if (c->nInline && ReducePartName(name).empty())
      name = "qmj_part" + std::to_string(++generated) + ExtensionOf(c->pszContentType);
    if (OfferedAsAttachment(c)) out.push_back({c, name});
  }
  return out;
}

// A new folder in the temporary folder named as a fresh "Att" temporary file
// without its extension.
std::string NewOpenFolder() {
  char temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) return {};
  for (int tries = 0; tries < 100; ++tries) {
    char file[MAX_PATH + 1] = {};
    if (!GetTempFileNameA(temp, "Att", 0, file)) return {};
    DeleteFileA(file);  // only its name is wanted
    std::string dir(file);
    if (size_t dot = dir.find_last_of('.'); dot != std::string::npos && dot > dir.find_last_of('\\')) dir.resize(dot);
    if (GetFileAttributesA(dir.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
  }
  return {};
}

void OpenOrSave(const ListedPart& listed, PagePathRule& rule);
void SaveSeveral(const std::vector<ListedPart>& parts);

}  // namespace

bool OfferedAsAttachment(const MimeContent* c) {
  if (c->nAttachment) return true;
  return c->nInline && !(c->pszContentId && *c->pszContentId) && !ShownImageType(c->pszContentType);
}

std::string AttachmentItemText(const char* name, int length) {
  char kb[32];
  std::snprintf(kb, sizeof kb, " (%dKb)", length / 1024 + 1);
  return std::string(name ? name : "") + kb;
}

void SaveAttachmentTo(const MimeContent* part, const std::string& path) {
  // A longer path is refused for this file, never cut.
  if (path.size() >= kPathChars) {
    ZRGUI_QMJ_MessageBox(0, kTextCannotCreate, MB_OK | MB_SYSTEMMODAL);
    return;
  }
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ZRGUI_QMJ_MessageBox(0, kTextExists, MB_YESNO | MB_SYSTEMMODAL) == IDNO)
    return;
  // Written whole beside the file and renamed over it: a save that fails
  // leaves the file that was there.
  const DWORD length = part->pData ? DWORD(std::max(0, part->nDataLen)) : 0;
  if (PlatWriteFileWholeA(path.c_str(), part->pData, length)) return;
  const DWORD error = GetLastError();
  const bool notWritten = error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT;
  ZRGUI_QMJ_MessageBox(0, notWritten ? kTextNotWritten : kTextCannotCreate, MB_OK | MB_SYSTEMMODAL);
}

void RunAttachmentMenu(HWND owner, int x, int y, const MimeContent* list, PagePathRule& rule) {
  const auto parts = Attachments(list);
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (size_t n = 0; n < parts.size(); ++n)
    AppendMenuA(menu, MF_STRING, kFirstAttachment + n, AttachmentItemText(parts[n].name.c_str(), parts[n].part->nDataLen).c_str());
  AppendMenuA(menu, MF_SEPARATOR, kFirstAttachment + parts.size(), nullptr);
  AppendMenuA(menu, MF_STRING, kSaveAll, LoadText(200).c_str());
  const UINT cmd = UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTALIGN, x, y, 0, owner, nullptr));
  DestroyMenu(menu);
  if (cmd >= kFirstAttachment && cmd < kFirstAttachment + parts.size()) return OpenOrSave(parts[cmd - kFirstAttachment], rule);
  if (cmd == kSaveAll) SaveSeveral(parts);
}

void RunAttachmentMenuUnder(HWND button, const MimeContent* list, PagePathRule& rule) {
  RECT r{};
  GetWindowRect(button, &r);
  RunAttachmentMenu(button, r.right, r.bottom, list, rule);
}

namespace {

void OpenOrSave(const ListedPart& listed, PagePathRule& rule) {
  const MimeContent* part = listed.part;
  // The name comes from the mail: its last component only.
  const std::string name = ReducePartName(listed.name);
  int32_t open = 0;
  if (ZRGUI_QMJ_OpenSave(GetForegroundWindow(), name.c_str(), &open) != 1) return;
  if (name.empty()) {
    ZRGUI_QMJ_MessageBox(0, kTextCannotCreate, MB_OK | MB_SYSTEMMODAL);
    return;
  }
  if (open) {
    const std::string dir = NewOpenFolder();
    if (dir.empty()) return;
    const std::string path = dir + "\\" + name;
    SaveAttachmentTo(part, path);
    HINSTANCE rc = ShellExecuteA(GetForegroundWindow(), "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (UINT(rc) <= 32) {
      // The system's open-with choice, asked directly: no command line.
      const std::u16string wide = plat::AnsiToUtf16(path);
      OPENASINFO info{wide.c_str(), nullptr, OPEN_AS_INFO_FLAGS(OAIF_ALLOW_REGISTRATION | OAIF_EXEC)};
      SHOpenWithDialog(GetForegroundWindow(), &info);
    }
    return;
  }
  std::string file(kPathChars + 1, '\0');
  plat::FillField({file.data(), file.size()}, name);
  std::string filter = plat::Utf8ToAnsi("모든 파일(*.*)");
  filter.append(1, '\0').append("*.*").append(2, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetForegroundWindow();
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(kPathChars);
  char cwd[MAX_PATH + 1] = {};
  if (GetCurrentDirectoryA(sizeof cwd, cwd)) ofn.lpstrInitialDir = cwd;
  if (!GetSaveFileNameA(&ofn)) return;
  const std::string chosen(file.c_str());
  rule.Chose(chosen);
  SaveAttachmentTo(part, chosen);
}

void SaveSeveral(const std::vector<ListedPart>& parts) {
  std::string names;
  names.reserve(4096);
  for (const ListedPart& p : parts) names += p.name + ";";
  std::vector<char> selected(names.size() + 2, '\0');
  char folder[1024] = {};
  if (ZRGUI_QMJ_MultiSave(GetForegroundWindow(), names.c_str(), selected.data(), folder) != 1) return;
  std::string_view rest(selected.data());
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string wanted(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::string name = ReducePartName(wanted);
    if (name.empty() || name != wanted) continue;  // names that lead elsewhere are not written
    for (const ListedPart& p : parts) {
      if (p.name == wanted) {
        SaveAttachmentTo(p.part, std::string(folder) + "\\" + name);
        break;
      }
    }
  }
}

}  // namespace

}  // namespace qmrctrl
