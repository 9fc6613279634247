"""Seeds for the PKCS #12 fuzz target: small files the openssl CLI exports
under the target's password, with one iteration so that each run is cheap."""
import os
import subprocess
import tempfile

PASSWORD = "pass:fuzz-password"


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


with tempfile.TemporaryDirectory() as tmp:
    key = os.path.join(tmp, "key.pem")
    cert = os.path.join(tmp, "cert.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", cert,
        "-subj", "/CN=seed", "-days", "1")
    for name, extra in (("pbes2", []), ("legacy", ["-legacy"]), ("nomac", ["-nomac"])):
        run("openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", name + ".p12",
            "-passout", PASSWORD, "-iter", "1", *extra)
