// Program starts for the shell. A machine-root program is its host file,
// started with an argument vector and the machine root pinned; nothing here
// ever builds a command line for a shell.
#include "launch.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <plat/child_env.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "shell_internal.h"

namespace fs = std::filesystem;

namespace plat::shell {
namespace {

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A dot ahead of the last separator belongs to a folder, so "C:\a.b\c" has no extension. The
// result is lower case and keeps its dot.
std::string Extension(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return AsciiLower(std::string(path.substr(dot)));
}

bool HostProgram(const std::string& winpath) {
  auto host = HostPath(winpath);
  std::error_code ec;
  // The error code form makes a failed lookup count as false instead of throwing. The execute
  // permission is checked too, so a plain data file is no program.
  return host && fs::is_regular_file(*host, ec) && access(host->c_str(), X_OK) == 0;
}

// The default value of a registry key, at most 1,023 bytes, environment
// references expanded.
std::optional<std::string> DefaultValue(HKEY root, const std::string& sub) {
  HKEY key = 0;
  if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char buf[1024] = {};
  DWORD type = 0, size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Cuts at the first NUL, whether or not the stored size counted one.
  std::string v(buf, strnlen(buf, size));
  if (type == REG_EXPAND_SZ || v.find('%') != std::string::npos) {
    char out[1024] = {};
    DWORD n = ExpandEnvironmentStringsA(v.c_str(), out, sizeof out);
    // The returned count includes the terminator. A count above the buffer size means the text did
    // not fit, and the unexpanded value is kept.
    if (n > 0 && n <= sizeof out) v = out;
  }
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> ClassValue(const std::string& sub) { return DefaultValue(HKEY_CLASSES_ROOT, sub); }

// The full path the machine's App Paths key names for a program ("x.exe"),
// quotes removed.
std::optional<std::string> RegisteredAppPath(const std::string& program) {
  auto v = DefaultValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + program);
  if (v && v->size() >= 2 && v->front() == '"' && v->back() == '"') v = v->substr(1, v->size() - 2);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Splits an "open" command: quoted or blank-separated pieces.
std::vector<std::string> Pieces(std::string_view cmd) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    std::string piece;
    if (cmd[i] == '"') {
      size_t end = cmd.find('"', i + 1);
      // A quote that is never closed takes the rest of the command.
      piece = std::string(cmd.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      i = end == std::string_view::npos ? cmd.size() : end + 1;
    } else {
      size_t end = cmd.find_first_of(" \t", i);
      piece = std::string(cmd.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? cmd.size() : end;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// Only the first piece is wanted here, since AssociatedPrograms lists programs and not their
// arguments.
std::optional<std::string> ProgramOfClass(const std::string& cls) {
  auto cmd = ClassValue(cls + "\\shell\\open\\command");
  if (!cmd) return std::nullopt;
  auto pieces = Pieces(*cmd);
  if (pieces.empty()) return std::nullopt;
  return pieces.front();
}

// The process is nobody's to wait for: a thread reaps it so no zombie stays.
void Reap(pid_t pid) {
  std::thread([pid] {
    // Only an interrupted wait is repeated; any other error ends the thread.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Gives 0 once the process is started, else an SE_ERR_ code. It does not wait for the program to
// finish.
int Spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd, bool search) {
  // The program runs at this process's integrity, in this machine root.
  ChildEnvironment env(ProcessIntegrity());
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of all, so that vector must not change or go away until
  // the spawn call is done.
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The directory change happens in the child. Changing it in this process would affect all its
  // threads.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // With search set, a name without a slash is looked up on the search path; StartProgram passes
  // false because it already has a host path.
  int rc = search ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), env.envp())
                  : posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  // The spawn functions return the error instead of setting errno. Everything but a missing file
  // is reported as access denied.
  if (rc != 0) return rc == ENOENT ? SE_ERR_FNF : SE_ERR_ACCESSDENIED;
  Reap(pid);
  return 0;
}

}  // namespace

bool HasScheme(std::string_view text) {
  size_t colon = text.find(':');
  // A colon at index 1 is a drive letter, so "C:\x" has no scheme. The test also covers a leading
  // colon and empty text.
  if (colon == std::string_view::npos || colon < 2 || !Alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!Alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool WebAddress(std::string_view text) {
  std::string lower = AsciiLower(std::string(text.substr(0, 8)));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  // Blanks and control bytes rule an address out; bytes above 0x7F pass.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Gives the full machine path of an .exe that can be started, or nothing. Names with a separator
// or colon are treated as paths, and bare names go through App Paths only.
std::optional<std::string> FindProgram(std::string_view name, std::string_view folder) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  // "notepad" becomes "notepad.exe", while "a.txt" keeps its extension and is refused by the next
  // test.
  if (Extension(n).empty()) n += ".exe";
  if (Extension(n) != ".exe") return std::nullopt;
  bool bare = n.find_first_of("\\/:") == std::string::npos;
  if (!bare) {
    // The folder is put in front only when the name has no colon: "sub\x.exe" in "C:\a" becomes
    // "C:\a\sub\x.exe".
    auto p = ParseWinPath(n.find(':') == std::string::npos && !folder.empty() ? std::string(folder) + "\\" + n : n);
    if (p && p->drive && HostProgram(p->str())) return p->str();
    return std::nullopt;
  }
  // A bare name is the program the machine registered under it, never a file
  // of that name that happens to lie in a folder or on the search path.
  auto registered = RegisteredAppPath(n);
  if (!registered) return std::nullopt;
  auto p = ParseWinPath(*registered);
  if (p && p->drive && HostProgram(p->str())) return p->str();
  return std::nullopt;
}

// Goes from the extension to its class, then to the class's command for the verb, and lets
// CommandOf put the document in. A missing step gives nothing.
std::optional<Command> Association(std::string_view document, std::string_view verb) {
  std::string ext = Extension(document);
  if (ext.empty()) return std::nullopt;
  auto cls = ClassValue(ext);
  if (!cls) return std::nullopt;
  auto cmd = ClassValue(*cls + "\\shell\\" + std::string(verb) + "\\command");
  if (!cmd) return std::nullopt;
  return CommandOf(*cmd, document);
}

// With the pieces x.exe, /p and %1, the document "C:\a b.txt" gives program x.exe and two
// arguments, "/p" and the path. The path stays one argument despite its blank, because it is
// inserted after the splitting.
std::optional<Command> CommandOf(std::string_view open_command, std::string_view document) {
  auto pieces = Pieces(open_command);
  if (pieces.empty()) return std::nullopt;
  Command c;
  c.program = pieces.front();
  bool placed = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i] == "%1" || AsciiLower(pieces[i]) == "%l") {
      c.args.emplace_back(document);
      placed = true;
    } else if (pieces[i].find('%') == std::string::npos) {
      c.args.push_back(pieces[i]);
    }
  }
  // A command with no place for the document gets it as the last argument.
  if (!placed) c.args.emplace_back(document);
  return c;
}

// Walks the classes in registry order and keeps programs that FindProgram accepts, so an entry
// whose program is gone does not appear.
std::vector<std::string> AssociatedPrograms() {
  std::vector<std::string> out;
  HKEY root = HKEY_CLASSES_ROOT;
  for (DWORD i = 0; i < 4096; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Extension keys only point to classes; the open commands read here sit under the class keys.
    if (name[0] == '.') continue;
    auto prog = ProgramOfClass(std::string(name, size));
    if (!prog) continue;
    auto found = FindProgram(*prog, {});
    if (!found) continue;
    bool seen = false;
    // Several classes often share one program, and its path may differ in case, so each is listed
    // once by a comparison without case.
    for (const auto& o : out) seen = seen || CompareNoCase(o, *found) == 0;
    if (!seen) out.push_back(*found);
  }
  return out;
}

// Checks the program before the folder, so when both are bad the caller gets SE_ERR_FNF. With an
// empty folder the child inherits this process's directory.
int StartProgram(const std::string& program, const std::vector<std::string>& args, std::string_view folder) {
  auto host = HostPath(program);
  if (!host || !HostProgram(program)) return SE_ERR_FNF;
  fs::path cwd;
  if (!folder.empty()) {
    auto dir = ExistingFolder(folder);
    if (!dir) return SE_ERR_PNF;
    cwd = *HostPath(*dir);
  }
  return Spawn(host->string(), args, cwd, false);
}

int OpenWebAddress(const std::string& address) {
  // Checked here as well, so no caller can pass another kind of address to the opener.
  if (!WebAddress(address)) return SE_ERR_ACCESSDENIED;
  std::string opener = Machine().shell_opener;
  if (opener.empty()) return SE_ERR_NOASSOC;
  // An opener with a slash is used as a path; a plain name such as "xdg-open" is searched for. The
  // address goes along as one argument.
  return Spawn(opener, {address}, {}, opener.find('/') == std::string::npos);
}

}  // namespace plat::shell
