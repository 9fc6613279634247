// The session manager's SEARCH_ENC answer for a session whose secrets the
// test chooses: the secrets sealed as the session manager hands them out
// (SEED-CBC under the session key of the answer, in hex).
#pragma once
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <oskel/crypto.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <string>

#include "block_fixture.h"

namespace signtest {

inline std::string SealForSession(const blocktest::Keys& keys, const std::string& secret) {
  KTO_BIN plain{uint32_t(secret.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(secret.data()))};
  // The password cipher takes the session key's first 16 bytes.
  KTO_BIN key{16, const_cast<unsigned char*>(keys.key)};
  KTO_CIPHER_PARAM param{};
  tarvok::OwnedBin sealed;
  EXPECT_EQ(0, KTO_Encryption(sealed.get(), &plain, &key, &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC));
  return sealed.empty() ? std::string() : blocktest::Hex(sealed.get()->data, sealed.get()->length);
}

// keys' answer with the session's lines ("SUBJECT=...\n" and so on) and the
// random key's sealed text last.
inline std::string SearchAnswer(const blocktest::Keys& keys, const std::string& lines,
                                const std::string& sealedRandKey = "") {
  std::string answer = keys.Answer("sid-cached");
  answer.resize(answer.rfind("ENCRANDKEY="));
  return answer + lines + "ENCRANDKEY=" + sealedRandKey + "\n";
}

}  // namespace signtest
