// A certificate request answered with a Windows CSP key (key type 3): the
// certificate verify is signed in the CryptoAPI emulation, checked by the
// reference server with OpenSSL, and the provider handle is released.
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <oskel/csp.h>
#include <plat/crypt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csp_pki.h>
#include <machine_fixture.h>

#include <future>
#include <string>

#include "ref_server.h"
#include "zrssl_client/context.h"

namespace {

namespace nt = nimbra::test;

std::string g_cert;
uint32_t g_provider = 0;

int SelectCsp(ZRSSL_DATA_LIST*, ZRSSL_DATA_LIST** chain, ZRSSL_DATA**, uint8_t* keyType, uint32_t* csp, void*,
              ZRSSL_SIGNING_RECORD*, int, int, ZRSSL_OPERATIONS_RECORD*, int, int) {
  *chain = ZRSSL_New_DataList(
      ZRSSL_New_Data(int(g_cert.size()), reinterpret_cast<const unsigned char*>(g_cert.data())));
  *keyType = 3;
  *csp = g_provider = CSP_AcquireCSP(MS_ENHANCED_PROV_A, "channel", 0);
  return g_provider ? 1 : -9;
}

TEST(SslCsp, ACspKeySignsTheCertificateVerifyAtMediumIntegrity) {
  nt::ScratchMachine machine;  // medium integrity
  nt::CspPki pki;
  pki.MakeKey("user");
  g_cert = pki.Cert("user", "/O=Nimbra Test/CN=csp channel user");
  ASSERT_FALSE(g_cert.empty());
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "channel", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  std::string blob = pki.PrivateBlob("user", true);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);

  nt::RefServerConfig cfg;
  cfg.keyPem = pki.Read("user.key");
  cfg.chain = {nt::Bytes(g_cert.begin(), g_cert.end())};
  cfg.family = 2;
  cfg.number = 2;
  cfg.requestCertificate = true;
  nt::RefServer server(cfg);
  const uint16_t suite = 0x0202;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* c = ZRSSL_Init_Client_Config(&suite, 1, 5, version, SelectCsp, [](ZRSSL_DATA_LIST*) { return 1; });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(c, nullptr, "user", fds[0], nullptr, 0, nullptr);
  int sfd = fds[1];
  auto done = std::async(std::launch::async, [&server, sfd] { return server.Serve(sfd); });
  EXPECT_EQ(ZRSSL_Client(ctx), 0);
  shutdown(fds[0], SHUT_RDWR);
  nt::RefResult r = done.get();
  EXPECT_TRUE(r.certificateVerified) << r.error;
  EXPECT_NE(g_provider, 0u);
  // The handle was released by the handshake: a second release fails.
  EXPECT_FALSE(CSP_ReleaseCSP(g_provider));
  ZRSSL_Free_SSL_Context(ctx);
  ZRSSL_Free_Client_Config(c);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
