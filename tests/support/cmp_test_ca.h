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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::test {

class CmpTestCa {
 public:
  // caCertPem/caKeyPem: the issuing CA. Answers are protected under the PBM
  // secret when one is given, else signed with srvCertPem/srvKeyPem.
  CmpTestCa(const std::filesystem::path& caCertPem, const std::filesystem::path& caKeyPem, const std::string& ref,
            const std::string& secret, const std::filesystem::path& srvCertPem = {},
            const std::filesystem::path& srvKeyPem = {});
  ~CmpTestCa();
  CmpTestCa(const CmpTestCa&) = delete;
  CmpTestCa& operator=(const CmpTestCa&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // DER of every request received, in order.
  std::vector<std::vector<uint8_t>> Requests();
  // The pairs a key-recovery request gets back (none until set).
  void SetKeyArchive(KeyArchive archive);

 private:
  void Serve();
  void ServeConnection(int fd);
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
  KeyArchive archive_;
  std::thread thread_;
};

}  // namespace nimbra::test
