// The token driver check's rig: a throwaway machine whose token list host is
// a loopback server serving a list signed by a test national root (or by
// another CA of the same name), a USB fixture tree holding only a root hub, and
// the recording opener in place of the browser.
#pragma once
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <tarvok/st.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "http_server.h"
#include "trust/hsm_install.h"
#include "trust_fixture.h"

namespace trusttest {

using nimbra::test::HttpReply;
using nimbra::test::LoopbackHttpServer;

struct ListPki {
  TestCa root{PkiDir("hsmroot"), "/C=KR/O=KISA/CN=Token Root"};
  TestCa other{PkiDir("hsmother"), "/C=KR/O=KISA/CN=Token Root"};
};
inline ListPki& GetListPki() {
  static ListPki* p = new ListPki;
  return *p;
}

class DriverInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.root.ok() && p.other.ok());
    machine.config().shell_opener = (nimbra::test::BuildBinDir() / "shell_recorder").string();
    machine.Apply();
    setenv("NIMBRA_FAKE_SHELL_RECORD", record.c_str(), 1);
    Setting("TokenListRootCert", "test_root_7.der");
    Setting("TokenListHost", "127.0.0.1:" + std::to_string(server.port()));
    machine.PutFile("C:\\Program Files\\NPKI\\KISA\\test_root_7.der",
                    std::string(p.root.cert().der.begin(), p.root.cert().der.end()));
    Usb("usb1", "1d6b", "0002");  // the root hub is never a token
  }
  ~DriverInstall() override { unsetenv("NIMBRA_FAKE_SHELL_RECORD"); }

  static void Setting(const char* name, const std::string& value) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr), ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(key);
  }
  void Usb(const std::string& name, const char* vid, const char* pid) {
    fs::path dir = machine.root() / "sys" / "bus" / "usb" / "devices" / name;
    WriteText(dir / "idVendor", std::string(vid) + "\n");
    WriteText(dir / "idProduct", std::string(pid) + "\n");
  }
  // The token list: one entry per prefix with one record (OS text, version, page), signed by `by`.
  void List(const std::vector<std::array<const char*, 4>>& rows, const TestCa& by) {
    std::vector<KTO_ST_OS_RECORD> recs(rows.size());
    std::vector<KTO_ST_ENTRY> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      recs[i] = {const_cast<char*>(rows[i][1]), const_cast<char*>(rows[i][2]), const_cast<char*>(rows[i][3]), nullptr};
      entries[i] = {const_cast<char*>(rows[i][0]), &recs[i], i + 1 < rows.size() ? &entries[i + 1] : nullptr};
    }
    tarvok::OwnedBin body;
    ASSERT_EQ(KTO_ST_EncodeTokenList(body.get(), entries.data()), 0);
    fs::path in = tmp.path() / "list.body", out = tmp.path() / "hsm.der";
    WriteText(in, std::string(reinterpret_cast<char*>(body.get()->data), body.get()->length));
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type",
                                        KTO_ST_TOKEN_LIST_OID, "-in", in.string(), "-signer", by.cert().cert_pem.string(),
                                        "-inkey", by.cert().key_pem.string(), "-outform", "DER", "-out", out.string()}), 0);
    auto bytes = nimbra::test::ReadBytes(out);
    served = std::string(bytes.begin(), bytes.end());
  }
  int Run() {
    code = 0;
    message[0] = 0;
    return ZRQV_HSM_AutoDriverInstall(0, &code, message);
  }
  // The address the opener was handed (waits for it), or "" when none comes.
  std::string Opened() {
    if (!nimbra::test::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60))) return "";
    auto bytes = nimbra::test::ReadBytes(record);
    std::string rec(bytes.begin(), bytes.end());
    size_t first = rec.find('\0');
    return first == std::string::npos ? "" : std::string(rec.c_str() + first + 1);
  }
  fs::path TempList() {
    char temp[MAX_PATH] = {};
    GetNimbraTempPath(temp, sizeof temp);
    std::string t = temp;
    if (!t.empty() && t.back() != '\\') t += '\\';
    return machine.Host(t + "hsm.der");
  }

  ListPki& p = GetListPki();
  nimbra::test::ScratchMachine machine{HighMachine()};
  nimbra::test::TempDir tmp;
  fs::path record = tmp.path() / "opened";
  std::string served;
  bool missing = false;
  LoopbackHttpServer server{[this](const std::string&, const std::string& path) {
    if (missing || path != "/certs/hsm.der") return HttpReply{404, "<html>HTTP Status 404 - /certs/hsm.der</html>"};
    return HttpReply{200, served};
  }};
  int code = 0;
  char message[1024] = {};
};

}  // namespace trusttest
