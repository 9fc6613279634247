// The mobile-relay library's double. Result codes come from NIMBRA_FAKE_<call>
// (default 1), the three result blocks of every call from NIMBRA_FAKE_RELAY_1,
// _2 and _3 (texts); the message is "relay says <code>". Every call and every
// record given back goes to the log. FAKE_WITHOUT_CHAIN leaves out the chain
// signature.
#include <tarvok/common.h>

#include "fake_script.h"
#include "mobile/relay_record.h"

// The records are the caller's own types: a sanitizer build checks that a
// function called through a pointer has the pointer's type, records included.
using Bin = KTO_BIN;
using Result = certmng::mobile::XcResult;

namespace {

Bin* Block(const char* var) {
  const char* v = std::getenv(var);
  auto* b = static_cast<Bin*>(std::calloc(1, sizeof(Bin)));
  if (v && *v) {
    b->length = uint32_t(std::strlen(v));
    b->data = static_cast<unsigned char*>(std::malloc(b->length));
    std::memcpy(b->data, v, b->length);
  }
  return b;
}

void Fill(Result* out, const char* name) {
  out->code = fake::Answer(name, 1);
  std::string m = "relay says " + std::to_string(out->code);
  out->message = strdup(m.c_str());
  out->result1 = Block("NIMBRA_FAKE_RELAY_1");
  out->result2 = Block("NIMBRA_FAKE_RELAY_2");
  out->result3 = Block("NIMBRA_FAKE_RELAY_3");
}

int Init(const char* name, Result* out, int one, int option, const char* server, const char* param, int arg) {
  fake::Log(name, std::to_string(one) + " " + std::to_string(option) + " " + fake::S(server) + " " + fake::S(param) +
                      " " + std::to_string(arg));
  Fill(out, name);
  return 0;
}

int Sign(const char* name, Result* out, const Result* session, int flags, const char* text, int length,
         const char* second, int secondLength, int arg) {
  fake::Log(name, std::to_string(session ? session->code : -99) + " " + std::to_string(flags) + " " +
                      std::string(text ? text : "", size_t(length)) + " " +
                      (second ? std::string(second, size_t(secondLength)) : "(null)") + " " + std::to_string(arg));
  Fill(out, name);
  return 0;
}

void Free(Bin* b) {
  if (!b) return;
  std::free(b->data);
  std::free(b);
}

}  // namespace

FAKE_EXPORT int XcInitEx(Result* out, int one, int option, const char* server, const char* param, int arg) {
  return Init("XcInitEx", out, one, option, server, param, arg);
}
FAKE_EXPORT int XcInitLoginEx(Result* out, int one, int option, const char* server, const char* param, int arg) {
  return Init("XcInitLoginEx", out, one, option, server, param, arg);
}
FAKE_EXPORT int XcGetSignature(Result* out, const Result* session, int flags, const char* text, int length,
                               const char* second, int secondLength, int arg) {
  return Sign("XcGetSignature", out, session, flags, text, length, second, secondLength, arg);
}
#ifndef FAKE_WITHOUT_CHAIN
FAKE_EXPORT int XcGetSignatureChain(Result* out, const Result* session, int flags, const char* text, int length,
                                    const char* second, int secondLength, int arg) {
  return Sign("XcGetSignatureChain", out, session, flags, text, length, second, secondLength, arg);
}
#endif
FAKE_EXPORT int XcGetSignatureLogin(Result* out, int one, const Bin* data, int, int) {
  fake::Log("XcGetSignatureLogin",
            std::to_string(one) + " " + (data && data->data ? std::string((char*)data->data, data->length) : ""));
  Fill(out, "XcGetSignatureLogin");
  return 0;
}
FAKE_EXPORT void XcClose(Result* r) {
  fake::Log("XcClose", std::to_string(r ? r->code : -99));
  if (!r) return;
  std::free(r->message);
  Free(r->result1);
  Free(r->result2);
  Free(r->result3);
  *r = Result{};
}
FAKE_EXPORT void XcSessionClose() { fake::Log("XcSessionClose"); }
