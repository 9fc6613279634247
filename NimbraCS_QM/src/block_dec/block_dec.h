// Decrypting what the web server sent under the session's keys, and the
// keystroke pieces of a form before it is block-encrypted.
#pragma once
#include <NimbraCS_QM.h>

namespace qvcs {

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

}  // namespace qvcs
