#!/bin/bash
# A test certificate and two mails for trying the dialogs and the viewer, made
# with openssl at run time (nothing here is a kept key or a captured mail):
#
#   examples/make_test_pki.sh FOLDER [PASSWORD]
#
# On the machine root in force (NIMBRA_SYSROOT, else the per-user default),
# which a program of the build makes on its first run, it files the
# certificate and its key, encrypted under PASSWORD (Test-Pass12 when left
# out), where the signing dialog lists the hard disk's certificates: the
# national store of the system drive,
#   C:\Program Files\NPKI\example\USER\cn=Test Person,ou=people,o=example,c=KR\
#     signCert.der  the certificate (DER)
#     signPri.key   its private key (PKCS #8, encrypted under PASSWORD)
# Into FOLDER it writes the test CA's certificate (ca.pem, ca.der: the root to
# trust), the certificate (signer.pem), a mail signed with it (signed.eml) and
# a mail enveloped for it (enveloped.eml). The unencrypted keys live only in a
# private temporary folder that is removed at the end.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 FOLDER [PASSWORD]" >&2
  exit 2
fi
out=$1
password=${2:-Test-Pass12}
root=${NIMBRA_SYSROOT:-$HOME/.local/share/nimbra/machine}
ini=$root/machine.ini
if [ ! -f "$ini" ]; then
  echo "no machine root at $root: run a program of the build once first (build/bin/main_job makes it)" >&2
  exit 1
fi

# The host folder of a drive of the machine: its host: mapping, else drives/<letter>.
drive_folder() {
  local letter=$1 line host
  line=$(sed -n '/^\[drives\]/,/^\[/p' "$ini" | grep -i "^$letter=" || true)
  host=$(printf '%s\n' "$line" | tr ',' '\n' | sed -n 's/^host://p')
  if [ -n "$host" ]; then
    printf '%s\n' "$host"
  else
    printf '%s\n' "$root/drives/$(printf '%s' "$letter" | tr 'A-Z' 'a-z')"
  fi
}

# The national store of the hard disk is on the system drive (that of system_root).
system_root=$(sed -n 's/^system_root=//p' "$ini" | head -n 1)
system_drive=${system_root:0:1}
system_drive=${system_drive:-C}
entry="$(drive_folder "$system_drive")/Program Files/NPKI/example/USER/cn=Test Person,ou=people,o=example,c=KR"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir -p "$out"

# The test CA, and the person's certificate for signing and enveloping.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$out/ca.pem" -days 3650 \
  -subj "/C=KR/O=example/CN=Example Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in "$out/ca.pem" -outform DER -out "$out/ca.der"
openssl req -newkey rsa:2048 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" \
  -subj "/C=KR/O=example/OU=people/CN=Test Person" 2>/dev/null
cat > "$work/signer.ext" <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment
extendedKeyUsage=emailProtection
subjectAltName=email:test.person@example.com
EOF
openssl x509 -req -in "$work/signer.csr" -CA "$out/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 825 -extfile "$work/signer.ext" -out "$out/signer.pem" 2>/dev/null

# The certificate and its encrypted key in the national store.
mkdir -p "$entry"
openssl x509 -in "$out/signer.pem" -outform DER -out "$entry/signCert.der"
(umask 077 && PASSWORD=$password openssl pkcs8 -topk8 -v2 aes-128-cbc -in "$work/signer.key" -outform DER \
  -out "$entry/signPri.key" -passout env:PASSWORD)

# The mails: a signed one (the signature over the text as sent) and one
# enveloped for the certificate, each under a sender's header whose address
# the certificate names (the viewer says "Yes" only for a signer whose
# certificate names the From or Sender address). Their text is UTF-8 sent as
# quoted-printable, 7-bit as signed mail should be; the viewer would verify
# the same words sent 8-bit too, reading a mail that declares UTF-8 from the
# page's own text in UTF-8. The second line is the Korean greeting 안녕하세요
# in UTF-8.
cat > "$work/body" <<'EOF'
Content-Type: text/html; charset="utf-8"
Content-Transfer-Encoding: quoted-printable

<p>Hello from Test Person.
=EC=95=88=EB=85=95=ED=95=98=EC=84=B8=EC=9A=94.</p>
<p>This mail was made by examples/make_test_pki.sh.</p>
EOF
header() {
  printf 'From: Test Person <test.person@example.com>\nTo: test.person@example.com\nSubject: %s\n' "$1"
}
openssl smime -sign -in "$work/body" -signer "$out/signer.pem" -inkey "$work/signer.key" -out "$work/signed"
# SEED, the national cipher the envelope takes (OpenSSL keeps it in its legacy provider).
openssl smime -encrypt -provider legacy -provider default -seed -in "$work/body" -out "$work/enveloped" \
  "$out/signer.pem"
{ header "A signed letter"; cat "$work/signed"; } > "$out/signed.eml"
{ header "An enveloped letter"; cat "$work/enveloped"; } > "$out/enveloped.eml"

if [ $# -ge 2 ]; then
  said="the password you gave the script"
else
  said="the password Test-Pass12 (the script's own, as you gave none)"
fi
echo "Filed on the machine root $root:"
echo "  C:\\Program Files\\NPKI\\example\\USER\\cn=Test Person,ou=people,o=example,c=KR"
echo "  its key encrypted under $said"
echo "Written to $out: ca.pem ca.der signer.pem signed.eml enveloped.eml"
