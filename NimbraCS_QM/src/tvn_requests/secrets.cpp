// The secrets the session manager keeps for a server session: the password
// handed to it with the chosen certificate, and the encrypted secrets a
// SEARCH_ENC answer brings back, opened under the session's key.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qv_common/errors.h"
#include "tvn_link/link.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

// The password cipher: SEED in CBC mode under the session key. SEED takes 16
// key bytes; the session key buffer holds them zero-filled to its 40.
constexpr int kPwdCipher = KTO_CIPHER_SEED;
constexpr int kPwdMode = KTO_MODE_CBC;
constexpr uint32_t kPwdKeyBytes = 16;
constexpr size_t kHexMax = 1023;

KTO_BIN SessionKey(const QVSession& s) { return KTO_BIN{kPwdKeyBytes, s.specDec.key}; }

// One secret's hex text opened into out (with a NUL after its bytes); out is
// reset on any failure.
void Open(const QVSession& s, const char* hex, KTO_BIN* out) {
  if (!out) return;
  KTO_BIN_Reset(out);
  if (!s.specDec.key) return;
  unsigned char* bytes = nullptr;
  int n = 0;
  strl2bin(hex, static_cast<int>(strnlen(hex, 1024)), &bytes, &n);
  if (!bytes || n <= 0) {
    KTO_MemFree(bytes);
    return;
  }
  KTO_BIN in{static_cast<uint32_t>(n), bytes};
  KTO_BIN key = SessionKey(s);
  KTO_CIPHER_PARAM param{};
  tarvok::OwnedBin plain;
  int rc = KTO_Decryption(plain.get(), &in, &key, &param, nullptr, kPwdCipher, kPwdMode);
  KTO_MemFree(bytes);
  if (rc != 0) return;
  // The caller reads the secret as text: one NUL after its bytes.
  const uint32_t len = plain.get()->length;
  auto* data = static_cast<unsigned char*>(KTO_calloc(1, len + 1));
  if (!data) return;
  if (len) memcpy(data, plain.get()->data, len);
  out->data = data;
  out->length = len;
}

}  // namespace

int SetSessionInfo(QVSession* session, const char* gateAddress, const char* subject, const char* issuer, int location,
                   const char* password) {
  if (!session) return -1;
  if (int rc = RefuseLineBreaks(session, {gateAddress ? gateAddress : "", subject ? subject : "", issuer ? issuer : ""}))
    return rc;
  const char* pwd = password ? password : "";
  KTO_BIN in{static_cast<uint32_t>(strlen(pwd)), reinterpret_cast<unsigned char*>(const_cast<char*>(pwd))};
  KTO_BIN key = SessionKey(*session);
  KTO_CIPHER_PARAM param{};
  tarvok::OwnedBin cipher;
  int rc = session->specDec.key ? KTO_Encryption(cipher.get(), &in, &key, &param, nullptr, kPwdCipher, kPwdMode) : -3;
  if (rc != 0) {
    char text[1024];
    snprintf(text, sizeof text, "[Error Code] %d \n%s", rc, KTO_GetErrReason(rc, 0));
    SetErrorCodeMsg(session, 0, -1300, text);
    return -1;
  }
  char* hex = nullptr;
  bin2str(cipher.get()->data, static_cast<int>(cipher.get()->length), &hex);
  plat::SecureString hexText(hex ? hex : "");
  if (hex) {
    plat::WipeText(hex);
    KTO_MemFree(hex);
  }
  if (hexText.size() > kHexMax) hexText.resize(kHexMax);

  plat::SecureString request("SETSESSIONINFO\nSESSIONINFO=");
  request += ServerName(*session, gateAddress, !session->bNoPIDMode).c_str();
  request += "\nSUBJECT=";
  request += subject ? subject : "";
  request += "\nISSUER=";
  request += issuer ? issuer : "";
  request += "\nLOCATION=";
  request += std::to_string(location).c_str();
  request += "\nENCPWD=";
  request += hexText;
  request += "\nENCICCARDPWD=\n";
  rc = tvn::SocketConnect2(tvn::USE_NORMAL, "127.0.0.1", TvnPort(), request.c_str());
  if (rc == 0) return 0;
  SetErrorCodeMsg(session, 0, rc, gateAddress);
  return rc;
}

int GetDecryptedPassword(QVSession* session, KTO_BIN* password, KTO_BIN* icCardPin, KTO_BIN* randKey) {
  if (!session) return 0;
  const int loc = session->nLocation;
  if (loc == 0 || loc == 1 || loc == 2) {
    Open(*session, session->szEncPwd, password);
  } else if (password) {
    KTO_BIN_Reset(password);
  }
  if (loc == 2 && session->szEncICCardPwd[0]) Open(*session, session->szEncICCardPwd, icCardPin);
  if (loc == 8 && session->szEncRandKey[0]) Open(*session, session->szEncRandKey, randKey);
  return 0;
}

}  // namespace qvcs
