/*
 * Makes PKCS #12 containers in two ways: by running the openssl program on the PEM files of an
 * issued pair, or bag by bag in memory through libcrypto. The in-memory path carries one flag from
 * step to step, so a failure skips what builds on it yet still reaches the frees at the end.
 */
#include "pfx_fixture.h"

#include "child_process.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>

namespace nimbra::test {

std::string ExportPfx(const std::filesystem::path& out, const IssuedCert& pair, const std::string& password,
                      const std::vector<std::string>& extra) {
  ChildOptions o;
  o.args = {"openssl", "pkcs12", "-export", "-in", pair.cert_pem.string(), "-inkey", pair.key_pem.string(),
            "-out", out.string(), "-passout", "pass:" + password};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  // What openssl prints goes to a file beside the output ("a.pfx" gives "a.pfx.err"), which the
  // failure text names.
  o.stderr_file = out.string() + ".err";
  ChildProcess p(o);
  if (!p.started()) return "openssl did not start";
  if (int rc = p.Wait(); rc != 0) return "openssl pkcs12 -export failed (" + std::to_string(rc) + "), see " + o.stderr_file.string();
  return {};
}

std::vector<uint8_t> MislabelledPfx(const IssuedCert& owner, const IssuedCert& labelled,
                                    const std::vector<const IssuedCert*>& certs, const char* password) {
  static const unsigned char kLabel[] = {0x4c, 0x41, 0x42, 0x45, 0x4c};
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  std::vector<uint8_t> out;
  bool ok = true;
  for (const IssuedCert* c : certs) {
    // d2i_X509 moves the pointer it is given, hence a local one.
    const unsigned char* p = c->der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->der.size()));
    PKCS12_SAFEBAG* bag = x ? PKCS12_add_cert(&bags, x) : nullptr;
    // The label goes by address, not by content: `certs` must hold a pointer to the very object
    // passed as `labelled`, as an equal copy gets no localKeyId.
    ok = ok && bag && (c != &labelled || PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kLabel), 5) == 1);
    X509_free(x);
  }
  FILE* f = std::fopen(owner.key_pem.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  PKCS12_SAFEBAG* keyBag = key ? PKCS12_add_key(&bags, key, 0, 2048, -1, nullptr) : nullptr;
  ok = ok && keyBag && PKCS12_add_localkeyid(keyBag, const_cast<unsigned char*>(kLabel), 5) == 1;
  EVP_PKEY_free(key);
  STACK_OF(PKCS7)* safes = nullptr;
  // The -1 here, as for the key bag, leaves the content unencrypted, so the password only enters
  // the MAC.
  ok = ok && PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1;
  PKCS12* p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
  if (p12 && PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, nullptr) == 1) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  // Packing encodes the bags and safes into the container without taking them over, so both stacks
  // are freed here on success too.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  return out;
}

}  // namespace nimbra::test
