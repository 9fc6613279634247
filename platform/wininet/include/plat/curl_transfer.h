// One HTTP transfer over libcurl, shared by the Internet service and the URL
// download service: only http and https (redirects included), loopback
// reached directly, a connect and a silence time-out, the body handed to a
// sink that may stop the transfer.
#pragma once
#include <plat/base.h>

#include <functional>
#include <string>

namespace plat::curl {

struct Transfer {
  std::string url, agent, verb = "GET";
  std::string headers;  // "Name: value" lines separated by CR LF
  const void* body = nullptr;
  size_t bodyLength = 0;
  bool direct = false, http10 = false, followRedirects = false;
  long connectMs = 30000, receiveMs = 30000;
  // Asked about once a second while the transfer runs, answer or not; false
  // stops it. A caller's deadline over the whole transfer lives here.
  std::function<bool()> keepGoing;
};

// Takes the next body bytes; false stops the transfer.
using Sink = std::function<bool(const char* data, size_t size)>;

struct Outcome {
  DWORD error = 0;  // 0, or an ERROR_INTERNET_* code
  long status = 0;  // the last answer's status code
  bool sinkStopped = false;
  bool unsupportedScheme = false;  // the address, or a redirect, left http/https
};

PLAT_CXX Outcome Perform(const Transfer& transfer, const Sink& sink);

}  // namespace plat::curl
