/*
 * Supplies the steps a CMP operation needs around its exchange: picking a profile, keeping a
 * second operation out, reaching the CA, and turning certificates and failures into the caller's
 * outputs. Two process-wide atomics hold the state shared here: one marks a running operation, the
 * other makes the two certificate readers fail on demand. ConnectCa, BuildCaList and CertTexts
 * only return a failure, so their caller has to put it into an ErrorReport.
 */
#include "cmp_ops/frame.h"

#include <OskelPKIX_QM.h>
#include <plat/text.h>
#include <plat/winsock.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/mem.h>
#include <zrqv_log.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cmp_keys/key_state.h"

namespace nimbra::cmp {
namespace {

std::atomic<bool> g_operationRunning{false};
std::atomic<bool> g_answerFault{false};

}  // namespace

// Bits above the low byte are ignored: 267 (0x100 + 11) is looked up as 11 and gives {1, 2}. An
// unlisted value gives {0, 0} rather than an error.
CaProfile MapCaType(int caType, bool with202) {
  switch (caType & 0xff) {
    case 1: case 11: return {1, 2};
    case 2: case 12: return {1, 6};
    case 3: case 13: return {1, 7};
    case 4: case 14: return {1, 8};
    case 101: case 110: case 120: case 203: case 204: case 213: return {1, 1};
    case 102: case 121: case 212: return {5, 1};
    case 202: return with202 ? CaProfile{5, 5} : CaProfile{};
    default: return {};
  }
}

void ErrorReport::Text(int code, int textId) { out_.SetText(code, textId); }

void ErrorReport::Plain(int code, const std::string& text) { out_.Set(code, text); }

// A null reason is replaced by an empty string because it must not reach %s. snprintf keeps head
// within 160 bytes, so a long reason may lose the closing bracket. Each CA text is read for at
// most 4 * 1024 = 4096 bytes.
void ErrorReport::Cmp(int code, int toolkitCode, const KTO_CMP_RESULT& result) {
  const char* reason = KTO_CMP_GetErrorReason(toolkitCode, 1);
  char head[160];
  std::snprintf(head, sizeof head, "[CMP ERROR : %d (%s)] ", toolkitCode, reason ? reason : "");
  std::string text = head;
  // The CA's texts arrive as UTF-8; they are shown as code-page text, copied
  // as data and cut at a character boundary.
  for (const char* t : {result.errorText1, result.errorText2})
    if (t) text += plat::Utf8ToAnsi(std::string_view(t, strnlen(t, 4 * kErrTextSize)));
  Plain(code, text);
}

// The container is named only for kErrContainer and only when its name is known. A code without a
// case keeps its number and gets the bad-argument text.
void ErrorReport::KeyStep(int code, const std::string& unopenedContainer) {
  if (code == kErrContainer && !unopenedContainer.empty())
    return Plain(code, nimbra::texts::Load(kTextUnopenedContainer) + " (" + unopenedContainer + ")");
  switch (code) {
    case kErrContainer: return Text(code, kTextContainer);
    case kErrNoCryptoApi: return Text(code, kTextNoCryptoApi);
    case kErrNoProvider: return Text(code, kTextNoProvider);
    case kErrGenerate: return Text(code, kTextGenerate);
    case kErrRandom: return Text(code, kTextRandom);
    case kErrExport: case kErrEncode: return Text(code, kTextExport);
    case kErrOldCert: return Text(code, kTextOldCert);
    default: return Text(code, kTextBadArgument);
  }
}

WinsockScope::WinsockScope() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

WinsockScope::~WinsockScope() {
  if (started_) WSACleanup();
}

// Test and set are one atomic step, so of two threads arriving together just one gets held_ true.
// The constructor neither waits nor throws, so the caller has to check held().
OperationScope::OperationScope() {
  bool expected = false;
  held_ = g_operationRunning.compare_exchange_strong(expected, true);
}

OperationScope::~OperationScope() {
  // A refused scope must leave the flag alone, or its end would release the operation still
  // running.
  if (held_) g_operationRunning = false;
}

int ConnectCa(const char* host, int port) {
  if (!host || !*host) return -1;
  // A longer name is refused: cut, it would name another host.
  if (std::strlen(host) > kMaxHostName) {
    ZRQV_LOG(ZRQV_WARN, "[ConnectCa] the CA host name is longer than %u characters", unsigned(kMaxHostName));
    return -1;
  }
  char address[INET_ADDRSTRLEN] = {};
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    std::snprintf(address, sizeof address, "%s", host);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return -1;
    // The cast holds because the hints restrict the results to AF_INET. The address is copied out
    // as text before the list is freed.
    auto* sin = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    bool ok = inet_ntop(AF_INET, &sin->sin_addr, address, sizeof address) != nullptr;
    freeaddrinfo(found);
    if (!ok) return -1;
  }
  int fd = KTO_Bind(address, port);
  return fd < 0 ? -1 : fd;
}

void SetAnswerFaultForTest(bool on) { g_answerFault = on; }

// A missing certificate gives 0 with out untouched, so 0 alone does not mean a list was written.
// With a null out both certificates are still decoded, and a bad one still gives 116.
int BuildCaList(const KTO_BIN* lower, const KTO_BIN* higher, KTO_BIN* out) {
  if (g_answerFault) return kErrCaList;
  if (!lower || !lower->length || !higher || !higher->length) return 0;
  KTO_Certificate* first = nullptr;
  KTO_Certificate* second = nullptr;
  int rc = KTO_ASN_DecodePDU(reinterpret_cast<void**>(&first), higher, KTO_PDU_CERTIFICATE);
  if (rc == 0) rc = KTO_ASN_DecodePDU(reinterpret_cast<void**>(&second), lower, KTO_PDU_CERTIFICATE);
  if (rc == 0) {
    std::vector<uint8_t> items, list;
    items.insert(items.end(), first->der.data, first->der.data + first->der.length);
    items.insert(items.end(), second->der.data, second->der.data + second->der.length);
    tarvok::der::Append(list, tarvok::der::kSequence, items);
    KTO_Certificate* both[2] = {first, second};
    KTO_Certificates certs{};
    // certs borrows list and both, so these have to live until the encoding is done; the two
    // decoded certificates are freed separately below.
    certs.der = KTO_BIN{static_cast<uint32_t>(list.size()), list.data()};
    certs.count = 2;
    certs.items = both;
    rc = out ? KTO_ASN_EncodePDU(out, &certs, KTO_PDU_CERTIFICATES) : 0;
  }
  if (first) KTO_ASN_FreePDU(first, KTO_PDU_CERTIFICATE);
  if (second) KTO_ASN_FreePDU(second, KTO_PDU_CERTIFICATE);
  return rc == 0 ? 0 : kErrCaList;
}

int CertTexts(const KTO_BIN* cert, char** subjectDn, char** validity) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (g_answerFault || !cert || KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0)
    return kErrCaList;
  std::string period = std::string(plat::FieldText(info->notBefore)) + "~" + std::string(plat::FieldText(info->notAfter));
  if (subjectDn) *subjectDn = NewText(std::string(plat::FieldText(info->subjectDN)));
  if (validity) *validity = NewText(period);
  return 0;
}

void CopyOut(KTO_BIN* out, const KTO_BIN* field) {
  if (out && field && field->length) KTO_BIN_Copy(out, field);
}

// The extra byte carries the terminator, so an empty string still gives a one-byte text.
char* NewText(const std::string& s) {
  auto* p = static_cast<char*>(KTO_malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace nimbra::cmp
