#!/usr/bin/python3
# Seeds for the CMS fuzz targets, made at test time in the corpus folder:
# "signed": SignedData from openssl (attached, with and without attributes);
# "container": a small container (message, name, time, length, content);
# "enveloped": EnvelopedData and EncryptedData from openssl, streamed (BER) and not;
# "pkcs8": password-encrypted keys (PBES2, PKCS #12) with a low count.
import os
import subprocess
import sys
import tempfile

kind = sys.argv[1]
if kind == "signed":
    with tempfile.TemporaryDirectory() as t:
        key, crt, msg = (os.path.join(t, n) for n in ("k.pem", "c.pem", "m.txt"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/C=KR/CN=seed"], check=True, capture_output=True)
        with open(msg, "wb") as f:
            f.write(b"seed content")
        for name, extra in (("attached.p7s", []), ("noattr.p7s", ["-noattr"]), ("streamed.p7s", ["-stream"])):
            subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-in", msg, "-signer", crt, "-inkey",
                            key, "-outform", "DER", "-out", name] + extra, check=True, capture_output=True)
elif kind == "enveloped":
    with tempfile.TemporaryDirectory() as t:
        key, crt, msg = (os.path.join(t, n) for n in ("k.pem", "c.pem", "m.txt"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", crt,
                        "-subj", "/C=KR/CN=seed"], check=True, capture_output=True)
        with open(msg, "wb") as f:
            f.write(b"seed content")
        for stream in ([], ["-stream"]):
            suffix = "-ber" if stream else ""
            subprocess.run(["openssl", "cms", "-encrypt", "-binary", "-aria-128-cbc"] + stream + ["-in", msg, "-outform",
                            "DER", "-out", "enveloped" + suffix + ".p7m", crt], check=True, capture_output=True)
            subprocess.run(["openssl", "cms", "-EncryptedData_encrypt", "-binary", "-aria-128-cbc", "-secretkey",
                            "30313233343536373839616263646566", "-in", msg, "-outform", "DER",
                            "-out", "encrypted" + suffix + ".p7m"] + stream, check=True, capture_output=True)
elif kind == "pkcs8":
    with tempfile.TemporaryDirectory() as t:
        key = os.path.join(t, "k.pem")
        subprocess.run(["openssl", "genrsa", "-out", key, "1024"], check=True, capture_output=True)
        for name, extra in (("pbes2.p8", ["-v2", "aria-128-cbc", "-iter", "1"]), ("p12.p8", ["-v1", "PBE-SHA1-3DES", "-iter", "1"])):
            subprocess.run(["openssl", "pkcs8", "-topk8", "-in", key, "-outform", "DER", "-out", name,
                            "-passout", "pass:fuzz-password"] + extra, check=True, capture_output=True)
elif kind == "container":
    name = "seed.txt".encode()
    with open("container.p7", "wb") as f:
        f.write(b"\x30\x03\x02\x01\x05" + b"\x0c" + bytes([len(name)]) + name + b"\x17\x0d170519085906Z" +
                b"\x04\x05hello")
