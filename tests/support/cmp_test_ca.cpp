/*
 * Runs a CMP certificate authority inside the test process, on a loopback port and a thread of its
 * own. The constructor readies OpenSSL's CMP server context and the socket, then starts Serve,
 * which handles one connection at a time. ServeConnection cuts HTTP requests out of the stream,
 * records each one and either answers a key recovery itself or lets OpenSSL process the message,
 * which calls back into CertRequest and Revocation. The test's thread changes settings and reads
 * records through the public methods; lock_ guards what the two threads share there.
 */
#include "cmp_test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace nimbra::test {
namespace {

// A DER walker over the request's bytes.
struct Der {
  const uint8_t* p;
  size_t n;
  // The next element: its tag and content; the walker moves past it.
  bool Next(uint8_t& tag, Der& content) {
    // Fails on fewer than two bytes, on the indefinite length form, on lengths of more than three
    // bytes and on content running past the end; the walker then stays where it was.
    if (n < 2) return false;
    tag = p[0];
    size_t len = p[1], head = 2;
    if (len & 0x80) {
      size_t k = len & 0x7f;
      if (k == 0 || k > 3 || n < 2 + k) return false;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
      head += k;
    }
    if (n - head < len) return false;
    content = {p + head, len};
    p += head + len;
    n -= head + len;
    return true;
  }
};

// The SubjectPublicKeyInfo of a CertReqMsg's template: CertReqMsg ::= SEQUENCE
// { certReq SEQUENCE { certReqId, certTemplate SEQUENCE { ... [6] IMPLICIT
// SubjectPublicKeyInfo ... } ... } ... }.
EVP_PKEY* TemplateKey(const OSSL_CRMF_MSG* crm) {
  unsigned char* der = nullptr;
  int n = i2d_OSSL_CRMF_MSG(crm, &der);
  if (n <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  Der msg{der, size_t(n)}, body{}, req{}, tmpl{}, field{}, id{};
  uint8_t tag = 0;
  // Goes by position, not by tag: the id is read only to step over it and reach the template.
  if (msg.Next(tag, body) && body.Next(tag, req) && req.Next(tag, id) && req.Next(tag, tmpl)) {
    while (tmpl.Next(tag, field)) {
      if (tag != 0xA6) continue;
      // The implicit tag [6] replaced the SEQUENCE tag, which d2i_PUBKEY needs, so the header is
      // put back with a two-byte length: 290 bytes of content get 30 82 01 22. This holds for
      // content up to 65535 bytes.
      std::vector<uint8_t> spki{0x30, 0x82, uint8_t(field.n >> 8), uint8_t(field.n)};
      spki.insert(spki.end(), field.p, field.p + field.n);
      const unsigned char* q = spki.data();
      key = d2i_PUBKEY(nullptr, &q, long(spki.size()));
      break;
    }
  }
  OPENSSL_free(der);
  return key;
}

// Answers a general message with the items it asked about. They are deep-copied because request
// and response each free their own list.
int Genm(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, const STACK_OF(OSSL_CMP_ITAV)* in, STACK_OF(OSSL_CMP_ITAV)** out) {
  *out = sk_OSSL_CMP_ITAV_deep_copy(in, OSSL_CMP_ITAV_dup, OSSL_CMP_ITAV_free);
  return *out != nullptr;
}
void Error(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, const OSSL_CMP_PKISI*, const ASN1_INTEGER*,
           const OSSL_CMP_PKIFREETEXT*) {}
// Accepts whatever the client reports about its new certificate.
int CertConf(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, int, const ASN1_OCTET_STRING*, const OSSL_CMP_PKISI*) {
  return 1;
}
// Fails any poll: CertRequest either grants or rejects at once, so no request is left waiting.
int PollReq(OSSL_CMP_SRV_CTX*, const OSSL_CMP_MSG*, int, OSSL_CMP_MSG**, int64_t*) { return 0; }
// Null when the file cannot be opened or holds no certificate; the caller frees the result.
X509* ReadCert(const std::filesystem::path& p) {
  X509* x = nullptr;
  if (FILE* f = fopen(p.c_str(), "r")) {
    x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  return x;
}

EVP_PKEY* ReadKey(const std::filesystem::path& p) {
  EVP_PKEY* k = nullptr;
  if (FILE* f = fopen(p.c_str(), "r")) {
    k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  return k;
}

// Swallows OpenSSL's CMP log lines; 1 tells it that the line was dealt with.
int Quiet(const char*, const char*, int, OSSL_CMP_severity, const char*) { return 1; }

}  // namespace

CmpTestCa::CmpTestCa(const std::filesystem::path& caCertPem, const std::filesystem::path& caKeyPem,
                     const std::string& ref, const std::string& secret, const std::filesystem::path& srvCertPem,
                     const std::filesystem::path& srvKeyPem) {
  caCert_ = ReadCert(caCertPem);
  caKey_ = ReadKey(caKeyPem);
  // Without the CA's certificate and key no context, socket or thread is made.
  if (!caCert_ || !caKey_) return;
  srv_ = OSSL_CMP_SRV_CTX_new(nullptr, nullptr);
  OSSL_CMP_SRV_CTX_init(srv_, this, CertRequest, Revocation, Genm, Error, CertConf, PollReq);
  OSSL_CMP_CTX* ctx = OSSL_CMP_SRV_CTX_get0_cmp_ctx(srv_);
  OSSL_CMP_CTX_set_log_cb(ctx, Quiet);
  pbmRef_ = ref;
  pbmSecret_ = secret;
  // A secret selects MAC protection for the answers. Without one they are signed, by the server
  // certificate if a path is given and by the CA's own otherwise.
  if (!secret.empty()) {
    OSSL_CMP_CTX_set1_referenceValue(ctx, reinterpret_cast<const unsigned char*>(ref.data()), int(ref.size()));
    OSSL_CMP_CTX_set1_secretValue(ctx, reinterpret_cast<const unsigned char*>(secret.data()), int(secret.size()));
    OSSL_CMP_CTX_set1_subjectName(ctx, X509_get_subject_name(caCert_));
  } else {
    X509* srvCert = ReadCert(srvCertPem.empty() ? caCertPem : srvCertPem);
    EVP_PKEY* srvKey = ReadKey(srvKeyPem.empty() ? caKeyPem : srvKeyPem);
    OSSL_CMP_CTX_set1_cert(ctx, srvCert);
    OSSL_CMP_CTX_set1_pkey(ctx, srvKey);
    // The set1 calls took references of their own, so these are released here.
    X509_free(srvCert);
    EVP_PKEY_free(srvKey);
  }
  X509_STORE* trusted = X509_STORE_new();
  X509_STORE_add_cert(trusted, caCert_);
  // The context takes over the store, which is why the destructor does not free it. Signed
  // requests are verified against this one CA certificate.
  OSSL_CMP_CTX_set0_trustedStore(ctx, trusted);

  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address has port 0, so the system picks a free one and getsockname tells which.
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the context and the listening socket from its first
  // moment.
  thread_ = std::thread([this] { Serve(); });
}

CmpTestCa::~CmpTestCa() {
  // The thread has to be gone before anything it uses is freed. Its waits for data last 50 ms at a
  // time, after which it looks at stop_ again.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
  OSSL_CMP_SRV_CTX_free(srv_);
  EVP_PKEY_free(sealTo_);
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
}

void CmpTestCa::SetKeyArchive(KeyArchive archive) {
  std::lock_guard<std::mutex> g(lock_);
  archive_ = std::move(archive);
}

// Returns a copy, since the server thread may append while the caller reads.
std::vector<std::vector<uint8_t>> CmpTestCa::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void CmpTestCa::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The timeout is what lets the loop notice stop_ when no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

void CmpTestCa::ServeConnection(int fd) {
  // Outlives a single request: bytes received beyond one message stay here as the start of the
  // next on the same connection.
  std::string buf;
  // Reads until buf holds at least want bytes; false when the client left or we stop.
  auto fill = [&](auto done) {
    while (!done()) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, size_t(n));
    }
    return true;
  };
  while (!stop_) {
    if (!fill([&] { return buf.find("\r\n\r\n") != std::string::npos; })) return;
    size_t end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, end);
    // The header name is matched in exactly this spelling, and 16 is its length with the colon and
    // space. A request without it ends the connection unanswered.
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return;
    size_t length = std::stoul(head.substr(at + 16));
    // The 4 is the blank line's CR LF CR LF. With a head of 120 bytes and a body of 300, 424 bytes
    // have to be there.
    if (!fill([&] { return buf.size() >= end + 4 + length; })) return;
    std::string body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.emplace_back(body.begin(), body.end());
    }
    // The checks and gates below work on this copy; requests_ keeps the bytes as they arrived.
    std::vector<uint8_t> message(body.begin(), body.end());
    KcdsaProtection kcdsaProtection = CheckKcdsaProtection(message);
    if (kcdsaProtection != KcdsaProtection::kNone) {
      std::lock_guard<std::mutex> g(lock_);
      kcdsaProtections_.push_back(kcdsaProtection == KcdsaProtection::kGood);
    }
    bool kcdsa = KcdsaGate(message);
    bool sealed = !kcdsa && EncryptedCertGate(message);
    // The context is shared by all requests, so these allowances are set anew for each and
    // withdrawn after processing. Leaving them on would let the next unprotected request through.
    OSSL_CMP_SRV_CTX_set_accept_unprotected(srv_, kcdsa || sealed || kcdsaProtection == KcdsaProtection::kGood);
    OSSL_CMP_SRV_CTX_set_accept_raverified(srv_, kcdsa || sealed);
    const unsigned char* q = message.data();
    OSSL_CMP_MSG* req = d2i_OSSL_CMP_MSG(nullptr, &q, long(message.size()));
    std::vector<uint8_t> krp;
    if (IsKeyRecoveryRequest(req)) {
      std::lock_guard<std::mutex> g(lock_);
      krp = AnswerKeyRecovery(OSSL_CMP_SRV_CTX_get0_cmp_ctx(srv_), req, requests_.back(), archive_, caCert_);
    }
    // Runs without lock_, since the callbacks take it themselves and the mutex is not recursive. A
    // key recovery for which no answer could be built also ends up here.
    OSSL_CMP_MSG* rsp = req && krp.empty() ? OSSL_CMP_SRV_process_request(srv_, req) : nullptr;
    OSSL_CMP_MSG_free(req);
    OSSL_CMP_SRV_CTX_set_accept_unprotected(srv_, 0);
    OSSL_CMP_SRV_CTX_set_accept_raverified(srv_, 0);
    unsigned char* der = nullptr;
    int n = rsp ? i2d_OSSL_CMP_MSG(rsp, &der) : 0;
    OSSL_CMP_MSG_free(rsp);
    // A non-empty sealed answer replaces OpenSSL's, and an empty one leaves it in place. The copy
    // comes from OPENSSL_memdup so that the one OPENSSL_free below suits either.
    if (std::vector<uint8_t> sealedAnswer = sealed && n > 0 ? SealIssuedCert({der, der + n}) : std::vector<uint8_t>{};
        !sealedAnswer.empty()) {
      OPENSSL_free(der);
      der = static_cast<unsigned char*>(OPENSSL_memdup(sealedAnswer.data(), sealedAnswer.size()));
      n = der ? int(sealedAnswer.size()) : 0;
    }
    // Dropped after each request, because CertRequest takes a set sealTo_ as a sign that the
    // current answer is to be encrypted.
    EVP_PKEY_free(sealTo_);
    sealTo_ = nullptr;
    // With a krp OpenSSL was not asked, so der is still null and nothing is overwritten.
    if (!krp.empty()) {
      der = static_cast<unsigned char*>(OPENSSL_memdup(krp.data(), krp.size()));
      n = der ? int(krp.size()) : 0;
    }
    // Without an answer the client still gets status 200, with an empty body.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/pkixcmp\r\nConnection: keep-alive\r\n"
                      "Content-Length: " + std::to_string(n > 0 ? n : 0) + "\r\n\r\n";
    if (n > 0) out.append(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    // MSG_NOSIGNAL turns a client that has left into a failed send; the default SIGPIPE would end
    // the whole test process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return;
  }
}

OSSL_CMP_PKISI* CmpTestCa::Revocation(OSSL_CMP_SRV_CTX* srv, const OSSL_CMP_MSG*, const X509_NAME*,
                                      const ASN1_INTEGER* serial) {
  auto* self = static_cast<CmpTestCa*>(OSSL_CMP_SRV_CTX_get0_custom_ctx(srv));
  long n = serial ? ASN1_INTEGER_get(serial) : -1;
  std::lock_guard<std::mutex> hold(self->lock_);
  // Recorded before the decision, so refused and repeated requests show up in RevocationSerials
  // too. A request without a serial counts as -1.
  self->revocationSerials_.push_back(n);
  if (n == self->refusedSerial_)
    return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badRequest,
                                   "not revoked");
  if (self->revoked_.count(n))
    return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_certRevoked,
                                   "revoked already");
  self->revoked_.insert(n);
  // The partner is revoked silently. After RevokeTogether(5, 6), a request for 5 is accepted and a
  // later one for 6 is told it was revoked already.
  if (auto partner = self->partners_.find(n); partner != self->partners_.end()) self->revoked_.insert(partner->second);
  return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_accepted, 0, nullptr);
}

// Entered in both directions, so it does not matter which of the two is revoked first.
void CmpTestCa::RevokeTogether(long first, long second) {
  std::lock_guard<std::mutex> hold(lock_);
  partners_[first] = second;
  partners_[second] = first;
}

std::vector<long> CmpTestCa::RevocationSerials() {
  std::lock_guard<std::mutex> hold(lock_);
  return revocationSerials_;
}

// Gives the number in the form Revocation compares and records; -1 when the bytes are no
// certificate.
long CmpTestCa::SerialOf(std::span<const uint8_t> certDer) {
  const unsigned char* p = certDer.data();
  X509* x = d2i_X509(nullptr, &p, long(certDer.size()));
  long serial = x ? ASN1_INTEGER_get(X509_get0_serialNumber(x)) : -1;
  X509_free(x);
  return serial;
}

// Holds one serial at a time; a second call replaces the first.
void CmpTestCa::RefuseRevocationOf(long serial) {
  std::lock_guard<std::mutex> hold(lock_);
  refusedSerial_ = serial;
}

void CmpTestCa::IssueUnderOrganisation(const std::string& organisation) {
  std::lock_guard<std::mutex> hold(lock_);
  organisation_ = organisation;
}

// GrantOnly(2) grants two requests and rejects the third; 0 rejects at once and a negative number
// sets no limit.
void CmpTestCa::GrantOnly(int requests) {
  std::lock_guard<std::mutex> hold(lock_);
  grantsLeft_ = requests;
}

// The text uses OpenSSL's configuration syntax, such as digitalSignature,keyEncipherment. Empty
// leaves the extension out.
void CmpTestCa::IssueWithKeyUsage(const std::string& usage) {
  std::lock_guard<std::mutex> hold(lock_);
  keyUsage_ = usage;
}

OSSL_CMP_PKISI* CmpTestCa::CertRequest(OSSL_CMP_SRV_CTX* srv, const OSSL_CMP_MSG*, int, const OSSL_CRMF_MSG* crm,
                                       const X509_REQ*, X509** certOut, STACK_OF(X509)** chainOut,
                                       STACK_OF(X509)** caPubs) {
  auto* self = static_cast<CmpTestCa*>(OSSL_CMP_SRV_CTX_get0_custom_ctx(srv));
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    if (self->grantsLeft_ == 0)
      return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badRequest,
                                     "no further certificate");
    // Counted before the template is looked at, so a request rejected for lacking a key uses up a
    // grant as well.
    if (self->grantsLeft_ > 0) --self->grantsLeft_;
  }
  EVP_PKEY* key = crm ? TemplateKey(crm) : nullptr;
  X509* cert = X509_new();
  // When OpenSSL reads no key from the template, SetKcdsaKey has to put one into the certificate
  // itself; key then stays null and X509_set_pubkey is skipped further down.
  if (!key && !self->SetKcdsaKey(cert, crm)) {
    X509_free(cert);
    return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badCertTemplate,
                                   "no key in the template");
  }
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++self->serial_);
  X509_set_issuer_name(cert, X509_get_subject_name(self->caCert_));
  X509_NAME* name = X509_NAME_new();
  std::string organisation, keyUsage;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    organisation = self->organisation_;
    keyUsage = self->keyUsage_;
  }
  // Without an organisation the subject is the common name alone.
  if (!organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(organisation.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Issued User"), -1, -1,
                             0);
  X509_set_subject_name(cert, name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  if (key && self->sealTo_) {
    std::lock_guard<std::mutex> hold(self->lock_);
    // A lying CA certifies a key of its own for the encrypted answer.
    if (self->encryptedMode_ == EncryptedCertMode::kForAnotherKey) {
      EVP_PKEY_free(key);
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    }
  }
  if (key) X509_set_pubkey(cert, key);
  EVP_PKEY_free(key);
  if (!keyUsage.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, self->caCert_, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, ("critical," + keyUsage).c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // Signed after every field is set, as the signature covers them all.
  X509_sign(cert, self->caKey_, EVP_sha256());
  *certOut = cert;
  *chainOut = nullptr;
  *caPubs = sk_X509_new_null();
  // The list gets its own copy, so freeing it leaves caCert_ alone.
  sk_X509_push(*caPubs, X509_dup(self->caCert_));
  return OSSL_CMP_STATUSINFO_new(OSSL_CMP_PKISTATUS_accepted, 0, nullptr);
}

}  // namespace nimbra::test
