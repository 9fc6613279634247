// bench-libs: QMRLib NimbraCommon_viewerlog Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// Whole received mails through the S/MIME engine's exports (object, parsing
// driver, free) against the openssl command line on the same mail file in the
// same run (wall-clock and processor time): 10 MB enveloped with SEED and with ARIA against `openssl cms
// -decrypt`, signed opaque and multipart/signed against `openssl smime
// -verify`, signed then enveloped (ARIA) against the two in turn. The certificate choice is the dialogs double handing back the
// recipient's pair. After the timings: each case's median over openssl's, and
// the peak memory of one parse against the mail's size at 10 and 20 MB (the
// multiple should stay the same) beside openssl's whole peak.
#include <QMRLib.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zrqv_viewer_log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/cert_corpus.h"
#include "support/process.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;
using nimbra::bench::Median;
using nimbra::bench::RunProgram;
using nimbra::bench::RunTimes;

struct Kind {
  const char* name;
  std::vector<std::string> make;  // openssl arguments before -in/-out and the certificate
  bool enveloped;
  bool signed_inside = false;  // the content is signed (opaque) before it is enveloped
};
const Kind kKinds[] = {
    {"enveloped SEED", {"smime", "-encrypt", "-binary", "-provider", "legacy", "-provider", "default", "-seed"}, true},
    {"enveloped ARIA", {"smime", "-encrypt", "-binary", "-aria-128-cbc"}, true},
    {"signed opaque", {"smime", "-sign", "-nodetach"}, false},
    {"multipart/signed", {"smime", "-sign"}, false},
    {"signed then enveloped", {"smime", "-encrypt", "-binary", "-aria-128-cbc"}, true, true},
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run's recipient and signer (one pair), its mails by kind and size.
struct Corpus {
  fs::path dir;
  fs::path cert, key;
  std::map<std::string, fs::path> mails;
  std::map<std::string, std::string> texts;

  explicit Corpus(const fs::path& where) : dir(where) {
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                cert.string(), "-subj", "/CN=Bench Recipient", "-days", "2"});
    RunProgram({"openssl", "x509", "-in", cert.string(), "-outform", "DER", "-out", (dir / "cert.der").string()});
    RunProgram({"openssl", "rsa", "-in", key.string(), "-traditional", "-outform", "DER", "-out",
                (dir / "key.der").string()});
  }
  static std::string Name(const Kind& k, int mb) { return std::string(k.name) + " " + std::to_string(mb) + " MB"; }
  // The mail of a kind holding a text body of the size.
  const std::string& Mail(const Kind& k, int mb) {
    std::string name = Name(k, mb);
    if (auto it = texts.find(name); it != texts.end()) return it->second;
    fs::path content = dir / ("content" + std::to_string(mb));
    if (!fs::exists(content)) {
      std::ofstream out(content, std::ios::binary);
      out << "Content-Type: text/plain\r\n\r\n";
      std::string line(74, 'x');
      for (size_t i = 0, n = size_t(mb) << 20; i < n; i += line.size() + 2) {
        line[i % 70] = char('a' + i % 26);
        out << line << "\r\n";
      }
    }
    fs::path mail = dir / (std::to_string(mb) + "-" + std::to_string(&k - kKinds) + ".eml");
    fs::path in = content;
    if (k.signed_inside) {
      in = dir / ("signed" + std::to_string(mb));
      RunProgram({"openssl", "smime", "-sign", "-nodetach", "-in", content.string(), "-out", in.string(), "-signer",
                  cert.string(), "-inkey", key.string()});
    }
    std::vector<std::string> a{"openssl"};
    a.insert(a.end(), k.make.begin(), k.make.end());
    a.insert(a.end(), {"-in", in.string(), "-out", mail.string()});
    if (k.enveloped) a.push_back(cert.string());
    else a.insert(a.end(), {"-signer", cert.string(), "-inkey", key.string()});
    RunProgram(a);
    mails[name] = mail;
    return texts[name] = ReadFile(mail);
  }
};

Corpus* g_corpus = nullptr;

// One parse through the exports; the text's length (0 on failure).
int ParseOnce(const std::string& mail) {
  CSMIME* obj = qmjSMIME_createSmimeObj(mail.c_str(), int(mail.size()));
  int len = 0;
  char* text = qmjSMIME_parsingSmimeMessage(obj, 0, 0, 0, &len, 0);
  if (len > 0) qmjSMIME_free(text);
  qmjSMIME_destroySmimeObj(obj);
  return len;
}

// The openssl commands that do the same work, run in turn.
std::vector<std::vector<std::string>> Baseline(const Kind& k, const fs::path& mail) {
  const std::string opened = k.signed_inside ? (g_corpus->dir / "opened.eml").string() : "/dev/null";
  std::vector<std::vector<std::string>> steps;
  if (k.enveloped)
    steps.push_back({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-in",
                     mail.string(), "-recip", g_corpus->cert.string(), "-inkey", g_corpus->key.string(), "-out",
                     opened});
  if (!k.enveloped || k.signed_inside)
    steps.push_back({"openssl", "smime", "-verify", "-noverify", "-in", k.enveloped ? opened : mail.string(), "-out",
                     "/dev/null"});
  return steps;
}

// Runs the steps; false when one failed. Processor time is summed, the peak is the highest.
bool RunBaseline(const std::vector<std::vector<std::string>>& steps, nimbra::bench::ChildUsage* used) {
  for (const auto& step : steps) {
    nimbra::bench::ChildUsage one;
    if (RunProgram(step, &one) != 0) return false;
    used->cpu_seconds += one.cpu_seconds;
    used->peak_kib = std::max(used->peak_kib, one.peak_kib);
  }
  return true;
}

// Processor seconds per operation of every run of each case: ours in this
// process, openssl's in its child. On a loaded machine these stay put while
// the wall-clock times swing.
std::map<std::string, std::vector<double>>& CpuTimes() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

void BM_Ours(benchmark::State& s, const Kind* k, int mb) {
  const std::string& mail = g_corpus->Mail(*k, mb);
  double cpu = 0;
  long faults = 0;
  nimbra::bench::Timed(s, "ours " + Corpus::Name(*k, mb), [&] {
    double t0 = nimbra::bench::ProcessCpuSeconds();
    long f0 = nimbra::bench::MinorFaults();
    if (ParseOnce(mail) <= 0) s.SkipWithError("the engine gave no text");
    cpu += nimbra::bench::ProcessCpuSeconds() - t0;
    faults += nimbra::bench::MinorFaults() - f0;
  });
  // Where a virtual machine makes faults dear, they are much of a parse's time.
  s.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
  if (s.iterations() > 0) CpuTimes()["ours " + Corpus::Name(*k, mb)].push_back(cpu / double(s.iterations()));
}

void BM_OpensslCli(benchmark::State& s, const Kind* k, int mb) {
  g_corpus->Mail(*k, mb);
  const auto args = Baseline(*k, g_corpus->mails[Corpus::Name(*k, mb)]);
  double cpu = 0;
  nimbra::bench::Timed(s, "openssl " + Corpus::Name(*k, mb), [&] {
    nimbra::bench::ChildUsage used;
    if (!RunBaseline(args, &used)) s.SkipWithError("openssl failed");
    cpu += used.cpu_seconds;
  });
  if (s.iterations() > 0) CpuTimes()["openssl " + Corpus::Name(*k, mb)].push_back(cpu / double(s.iterations()));
}

void PrintMemory(int mb) {
  std::printf("\n%-30s %12s %14s %14s\n", "peak memory of one parse", "mail (MB)", "ours growth/mail",
              "openssl peak (MB)");
  for (const Kind& k : kKinds)
    for (int size_mb : {mb, 2 * mb}) {
      const std::string& mail = g_corpus->Mail(k, size_mb);
      malloc_trim(0);  // pages an earlier parse freed would otherwise hide part of this one's growth
      long before = nimbra::bench::ResetPeak();
      ParseOnce(mail);
      long growth = nimbra::bench::PeakKb() - before;
      nimbra::bench::ChildUsage theirs;
      RunBaseline(Baseline(k, g_corpus->mails[Corpus::Name(k, size_mb)]), &theirs);
      double size = double(mail.size()) / (1 << 20);
      std::printf("%-30s %12.1f %14.2f %14.1f\n", Corpus::Name(k, size_mb).c_str(), size, double(growth) / 1024.0 / size,
                  double(theirs.peak_kib) / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
  // A smoke run (every case once) takes 1 MB mails: it only shows that the cases run.
  int mb = 10;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--benchmark_min_time=0") mb = 1;
  nimbra::bench::ScratchRoot root;
  char tmpl[] = "/tmp/nimbra-qmj-parsing-XXXXXX";
  Corpus corpus(mkdtemp(tmpl));
  g_corpus = &corpus;
#ifdef NIMBRA_FAKE_CHOICE_LIBRARY
  // The certificate dialog answers with the recipient's pair.
  char pf[1024] = {};
  GetViewerProgramFilesDir(pf);
  if (auto to = plat::HostPath(std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so")) {
    fs::create_directories(to->parent_path());
    fs::copy_file(NIMBRA_FAKE_CHOICE_LIBRARY, *to, fs::copy_options::overwrite_existing);
  }
  setenv("NIMBRA_FAKE_CHOICE_CERT", (corpus.dir / "cert.der").c_str(), 1);
  setenv("NIMBRA_FAKE_CHOICE_KEY", (corpus.dir / "key.der").c_str(), 1);
#endif
  for (const Kind& k : kKinds) {
#ifndef NIMBRA_FAKE_CHOICE_LIBRARY
    if (k.enveloped) continue;
#endif
    benchmark::RegisterBenchmark(("ours/" + Corpus::Name(k, mb)).c_str(), BM_Ours, &k, mb)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("openssl/" + Corpus::Name(k, mb)).c_str(), BM_OpensslCli, &k, mb)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-28s %10s %10s %7s %10s %10s %7s   (medians of every run; goal: at most 1.0)\n", "case",
              "ours (ms)", "openssl", "ratio", "ours cpu", "openssl", "ratio");
  for (const Kind& k : kKinds) {
    const std::string name = Corpus::Name(k, mb);
    auto wall = [&](const char* side) {
      auto it = RunTimes().find(side + (" " + name));
      return it == RunTimes().end() ? 0.0 : Median(it->second) * 1e3;
    };
    auto cpu = [&](const char* side) {
      auto it = CpuTimes().find(side + (" " + name));
      return it == CpuTimes().end() ? 0.0 : Median(it->second) * 1e3;
    };
    double a = wall("ours"), b = wall("openssl"), c = cpu("ours"), d = cpu("openssl");
    if (a <= 0 || b <= 0) continue;
    std::printf("%-28s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", name.c_str(), a, b, a / b, c, d, d > 0 ? c / d : 0);
  }
  PrintMemory(mb);
  std::error_code ec;
  fs::remove_all(corpus.dir, ec);
  return 0;
}
