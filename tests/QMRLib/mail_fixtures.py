"""Writes the content-list test mails into a folder, with the source bytes
of every part beside them, using Python's email package; the ISO-2022-KR
part comes from glibc iconv."""
import os
import subprocess
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.nonmultipart import MIMENonMultipart
from email.mime.text import MIMEText

out = sys.argv[1]


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def iconv(text, to):
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", to], input=text.encode(), capture_output=True,
                          check=True).stdout


html = "<html><body><p>Hello, <b>world</b> &amp; friends</p><img src=\"cid:logo@x\"></body></html>\n"
pdf = b"%PDF-1.4\n" + bytes(range(256)) * 5 + b"\n%%EOF\n"
gif = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
plain = "Plain = text with a long line that quoted-printable breaks " + "x" * 80 + " and caf\u00e9\n"
korean = "\ud55c\uae00 \uba54\uc77c \ubcf8\ubb38\uc785\ub2c8\ub2e4.\n"
korean_name = "\ubcf4\uace0\uc11c.pdf"

# multipart/mixed: html body, a Base64 PDF attachment whose name is an encoded
# word, a GIF with a Content-ID and no disposition, and related > alternative.
mixed = MIMEMultipart("mixed")
mixed.attach(MIMEText(html, "html", "us-ascii"))
att = MIMEApplication(pdf, "pdf")
att.set_param("name", Header(korean_name, "utf-8").encode())
att.add_header("Content-Disposition", "attachment")
mixed.attach(att)
img = MIMEImage(gif, "gif")
img.set_param("name", "logo.gif")
img.add_header("Content-ID", "<logo@x>")
mixed.attach(img)
related = MIMEMultipart("related")
alt = MIMEMultipart("alternative")
qp = MIMEText(plain, "plain", "utf-8")
del qp["Content-Transfer-Encoding"]
qp.set_payload(__import__("quopri").encodestring(plain.encode()).decode())
qp["Content-Transfer-Encoding"] = "quoted-printable"
alt.attach(qp)
alt.attach(MIMEText("<p>alt</p>\n", "html", "us-ascii"))
related.attach(alt)
kr = MIMENonMultipart("text", "plain", charset="iso-2022-kr")
kr.set_payload(iconv(korean, "ISO-2022-KR").decode("ascii"))
kr["Content-Transfer-Encoding"] = "7bit"
related.attach(kr)
mixed.attach(related)
put("mixed.eml", mixed.as_bytes())
put("html.src", html.encode())
put("pdf.src", pdf)
put("gif.src", gif)
put("plain.src", plain.encode())
put("korean.src", iconv(korean, "CP949"))
put("korean_name.src", iconv(korean_name, "CP949"))
