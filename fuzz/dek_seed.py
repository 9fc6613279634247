"""Seeds the DEK-Info key target: a password-length byte, the password, and a
DES-EDE3 traditional RSA key made by openssl under that password."""
import subprocess

plain = subprocess.run(["openssl", "genrsa", "512"], check=True, capture_output=True).stdout
enc = subprocess.run(["openssl", "rsa", "-traditional", "-des3", "-passout", "pass:pw"], input=plain, check=True,
                     capture_output=True).stdout
with open("seed", "wb") as f:
    f.write(b"\x02pw" + enc)
