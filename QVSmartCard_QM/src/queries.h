#pragma once
#include <plat/secure.h>

namespace zrsc {
int CheckIcCard();
int DetermineApplet(int* certflag);
int CheckIdentifyInfo();
int GetCspProviderName(char* name);
// The CSP applet's GET RESPONSE answer: the provider's name into name (room
// for 28 bytes), 0 also when the answer names none; -1 for an answer that is
// too short or names an unknown provider.
int CspNameOfAnswer(const plat::SecureBytes& answer, char* name);
int ReadSerialFromHsm(char** serial);
}  // namespace zrsc
