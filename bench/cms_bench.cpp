// bench-libs: OskelPKIX_QM Tarvok OpenSSL::Crypto
// CMS signing, verification and de-enveloping (1 KB, 1 MB; 64 MB for the last two) against
// OpenSSL's CMS API in process and the openssl command line on the same
// inputs, with the ratio per operation; the encrypted-file container and the
// file envelope on 20 MB and 200 MB files against openssl enc with the same
// cipher: throughput and the growth of peak memory while it runs.
#include <OskelPKIX_QM.h>
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <tarvok/bin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nimbra::bench::PeakKb;
using nimbra::bench::ResetPeak;
using nimbra::bench::RunProgram;

struct Pki {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string keyDer, certDer;
  fs::path dir;
};

Pki& GetPki() {
  static Pki p = [] {
    Pki p;
    p.key = EVP_RSA_gen(2048);
    p.cert = X509_new();
    X509_set_version(p.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(p.cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400L * 365);
    X509_set_pubkey(p.cert, p.key);
    X509_NAME* name = X509_get_subject_name(p.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench Signer"), -1,
                               -1, 0);
    X509_set_issuer_name(p.cert, name);
    X509_sign(p.cert, p.key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(p.cert, &der);
    p.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PrivateKey(p.key, &der);  // RSAPrivateKey for an RSA key
    p.keyDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    char tmpl[] = "/tmp/nimbra-cms-bench-XXXXXX";
    p.dir = mkdtemp(tmpl);
    FILE* f = std::fopen((p.dir / "signer.crt").c_str(), "w");
    PEM_write_X509(f, p.cert);
    std::fclose(f);
    f = std::fopen((p.dir / "signer.key").c_str(), "w");
    PEM_write_PrivateKey(f, p.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return p;
  }();
  return p;
}

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Seconds per operation of each run (repetition) of each measured case; the
// ratio table at the end compares their medians, so one slow run on a loaded
// machine does not decide a figure.
std::map<std::string, std::vector<double>>& Times() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
void Measure(benchmark::State& state, const std::string& key, F&& op) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Times()[key].push_back(total / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::string SizeText(int64_t size) {
  return size >= (1 << 20) ? std::to_string(size >> 20) + "MB" : std::to_string(size >> 10) + "KB";
}

std::string Label(const char* who, const char* op, int64_t size) {
  return std::string(op) + " " + SizeText(size) + " " + who;
}

std::string OurSign(const std::string& content) {
  Pki& p = GetPki();
  KTO_BIN data{}, key{}, cert{};
  KTO_BIN_Set(&data, content.data(), static_cast<uint32_t>(content.size()));
  KTO_BIN_Set(&key, p.keyDer.data(), static_cast<uint32_t>(p.keyDer.size()));
  KTO_BIN_Set(&cert, p.certDer.data(), static_cast<uint32_t>(p.certDer.size()));
  KTO_CMS_CTX ctx{};
  ctx.digestId = 6;
  KTO_CMS_DATA in{};
  in.kind = KTO_CMS_KIND_MEMORY;
  in.contentType = 1;
  in.data = data;
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  if (KTO_SignData(&out, &ctx, &key, &cert, nullptr, nullptr, nullptr, nullptr, &in, 0, 0x20) != 0) std::abort();
  std::string der(reinterpret_cast<char*>(out.data.data), out.data.length);
  for (KTO_BIN* b : {&data, &key, &cert, &out.data}) KTO_BIN_Reset(b);
  return der;
}

// The message is handed over where it lies, as the OpenSSL side reads it.
KTO_BIN ViewBin(const std::string& bytes) {
  return KTO_BIN{static_cast<uint32_t>(bytes.size()),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
}

void OurVerify(const std::string& message) {
  KTO_BIN msg = ViewBin(message);
  KTO_CMS_CTX ctx{};
  KTO_CMS_DATA m{};
  m.kind = KTO_CMS_KIND_MEMORY;
  m.data = msg;
  KTO_CMS_SIGNED_DATA sd{};
  if (KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &m, 1) != 0) std::abort();
  KTO_CMS_SignedData_Reset(&sd);
}

std::string ApiSign(const std::string& content) {
  Pki& p = GetPki();
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(p.cert, p.key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return out;
}

void ApiVerify(const std::string& message) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) std::abort();
  BIO_free(out);
  CMS_ContentInfo_free(cms);
}

// The content and the messages of each size, made once for every case and
// repetition that uses them.
std::string OurEnvelope(const std::string& content);

struct Messages {
  std::string content, signedMessage, envelopedMessage;
};
const Messages& Corpus(int64_t size) {
  static std::map<int64_t, Messages> made;
  auto it = made.find(size);
  if (it == made.end()) {
    Messages m;
    m.content = Content(static_cast<size_t>(size));
    m.signedMessage = OurSign(m.content);
    m.envelopedMessage = OurEnvelope(m.content);
    it = made.emplace(size, std::move(m)).first;
  }
  return it->second;
}

void BM_SignOurs(benchmark::State& s) {
  const std::string& c = Corpus(s.range(0)).content;
  Measure(s, Label("ours", "sign", s.range(0)), [&] { benchmark::DoNotOptimize(OurSign(c)); });
}
void BM_SignOpensslApi(benchmark::State& s) {
  const std::string& c = Corpus(s.range(0)).content;
  Measure(s, Label("openssl-api", "sign", s.range(0)), [&] { benchmark::DoNotOptimize(ApiSign(c)); });
}
void BM_SignOpensslCli(benchmark::State& s) {
  Pki& p = GetPki();
  fs::path in = p.dir / "content.bin", out = p.dir / "cli.p7s";
  WriteFile(in, Corpus(s.range(0)).content);
  Measure(s, Label("openssl-cli", "sign", s.range(0)), [&] {
    RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", in.string(), "-signer",
                (p.dir / "signer.crt").string(), "-inkey", (p.dir / "signer.key").string(), "-outform", "DER", "-out",
                out.string()});
  });
}
void BM_VerifyOurs(benchmark::State& s) {
  const std::string& m = Corpus(s.range(0)).signedMessage;
  Measure(s, Label("ours", "verify", s.range(0)), [&] { OurVerify(m); });
}
void BM_VerifyOpensslApi(benchmark::State& s) {
  const std::string& m = Corpus(s.range(0)).signedMessage;
  Measure(s, Label("openssl-api", "verify", s.range(0)), [&] { ApiVerify(m); });
}
void BM_VerifyOpensslCli(benchmark::State& s) {
  Pki& p = GetPki();
  fs::path in = p.dir / "ours.p7s";
  WriteFile(in, Corpus(s.range(0)).signedMessage);
  Measure(s, Label("openssl-cli", "verify", s.range(0)), [&] {
    RunProgram({"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", in.string(), "-out",
                "/dev/null"});
  });
}

// An EnvelopedData for the signer's certificate (ARIA-128), made by us.
std::string OurEnvelope(const std::string& content) {
  Pki& p = GetPki();
  KTO_BIN data{}, cert{};
  KTO_BIN_Set(&data, content.data(), static_cast<uint32_t>(content.size()));
  KTO_BIN_Set(&cert, p.certDer.data(), static_cast<uint32_t>(p.certDer.size()));
  KTO_BIN* certs[] = {&cert};
  KTO_CMS_CTX ctx{};
  KTO_CMS_DATA in{};
  in.kind = KTO_CMS_KIND_MEMORY;
  in.contentType = 1;
  in.data = data;
  KTO_CMS_DATA out{};
  if (KTO_EnvelopeData(&out, &ctx, 1, 0, 0, nullptr, 9, 1, certs, 9, &in) != 0) std::abort();
  std::string der(reinterpret_cast<char*>(out.data.data), out.data.length);
  for (KTO_BIN* b : {&data, &cert, &out.data}) KTO_BIN_Reset(b);
  return der;
}

void OurDeEnvelope(const std::string& message) {
  Pki& p = GetPki();
  KTO_BIN msg = ViewBin(message), key{}, cert{};
  KTO_BIN_Set(&key, p.keyDer.data(), static_cast<uint32_t>(p.keyDer.size()));
  KTO_BIN_Set(&cert, p.certDer.data(), static_cast<uint32_t>(p.certDer.size()));
  KTO_CMS_CTX ctx{};
  KTO_CMS_DATA m{};
  m.kind = KTO_CMS_KIND_MEMORY;
  m.data = msg;
  KTO_CMS_DATA out{};
  if (KTO_DeEnvelopeData(&out, &ctx, &cert, &key, nullptr, nullptr, nullptr, nullptr, 0, &m, 0) != 0) std::abort();
  for (KTO_BIN* b : {&key, &cert, &out.data}) KTO_BIN_Reset(b);
}

void ApiDeEnvelope(const std::string& message) {
  Pki& p = GetPki();
  const unsigned char* d = reinterpret_cast<const unsigned char*>(message.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &d, static_cast<long>(message.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (CMS_decrypt(cms, p.key, p.cert, nullptr, out, CMS_BINARY) != 1) std::abort();
  BIO_free(out);
  CMS_ContentInfo_free(cms);
}

void BM_DeEnvelopeOurs(benchmark::State& s) {
  const std::string& m = Corpus(s.range(0)).envelopedMessage;
  Measure(s, Label("ours", "deenvelope", s.range(0)), [&] { OurDeEnvelope(m); });
}
void BM_DeEnvelopeOpensslApi(benchmark::State& s) {
  const std::string& m = Corpus(s.range(0)).envelopedMessage;
  Measure(s, Label("openssl-api", "deenvelope", s.range(0)), [&] { ApiDeEnvelope(m); });
}
void BM_DeEnvelopeOpensslCli(benchmark::State& s) {
  Pki& p = GetPki();
  fs::path in = p.dir / "ours.p7m";
  WriteFile(in, Corpus(s.range(0)).envelopedMessage);
  Measure(s, Label("openssl-cli", "deenvelope", s.range(0)), [&] {
    RunProgram({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", in.string(), "-recip",
                (p.dir / "signer.crt").string(), "-inkey", (p.dir / "signer.key").string(), "-out", "/dev/null"});
  });
}

BENCHMARK(BM_DeEnvelopeOurs)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeEnvelopeOpensslApi)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SignOurs)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignOpensslApi)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOurs)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOpensslApi)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The container written from a file (signed: plain copy; encrypted: SEED),
// and the file signature that digests it block by block.
void BM_Container(benchmark::State& s) {
  Pki& p = GetPki();
  const int64_t size = s.range(0) << 20;
  const int mode = static_cast<int>(s.range(1));
  fs::path src = p.dir / ("big-" + std::to_string(s.range(0)) + ".bin");
  if (!fs::exists(src) || static_cast<int64_t>(fs::file_size(src)) != size) {
    std::ofstream out(src, std::ios::binary | std::ios::trunc);
    std::string block = Content(1 << 20);
    for (int64_t i = 0; i < s.range(0); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string source = "Z:" + src.string(), target = "Z:" + (p.dir / "big.p7").string();
  for (auto& c : source) c = c == '/' ? '\\' : c;
  for (auto& c : target) c = c == '/' ? '\\' : c;
  KTO_BIN cms{}, key{}, iv{}, cert{}, priv{};
  KTO_BIN_Set(&cms, "\x30\x03\x02\x01\x05", 5);
  KTO_BIN_Set(&key, "0123456789abcdef", 16);
  KTO_BIN_Set(&iv, "fedcba9876543210", 16);
  KTO_BIN_Set(&cert, p.certDer.data(), static_cast<uint32_t>(p.certDer.size()));
  KTO_BIN_Set(&priv, p.keyDer.data(), static_cast<uint32_t>(p.keyDer.size()));
  KTO_CMS_CTX ctx{};
  ctx.digestId = 6;
  long before = ResetPeak();
  for (auto _ : s) {
    int rc = 0;
    if (mode == 0) {
      rc = KTO_CMS_SaveData(&ctx, target.c_str(), source.c_str(), &cms, nullptr, nullptr, 0, 0x110);
    } else if (mode == 1) {
      rc = KTO_CMS_SaveData(&ctx, target.c_str(), source.c_str(), &cms, &key, &iv, 8, 0x140);
    } else {
      KTO_CMS_DATA in{};
      in.kind = KTO_CMS_KIND_FILE;
      in.contentType = 1;
      in.path = source.c_str();
      KTO_CMS_DATA out{};
      out.kind = KTO_CMS_KIND_FILE;
      out.path = target.c_str();
      rc = KTO_SignData(&out, &ctx, &priv, &cert, nullptr, nullptr, nullptr, nullptr, &in, 0, 0x10);
    }
    if (rc != 0) s.SkipWithError("container call failed");
  }
  s.counters["peak_growth_MB"] = static_cast<double>(PeakKb() - before) / 1024.0;
  s.SetBytesProcessed(s.iterations() * size);
  s.SetLabel(mode == 0 ? "signed copy" : mode == 1 ? "SEED encrypt" : "file sign (hash + copy)");
  fs::remove(p.dir / "big.p7");
  for (KTO_BIN* b : {&cms, &key, &iv, &cert, &priv}) KTO_BIN_Reset(b);
}

// The file envelope (certificate recipient, SEED) and its opening, against
// openssl enc -seed-cbc over the same file: the same cipher, no CMS around it.
void BM_FileEnvelope(benchmark::State& s) {
  Pki& p = GetPki();
  const int64_t size = s.range(0) << 20;
  const int mode = static_cast<int>(s.range(1));
  fs::path src = p.dir / ("big-" + std::to_string(s.range(0)) + ".bin");
  if (!fs::exists(src) || static_cast<int64_t>(fs::file_size(src)) != size) {
    std::ofstream out(src, std::ios::binary | std::ios::trunc);
    std::string block = Content(1 << 20);
    for (int64_t i = 0; i < s.range(0); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto win = [](fs::path h) {
    std::string w = "Z:" + h.string();
    for (auto& c : w) c = c == '/' ? '\\' : c;
    return w;
  };
  std::string source = win(src), target = win(p.dir / "big.p7e"), opened = win(p.dir / "big.out");
  KTO_BIN cert{}, priv{};
  KTO_BIN_Set(&cert, p.certDer.data(), static_cast<uint32_t>(p.certDer.size()));
  KTO_BIN_Set(&priv, p.keyDer.data(), static_cast<uint32_t>(p.keyDer.size()));
  KTO_BIN* certs[] = {&cert};
  KTO_CMS_CTX ctx{};
  if (mode == 1) {
    // Opening needs the envelope first.
    KTO_CMS_DATA in{}, out{};
    in.kind = out.kind = KTO_CMS_KIND_FILE;
    in.path = source.c_str();
    out.path = target.c_str();
    if (KTO_EnvelopeData(&out, &ctx, 1, 0, 0, nullptr, 8, 1, certs, 8, &in) != 0) s.SkipWithError("envelope failed");
  }
  long before = ResetPeak();
  double seconds = 0;
  for (auto _ : s) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    if (mode == 0) {
      KTO_CMS_DATA in{}, out{};
      in.kind = out.kind = KTO_CMS_KIND_FILE;
      in.path = source.c_str();
      out.path = target.c_str();
      rc = KTO_EnvelopeData(&out, &ctx, 1, 0, 0, nullptr, 8, 1, certs, 8, &in);
    } else if (mode == 1) {
      KTO_CMS_DATA msg{}, out{};
      msg.kind = out.kind = KTO_CMS_KIND_FILE;
      msg.path = target.c_str();
      out.path = opened.c_str();
      rc = KTO_DeEnvelopeData(&out, &ctx, &cert, &priv, nullptr, nullptr, nullptr, nullptr, 0, &msg, 0);
    } else {
      rc = RunProgram({"openssl", "enc", "-seed-cbc", "-K", "30313233343536373839616263646566", "-iv",
                       "66656463626139383736353433323130", "-in", src.string(), "-out", (p.dir / "big.enc").string(),
                       "-provider", "legacy", "-provider", "default"});
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) s.SkipWithError("file call failed");
  }
  const char* who = mode == 0 ? "ours" : mode == 1 ? "ours-open" : "openssl-enc";
  Times()[std::string("file ") + std::to_string(s.range(0)) + "MB " + who].push_back(seconds /
                                                                                  static_cast<double>(s.iterations()));
  s.counters["peak_growth_MB"] = static_cast<double>(PeakKb() - before) / 1024.0;
  s.SetBytesProcessed(s.iterations() * size);
  s.SetLabel(mode == 0 ? "envelope file (SEED)" : mode == 1 ? "de-envelope file (SEED)" : "openssl enc -seed-cbc");
  for (const char* f : {"big.p7e", "big.out", "big.enc"}) fs::remove(p.dir / f);
  for (KTO_BIN* b : {&cert, &priv}) KTO_BIN_Reset(b);
}


}  // namespace

int main(int argc, char** argv) {
  // A throwaway machine root for the container's Windows paths (Z: is the host root).
  char root[] = "/tmp/nimbra-bench-root-XXXXXX";
  setenv("NIMBRA_SYSROOT", mkdtemp(root), 1);
  // 64 MB in memory: a few iterations per run, the repetitions give the median.
  // Making and running them takes a minute, so a smoke run (every case once)
  // leaves them out; the envelope suite opens 64 MB for correctness.
  bool smoke = false;
  for (int i = 1; i < argc; ++i) smoke = smoke || std::string(argv[i]) == "--benchmark_min_time=0";
  // The command line's runs are counted, not timed, and a smoke run takes one
  // of each; the files are 20 MB there (200 MB in a full run as well).
  for (auto [name, fn] : {std::pair{"BM_DeEnvelopeOpensslCli", &BM_DeEnvelopeOpensslCli},
                          {"BM_SignOpensslCli", &BM_SignOpensslCli}, {"BM_VerifyOpensslCli", &BM_VerifyOpensslCli}})
    benchmark::RegisterBenchmark(name, fn)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->Iterations(smoke ? 1 : 20);
  const std::vector<int64_t> megabytes = smoke ? std::vector<int64_t>{20} : std::vector<int64_t>{20, 200};
  for (auto [name, fn] : {std::pair{"BM_FileEnvelope", &BM_FileEnvelope}, {"BM_Container", &BM_Container}})
    benchmark::RegisterBenchmark(name, fn)
        ->ArgsProduct({megabytes, {0, 1, 2}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  if (!smoke) {
    for (auto [name, fn] : {std::pair{"BM_DeEnvelopeOurs", &BM_DeEnvelopeOurs},
                            {"BM_DeEnvelopeOpensslApi", &BM_DeEnvelopeOpensslApi}, {"BM_VerifyOurs", &BM_VerifyOurs},
                            {"BM_VerifyOpensslApi", &BM_VerifyOpensslApi}})
      benchmark::RegisterBenchmark(name, fn)->Arg(64 << 20)->Iterations(2)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ratio per operation: time of ours over time of the peer (below 1: we are faster).
  std::printf("\n%-22s %14s %14s %14s   (medians of %s)\n", "operation", "ours (us)", "/ openssl-api", "/ openssl-cli",
              "every run");
  for (const char* op : {"sign 1KB", "sign 1MB", "verify 1KB", "verify 1MB", "verify 64MB", "deenvelope 1KB",
                         "deenvelope 1MB", "deenvelope 64MB"}) {
    std::string o = op;
    std::string sizeKey = o.substr(o.find(' ') + 1), name = o.substr(0, o.find(' '));
    auto get = [&](const char* who) {
      auto it = Times().find(name + " " + sizeKey + " " + who);
      return it == Times().end() ? 0.0 : Median(it->second);
    };
    double ours = get("ours"), api = get("openssl-api"), cli = get("openssl-cli");
    if (ours <= 0) continue;
    std::printf("%-22s %14.1f %14.2f %14.2f\n", op, ours * 1e6, api > 0 ? ours / api : 0.0, cli > 0 ? ours / cli : 0.0);
  }
  // File routes: throughput of openssl enc over ours (at least 0.8 wanted).
  for (const char* size : {"20MB", "200MB"}) {
    auto get = [&](const char* who) {
      auto it = Times().find(std::string("file ") + size + " " + who);
      return it == Times().end() ? 0.0 : Median(it->second);
    };
    double enc = get("openssl-enc"), ours = get("ours"), open = get("ours-open");
    if (enc <= 0) continue;
    std::printf("file %-17s envelope %.2f of openssl enc, de-envelope %.2f\n", size, ours > 0 ? enc / ours : 0.0,
                open > 0 ? enc / open : 0.0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(GetPki().dir, ec);
  return 0;
}
