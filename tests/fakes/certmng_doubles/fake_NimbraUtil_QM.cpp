// Double of the utility library: the exports others bind by name.
#include <plat/base.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fake_script.h"

// Logs each call first, then mostly answers from the environment, so a test can steer the library
// and read back what it was asked. Numbers come through fake::Answer with a default per export,
// texts through fake::OutText, and loadCacheData can hand out the bytes of a host file. No
// variable here keeps state between calls, so the exports need no set order. The two structs stay
// incomplete because their pointers are accepted but not followed.
struct CANameNode;
struct KTO_PKCS11_PROVIDER;

// NIMBRA_FAKE_ZRQV_IsAcceptableCert_REFUSE: a text; certificates whose bytes
// hold it are not acceptable (0), others answer as scripted.
FAKE_EXPORT int ZRQV_IsAcceptableCert(int mode, CANameNode*, const char* issuerText, const unsigned char* der,
                                      int length) {
  fake::Log("ZRQV_IsAcceptableCert", std::to_string(mode) + " " + fake::S(issuerText) + " " + std::to_string(length));
  const char* refuse = std::getenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert_REFUSE");
  // An empty text would be found in every certificate and refuse them all, so it counts as unset.
  // The length test must precede the cast, which would turn a negative int into a huge size.
  if (refuse && *refuse && der && length > 0 &&
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)).find(refuse) !=
          std::string_view::npos)
    return 0;
  return fake::Answer("ZRQV_IsAcceptableCert", 1);
}
FAKE_EXPORT int ZRQV_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText) {
  fake::Log("ZRQV_SetErrCodeMsg", std::to_string(code) + " " + fake::S(detail));
  if (outCode) *outCode = code;
  // The caller's buffer must take 1024 bytes; code 7 with detail "x" gives "text 7 x".
  if (outText) std::snprintf(outText, 1024, "text %d %s", code, detail ? detail : "");
  return code;
}
FAKE_EXPORT int ZRQV_Get_RemovableDrive(HWND parent, int kind, char* drive) {
  fake::Log("ZRQV_Get_RemovableDrive", std::to_string(parent) + " " + std::to_string(kind));
  // Without a scripted text the result is 0 and the scripted number is not consulted.
  return fake::OutText("ZRQV_Get_RemovableDrive", drive, 256) ? fake::Answer("ZRQV_Get_RemovableDrive", 1) : 0;
}
FAKE_EXPORT int ZRQV_Get_RemovableDrive_PRI(int kind, char* drive) {
  fake::Log("ZRQV_Get_RemovableDrive_PRI", std::to_string(kind));
  return fake::OutText("ZRQV_Get_RemovableDrive_PRI", drive, 256) ? 1 : 0;
}
FAKE_EXPORT int loadCacheData(const char* server, const char* file, unsigned char** out, unsigned int* length) {
  fake::Log("loadCacheData", fake::S(server) + " " + fake::S(file));
  if (!server || !file || !out || !length) return -1;
  // NIMBRA_FAKE_loadCacheData_<file with "." as "_">: a host file whose bytes
  // the session cache holds, handed out from malloc (the toolkit's allocator).
  std::string key = std::string("NIMBRA_FAKE_loadCacheData_") + file;
  // Dots are replaced over the whole key, so "a.b.der" looks up NIMBRA_FAKE_loadCacheData_a_b_der;
  // the server plays no part in it.
  for (auto& c : key)
    if (c == '.') c = '_';
  if (const char* path = std::getenv(key.c_str())) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The buffer iterators leave the stream's state flags alone, so this catches a file that
    // failed to open.
    if (!in.good() && !in.eof()) return -1;
    *out = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    std::memcpy(*out, bytes.data(), bytes.size());
    *length = static_cast<unsigned int>(bytes.size());
    return 0;
  }
  return fake::Answer("loadCacheData", -1);
}
FAKE_EXPORT int CheckPCSC() {
  fake::Log("CheckPCSC");
  return fake::Answer("CheckPCSC", 0);
}
FAKE_EXPORT int ZRQV_VerifyTokenID(const KTO_PKCS11_PROVIDER*) {
  fake::Log("ZRQV_VerifyTokenID");
  return fake::Answer("ZRQV_VerifyTokenID", 0);
}
FAKE_EXPORT DWORD ZRQV_GetCurrentProcessId() {
  fake::Log("ZRQV_GetCurrentProcessId");
  return static_cast<DWORD>(fake::Answer("ZRQV_GetCurrentProcessId", 4242));
}
FAKE_EXPORT int ZRQV_GetDecPidStr(const char* coded, char* out) {
  fake::Log("ZRQV_GetDecPidStr", fake::S(coded));
  // Text and return value are scripted apart: with no text, out stays as it was and the default is
  // still 0.
  fake::OutText("ZRQV_GetDecPidStr", out, 256);
  return fake::Answer("ZRQV_GetDecPidStr", 0);
}
FAKE_EXPORT int GetSecKeyStrokeOpt() {
  fake::Log("GetSecKeyStrokeOpt");
  return fake::Answer("GetSecKeyStrokeOpt", -1);
}
// NIMBRA_FAKE_GetMacAddress_OUT: the address text; without it the call fails.
FAKE_EXPORT int GetMacAddress(char* out, int size) {
  fake::Log("GetMacAddress", std::to_string(size));
  if (!out || size <= 0) return -1;
  // Clearing first leaves an empty string behind when no address is scripted.
  std::memset(out, 0, static_cast<size_t>(size));
  return fake::OutText("GetMacAddress", out, static_cast<size_t>(size)) ? 0 : -1;
}
