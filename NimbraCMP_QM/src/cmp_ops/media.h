// The keys an operation made on its medium, what they become after the
// exchange (handed out, or discarded), and the CA material of CA type 202.
#pragma once
#include <tarvok/bin.h>
#include <tarvok/cmp.h>

#include "cmp_keys/media_keys.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/operations.h"

namespace nimbra::cmp {

// The toolkit's result record, reset on every path.
struct ResultRecord {
  KTO_CMP_RESULT r{};
  ResultRecord() = default;
  ~ResultRecord() { KTO_CMP_OpResult_Reset(&r); }
  ResultRecord(const ResultRecord&) = delete;
  ResultRecord& operator=(const ResultRecord&) = delete;
};

// The operation's KCDSA domain parameters, emptied when it starts and ends.
struct DomainParamsScope {
  DomainParamsScope() { Keys().domainParams.Reset(); }
  ~DomainParamsScope() { Keys().domainParams.Reset(); }
  DomainParamsScope(const DomainParamsScope&) = delete;
  DomainParamsScope& operator=(const DomainParamsScope&) = delete;
};

class MediaKeys {
 public:
  explicit MediaKeys(KTO_PKCS11_CTX* token) : tokenCtx_(token) {}
  ~MediaKeys() = default;
  MediaKeys(const MediaKeys&) = delete;
  MediaKeys& operator=(const MediaKeys&) = delete;

  // After a failed connection or exchange: CSP keys destroyed, their key sets
  // deleted and the providers released; the token's new key objects deleted
  // (and its session closed when closeSession).
  void Discard(bool closeSession = true);
  // The new key-management key set, when the answer certified no key for it.
  void DropCspKmContainer();
  // The token's new key-management key objects, when no certificate came for them.
  void DiscardTokenKm();
  // Success: the handles, container names and provider name go to the caller.
  void HandOutCsp(char* providerName, HCRYPTPROV* signProvider, HCRYPTKEY* signKey, char** signContainer,
                  HCRYPTPROV* kmProvider, HCRYPTKEY* kmKey, char** kmContainer);
  void HandOutToken(unsigned long* signPub, unsigned long* signPriv, unsigned long* kmPub, unsigned long* kmPriv);

  CspKeys csp;
  TokenKeys token;
  bool cspMade = false, tokenMade = false;
  // A token request's outputs of the key-pair callback, empty when the exchange starts.
  tarvok::OwnedBin emptySignPublic, emptyKmPublic, emptyRandom, emptyParams, signId, kmId;

 private:
  KTO_PKCS11_CTX* tokenCtx_;
};

// CA type 202: the answer of operation 9 and the two CA certificates.
struct CaMaterial {
  tarvok::OwnedBin genmAnswer, cert1, cert2;
};
// The preliminary step: both CA certificates from the store or their
// directory, then operation 9. 0, or -1 with the code and text set.
int PrepareCa202(const RequestArgs& a, const CaProfile& profile, CaMaterial& out, ErrorReport& err);

}  // namespace nimbra::cmp
