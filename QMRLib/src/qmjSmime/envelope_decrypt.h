// The two message paths for encrypted mail: CMS enveloped data opened with the
// key of a chosen certificate or with a password, and the engine's own
// password-data and certificate-data mails ("X-QM_KEY").
#pragma once
#include <QMRLib.h>
#include <tarvok/bin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qmjSmime/mime_entity.h"

namespace qmj {

// One recipient of an enveloped body, as the PKI core names it.
struct EnvelopeRecipient {
  int32_t kind = 0;
  char issuer[1024] = {};  // DN text
  char serial[68] = {};    // lower-case hex of at most 32 bytes
};
static_assert(sizeof(EnvelopeRecipient) == 1096);

// The recipients of an enveloped body (Base64 first when asked). Kind 1 (key
// transport) gives one entry per recipient and their count; other kinds one
// entry holding the kind and a count of 0. der keeps the decoded body.
// 0, or the PKI core's code.
int DecodeEnvelopedData(const KTO_BIN* input, tarvok::OwnedBin& der, std::vector<EnvelopeRecipient>& recipients,
                        int& count, bool base64);

// The pair the user chooses in the certificate dialog, and its de-enveloping
// of the data into out (malloc'ed, qmjSMIME_free): 0, 502, 504, 512, 701 (the
// chosen pair is none of the recipients the envelope names) or the de-envelope
// code. cert and key hold the pair that opened the data. A text given as
// holder (the storage enveloped lies in) is let go once the data is opened,
// before its content is copied out. A mail given (its cancel flag set) opens
// no dialog and gives 502.
int DecryptByCertificate(const KTO_BIN& enveloped, const std::vector<EnvelopeRecipient>& recipients,
                         const char* banner, int32_t* content_alg, int32_t* key_alg, tarvok::OwnedBin& cert,
                         tarvok::OwnedBin& key, KTO_BIN* out, HWND owner, std::string* holder = nullptr,
                         const CSMIME* mail = nullptr);

// The identification-number prompt: the given text in at most 511 bytes, cut
// at a character boundary of the code page, or text 303 without one.
std::string IdNumberPrompt(const char* prompt);

// A certificate choice, then the identification number asked as the password
// of the content: 0, 502, 504, 512 or a password-decryption code. On failure
// cert and key are emptied. A mail given up on asks nothing (502, or 501 at
// the prompt).
int DecryptBySymKeyAndVerify(const char* prompt, const char* banner, const KTO_BIN& encrypted,
                             const KTO_BIN& key_info, int32_t cipher, int32_t hash_alg, tarvok::OwnedBin& cert,
                             tarvok::OwnedBin& key, KTO_BIN* out, const CSMIME* mail = nullptr);

// The message paths: the decrypted text, or an empty text with Result set.
// A body already decoded from Base64 comes with base64 false.
std::string DecryptEnvelopedMessage(CSMIME& obj, std::string body, bool dialog_thread, HWND owner,
                                    bool no_check, bool base64 = true);
std::string DecryptEncData(CSMIME& obj, CMimeEntity entity, bool dialog_thread, HWND owner);

}  // namespace qmj
