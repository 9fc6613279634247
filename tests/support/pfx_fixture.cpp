#include "pfx_fixture.h"

#include "child_process.h"

namespace nimbra::test {

std::string ExportPfx(const std::filesystem::path& out, const IssuedCert& pair, const std::string& password,
                      const std::vector<std::string>& extra) {
  ChildOptions o;
  o.args = {"openssl", "pkcs12", "-export", "-in", pair.cert_pem.string(), "-inkey", pair.key_pem.string(),
            "-out", out.string(), "-passout", "pass:" + password};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.stderr_file = out.string() + ".err";
  ChildProcess p(o);
  if (!p.started()) return "openssl did not start";
  if (int rc = p.Wait(); rc != 0) return "openssl pkcs12 -export failed (" + std::to_string(rc) + "), see " + o.stderr_file.string();
  return {};
}

}  // namespace nimbra::test
