"""Writes the engine's own mails with Python's email package.

  engine_mails.py inner OUT          the inner MIME text (CR LF) into OUT
  engine_mails.py outer SPEC.json    one mail per entry of the list in SPEC:
      {"out": path, "headers": [[name, value], ...], "body": path}
  the body file's bytes in Base64 lines of 76, after the header lines; a
  Subject is written as an encoded word."""
import base64
import json
import sys
from email import policy
from email.header import Header
from email.message import Message
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = policy.compat32.clone(linesep="\r\n")


def inner(out):
    alt = MIMEMultipart("alternative", boundary="inner-alt")
    alt.attach(MIMEText("\ud55c\uae00 \ubcf8\ubb38\uc785\ub2c8\ub2e4.\n", "plain", "utf-8"))
    alt.attach(MIMEText("<html><body><p>\ud55c\uae00 \ubcf8\ubb38</p></body></html>\n", "html", "utf-8"))
    with open(out, "wb") as f:
        f.write(alt.as_bytes(policy=CRLF))


def outer(spec):
    with open(spec) as f:
        entries = json.load(f)
    for e in entries:
        msg = Message()
        for name, value in e["headers"]:
            msg[name] = Header(value, "utf-8") if name == "Subject" else value
        with open(e["body"], "rb") as f:
            msg.set_payload(base64.encodebytes(f.read()).decode())
        with open(e["out"], "wb") as f:
            f.write(msg.as_bytes(policy=CRLF))


if __name__ == "__main__":
    {"inner": inner, "outer": outer}[sys.argv[1]](sys.argv[2])
