// The mobile-relay library's calls as this library uses them. Every call that
// answers fills a result record: a code (below 1 a failure, below 0 for the
// signature calls) with a message, and three byte blocks of the relay's own,
// given back with XcClose.
#pragma once
#include <cstdint>

struct KTO_BIN;

namespace certmng::mobile {

struct XcResult {
  int32_t code;
  char* message;
  KTO_BIN* result1;
  KTO_BIN* result2;
  KTO_BIN* result3;
};

// (out record, 1, relay option, server address, session parameter, caller's argument)
using XcInitExFn = int(XcResult* out, int one, int option, const char* server, const char* param, int arg);
// (out record, session record, flags, text and length, second text and length, caller's argument)
using XcGetSignatureFn = int(XcResult* out, const XcResult* session, int flags, const char* text, int length,
                             const char* second, int secondLength, int arg);
// (out record, 1, data, 0, 0)
using XcGetSignatureLoginFn = int(XcResult* out, int one, const KTO_BIN* data, int, int);
using XcCloseFn = void(XcResult* record);
using XcSessionCloseFn = void();

}  // namespace certmng::mobile
