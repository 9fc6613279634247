// Per-user data protection: what one user seals only that user's key opens.
// The key is 32 random bytes in a 0600 file of the machine root (which only
// its user may enter); sealed data is "NPD1", a 12-byte nonce, the 16-byte
// GCM tag and the cipher text.
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "crypt_internal.h"
#include <plat/machine.h>

namespace plat::crypt {
namespace {

namespace fs = std::filesystem;
constexpr uint8_t kSealedMagic[4] = {'N', 'P', 'D', '1'};
// The head is 4 + 12 + 16 = 32 bytes, so 100 bytes of plain text seal to 132. Both directions find
// nonce, tag and cipher text by adding these sizes in this order, so changing one changes the
// format.
constexpr size_t kKey = 32, kNonce = 12, kTag = 16, kHead = sizeof kSealedMagic + kNonce + kTag;

fs::path KeyPath() { return MachineRoot() / "crypt" / "protect.key"; }

// Succeeds for an existing key file that passes the checks below and creates nothing. The buffer
// is resized before the checks run, so its content means something only when the result is true.
bool ReadKey(SecureBytes& key) {
  int fd = ::open(KeyPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  key.assign(kKey, 0);
  // Mode 0600 passes because 0600 & 077 is 0, while 0640 leaves 040 and is refused. The exact size
  // is tested before the read, so a longer file is not accepted for its first 32 bytes.
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKey) && ::read(fd, key.data(), kKey) == static_cast<ssize_t>(kKey);
  ::close(fd);
  return ok;
}

// The user's key, made once; two processes racing keep the first file written.
bool UserKey(SecureBytes& key) {
  // The mutex orders the threads of this process, which would otherwise share one temporary name,
  // since that name differs only by process id. Other processes are handled by link() further
  // down.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (ReadKey(key)) return true;
  std::error_code ec;
  fs::create_directories(KeyPath().parent_path(), ec);
  ::chmod(KeyPath().parent_path().c_str(), 0700);
  SecureBytes fresh(kKey);
  if (RAND_bytes(fresh.data(), static_cast<int>(kKey)) != 1) return false;
  std::string tmp = KeyPath().string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Without a temporary file no key can be made here, but another process may have finished one
  // since the first look, so the file is read once more.
  if (fd < 0) return ReadKey(key);
  // The bytes are written and flushed before link() gives them the final name, so a reader does
  // not find a half-written key there.
  bool ok = ::write(fd, fresh.data(), kKey) == static_cast<ssize_t>(kKey) && ::fsync(fd) == 0;
  // close() stands first in the condition so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  // link() keeps a key another process made first.
  if (ok) ::link(tmp.c_str(), KeyPath().c_str());
  ::unlink(tmp.c_str());
  // The file is read back instead of returning the fresh bytes: if link() lost the race, the file
  // holds the other process's key, and data sealed with the fresh one could not be opened again.
  return ReadKey(key);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A null blob, a null pointer and a zero length all become the empty view, so sealing with empty
// entropy and opening with none match.
ByteView Entropy(const DATA_BLOB* e) {
  return e && e->pbData && e->cbData ? ByteView(e->pbData, e->cbData) : ByteView();
}

// The block comes from malloc because CryptMemFree measures it with malloc_usable_size and gives
// it to free. An empty result still gets one byte, so pbData is not null on success; on failure
// the output blob is left untouched.
BOOL HandOut(const uint8_t* data, size_t n, DATA_BLOB* out) {
  auto* p = static_cast<BYTE*>(std::malloc(n ? n : 1));
  if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (n) std::memcpy(p, data, n);
  out->pbData = p;
  out->cbData = static_cast<DWORD>(n);
  return TRUE;
}

}  // namespace
}  // namespace plat::crypt

using namespace plat::crypt;
using plat::ByteView;
using plat::SecureBytes;
using plat::Wipe;

CRYPT_API BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, void*, void*, DWORD, DATA_BLOB* out) {
  try {
    // A null data pointer is accepted together with length 0; such input seals to the 32-byte head
    // alone.
    if (!in || (!in->pbData && in->cbData) || !out) return Fail(ERROR_INVALID_PARAMETER);
    SecureBytes key;
    if (!UserKey(key)) return Fail(ERROR_ACCESS_DENIED);
    std::vector<uint8_t> sealed(kHead + in->cbData);
    std::memcpy(sealed.data(), kSealedMagic, sizeof kSealedMagic);
    uint8_t* nonce = sealed.data() + sizeof kSealedMagic;
    uint8_t* tag = nonce + kNonce;
    uint8_t* body = tag + kTag;
    // Each call draws a new nonce, because GCM loses its protection when a nonce is used twice
    // under one key.
    if (RAND_bytes(nonce, static_cast<int>(kNonce)) != 1) return Fail(NTE_FAIL);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    int n = 0;
    ByteView aad = Entropy(entropy);
    // GCM fixes the order: key and nonce, then the entropy as additional data (null output), then
    // the text, then the final step, and only after that can the tag be fetched. The entropy is
    // authenticated but not stored, so the caller must supply it again to open the data.
    bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
              (in->cbData == 0 ||
               EVP_EncryptUpdate(c.get(), body, &n, in->pbData, static_cast<int>(in->cbData)) == 1) &&
              EVP_EncryptFinal_ex(c.get(), body + in->cbData, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), tag) == 1;
    if (!ok) return Fail(NTE_FAIL);
    return HandOut(sealed.data(), sealed.size(), out);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

CRYPT_API BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void*, void*, DWORD,
                                  DATA_BLOB* out) {
  try {
    // The sealed form holds no description, so the caller gets null here, set before the checks so
    // that it also holds on failure.
    if (description) *description = nullptr;
    if (!in || !in->pbData || !out) return Fail(ERROR_INVALID_PARAMETER);
    // The length test comes first: it keeps the comparison inside the input and the later
    // subtraction from wrapping. Exactly 32 bytes is valid and opens to empty data.
    if (in->cbData < kHead || std::memcmp(in->pbData, kSealedMagic, sizeof kSealedMagic) != 0)
      return Fail(ERROR_INVALID_DATA);
    SecureBytes key;
    // The key is read, not made on demand as in sealing, since a new key could not open data that
    // already exists.
    if (!ReadKey(key)) return Fail(ERROR_INVALID_DATA);
    const uint8_t* nonce = in->pbData + sizeof kSealedMagic;
    const uint8_t* tag = nonce + kNonce;
    const uint8_t* body = tag + kTag;
    const size_t len = in->cbData - kHead;
    // The spare 16 bytes keep plain.data() + len inside the buffer for the final call, also when
    // len is 0.
    SecureBytes plain(len + 16);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    int n = 0;
    ByteView aad = Entropy(entropy);
    // Decryption fills the buffer before the tag has been checked; the final call does that check.
    // Nothing may leave the buffer before ok is known. A wrong key, other entropy or a changed
    // byte all end in ERROR_INVALID_DATA.
    bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
              (len == 0 || EVP_DecryptUpdate(c.get(), plain.data(), &n, body, static_cast<int>(len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), const_cast<uint8_t*>(tag)) ==
                  1 &&
              EVP_DecryptFinal_ex(c.get(), plain.data() + len, &n) == 1;
    if (!ok) return Fail(ERROR_INVALID_DATA);
    return HandOut(plain.data(), len, out);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

CRYPT_API void CryptMemFree(void* p) {
  if (!p) return;
  // Unsealed bytes are secrets: wiped over the whole block before it is freed.
  Wipe(p, malloc_usable_size(p));
  std::free(p);
}
