# The web server's side of the session-key texts, written apart from the
# library: the cipher through the openssl command, the MAC (SHA-1, 20-byte
# key, pads of 40 bytes) through hashlib.
#   seal CIPHER KEY IV MACKEY PLAIN   -> Base64 cipher ";" Base64 MAC
#   raw CIPHER KEY IV PLAIN           -> hex of the cipher bytes
#   open CIPHER KEY IV MACKEY TEXT    -> hex of the plain bytes (exit 1 on a bad MAC)
#   openraw CIPHER KEY IV CIPHERHEX   -> hex of the plain bytes
# Keys, IVs and plain texts are hex.
import base64
import hashlib
import subprocess
import sys


def mac(key, data):
    inner = hashlib.sha1(key + b"\x36" * 40 + data).digest()
    return hashlib.sha1(key + b"\x5c" * 40 + inner).digest()


def cbc(op, cipher, key, iv, data):
    args = ["openssl", "enc", op, "-" + cipher, "-K", key.hex(), "-iv", iv.hex()]
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def main(argv):
    cmd, cipher = argv[1], argv[2]
    key, iv = bytes.fromhex(argv[3]), bytes.fromhex(argv[4])
    if cmd == "seal":
        mk, plain = bytes.fromhex(argv[5]), bytes.fromhex(argv[6])
        c = cbc("-e", cipher, key, iv, plain)
        print(base64.b64encode(c).decode() + ";" + base64.b64encode(mac(mk, plain)).decode())
    elif cmd == "raw":
        print(cbc("-e", cipher, key, iv, bytes.fromhex(argv[5])).hex())
    elif cmd == "open":
        mk, text = bytes.fromhex(argv[5]), argv[6]
        c, m = text.split(";")
        plain = cbc("-d", cipher, key, iv, base64.b64decode(c, validate=True))
        if mac(mk, plain) != base64.b64decode(m, validate=True):
            return 1
        print(plain.hex())
    elif cmd == "openraw":
        print(cbc("-d", cipher, key, iv, bytes.fromhex(argv[5])).hex())
    return 0


sys.exit(main(sys.argv))
