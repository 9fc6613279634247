#pragma once

namespace zrsc {
int CheckIcCard();
int DetermineApplet(int* certflag);
int CheckIdentifyInfo();
int GetCspProviderName(char* name);
int ReadSerialFromHsm(char** serial);
}  // namespace zrsc
