// A browser process that loads the library by hand, makes one call and ends
// without unloading it, as a browser does at its exit.
#include <dlfcn.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* cs = dlopen(argv[1], RTLD_NOW);
  if (!cs) return 3;
  using EncodeHex = void (*)(char*, const unsigned char*, int);
  auto encode = reinterpret_cast<EncodeHex>(dlsym(cs, "ZRSSL_Encode_Hex"));
  if (!encode) return 4;
  const unsigned char bytes[] = {0x01, 0xab};
  char hex[8] = {};
  encode(hex, bytes, 2);
  return std::strcmp(hex, "01AB") == 0 ? 0 : 5;
}
