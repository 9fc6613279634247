// bench-libs: QMRLib_static OpenSSL::Crypto
// The S/MIME engine's MIME parser on a 10 MB signed multipart mail (a text
// part and a Base64 attachment inside multipart/signed), parsing the tree and
// decoding every Base64 part, against OpenSSL's SMIME_read_CMS and
// EVP_DecodeBlock on the same bytes in the same run: the time ratio (goal
// within 3x) and the peak memory over the mail's size, after one pass and
// after all of them (flat across repeats). Also the viewers' content list of
// the same mail (tree, every part decoded into its node) against
// EVP_DecodeBlock of the attachment's Base64 alone.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmjSmime/mime_content.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/mime_codec.h"

namespace {

constexpr size_t kAttachment = 7 * 1024 * 1024 + 300 * 1024;  // about 10 MB once encoded and signed
// A smoke run (--benchmark_min_time=0, as CTest runs it) only shows that every
// case runs and decodes the whole attachment: one pass over a mail of about 1 MB.
constexpr size_t kSmokeAttachment = 750 * 1024;
bool g_smoke = false;

long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
long ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return PeakKb();
}

std::string Base64Lines(const std::string& data) {
  std::string out;
  out.reserve(data.size() / 57 * 78 + 80);
  for (size_t i = 0; i < data.size(); i += 57) {
    std::string line = qmj::MimeBase64EncodeText(reinterpret_cast<const uint8_t*>(data.data() + i),
                                                 std::min<size_t>(57, data.size() - i));
    out += line;
    out += "\r\n";
  }
  return out;
}

struct Mail {
  std::string text;
  std::string attachment;  // the raw bytes, to check both decoders
};

// multipart/signed over multipart/mixed(text, attachment), signed by OpenSSL.
const Mail& GetMail() {
  static Mail m = [] {
    Mail m;
    m.attachment.resize(g_smoke ? kSmokeAttachment : kAttachment);
    uint32_t x = 12345;
    for (auto& c : m.attachment) c = char((x = x * 1103515245u + 12345u) >> 24);
    std::string content =
        "Content-Type: multipart/mixed; boundary=\"inner-boundary\"\r\n\r\n"
        "--inner-boundary\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        Base64Lines(std::string(4000, 'T')) +
        "\r\n--inner-boundary\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
        Base64Lines(m.attachment) + "\r\n--inner-boundary--\r\n";
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
    int flags = CMS_DETACHED | CMS_BINARY | CMS_STREAM;
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, flags);
    BIO* out = BIO_new(BIO_s_mem());
    SMIME_write_CMS(out, cms, in, flags);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    m.text.assign(p, size_t(n));
    BIO_free(out);
    BIO_free(in);
    CMS_ContentInfo_free(cms);
    X509_free(cert);
    EVP_PKEY_free(key);
    return m;
  }();
  return m;
}

std::map<std::string, double>& Times() {
  static std::map<std::string, double> t;
  return t;
}

// Ours: the tree, then every Base64 part decoded.
size_t ParseAndDecode(const std::string& text) {
  qmj::CMimeEntity root;
  root.ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  size_t decoded = 0;
  std::vector<const qmj::CMimeEntity*> todo = {&root};
  while (!todo.empty()) {
    const qmj::CMimeEntity* e = todo.back();
    todo.pop_back();
    for (const auto& p : e->parts) todo.push_back(&p);
    if (!e->parts.empty() || !qmj::EqualsNoCase(e->GetFieldValue("Content-Transfer-Encoding"), "base64")) continue;
    std::vector<uint8_t> out(e->body.size());
    uint32_t n = 0;
    qmj::MimeBase64Decode(reinterpret_cast<const uint8_t*>(e->body.data()), e->body.size(), out.data(), out.size(), &n);
    decoded += n;
  }
  return decoded;
}

// EVP_DecodeBlock over the attachment's Base64 lines in a text; the bytes decoded.
size_t DecodeAttachmentLines(std::string_view c) {
  size_t start = c.find("filename=\"data.bin\"\r\n\r\n");
  size_t end = c.find("\r\n--inner-boundary--");
  if (start == std::string_view::npos || end == std::string_view::npos) return 0;
  start += 23;
  std::vector<unsigned char> out((end - start) / 4 * 3 + 3);
  unsigned char* o = out.data();
  while (start < end) {
    size_t eol = c.find("\r\n", start);
    if (eol == std::string_view::npos || eol > end) eol = end;
    int got = EVP_DecodeBlock(o, reinterpret_cast<const unsigned char*>(c.data() + start), int(eol - start));
    if (got < 0) break;
    // EVP_DecodeBlock counts padding as zero bytes.
    if (eol - start >= 2 && c[eol - 1] == '=') got -= c[eol - 2] == '=' ? 2 : 1;
    o += got;
    start = eol + 2;
  }
  return size_t(o - out.data());
}

// OpenSSL: SMIME_read_CMS splits the signed mail (content and signature), and
// EVP_DecodeBlock decodes the attachment's lines.
size_t OpensslReadAndDecode(const std::string& text) {
  BIO* in = BIO_new_mem_buf(text.data(), int(text.size()));
  BIO* content = nullptr;
  CMS_ContentInfo* cms = SMIME_read_CMS(in, &content);
  size_t decoded = 0;
  if (cms && content) {
    char* p = nullptr;
    long n = BIO_get_mem_data(content, &p);
    decoded = DecodeAttachmentLines(std::string_view(p, size_t(n)));
  }
  CMS_ContentInfo_free(cms);
  BIO_free(content);
  BIO_free(in);
  return decoded;
}

// Ours: the content list the viewers render from; the largest attachment's
// bytes (the signature is an attachment too).
size_t ContentList(const std::string& text) {
  qmj::CMimeEntity root;
  root.ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  MimeContent* first = qmj::BuildContentList(root);
  size_t attachment = 0;
  for (const MimeContent* n = first; n; n = n->pNext)
    if (n->nAttachment) attachment = std::max(attachment, size_t(n->nDataLen));
  qmj::DeleteContentList(first);
  return attachment;
}

// OpenSSL: EVP_DecodeBlock of the attachment's Base64 where it lies in the mail.
size_t DecodeBlockOnly(const std::string& text) { return DecodeAttachmentLines(text); }

template <typename F>
void Run(benchmark::State& state, const char* who, F&& op) {
  const Mail& mail = GetMail();
  long before = ResetPeak();
  double total = 0;
  long first = -1;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    size_t decoded = op(mail.text);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (decoded < mail.attachment.size()) state.SkipWithError("the attachment was not decoded");
    if (first < 0) first = PeakKb() - before;
  }
  double mail_kb = double(mail.text.size()) / 1024.0;
  Times()[who] = total / double(state.iterations());
  state.counters["mail_MB"] = mail_kb / 1024.0;
  state.counters["peak_x_mail_first"] = double(first) / mail_kb;
  state.counters["peak_x_mail_all"] = double(PeakKb() - before) / mail_kb;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mail.text.size()));
}

void BM_Ours(benchmark::State& state) { Run(state, "ours", ParseAndDecode); }
void BM_Openssl(benchmark::State& state) { Run(state, "openssl", OpensslReadAndDecode); }
void BM_ContentList(benchmark::State& state) { Run(state, "content list", ContentList); }
void BM_DecodeBlock(benchmark::State& state) { Run(state, "EVP_DecodeBlock", DecodeBlockOnly); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_smoke = g_smoke || std::string(argv[i]) == "--benchmark_min_time=0";
  for (auto [name, fn] : {std::pair{"BM_Ours", &BM_Ours}, {"BM_Openssl", &BM_Openssl},
                          {"BM_ContentList", &BM_ContentList}, {"BM_DecodeBlock", &BM_DecodeBlock}})
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(g_smoke ? 1 : 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = Times()["ours"], peer = Times()["openssl"];
  if (ours > 0 && peer > 0)
    std::printf("\nparse and decode a %.1f MB mail: ours %.1f ms, OpenSSL %.1f ms, ratio %.2f (goal at most 3)\n",
                double(GetMail().text.size()) / 1048576.0, ours * 1e3, peer * 1e3, ours / peer);
  double list = Times()["content list"], block = Times()["EVP_DecodeBlock"];
  if (list > 0 && block > 0)
    std::printf("content list of the same mail: ours %.1f ms, EVP_DecodeBlock of the attachment %.1f ms, ratio %.2f\n",
                list * 1e3, block * 1e3, list / block);
  return 0;
}
