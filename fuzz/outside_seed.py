#!/usr/bin/python3
# Seeds for the fuzz targets of outside bytes, made at test time in the corpus
# folder: small valid inputs in each target's own input format. Certificates and
# keys come from openssl; the memory token's records are SEED-encrypted by it.
import hashlib
import os
import struct
import subprocess
import sys
import tempfile


def put(name, data):
    with open(name, "wb") as f:
        f.write(data)


def u16(n):
    return struct.pack(">H", n)


def cert_and_key():
    """A small RSA certificate and its PKCS#8 key, both DER."""
    with tempfile.TemporaryDirectory() as t:
        key, crt = os.path.join(t, "k.der"), os.path.join(t, "c.der")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                        "-keyout", os.path.join(t, "k.pem"), "-outform", "DER", "-out", crt, "-days", "30",
                        "-subj", "/C=KR/O=seed/OU=personal4IB/CN=seed token"], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", os.path.join(t, "k.pem"), "-outform", "DER",
                        "-out", key], check=True, capture_output=True)
        return open(crt, "rb").read(), open(key, "rb").read()


def wire_values(values):
    out = struct.pack("<I", len(values))
    for kind, payload in values:
        out += bytes([kind])
        if kind == 1:
            out += struct.pack("<i", payload)
        elif kind == 2:
            w = payload.encode("utf-16-le")
            out += struct.pack("<I", len(w) // 2) + w
        elif kind == 4:
            out += struct.pack("<I", len(payload)) + payload
    return out


def scripted(choice, answers):
    return bytes([choice]) + b"".join(u16(len(a)) + a for a in answers)


def seed_cbc(key, iv, plain):
    r = subprocess.run(["openssl", "enc", "-seed-cbc", "-K", key.hex(), "-iv", iv.hex(), "-provider", "legacy",
                        "-provider", "default"], input=plain, check=True, capture_output=True)
    return r.stdout


kind = sys.argv[1]
if kind == "uac":
    folder = b"C:\\Program Files\\Brenmoor".ljust(1024, b"\0")
    name = b"signCert.der".ljust(1024, b"\0")
    block = struct.pack("<4I", 1, 0, 2, 3) + folder + name
    put("dialog.bin", wire_values([(4, block), (1, 7)]))
    put("texts.bin", wire_values([(2, "C:\\Program Files\\Brenmoor\\a.der"), (3, None), (0, None),
                                  (2, "cn=\ud55c\uae00,o=yessign,c=kr")]))
    put("subject.bin", wire_values([(2, "cn=x"), (4, "cn=\ud55c\uae00".encode("utf-16-le")), (4, b"")]))
elif kind == "card":
    put("select.bin", scripted(0, [b"\x6a\x82", b"\x90\x00", b"\x61\x10"]))
    put("verify.bin", scripted(1, [b"\x6a\x88", b"\x63\xc2", b"\x90\x00"]))
    put("locked.bin", scripted(1, [b"\x69\x84", b"\x90\x00"]))
    put("getdata.bin", scripted(2 + 6 * 16, [b"SERIAL0123456789\x90\x00"]))
    short = bytes(3) + b"\x01" + bytes(10)
    long_ = bytes(26) + b"\x02" + bytes(5)
    put("csp_short.bin", scripted(3, [b"\x61\x0e", short]))
    put("csp_long.bin", scripted(3, [b"\x61\x20", long_]))
    put("update.bin", scripted(4 + 6 * 3, [b"\x90\x00"] * 8 + [b"\x6a\x83", b"\x90\x00"] * 4))
    put("update3.bin", scripted(5 + 6 * 6, [b"\x90\x00"] * 3 + [b"\x6a\x83", b"\x90\x00"] * 4))
elif kind == "html":
    put("call.bin", b"\0nimbra://c/.nimbra-call?o=ZRQV&m=Sign&a=%ED%95%9C%EA%B8%80&a=x%26y&a=")
    put("file.bin", b"\1file:///C|/Program%20Files/Brenmoor/page.html")
    put("path.bin", b"\1C:\\Program Files\\Brenmoor\\\xc7\xd1\xb1\xdb.html")
    put("address.bin", b"\2nimbra://c/Program%20Files/%ED%95%9C.html?x=1#top")
elif kind == "shell":
    put("quoted.bin", b"C:\\docs\\a b.txt\0\"C:\\Program Files\\Viewer\\view.exe\" /open \"%1\" %2")
    put("bare.bin", b"C:\\x.pdf\0C:\\Windows\\notepad.exe\t%L")
    put("none.bin", b"C:\\x.pdf\0\"C:\\Program Files\\App\\app.exe")
elif kind == "cfg":
    put("level.cfg", b"LogLevel 3\n")
    put("lines.cfg", b"# levels\r\nLogLevel\t-12\r\nLogLevelX 1\nLogLevel   +99999999999\n" + b"x" * 600 + b"\n")
elif kind == "kbusb":
    cert, key = cert_and_key()
    pin = b"1234"
    d = hashlib.sha1(pin).digest()
    pin_hash = d
    for _ in range(13):
        d = hashlib.sha1(d).digest()
    rkey, iv = d[:16], hashlib.sha1(d[16:20]).digest()[:16]
    # Each record: a 2-byte big-endian length, then its bytes.
    mem = bytearray(8192)
    mem[3300:3322] = u16(20) + pin_hash
    for address, plain in ((4000, key), (5000, cert)):
        c = seed_cbc(rkey, iv, plain)
        mem[address:address + 2 + len(c)] = u16(len(c)) + c
    put("token.bin", bytes(mem))
    blank = bytearray(8192)
    blank[3300:3322] = u16(20) + pin_hash
    put("blank.bin", bytes(blank))
elif kind == "kiup":
    cert, key = cert_and_key()

    def obj(cls, label, value):
        attrs = [struct.pack("<Q", cls), b"\x01", label, value]
        first = b"\0" + b"".join(u16(len(a)) for a in attrs)
        second = b"\0" + b"".join(u16(len(a)) + a for a in attrs)
        return first + second

    put("pair.bin", b"\0\x02" + obj(1, b"yessignCert", cert) + obj(0, b"yessignPri", key))
    put("four.bin", b"\0\x04" + obj(1, b"yessignCert", cert) + obj(0, b"yessignPri", key) +
        obj(1, b"yessignKmCert", cert) + obj(0, b"yessignKmPri", key))
elif kind == "iccard":
    cert, key = cert_and_key()
    items = [cert + bytes(300), key, bytes(range(1, 21)), cert, key]
    put("pair.bin", b"\x03" + b"".join(u16(len(i)) + i for i in items))
    put("nokm.bin", b"\x04" + b"".join(u16(len(i)) + i for i in items[:3]))
elif kind == "pvd":
    # A chain root > intermediate > leaves with name constraints, policies and
    # key identifiers, the intermediate's CRL (one leaf revoked) and the root's
    # ARL. Input: option bits, then items (kind, 2-byte length, DER); the first
    # item is the certificate, then 0 trusted CA, 1 untrusted, 2 revocation list.
    with tempfile.TemporaryDirectory() as t:
        def run(*args):
            subprocess.run(list(args), check=True, capture_output=True, cwd=t)

        def ext(name, text):
            with open(os.path.join(t, name), "w") as f:
                f.write(text)

        def der(pem, what="x509"):
            return subprocess.run(["openssl", what, "-in", os.path.join(t, pem), "-outform", "DER"], check=True,
                                  capture_output=True).stdout

        for k in ("root", "ica", "leaf", "bad", "revoked"):
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", k + ".key")
        ext("root.cnf0", "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:true\n"
            "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
            "nameConstraints=critical,permitted;dirName:dn_ok,permitted;email:.kr\n[dn_ok]\nC=KR\n")
        ext("ica.ext", "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n"
            "certificatePolicies=1.2.410.200004.5.2.1.1,1.2.410.200004.5.2.1.2\n"
            "policyConstraints=requireExplicitPolicy:0\n")
        ext("leaf.ext", "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n"
            "certificatePolicies=1.2.410.200004.5.2.1.2\nsubjectAltName=email:seed@example.kr\n"
            "crlDistributionPoints=URI:ldap://127.0.0.1/cn=crl%2Co=seed%2Cc=KR?certificateRevocationList\n")
        ext("bad.ext", "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
            "authorityKeyIdentifier=keyid\ncertificatePolicies=1.2.410.200004.5.2.1.9\n"
            "subjectAltName=email:seed@example.com\n")
        run("openssl", "req", "-x509", "-new", "-key", "root.key", "-subj", "/C=KR/O=seed/CN=Seed Root", "-days", "30",
            "-config", "root.cnf0", "-extensions", "v3", "-out", "root.pem")
        for name, issuer, subj in (("ica", "root", "/C=KR/O=seed/CN=Seed CA"),
                                   ("leaf", "ica", "/C=KR/O=seed/OU=personal4IB/CN=seed leaf"),
                                   ("revoked", "ica", "/C=KR/O=seed/OU=personal4IB/CN=seed revoked"),
                                   ("bad", "ica", "/C=US/O=elsewhere/CN=seed outside")):
            run("openssl", "req", "-new", "-key", name + ".key", "-subj", subj, "-out", name + ".csr")
            run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-CAcreateserial", "-days", "20", "-extfile", ("leaf" if name == "revoked" else name) + ".ext",
                "-out", name + ".pem")
        for ca in ("root", "ica"):
            os.makedirs(os.path.join(t, ca + "db"))
            open(os.path.join(t, ca + "db", "index.txt"), "w").close()
            ext(ca + "db/crlnumber", "01\n")
            ext(ca + ".cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\ncrlnumber=%s/crlnumber\n"
                "default_md=sha256\ndefault_crl_days=10\ncrl_extensions=e\n[e]\nauthorityKeyIdentifier=keyid\n"
                % (ca + "db", ca + "db"))
        run("openssl", "ca", "-config", "ica.cnf", "-cert", "ica.pem", "-keyfile", "ica.key", "-revoke", "revoked.pem",
            "-crl_reason", "keyCompromise")
        run("openssl", "ca", "-config", "ica.cnf", "-cert", "ica.pem", "-keyfile", "ica.key", "-gencrl", "-out",
            "ica.crl")
        run("openssl", "ca", "-config", "root.cnf", "-cert", "root.pem", "-keyfile", "root.key", "-gencrl", "-out",
            "root.arl")
        root, ica, leaf, bad, revoked = (der(n + ".pem") for n in ("root", "ica", "leaf", "bad", "revoked"))
        crl, arl = der("ica.crl", "crl"), der("root.arl", "crl")

        def case(options, items):
            return bytes([options]) + b"".join(bytes([k]) + u16(len(d)) + d for k, d in items)

        checks = 0x03  # CRL and ARL
        put("chain.bin", case(checks, [(0, leaf), (0, root), (1, ica), (2, crl), (2, arl)]))
        put("revoked.bin", case(checks, [(0, revoked), (0, root), (1, ica), (2, crl), (2, arl)]))
        put("constrained.bin", case(0, [(0, bad), (0, root), (1, ica)]))
        put("policy.bin", case(0x10, [(0, leaf), (0, root), (1, ica)]))
        put("nocrl.bin", case(checks | 0x04, [(0, leaf), (0, root), (1, ica)]))
        put("ca.bin", case(checks | 0x08, [(0, ica), (0, root), (2, arl)]))
elif kind == "phone":
    cert, key = cert_and_key()
    put("transfer.bin", b"\0" + u16(len(cert)) + u16(len(key)) + u16(len(cert)) + cert + key)
    blocks = [b"relay session", bytes(range(20)), bytes(range(64, 128))]
    put("relay.bin", b"\1" + b"".join(u16(len(b)) + b for b in blocks))
    put("session.bin", b"\2\x10127.0.0.0&dataA&dataB&a|b|c|1.0.0.1&message & more")
    put("default.bin", b"\2\x21x&y&z&w")
    put("key.bin", b"\2\x20a:b:c:d&A&B&C&D")
else:
    sys.exit("unknown kind " + kind)
