// The reference server's own primitives against values made outside it:
// the key block from Python's hashlib, the record MAC from Python's hmac-free
// SSL 3.0 construction, so the server is a fair judge of the client.
#include <gtest/gtest.h>

#include <child_process.h>

#include <string>

#include "ref_server.h"

namespace {

namespace nt = nimbra::test;

std::string Hex(const nt::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::string Python(const std::string& code) {
  nt::ChildProcess p({.args = {"/usr/bin/python3", "-c", code}, .capture_stdout = true});
  p.Wait();
  std::string out = p.Output();
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

TEST(RefServer, KeyBlockAndMd5MacAgreeWithHashlib) {
  nt::Bytes secret(48), cr(32), sr(32);
  for (int i = 0; i < 48; ++i) secret[i] = uint8_t(i * 7);
  for (int i = 0; i < 32; ++i) cr[i] = uint8_t(i), sr[i] = uint8_t(255 - i);
  std::string py =
      "import hashlib\n"
      "s=bytes(i*7%256 for i in range(48));cr=bytes(range(32));sr=bytes(255-i for i in range(32))\n"
      "o=b''\n"
      "for i in range(5):\n"
      " inner=hashlib.sha1(bytes([65+i])*(i+1)+s+cr+sr).digest()\n"
      " o+=hashlib.md5(s+inner).digest()\n"
      "m=s[:16];p=b'hello'\n"
      "mac=hashlib.md5(m+b'\\x5c'*48+hashlib.md5(m+b'\\x36'*48+bytes([23,0,5])+p).digest()).digest()\n"
      "print(o.hex());print(mac.hex())\n";
  std::string expect = Python(py);
  nt::Bytes mac = nt::RefServer::Mac(1, nt::Bytes(secret.begin(), secret.begin() + 16), 23, nt::Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(Hex(nt::RefServer::KeyBlock(secret, cr, sr, 5)) + "\n" + Hex(mac), expect);
}

}  // namespace
