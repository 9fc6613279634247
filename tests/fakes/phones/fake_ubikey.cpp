// The phone-transfer library's double: the certificate and key "on the phone"
// are the files NIMBRA_FAKE_PHONE_CERT and NIMBRA_FAKE_PHONE_KEY; answers come
// from NIMBRA_FAKE_<entry>, every call (with the session parameters and the
// sizes staged) goes to the log.
#include <fstream>
#include <iterator>

#include "fake_script.h"

namespace {

std::string ReadFile(const char* var) {
  const char* path = std::getenv(var);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int Give(const char* name, const char* var, unsigned char* out, int size) {
  std::string bytes = ReadFile(var);
  fake::Log(name, std::to_string(size));
  int n = int(bytes.size()) < size ? int(bytes.size()) : size;
  if (out && n > 0) std::memcpy(out, bytes.data(), size_t(n));
  return fake::Answer(name, int(bytes.size()));
}

}  // namespace

FAKE_EXPORT int Tranx2PC(unsigned, unsigned, const char* a, const char* b) {
  fake::Log("Tranx2PC", fake::S(a) + " " + fake::S(b));
  return fake::Answer("Tranx2PC", 0);
}
FAKE_EXPORT int Tranx2Phone(unsigned, unsigned, const char* a, const char* b, int one) {
  fake::Log("Tranx2Phone", fake::S(a) + " " + fake::S(b) + " " + std::to_string(one));
  return fake::Answer("Tranx2Phone", 1);
}
FAKE_EXPORT int GetCert(unsigned char* out, int size) { return Give("GetCert", "NIMBRA_FAKE_PHONE_CERT", out, size); }
FAKE_EXPORT int GetKey(unsigned char* out, int size) { return Give("GetKey", "NIMBRA_FAKE_PHONE_KEY", out, size); }
FAKE_EXPORT int SetCert(const unsigned char*, int n) {
  fake::Log("SetCert", std::to_string(n));
  return 0;
}
#ifndef FAKE_WITHOUT_SETKEY
FAKE_EXPORT int SetKey(const unsigned char*, int n) {
  fake::Log("SetKey", std::to_string(n));
  return 0;
}
#endif
