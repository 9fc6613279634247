// The secure channel client against the reference server over socket pairs
// and loopback: every suite row, resumption on a new socket, application
// records, the server's faults, and the record layer's edge cases.
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <oskel/store.h>
#include <plat/system.h>
#include <sys/socket.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>
#include <tarvok/sign.h>
#include <unistd.h>

#include <child_process.h>
#include <free_check.h>
#include <machine_fixture.h>
#include <test_pki.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "ref_server.h"
#include "zrssl_client/context.h"

namespace {

namespace nt = nimbra::test;

// A positive answer accepts the server. This is the default check, so tests about other matters
// don't depend on which roots the machine trusts.
int AcceptAll(ZRSSL_DATA_LIST*) { return 1; }

// A connected pair of stream sockets that owns both ends. If socketpair fails, both stay -1 and
// the destructor closes nothing. A copy would close the same descriptors a second time, so keep
// one object in place for as long as either side uses its end.
struct Pair {
  int client = -1, server = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) client = fds[0], server = fds[1];
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Builds the suite code byte by byte in memory, so the family byte comes first whatever the host's
// byte order. Code(1, 2) is the bytes 01 02, which a little-endian host reads as 0x0201.
uint16_t Code(uint8_t family, uint8_t number) {
  uint16_t v;
  const uint8_t b[2] = {family, number};
  std::memcpy(&v, b, 2);
  return v;
}

// Owns one configuration and at most one context. Keeping a Client across several handshakes keeps
// the context too, and with it the session that a later handshake can resume.
struct Client {
  ZRSSL_CLIENT_CONFIG* cfg;
  ZRSSL_CONTEXT* ctx = nullptr;
  explicit Client(std::vector<uint16_t> suites, ZRSSL_CheckServer check = AcceptAll, uint8_t minor = 0) {
    // The protocol version as major and minor byte: minor 0 is version 3.0, minor 1 is 3.1. Where
    // a test sets the server's versionMinor, it gives the same value here.
    const unsigned char version[2] = {3, minor};
    cfg = ZRSSL_Init_Client_Config(suites.data(), static_cast<int>(suites.size()), 5, version, nullptr, check);
  }
  ~Client() {
    // The context goes first because it was created from the configuration. A Client that was
    // never bound passes null here.
    ZRSSL_Free_SSL_Context(ctx);
    ZRSSL_Free_Client_Config(cfg);
  }
  // Accepts a key-exchange kind 2 suite, whose value nothing binds to the server's certificate.
  Client& Unauthenticated() {
    // Without this flag the client ends a kind 2 handshake with -140 and alert 40, which a later
    // test relies on. Returning the client lets the call be chained.
    cfg->allow_unauthenticated_kind2 = 1;
    return *this;
  }
  void Bind(int fd, const char* identity = "user") {
    // The present context is passed in and replaced by the result: null on the first call, the
    // used context on later ones. That moves an existing session to a new socket instead of
    // starting from nothing.
    ctx = ZRSSL_Init_Client_Context(cfg, ctx, identity, fd, nullptr, 0, nullptr);
  }
};

// One handshake between a fresh client and the server on a socket pair.
struct Outcome {
  // What ZRSSL_Client returned: 0 on success, a negative code on failure. The server's own view of
  // the same handshake is kept beside it, so a test can compare the two ends.
  int rc;
  nt::RefResult server;
};

// Runs the client on the calling thread and the server on a second one, since each side blocks
// until the other's messages arrive. The sockets last for this call only, so a second call with
// the same client binds its context to a new descriptor.
Outcome Handshake(nt::RefServer& server, Client& client, bool sendApp = false) {
  Pair pair;
  client.Bind(pair.client);
  int sfd = pair.server;
  // The async policy is needed: a deferred task would start only at done.get(), and the client
  // would wait for a server that is not running. The descriptor is captured by value, the server
  // by reference, so the server must outlive the future.
  auto done = std::async(std::launch::async, [&server, sfd] { return server.Serve(sfd); });
  Outcome run{ZRSSL_Client(client.ctx), {}};
  if (run.rc == 0 && sendApp) {
    const uint8_t text[] = "application bytes";
    // 23 is the application data content type of the SSL record layer. The text is sent with its
    // terminating zero, 18 bytes in all, which is why the echo is compared over sizeof text.
    ZRSSL_RECORD rec = zrssl::MakeRecord(client.ctx, 23, text);
    // The record is protected in place and must be written after that. The two calls report
    // success differently: 0 here, 1 from WriteRecord.
    EXPECT_EQ(zrssl::ProtectRecord(client.ctx, rec), 0);
    EXPECT_EQ(zrssl::WriteRecord(client.ctx, rec), 1);
    ZRSSL_RECORD echo;
    EXPECT_TRUE(zrssl::ReadRecord(client.ctx, echo));
    EXPECT_EQ(std::string(echo.payload.begin(), echo.payload.end()), std::string(text, text + sizeof text));
  }
  // Shutting the socket down gives a server that is still reading an end of stream, so Serve can
  // return. Without it done.get() might block for good, because the pair is closed only when this
  // function returns.
  shutdown(pair.client, SHUT_RDWR);
  run.server = done.get();
  return run;
}

// The usual server: one suite, the shared key, and the chain with the server certificate first and
// its CA after it. Tests change single fields of the result to get a fault or another chain.
nt::RefServerConfig ServerConfig(uint8_t family, uint8_t number) {
  auto& pki = nt::SharedRefPki();
  nt::RefServerConfig cfg;
  cfg.keyPem = pki.keyPem;
  cfg.chain = {pki.server.der, pki.ca->cert().der};
  cfg.family = family;
  cfg.number = number;
  return cfg;
}

TEST(SslClient, EverySuiteRowCompletesAndCarriesApplicationRecords) {
  ASSERT_TRUE(nt::SharedRefPki().ca->ok()) << nt::SharedRefPki().ca->error();
  // The pairs are int rather than uint8_t because the trace below streams them, and a uint8_t
  // would be printed as a character.
  const std::pair<int, int> rows[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4},  {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9},
                                      {1, 10}, {1, 11}, {1, 12}, {1, 13}, {2, 1}, {2, 2}, {2, 3}, {2, 4},
                                      // Key exchange kind 2 (Diffie-Hellman in the server's group).
                                      {1, 16}, {1, 17}, {1, 18}, {1, 19}, {1, 20}, {1, 21}, {1, 22}, {1, 23},
                                      {1, 24}, {1, 25}, {1, 26}, {1, 27}, {1, 28}, {2, 5}, {2, 6}, {2, 7}, {2, 8}};
  for (auto [family, number] : rows) {
    SCOPED_TRACE(testing::Message() << "suite " << family << "/" << number);
    nt::RefServer server(ServerConfig(uint8_t(family), uint8_t(number)));
    // The offer starts with 1/99, which is not in the table, so the suite under test is the second
    // entry and the client must follow the server's choice rather than its own first preference.
    Client client({Code(1, 99), Code(uint8_t(family), uint8_t(number))});
    // Set on all rows for simplicity; only the kind 2 rows need it.
    client.Unauthenticated();
    Outcome run = Handshake(server, client, true);
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(run.server.ok) << run.server.error;
    // The client sent one protected record, so the server must have opened exactly one. ASSERT is
    // used, so a failing row ends the whole test.
    ASSERT_EQ(run.server.appRecords.size(), 1u);
  }
}

// Both handshakes use the same server and client objects, because the session is remembered on
// both sides: in the server's sessions and in the client's context.
TEST(SslClient, ResumesOnANewSocketWithTheKeptSession) {
  nt::RefServer server(ServerConfig(2, 2));
  Client client({Code(2, 2)});
  ASSERT_EQ(Handshake(server, client).rc, 0);
  // The id is copied out now because the next handshake works on the same context and may change
  // it.
  std::vector<uint8_t> sid(client.ctx->session_id->data, client.ctx->session_id->data + client.ctx->session_id->size);
  Outcome again = Handshake(server, client, true);
  EXPECT_EQ(again.rc, 0);
  EXPECT_TRUE(again.server.resumed) << again.server.error;
  EXPECT_EQ(client.ctx->resumed, 1);
  // Takes 32 bytes from the context, so the comparison also requires that the first handshake's id
  // was 32 bytes long.
  EXPECT_EQ(std::vector<uint8_t>(client.ctx->session_id->data, client.ctx->session_id->data + 32), sid);
  // The same id with a full flight after it is a full handshake.
  nt::RefServerConfig more = ServerConfig(2, 2);
  more.fault = nt::RefFault::EchoSessionWithMore;
  nt::RefServer other(more);
  // The second server gets the first one's sessions, so it knows the id the client offers. The
  // full handshake below is therefore due to the fault setting and not to an unknown session.
  other.sessions = server.sessions;
  Outcome full = Handshake(other, client);
  EXPECT_EQ(full.rc, 0);
  EXPECT_FALSE(full.server.resumed);
  // The context still held 1 from the resumed handshake, so this shows that the flag is set again
  // for each handshake and does not stay on.
  EXPECT_EQ(client.ctx->resumed, 0);
}

TEST(SslClient, ServerFaultsEndWithTheirCodes) {
  const struct {
    nt::RefFault fault;
    int rc;
    // 47 is the illegal_parameter alert. A zero means the client gave up without an alert that the
    // server could read.
    uint8_t alert;  // what the server receives, 0 for none
  } cases[] = {
      {nt::RefFault::EmptySessionId, -110, 0},   {nt::RefFault::Suite14, -110, 0},
      {nt::RefFault::SplitFirstFlight, -146, 0}, {nt::RefFault::UnknownMessage99, -147, 47},
      {nt::RefFault::AlertHandshake, -140, 0},   {nt::RefFault::BadFinished, -140, 0},
      {nt::RefFault::BadRecordMac, -120, 0},     {nt::RefFault::DhValueOne, -140, 0},
      {nt::RefFault::DhValuePMinus1, -140, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The two Diffie-Hellman faults need a suite whose server sends such a value, so they run on
    // 1/17, and the others on 1/2. A peer value of 1 or p-1 leaves only 1 or p-1 as the shared
    // secret, which anyone could guess.
    bool dh = c.fault == nt::RefFault::DhValueOne || c.fault == nt::RefFault::DhValuePMinus1;
    uint8_t number = dh ? 17 : 2;
    nt::RefServerConfig cfg = ServerConfig(1, number);
    cfg.fault = c.fault;
    nt::RefServer server(cfg);
    Client client({Code(1, number)});
    // Kind 2 must be allowed here, or the client would refuse the suite itself. That refusal also
    // returns -140 but sends alert 40, while these rows expect no alert, so the two causes can be
    // told apart.
    if (dh) client.Unauthenticated();
    Outcome run = Handshake(server, client);
    EXPECT_EQ(run.rc, c.rc);
    EXPECT_EQ(run.server.alertReceived, c.alert);
  }
}

TEST(SslClient, RejectedServerAndLoopbackSocket) {
  // A check that says no gives -20.
  nt::RefServer server(ServerConfig(1, 8));
  // This lambda captures nothing, so it converts to the plain function pointer that the
  // configuration takes.
  Client refuse({Code(1, 8)}, [](ZRSSL_DATA_LIST*) { return -1; });
  EXPECT_EQ(Handshake(server, refuse).rc, -20);

  // Over TCP on loopback, with the identity the server sees.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = -1;
  // Another process can take the port between picking it and binding it, so a failed bind is
  // retried with a new port, five times at most.
  for (int tries = 0; tries < 5 && bound != 0; ++tries) {
    addr.sin_port = htons(static_cast<uint16_t>(nt::PickFreePort()));
    bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ASSERT_EQ(bound, 0);
  // Listening starts before the client connects, so the connection can be queued even if the
  // server thread has not yet reached accept.
  ASSERT_EQ(listen(listener, 1), 0);
  nt::RefServer tcpServer(ServerConfig(1, 8));
  // The lambda refers to the listener and tcpServer of this scope, so served.get() has to come
  // before either is closed or destroyed.
  auto served = std::async(std::launch::async, [&] {
    int fd = accept(listener, nullptr, nullptr);
    nt::RefResult r = tcpServer.Serve(fd);
    close(fd);
    return r;
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Client client({Code(1, 8)});
  client.Bind(fd, "abcd");
  EXPECT_EQ(ZRSSL_Client(client.ctx), 0);
  // Closing the client's end before waiting lets the server's reading finish, as the shutdown does
  // in Handshake.
  close(fd);
  nt::RefResult r = served.get();
  close(listener);
  EXPECT_TRUE(r.ok) << r.error;
  // The identity given to Bind must reach the server unchanged in the client's hello, with no
  // terminator or padding added.
  EXPECT_EQ(std::string(r.clientHelloIdentity.begin(), r.clientHelloIdentity.end()), "abcd");
}

// The root filed in the store under base, as a trusted root.
bool TrustInStore(const char* base, const nt::Bytes& root) {
  // The toolkit's type wants a non-const pointer, hence the cast. The bytes still belong to root,
  // so der is not passed to KTO_BIN_Reset.
  KTO_BIN der{uint32_t(root.size()), const_cast<uint8_t*>(root.data())};
  void* cert = nullptr;
  if (KTO_ASN_DecodePDU(&cert, &der, 177) != 0) return false;
  int rc = KTO_PutCertificateToStorage(base, 1, static_cast<KTO_Certificate*>(cert));
  // The decoded certificate is freed whether or not the store took it, with the same type number
  // that decoded it.
  KTO_ASN_FreePDU(cert, 177);
  return rc == 0;
}

TEST(SslClient, WithoutACheckTheStoresTrustedRootsJudgeTheServer) {
  nt::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nt::ScratchMachine machine(spec);
  const char* base = "C:\\Program Files\\Brenmoor\\CertStorage";
  // Makes only the parent folder, at the place where the scratch machine keeps that path. The
  // store folder below it is not created here, so the first handshake finds no roots.
  std::filesystem::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
  // No root in the store: the server is refused.
  {
    nt::RefServer server(ServerConfig(1, 2));
    // A null check function leaves the judgement to the store. This handshake has to run before
    // TrustInStore, as the same server is accepted afterwards.
    Client client({Code(1, 2)}, nullptr);
    Outcome run = Handshake(server, client);
    // The same code as when a caller's check says no, so the caller cannot tell the two refusals
    // apart by it.
    EXPECT_EQ(run.rc, -20);
  }
  ASSERT_TRUE(TrustInStore(base, nt::SharedRefPki().ca->cert().der));
  nt::RefServer server(ServerConfig(1, 2));
  Client client({Code(1, 2)}, nullptr);
  Outcome run = Handshake(server, client);
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(run.server.ok) << run.server.error;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// With a null output pointer i2d_X509 allocates the buffer itself, so it is freed here. On failure
// the length is negative and becomes 0, which gives an empty result.
nt::Bytes CertDer(X509* x) {
  unsigned char* out = nullptr;
  int length = i2d_X509(x, &out);
  nt::Bytes der(out, out + std::max(length, 0));
  OPENSSL_free(out);
  return der;
}

// A certificate of key for "O=Nimbra Test, CN=cn", signed by issuer (itself
// when null), valid from now + from to now + to seconds; a CA when ca.
X509Ptr ChainCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long from, long to) {
  // Starts at 500 and is raised before use, so the first certificate gets serial 501 and no two
  // made here share one.
  static long serial = 500;
  X509Ptr x(X509_new(), X509_free);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbra Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The version field counts from zero: 2 means X.509 version 3, which is needed for extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The setters above copied the name, so the local one can be freed.
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), to);
  // The key must be in place before the extensions are built, because the subject key identifier
  // is a hash of it.
  X509_set_pubkey(x.get(), key);
  X509V3_CTX v3;
  // A self-signed certificate is its own issuer here. For the others the issuer supplies the key
  // identifier that the "keyid" extension copies.
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "digitalSignature,keyEncipherment"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, issuer ? "keyid" : nullptr},
  };
  for (auto [nid, value] : exts) {
    // A null value marks an extension to leave out: a self-signed root gets no authority key
    // identifier.
    if (!value) continue;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so e is freed on both paths, and freeing null is harmless. After
    // a failure x is empty and goes back to the caller as null.
    if (!e || X509_add_ext(x.get(), e, -1) != 1) x.reset();
    X509_EXTENSION_free(e);
    if (!x) return x;
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Without an issuer key the certificate is signed with its own.
  if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) x.reset();
  return x;
}

// Server chains under the shared CA (the root the store trusts) and under a
// root it does not know, every server certificate on the reference server's
// key; made once per program.
struct HostileChains {
  std::vector<nt::Bytes> ofThree;    // server, second intermediate, first intermediate
  std::vector<nt::Bytes> otherName;  // "other.test" under the root
  std::vector<nt::Bytes> expired;    // ended an hour ago, under the root
  std::vector<nt::Bytes> staleInter; // a chain of three whose first intermediate ended an hour ago
  std::vector<nt::Bytes> untrusted;  // under a root the store does not hold
  // Stays false if any key or certificate could not be made, so a test must assert it before using
  // the chains.
  bool ok = false;
};

const HostileChains& Hostile() {
  // Built on first use and never deleted, so the references tests hold stay valid, and the three
  // RSA keys are generated once.
  static HostileChains* made = [] {
    auto* h = new HostileChains;
    auto& pki = nt::SharedRefPki();
    auto readKey = [](const std::filesystem::path& pem) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
      return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    };
    KeyPtr rootKey = readKey(pki.ca->cert().key_pem), serverKey = readKey(pki.server.key_pem);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy of the
    // pointer.
    const unsigned char* rootDer = pki.ca->cert().der.data();
    X509Ptr root(d2i_X509(nullptr, &rootDer, long(pki.ca->cert().der.size())), X509_free);
    KeyPtr k1(EVP_RSA_gen(2048), EVP_PKEY_free), k2(EVP_RSA_gen(2048), EVP_PKEY_free),
        ku(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!rootKey || !serverKey || !root || !k1 || !k2 || !ku) return h;
    const long day = 86400;
    // Builds the good chain from the top down: the shared root signs the first intermediate, that
    // one signs the second, and the second signs the server certificate. Each step needs the one
    // before, so a null passes down to leaf and is caught by the check below.
    X509Ptr i1 = ChainCert("Channel Inter One", k1.get(), root.get(), rootKey.get(), true, -day, 30 * day);
    X509Ptr i2 = i1 ? ChainCert("Channel Inter Two", k2.get(), i1.get(), k1.get(), true, -day, 30 * day)
                    : X509Ptr(nullptr, X509_free);
    X509Ptr leaf = i2 ? ChainCert("channel.test", serverKey.get(), i2.get(), k2.get(), false, -day, 30 * day)
                      : X509Ptr(nullptr, X509_free);
    X509Ptr other = ChainCert("other.test", serverKey.get(), root.get(), rootKey.get(), false, -day, 30 * day);
    // Valid from two days ago until 3600 seconds ago, so the name, key and issuer are right and
    // only the end date is wrong.
    X509Ptr old = ChainCert("channel.test", serverKey.get(), root.get(), rootKey.get(), false, -2 * day, -3600);
    X509Ptr foreignRoot = ChainCert("Foreign Root", ku.get(), nullptr, nullptr, true, -day, 30 * day);
    X509Ptr foreign = foreignRoot ? ChainCert("channel.test", serverKey.get(), foreignRoot.get(), ku.get(), false,
                                              -day, 30 * day)
                                  : X509Ptr(nullptr, X509_free);
    // Has the same name and key as i1, so the second intermediate's signature still verifies under
    // it. Only the dates can be the reason for refusing this chain.
    X509Ptr i1Old = ChainCert("Channel Inter One", k1.get(), root.get(), rootKey.get(), true, -2 * day, -3600);
    // Testing leaf and foreign also covers i1, i2 and foreignRoot, since neither could exist
    // without its issuers.
    if (!leaf || !other || !old || !foreign || !i1Old) return h;
    // The root is left out on purpose: the client has to find it in its store.
    h->ofThree = {CertDer(leaf.get()), CertDer(i2.get()), CertDer(i1.get())};
    h->otherName = {CertDer(other.get()), pki.ca->cert().der};
    h->expired = {CertDer(old.get()), pki.ca->cert().der};
    h->staleInter = {CertDer(leaf.get()), CertDer(i2.get()), CertDer(i1Old.get())};
    // Here the server sends its own root along. Being part of the received chain must not make it
    // trusted.
    h->untrusted = {CertDer(foreign.get()), CertDer(foreignRoot.get())};
    h->ok = true;
    return h;
  }();
  return *made;
}

// The caller's server checks, with the number of calls.
int g_serverChecks = 0;
// Counts the call, then refuses with -1.
int RefuseEveryServer(ZRSSL_DATA_LIST*) { return ++g_serverChecks, -1; }
// Accepts only a server certificate named "channel.test".
int OnlyChannelTest(ZRSSL_DATA_LIST* chain) {
  // Counted before any early return, so refused and unreadable chains are counted as well.
  ++g_serverChecks;
  // The first list entry is the server's certificate. An empty list leaves der null, which leads
  // to the -1 below.
  const unsigned char* der = chain && chain->data ? chain->data->data : nullptr;
  X509Ptr x(der ? d2i_X509(nullptr, &der, chain->data->size) : nullptr, X509_free);
  char cn[64] = {0};
  // The lookup gives -1 when the subject has no common name, so a nameless certificate is refused
  // rather than compared as an empty string.
  if (!x || X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn) < 0) return -1;
  return std::string(cn) == "channel.test" ? 1 : -1;
}

TEST(SslClient, HostileServersAreRefusedBeforeAnyKeyExchange) {
  const HostileChains& chains = Hostile();
  ASSERT_TRUE(chains.ok);
  nt::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nt::ScratchMachine machine(spec);
  std::filesystem::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
  ASSERT_TRUE(TrustInStore("C:\\Program Files\\Brenmoor\\CertStorage", nt::SharedRefPki().ca->cert().der));
  const struct {
    const char* name;
    uint8_t family, number;  // the server's choice
    std::vector<uint16_t> offered;
    // anySuite lets the server choose a suite outside the client's offer; omitCertificate leaves
    // its certificate message out.
    bool anySuite, omitCertificate;
    const std::vector<nt::Bytes>* chain;
    ZRSSL_CheckServer check;  // null: the store's roots judge
    int rc, checks;
    uint8_t alert;  // what the server receives
  } cases[] = {
      {"a kind-2 suite the client did not offer, no certificate", 2, 5, {Code(1, 2)}, true, true, &chains.ofThree,
       RefuseEveryServer, -140, 0, 40},
      {"a kind-1 suite the client did not offer, the roots judge", 2, 2, {Code(1, 2), Code(2, 5)}, true, false,
       &chains.ofThree, nullptr, -140, 0, 40},
      {"no certificate on an offered kind-2 suite", 2, 5, {Code(2, 5)}, false, true, &chains.ofThree,
       RefuseEveryServer, -146, 0, 0},
      {"no certificate on kind 1, the roots judge", 1, 2, {Code(1, 2)}, false, true, &chains.ofThree, nullptr, -146, 0,
       0},
      {"no certificate on kind 2, the roots judge", 1, 17, {Code(1, 17)}, false, true, &chains.ofThree, nullptr, -146,
       0, 0},
      {"the caller's check refuses a good chain on kind 2", 2, 5, {Code(2, 5)}, false, false, &chains.ofThree,
       RefuseEveryServer, -20, 1, 0},
      {"a certificate for another name, the caller's check", 1, 2, {Code(1, 2)}, false, false, &chains.otherName,
       OnlyChannelTest, -20, 1, 0},
      {"an expired certificate, the roots judge", 1, 2, {Code(1, 2)}, false, false, &chains.expired, nullptr, -20, 0, 0},
      {"an expired certificate on kind 2, the roots judge", 2, 5, {Code(2, 5)}, false, false, &chains.expired, nullptr,
       -20, 0, 0},
      {"a chain of three whose first intermediate expired, the roots judge", 1, 2, {Code(1, 2)}, false, false,
       &chains.staleInter, nullptr, -20, 0, 0},
      {"a certificate under an untrusted root, the roots judge", 1, 2, {Code(1, 2)}, false, false, &chains.untrusted,
       nullptr, -20, 0, 0},
      {"a chain of three, the roots judge, kind 1", 1, 2, {Code(1, 2)}, false, false, &chains.ofThree, nullptr, 0, 0, 0},
      {"a chain of three, the roots judge, kind 2", 2, 5, {Code(2, 5)}, false, false, &chains.ofThree, nullptr, 0, 0,
       0},
      {"a chain of three, the caller's check", 1, 2, {Code(1, 2)}, false, false, &chains.ofThree, OnlyChannelTest, 0,
       1, 0},
  };
  // A fresh client and server for each row, so no session or earlier result carries over. Alert
  // 40, where a row expects it, is handshake_failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nt::RefServerConfig cfg = ServerConfig(c.family, c.number);
    cfg.chain = *c.chain;
    cfg.anySuite = c.anySuite;
    cfg.omitCertificate = c.omitCertificate;
    nt::RefServer server(cfg);
    Client client(c.offered, c.check);
    client.Unauthenticated();  // what the chain and the suite choice alone decide
    // The counter is shared by the whole program, so it is cleared for each row.
    g_serverChecks = 0;
    Outcome run = Handshake(server, client, c.rc == 0);
    EXPECT_EQ(run.rc, c.rc);
    // Tells whether the chain got as far as the caller. With RefuseEveryServer, a missing
    // certificate gives -146 and 0 calls, while a good chain gives -20 and 1 call.
    EXPECT_EQ(g_serverChecks, c.checks);
    EXPECT_EQ(run.server.alertReceived, c.alert);
    // The client's key exchange may reach the server only on rows that succeed; a refused server
    // must not get one.
    EXPECT_EQ(run.server.keyExchangeReceived, c.rc == 0);
    if (c.rc == 0) {
      EXPECT_TRUE(run.server.ok) << run.server.error;
    }
  }
}

// The server's key-exchange value belongs to one handshake: a kind-2 flight
// without it is refused, also on a context whose earlier handshake kept one.
TEST(SslClient, AKind2FlightWithoutTheServersKeyExchangeIsRefused) {
  const struct {
    const char* name;
    bool earlierHandshake;  // a good kind-2 handshake on the same context first
  } cases[] = {
      {"a new context", false},
      {"a context that completed a kind-2 handshake", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One client serves both handshakes of a row, so the second runs on the context that already
    // holds the first server's key-exchange value.
    Client client({Code(2, 5)});
    client.Unauthenticated();
    if (c.earlierHandshake) {
      nt::RefServer good(ServerConfig(2, 5));
      ASSERT_EQ(Handshake(good, client).rc, 0);
    }
    // Another server: no session to resume, a full flight without the value.
    nt::RefServerConfig cfg = ServerConfig(2, 5);
    cfg.omitServerKeyExchange = true;
    // This server does not have the first one's sessions, so the offered session cannot be resumed
    // and the missing message matters.
    nt::RefServer hostile(cfg);
    Outcome run = Handshake(hostile, client);
    // Both rows must end alike. If the value kept from the first handshake were used again, the
    // second row would go on and send a key exchange.
    EXPECT_EQ(run.rc, -140);
    EXPECT_EQ(run.server.alertReceived, 40);
    EXPECT_FALSE(run.server.keyExchangeReceived);
  }
}

// Another RSA key than the server certificate's, as PEM: what an impostor
// holding the genuine chain has.
const std::string& ImpostorKeyPem() {
  // Made once, so all impostor servers hold the same wrong key. Any failure gives an empty string,
  // which the test asserts against first.
  static const std::string pem = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return std::string();
    char* data = nullptr;
    // The data belongs to the memory BIO and has no terminating zero, so it is copied by length
    // before the BIO goes away.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
  }();
  return pem;
}

// A kind-2 flight carries nothing that proves the server holds its
// certificate's key, so the client refuses the kind before it sends a key
// exchange, to the impostor and to the genuine server alike; on kind 1 only
// the holder of the key completes.
TEST(SslClient, AServerWithTheGenuineChainAndAnotherKeyCompletesNoChannel) {
  ASSERT_FALSE(ImpostorKeyPem().empty());
  std::vector<std::pair<int, int>> kind2;
  // These two loops list the same kind 2 suites as the table in the first test: 1/16 to 1/28 and
  // 2/5 to 2/8.
  for (int n = 16; n <= 28; ++n) kind2.push_back({1, n});
  for (int n = 5; n <= 8; ++n) kind2.push_back({2, n});
  for (bool impostor : {true, false}) {
    for (auto [family, number] : kind2) {
      SCOPED_TRACE(testing::Message() << (impostor ? "impostor" : "genuine") << " on " << family << "/" << number);
      nt::RefServerConfig cfg = ServerConfig(uint8_t(family), uint8_t(number));
      // Only the key changes; the chain stays the genuine one, so checking the certificates alone
      // cannot expose this server.
      if (impostor) cfg.keyPem = ImpostorKeyPem();
      nt::RefServer server(cfg);
      // Unauthenticated() is deliberately not called, as the default refusal of kind 2 is what
      // this loop tests.
      Client client({Code(uint8_t(family), uint8_t(number))});
      Outcome run = Handshake(server, client);
      EXPECT_EQ(run.rc, -140);
      EXPECT_EQ(run.server.alertReceived, 40);
      EXPECT_FALSE(run.server.keyExchangeReceived);
    }
    SCOPED_TRACE(impostor ? "impostor on kind 1" : "genuine on kind 1");
    nt::RefServerConfig cfg = ServerConfig(1, 2);
    if (impostor) cfg.keyPem = ImpostorKeyPem();
    nt::RefServer server(cfg);
    // Kind 2 comes first in the offer, yet the server picks 1/2. Offering a kind 2 suite must not
    // spoil a handshake that settles on kind 1.
    Client client({Code(1, 17), Code(1, 2)});
    // The server's end closes once it is done, so a client left waiting reads the end at once.
    Pair pair;
    client.Bind(pair.client);
    auto served = std::async(std::launch::async, [&server, fd = pair.server] {
      nt::RefResult r = server.Serve(fd);
      shutdown(fd, SHUT_RDWR);
      return r;
    });
    const int rc = ZRSSL_Client(client.ctx);
    shutdown(pair.client, SHUT_RDWR);
    const nt::RefResult result = served.get();
    // The impostor cannot read the key exchange and hangs up: the client's
    // next write or read fails, whichever meets the closed end first.
    if (impostor) {
      EXPECT_TRUE(rc == -90 || rc == -91) << rc;
    } else {
      EXPECT_EQ(rc, 0);
    }
    // The server's view must agree: the genuine one completes and the impostor does not.
    EXPECT_EQ(result.ok, !impostor) << result.error;
  }
}

// What the selection callback hands out: the client's chain and key.
struct Selection {
  nt::Bytes cert, key;
  // What Select returns to the client; 1 means a certificate and key were chosen.
  int answer = 1;
  uint8_t keyType = 0;
  int calls = 0;
  // Select adds to this on each call, so a test that checks the number has to set it to 0 before
  // the handshake.
  size_t caNames = 0;
} g_selection;

int Select(ZRSSL_DATA_LIST* caNames, ZRSSL_DATA_LIST** chain, ZRSSL_DATA** key, uint8_t* keyType, uint32_t*, void*,
           ZRSSL_SIGNING_RECORD*, int, int one, ZRSSL_OPERATIONS_RECORD*, int, int) {
  // Hands out new copies of the certificate and key through the output pointers, also when the
  // answer is a failure, so the client receives them on the refusing rows too.
  ++g_selection.calls;
  for (auto* n = caNames; n; n = n->next) ++g_selection.caNames;
  EXPECT_EQ(one, 1);
  *chain = ZRSSL_New_DataList(ZRSSL_New_Data(int(g_selection.cert.size()), g_selection.cert.data()));
  *key = ZRSSL_New_Data(int(g_selection.key.size()), g_selection.key.data());
  *keyType = g_selection.keyType;
  return g_selection.answer;
}

TEST(SslClient, CertificateRequestIsAnsweredWithASoftwareKeySignature) {
  auto& pki = nt::SharedRefPki();
  // Static, so a repeated run of the test in one program uses the same certificate and key file.
  static nt::IssuedCert user = pki.ca->Issue("/C=KR/O=Nimbra Test/CN=channel user");
  auto der = pki.dir.path() / "user-key.der";
  // Converts the PEM key to DER in the older format of its own algorithm rather than the generic
  // PKCS#8 wrapping.
  nt::ChildProcess conv({.args = {"openssl", "pkey", "-in", user.key_pem.string(), "-outform", "DER", "-traditional",
                                  "-out", der.string()}});
  ASSERT_EQ(conv.Wait(), 0);
  g_selection.cert = user.der;
  g_selection.key = nt::ReadBytes(der);
  const struct {
    const char* name;
    uint8_t family, number, minor;
    // Select's answer decides the outcome: 1 goes on, -5 turns into -88 and -9 into -141, both
    // with alert 41 (no_certificate), and -7 turns into -15 with no alert.
    int answer;
    uint8_t keyType;
    int rc;
    uint8_t alert;
  } cases[] = {
      {"plain certificate, version 3.0", 2, 2, 0, 1, 1, 0, 0},
      {"encrypted certificate, version 3.1, AES", 2, 4, 1, 1, 1, 0, 0},
      {"encrypted certificate, version 3.1, triple DES", 1, 2, 1, 1, 1, 0, 0},
      {"cipher 11 under block code 21 is unknown", 1, 5, 1, 1, 1, -80, 0},
      {"key type 4 has no signer", 2, 2, 0, 1, 4, -141, 0},
      {"selection answers -5", 2, 2, 0, -5, 1, -88, 41},
      {"selection answers another failure", 2, 2, 0, -9, 1, -141, 41},
      {"selection answers -7: no alert", 2, 2, 0, -7, 1, -15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nt::RefServerConfig cfg = ServerConfig(c.family, c.number);
    cfg.versionMinor = c.minor;
    cfg.requestCertificate = true;
    // 30 00 is an empty DER SEQUENCE, that is, a name without parts. Two of them let the test see
    // that the whole list reaches the callback.
    cfg.caNames = {nt::Bytes{0x30, 0x00}, nt::Bytes{0x30, 0x00}};
    nt::RefServer server(cfg);
    // The minor version has to match the one the server was given above.
    Client client({Code(c.family, c.number)}, AcceptAll, c.minor);
    client.cfg->select_certificate = Select;
    g_selection.answer = c.answer;
    g_selection.keyType = c.keyType;
    g_selection.caNames = 0;
    Outcome run = Handshake(server, client);
    EXPECT_EQ(run.rc, c.rc);
    // Holds on the failing rows too, which shows that they got as far as the selection and failed
    // after it.
    EXPECT_EQ(g_selection.caNames, 2u);
    EXPECT_EQ(run.server.alertReceived, c.alert);
    if (c.rc == 0) {
      EXPECT_TRUE(run.server.certificateVerified) << run.server.error;
      ASSERT_EQ(run.server.clientChain.size(), 1u);
      EXPECT_EQ(run.server.clientChain[0], user.der);
      // The server learns the key type only in version 3.1; in 3.0 it stays 0.
      EXPECT_EQ(run.server.clientKeyType, c.minor == 1 ? c.keyType : 0);
    }
  }
}

// A certificate for a toolkit KCDSA key (algorithm 1.2.410.200004.1.21, the
// domain parameters as its parameters, y as the key), signed by the test CA.
nt::Bytes KcdsaCertificate(const nt::Bytes& params, const nt::Bytes& y) {
  auto& pki = nt::SharedRefPki();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pki.ca->cert().key_pem.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The parser moves this pointer, so it must not be the vector's own.
  const unsigned char* caDer = pki.ca->cert().der.data();
  std::unique_ptr<X509, decltype(&X509_free)> ca(d2i_X509(nullptr, &caDer, long(pki.ca->cert().der.size())), X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!caKey || !ca || !x) return {};
  ASN1_STRING* p = ASN1_STRING_new();
  ASN1_STRING_set(p, params.data(), int(params.size()));
  // X509_PUBKEY_set0_param takes ownership of the parameters and the key bytes, so the key has to
  // be a copy from OpenSSL's allocator and neither is freed here.
  auto* key = static_cast<unsigned char*>(OPENSSL_memdup(y.data(), y.size()));
  // The parameters are already DER, so they go in unchanged as a ready SEQUENCE.
  X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x.get()), OBJ_txt2obj("1.2.410.200004.1.21", 1), V_ASN1_SEQUENCE, p, key,
                         int(y.size()));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kcdsa user"), -1, -1, 0);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 77);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_free(name);
  // Signed by the CA's own key, after all fields are set. As on the other failure paths, an empty
  // result tells the caller.
  if (X509_sign(x.get(), caKey.get(), EVP_sha256()) <= 0) return {};
  unsigned char* out = nullptr;
  int length = i2d_X509(x.get(), &out);
  if (length <= 0) return {};
  nt::Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// A DSA client certificate under the shared CA, its key (traditional DER) and
// its domain parameters (DER); made once per program, so that every run of a
// test sees a certificate that matches the key.
struct DsaUser {
  nt::Bytes cert, key, params;
  bool ok = false;
};

const DsaUser& SharedDsaUser() {
  static DsaUser* made = [] {
    auto* u = new DsaUser;
    auto& pki = nt::SharedRefPki();
    auto dir = pki.dir.path();
    // Runs one command to its end and gives its exit status, 0 for success.
    auto run = [](std::vector<std::string> args) { return nt::ChildProcess({.args = std::move(args)}).Wait(); };
    const std::string paramPem = (dir / "dsa-param.pem").string(), keyPem = (dir / "dsa-key.pem").string();
    // Each command reads a file written by an earlier one: parameters, then a key on them, then
    // both again as DER. The chain stops at the first failure and returns with ok still false.
    if (run({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
             paramPem}) != 0 ||
        run({"openssl", "genpkey", "-paramfile", paramPem, "-out", keyPem}) != 0 ||
        run({"openssl", "pkey", "-in", keyPem, "-outform", "DER", "-traditional", "-out",
             (dir / "dsa-key.der").string()}) != 0 ||
        run({"openssl", "dsaparam", "-in", paramPem, "-outform", "DER", "-out", (dir / "dsa-param.der").string()}) != 0)
      return u;
    // The certificate is issued for the key just made, so it matches the DER copy that the client
    // signs with.
    u->cert = pki.ca->Issue("/C=KR/O=Nimbra Test/CN=dsa user", {.key = keyPem}).der;
    u->key = nt::ReadBytes(dir / "dsa-key.der");
    u->params = nt::ReadBytes(dir / "dsa-param.der");
    u->ok = !u->cert.empty() && !u->key.empty() && !u->params.empty();
    return u;
  }();
  return *made;
}

TEST(SslClient, CertificateRequestIsAnsweredWithASoftwareKcdsaOrDsaKey) {
  // KCDSA: a toolkit key pair, the reference server verifies with the toolkit.
  KTO_BIN params{}, priv{}, pub{};
  const int32_t pBytes = 128;
  ASSERT_EQ(KTO_CSP_GenerateParam(&params, 11, &pBytes), 0);
  // Points at params, which must therefore stay alive until the key pair has been generated.
  KTO_KEYGEN_PARAM gen{0, 0, &params};
  ASSERT_EQ(KTO_CSP_GenerateKeyPair(&priv, &pub, 11, &gen), 0);
  const nt::Bytes kcdsaCert =
      KcdsaCertificate(nt::Bytes(params.data, params.data + params.length), nt::Bytes(pub.data, pub.data + pub.length));
  const nt::Bytes kcdsaKey(priv.data, priv.data + priv.length);
  // The certificate and the key were copied into byte vectors above, so the toolkit's buffers can
  // be released now.
  KTO_BIN_Reset(&params);
  KTO_BIN_Reset(&priv);
  KTO_BIN_Reset(&pub);
  ASSERT_FALSE(kcdsaCert.empty());

  // DSA: an OpenSSL key, the reference server verifies with OpenSSL.
  const DsaUser& dsa = SharedDsaUser();
  ASSERT_TRUE(dsa.ok);

  const struct {
    const char* name;
    const nt::Bytes *cert, *key;
    uint8_t minor;
  } cases[] = {
      {"KCDSA, version 3.0", &kcdsaCert, &kcdsaKey, 0},
      {"KCDSA, version 3.1", &kcdsaCert, &kcdsaKey, 1},
      {"DSA, version 3.0", &dsa.cert, &dsa.key, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_selection.cert = *c.cert;
    g_selection.key = *c.key;
    g_selection.answer = 1;
    // The same key type as in the RSA test, so the callback does not say which algorithm the key
    // is for.
    g_selection.keyType = 1;
    nt::RefServerConfig cfg = ServerConfig(2, 4);
    cfg.versionMinor = c.minor;
    cfg.requestCertificate = true;
    nt::RefServer server(cfg);
    Client client({Code(2, 4)}, AcceptAll, c.minor);
    client.cfg->select_certificate = Select;
    Outcome out = Handshake(server, client);
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(out.server.certificateVerified) << out.server.error;
    ASSERT_EQ(out.server.clientChain.size(), 1u);
    EXPECT_EQ(out.server.clientChain[0], *c.cert);
  }
}

// A signing record (key type 8) whose signature is a fixed pattern.
void NoCleanup(ZRSSL_SIGNING_RECORD*) {}
// Returns the signature's length and hands over a buffer from the toolkit's allocator. 256 bytes
// is the size of a signature by a 2048-bit RSA key.
int PatternSign(ZRSSL_SIGNING_RECORD*, const ZRSSL_DATA*, int id, const unsigned char*, unsigned char** out) {
  EXPECT_EQ(id, 9);  // an RSA certificate
  *out = static_cast<unsigned char*>(KTO_malloc(256));
  std::memset(*out, 0x5a, 256);
  return 256;
}

TEST(SslClient, TheSelectedPrivateKeyIsWipedBeforeItsMemoryIsFreed) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  // The key bytes the selection hands over; with a signing record as signer
  // they pass only through the client's own buffers.
  static const char kKey[] = "private key bytes that only the client holds, 0123456789";
  g_selection.cert = nt::SharedRefPki().server.der;
  // Leaves out the terminating zero, so the stored key and the pattern searched for below are the
  // same bytes.
  g_selection.key.assign(kKey, kKey + sizeof kKey - 1);
  g_selection.answer = 1;
  // With this type the signature comes from the signing record, so the made-up key bytes never
  // have to parse as a key.
  g_selection.keyType = 8;
  nt::RefServerConfig cfg = ServerConfig(2, 2);
  cfg.requestCertificate = true;
  nt::RefServer server(cfg);
  ZRSSL_SIGNING_RECORD signer{NoCleanup, PatternSign, nullptr};
  {
    // Watches from before the client exists until after it is destroyed, so the inner block has to
    // end before the hits are read. g_selection keeps its own copy throughout and frees nothing in
    // that time.
    nt::FreeChecker check(std::string_view(kKey, sizeof kKey - 1));
    {
      Client client({Code(2, 2)});
      client.cfg->select_certificate = Select;
      Pair pair;
      // Bind passes no signing record, so the context is created directly here.
      client.ctx = ZRSSL_Init_Client_Context(client.cfg, nullptr, "user", pair.client, &signer, 0, nullptr);
      int sfd = pair.server;
      auto done = std::async(std::launch::async, [&server, sfd] { return server.Serve(sfd); });
      EXPECT_EQ(ZRSSL_Client(client.ctx), 0);
      shutdown(pair.client, SHUT_RDWR);
      done.get();
    }
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
}

// What the signing callbacks were given.
struct SignerCall {
  int id = 0;
  nt::Bytes params;
  // Tells a null parameter pointer from parameters that are present but empty.
  bool hadParams = false;
} g_signer;

// Shared by both kinds of callback, so their arguments are recorded alike. The parameters are
// copied because they belong to the caller and are compared only after the handshake.
int RecordingSign(const ZRSSL_DATA* params, int id, unsigned char** out) {
  g_signer.id = id;
  g_signer.hadParams = params != nullptr;
  if (params) g_signer.params.assign(params->data, params->data + params->size);
  *out = static_cast<unsigned char*>(KTO_malloc(64));
  std::memset(*out, 0x5a, 64);
  return 64;
}
int RecordSign(ZRSSL_SIGNING_RECORD*, const ZRSSL_DATA* params, int id, const unsigned char*, unsigned char** out) {
  return RecordingSign(params, id, out);
}
int OperationsSign(ZRSSL_OPERATIONS_RECORD*, const ZRSSL_DATA* params, int id, const unsigned char*,
                   unsigned char** out) {
  return RecordingSign(params, id, out);
}

TEST(SslClient, SigningCallbacksGetTheCertificatesKeyParameters) {
  auto& pki = nt::SharedRefPki();
  const DsaUser& dsa = SharedDsaUser();
  ASSERT_TRUE(dsa.ok);

  // Both records are supplied on each row, and the selected key type decides which one is called:
  // 8 and 12 use the signing record, 10 the operations record.
  ZRSSL_SIGNING_RECORD signer{NoCleanup, RecordSign, nullptr};
  ZRSSL_OPERATIONS_RECORD ops{OperationsSign, nullptr};
  const struct {
    const char* name;
    const nt::Bytes* cert;
    uint8_t keyType;
    // The algorithm number the callback should receive: 15 for the DSA certificate, 9 for the RSA
    // one.
    int id;
    const nt::Bytes* params;  // null: none given
  } cases[] = {
      {"signing record, DSA certificate", &dsa.cert, 8, 15, &dsa.params},
      {"signing record (12), DSA certificate", &dsa.cert, 12, 15, &dsa.params},
      {"operations record, DSA certificate", &dsa.cert, 10, 15, &dsa.params},
      {"signing record, RSA certificate: NULL parameters", &pki.server.der, 8, 9, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a row whose callback is never called cannot pass on the values of the row
    // before.
    g_signer = {};
    g_selection.cert = *c.cert;
    // A placeholder of one byte, as the callbacks here sign without looking at the key.
    g_selection.key = {1};
    g_selection.answer = 1;
    g_selection.keyType = c.keyType;
    nt::RefServerConfig cfg = ServerConfig(2, 2);
    cfg.requestCertificate = true;
    nt::RefServer server(cfg);
    Client client({Code(2, 2)});
    client.cfg->select_certificate = Select;
    Pair pair;
    client.ctx = ZRSSL_Init_Client_Context(client.cfg, nullptr, "user", pair.client, &signer, 0, &ops);
    int sfd = pair.server;
    auto done = std::async(std::launch::async, [&server, sfd] { return server.Serve(sfd); });
    // The result is not checked: the signature is only a pattern, and this test is about what the
    // callback was given.
    ZRSSL_Client(client.ctx);
    shutdown(pair.client, SHUT_RDWR);
    done.get();
    EXPECT_EQ(g_signer.id, c.id);
    // An RSA certificate carries NULL as its key parameters, and the callback must see that as a
    // null pointer rather than as the encoded bytes.
    EXPECT_EQ(g_signer.hadParams, c.params != nullptr);
    if (c.params) {
      EXPECT_EQ(g_signer.params, *c.params);
    }
  }
}

}  // namespace
