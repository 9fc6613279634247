// A CMP CA of our own on OpenSSL's CMP server (OSSL_CMP_SRV_CTX), on a free
// loopback port with the RFC 6712 HTTP frame: it certifies the key each
// request carries (read from the request's DER, since OpenSSL 3.0 has no
// getter for the template's key), answers rr and genm, takes PBM under its
// secret and signatures chaining to its own certificate, and keeps the DER
// of every request it got. Runs on a thread of its own, stopped with the object.
#pragma once
#include "cmp_key_archive.h"

#include <openssl/cmp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::test {

class CmpTestCa {
 public:
  // caCertPem/caKeyPem: the issuing CA. Answers are protected under the PBM
  // secret when one is given (the CA's name as their sender), else signed by
  // the CA, or with srvCertPem/srvKeyPem when given (a signer the client must
  // not take for the CA).
  CmpTestCa(const std::filesystem::path& caCertPem, const std::filesystem::path& caKeyPem, const std::string& ref,
            const std::string& secret, const std::filesystem::path& srvCertPem = {},
            const std::filesystem::path& srvKeyPem = {});
  ~CmpTestCa();
  CmpTestCa(const CmpTestCa&) = delete;
  CmpTestCa& operator=(const CmpTestCa&) = delete;
  bool ok() const { return port_ > 0; }
  // The thread that answers every request (pthread_t).
  unsigned long ServingThread() { return static_cast<unsigned long>(thread_.native_handle()); }
  int port() const { return port_; }
  // DER of every request received, in order.
  std::vector<std::vector<uint8_t>> Requests();
  // The pairs a key-recovery request gets back (none until set).
  void SetKeyArchive(KeyArchive archive);

  // KCDSA, which OpenSSL does not know: a request whose template holds an
  // id-kcdsa key has its protection checked by OpenSSL as sent and its proof
  // of possession by this verifier (domain parameters, DER INTEGER y, signed
  // CertRequest DER, signature algorithm OID content, signature value); then
  // OpenSSL's server takes it with that proof marked as verified, and issues
  // for the KCDSA key. Without a verifier, or when it says no, OpenSSL
  // rejects the request for its proof of possession (badPOP).
  using KcdsaVerifier = std::function<bool(std::span<const uint8_t> params, std::span<const uint8_t> y,
                                           std::span<const uint8_t> signedDer, std::span<const uint8_t> algOid,
                                           std::span<const uint8_t> signature)>;
  void SetKcdsaVerifier(KcdsaVerifier verifier);
  // The verifier's verdict on every KCDSA proof of possession, in order.
  std::vector<bool> KcdsaPops();
  // A message protected by a KCDSA signature (a KCDSA old key in a key
  // update, a revocation or their confirmations) has it checked by the same
  // verifier over ProtectedPart, under the key of the first extraCerts
  // certificate, which this CA must have issued; when it holds, OpenSSL's
  // server takes the message as if unprotected, else it rejects it.
  // The verdict on every such message, in order.
  std::vector<bool> KcdsaProtections();
  // From now on KCDSA certificates carry this DER INTEGER y, whatever key
  // the request holds (a CA that certifies the wrong key).
  void IssueKcdsaFor(std::vector<uint8_t> y);
  // From now on issued subjects are C=KR, O=organisation, CN=Issued User (as
  // the national stores file them), not CN=Issued User alone.
  void IssueUnderOrganisation(const std::string& organisation);
  // From now on only this many certificate requests are granted and the
  // ones after are refused (badRequest): a CA that issues the signing pair
  // of a two-pair request and refuses the key-management one.
  void GrantOnly(int requests);
  // The key usage the certificates issued from now on carry, as openssl's
  // configuration names it ("digitalSignature,nonRepudiation"); none when empty.
  void IssueWithKeyUsage(const std::string& usage);

  // A request whose key proves possession indirectly (keyEncipherment, the
  // certificate to come encrypted) is taken once its protection holds, and
  // its certificate goes out encrypted to the template's key (EncryptedValue:
  // AES-128-CBC, the AES key under RSA PKCS #1 v1.5), which OpenSSL 3.0's
  // server cannot do. kRefuse leaves such a request to OpenSSL, which refuses
  // it (badPOP); a lying CA encrypts to another key, or certifies another key.
  enum class EncryptedCertMode { kHonest, kRefuse, kToAnotherKey, kForAnotherKey };
  void SetEncryptedCertMode(EncryptedCertMode mode);
  // How many certificates went out encrypted.
  int EncryptedCerts();
  // The serial numbers of every revocation request, in order; a request for
  // the serial given here is refused (a CA that revokes only one of two;
  // -1 refuses none). A serial this CA revoked before is answered as
  // revoked already (rejection, certRevoked), as RFC 4210 has it.
  std::vector<long> RevocationSerials();
  void RefuseRevocationOf(long serial);
  // A CA that revokes the two certificates of a pair together, whichever of
  // them it is asked for.
  void RevokeTogether(long first, long second);
  // A certificate's serial number as RevocationSerials gives it; -1 for no certificate.
  static long SerialOf(std::span<const uint8_t> certDer);
  // The revocations of a two-pair certificate (serials sign and km): both
  // revoked, then each refused in turn, with the call's result and the
  // serials the CA is asked for (none after a refused first).
  struct TwoPairRevocation {
    const char* name;
    long refused;
    int rc;
    std::vector<long> asked;
  };
  static std::vector<TwoPairRevocation> TwoPairRevocations(long sign, long km) {
    return {{"both revoked", -1, 0, {sign, km}},
            {"the signing certificate refused", sign, -1, {sign}},
            {"the key-management certificate refused", km, -1, {sign, km}}};
  }

 private:
  void Serve();
  void ServeConnection(int fd);
  // Readies a KCDSA request for OpenSSL's server (above); true when msg was
  // rewritten and is to be taken with its proof marked as verified.
  bool KcdsaGate(std::vector<uint8_t>& msg);
  enum class KcdsaProtection { kNone, kGood, kBad };
  KcdsaProtection CheckKcdsaProtection(const std::vector<uint8_t>& msg);
  // Whether the message's protection holds under this CA's secret or trust.
  bool ProtectedAsSent(const std::vector<uint8_t>& msg);
  // Puts the template's KCDSA key into cert; false when it holds none.
  bool SetKcdsaKey(X509* cert, const OSSL_CRMF_MSG* crm);
  // Readies an indirect proof for OpenSSL's server (raVerified in its place);
  // true when msg was rewritten and its answer is to be sealed.
  bool EncryptedCertGate(std::vector<uint8_t>& msg);
  // The answer with its certificate encrypted and protected again; empty
  // when it holds no issued certificate.
  std::vector<uint8_t> SealIssuedCert(const std::vector<uint8_t>& answer);
  static OSSL_CMP_PKISI* Revocation(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, const X509_NAME*, const ASN1_INTEGER*);
  static OSSL_CMP_PKISI* CertRequest(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, int, const OSSL_CRMF_MSG*,
                                     const X509_REQ*, X509**, STACK_OF(X509)**, STACK_OF(X509)**);

  X509* caCert_ = nullptr;
  EVP_PKEY* caKey_ = nullptr;
  OSSL_CMP_SRV_CTX* srv_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  int serial_ = 1000;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> requests_;
  std::string pbmRef_, pbmSecret_;
  KcdsaVerifier kcdsaVerifier_;
  std::vector<bool> kcdsaPops_;
  std::vector<bool> kcdsaProtections_;
  std::vector<uint8_t> kcdsaIssueY_;
  std::string organisation_;
  std::string keyUsage_;

  EncryptedCertMode encryptedMode_ = EncryptedCertMode::kHonest;
  int encryptedCerts_ = 0;
  std::vector<long> revocationSerials_;
  long refusedSerial_ = -1;
  std::set<long> revoked_;
  int grantsLeft_ = -1;  // -1: every request
  std::map<long, long> partners_;
  EVP_PKEY* sealTo_ = nullptr;  // the key of the request being answered (serving thread)

  KeyArchive archive_;
  std::thread thread_;
};

}  // namespace nimbra::test
