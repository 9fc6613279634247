// Double of the MAGER wrapper. Token files live in the folder
// NIMBRA_FAKE_MAGER_DIR names (one host file each); its ".pin" file holds the
// PIN (absent: "1234"); MAGER_Format empties the folder and sets "90901313".
// Answers: NIMBRA_FAKE_MAGER_ConnectCard, _GetLockCount (0), _GetMaxLockCount
// (3), _GetSN_OUT (absent: GetSN fails with 5); NIMBRA_FAKE_MAGER_FAIL_WRITE /
// _FAIL_ERASE name a file whose next write / erase fails (or a list of such
// files, one failure each in turn). A file that is not there answers the size
// query, a read and an erase with 0x82 ("no such file"); one that is there
// but cannot be read (a folder in its place) with 0x30. Calls go to the fake
// log.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_script.h"

namespace {

namespace fs = std::filesystem;

fs::path Dir() {
  const char* d = std::getenv("NIMBRA_FAKE_MAGER_DIR");
  return d ? fs::path(d) : fs::path();
}

std::string Read(const fs::path& p, bool* ok = nullptr) {
  std::ifstream f(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(f);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string Pin() {
  bool ok = false;
  std::string pin = Read(Dir() / ".pin", &ok);
  return ok ? pin : "1234";
}

// A named failure happens once, as a token that was pulled and put back; a
// list ("Pri,Cert") fails those calls in that order.
bool Fails(const char* which, const char* name) {
  const char* v = std::getenv(which);
  if (!v || !name) return false;
  const std::string list = v;
  const size_t comma = list.find(',');
  if (list.substr(0, comma) != name) return false;
  if (comma == std::string::npos) unsetenv(which);
  else setenv(which, list.substr(comma + 1).c_str(), 1);
  return true;
}

}  // namespace

FAKE_EXPORT int MAGER_ConnectCard() {
  fake::Log("MAGER_ConnectCard");
  return fake::Answer("MAGER_ConnectCard", 0);
}
FAKE_EXPORT int MAGER_DisconnectCard() {
  fake::Log("MAGER_DisconnectCard");
  return 0;
}
FAKE_EXPORT int MAGER_CheckPIN(const char* pin) {
  fake::Log("MAGER_CheckPIN");
  return pin && Pin() == pin ? 0 : 0xA0;
}
FAKE_EXPORT int MAGER_GetSN(char* out) {
  fake::Log("MAGER_GetSN");
  return fake::OutText("MAGER_GetSN", out, 64) ? 0 : 5;
}
FAKE_EXPORT int MAGER_WriteFile(const char* name, const unsigned char* data, int length) {
  fake::Log("MAGER_WriteFile", fake::S(name) + " " + std::to_string(length));
  if (!name || !data || length < 0 || Fails("NIMBRA_FAKE_MAGER_FAIL_WRITE", name)) return 6;
  std::ofstream out(Dir() / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), length);
  return out.flush() ? 0 : 6;
}
FAKE_EXPORT int MAGER_ReadFile(const char* name, unsigned char* buffer, int* length) {
  fake::Log("MAGER_ReadFile", fake::S(name) + " " + (buffer ? "buffer" : "size") + " " +
                                  std::to_string(length ? *length : -1));
  if (!name || !length) return 0x6A;
  std::error_code ec;
  const fs::path file = Dir() / name;
  if (!fs::exists(file, ec)) return 0x82;
  bool ok = false;
  std::string bytes = fs::is_regular_file(file, ec) ? Read(file, &ok) : std::string();
  if (!ok) return 0x30;
  if (buffer) {
    if (*length < static_cast<int>(bytes.size())) return 0x150;
    std::memcpy(buffer, bytes.data(), bytes.size());
  }
  *length = static_cast<int>(bytes.size());
  return 0;
}
FAKE_EXPORT int MAGER_EraseFile(const char* name) {
  fake::Log("MAGER_EraseFile", fake::S(name));
  if (!name || Fails("NIMBRA_FAKE_MAGER_FAIL_ERASE", name)) return 6;
  return fs::remove(Dir() / name) ? 0 : 0x82;
}
FAKE_EXPORT int MAGER_Format() {
  fake::Log("MAGER_Format");
  for (const char* f : {"Cert", "Pri"}) fs::remove(Dir() / f);
  std::ofstream(Dir() / ".pin") << "90901313";
  return fake::Answer("MAGER_Format", 0);
}
FAKE_EXPORT int MAGER_ChangePIN(const char* oldPin, const char* newPin) {
  fake::Log("MAGER_ChangePIN");
  if (!oldPin || !newPin || Pin() != oldPin) return 0xA0;
  int rv = fake::Answer("MAGER_ChangePIN", 0);
  if (rv == 0) std::ofstream(Dir() / ".pin", std::ios::trunc) << newPin;
  return rv;
}
FAKE_EXPORT int MAGER_GetMaxLockCount() { return fake::Answer("MAGER_GetMaxLockCount", 3); }
FAKE_EXPORT int MAGER_GetLockCount() { return fake::Answer("MAGER_GetLockCount", 0); }
