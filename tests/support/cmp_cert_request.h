// The first CertReqMsg of a test CA's ir, cr or kur and what surrounds it,
// for the gates that hand OpenSSL's server the request with another proof of
// possession in place of the one sent.
#pragma once
#include <tarvok/der.h>

#include <cstdint>
#include <span>
#include <vector>

namespace nimbra::test {

struct FirstCertRequest {
  tarvok::der::Tlv header, body, crm, certReq, proof;
  std::span<const uint8_t> afterBody, afterReqs, afterCrm, afterProof;
};

// PKIMessage { header, body [ir|cr|kur] CertReqMessages { CertReqMsg
// { certReq, popo, ... }, ... }, ... }: false for any other message.
inline bool ReadFirstCertRequest(std::span<const uint8_t> msg, FirstCertRequest& out) {
  namespace der = tarvok::der;
  constexpr uint8_t kIrTag = 0xa0, kCrTag = 0xa2, kKurTag = 0xa7;
  der::Reader top(msg);
  der::Tlv pki, reqs;
  if (!top.Expect(der::kSequence, pki)) return false;
  der::Reader in(pki.content);
  if (!in.Expect(der::kSequence, out.header) || !in.Next(out.body) ||
      (out.body.tag != kIrTag && out.body.tag != kCrTag && out.body.tag != kKurTag))
    return false;
  out.afterBody = in.rest();
  der::Reader b(out.body.content);
  if (!b.Expect(der::kSequence, reqs)) return false;
  out.afterReqs = b.rest();
  der::Reader r(reqs.content);
  if (!r.Expect(der::kSequence, out.crm)) return false;
  out.afterCrm = r.rest();
  der::Reader c(out.crm.content);
  if (!c.Expect(der::kSequence, out.certReq) || !c.Next(out.proof)) return false;
  out.afterProof = c.rest();
  return true;
}

// The message with the request's proof of possession replaced (the body's
// other CertReqMsgs and the protection as they were).
inline std::vector<uint8_t> WithProof(const FirstCertRequest& r, std::span<const uint8_t> proof) {
  namespace der = tarvok::der;
  auto wrap = [](uint8_t tag, std::initializer_list<std::span<const uint8_t>> parts) {
    std::vector<uint8_t> content, out;
    for (auto p : parts) content.insert(content.end(), p.begin(), p.end());
    der::Append(out, tag, content);
    return out;
  };
  std::vector<uint8_t> crm = wrap(der::kSequence, {r.certReq.whole, proof, r.afterProof});
  std::vector<uint8_t> body = wrap(r.body.tag, {wrap(der::kSequence, {crm, r.afterCrm}), r.afterReqs});
  return wrap(der::kSequence, {r.header.whole, body, r.afterBody});
}

}  // namespace nimbra::test
