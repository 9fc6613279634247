/*
 * Locates and starts the helper programs, and keeps a started session manager traceable through a
 * small file with its process id. WriteTVN stores the id as decimal text from the
 * PROCESS_INFORMATION that StartHidden filled, and KillTVN reads it back later, perhaps in another
 * process. The file is the only state the two share, so a stop must come before the next start's
 * id is written over the old one.
 */
#include "tvn_link/tvn_process.h"

#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstdlib>
#include <string>

namespace qvcs::tvn {

std::string HelperProgramPath(const char* program) {
  char dir[MAX_PATH] = {};
  GetProgramFilesDir(dir);
  return zrqv::ProductDir(dir) + program;
}

bool ProgramExists(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TvnIdPath() {
  char dir[MAX_PATH] = {};
  GetNimbraTempPath(dir, sizeof dir);
  std::string path = dir;
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + "tvnid.dat";
}

void KillTVN() {
  const std::string path = TvnIdPath();
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return;
  char text[101] = {};
  DWORD got = 0;
  ReadFile(f, text, 100, &got, nullptr);
  CloseHandle(f);
  // At most 100 of the 101 zeroed bytes are filled, so the text stays terminated. An empty file or
  // one without a number gives 0, and no process is opened.
  const DWORD pid = static_cast<DWORD>(strtoul(text, nullptr, 10));
  if (pid != 0) {
    if (HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, pid)) {
      char name[MAX_PATH] = {};
      // Only a session manager is ended: the id may since have passed to another program.
      if (GetModuleBaseNameA(p, 0, name, sizeof name) && plat::CompareNoCase(name, "Torvane.exe") == 0) TerminateProcess(p, 0);
      CloseHandle(p);
    }
  }
  // The file goes even when no process was ended, so a stale id is not tried again.
  DeleteFileA(path.c_str());
}

void WriteTVN(const PROCESS_INFORMATION& pi) {
  const std::string path = TvnIdPath();
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(pi.dwProcessId);
  DWORD put = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  CloseHandle(f);
}

bool StartHidden(const std::string& program, PROCESS_INFORMATION& pi) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  char empty[1] = {};
  // On success the caller owns both handles in pi and must close them.
  pi = PROCESS_INFORMATION{};
  return CreateProcessA(program.c_str(), empty, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
}

}  // namespace qvcs::tvn
