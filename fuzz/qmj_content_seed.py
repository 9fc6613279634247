"""Seeds for the content-list and attachment-header fuzz targets, written into
the current folder. Usage: qmj_content_seed.py content|attach"""
import base64
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def mail():
    m = MIMEMultipart('mixed')
    m.attach(MIMEText('<p>body</p>', 'html', 'utf-8'))
    att = MIMEApplication(bytes(range(256)), 'pdf')
    att.set_param('name', Header('보고서.pdf', 'utf-8').encode())
    att.add_header('Content-Disposition', 'attachment')
    m.attach(att)
    img = MIMEImage(b'GIF89a\x01\x00\x01\x00', 'gif')
    img.add_header('Content-ID', '<i@x>')
    rel = MIMEMultipart('related')
    rel.attach(img)
    rel.attach(MIMEText('quoted = text\n', 'plain', 'utf-8'))
    m.attach(rel)
    return m.as_bytes()


def main():
    kind = sys.argv[1]
    if kind == 'content':
        seeds = [mail(),
                 b'Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\n\x1b$)C\x0e\x30\x21 \x0fA\n',
                 b'Content-Type: application/octet-stream\nContent-Type-Encoding: binary\n\n\x00\x01\x00\xff']
    else:
        key = base64.b64encode(bytes(16)).decode()
        seeds = [('From: a\r\nX-QM_KEY: %d: %s\r\nX-QM_ALG: %d\r\n' % (c, key, a)).encode()
                 for c, a in ((10, 95), (12, 96), (13, 99), (24, 0))]
        seeds.append(('X-QM_KEY: 12: %s\r\n' % base64.b64encode(b'P5\x02\x30\x00\x10' + bytes(16)).decode()).encode())
    for i, s in enumerate(seeds):
        with open('seed%d' % i, 'wb') as f:
            f.write(s)


main()
