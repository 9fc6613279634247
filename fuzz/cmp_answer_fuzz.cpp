// The CMP client's answer path: the HTTP frame, the PKIMessage decoder, a
// whole general-message and key-recovery exchange whose answer is the
// fuzzer's bytes (read back from a socket pair, checked under the PBM secret),
// and the krp body reader behind that check.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <tarvok/cmp.h>

#include "cmp/frame.h"
#include "cmp/keys.h"
#include "cmp/recover.h"
#include "throwaway_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ByteView whole(data, size);
  tarvok::cmp::HttpHead head;
  plat::ByteView body;
  if (tarvok::cmp::SplitAnswer(whole, head, body) == 0)
    OSSL_CMP_MSG_free(tarvok::cmp::DecodeMessage(body));
  OSSL_CMP_MSG_free(tarvok::cmp::DecodeMessage(whole));

  char ref[] = "ref", secret[] = "secret";
  KTO_CMP_RESULT result{};
  tarvok::cmp::ReadRecoveryContent(tarvok::Bytes(data, size), secret, result);
  KTO_CMP_OpResult_Reset(&result);

  // The exchanges: the answer waits in the socket before the request is sent.
  if (size > 64 * 1024) return 0;
  for (int op : {KTO_CMP_OP_GENM, KTO_CMP_OP_KRR}) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fds[1], data + done, size - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    shutdown(fds[1], SHUT_WR);
    KTO_CMP_REQUEST req{};
    req.genmReferenceNumber = req.recReferenceNumber = ref;
    req.genmAuthorisationCode = req.recAuthorisationCode = secret;
    KTO_CMP_CA ca{};
    KTO_CMP_Client(&result, fds[0], op, &req, &ca);
    KTO_CMP_OpResult_Reset(&result);
    close(fds[0]);
    close(fds[1]);
  }
  return 0;
}
