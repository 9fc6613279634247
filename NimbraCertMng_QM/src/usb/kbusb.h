// The memory token's operations. The front-ends choose it by location; the
// exported ones are declared in NimbraCertMng_QM.h.
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;

namespace certmng {

int ZRQV_GetCertKeysFromKBUSB(USBTokenCertList* list, const char* pin, int* code, char* text);
int ZRQV_GetAcceptableCertKeysFromKBUSB(int filterMode, CANameNode* caList, const char* caText,
                                        USBTokenCertList* list, const char* pin, int* code, char* text);
int ZRQV_PutCertKeyToKBUSB(const unsigned char* cert, int certLen, const unsigned char* key, int keyLen,
                           const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                           int overwrite, const char* pin, int* code, char* text);
int ZRQV_DeleteCertKeyFromKBUSB(const char* subjectDN, const char* pin, int* code, char* text);
// size: the caller's serial buffer.
int ZRQV_ReadSerialFromKBUSB(char* serial, int size, int* code, char* text);
// Reports code with its text (detail in a format text's "%s"). Returns code.
int usbtoken_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText);

namespace kbusb {
// The process-wide PIN buffer (24 bytes), for tests that check it is zero.
const char* PinBuffer();
}  // namespace kbusb

}  // namespace certmng
