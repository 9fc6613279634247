// The folder browser: the folder shown and its subfolders, an edit box for a
// typed folder, status text and the caller's callback. Item lists hold one
// item, the folder's path, and come from the shell allocator.
#include <cstdlib>
#include <cstring>

#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "shell_internal.h"

#define API extern "C" __attribute__((visibility("default")))

namespace plat::shell {
// The dialog's own pieces: their names are those of the other dialogs of this library.
namespace folderdlg {

const ui::DialogControl kControls[] = {
    {"STATIC", "", PLAT_FOLDERDLG_TITLE, SS_LEFT, 7, 7, 200, 20},
    {"STATIC", "", PLAT_FOLDERDLG_STATUS, SS_LEFT, 7, 29, 200, 10},
    {"LISTBOX", "", PLAT_FOLDERDLG_LIST, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 42, 200, 90},
    {"EDIT", "", PLAT_FOLDERDLG_EDIT, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 136, 200, 12, 0, true},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 103, 154, 50, 14},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 157, 154, 50, 14},
};
const ui::DialogTemplate kTemplate = {PLAT_FOLDERDLG_TEMPLATE, "", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                      0, 0, 214, 175, "굴림", 9, kControls};

// Lives on Browse's stack while the modal dialog runs, and the window reaches it through its user
// data. The two folders differ after a single click: shown is still the parent, selected is the
// row's folder.
struct FolderDlg {
  BROWSEINFOA* bi = nullptr;
  std::string shown;     // the folder listed
  std::string selected;  // the folder OK returns
  bool placed = false;   // the callback placed the selection while initialising
};

FolderDlg* Of(HWND dlg) { return reinterpret_cast<FolderDlg*>(GetWindowLongPtrA(dlg, GWLP_USERDATA)); }

// The result is the item's size, the path with its NUL, then a zero size that ends the list. For
// "C:\a" cb is 2 + 4 + 1 = 7 and 9 bytes are allocated; calloc supplies the NUL and the end mark.
LPITEMIDLIST MakeList(const std::string& path) {
  size_t cb = sizeof(USHORT) + path.size() + 1;
  // The item's size field is 16 bits wide, so a longer path cannot be expressed.
  if (cb > 0xFFFF) return nullptr;
  auto* p = static_cast<BYTE*>(std::calloc(1, cb + sizeof(USHORT)));
  if (!p) return nullptr;
  USHORT c = USHORT(cb);
  std::memcpy(p, &c, sizeof c);
  std::memcpy(p + sizeof c, path.data(), path.size());
  return reinterpret_cast<LPITEMIDLIST>(p);
}

// The callback may send BFFM_ messages back to the dialog before it returns. Proc and Show can
// therefore run inside this call, and callers must expect the state to have changed afterwards.
void Notify(HWND dlg, UINT msg, LPARAM lp) {
  FolderDlg& d = *Of(dlg);
  if (d.bi->lpfn) d.bi->lpfn(dlg, msg, lp, d.bi->lParam);
}

void Select(HWND dlg, const std::string& folder) {
  FolderDlg& d = *Of(dlg);
  // Stored before the callback runs, so a folder the callback sets in its turn is the one that
  // stays.
  d.selected = folder;
  LPITEMIDLIST pidl = MakeList(folder);
  Notify(dlg, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(pidl));
  // The list lives only for the length of the callback; a callback that wants the path later must
  // copy it.
  std::free(pidl);
}

void Show(HWND dlg, const std::string& folder) {
  FolderDlg& d = *Of(dlg);
  d.shown = folder;
  // Tells WM_INITDIALOG that a folder is already on display.
  d.placed = true;
  HWND list = GetDlgItem(dlg, PLAT_FOLDERDLG_LIST);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  // A path of up to three characters, such as "C:\", is a drive root and gets no parent row.
  if (folder.size() > 3) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(".."));
  for (const auto& f : Subfolders(folder)) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.c_str()));
  Select(dlg, folder);
}

// Gives an empty string when no row is selected, as the list box then answers with a negative
// number.
std::string Row(HWND dlg) {
  HWND list = GetDlgItem(dlg, PLAT_FOLDERDLG_LIST);
  LRESULT row = SendMessageA(list, LB_GETCURSEL, 0, 0);
  LRESULT len = row >= 0 ? SendMessageA(list, LB_GETTEXTLEN, WPARAM(row), 0) : 0;
  if (len <= 0) return {};
  // The reported length leaves out the terminator, which LB_GETTEXT writes as well; hence the
  // extra byte, cut off again below.
  std::string s(size_t(len) + 1, '\0');
  SendMessageA(list, LB_GETTEXT, WPARAM(row), reinterpret_cast<LPARAM>(s.data()));
  s.resize(strnlen(s.data(), s.size()));
  return s;
}

// Turns a list row or typed text into an existing folder. The parent row is joined to the folder
// directly, while other names go through Resolve.
std::optional<std::string> Under(const std::string& folder, const std::string& name) {
  auto full = name == ".." ? std::optional<std::string>(folder + "\\..") : Resolve(folder, name);
  return full ? ExistingFolder(*full) : std::nullopt;
}

// Decides whether OK may close the dialog. Without an edit box, or with nothing typed, the list's
// selection stands; typed text replaces it only if it names a folder, taken relative to the one
// shown.
bool Accept(HWND dlg) {
  FolderDlg& d = *Of(dlg);
  std::string text(MAX_PATH, '\0');
  text.resize(size_t(GetDlgItemTextA(dlg, PLAT_FOLDERDLG_EDIT, text.data(), int(text.size()))));
  if (!(d.bi->ulFlags & BIF_EDITBOX) || text.empty()) return true;
  if (auto dir = Under(d.shown, text)) {
    d.selected = *dir;
    return true;
  }
  if (d.bi->ulFlags & BIF_VALIDATE) Notify(dlg, BFFM_VALIDATEFAILEDA, reinterpret_cast<LPARAM>(text.c_str()));
  return false;
}

INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto& d = *reinterpret_cast<FolderDlg*>(lp);
    // Must come before anything that notifies the callback or shows a folder, because those find
    // the state through Of.
    SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
    SetWindowTextA(dlg, Say("Browse for Folder", "폴더 찾아보기").c_str());
    if (d.bi->lpszTitle) SetDlgItemTextA(dlg, PLAT_FOLDERDLG_TITLE, std::string(d.bi->lpszTitle, strnlen(d.bi->lpszTitle, 1024)).c_str());
    SetItemText(dlg, IDOK, "OK", "확인");
    SetItemText(dlg, IDCANCEL, "Cancel", "취소");
    ShowWindow(GetDlgItem(dlg, PLAT_FOLDERDLG_STATUS), (d.bi->ulFlags & BIF_STATUSTEXT) ? SW_SHOW : SW_HIDE);
    if (d.bi->ulFlags & BIF_EDITBOX) ShowWindow(GetDlgItem(dlg, PLAT_FOLDERDLG_EDIT), SW_SHOW);
    // The flag is cleared right before the callback so that it records only what the callback
    // does. If the callback sets an existing folder, the default start is not shown over it; if it
    // names a missing one, the start folder appears as usual.
    d.placed = false;
    Notify(dlg, BFFM_INITIALIZED, 0);
    if (!d.placed) Show(dlg, d.shown);
    return TRUE;
  }
  FolderDlg* d = Of(dlg);
  // Messages that arrive before WM_INITDIALOG find no state yet.
  if (!d) return FALSE;
  switch (msg) {
    case BFFM_SETSTATUSTEXTA:
      if (lp) SetDlgItemTextA(dlg, PLAT_FOLDERDLG_STATUS, std::string(reinterpret_cast<const char*>(lp), strnlen(reinterpret_cast<const char*>(lp), 1024)).c_str());
      return TRUE;
    case BFFM_ENABLEOK:
      EnableWindow(GetDlgItem(dlg, IDOK), lp != 0);
      return TRUE;
    // A nonzero wp means lp is a path string, zero means it is an item list. A path that is no
    // existing folder leaves the dialog as it was.
    case BFFM_SETSELECTIONA: {
      std::string path;
      if (wp && lp) path.assign(reinterpret_cast<const char*>(lp), strnlen(reinterpret_cast<const char*>(lp), MAX_PATH));
      char buf[MAX_PATH];
      if (!wp && lp && SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(lp), buf)) path = buf;
      if (auto dir = ExistingFolder(path)) Show(dlg, *dir);
      return TRUE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wp), code = HIWORD(wp);
      if (id == IDCANCEL) EndDialog(dlg, 0);
      // Browse takes 1 as the only sign of a choice, so cancel ends with 0.
      if (id == IDOK && Accept(dlg)) EndDialog(dlg, 1);
      if (id == PLAT_FOLDERDLG_LIST && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        // The row's text is copied out first, since Show empties the list. A single click only
        // selects; a double click also moves into the folder.
        std::string name = Row(dlg);
        if (auto dir = Under(d->shown, name)) {
          if (code == LBN_DBLCLK) Show(dlg, *dir);
          else Select(dlg, *dir);
        }
      }
      return TRUE;
    }
  }
  return FALSE;
}

// One static object serves everyone, so the reference count is a constant and Release frees
// nothing. It uses the same C heap as MakeList, which lets callers free returned lists through it.
struct ShellMalloc final : IMalloc {
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = iid == IID_IUnknown ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // Zero bytes are raised to one, so a null result means only that memory ran out.
  void* Alloc(SIZE_T cb) override { return std::malloc(cb ? cb : 1); }
  void* Realloc(void* pv, SIZE_T cb) override { return std::realloc(pv, cb ? cb : 1); }
  void Free(void* pv) override { std::free(pv); }
  // Minus one, here and in DidAlloc, is the interface's answer for "cannot tell".
  SIZE_T GetSize(void*) override { return SIZE_T(-1); }
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}
};
ShellMalloc g_malloc;

LPITEMIDLIST Browse(LPBROWSEINFOA bi) {
  if (!bi) return nullptr;
  FolderDlg d;
  d.bi = bi;
  char root[MAX_PATH];
  std::optional<std::string> start;
  // The start folder is the caller's root if it exists, else the current directory, else the
  // system drive's root. With none of them no dialog opens.
  if (bi->pidlRoot && SHGetPathFromIDListA(bi->pidlRoot, root)) start = ExistingFolder(root);
  if (!start) start = ExistingFolder(CurrentDirectory());
  if (!start) start = ExistingFolder(SystemDrive() + "\\");
  if (!start) return nullptr;
  d.shown = d.selected = *start;
  if (ui::DialogBoxTemplate(0, kTemplate, bi->hwndOwner, Proc, reinterpret_cast<LPARAM>(&d)) != 1) return nullptr;
  if (bi->pszDisplayName) {
    size_t slash = d.selected.rfind('\\');
    // "C:\a\b" gives "b"; a root such as "C:\" has nothing behind its backslash and is given
    // whole.
    std::string name = slash == std::string::npos || slash + 1 == d.selected.size() ? d.selected : d.selected.substr(slash + 1);
    size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(bi->pszDisplayName, name.data(), n);
    bi->pszDisplayName[n] = '\0';
  }
  // A bare "C:" would mean the current directory on that drive, so the root gets its backslash.
  // The caller owns the list.
  return MakeList(d.selected.size() == 2 ? d.selected + "\\" : d.selected);
}

}  // namespace folderdlg
}  // namespace plat::shell

API LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi) {
  return plat::Guarded<LPITEMIDLIST>(nullptr, [&] { return plat::shell::folderdlg::Browse(bi); });
}

// The path of a one-item list, when it fits MAX_PATH with its terminator.
API BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!pidl || !path) return FALSE;
    // Emptied before the list is examined, so the later failures leave an empty string and not old
    // contents.
    path[0] = '\0';
    USHORT cb;
    std::memcpy(&cb, pidl, sizeof cb);
    // The size counts its own two bytes, so 2 or less holds no text. The check also keeps the
    // subtraction below from wrapping.
    if (cb <= sizeof cb) return FALSE;
    const char* text = reinterpret_cast<const char*>(pidl) + sizeof cb;
    // The search for the NUL stays within the item: with cb = 7 it looks at 5 bytes at most.
    size_t len = strnlen(text, cb - sizeof cb);
    if (len == 0 || len >= MAX_PATH) return FALSE;
    std::memcpy(path, text, len);
    path[len] = '\0';
    return TRUE;
  });
}

API HRESULT SHGetMalloc(LPMALLOC* out) {
  if (!out) return E_INVALIDARG;
  *out = &plat::shell::folderdlg::g_malloc;
  return S_OK;
}
