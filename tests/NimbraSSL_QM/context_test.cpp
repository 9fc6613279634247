// The context's identity: the MAC address the utility library gives, its
// absence, and re-initialisation that keeps the session but drops the identity.
#include <NimbraSSL_QM.h>
#include <gtest/gtest.h>

#include <machine_fixture.h>
#include <plat/registry.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zrssl_client/context.h"

namespace {

namespace nt = nimbra::test;
namespace fs = std::filesystem;

std::string Identity(const ZRSSL_CONTEXT* ctx) {
  if (!ctx->identity) return {};
  return {reinterpret_cast<const char*>(ctx->identity->data), static_cast<size_t>(ctx->identity->size)};
}

TEST(SslContext, IdentityCarriesTheMacAddressOnlyWhenTheUtilityLibraryGivesOne) {
  nt::ScratchMachine machine;
  const uint16_t suite = 0x0201;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, nullptr);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->use_server_params, 1);
  cfg->append_mac_address = 1;

  // No utility library in the product folder: the identity alone.
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, "user", 7, nullptr, 0, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Identity(ctx), "user");

  fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", to);
  setenv("NIMBRA_FAKE_GetMacAddress_OUT", "00-1A-2B-3C-4D-5E", 1);
  ctx->session_id.reset(ZRSSL_New_Data(3, reinterpret_cast<const unsigned char*>("sid")));
  ASSERT_EQ(ZRSSL_Init_Client_Context(cfg, ctx, "user", 8, nullptr, 0, nullptr), ctx);
  EXPECT_EQ(Identity(ctx), std::string("user\0" "00-1A-2B-3C-4D-5E\0\0", 24));
  EXPECT_EQ(ctx->socket, 8);
  EXPECT_NE(ctx->session_id, nullptr);

  // The flag off: no MAC address; a null identity: none at all.
  cfg->append_mac_address = 0;
  ZRSSL_Init_Client_Context(cfg, ctx, "user", 8, nullptr, 0, nullptr);
  EXPECT_EQ(Identity(ctx), "user");
  ZRSSL_Init_Client_Context(cfg, ctx, nullptr, 9, nullptr, 0, nullptr);
  EXPECT_EQ(ctx->identity, nullptr);
  unsetenv("NIMBRA_FAKE_GetMacAddress_OUT");
  EXPECT_EQ(ZRSSL_Free_SSL_Context(ctx), 1);
  EXPECT_EQ(ZRSSL_Free_SSL_Context(nullptr), 1);
  EXPECT_EQ(ZRSSL_Free_Client_Config(cfg), 1);
}

// The late-bound call against the utility library itself, on a machine whose
// first Ethernet adapter with an address gives the MAC text.
TEST(SslContext, IdentityTakesTheMacAddressFromTheRealUtilityLibrary) {
  nt::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nt::ScratchMachine machine(spec);
  machine.config().hardware = {{"adapter0.mac", "00-11-22-33-44-01"}, {"adapter0.ip", "0.0.0.0"},
                               {"adapter1.mac", "00-11-22-33-44-02"}, {"adapter1.ip", "10.0.0.2"}};
  machine.Apply();
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char route[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  RegSetValueExA(key, "Route", 0, REG_SZ, reinterpret_cast<const BYTE*>(route), DWORD(sizeof route));
  RegCloseKey(key);
  fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
  fs::create_directories(to.parent_path());
  fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUtil_QM.so", to);

  const uint16_t suite = 0x0201;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, nullptr);
  ASSERT_NE(cfg, nullptr);
  cfg->append_mac_address = 1;
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, "user", 7, nullptr, 0, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Identity(ctx), std::string("user\0" "001122334402\0\0", 19));
  ZRSSL_Free_SSL_Context(ctx);
  ZRSSL_Free_Client_Config(cfg);
}

}  // namespace
