/*
 * Makes the key pairs of a request or key update inside a Windows CSP and hands out handles,
 * container names and encoded public keys. MakeCspKeys settles the provider, makes the signing
 * pair, draws 20 random bytes from it and, unless a single key is wanted, makes the key-management
 * pair. Handles are written both to the result and to the shared key state, where the callbacks
 * find them, so cleanup has to clear both.
 */
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/module.h>
#include <plat/system.h>
#include <tarvok/rand.h>

#include <cstdio>
#include <cstring>

#include "cmp_keys/media_keys.h"
#include "cmp_keys/neighbours.h"

namespace nimbra::cmp {
namespace {

// A new key set under the default container, else under 40 random hex
// characters (a key update's old keys may still hold the default one). A
// default container that is there but cannot be opened (unreadable, or not a
// key set) may hold the user's keys: no key set is made beside it, and its
// name goes to *unopened.
HCRYPTPROV NewKeySet(const std::string& provider, std::string& unopened) {
  HCRYPTPROV p = CSP_AcquireCSP(provider.c_str(), nullptr, 2);
  if (p) return p;
  // Only NTE_EXISTS leads to the probe; other failures go straight on to the random name. The
  // error is read at once, before another call can replace it.
  if (GetLastError() == NTE_EXISTS) {
    HCRYPTPROV held = CSP_AcquireCSP(provider.c_str(), nullptr, 0);
    if (!held) {
      char user[256] = "";
      DWORD n = sizeof user;
      unopened = GetUserNameA(user, &n) ? user : "";
      return 0;
    }
    CSP_ReleaseCSP(held);
  }
  tarvok::OwnedBin random;
  if (KTO_CSP_GenerateRandom(random.get(), 20) != 0 || random.view().size() != 20) return 0;
  char* hex = nullptr;
  bin2str(random.get()->data, 20, &hex);
  if (!hex) return 0;
  p = CSP_AcquireCSP(provider.c_str(), hex, 2);
  KTO_free(hex);
  return p;
}

// Exports a key's public half and encodes it (159 export, 160 encoding).
int PublicKey(HCRYPTPROV provider, HCRYPTKEY key, tarvok::OwnedBin& out) {
  void* header = nullptr;
  void* pub = nullptr;
  unsigned char* modulus = nullptr;
  if (CSP_ExportRSAKeyPair(provider, key, &header, &pub, &modulus) != 0) return kErrExport;
  RSAPUBKEY info{};
  std::memcpy(&info, pub, sizeof info);
  KTO_free(header);
  KTO_free(pub);
  int rc = KTO_GetPubKey_PKCS1(static_cast<int>(info.pubexp), static_cast<int>(info.bitlen), kKeyBitsBefore, modulus,
                               out.get());
  KTO_free(modulus);
  return rc == 0 ? 0 : kErrEncode;
}

}  // namespace

CspKeys::~CspKeys() {
  // A caller that takes a container name over must set its field to null, or the name is freed
  // here as well.
  KTO_free(signContainer);
  KTO_free(kmContainer);
}

int MakeCspKeys(const CspKeyRequest& req, CspKeys& out) {
  ResetCspState();
  KeyState& k = Keys();
  bool update = req.updateProvider != nullptr;
  if (CheckClientSystemForCSP() == -1) return kErrNoCryptoApi;
  out.providerName = update ? std::string(req.updateProvider) : neighbours::SelectCSP(req.owner, req.providerFilter);
  if (out.providerName.empty()) return kErrNoProvider;

  auto releaseAll = [&] {
    if (out.signProvider) CSP_ReleaseCSP(out.signProvider);
    if (out.kmProvider) CSP_ReleaseCSP(out.kmProvider);
    out.signProvider = out.kmProvider = 0;
    k.signProvider = k.kmProvider = 0;
  };
  // Keys go before their providers, because a CryptoAPI key handle must not outlive the provider
  // context it came from.
  auto destroyAll = [&] {
    if (out.signKey) CSP_DestroyKey(out.signKey);
    if (out.kmKey) CSP_DestroyKey(out.kmKey);
    out.signKey = out.kmKey = 0;
    k.signKey = k.kmKey = 0;
    releaseAll();
  };

  out.signProvider = k.signProvider = NewKeySet(out.providerName, out.unopenedContainer);
  if (!out.signProvider) return kErrContainer;
  out.signKey = k.signKey = CSP_GenerateRSAKeyPair(out.signProvider, 0, &out.signContainer);
  if (!out.signKey) {
    releaseAll();
    return kErrGenerate;
  }
  if (int rc = PublicKey(out.signProvider, out.signKey, out.signPublic)) {
    destroyAll();
    return rc;
  }
  unsigned char* random = nullptr;
  if (!CSP_CryptGenRandom(out.signProvider, 20, &random) || !random) {
    releaseAll();
    return kErrRandom;
  }
  out.random.Set(std::span<const uint8_t>(random, 20));
  KTO_free(random);
  // Recorded once the new signing pair exists; signCSP_callback uses it for selector 2.
  if (update) k.oldProvider = req.oldSignProvider;
  if (req.singleKey) return 0;

  // The default container normally exists by now, made for the signing pair or present before, so
  // this key set lands under a random name.
  out.kmProvider = k.kmProvider = NewKeySet(out.providerName, out.unopenedContainer);
  if (!out.kmProvider) {
    releaseAll();
    return kErrContainer;
  }
  out.kmKey = k.kmKey = CSP_GenerateRSAKeyPair(out.kmProvider, 1, &out.kmContainer);
  if (!out.kmKey) {
    CSP_DestroyKey(out.signKey);
    out.signKey = k.signKey = 0;
    releaseAll();
    return kErrGenerate;
  }
  if (int rc = PublicKey(out.kmProvider, out.kmKey, out.kmPublic)) {
    destroyAll();
    return rc;
  }
  return 0;
}

}  // namespace nimbra::cmp
