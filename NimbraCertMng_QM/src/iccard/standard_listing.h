// Listing the standard IC card: the plain and acceptable forms, and the
// court applet's.
#pragma once
#include <NimbraCertMng_QM.h>

namespace certmng::iccard {

// The acceptable-CA filter of a call; null: every certificate.
struct Filter {
  int mode = 0;
  CANameNode* names = nullptr;
  const char* text = nullptr;
  bool Accepts(const unsigned char* der, int length) const;
};

// What the acceptable forms add: the caller's PIN buffer and session cache.
struct Reuse {
  int reusePin = 0;
  const char* password = nullptr;
  char* pin = nullptr;
  const char* prompt = nullptr;
  const char* banner = nullptr;
  const char* server = nullptr;
};

int ListStandardCard(SmartCardCertList* list, const Filter* filter, const Reuse& reuse, int* errCode, char* errMsg);
int ListCourt(SmartCardCertList* list, int* errCode, char* errMsg);
int ListAcceptableCourt(SmartCardCertList* list, const Filter& filter, const Reuse& reuse, int* errCode, char* errMsg);

}  // namespace certmng::iccard
