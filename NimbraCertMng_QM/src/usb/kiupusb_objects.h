// Objects of the bank token as the PKCS#11 route reads them: at most four
// found, each with its class, label and value, sorted into the four roles.
#pragma once
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <plat/secure.h>

#include <string>
#include <vector>

namespace certmng::kiup {

constexpr CK_ULONG kMaxObjects = 4;

struct TokenObject {
  CK_OBJECT_HANDLE handle = 0;
  bool hasClass = false;
  CK_OBJECT_CLASS cls = 0;
  std::string label;
  plat::SecureBytes value;
};

struct Roles {
  plat::SecureBytes signCert, signKey, kmCert, kmKey;
};

// Every object (no template), at most four handles. 0, or -1 reported.
int FindAll(CK_SESSION_HANDLE s, std::vector<CK_OBJECT_HANDLE>& out, int* code, char* text);
// Class, token flag, label and value in two rounds. 0, or -1 reported.
int ReadObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, TokenObject& out, int* code, char* text);
// FindAll and ReadObject of each.
int ReadAll(CK_SESSION_HANDLE s, std::vector<TokenObject>& out, int* code, char* text);
// By class and label; objects without value or class are passed over; a later one replaces an earlier.
Roles Classify(const std::vector<TokenObject>& objects);

}  // namespace certmng::kiup
