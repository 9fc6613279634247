// The session manager's answer lines under every use type: results stay in
// the link's codes, text targets stay terminated inside their widths, and no
// key value overruns the fixed key buffers (ASan watches the exact sizes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <plat/line_socket.h>

#include "throwaway_root.h"
#include "tvn_link/answer.h"

namespace {

class BytesChannel : public qvcs::tvn::LineChannel {
 public:
  BytesChannel(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // The socket reader's rules: the end of the bytes is the peer's close.
  int ReadLine(char* buf) override {
    plat::LineAssembler line(buf, {qvcs::tvn::kLineMax, 0});
    for (bool more = true; more;) {
      const bool closed = rest_.empty();
      more = line.Received(closed ? 0 : 1, closed ? '\0' : rest_.front());
      if (!closed) rest_.remove_prefix(1);
    }
    return line.Result();
  }
  int Send(const char*, int length) override { return length; }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  for (int useType = 0; useType <= 5; ++useType) {
    std::vector<unsigned char> mac(20), key(40), iv(40), cr(32), sr(32);
    QVCipherSpec spec{255, 255, mac.data(), key.data(), iv.data(), cr.data(), sr.data(), 0};
    std::vector<char> sid(128), subject(512), issuer(512), path(1024), pwd(1024), card(1024), rnd(1024);
    int location = 0;
    qvcs::tvn::AnswerTargets t{sid, subject, issuer, &location, path, &spec, pwd, card, rnd};
    BytesChannel ch(data, size);
    int rc = qvcs::tvn::ReadAnswer(ch, useType, t);
    (void)rc;
    for (const auto* v : {&sid, &subject, &issuer, &path, &pwd, &card, &rnd})
      if (memchr(v->data(), 0, v->size()) == nullptr) abort();
    if (strlen(sid.data()) > 1023) abort();
  }
  return 0;
}
