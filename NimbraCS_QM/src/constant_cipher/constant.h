// The constant cipher's key derivation from the machine's pass phrase.
#pragma once
#include <NimbraSSL_QM.h>
#include <plat/secure.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace qvcs {

constexpr size_t kSaltLength = 10;
constexpr size_t kPhraseLength = 9;

// The setting ConstantPhrase (REG_SZ, nine lower-case letters) of the
// library's machine key, or the built-in phrase when it is absent; none when
// the setting has another form.
std::optional<plat::SecureString> ConstantPhrase();
// Ten letters from the toolkit's random generator; false when it fails.
bool DrawSalt(char (&salt)[kSaltLength]);
// Derives the key set of the salt's first ten letters and hands it to use
// (wiped after): 1, or 0 when it cannot be made.
int WithConstantKeys(std::string_view salt, const std::function<void(const QVCipherSpec&)>& use);

}  // namespace qvcs
