// What the phone libraries hand back, read apart from the calls that fetch
// it: the transfer's certificate and key, the relay's signature record. The
// lengths are the library's own answers.
#pragma once
#include <NimbraCertMng_QM.h>

#include "mobile/relay_record.h"

struct CANameNode;

namespace certmng::mobile {

enum class Read { Added, NotAcceptable, NoTransfer, Failed };

// The list's next element from a transferred certificate and key, the CA
// filter applied when filterMode is given. The list has room.
Read AddTransferred(MobilePhoneCertList* list, const unsigned char* cert, int certLen, const unsigned char* key,
                    int keyLen, const int* filterMode, CANameNode* caList, const char* caText);

// The signature record's blocks into d (result1, random value, signature) and
// the random value into pRandom: 0, CERTMNG_ERR_PHONE_READ for a random value
// that does not fit, CERTMNG_ERR_NO_MEMORY.
int TakeSignature(const XcResult& signature, CertKeyDerData* d);

}  // namespace certmng::mobile
