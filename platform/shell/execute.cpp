// ShellExecuteA: the "open" verb over the machine root, and "print" for
// documents (their association's print command). Programs get their
// parameters as one argument; documents go to the program their type is
// associated with; only http and https addresses leave the machine, and the
// browser's name only ever opens one of them in the machine's browser.
#include <cstring>

#include <plat/guard.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "launch.h"
#include "shell_internal.h"

#define API extern "C" __attribute__((visibility("default")))

namespace plat::shell {
namespace {

constexpr int kStarted = 42;  // any value above 32 means success

bool IsBrowserName(std::string_view file) {
  size_t slash = file.find_last_of("\\/");
  std::string name = AsciiLower(std::string(slash == std::string_view::npos ? file : file.substr(slash + 1)));
  return name == "iexplore.exe" || name == "iexplore";
}

int Execute(LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory) {
  if (!file || !*file) return SE_ERR_FNF;
  const std::string v = verb && *verb ? AsciiLower(verb) : "open";
  if (v != "open" && v != "print") return SE_ERR_NOASSOC;
  std::string target(file, strnlen(file, 4096));
  std::string params = parameters ? std::string(parameters, strnlen(parameters, 4096)) : std::string();
  std::string folder = directory ? std::string(directory, strnlen(directory, MAX_PATH)) : std::string();
  if (v == "print") {
    // Printing is a document's: its association's print command, never a program or an address.
    std::string document = target;
    if (auto p = Resolve(folder.empty() ? CurrentDirectory() : folder, target)) document = *p;
    if (!ExistingFile(document)) return SE_ERR_FNF;
    auto cmd = Association(document, "print");
    if (!cmd) return SE_ERR_NOASSOC;
    auto program = FindProgram(cmd->program, {});
    if (!program) return SE_ERR_FNF;
    return StartProgram(*program, cmd->args, folder);
  }

  if (HasScheme(target)) {
    if (!WebAddress(target)) return SE_ERR_ACCESSDENIED;
    return OpenWebAddress(target);
  }
  // The browser named with an address: only a web address, and only the
  // machine's default browser, whatever program of that name lies about.
  if (IsBrowserName(target)) return WebAddress(params) ? OpenWebAddress(params) : SE_ERR_ACCESSDENIED;
  if (auto program = FindProgram(target, folder)) {
    std::vector<std::string> args;
    if (!params.empty()) args.push_back(params);
    return StartProgram(*program, args, folder);
  }

  std::string document = target;
  if (auto p = Resolve(folder.empty() ? CurrentDirectory() : folder, target)) document = *p;
  if (ExistingFolder(document)) return SE_ERR_NOASSOC;
  if (!ExistingFile(document)) return SE_ERR_FNF;
  auto cmd = Association(document);
  if (!cmd) return SE_ERR_NOASSOC;
  auto program = FindProgram(cmd->program, {});
  if (!program) return SE_ERR_FNF;
  return StartProgram(*program, cmd->args, folder);
}

}  // namespace
}  // namespace plat::shell

API HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT) {
  return plat::Guarded<HINSTANCE>(HINSTANCE(SE_ERR_FNF), [&] {
    int rc = plat::shell::Execute(verb, file, parameters, directory);
    return HINSTANCE(rc == 0 ? plat::shell::kStarted : rc);
  });
}
