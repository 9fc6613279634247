#!/usr/bin/python3
"""Writes a page that hosts the first-edition viewer control with a mail made
by Python's email package as its parameters.

usage: make_page.py <out-dir> <mode> [ui_option]
  plain  an HTML body (Korean text, EUC-KR as the system's code page) and an inline GIF whose Content-ID is
         written with angle brackets and referenced as cid:logo
  info   an information text and a mail that holds only an attachment
  print  an HTML body with a print header and a print section: an image named
         "..\\..\\bar1.bmp", a token without ".bmp", the end marker, and an
         image after the end
  utf8meta  an HTML body in UTF-8 (Korean text) that declares its charset in a <meta charset>
  latin1 an HTML body in ISO-8859-1 (degree and plus-minus signs) that declares it in a
         <meta http-equiv="Content-Type">
  broken an enveloped-data header over a body that is no envelope
  empty  no parameters at all"""
import base64
import html
import struct
import sys
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out, mode = sys.argv[1], sys.argv[2]
ui_option = sys.argv[3] if len(sys.argv) > 3 else ""

GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def bmp(blue, green, red):
    """A 2x2 24-bit bitmap of one colour."""
    row = bytes([blue, green, red]) * 2 + b"\0\0"
    pixels = row * 2
    return (b"BM" + struct.pack("<IHHI", 14 + 40 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


BMP1 = bmp(0, 0, 255)
BMP2 = bmp(255, 0, 0)

info = ""
if mode == "plain":
    mail = MIMEMultipart("related")
    mail.attach(MIMEText("<html><body><p id=\"mailtext\">한글 본문입니다</p><img id=\"logo\" src=\"cid:logo\"></body></html>",
                         "html", "euc-kr"))
    img = MIMEImage(GIF, "gif")
    img["Content-ID"] = "<logo>"
    img.set_param("name", "logo.gif")
    mail.attach(img)
    # An inline image of a type the page does not show, without Content-ID.
    other = MIMEImage(b"II*\x00 not shown", "tiff")
    other.set_param("name", "scan.tif")
    mail.attach(other)
elif mode == "info":
    mail = MIMEMultipart("mixed")
    part = MIMEApplication(b"attached bytes", "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename="data.bin")
    mail.attach(part)
    info = base64.b64encode("<b id=\"info\">정보 페이지</b>".encode("cp949")).decode()
elif mode == "print":
    body = ("<html><body><p id=\"mailtext\">출력 본문 Nimbra print proof</p>"
            "<!--PMHEADERSTARTleft=0.5$right=0.5$top=0.4$bottom=0.4$copies=2$x=0$orient=0$y=0$z=0$width=120PMHEADEREND-->"
            "<!--BarCode1-->"
            "<!--START$..\\..\\bar1.bmp$" + base64.b64encode(BMP1).decode() +
            "$noimage.gif$" + base64.b64encode(BMP2).decode() +
            "$END-->$after.bmp$" + base64.b64encode(BMP2).decode() + "$</body></html>")
    mail = MIMEText(body, "html", "utf-8")
elif mode == "utf8meta":
    mail = MIMEText("<html><head><meta charset=\"utf-8\"></head><body><p id=\"mailtext\">한글 본문입니다</p>"
                    "</body></html>", "html", "utf-8")
elif mode == "latin1":
    mail = MIMEText("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
                    "</head><body><p id=\"mailtext\">25\u00b0 \u00b1 2</p></body></html>", "html", "iso-8859-1")
elif mode in ("broken", "empty"):
    mail = MIMEApplication(b"this is no envelope", "pkcs7-mime")
    mail.set_param("smime-type", "enveloped-data")
    mail.set_param("name", "smime.p7m")
else:
    raise SystemExit("unknown mode " + mode)
if mode == "print":
    with open(f"{out}/bar1.expected", "wb") as f:
        f.write(BMP1)
mail["Subject"] = "test"

text = mail.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
header, _, rest = text.partition(b"\r\n\r\n")
params = [("smime_header", base64.b64encode(header).decode()), ("smime_body", rest.decode("ascii"))]
if mode == "empty":
    params = []
if info:
    params.append(("info_msg", info))
if ui_option:
    params.append(("ui_option", ui_option))
if params:
    params.append(("ui_desc", "제목"))
obj = '<object id="QMJViewer" classid="clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A" width="600" height="300">'
for name, value in params:
    obj += '<param name="%s" value="%s">' % (name, html.escape(value, quote=True))
obj += "</object>"
page = '<html><head><meta charset="utf-8"><title>page</title></head><body>%s</body></html>' % obj
with open(f"{out}/page.html", "wb") as f:
    f.write(page.encode("utf-8"))
