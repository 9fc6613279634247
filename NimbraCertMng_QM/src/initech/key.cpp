// The key files of the other vendor: an RFC 1421 header block with DEK-Info,
// a Base64 body, triple DES under a key derived from the password with one
// round of MD5 (the files bind the derivation and the cipher).
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/der.h>

#include <algorithm>
#include <string_view>

#include "initech/initech.h"

namespace certmng {

namespace {

constexpr size_t kWorkBuffer = 2048;

// The IV text: after the first "," of the DEK-Info value, to the next "," or
// the end of the header block.
bool IvText(std::string_view header, std::string_view* iv) {
  size_t at = header.find("DEK-Info");
  if (at == std::string_view::npos) return false;
  size_t comma = header.find(',', at);
  if (comma == std::string_view::npos) return false;
  std::string_view rest = header.substr(comma + 1);
  size_t end = rest.find(',');
  *iv = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
  return true;
}

bool Md5(KTO_BIN* out, const plat::SecureBytes& in) {
  KTO_BIN b{static_cast<uint32_t>(in.size()), const_cast<unsigned char*>(in.data())};
  return KTO_Hash(out, &b, KTO_DIGEST_MD5) == 0 && out->length == 16;
}

// RSAPrivateKey: a SEQUENCE of nine INTEGERs, version first, nothing after.
bool IsRsaPrivateKey(const KTO_BIN* key) {
  tarvok::der::Reader outer({key->data, key->length});
  tarvok::der::Tlv seq;
  if (!outer.Expect(tarvok::der::kSequence, seq) || !outer.empty()) return false;
  tarvok::der::Reader inner(seq.content);
  tarvok::der::Tlv item;
  for (int i = 0; i < 9; ++i)
    if (!inner.Expect(tarvok::der::kInteger, item)) return false;
  return inner.empty();
}

}  // namespace

int _InitechPRI_DecryptPrivateKey(const KTO_BIN* keyText, KTO_BIN* out, const char* password) {
  if (!keyText || !keyText->data || !out || !password) return -1;
  // Files that do not fit the work buffer are refused, not cut.
  if (keyText->length >= kWorkBuffer) return -1;
  plat::SecureString text(reinterpret_cast<const char*>(keyText->data), keyText->length);
  std::string_view all(text);
  size_t split = all.find("\n\n");
  if (split == std::string_view::npos) return -1;
  std::string_view header = all.substr(0, split), body = all.substr(split + 2);
  std::string_view ivText;
  if (!IvText(header, &ivText)) return -1;
  tarvok::OwnedBin iv;
  if (KTO_HexToBin(iv.get(), ivText.data(), static_cast<int>(ivText.size())) != 0 || iv.empty()) return -1;

  const std::string_view pw(password);
  plat::SecureBytes in(pw.begin(), pw.end());
  in.insert(in.end(), iv.get()->data, iv.get()->data + iv.get()->length);
  tarvok::OwnedBin d1, d2;
  if (!Md5(d1.get(), in)) return -1;
  plat::SecureBytes in2(d1.get()->data, d1.get()->data + 16);
  in2.insert(in2.end(), in.begin(), in.end());
  if (!Md5(d2.get(), in2)) return -1;
  plat::SecureBytes key(d1.get()->data, d1.get()->data + 16);
  key.insert(key.end(), d2.get()->data, d2.get()->data + 8);

  plat::SecureString b64;
  for (char c : body.substr(0, std::min(body.find('-'), body.size())))
    if (c != '\r' && c != '\n') b64.push_back(c);
  tarvok::OwnedBin cipher;
  if (KTO_Base64ToBin(cipher.get(), b64.c_str(), static_cast<int>(b64.size())) != 0 || cipher.empty()) return -1;

  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), key.data()};
  KTO_CIPHER_PARAM param{0, KTO_MODE_CBC, iv.get(), 0, KTO_PAD_PKCS7};
  tarvok::OwnedBin plain;
  if (KTO_CSP_Decrypt(plain.get(), cipher.get(), &keyBin, KTO_CIPHER_DES3, &param) != 0) return -1;
  // The padding check lets about one wrong password in 256 through: only a
  // key that decodes counts.
  if (!IsRsaPrivateKey(plain.get())) return -1;
  plain.Release(out);
  return 0;
}

}  // namespace certmng
