// Decrypting what the web server sent under the session's keys, and the
// keystroke pieces of a form before it is block-encrypted.
#pragma once
#include <NimbraCS_QM.h>

#include <functional>
#include <string>

namespace qvcs {

// The session's code for data that cannot be decrypted.
constexpr int kErrDecode = -102;

// Empties a call's output text and its length (either may be null).
inline void ClearOutput(char** out, int* outLen) {
  if (out) *out = nullptr;
  if (outLen) *outLen = 0;
}

// Looks the server session up (SEARCH_ENC) and opens a Base64 cipher text
// under specDec: 0 with a new toolkit text of the plain bytes (zero after
// them) in *out, or -1.
int DecryptData(QVSession* session, const char* gateAddress, const char* cipher, int cipherLen, char** out,
                int* outLen);

// Replaces every piece of *text marked as protected keystroke data by its
// plain text, one lookup per piece: 0 (also when nothing is marked); -1 when
// a piece cannot be decrypted or a begin marker has no end marker; -2 when
// memory runs out. On failure *text is the last complete text.
int DecodeSecKeyStrokeData(QVSession* session, const char* gateAddress, char** text);

// Opens one marked piece: 0 with a toolkit text (wiped and freed by the
// caller) of *plainLen bytes in *plain, or non-zero.
using PieceDecryptor = std::function<int(const std::string& cipher, char** plain, int* plainLen)>;
// The marker walk of DecodeSecKeyStrokeData over any decryptor (toolkit texts).
int DecodeMarkedPieces(char** text, const PieceDecryptor& decrypt);

}  // namespace qvcs
