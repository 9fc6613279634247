// The client context and the internal operations the handshake steps share.
// Field order follows the context record; each hash over the handshake so far
// finishes a copy of the running digests, which go on.
#pragma once
#include <NimbraSSL_QM.h>
#include <plat/secure.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/cipher.h>
#include <tarvok/digest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

struct ZRSSL_RECORD {
  uint8_t type = 0;
  uint8_t version[2]{};
  uint8_t length[2]{};
  plat::SecureBytes payload;
};

struct ZRSSL_HashFree {
  void operator()(KTO_HASH_CTX* h) const { KTO_CSP_HashFree(h); }
};
using ZRSSL_RunningDigest = std::unique_ptr<KTO_HASH_CTX, ZRSSL_HashFree>;

namespace zrssl {
// Owners of the context's records, each released by its own free function.
struct DataFree {
  void operator()(ZRSSL_DATA* d) const { ZRSSL_Free_Data(d); }
};
struct DataListFree {
  void operator()(ZRSSL_DATA_LIST* l) const { ZRSSL_Free_DataList(l); }
};
struct PemTextFree {  // C heap text, wiped first
  void operator()(char* t) const {
    plat::WipeText(t);
    std::free(t);
  }
};
struct CertificateFree {  // a decoded KTO_Certificate (PDU 177)
  void operator()(void* c) const { KTO_ASN_FreePDU(c, 177); }
};
using OwnedData = std::unique_ptr<ZRSSL_DATA, DataFree>;
using OwnedDataList = std::unique_ptr<ZRSSL_DATA_LIST, DataListFree>;
using OwnedPemText = std::unique_ptr<char, PemTextFree>;
using OwnedCertificate = std::unique_ptr<void, CertificateFree>;

// One direction's record protection kept between records: the cipher keyed
// once, the MAC's digest engine, and a scratch for the MAC's digests. The
// cipher is keyed again whenever the suite's cipher or the key it was keyed
// with changes.
struct RecordDirection {
  tarvok::KeptCipher cipher;
  tarvok::KeptDigest digest;
  plat::SecureBytes keyed_with;  // cipher number, then the key bytes
  plat::SecureBytes scratch;
};
}  // namespace zrssl

struct ZRSSL_CONTEXT {
  ZRSSL_CLIENT_CONFIG* config = nullptr;  // the caller's
  int socket = -1;                        // the caller's
  int error = 0;
  uint8_t resumed = 0, encrypt_on = 0, decrypt_on = 0, server_role = 0;
  int32_t cert_requested = 0;
  int32_t timeout = 0;
  zrssl::OwnedData session_id;
  zrssl::OwnedData identity;
  uint8_t version_major = 0, version_minor = 0;
  uint8_t key_type = 0;
  zrssl::OwnedDataList client_chain;
  zrssl::OwnedPemText client_pem;
  zrssl::OwnedCertificate client_cert;
  KTO_CERT_INFO client_info{};
  zrssl::OwnedData private_key;
  zrssl::OwnedDataList server_chain;
  zrssl::OwnedCertificate server_cert;
  KTO_CERT_INFO server_info{};
  zrssl::OwnedPemText server_pem;
  zrssl::OwnedDataList ca_names;
  time_t completed = 0;
  ZRSSL_RunningDigest digest_a, digest_b;  // toolkit hashes 2 and 4 over every handshake message
  uint8_t client_random[32]{}, server_random[32]{};
  zrssl::OwnedData pre_master;
  zrssl::OwnedData master;
  struct {
    uint8_t family, number, block_code, hash_code, cipher_type, block_size, key_length, mac_length, iv_length, kind;
  } suite{};
  zrssl::OwnedData server_value;
  zrssl::OwnedData server_params;
  zrssl::OwnedData agreement[3];
  uint8_t server_mac[20]{}, client_mac[20]{};
  uint8_t server_key[40]{}, client_key[40]{};
  uint8_t server_iv[40]{}, client_iv[40]{};
  uint8_t scratch[65536]{};
  zrssl::RecordDirection sending, receiving;

  ZRSSL_CONTEXT() = default;
  ZRSSL_CONTEXT(const ZRSSL_CONTEXT&) = delete;
  ZRSSL_CONTEXT& operator=(const ZRSSL_CONTEXT&) = delete;
  // The owners release the records; the key block and the scratch that
  // received every payload are wiped here.
  ~ZRSSL_CONTEXT() {
    for (auto* key : {server_mac, client_mac}) plat::Wipe(key, sizeof server_mac);
    for (auto* key : {server_key, client_key, server_iv, client_iv}) plat::Wipe(key, sizeof server_key);
    plat::Wipe(scratch, sizeof scratch);
  }
};
namespace zrssl {

// Codes of the record layer and the handshake.
enum : int {
  kNoMemory = -10,
  kBadArgument = -15,
  kServerRejected = -20,
  kSignLength = -33,
  kEncrypt = -80,
  kDecryptEmpty = -81,
  kRead = -90,
  kWrite = -91,
  kMalformed = -110,
  kMacMismatch = -120,
  kCrypto = -140,
  kHandshakeFailure = -140,  // as alert 40 gives it: a suite the client did not offer
  kNoSelection = -141,
  kBadCertificate = -146,
  kUnexpectedMessage = -147,
};

int Fail(ZRSSL_CONTEXT* ctx, int code);

// Socket I/O with the context's time-out (POSIX descriptors).
long SendTimeout(int fd, const uint8_t* p, size_t n, int flags, int timeout);
long RecvTimeout(int fd, uint8_t* p, size_t n, int flags, int timeout);
long WriteAll(int fd, int timeout, const uint8_t* p, size_t n);
long ReadExactly(int fd, int timeout, uint8_t* p, size_t n);

// Records.
int WriteRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec);  // 1, else the error
bool ReadRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec);
void SendAlert(ZRSSL_CONTEXT* ctx, uint8_t level, uint8_t description);
int ProtectRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec);
int OpenRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec);
// A record of type with the context's version around payload.
ZRSSL_RECORD MakeRecord(const ZRSSL_CONTEXT* ctx, uint8_t type, std::span<const uint8_t> payload);
// The toolkit cipher of a block code per direction (true: protect), or 0.
int RecordCipher(uint8_t blockCode, bool protect);

// Digests through the toolkit.
plat::SecureBytes Hash(int digest, std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace zrssl
