/*
 * Installs the viewer package from the current folder into the program folder, or removes it,
 * showing progress and messages on the way. Run checks the package and then calls Install, or goes
 * straight to UnInstall. Install makes its changes through helpers that record them in journal_:
 * files before they are written or removed, folders once they are made. When a step then stops the
 * install, Rollback undoes the journal from its newest entry; success ends in DropKept, which
 * clears it. The target folders are worked out once, in the constructor, and shared by the
 * methods.
 */
#include "setup.h"

#include <plat/answerable.h>
#include <plat/com.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "neighbours.h"
#include "tables.h"

namespace qmrsetup {
namespace {

constexpr const char* kCaption = "TarvokVelmora";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvokVelmora";
constexpr const char* kUninstallParent = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The order matters: RegisterUninstallInformation fills the first five by index and DisplayVersion
// separately. Saving and restoring walk this list too, so a value missing here would not be rolled
// back.
constexpr const char* kUninstallValues[] = {"DisplayName",  "Publisher",     "URLInfoAbout",
                                            "InstallDate",  "UninstallString", "DisplayVersion"};
// Deployment values the system leaves to us.
constexpr const char* kPublisher = "Brenmoor";
constexpr const char* kUrlInfoAbout = "https://www.brenmoor.example/";
using neighbours::kControls;
// The plug-in's browser key: its own unregistration leaves it to the uninstall.
constexpr const char* kPluginKey = "SOFTWARE\\MozillaPlugins\\@brenmoor.co.kr/npQMRplugin";

bool Exists(const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool IsDir(const std::string& p) {
  DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool MakeDir(const std::string& p) { return IsDir(p) || CreateDirectoryA(p.c_str(), nullptr); }
// CopyFileA and DeleteFileA fail on a read-only target, so the bit is cleared first. The other
// attributes stay; a missing path or a link is left alone.
void MakeWritable(const std::string& p) {
  DWORD a = GetFileAttributesA(p.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    SetFileAttributesA(p.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
}
// A file that is not there counts as deleted.
bool Delete(const std::string& p) {
  if (DeleteFileA(p.c_str())) return true;
  DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

INT_PTR CALLBACK ProgressProc(HWND dlg, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowTextA(dlg, "Install TarvokVelmora");
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETSTEP, 10, 0);
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETPOS, 0, 0);
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint run even when the picture cannot be loaded; without them the area
      // stays invalid and WM_PAINT keeps coming.
      HDC dc = BeginPaint(dlg, &ps);
      // The picture is read from the setup's folder on every paint.
      char here[MAX_PATH] = {};
      GetCurrentDirectoryA(sizeof here, here);
      const std::string file = std::string(here) + "\\topimg.bmp";
      auto bmp = static_cast<HBITMAP>(LoadImageA(0, file.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
      if (bmp) {
        BITMAP info{};
        GetObjectA(bmp, sizeof info, &info);
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(dc, 5, 5, info.bmWidth, info.bmHeight, mem, 0, 0, SRCCOPY);
        // A bitmap cannot be deleted while a device context holds it, so the old object goes back
        // first.
        SelectObject(mem, old);
        DeleteDC(mem);
        DeleteObject(bmp);
      }
      EndPaint(dlg, &ps);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Options are found as text in the joined line, in whatever order. main joins arguments with one
// blank, so "-i", "c", "-s" arrive as "-i c -s" and give full and silent.
Options ReadOptions(std::string_view line) {
  Options o;
  o.silent = line.find("-s") != std::string_view::npos;
  o.uninstall = line.find("-ui") != std::string_view::npos;
  o.full = line.find("-i c") != std::string_view::npos;
  return o;
}

// Turns a table name into the name on disk: "QMRCtrl.dll" becomes "libQMRCtrl.so", while "QMJ.cfg"
// stays unchanged. The ending is compared without case, and a bare ".dll" is kept.
std::string ModuleFile(std::string_view row) {
  if (row.size() > 4 && plat::CompareNoCase(row.substr(row.size() - 4), ".dll") == 0)
    return "lib" + std::string(row.substr(0, row.size() - 4)) + ".so";
  return std::string(row);
}

std::string EnsureProgramFilesDir() {
  // The environment's folder only when it exists; else the system drive's,
  // made when missing.
  const std::string env = zrqv::ProgramFilesFromEnvironment(1024);
  if (!env.empty() && IsDir(env)) return env;
  const std::string drive = zrqv::SystemFolderDrive(1024);
  if (drive.empty()) return {};
  const std::string p = drive + "\\Program Files";
  return MakeDir(p) ? p : std::string();
}

// EnsureProgramFilesDir may create a folder, so constructing a Setup can already touch the disk.
// When it finds none, pf_ is empty and Install stops with message 2.
Setup::Setup(Options options) : options_(options), korean_(PRIMARYLANGID(GetSystemDefaultLangID()) == LANG_KOREAN) {
  pf_ = EnsureProgramFilesDir();
  maker_ = zrqv::MakerDir(pf_);
  d_ = maker_ + "\\TarvokVelmora";
  q_ = maker_ + "\\QMJ";
}

Setup::~Setup() { CloseProgressDialog(); }

// The package is sought in the current directory, not beside the executable. A drive root loses
// its backslash, "C:\" becoming "C:", so that callers can append "\name".
std::string Setup::Here() const {
  char here[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof here, here);
  std::string h = here;
  if (!h.empty() && h.back() == '\\') h.pop_back();
  return h;
}

void Setup::CreateProgressDialog() {
  if (dialog_) return;
  dialog_ = plat::ui::CreateDialogTemplate(GetModuleHandleA(nullptr), ProgressTemplate(), 0, ProgressProc, 0);
  if (dialog_) UpdateWindow(dialog_);
}

void Setup::CloseProgressDialog() {
  if (dialog_) DestroyWindow(dialog_);
  dialog_ = 0;
}

// Does nothing without a dialog, as in a silent install. The text changes only when a row matches
// step and has an id for this direction, but the bar advances on each call.
void Setup::SetupProgress(HWND dlg, int uninstall, int step) {
  if (!dlg) return;
  for (const ProgressRow& r : kProgress) {
    if (r.step != step) continue;
    const UINT id = uninstall ? r.uninstall : r.install;
    if (id) {
      step_text_ = plat::Utf8ToAnsi(Text(id, korean_));
      SetDlgItemTextA(dlg, kStepText, step_text_.c_str());
    }
  }
  SendDlgItemMessageA(dlg, kProgressBar, PBM_STEPIT, 0, 0);
  UpdateWindow(dlg);
}

// For code 20 the result is 1 to try again and 0 to give up; for other codes it is the box's own
// result. A code without text shows nothing and returns 0. The file name is added for codes 20 and
// 22 only.
int Setup::SetupMessage(int code, const char* file) {
  UINT id = 0;
  for (const MessageRow& r : kMessages)
    if (r.code == code) id = r.text;
  const char* utf8 = id ? Text(id, korean_) : nullptr;
  if (!utf8) return 0;
  std::string text = plat::Utf8ToAnsi(utf8);
  if ((code == 20 || code == 22) && file) text += std::string("\n\n[") + file + "]";
  // A box nobody can see (no screen, nothing answering for a person) would
  // only stand until the window layer's headless limit: say it on standard
  // error at once and take the box's first answer (a retry is cancelled).
  if (!PlatDialogsAnswerable()) {
    std::fprintf(stderr, "QMRSetup: %s%s%s%s\n", utf8, file && (code == 20 || code == 22) ? " [" : "",
                 file && (code == 20 || code == 22) ? file : "", file && (code == 20 || code == 22) ? "]" : "");
    // For code 20 the 0 ends CopyWithRetry's loop, which could otherwise go on with nobody there
    // to stop it.
    return code == 20 ? 0 : IDOK;
  }
  const UINT type = (code == 20 ? MB_OKCANCEL : MB_OK) | MB_SYSTEMMODAL;
  const int r = MessageBoxA(0, text.c_str(), kCaption, type);
  if (code == 20) return r == IDCANCEL ? 0 : 1;
  return r;
}

// Copies the content of source into target, which must already exist. The result is false only
// when a source folder, at whatever depth, could not be listed; a file that cannot be copied does
// not change it.
bool Setup::CopyTree(const std::string& source, const std::string& target) {
  const std::string pattern = source + "\\*.*";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  // Even an empty folder lists "." and "..": a failure means no folder.
  if (h == INVALID_HANDLE_VALUE) return false;
  bool whole = true;
  do {
    const std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    // The copy runs at high integrity: a link is passed over, never followed.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::string from = source + "\\" + name, to = target + "\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The recursive call stands before whole, so a failure earlier on does not stop later
      // folders from being copied.
      if (MakeDirNoted(to)) whole = CopyTree(from, to) && whole;
    } else {
      // The note must come before the write, while it can still tell a new path from an existing
      // file.
      NoteWrite(to);
      MakeWritable(to);
      CopyFileA(from.c_str(), to.c_str(), FALSE);  // a failed copy is passed over
    }
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return whole;
}

// dir must end in a backslash, since names are appended directly. The lowest bit of flags asks for
// subfolders too. dir itself stays for the caller to remove, and failures are not reported.
void Setup::DeleteTree(const std::string& dir, int flags) {
  const std::string pattern = dir + "*.*";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = dir + name;
    // Tested before the directory bit, because a link to a folder carries both and would otherwise
    // be emptied at its target.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link is removed as an entry; what it points at stays.
      if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
    } else if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (flags & 1)) {
      DeleteTree(path + "\\", flags);
      RemoveDirectoryA(path.c_str());
    } else if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      MakeWritable(path);
      DeleteFileA(path.c_str());
    }
  } while (FindNextFileA(h, &fd));
  FindClose(h);
}

bool Setup::OlderEditionPresent(int edition) {
  if (edition == 1) return Exists(maker_ + "\\TarvokVelmora I\\" + ModuleFile("QMJViewer.dll"));
  if (edition == 2) return Exists(maker_ + "\\TarvokVelmora II\\" + ModuleFile("QMJViewer2.dll"));
  return false;
}

// Tests access to the uninstall key before files are copied. An existing key only has to open; a
// missing one is created and deleted again, so that Install does not later take it for an earlier
// install's entry.
int Setup::BeforeInstall(const std::string&) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
    RegCloseKey(k);
    return 0;
  }
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return -1;
  RegCloseKey(k);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUninstallKey);
  return 0;
}

// Returns 0 on success, -1 when the library does not load, and otherwise the control's own failure
// code.
int Setup::Register(int unregister, const std::string& library) {
  const HRESULT init = CoInitialize(nullptr);
  int result = -1;
  if (const auto hr = neighbours::RunRegistration(library, unregister != 0)) {
    // A control that cannot register is a failed install, not a success; one
    // that cannot unregister is gone with its folder all the same.
    result = unregister || SUCCEEDED(*hr) ? 0 : int(*hr);
  }
  // Each successful CoInitialize needs its CoUninitialize. S_FALSE, returned when COM was already
  // initialised on the thread, counts as success too.
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

namespace {

// The values of an existing uninstall entry that a run writes, as they are.
std::vector<UninstallValue> ReadUninstallEntry(HKEY k) {
  std::vector<UninstallValue> out;
  for (const char* name : kUninstallValues) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) continue;
    std::string bytes(size, '\0');
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) != ERROR_SUCCESS)
      continue;
    bytes.resize(size);
    out.push_back({name, type, std::move(bytes)});
  }
  return out;
}

// The earlier entry back as it was: its values rewritten, those it lacked removed.
void PutBackUninstallEntry(const std::vector<UninstallValue>& earlier) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  for (const char* name : kUninstallValues) {
    auto it = std::find_if(earlier.begin(), earlier.end(), [&](const auto& v) { return v.name == name; });
    if (it == earlier.end())
      RegDeleteValueA(k, name);
    else
      RegSetValueExA(k, name, 0, it->type, reinterpret_cast<const BYTE*>(it->bytes.data()), DWORD(it->bytes.size()));
  }
  RegCloseKey(k);
}

}  // namespace

// Removing returns -1 only when the parent key does not open; a missing entry counts as removed.
// Writing creates or reuses the key and returns 126 when the key or one of the values fails.
int Setup::RegisterUninstallInformation(int remove, const std::string& dir) {
  if (remove) {
    HKEY parent = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallParent, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return -1;
    HKEY k = 0;
    if (RegOpenKeyExA(parent, "TarvokVelmora", 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
      for (const char* v : kUninstallValues) RegDeleteValueA(k, v);
      RegCloseKey(k);
      RegDeleteKeyA(parent, "TarvokVelmora");
    }
    RegCloseKey(parent);
    return 0;
  }
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return 126;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char date[16];
  snprintf(date, sizeof date, "%4d%02d%02d", now.wYear, now.wMonth, now.wDay);
  const std::string values[] = {"TarvokVelmora", kPublisher, kUrlInfoAbout, date, dir + "\\QMRSetup.exe -ui"};
  bool ok = true;
  auto set = [&](const char* name, const std::string& text) {
    // The call stands before ok, so the remaining values are still written after one fails, while
    // the failure is remembered.
    ok = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), DWORD(text.size())) ==
             ERROR_SUCCESS && ok;
  };
  for (size_t i = 0; i < std::size(values); ++i) set(kUninstallValues[i], values[i]);
  // The version only when the viewer control carries a version block.
  const std::string ctrl = dir + "\\QMRCtrl.dll";
  DWORD handle = 0;
  if (DWORD size = GetFileVersionInfoSizeA(ctrl.c_str(), &handle)) {
    std::string block(size, '\0');
    WORD* tr = nullptr;
    UINT len = 0;
    char* ver = nullptr;
    // A translation entry is two 16-bit words, hence the 4 bytes. The first entry is used: 0x0409
    // and 0x04b0 give the path \StringFileInfo\040904b0\FileVersion.
    if (GetFileVersionInfoA(ctrl.c_str(), handle, size, block.data()) &&
        VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) && len >= 4) {
      char sub[64];
      snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\FileVersion", tr[0], tr[1]);
      if (VerQueryValueA(block.data(), sub, reinterpret_cast<void**>(&ver), &len) && ver) {
        std::string v = ver;
        for (char& c : v)
          if (c == ',') c = '.';
        set("DisplayVersion", v);
      }
    }
  }
  RegCloseKey(k);
  return ok ? 0 : 126;
}

// Repeats the copy until it succeeds or message 20 is cancelled. After false the failure has
// already been reported, so Install rolls back without another message.
bool Setup::CopyWithRetry(const std::string& from, const std::string& to, bool make_writable) {
  NoteWrite(to);
  for (;;) {
    if (make_writable) MakeWritable(to);
    if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return true;
    if (SetupMessage(20, to.c_str()) == 0) return false;
  }
}

void Setup::UnInstall(int show_final) {
  CreateProgressDialog();
  char sys[MAX_PATH];
  if (GetSystemDirectoryA(sys, sizeof sys) == 0) {
    SetupMessage(1, nullptr);
    CloseProgressDialog();
    return;
  }
  SetupProgress(dialog_, 1, 1);
  SetupProgress(dialog_, 1, 2);
  // The controls have to be unregistered while their files are still there, because each one is
  // loaded to do it itself. The results are ignored and the removal goes on.
  for (const char* c : kControls) Register(1, d_ + "\\" + c);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPluginKey);
  SetupProgress(dialog_, 1, 3);
  bool incomplete = false;
  // q_ is shared with the older editions, so it goes only when neither is found.
  if (!OlderEditionPresent(1) && !OlderEditionPresent(2)) {
    DeleteTree(q_ + "\\", 1);
    if (IsDir(q_) && !RemoveDirectoryA(q_.c_str())) incomplete = true;
  }
  SetupProgress(dialog_, 1, 7);
  const std::string conf = d_ + "\\conf";
  if (IsDir(conf)) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((conf + "\\*.*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        if (!Delete(conf + "\\" + name)) incomplete = true;
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    if (!RemoveDirectoryA(conf.c_str())) incomplete = true;
  }
  SetupProgress(dialog_, 1, 7);
  for (size_t i = 0; i < kInstallCount; ++i)
    if (!Delete(d_ + "\\" + ModuleFile(kInstallTable[i]))) incomplete = true;
  for (const char* f : kOldToolkitTable) DeleteFileA((d_ + "\\" + ModuleFile(f)).c_str());
  for (const char* f : kFurtherOldFiles) DeleteFileA((d_ + "\\" + ModuleFile(f)).c_str());
  SetupProgress(dialog_, 1, 8);
  RegisterUninstallInformation(1, d_);
  SetupProgress(dialog_, 1, 10);
  CloseProgressDialog();
  if (show_final) SetupMessage(incomplete ? 54 : 55, nullptr);
}

// The first note for a path wins: a second would save this run's own file as the original. A
// missing path goes to created_files, for Rollback to delete; an existing file is copied and goes
// to kept, for Rollback to move back.
void Setup::NoteWrite(const std::string& path) {
  for (const auto& k : journal_.kept)
    if (k.first == path) return;
  for (const auto& f : journal_.created_files)
    if (f == path) return;
  if (!Exists(path) || IsDir(path)) {
    journal_.created_files.push_back(path);
    return;
  }
  const size_t cut = path.find_last_of('\\');
  char copy[MAX_PATH] = "";
  // The copy lies in the file's own folder, so it can be moved back within one volume. Passing 0
  // makes GetTempFileNameA create the file, hence the deletion when copying fails.
  if (cut == std::string::npos || !GetTempFileNameA(path.substr(0, cut).c_str(), "kep", 0, copy)) return;
  if (CopyFileA(path.c_str(), copy, FALSE)) journal_.kept.emplace_back(path, copy);
  else DeleteFileA(copy);
}

void Setup::RemoveKept(const std::string& path) {
  if (!Exists(path) || IsDir(path)) return;
  NoteWrite(path);
  DeleteFileA(path.c_str());
}

// Only a folder made by this call is noted, so Rollback leaves those that were there before. It
// makes one level, which is why Install goes from parent to child.
bool Setup::MakeDirNoted(const std::string& path) {
  if (IsDir(path)) return true;
  if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
  journal_.created_dirs.push_back(path);
  return true;
}

void Setup::DropKept() {
  for (const auto& k : journal_.kept) DeleteFileA(k.second.c_str());
  journal_ = Journal{};
}

// Undoes what this run did, newest first; an earlier install stays as it was,
// and data the product gathered (downloads, logs) is never touched.
int Setup::Rollback() {
  CloseProgressDialog();
  // Controls are unregistered first, while their files can still be loaded.
  for (auto it = journal_.registered.rbegin(); it != journal_.registered.rend(); ++it) Register(1, *it);
  // An entry this run created is removed whole; one that was there before gets its saved values
  // back. Neither is set when the run failed before reaching that step.
  if (journal_.uninstall_entry) RegisterUninstallInformation(1, d_);
  else if (journal_.earlier_entry) PutBackUninstallEntry(*journal_.earlier_entry);
  for (auto it = journal_.created_files.rbegin(); it != journal_.created_files.rend(); ++it) {
    MakeWritable(*it);
    DeleteFileA(it->c_str());
  }
  for (auto it = journal_.kept.rbegin(); it != journal_.kept.rend(); ++it) {
    MakeWritable(it->first);
    MoveFileExA(it->second.c_str(), it->first.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }
  // Folders come last, after their files are gone, and in reverse so that a child goes before its
  // parent.
  for (auto it = journal_.created_dirs.rbegin(); it != journal_.created_dirs.rend(); ++it)
    RemoveDirectoryA(it->c_str());  // only when empty
  journal_ = Journal{};
  return -1;
}

int Setup::Run() {
  if (options_.uninstall) {
    if (!options_.silent) {
      const std::string text = plat::Utf8ToAnsi(Text(100, korean_));
      if (MessageBoxA(0, text.c_str(), kCaption, MB_YESNO | MB_SYSTEMMODAL) == IDNO) return 0;
    }
    UnInstall(1);
    return 0;
  }
  const std::string here = Here();
  if (options_.full) {
    for (size_t i = 0; i < kInstallCount; ++i) {
      const std::string file = ModuleFile(kInstallTable[i]);
      if (!Exists(here + "\\" + file)) {
        SetupMessage(22, file.c_str());
        return -1;
      }
    }
  }
  if (!Exists(here + "\\QMJ.cfg")) {
    SetupMessage(22, "QMJ.cfg");
    return -1;
  }
  // The package's folders, checked before anything changes: the certificate
  // store always, the default pages with the full install.
  for (const char* folder : {"CertStorage", "default"}) {
    if (!options_.full && std::string_view(folder) == "default") continue;
    if (!IsDir(here + "\\" + folder)) {
      SetupMessage(22, folder);
      return -1;
    }
  }
  if (!options_.silent) CreateProgressDialog();
  return Install();
}

int Setup::Install() {
  const std::string here = Here();
  auto fail = [&](int code) {
    SetupMessage(code, nullptr);
    return Rollback();
  };
  SetupProgress(dialog_, 0, 1);
  char sys[MAX_PATH];
  if (GetSystemDirectoryA(sys, sizeof sys) == 0) return fail(1);
  if (pf_.empty() || !IsDir(pf_)) return fail(2);
  // This failure does not go through fail: the journal is still empty, so there is nothing to roll
  // back.
  if (BeforeInstall(d_) == -1) {
    SetupMessage(100, nullptr);
    CloseProgressDialog();
    return -1;
  }
  if (!MakeDirNoted(maker_)) return fail(3);
  if (!MakeDirNoted(d_)) return fail(4);
  SetupProgress(dialog_, 0, 2);
  // Controls that were there before this run were registered by an earlier install.
  std::vector<bool> had_control;
  // Taken before the package is copied; afterwards a control this run had put there would look
  // like an old one.
  for (const char* c : kControls) had_control.push_back(Exists(d_ + "\\" + ModuleFile(c)));
  for (const char* f : kFirstEditionFiles) RemoveKept(d_ + "\\" + ModuleFile(f));
  if (options_.full) {
    for (size_t i = 0; i < kInstallCount; ++i) {
      const std::string file = ModuleFile(kInstallTable[i]), to = d_ + "\\" + file;
      // The outside LDAP library may be newer where it is already installed.
      if (plat::CompareNoCase(kInstallTable[i], "nsldap32v50.dll") == 0 && Exists(to)) continue;
      if (!CopyWithRetry(here + "\\" + file, to, true)) return Rollback();
    }
  }
  for (const char* f : kOldToolkitTable) RemoveKept(d_ + "\\" + ModuleFile(f));
  if (!CopyWithRetry(here + "\\QMRSetup.exe", d_ + "\\QMRSetup.exe", true)) return Rollback();
  SetupProgress(dialog_, 0, 3);
  if (!MakeDirNoted(d_ + "\\conf")) return fail(5);
  if (!CopyWithRetry(here + "\\QMJ.cfg", d_ + "\\conf\\QMJ.cfg", true)) return Rollback();
  SetupProgress(dialog_, 0, 7);
  if (options_.full) {
    for (size_t i = 0; i < std::size(kControls); ++i) {
      const char* c = kControls[i];
      const int r = Register(0, d_ + "\\" + c);
      // Noted before r is checked, so a control that failed halfway is unregistered too. One that
      // was there earlier is not noted: unregistering it would break the install that Rollback
      // brings back.
      if (!had_control[i]) journal_.registered.push_back(d_ + "\\" + c);
      if (r != 0) {
        SetupMessage(10, nullptr);
        char text[32];
        snprintf(text, sizeof text, "%d", r);
        MessageBoxA(0, text, "ERROR", MB_OK);
        return Rollback();
      }
    }
  }
  SetupProgress(dialog_, 0, 8);
  {
    HKEY k = 0;
    // The journal is filled before the entry is written, so that a write failing partway is undone
    // as well: a new entry is deleted, an earlier one restored.
    const bool had_entry = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (had_entry) {
      journal_.earlier_entry = ReadUninstallEntry(k);
      RegCloseKey(k);
    }
    journal_.uninstall_entry = !had_entry;
  }
  if (RegisterUninstallInformation(0, d_) != 0) return fail(11);
  SetupProgress(dialog_, 0, 9);
  const std::string store = maker_ + "\\CertStorage";
  if (!MakeDirNoted(store)) return fail(12);
  // A package folder that went away since the start stops the install.
  auto copy_failed = [&](const char* folder) {
    SetupMessage(22, folder);
    return Rollback();
  };
  if (!CopyTree(here + "\\CertStorage", store)) return copy_failed("CertStorage");
  SetupProgress(dialog_, 0, 3);
  if (!MakeDirNoted(q_) || !MakeDirNoted(q_ + "\\Log")) return fail(12);
  if (options_.full) {
    // The English pages' folder too: English systems read their pages there.
    if (!MakeDirNoted(q_ + "\\default") || !MakeDirNoted(q_ + "\\default_E")) return fail(7);
    if (!CopyTree(here + "\\default", q_ + "\\default")) return copy_failed("default");
  }
  if (!MakeDirNoted(q_ + "\\Download") || !MakeDirNoted(q_ + "\\Download\\Default")) return fail(12);
  const std::string banner = q_ + "\\Download\\default\\banner.bmp";
  NoteWrite(banner);
  MakeWritable(banner);
  if (!CopyFileA((here + "\\banner.bmp").c_str(), banner.c_str(), FALSE)) return fail(15);
  SetupProgress(dialog_, 0, 10);
  // From here the install stands: the journal is emptied and nothing after this line rolls back.
  DropKept();
  CloseProgressDialog();
  if (!options_.silent) SetupMessage(30, nullptr);
  return 0;
}

}  // namespace qmrsetup
