// Key pairs made where they stay before an exchange: on a Windows CSP (request,
// re-request and key update) and on a PKCS#11 token (re-request and key
// update). Only public keys, in the toolkit's encoding, come out.
#pragma once
#include <plat/base.h>
#include <tarvok/bin.h>

#include <string>

#include "cmp_keys/key_state.h"

namespace nimbra::cmp {

struct CspKeyRequest {
  HWND owner = 0;
  const char* providerFilter = nullptr;  // handed to the provider choice
  bool singleKey = false;
  // Key update: the caller's provider (no choice) and the provider of the old
  // signing key. The old keys are removed by the operation only after the
  // exchange succeeded.
  const char* updateProvider = nullptr;
  HCRYPTPROV oldSignProvider = 0;
};

struct CspKeys {
  std::string providerName;
  HCRYPTPROV signProvider = 0, kmProvider = 0;
  HCRYPTKEY signKey = 0, kmKey = 0;
  char* signContainer = nullptr;  // toolkit allocator; the caller's once handed out
  char* kmContainer = nullptr;
  tarvok::OwnedBin signPublic, kmPublic, random;
  // The default container when it was there but could not be opened (150).
  std::string unopenedContainer;
  ~CspKeys();
  CspKeys() = default;
  CspKeys(const CspKeys&) = delete;
  CspKeys& operator=(const CspKeys&) = delete;
};

// 0, or a code of the key steps (154, 155, 150, 157, 158, 159, 160).
int MakeCspKeys(const CspKeyRequest& req, CspKeys& out);

struct TokenKeyRequest {
  KTO_PKCS11_CTX* token = nullptr;
  int keyID = kAlgRsa;
  bool singleKey = false;
  // Key update: the old signing key's identifier and certificate.
  const KTO_BIN* oldKeyId = nullptr;
  const KTO_BIN* oldCert = nullptr;
};

struct TokenKeys {
  tarvok::OwnedBin signPublic, kmPublic, random, signId, kmId;
  int kmKeyID = 0;  // 1 when a key-management pair was made, else keyID
};

// 0, or -1 with the certificate manager's code and text (1,024 bytes).
int MakeTokenKeys(const TokenKeyRequest& req, TokenKeys& out, int* errCode, char* errMsg);

}  // namespace nimbra::cmp
