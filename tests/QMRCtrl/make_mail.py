#!/usr/bin/python3
"""Writes a protected-mail page for the viewer control tests: a mail made
with Python's email package (an HTML body with Korean text, a script, an
event handler, a javascript: link and an image by a file address of a file
it did not write, and an inline GIF whose Content-ID has
no angle brackets and whose name climbs out of its folder) as mail.eml,
and page.html in the given charset that hosts the control with the mail's
header and body as parameters.

usage: make_mail.py <out-dir> <charset: euc-kr | utf-8> [mode] [mail]
A mail file given (one made with openssl, say) replaces the Python mail; the
page carries its bytes as text of the page's charset.
With "script" the page sets the properties from its script instead, with
"late" from a timer after the load; "empty" gives none, "jsmulti" adds the
viewer type JSMulti, "attach" adds a text attachment, notes.txt; "text" has
the page report the text it shows, whatever the machine's code page, as the
percent-escaped UTF-8 of its body's text in the attribute data-text of its
last paragraph."""
import base64
import html
import sys
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out, charset = sys.argv[1], sys.argv[2]
mode = sys.argv[3] if len(sys.argv) > 3 else ""
given = sys.argv[4] if len(sys.argv) > 4 else ""
by_script = mode == "script"

GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")

body = ("<html><body><p id=\"mailtext\">한글 본문입니다</p>"
        "<img id=\"logo\" src=\"cid:logo\">"
        "<script>document.title = 'ran';</script>"
        "<a id=\"link\" href=\"javascript:alert(1)\" onclick=\"alert(2)\">x</a>"
        "<img src=\"file:///C|/Secret/key.gif\">"
        "</body></html>")
mail = MIMEMultipart("related")
mail["Subject"] = "test"
mail.attach(MIMEText(body, "html", charset))
img = MIMEImage(GIF, "gif")
img["Content-ID"] = "logo"
img.set_param("name", "..\\..\\logo.gif")  # an inline image carries no disposition
mail.attach(img)
if mode == "attach":
    notes = MIMEText("Notes attached to the mail.\n", "plain", "us-ascii")
    notes.set_param("name", "notes.txt")
    notes.add_header("Content-Disposition", "attachment", filename="notes.txt")
    mail.attach(notes)
text = mail.as_bytes()
if given:
    with open(given, "rb") as f:
        text = f.read()
text = text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
with open(f"{out}/mail.eml", "wb") as f:
    f.write(text)

header, _, rest = text.partition(b"\r\n\r\n")
header_b64 = base64.b64encode(header).decode()
body_text = rest.decode("cp949" if charset == "euc-kr" else "utf-8")
info_b64 = base64.b64encode("<b id=\"info\">정보 행</b>".encode("cp949")).decode()

obj = ('<object id="QMJViewer" classid="clsid:0002F5D3-333A-4073-BC2E-7CDFD9FB83C3" width="600" height="60">')
if mode == "empty":
    obj += "</object>"
elif mode == "late":
    # The properties come from a timer after the control was sized.
    obj += "</object>"
    obj += ("<script>onload = () => setTimeout(() => { QMJViewer.SMIMEHeader = '%s'; QMJViewer.SMIMEBody = %s;"
            " QMJViewer.InfoMsg = '%s'; }, 300);</script>" % (header_b64, repr(body_text), info_b64))
elif by_script:
    obj += "</object>"
    obj += ("<script>QMJViewer.SMIMEHeader = '%s'; QMJViewer.SMIMEBody = %s; QMJViewer.InfoMsg = '%s';"
            " QMJViewer.TitleDesc = '스크립트 제목'; document.getElementById('got').textContent ="
            " QMJViewer.TitleDesc + '|' + typeof QMJViewer.GetMailMsg + '|' + QMJViewer.Nothing;"
            " try { QMJViewer.GetMailMsg(1); } catch (e) { document.getElementById('got').textContent += '|threw'; }"
            "</script>" % (header_b64, repr(body_text), info_b64))
else:
    for name, value in (("smime_header", header_b64), ("smime_body", body_text), ("info_msg", info_b64),
                        ("ui_desc", "제목")) + ((("viewer_type", "JSMulti"),) if mode == "jsmulti" else ()):
        obj += '<param name="%s" value="%s">' % (name, html.escape(value, quote=True))
    obj += "</object>"
# The page reports what script alone can see: the mail's image (its id as the
# page holds it, with the mail's prefix) loaded,
# whether the mail's own script ran, and, once the mail is in, what it reads
# of a file the mail names that the control did not write.
watch = ("<script>setInterval(() => { const i = document.getElementById('user-content-logo'); const e = document.getElementById('end');"
         " if (i && i.naturalWidth > 0) e.setAttribute('data-img', String(i.naturalWidth));"
         " if (i && !e.hasAttribute('data-named')) { let r; try { const x = new XMLHttpRequest();"
         " x.open('GET', 'nimbra://c/Secret/key.gif', false); x.send(); r = x.status + ':' + x.responseText; }"
         " catch (err) { r = 'refused'; } e.setAttribute('data-named', r); }"
         " e.setAttribute('data-title', document.title);" +
         (" e.setAttribute('data-text', encodeURIComponent(document.body.innerText));" if mode == "text" else "") +
         " }, 50);</script>")
page = ('<html><head><meta charset="%s"><title>page</title></head><body><p id="got"></p>%s<p id="end">끝</p>%s'
        "</body></html>") % (charset, obj, watch)
with open(f"{out}/page.html", "wb") as f:
    f.write(page.encode("cp949" if charset == "euc-kr" else "utf-8"))
