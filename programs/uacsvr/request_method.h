// The broker's certificate request (method 29): the web security API's
// elevated request run in this process on the caller's request record, after
// the profile folder and every store the request may write are checked.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace uac {

struct RequestCall {
  std::span<const uint8_t> record;  // the 6,160-byte request record
  long port = 0;
  std::string caAddress, refNum, authCode;
  long caType = 0;
  long option = 0;
  std::string caName;  // the page session's CA name, in place of the CA certificate DN
  std::string caServerDn;
  long medium = 0;
  std::string profile;
  long copyToDevice = 0;
};

struct RequestAnswer {
  long result = -1;
  int code = 0;
  std::string text;
};

RequestAnswer RunRequestCertificate(const RequestCall& call);

// The broker's key recovery (method 43): the web security API's recovery run
// in this process on the caller's record, once every store it may write under
// this user's own profile is checked.
struct RecoverCall {
  std::span<const uint8_t> record;  // the 6,160-byte request record
  std::string banner;
  long port = 0;
  std::string caAddress, refNum, authCode;
  long caType = 0;
  long reserved = 0;
  long limit = 0;
};
RequestAnswer RunRecoverCertificate(const RecoverCall& call);

// The answer's text as it travels back: the run's code on a line of its
// own, then its message; the bridge splits them again.
std::string CodeAndMessage(int code, const std::string& message);

}  // namespace uac
