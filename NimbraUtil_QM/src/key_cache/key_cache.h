// The session cache: hidden per-session folders below the product temp folder,
// the per-address key seeds and the sealed session record. The storing and
// restoring operations and the white-box tests reach the primitives here.
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>
#include <plat/secure.h>
#include <tarvok/common.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct SelectUserCertState;

namespace util::kcache {

inline constexpr char kCertFile[] = "_nimbracc_.dat";
inline constexpr char kKeyFile[] = "_nimbrack_.dat";
inline constexpr char kKmCertFile[] = "_nimbrakc_.dat";
inline constexpr char kKmKeyFile[] = "_nimbrakk_.dat";
inline constexpr char kSecInfoFile[] = "_nimbrasi_.dat";
inline constexpr char kLocationFile[] = "_nimbracl_.dat";
inline constexpr char kCourtPinFile[] = "ICCardPin4Court";

inline constexpr int kCacheKeyEntries = 32;
inline constexpr size_t kAddrField = 256, kKeyField = 40, kSessionNameSize = 260;

#pragma pack(push, 1)
// The plain session record inside the sealed file; byte-exact.
struct SecInfoData {
  int32_t location;
  char subject[1024];
  char issuer[1024];
  uint8_t keyDigest[20];
  char password[128];
  char pin[128];
  char provider[260];
};
#pragma pack(pop)
static_assert(sizeof(SecInfoData) == 2588, "SecInfoData");
static_assert(offsetof(SecInfoData, issuer) == 1028 && offsetof(SecInfoData, keyDigest) == 2052 &&
                  offsetof(SecInfoData, password) == 2072 && offsetof(SecInfoData, pin) == 2200 &&
                  offsetof(SecInfoData, provider) == 2328,
              "SecInfoData offsets");

// The session name of an address, or nullopt when the name would hold a
// separator, a drive colon or "..", or not fit 260 bytes: a refused address
// names no folder at all.
std::optional<std::string> SessionName(std::string_view xaddr, int pidFlag, unsigned long pid);
// "<temp>\data\<session name>", or nullopt for a refused address.
std::optional<std::string> SessionDir(const char* xaddr, int pidFlag);

int saveCacheDataPID(const char* xaddr, const char* name, const unsigned char* data, int len, int pidFlag);
// out receives the toolkit buffer (KTO_BIN_Reset) only on success.
int loadCacheDataPID(const char* xaddr, const char* name, KTO_BIN* out, int pidFlag);
int deleteCacheDataPID(const char* xaddr, const char* name, int pidFlag);

int setRandom(char* dst, int size);
int genCacheKey(const char* xaddr);
int genCacheKeyEx(const char* xaddr, const char* seed);
const char* getCacheKey(const char* xaddr);
void clearCacheKey(const char* xaddr);
// The installation's fixed seed (option 0x1000): the CacheSeed setting when it
// is 32 lower-case hex digits, else the built-in value.
plat::SecureString FixedSeed();

// The sealing key text's digest cut to SEED's 16 bytes.
int SealKey(const char* seed, const char* xaddr, const char* subject, const char* issuer, KTO_BIN* key);
// The record's key digest covers the signing key's bytes and, when the session
// holds one, the key-management key's (_nimbrakk_.dat): SHA-1 of the key alone
// without it (as older records hold), else SHA-1 of the two keys' SHA-1s.
int KeyFilesDigest(std::span<const uint8_t> key, std::span<const uint8_t> kmKey, uint8_t out[20]);
int saveSecInfoDataPID(SelectUserCertState* state, const char* subject, const char* issuer,
                       const unsigned char* keyData, int keyLen, int pidFlag);
// out: the opened 2,588-byte record (KTO_BIN_Reset), only on success.
int loadSecInfoDataPID(const char* xaddr, const char* subject, const char* issuer, const char* seed, KTO_BIN* out,
                       int pidFlag);
int verifySecInfoData(const unsigned char* record, int len, const unsigned char* keyData, int keyLen,
                      const char* subject, const char* issuer);
// As above, with the session's key-management key (empty: none).
int verifySecInfoData(const unsigned char* record, int len, const unsigned char* keyData, int keyLen,
                      std::span<const uint8_t> kmKey, const char* subject, const char* issuer);
void DeleteCacheFilePID(const char* xaddr, int option, int pidFlag);

// The per-medium stores of a dialog's choice: 0 or -1.
int CacheHardCertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                        int pidFlag);
int CacheFileCertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                        int pidFlag);
int CacheICCardCertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                          int pidFlag);
int CacheUSBTokenZIVICertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
                                int saveSecInfo, int pidFlag);
int CacheMPhoneCertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                          int pidFlag);
int CachePKCS11InfoPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int pidFlag);

// The readers behind the restoring exports.
int GetCertKeyFromCacheImpl(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                            const char* password, const char* caList, int location, char* pin, const char* serial,
                            int checkRandom, int pidFlag, int* errCode, char* errText);

// The location a _nimbracl_.dat holds: over 11 bytes read as "0"; else its
// leading decimal digits (none: 0).
int LocationFromText(std::span<const uint8_t> bytes);

// The court card's PIN of the session, sealed per user (8 bytes, zero-padded).
int SaveCourtPin(const char* xaddr, std::string_view pin, int pidFlag);
plat::SecureString LoadCourtPin(const char* xaddr, int pidFlag);
// The court card's initial PIN: the CourtInitialPin setting, else "737373".
plat::SecureString CourtInitialPin();

// The subject and issuer DN texts of a DER certificate, or false.
bool CertDNs(const unsigned char* der, int len, std::string& subject, std::string& issuer);

}  // namespace util::kcache
