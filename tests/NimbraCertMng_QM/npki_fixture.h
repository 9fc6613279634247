// National-layout trees for the store's tests: certificates from the test PKI
// maker (made once per program), keys as openssl pkcs8 SEED-CBC files, and
// entries placed by Windows path on a throwaway machine.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace npki_test {

// A part's bytes and length as the stores take them (null when empty).
inline const unsigned char* U(const std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }
inline int N(const std::vector<uint8_t>& v) { return static_cast<int>(v.size()); }
inline const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The lower-case hex SHA-1 of the bytes, by the openssl program.
std::string Sha1(const std::string& bytes);

struct Cert {
  std::vector<uint8_t> der;
  std::string dn;  // the subject's DN text in the code page, as the toolkit writes it
};

// The certificates every store test draws on.
struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> yessign, ca2;
  std::vector<uint8_t> key;  // an encrypted PKCS#8 private key (DER)
  Cert hong256, hong1;       // one subject, SHA-256 and SHA-1
  Cert kim, lee, park;       // expiry 2019-01-01, 2021-05-05, 2021-05-05
  Cert other;                // o=signkorea
  Cert korean;               // a Korean subject, o=yessign
  Cert byCa2;                // issued by the second CA
  std::string error;         // set when the fixture could not be made
};
const Pki& GetPki();

// The UTF-8 text as code-page text (Windows paths and DN texts are code page).
std::string Cp(const std::string& utf8);
std::string Str(const std::vector<uint8_t>& v);

// Places the files of an entry under <npki>\<ca>\USER\<folder>\.
struct EntryFiles {
  bool signCert = true, signKey = true, kmCert = false, kmKey = false, caPubs = false;
};
void PlaceEntry(const nimbra::test::ScratchMachine& m, const std::string& npki, const std::string& ca,
                const std::string& folder, const Cert& c, EntryFiles files = {});

// Copies a library into the machine's ActiveX folder under the given file name.
void PlaceLibrary(const nimbra::test::ScratchMachine& m, const std::filesystem::path& from, const std::string& as);

constexpr char kPfNpki[] = "C:\\Program Files\\NPKI";
constexpr char kLocalLow[] = "C:\\Users\\user\\AppData\\LocalLow";
constexpr char kLlNpki[] = "C:\\Users\\user\\AppData\\LocalLow\\NPKI";
constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

}  // namespace npki_test
