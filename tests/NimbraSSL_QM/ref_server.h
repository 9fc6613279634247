// A reference server of the secure channel, written from the protocol's own
// description and not from the client: records, the suite table, the first
// flight, finished checks and resumption. Its digests and ciphers come from
// OpenSSL's EVP (HAS-160 from the toolkit, which OpenSSL lacks), so a
// misreading in the client cannot pass on both ends.
#pragma once
#include <machine_fixture.h>
#include <test_pki.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::test {

using Bytes = std::vector<uint8_t>;

// What one suite row means on the wire.
struct RefSuite {
  uint8_t blockCode, hashCode, keyLength, macLength, kind;
};
// The row of (family, number), or false.
bool RefSuiteFor(uint8_t family, uint8_t number, RefSuite& out);

// Faults the server can be told to commit.
enum class RefFault {
  None,
  EmptySessionId,       // server hello with a session id of length 0
  Suite14,              // server hello choosing family 1 number 14
  SplitFirstFlight,     // hello, certificate and hello done in separate records
  UnknownMessage99,     // a message of type 99 in the first record
  AlertHandshake,       // answer the client hello with alert 40
  BadFinished,          // one bit of the server's finished flipped
  BadRecordMac,         // one bit of the first protected record's MAC flipped
  EchoSessionWithMore,  // echo the kept session id but send a full flight
  DhValueOne,           // a key-exchange value of 1
  DhValuePMinus1,       // a key-exchange value of p - 1
};

struct RefServerConfig {
  std::string keyPem;              // the RSA key of the certificate
  std::vector<Bytes> chain;        // DER, server certificate first
  uint8_t family = 1, number = 2;  // the suite chosen (must be offered)
  uint8_t versionMinor = 0;        // the server's version is 3.minor
  RefFault fault = RefFault::None;
  bool requestCertificate = false;  // a certificate request with these names
  std::vector<Bytes> caNames;
  // The hostile server: it chooses the suite above even when the client did
  // not offer it, and it can leave the Certificate or the ServerKeyExchange
  // message out. What the chain holds (another name, an expired or untrusted
  // certificate, any length) is the caller's to choose.
  bool anySuite = false;
  bool omitCertificate = false;
  bool omitServerKeyExchange = false;
};

// One session the server remembers for resumption.
struct RefSession {
  Bytes id, master;
};

struct RefResult {
  bool ok = false;
  std::string error;                  // the first thing that went wrong
  Bytes clientHelloIdentity;          // as received
  Bytes clientRandom;
  bool resumed = false;
  std::vector<Bytes> appRecords;      // application data received (opened)
  uint8_t alertReceived = 0;          // description of an alert from the client
  std::vector<Bytes> clientChain;     // DER, decrypted under version 3.1
  uint8_t clientKeyType = 0;          // the prefix byte of encrypted certificates
  bool certificateVerified = false;   // the signature checked with the client's key
  bool keyExchangeReceived = false;   // the client answered the first flight with a key exchange
};

class RefServer {
 public:
  explicit RefServer(RefServerConfig cfg);
  ~RefServer();
  // Serves one connection on fd: one handshake, then echoes application
  // records until the peer closes. The fd stays the caller's.
  RefResult Serve(int fd);
  // The text form: answers one request of the "/hello" or "/keyex" path
  // (a "/hello" starts a new handshake).
  std::string ServeHttp(const std::string& path, const std::string& request);
  // Ends the text form's handshake and tells how it went.
  RefResult HttpResult();
  std::map<Bytes, Bytes> sessions;  // id -> master secret

  // Primitives, exposed for known-answer tests.
  static Bytes KeyBlock(const Bytes& secret, const Bytes& cr, const Bytes& sr, size_t blocks);
  static Bytes FinishedHash(const Bytes& transcript, const char* sender, const Bytes& master);
  static Bytes CertificateVerifyHash(const Bytes& transcript, const Bytes& master);
  static Bytes Mac(uint8_t hashCode, const Bytes& secret, uint8_t type, const Bytes& payload);

 private:
  RefResult ServeOn(void* conn);
  struct Http;
  RefServerConfig cfg_;
  std::unique_ptr<Http> http_;
};

// The channel tests' PKI, made once per program: a CA, and the server's
// certificate and RSA key (PEM) that the reference server presents.
struct RefPki {
  TempDir dir;
  std::unique_ptr<TestCa> ca;
  IssuedCert server;
  std::string keyPem;
};
RefPki& SharedRefPki();

}  // namespace nimbra::test
