// A second process for the shell tests: shows the open dialog (optionally
// with a title) and prints the chosen path, or "cancelled".
#include <plat/shell.h>

#include <cstdio>

int main(int argc, char** argv) {
  char file[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = "All\0*.*\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = argc > 1 ? argv[1] : nullptr;
  ofn.lpstrTitle = argc > 2 ? argv[2] : nullptr;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameA(&ofn)) {
    std::printf("cancelled %lu\n", (unsigned long)CommDlgExtendedError());
    return 1;
  }
  std::printf("%s\n", file);
  return 0;
}
