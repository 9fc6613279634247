"""Seeds for the S/MIME engine's fuzz targets, written into the current folder:
mails from Python's email package (one per parse entry), blocks of embedded
binary, encoded words, a QMJ.cfg, "P5" key blocks and certificate-verify
headers. Usage: qmj_seed.py mime|codec|cfg|p5|certverify"""
import sys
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
    elif kind == 'certverify':
        seeds.append(b'From: a@b\r\nX-QMJ_CERTVERIFY: x; type=3; value="abc"\r\n\r\nbody\r\n')
        seeds.append(b'X-QMJ_CERTVERIFY: x; type=7\r\nX-QMJ_CERTVERIFY: y; value=z\r\n\r\n')
    else:
        seeds.append(b'LogDir\tC:\\QMJ\\Log  \nLogFile QMJ\nLogLevel 3\nDefaultLoc 1\nDefaultDrv C:\nShowSignDlg 1\n')
    for i, s in enumerate(seeds):
        with open('seed%d' % i, 'wb') as f:
            f.write(s)


main()
