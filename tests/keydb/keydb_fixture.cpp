#include "keydb_fixture.h"

#include <NimbraCertMng_QM.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace keydb_test {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;

namespace {

constexpr char kDir[] = "C:\\kdb\\";

User MakeUser(Pki& p, const std::string& cn) {
  User u;
  auto c = p.ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=" + cn);
  if (c.der.empty()) {
    p.error = p.ca->error();
    return u;
  }
  u.pem = c.pem, u.der = c.der, u.nick = cn + " - TestCA", u.keyPem = c.key_pem.string();
  bool ok = false;
  u.key = Openssl({"rsa", "-in", u.keyPem, "-outform", "DER", "-traditional"}, ok);
  if (!ok) p.error = "openssl rsa";
  return u;
}

}  // namespace

const Pki& GetPki() {
  static Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca", "/C=KR/O=yessign/CN=TestCA");
    if (!p->ca->ok()) {
      p->error = p->ca->error();
      return p;
    }
    p->kim = MakeUser(*p, "kim");
    p->lee = MakeUser(*p, "lee");
    p->park = MakeUser(*p, "park");
    return p;
  }();
  return *pki;
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<uint8_t> Openssl(const std::vector<std::string>& args, bool& ok) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ok = RunProgram(argv, &out) == 0;
  return ok ? std::vector<uint8_t>(out.begin(), out.end()) : std::vector<uint8_t>();
}

void KeyDb::SetUp() {
  ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
  machine = std::make_unique<nimbra::test::ScratchMachine>(
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
  fs::create_directories(machine->Host(std::string(kDir) + "x").parent_path());
  // The utility double reports codes as "text <code> <detail>".
  fs::path util = machine->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
  fs::copy_file(nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so", util,
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(ZRQV30_Set_Key_DB_Directory(kDir), 0);
}

void KeyDb::TearDown() { ZRQV30_Set_Key_DB_Directory(""); }

std::vector<uint8_t> KeyDb::File(const std::string& name) const {
  return FileBytes(machine->Host(std::string(kDir) + name));
}

void KeyDb::PutFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
  machine->PutFile(std::string(kDir) + name, std::string(bytes.begin(), bytes.end()));
}

bool KeyDb::There(const std::string& name) const { return fs::exists(machine->Host(std::string(kDir) + name)); }

}  // namespace keydb_test
