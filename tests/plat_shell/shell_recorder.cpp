// Stands for the host opener and for machine-root programs in the shell
// tests: writes its working folder and arguments (NUL-separated) to the file
// NIMBRA_FAKE_SHELL_RECORD names, whole or not at all.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("NIMBRA_FAKE_SHELL_RECORD");
  if (!record) return 2;
  char cwd[4096];
  std::string out = getcwd(cwd, sizeof cwd) ? cwd : "";
  out.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    out += argv[i];
    out.push_back('\0');
  }
  std::string tmp = std::string(record) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 3;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), record) == 0 ? 0 : 4;
}
