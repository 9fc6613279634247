// The open and save dialogs: a folder listing filtered by the chosen pattern,
// a name edit and the type list. The choice is copied into the caller's
// buffer only when it fits.
#include <cstring>

#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "shell_internal.h"

#define API extern "C" __attribute__((visibility("default")))

namespace plat::shell {
namespace {

// One code per thread, as callers ask for it on the thread that ran the dialog. Run clears it
// first, so a cancelled dialog leaves 0.
thread_local DWORD t_error = 0;

constexpr size_t kMaxFilter = 64 * 1024;  // caller's filter list read at most this far
// The labels have ids of their own so that Init can replace their text by language and by open or
// save.
constexpr int kNameLabel = 1090, kTypeLabel = 1089, kFolderLabel = 1092;

const ui::DialogControl kControls[] = {
    {"STATIC", "Look in:", kFolderLabel, SS_LEFT, 7, 8, 50, 10},
    {"STATIC", "", PLAT_FILEDLG_FOLDER, SS_LEFT, 60, 8, 213, 10},
    {"LISTBOX", "", PLAT_FILEDLG_LIST, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 22, 266, 98},
    {"STATIC", "File name:", kNameLabel, SS_LEFT, 7, 128, 60, 10},
    {"EDIT", "", PLAT_FILEDLG_NAME, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 70, 126, 150, 12},
    {"BUTTON", "Open", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 226, 125, 47, 14},
    {"STATIC", "Files of type:", kTypeLabel, SS_LEFT, 7, 146, 60, 10},
    {"COMBOBOX", "", PLAT_FILEDLG_TYPES, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 70, 144, 150, 80},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 226, 143, 47, 14},
};
// Centred like Windows' own file dialogs: placed at the owner's client origin
// it would put its caption above the screen when there is no owner.
const ui::DialogTemplate kTemplate = {PLAT_FILEDLG_TEMPLATE, "",
                                      DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                      0, 0, 280, 166, "굴림", 9, kControls};

// The state of one dialog. It lives on Run's stack for as long as the modal dialog runs, and `ofn`
// is the caller's structure, only borrowed.
struct FileDlg {
  OPENFILENAMEA* ofn = nullptr;
  bool save = false;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  int filter = 0;
  std::string folder;
  std::string proposed;
  std::vector<std::string> chosen;  // one full path, or names in `folder`
};

// Null until Init has stored the pointer; Proc tests for that before it handles a command.
FileDlg* Of(HWND dlg) { return reinterpret_cast<FileDlg*>(GetWindowLongPtrA(dlg, GWLP_USERDATA)); }

std::string Bounded(const char* s, size_t max) { return s ? std::string(s, strnlen(s, max)) : std::string(); }

// The list is pairs of NUL-terminated strings closed by an empty one. For "Text\0*.txt\0\0" the
// position moves 5, then 6, and the NUL at 11 ends the loop. A description that reaches the limit
// without its pattern is dropped.
void ReadFilters(FileDlg& d) {
  const char* p = d.ofn->lpstrFilter;
  if (!p) return;
  size_t used = 0;
  while (used < kMaxFilter && *p) {
    std::string desc = Bounded(p, kMaxFilter - used);
    used += desc.size() + 1;
    p += desc.size() + 1;
    if (used >= kMaxFilter) break;
    std::string pat = Bounded(p, kMaxFilter - used);
    used += pat.size() + 1;
    p += pat.size() + 1;
    d.filters.emplace_back(std::move(desc), std::move(pat));
  }
}

// The index needs no check here: Run and Proc set it only to values below the number of filters,
// and an empty list gives the empty pattern, which matches every file.
std::string Pattern(const FileDlg& d) {
  return d.filters.empty() ? std::string() : d.filters[size_t(d.filter)].second;
}

void Refresh(HWND dlg) {
  FileDlg& d = *Of(dlg);
  SetDlgItemTextA(dlg, PLAT_FILEDLG_FOLDER, d.folder.c_str());
  HWND list = GetDlgItem(dlg, PLAT_FILEDLG_LIST);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  // A root such as "C:\" is 3 characters long and has no parent, so it gets no "[..]" row.
  if (d.folder.size() > 3) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("[..]"));
  // The brackets are what marks a row as a folder; Proc looks for them and strips them again.
  for (const auto& f : Subfolders(d.folder))
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("[" + f + "]").c_str()));
  std::string pat = Pattern(d);
  for (const auto& f : Files(d.folder))
    if (MatchesPattern(pat, f)) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.c_str()));
}

std::string ItemText(HWND dlg, int id) {
  std::string s(32 * 1024, '\0');
  s.resize(size_t(GetDlgItemTextA(dlg, id, s.data(), int(s.size()))));
  return s;
}

std::string ListRow(HWND dlg, int row) {
  HWND list = GetDlgItem(dlg, PLAT_FILEDLG_LIST);
  LRESULT len = SendMessageA(list, LB_GETTEXTLEN, WPARAM(row), 0);
  if (len <= 0) return {};
  // LB_GETTEXTLEN does not count the terminator that LB_GETTEXT writes, hence the extra byte,
  // which the last resize cuts off.
  std::string s(size_t(len) + 1, '\0');
  SendMessageA(list, LB_GETTEXT, WPARAM(row), reinterpret_cast<LPARAM>(s.data()));
  s.resize(strnlen(s.data(), s.size()));
  return s;
}

void Warn(HWND dlg, const std::string& text) {
  std::string caption(256, '\0');
  caption.resize(size_t(GetWindowTextA(dlg, caption.data(), int(caption.size()))));
  MessageBoxA(dlg, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}

// The default extension goes on a name without one.
std::string WithDefaultExtension(const FileDlg& d, std::string path) {
  std::string ext = Bounded(d.ofn->lpstrDefExt, 16);
  size_t slash = path.rfind('\\');
  // Only the last component is searched for a dot: "C:\a.b\report" with the extension "cer" still
  // becomes "C:\a.b\report.cer".
  std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!ext.empty() && last.find('.') == std::string_view::npos) path += "." + ext;
  return path;
}

// Names typed as "a.cer" "b.cer" (several only when the caller allows it).
std::optional<std::vector<std::string>> QuotedNames(std::string_view text) {
  // Text between the quoted names is skipped. An opening quote without its partner gives nullopt,
  // while text without quotes gives an empty list; Accept refuses both.
  std::vector<std::string> names;
  while (true) {
    size_t open = text.find('"');
    if (open == std::string_view::npos) break;
    size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    names.emplace_back(text.substr(open + 1, close - open - 1));
    text.remove_prefix(close + 1);
  }
  return names;
}

// Returns true only once `chosen` is filled and the dialog may close. On false it stays open,
// after a warning, a refused overwrite, a move to another folder or an empty name.
bool Accept(HWND dlg, const std::string& text) {
  FileDlg& d = *Of(dlg);
  DWORD fl = d.ofn->Flags;
  if (text.empty()) return false;
  if ((fl & OFN_ALLOWMULTISELECT) && !d.save && text.find('"') != std::string::npos) {
    auto names = QuotedNames(text);
    bool ok = names && !names->empty();
    // Each of several names must be a plain name of a file already in the shown folder, whatever
    // the flags say, since the result carries one folder for all of them.
    for (const auto& n : names ? *names : std::vector<std::string>{})
      ok = ok && PlainName(n) && ExistingFile(d.folder + "\\" + n);
    if (!ok) {
      Warn(dlg, Say("The file name is not valid.", "파일 이름이 올바르지 않습니다."));
      return false;
    }
    if (names->size() > 1) {
      d.chosen = std::move(*names);
      return true;
    }
    // A single quoted name takes the ordinary path below. It holds no quote any more, so this
    // recursion goes one level deep.
    return Accept(dlg, (*names)[0]);
  }
  // One name in quotes stands for itself.
  std::string name = text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
                             text.find('"', 1) == text.size() - 1
                         ? text.substr(1, text.size() - 2)
                         : text;
  auto full = Resolve(d.folder, name);
  if (!full) {
    Warn(dlg, Say("The file name is not valid.", "파일 이름이 올바르지 않습니다."));
    return false;
  }
  // This comes before the default extension is added; otherwise typing the folder "Data" would
  // look for "Data.cer".
  if (auto dir = ExistingFolder(*full)) {  // a folder typed: go there
    d.folder = *dir;
    SetDlgItemTextA(dlg, PLAT_FILEDLG_NAME, "");
    Refresh(dlg);
    return false;
  }
  std::string path = WithDefaultExtension(d, *full);
  std::string parent = path.substr(0, path.rfind('\\'));
  // For "C:\a.cer" the cut leaves "C:", so the backslash is put back to name the root.
  if (parent.size() == 2) parent += '\\';
  if (!ExistingFolder(parent)) {
    Warn(dlg, path + "\n" + Say("The path does not exist.", "경로가 없습니다."));
    return false;
  }
  bool exists = ExistingFile(path);
  if (!d.save && (fl & OFN_FILEMUSTEXIST) && !exists) {
    Warn(dlg, path + "\n" + Say("File not found.\nCheck the file name and try again.",
                                "파일을 찾을 수 없습니다.\n파일 이름을 확인하고 다시 시도하십시오."));
    return false;
  }
  if (d.save && (fl & OFN_OVERWRITEPROMPT) && exists) {
    std::string caption(256, '\0');
    caption.resize(size_t(GetWindowTextA(dlg, caption.data(), int(caption.size()))));
    std::string q = path + Say(" already exists.\nDo you want to replace it?", "이(가) 이미 있습니다.\n바꾸시겠습니까?");
    if (MessageBoxA(dlg, q.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING) != IDYES) return false;
  }
  // A root is held as "C:" from here on; Deliver adds the backslash again before it changes
  // directory.
  d.folder = parent.size() == 3 ? parent.substr(0, 2) : parent;
  d.chosen = {path};
  return true;
}

void Init(HWND dlg, FileDlg& d) {
  // Must come before Refresh, which finds its state through Of.
  SetWindowLongPtrA(dlg, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&d));
  std::string title = Bounded(d.ofn->lpstrTitle, 1024);
  SetWindowTextA(dlg, title.empty() ? (d.save ? Say("Save As", "다른 이름으로 저장") : Say("Open", "열기")).c_str()
                                    : title.c_str());
  SetItemText(dlg, kFolderLabel, d.save ? "Save in:" : "Look in:", d.save ? "저장 위치(&I):" : "찾는 위치(&I):");
  SetItemText(dlg, kNameLabel, "File name:", "파일 이름(&N):");
  SetItemText(dlg, kTypeLabel, d.save ? "Save as type:" : "Files of type:", d.save ? "파일 형식(&T):" : "파일 형식(&T):");
  SetItemText(dlg, IDOK, d.save ? "&Save" : "&Open", d.save ? "저장(&S)" : "열기(&O)");
  SetItemText(dlg, IDCANCEL, "Cancel", "취소");
  HWND types = GetDlgItem(dlg, PLAT_FILEDLG_TYPES);
  for (const auto& f : d.filters) SendMessageA(types, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.first.c_str()));
  // The rows were added in filter order and the combo box does not sort, so a row number is also
  // an index into `filters`.
  SendMessageA(types, CB_SETCURSEL, WPARAM(d.filter), 0);
  SetDlgItemTextA(dlg, PLAT_FILEDLG_NAME, d.proposed.c_str());
  Refresh(dlg);
}

INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    Init(dlg, *reinterpret_cast<FileDlg*>(lp));
    return TRUE;
  }
  // Messages that arrive before WM_INITDIALOG find no state and are left to default handling.
  if (msg != WM_COMMAND || !Of(dlg)) return FALSE;
  FileDlg& d = *Of(dlg);
  int id = LOWORD(wp), code = HIWORD(wp);
  if (id == IDCANCEL) {
    EndDialog(dlg, 0);
  } else if (id == IDOK) {
    // Run delivers a choice only for the result 1, so this value is given only after Accept has
    // returned true.
    if (Accept(dlg, ItemText(dlg, PLAT_FILEDLG_NAME))) EndDialog(dlg, 1);
  } else if (id == PLAT_FILEDLG_TYPES && code == CBN_SELCHANGE) {
    LRESULT sel = SendMessageA(GetDlgItem(dlg, PLAT_FILEDLG_TYPES), CB_GETCURSEL, 0, 0);
    // With nothing selected the answer is CB_ERR, which is negative, and the old filter stays.
    if (sel >= 0 && size_t(sel) < d.filters.size()) d.filter = int(sel);
    Refresh(dlg);
  } else if (id == PLAT_FILEDLG_LIST && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
    LRESULT row = SendMessageA(GetDlgItem(dlg, PLAT_FILEDLG_LIST), LB_GETCURSEL, 0, 0);
    std::string text = row >= 0 ? ListRow(dlg, int(row)) : std::string();
    bool folder = text.size() > 2 && text.front() == '[' && text.back() == ']';
    // Selecting a folder row leaves the name edit alone, so a name already typed survives
    // browsing.
    if (code == LBN_SELCHANGE && !folder) SetDlgItemTextA(dlg, PLAT_FILEDLG_NAME, text.c_str());
    if (code == LBN_DBLCLK && folder) {
      if (auto dir = Resolve(d.folder, text.substr(1, text.size() - 2)); dir && ExistingFolder(*dir)) d.folder = *dir;
      else if (text == "[..]" && d.folder.size() > 2) d.folder = d.folder.substr(0, 2) + "\\";
      Refresh(dlg);
    } else if (code == LBN_DBLCLK && Accept(dlg, text)) {
      EndDialog(dlg, 1);
    }
  }
  return TRUE;
}

// Copies the choice out; nothing is written past nMaxFile.
BOOL Deliver(FileDlg& d) {
  OPENFILENAMEA& o = *d.ofn;
  std::string out;
  WORD offset = 0, ext = 0;
  if (d.chosen.size() == 1) {
    out = d.chosen[0];
    offset = WORD(out.rfind('\\') + 1);
    size_t dot = out.rfind('.');
    // A dot in a folder name does not count. "C:\Data\a.cer" has its last backslash at 7, so the
    // name starts at 8, and its dot at 9 puts the extension at 10. Without one the offset points
    // at the terminator.
    ext = dot != std::string::npos && dot >= offset ? WORD(dot + 1) : WORD(out.size());
    out.push_back('\0');
  } else {
    // Several names go out as the folder, then each name, all NUL-terminated, with one more NUL to
    // close the list. The offset is that of the first name: 8 after "C:\Data".
    out = d.folder + '\0';
    offset = WORD(out.size());
    for (const auto& n : d.chosen) out += n + '\0';
    out.push_back('\0');
  }
  // The upper limit is there because the offsets returned are 16-bit. Both tests come before the
  // copy, so a failure leaves the offsets, filter index and title untouched.
  if (out.size() > o.nMaxFile || out.size() > 0xFFFF) {
    // The size needed, in the buffer's first two bytes when there are two.
    if (o.nMaxFile >= 2) {
      WORD need = WORD(std::min<size_t>(out.size(), 0xFFFF));
      std::memcpy(o.lpstrFile, &need, sizeof need);
    }
    t_error = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  std::memcpy(o.lpstrFile, out.data(), out.size());
  o.nFileOffset = offset;
  o.nFileExtension = ext;
  // The caller counts filters from 1, the dialog from 0; Run makes the opposite step.
  o.nFilterIndex = DWORD(d.filter + 1);
  if (o.lpstrFileTitle && o.nMaxFileTitle > 0 && d.chosen.size() == 1) {
    std::string title = d.chosen[0].substr(offset);
    // Unlike the path, a title that is too long is cut to fit, with one byte kept for its
    // terminator.
    size_t n = std::min<size_t>(title.size(), o.nMaxFileTitle - 1);
    std::memcpy(o.lpstrFileTitle, title.data(), n);
    o.lpstrFileTitle[n] = '\0';
  }
  // Unless the caller forbids it, the chosen folder becomes the current one, which is also where
  // Run starts a later dialog that is given no usable folder.
  if (!(o.Flags & OFN_NOCHANGEDIR)) SetCurrentDirectoryPath(d.folder.size() == 2 ? d.folder + "\\" : d.folder);
  return TRUE;
}

BOOL Run(LPOPENFILENAMEA ofn, bool save) {
  t_error = 0;
  // The oldest layout is enough, as the fields used here all lie within it.
  if (!ofn || ofn->lStructSize < OPENFILENAME_SIZE_VERSION_400A) {
    t_error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    t_error = FNERR_INVALIDFILENAME;
    return FALSE;
  }
  FileDlg d;
  d.ofn = ofn;
  d.save = save;
  ReadFilters(d);
  // The caller's index starts at 1; 0 or one past the list leaves the first filter chosen.
  if (ofn->nFilterIndex > 0 && ofn->nFilterIndex <= d.filters.size()) d.filter = int(ofn->nFilterIndex - 1);
  // A proposed name with a folder opens there; else the initial folder, else the current one.
  std::string proposed = Bounded(ofn->lpstrFile, ofn->nMaxFile);
  size_t slash = proposed.rfind('\\');
  std::optional<std::string> start;
  // A backslash at position 2 belongs to the root, so for "C:\a.cer" three characters are kept;
  // for "C:\Data\a.cer" the cut falls before the backslash.
  if (slash != std::string::npos) start = ExistingFolder(proposed.substr(0, slash == 2 ? 3 : slash));
  if (!start) start = ExistingFolder(Bounded(ofn->lpstrInitialDir, MAX_PATH));
  if (!start) start = ExistingFolder(CurrentDirectory());
  if (!start) start = ExistingFolder(SystemDrive() + "\\");
  if (!start) {
    t_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  d.folder = *start;
  d.proposed = slash == std::string::npos ? proposed : proposed.substr(slash + 1);
  INT_PTR r = ui::DialogBoxTemplate(0, kTemplate, ofn->hwndOwner, Proc, reinterpret_cast<LPARAM>(&d));
  if (r != 1) return FALSE;  // cancelled (or never answered): no extended error
  return Deliver(d);
}

}  // namespace
}  // namespace plat::shell

API BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) {
  return plat::Guarded<BOOL>(FALSE, [&] { return plat::shell::Run(ofn, false); });
}

API BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) {
  return plat::Guarded<BOOL>(FALSE, [&] { return plat::shell::Run(ofn, true); });
}

// Reading does not clear the code; it stays until the next dialog on this thread starts or the
// setter below replaces it.
API DWORD CommDlgExtendedError(void) { return plat::shell::t_error; }

API void PlatSetCommDlgExtendedError(DWORD code) { plat::shell::t_error = code; }
