// Reader choice and the connect exports; icReader.inf remembers the reader.
#pragma once
#include <string>

namespace zrsc {
std::string ReaderInfPath();
std::string RememberedReader();
int SetCardReader(const char* reader);
int ConnectCardEx();
int ConnectCard2();
int GetAtrString(unsigned char* atr);
}  // namespace zrsc
