// Internal calls of the vendor IC card driver shim.
#pragma once
#include <plat/base.h>

// The driver's signing read with its random value; the fourth pair is the
// driver's further buffer. -1 without a driver, -16 when it lacks the read.
int ZR_KISAGetCertKeyByIndex(HMODULE h, int index, unsigned char** cert, int* certLen, unsigned char** key,
                             int* keyLen, unsigned char** random, int* randomLen, unsigned char** further,
                             int* furtherLen);
