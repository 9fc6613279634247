/*
 * Runs two modal dialogs: one asks whether to open or save a file, the other picks several files
 * and a folder to save them in. Each entry function takes a busy mark, fills a shared call record
 * and passes it with its dialog procedure to RunDialog. The procedure fills the controls from the
 * record at WM_INITDIALOG and stores the user's choice in it before EndDialog. The entry function
 * then copies results to the caller if the dialog ended with 1; it returns 0 otherwise, and -1
 * when the busy mark could not be taken.
 */
#include "choices.h"

#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_state.h"
#include "resources.h"

namespace qmrui {
namespace {

struct OpenSaveCall : DialogCall {
  std::string name;
  int32_t choice = 0;
};

INT_PTR CALLBACK OpenSaveProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    // The record is used without a null check below, so a failed start has to leave first.
    if (!DialogStarted(dlg, lp)) return TRUE;
    SetDlgItemTextA(dlg, kFileNameText, CallOf<OpenSaveCall>(dlg)->name.c_str());
    CheckRadioButton(dlg, kOpenRadio, kSaveRadio, kOpenRadio);
    return TRUE;
  }
  if (HandleCommonMessage(dlg, msg)) return TRUE;
  auto* call = CallOf<OpenSaveCall>(dlg);
  // Windows sends a dialog some messages before WM_INITDIALOG, when no record is attached yet, so
  // the pointer is tested before use.
  if (!call || msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    case IDOK:
      // 1 stands for open and 0 for save. Cancel does not touch the record.
      call->choice = IsDlgButtonChecked(dlg, kOpenRadio) == BST_CHECKED ? 1 : 0;
      EndDialog(dlg, 1);
      return TRUE;
    case IDCANCEL:
      EndDialog(dlg, 0);
      return TRUE;
  }
  return FALSE;
}

struct MultiSaveCall : DialogCall {
  std::vector<std::string> names;
  std::string folder;  // the folder shown; the browser replaces it
  std::string chosen;  // the selected names joined
};

std::string CurrentFolder() {
  char buf[kNameMax + 1] = {};
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  // A current folder longer than the caller's buffer is not offered.
  return (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string();
}

int CALLBACK BrowseCallback(HWND browser, UINT msg, LPARAM lp, LPARAM data) {
  if (msg == BFFM_INITIALIZED) {
    // The data argument is the lParam set in Browse, a pointer to the start folder's text; TRUE
    // says that it is a path and not an item list.
    SendMessageA(browser, BFFM_SETSELECTIONA, TRUE, data);
  } else if (msg == BFFM_SELCHANGED) {
    char path[MAX_PATH] = {};
    // An item without a file system path leaves the status line as it was.
    if (SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(lp), path))
      SendMessageA(browser, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>(path));
  }
  return 0;
}

void Browse(HWND dlg, MultiSaveCall& call) {
  std::string title = LoadUiString(kTextSearchFolder);
  // The browser keeps a raw pointer to this text, so it must live until SHBrowseForFolderA
  // returns.
  std::string start = CurrentFolder();
  char display[MAX_PATH] = {};
  BROWSEINFOA bi{};
  bi.hwndOwner = dlg;
  bi.pszDisplayName = display;
  bi.lpszTitle = title.c_str();
  // BIF_STATUSTEXT provides the status line that BrowseCallback writes the selected path to.
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
  bi.lpfn = BrowseCallback;
  bi.lParam = reinterpret_cast<LPARAM>(start.c_str());
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  if (!pidl) return;
  char path[MAX_PATH] = {};
  // When the item has no path, the folder stays as it was, but the item list below still has to be
  // freed.
  if (SHGetPathFromIDListA(pidl, path)) {
    call.folder = path;
    SetDlgItemTextA(dlg, kFolderEdit, path);
  }
  LPMALLOC malloc = nullptr;
  if (SUCCEEDED(SHGetMalloc(&malloc)) && malloc) {
    // The shell allocated the item list, so its own allocator must free it; Release then gives
    // back the reference SHGetMalloc handed out.
    malloc->Free(pidl);
    malloc->Release();
  }
}

void Save(HWND dlg, MultiSaveCall& call) {
  HWND list = GetDlgItem(dlg, kFileList);
  int selected = int(SendMessageA(list, LB_GETSELCOUNT, 0, 0));
  // The message returns a negative value on error, so this test covers that as well as an empty
  // selection. The dialog stays open for another try.
  if (selected <= 0) {
    MessageBoxA(dlg, LoadUiString(kTextSelectFiles).c_str(), BoxCaption().c_str(), MB_OK | MB_SYSTEMMODAL);
    return;
  }
  std::vector<int> rows(static_cast<size_t>(selected));
  int got = int(SendMessageA(list, LB_GETSELITEMS, WPARAM(selected), reinterpret_cast<LPARAM>(rows.data())));
  // Keeps only the rows the list really filled in; leftover zeros would otherwise be read as row
  // 0, and an error gives no rows.
  rows.resize(size_t(got > 0 ? got : 0));
  std::string joined;
  for (int row : rows) {
    int len = int(SendMessageA(list, LB_GETTEXTLEN, WPARAM(row), 0));
    // A negative length is an error. The size limit matches the one ChooseMultiSave applies when
    // it fills the list.
    if (len < 0 || size_t(len) > kNameMax) continue;
    std::string name(size_t(len) + 1, '\0');
    SendMessageA(list, LB_GETTEXT, WPARAM(row), reinterpret_cast<LPARAM>(name.data()));
    // The reported length leaves out the zero and may be larger than the text, so the buffer has
    // one byte more and is then cut at the real end.
    name.resize(std::strlen(name.c_str()));
    // The separator goes between names, never at the ends: a.txt and b.txt become "a.txt;b.txt",
    // the form ChooseMultiSave takes as input.
    if (!joined.empty()) joined += ';';
    joined += name;
  }
  call.chosen = std::move(joined);
  EndDialog(dlg, 1);
}

INT_PTR CALLBACK MultiSaveProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    if (!DialogStarted(dlg, lp)) return TRUE;
    auto* call = CallOf<MultiSaveCall>(dlg);
    SetDlgItemTextA(dlg, kFolderEdit, call->folder.c_str());
    for (const auto& name : call->names)
      SendDlgItemMessageA(dlg, kFileList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // Index -1 addresses all rows, so the dialog opens with everything selected and pressing OK at
    // once takes every file.
    SendDlgItemMessageA(dlg, kFileList, LB_SETSEL, TRUE, LPARAM(-1));
    return TRUE;
  }
  if (HandleCommonMessage(dlg, msg)) return TRUE;
  auto* call = CallOf<MultiSaveCall>(dlg);
  if (!call || msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    case kSelectAll:
      SendDlgItemMessageA(dlg, kFileList, LB_SETSEL, TRUE, LPARAM(-1));
      return TRUE;
    case kBrowse:
      Browse(dlg, *call);
      return TRUE;
    case IDOK:
      Save(dlg, *call);
      return TRUE;
    case IDCANCEL:
      EndDialog(dlg, 0);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int ChooseOpenSave(const char* name, int32_t* choice) {
  BusyMark probe(Busy::OpenSave);
  if (!probe.taken()) return -1;
  ClearDialogs();
  BusyMark mark(Busy::OpenSave);
  if (!mark.taken()) return -1;
  auto call = std::make_shared<OpenSaveCall>();
  // The name is only shown: a longer one is cut at a character boundary.
  char shown[kNameMax + 1] = {};
  plat::FillField(shown, name ? std::string_view(name) : std::string_view(), plat::Overflow::Cut);
  call->name = shown;
  call->choice = choice ? *choice : 0;
  // Cancel, or another result than 1, leaves the caller's choice unchanged.
  if (RunDialog(call, kOpenSaveDialog, 0, OpenSaveProc, true) != 1) return 0;
  if (choice) *choice = call->choice;
  return 1;
}

int ChooseMultiSave(const char* names, char* out_list, char* out_folder) {
  BusyMark probe(Busy::MultiSave);
  if (!probe.taken()) return -1;
  ClearDialogs();
  BusyMark mark(Busy::MultiSave);
  if (!mark.taken()) return -1;
  auto call = std::make_shared<MultiSaveCall>();
  call->folder = CurrentFolder();
  std::string_view rest = names ? std::string_view(names) : std::string_view();
  while (!rest.empty()) {
    size_t cut = rest.find(';');
    std::string_view name = rest.substr(0, cut);
    if (!name.empty() && name.size() <= kNameMax) call->names.emplace_back(name);
    // Without a further ";" the rest becomes empty and ends the loop. "a;;b" gives a and b: the
    // empty piece is skipped, as is a name longer than kNameMax.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (RunDialog(call, kMultiSaveDialog, 0, MultiSaveProc, true) != 1) return 0;
  // The chosen names are a subset of the input, so they fit a buffer as long as it.
  if (out_list) std::memcpy(out_list, call->chosen.c_str(), call->chosen.size() + 1);
  // The caller's folder buffer must hold kNameMax + 1 bytes, since no size is passed in; a longer
  // path is cut to fit.
  if (out_folder) plat::FillField(std::span<char>(out_folder, kNameMax + 1), call->folder, plat::Overflow::Cut);
  return 1;
}

}  // namespace qmrui
