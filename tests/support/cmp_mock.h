// The OpenSSL CLI's CMP mock server on a free loopback port, with the small
// PKI it needs (a CA, the server's certificate, one user key and the
// certificate the mock hands out for it). Stopped by pid with the object.
#pragma once
#include "child_process.h"
#include "test_pki.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::test {

struct CmpPki {
  explicit CmpPki(const std::filesystem::path& dir);
  bool ok() const { return error.empty(); }
  std::string error;
  std::unique_ptr<TestCa> ca;
  // server: an end-entity certificate under the CA (not the CA); user: the
  // certificate -rsp_cert returns.
  IssuedCert server, user;
};

class CmpMock {
 public:
  // extra: more server options ("-pkistatus", "2", ...); secret: -srv_secret.
  // Signed answers carry the CA's own signature, or signer's when given (a
  // certificate the client must not take for the CA's).
  CmpMock(const CmpPki& pki, const std::filesystem::path& dir, std::vector<std::string> extra = {},
          const std::string& ref = "mock", const std::string& secret = "1234-5678",
          const IssuedCert* signer = nullptr);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace nimbra::test
