/*
 * Gives each test a SoftHSM2 token of its own and drives it with command-line tools. SetUp writes
 * a configuration into the test's temporary folder, points SOFTHSM2_CONF at it and initialises a
 * labelled token. The object helpers then go through one logged-in pkcs11-tool call, with files in
 * the same folder carrying the values in and out. SetUp has to come first, since the tools find
 * the token store through that variable.
 */
#include "bank_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace usbtest {
namespace {
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kLabel[] = "zivi";
}  // namespace

void BankMachine::SetUp() {
  TokenMachine::SetUp();
  fs::create_directories(tmp.path() / "tokens");
  fs::path conf = tmp.path() / "softhsm2.conf";
  std::ofstream(conf) << "directories.tokendir = " << (tmp.path() / "tokens").string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  // Must be set before softhsm2-util runs: the child inherits it, and so does any SoftHSM2 copy
  // loaded later in this process.
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  ASSERT_EQ(nimbra::test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin",
                                      "5678", "--pin", kTokenPin}),
            0);
  PlaceDoubles();
}

void BankMachine::InstallSoftHsm(const std::string& stem) {
  fs::path to = machine.Host(std::string(kKiupFolder) + "\\lib" + stem + ".so");
  fs::create_directories(to.parent_path());
  fs::copy_file(kSoftHsm, to, fs::copy_options::overwrite_existing);
}

int BankMachine::Tool(std::vector<std::string> args, std::string* out) {
  std::vector<std::string> a{"pkcs11-tool", "--module", kSoftHsm, "--token-label", kLabel, "--login", "--pin", kTokenPin};
  a.insert(a.end(), args.begin(), args.end());
  return nimbra::test::RunProgram(a, out);
}

int BankMachine::WriteObject(const Bytes& value, const std::string& type, const std::string& label) {
  fs::path f = tmp.path() / "object.in";
  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(value.data()),
                                           static_cast<std::streamsize>(value.size()));
  std::vector<std::string> a{"--write-object", f.string(), "--type", type, "--label", label};
  // A private object shows only in a logged-in session, so reading the data back needs the PIN;
  // certificates stay public.
  if (type == "data") a.push_back("--private");
  return Tool(a);
}

Bytes BankMachine::ReadObject(const std::string& type, const std::string& label) {
  fs::path f = tmp.path() / "object.out";
  // Whatever is returned below was then written by this call, not by an earlier read.
  fs::remove(f);
  if (Tool({"--read-object", "--type", type, "--label", label, "--output-file", f.string()}) != 0) return {};
  return nimbra::test::ReadBytes(f);
}

std::vector<std::string> BankMachine::Labels() {
  std::string out;
  Tool({"--list-objects"}, &out);
  std::vector<std::string> labels;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("label:");
    if (at == std::string::npos) continue;
    // 6 is the length of "label:". A line ending in "label: 'yessignSignPri'" gives
    // yessignSignPri, without blanks or quotes.
    std::string l = line.substr(at + 6);
    l.erase(0, l.find_first_not_of(' '));
    if (l.size() >= 2 && l.front() == '\'' && l.back() == '\'') l = l.substr(1, l.size() - 2);  // data objects
    labels.push_back(l);
  }
  return labels;
}

}  // namespace usbtest
