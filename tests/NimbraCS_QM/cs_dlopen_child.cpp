// A browser process that loads the library by hand, makes one call and ends
// without unloading it, as a browser does at its exit. With a second
// argument, a library of that Windows path is loaded first (through the
// platform's loader, as another plug-in of the browser would load it).
#include <dlfcn.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* cs = dlopen(argv[1], RTLD_NOW);
  if (!cs) return 3;
  if (argc > 2) {
    using LoadFn = unsigned (*)(const char*, unsigned, unsigned);  // HMODULE (const char*, HANDLE, DWORD)
    auto load = reinterpret_cast<LoadFn>(dlsym(cs, "LoadLibraryExA"));
    if (!load || !load(argv[2], 0, 0)) return 6;
  }
  using EncodeHex = void (*)(char*, const unsigned char*, int);
  auto encode = reinterpret_cast<EncodeHex>(dlsym(cs, "ZRSSL_Encode_Hex"));
  if (!encode) return 4;
  const unsigned char bytes[] = {0x01, 0xab};
  char hex[8] = {};
  encode(hex, bytes, 2);
  return std::strcmp(hex, "01AB") == 0 ? 0 : 5;
}
