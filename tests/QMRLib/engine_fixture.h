// What the engine's tests share: the S/MIME object's owner, Base64 of bytes,
// and a UTF-8 text converted to another character set.
#pragma once
#include <QMRLib.h>
#include <iconv.h>
#include <test_pki.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmjUtil/mime_codec.h"

namespace qmrtest {

using Bytes = std::vector<uint8_t>;  // as crypto_fixture.h names it

struct SmimeObjDeleter {
  void operator()(CSMIME* p) const { qmjSMIME_destroySmimeObj(p); }
};
using SmimeObj = std::unique_ptr<CSMIME, SmimeObjDeleter>;

// One-line Base64 of the bytes, as a mail body carries them.
inline std::string B64(const Bytes& der) { return qmj::MimeBase64EncodeText(der.data(), der.size()); }
inline std::string B64(const std::string& der) {
  return qmj::MimeBase64EncodeText(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// The text in the character set `to`; a conversion that fails fails the test.
inline std::string Iconv(const std::string& to, const std::string& utf8) {
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  EXPECT_NE(cd, (iconv_t)-1);
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &o_left), (size_t)-1);
  EXPECT_NE(iconv(cd, nullptr, nullptr, &o, &o_left), (size_t)-1);  // the final shift back
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

}  // namespace qmrtest
