/*
 * Turns a PIN into the hash that checks it and into the key and IV that encrypt the token's
 * records. The first SHA-1 of the PIN is the stored hash, and hashing on from it gives the key
 * material. Both directions share one cipher routine, so a record comes back only under the PIN it
 * was written with.
 */
#include "kbusb_crypto.h"

#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

namespace certmng::kbusb {
namespace {

constexpr int kRounds = 14;

int Sha1(std::span<const uint8_t> in, plat::SecureBytes& out) {
  tarvok::OwnedBin src(in), digest;
  if (KTO_Hash(digest.get(), src.get(), KTO_DIGEST_SHA1) != 0 || digest.view().size() != 20) return -409;
  out.assign(digest.view().begin(), digest.view().end());
  return 0;
}

int Cipher(bool encrypt, const RecordKey& k, std::span<const uint8_t> in, plat::SecureBytes& out) {
  out.clear();
  tarvok::OwnedBin src(in), key(k.key), iv(k.iv), result;
  KTO_CIPHER_PARAM param{};
  int rc = encrypt ? KTO_Encryption(result.get(), src.get(), key.get(), &param, iv.get(), KTO_CIPHER_SEED, KTO_MODE_CBC)
                   : KTO_Decryption(result.get(), src.get(), key.get(), &param, iv.get(), KTO_CIPHER_SEED, KTO_MODE_CBC);
  if (rc != 0) return -1;
  out.assign(result.view().begin(), result.view().end());
  return 0;
}

}  // namespace

int PinDigest(std::string_view pin, plat::SecureBytes& out) {
  return Sha1({reinterpret_cast<const uint8_t*>(pin.data()), pin.size()}, out);
}

int DeriveRecordKey(std::string_view pin, RecordKey& out) {
  plat::SecureBytes d;
  if (PinDigest(pin, d)) return -409;
  // PinDigest was the first round, so the loop adds thirteen (i = 1 to 13). Another count would
  // give another key, and existing records would no longer decrypt.
  for (int i = 1; i < kRounds; ++i) {
    plat::SecureBytes next;
    if (Sha1(d, next)) return -409;
    d.swap(next);
  }
  plat::SecureBytes ivDigest;
  // The final digest has 20 bytes: 0 to 15 become the key, and 16 to 19 are hashed once more to
  // give the IV.
  if (Sha1(std::span<const uint8_t>(d).subspan(16, 4), ivDigest)) return -409;
  out.key.assign(d.begin(), d.begin() + 16);
  out.iv.assign(ivDigest.begin(), ivDigest.begin() + 16);
  return 0;
}

int EncryptRecord(const RecordKey& k, std::span<const uint8_t> plain, plat::SecureBytes& out) {
  return Cipher(true, k, plain, out);
}

int DecryptRecord(const RecordKey& k, std::span<const uint8_t> cipher, plat::SecureBytes& out) {
  return Cipher(false, k, cipher, out);
}

}  // namespace certmng::kbusb
