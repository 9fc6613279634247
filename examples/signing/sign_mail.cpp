// A mail of one's own words, signed with a certificate of the machine root in
// force: the signing dialog lists the certificates of the hard disk and the
// removable disk and takes the chosen one's password (as sign_dialog does),
// the PKI core signs the text, and the program writes it as a clear-signed
// S/MIME mail that the viewer page opens (see examples/README.md). Run with
// NIMBRA_PRESENT=1 on a display.
//   sign_mail TEXT MAIL [1042|1033]
// TEXT is a UTF-8 text file of the host (at most 64 KB), MAIL the mail file to
// write. The mail is 7-bit throughout (the text in Base64), so that it
// reaches the viewer as signed on any machine.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/certinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr size_t kMostText = 64 * 1024;
// The disks only: their keys come back to the caller, which signs with them
// (a token keeps its key). 0x10000000 leaves cloud signing out of the menus.
constexpr int kDisksOnly = 0x10 | 0x20 | 0x10000000;
constexpr char kBoundary[] = "----=_own_words_signed";

// The text as a MIME body wants it: every line ending CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

// Base64 in lines of 76 characters, each ended by CR LF; "" when it fails.
std::string Base64Lines(const unsigned char* data, size_t length) {
  KTO_BIN in{uint32_t(length), const_cast<unsigned char*>(data)}, text{};
  if (KTO_BinToBase64(&text, &in) != 0) return {};
  const std::string flat(reinterpret_cast<const char*>(text.data), text.length);
  KTO_BIN_Reset(&text);
  std::string out;
  for (size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
  return out;
}

// The signer's name for the From line: the cn of the certificate's subject.
std::string CommonName(const char* dn) {
  const char* cn = std::strstr(dn, "cn=");
  if (!cn) cn = std::strstr(dn, "CN=");
  if (!cn) return "The signer";
  cn += 3;
  return std::string(cn, std::strcspn(cn, ","));
}

// The From line: the signer's name and the first e-mail address of the
// certificate's alternative names, the address a viewer compares with the
// certificate to call the signer the sender (without one, the name alone).
std::string FromLine(const CertKeyDerData& record) {
  std::string line = "From: " + CommonName(record.szSubjectDN);
  KTO_CERT_INFO info{};
  if (KTO_ExtractCertInfo(0, nullptr, record.pCert, record.nCertLen, 1, &info) != 0) return line;
  const std::string names(info.subjectAltName, strnlen(info.subjectAltName, sizeof info.subjectAltName));
  const size_t at = names.find("email:");
  if (at == std::string::npos) return line;
  const std::string address = names.substr(at + 6, names.find(", ", at) - at - 6);
  // An address that could break the header line is left out.
  for (char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == 0x7f) return line;
  return line + " <" + address + ">";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s TEXT MAIL [1042|1033]\n", argv[0]);
    return 2;
  }
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "sign_mail shows the signing dialog on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s cannot be read\n", argv[1]);
    return 2;
  }
  std::string text;
  text.resize(kMostText + 1);
  file.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(file.gcount()));
  if (text.size() > kMostText) {
    std::fprintf(stderr, "%s is longer than %zu bytes\n", argv[1], kMostText);
    return 2;
  }
  const WORD language = WORD(argc > 3 ? std::atoi(argv[3]) : 1042);

  // The certificate and its key, opened with the password typed in the dialog.
  int location = 0;
  char cspName[256] = "", filePath[1024] = "";
  CertKeyDerData* chosen = nullptr;
  const int result = ZRGUI_Select_Cert_SignEx(language, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr,
                                              nullptr, nullptr, cspName, &chosen, filePath, &location, 0, nullptr,
                                              kDisksOnly, nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, 1,
                                              nullptr, 1, 1, 1);
  const OwnedCertKeyDerData record(chosen);
  if (result != 0 || !record) {
    std::printf("no certificate was chosen (result %d): nothing signed\n", result);
    return 1;
  }
  if (record->nKeyLen <= 0 || record->nCertLen <= 0) {
    std::printf("the chosen certificate came back without its key: nothing signed\n");
    return 1;
  }

  // The signed part: the text in Base64 under its header, signed detached as
  // CMS SignedData (SHA-256, with signed attributes).
  const std::string body = WithCrLf(text);
  const std::string encoded = Base64Lines(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  if (encoded.empty() && !body.empty()) return std::printf("the text could not be encoded\n"), 1;
  const std::string part =
      "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + encoded;
  KTO_BIN key{uint32_t(record->nKeyLen), record->pKey}, cert{uint32_t(record->nCertLen), record->pCert};
  KTO_CMS_CTX ctx{};
  ctx.digestId = KTO_DIGEST_SHA256;
  KTO_CMS_DATA content{};
  content.kind = KTO_CMS_KIND_MEMORY;
  content.contentType = KTO_CMS_TYPE_DATA;
  content.data = KTO_BIN{uint32_t(part.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(part.data()))};
  KTO_CMS_DATA signature{};
  signature.kind = KTO_CMS_KIND_MEMORY;
  const int rc = KTO_SignData(&signature, &ctx, &key, &cert, nullptr, nullptr, nullptr, nullptr, &content, 0,
                              KTO_CMS_SIGN_DETACHED | KTO_CMS_SIGN_ATTRIBUTES);
  if (rc != 0) {
    std::printf("signing failed (code %d): nothing written\n", rc);
    return 1;
  }
  const std::string signatureLines = Base64Lines(signature.data.data, signature.data.length);
  KTO_BIN_Reset(&signature.data);

  // The mail: the part exactly as signed, then the signature.
  const std::string boundary = kBoundary;
  const std::string mail =
      FromLine(*record) + "\r\nSubject: My own words, signed\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=\"sha-256\"; boundary=\"" +
      boundary + "\"\r\n\r\nThis is a signed message in S/MIME form.\r\n\r\n--" + boundary + "\r\n" + part + "\r\n--" +
      boundary +
      "\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" +
      signatureLines + "\r\n--" + boundary + "--\r\n";
  // Written beside and moved over MAIL only when whole: a mail there before
  // is never left cut.
  const std::filesystem::path target(argv[2]), beside = target.string() + ".part";
  std::ofstream out(beside, std::ios::binary | std::ios::trunc);
  out << mail;
  out.close();
  std::error_code moved;
  if (out) std::filesystem::rename(beside, target, moved);
  if (!out || moved) {
    std::filesystem::remove(beside, moved);
    std::printf("%s could not be written\n", argv[2]);
    return 1;
  }
  std::printf("signed with \"%s\" and written to %s\n", record->szSubjectDN, argv[2]);
  return 0;
}
