"""Seeds for the S/MIME engine's fuzz targets, written into the current folder:
mails from Python's email package (one per parse entry), blocks of embedded
binary, encoded words, a QMJ.cfg, "P5" key blocks and certificate-verify
headers, and whole mails for the parsing driver that openssl signs and
password-envelopes. Usage: qmj_seed.py mime|codec|cfg|p5|certverify|driver"""
import base64
import os
import subprocess
import sys
import tempfile
from email.charset import Charset, QP
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def mail():
    m = MIMEMultipart('mixed')
    m['Subject'] = 'seed'
    alt = MIMEMultipart('alternative')
    cs = Charset('utf-8')
    cs.body_encoding = QP
    alt.attach(MIMEText('안녕 = text\n', 'plain', cs))
    alt.attach(MIMEText('<p>안녕</p>', 'html', 'utf-8'))
    m.attach(alt)
    att = MIMEApplication(bytes(range(64)), 'octet-stream')
    del att['Content-Type']
    att['Content-Type'] = 'application/octet-stream;\n\tname="%s"' % Header('한글 첨부 이름.txt', 'utf-8').encode(maxlinelen=30)
    m.attach(att)
    return m.as_string().encode()


def embedded():
    return (b'Content-Type: multipart/mixed; boundary="B"\nSMIMETYPE: PWD_ENVELOPED_DATA\n\n--B\n'
            b'Content-Type: application/x-pwd\n\n_=FILE_LENGHT:6\n\n\x00\x01\n\n\xff\xfe\n--B--\n')


def openssl(*args, data=b''):
    return subprocess.run(('openssl',) + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout


def driver_mails():
    inner = b'Content-Type: text/plain\r\n\r\nseed words\r\n'
    with tempfile.TemporaryDirectory() as d:
        key, cert = os.path.join(d, 'k.pem'), os.path.join(d, 'c.pem')
        openssl('req', '-x509', '-newkey', 'rsa:1024', '-nodes', '-keyout', key, '-out', cert, '-subj', '/CN=seed')
        signer = ('-signer', cert, '-inkey', key)
        detached = openssl('smime', '-sign', *signer, data=inner)
        opaque = openssl('smime', '-sign', '-nodetach', *signer, data=inner)
        der = openssl('cms', '-sign', '-nodetach', '-binary', '-outform', 'DER', *signer, data=inner)
        pwri = openssl('cms', '-encrypt', '-binary', '-aes-128-cbc', '-pwri_password', 'pw', '-outform', 'DER',
                       data=der)
        enveloped = openssl('smime', '-encrypt', '-binary', '-aes-128-cbc', cert, data=opaque)
    b64 = lambda b: base64.encodebytes(b)
    head = b'From: Kim <kim@example.com>\r\nX-QMJ_PWD_MSG: a0x0Ab\r\nX-QM_ALG: 35:1\r\n'
    banner = b'X-QMJ_BANNER: b; version=1.2; url=http://127.0.0.1:9/b\r\nX-QMJ_ERROR: http://127.0.0.1:9/e\r\n'
    return [
        head + inner, detached, opaque, enveloped, head + banner + enveloped,
        head + b'SMIMETYPE: SIGNED_DATA\r\n\r\n' + b64(der),
        head + b'SMIMETYPE: SIGNED_PWD_ENVELOPED_DATA\r\n\r\n' + b64(pwri),
        head + b'Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n' + b64(pwri),
        head + b'Content-Type: application/x-pwd\r\nX-QM_KEY: 24:UDUA\r\n\r\n' + b64(bytes(32)),
        head + b'Content-Type: application/x-cert; info="a$b$1#2$"\r\nX-QM_KEY: 12:UDUA\r\n\r\n' + b64(bytes(32)),
    ]


def main():
    kind = sys.argv[1]
    seeds = []
    if kind == 'mime':
        for entry in range(4):
            seeds.append(bytes([entry]) + mail())
            seeds.append(bytes([entry]) + embedded())
    elif kind == 'codec':
        words = Header('한글 a_b', 'utf-8').encode().encode()
        for codec, body in ((0, bytes(range(100))), (1, b'QUJD\r\nREVG'), (2, b'a=3Db=\r\nc'),
                            (3, b'\x1b$)C\x0e\x30\x21 \x0fA'), (4, words), (5, '한글'.encode())):
            seeds.append(bytes([codec, 200]) + body)
    elif kind == 'p5':
        alg = bytes([0x30, 0x0b, 0x06, 0x09]) + bytes(range(9))
        seeds.append(b'P5' + bytes([len(alg)]) + alg + bytes([16]) + bytes(16))
        seeds.append(b'P5' + bytes([127]) + bytes(127) + bytes([127]) + bytes(127))
        seeds.append(b'P5\x80' + bytes(130))
    elif kind == 'driver':
        # Script bytes: prompts answered and downloads served; everything refused.
        for m in driver_mails():
            seeds.append(bytes([0x09]) + m)
            seeds.append(bytes([0x04]) + m)
    elif kind == 'certverify':
        seeds.append(b'From: a@b\r\nX-QMJ_CERTVERIFY: x; type=3; value="abc"\r\n\r\nbody\r\n')
        seeds.append(b'X-QMJ_CERTVERIFY: x; type=7\r\nX-QMJ_CERTVERIFY: y; value=z\r\n\r\n')
    else:
        seeds.append(b'LogDir\tC:\\QMJ\\Log  \nLogFile QMJ\nLogLevel 3\nDefaultLoc 1\nDefaultDrv C:\nShowSignDlg 1\n')
    for i, s in enumerate(seeds):
        with open('seed%d' % i, 'wb') as f:
            f.write(s)


main()
