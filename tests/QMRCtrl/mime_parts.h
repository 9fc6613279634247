// Part lists for the control's white-box tests: a multipart mail of the given
// parts ("--B" boundary) parsed by the engine.
#pragma once
#include <QMRLib.h>

#include <string>

namespace ctrltest {

inline std::string Part(const char* type, const char* extra, const std::string& body) {
  return std::string("--B\r\nContent-Type: ") + type + "\r\n" + extra + "\r\n" + body + "\r\n";
}

// The caller owns the list (qmjSMIME_deleteMimeContent, or hand it to a control).
inline MimeContent* ContentOf(std::string parts) {
  std::string mail = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n" + parts + "--B--\r\n";
  KTO_BIN buf{(uint32_t)mail.size(), reinterpret_cast<unsigned char*>(mail.data())};
  QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
  if (!mime) return nullptr;
  MimeContent* c = qmjSMIME_getMimeContent(mime);
  qmjSMIME_destroyMimeObj(mime);
  return c;
}

}  // namespace ctrltest
