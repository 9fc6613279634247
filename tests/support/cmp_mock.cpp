/*
 * Sets up the certificates for an OpenSSL CMP mock server and runs that server as a child process.
 * CmpPki issues the certificates first, and CmpMock passes their files on the command line, so it
 * needs a CmpPki whose ok() is true. The port stays 0 until a child has been seen alive and
 * accepting connections.
 */
#include "cmp_mock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbra::test {
namespace {

// Probes by really connecting, so the server sees a short connection without a request.
bool Connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CmpPki::CmpPki(const std::filesystem::path& dir) {
  ca = std::make_unique<TestCa>(dir, "/C=KR/O=Test/CN=CMP Test CA");
  if (!ca->ok()) {
    error = ca->error();
    return;
  }
  IssueOptions srv;
  srv.keyUsage = "digitalSignature";
  server = ca->Issue("/C=KR/O=Test/CN=Mock CMP Server", srv);
  IssueOptions usr;
  usr.keyUsage = "digitalSignature,keyEncipherment";
  user = ca->Issue("/C=KR/O=Test/CN=New User", usr);
  if (server.der.empty() || user.der.empty()) error = ca->error();
}

CmpMock::CmpMock(const CmpPki& pki, const std::filesystem::path& dir, std::vector<std::string> extra,
                 const std::string& ref, const std::string& secret, const IssuedCert* signer) {
  const IssuedCert& srv = signer ? *signer : pki.ca->cert();
  // Another process can take the port between the pick and the child's bind, so a failed start is
  // tried again with a newly picked port.
  for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
    int port = PickFreePort();
    ChildOptions o;
    o.args = {"openssl", "cmp", "-port", std::to_string(port), "-srv_ref", ref, "-srv_secret", "pass:" + secret,
              "-srv_cert", srv.cert_pem.string(), "-srv_key", srv.key_pem.string(),
              "-srv_trusted", pki.ca->cert().cert_pem.string(), "-rsp_cert", pki.user.cert_pem.string(),
              "-rsp_capubs", pki.ca->cert().cert_pem.string(), "-rsp_extracerts",
              pki.ca->cert().cert_pem.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.stderr_file = dir / "cmp-mock.log";
    auto proc = std::make_unique<ChildProcess>(o);
    if (!proc->started()) continue;
    // The wait also ends when the child exits. Both conditions are then asked again, as a stranger
    // may be answering on that port.
    if (WaitUntil([&] { return Connectable(port) || !proc->Running(); }) && proc->Running() && Connectable(port)) {
      proc_ = std::move(proc);
      port_ = port;
    }
  }
}

}  // namespace nimbra::test
