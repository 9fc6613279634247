// Multi-sign: a page collects texts in one process-wide run and signs them
// all after one certificate choice.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <plat/guard.h>
#include <tarvok/bin.h>
#include <tarvok/hex.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/process_state.h"
#include "multisign/multisign.h"
#include "signing/choose.h"
#include "signing/dialogs.h"
#include "signing/steps.h"
#include "verify/decode.h"

namespace qvcs::multisign {
namespace {

using sign::kFail;
using sign::kOk;

constexpr int kErrHandle = -550, kErrNothingToSign = -551, kErrNothingSigned = -552, kErrIndex = -553,
              kErrEmptyText = -554;
constexpr char kItemJoin[] = "||";
constexpr size_t kRuleLength = 40;

// The run: one per process, unguarded, as the whole API (one call at a time).
// It belongs to the session that began it: another page's session neither
// adds to it, signs it, reads its signatures nor ends it. Its handle is drawn
// at random (the time of day gave one page the other's within 142 tries).
struct Run {
  int handle = -1;
  const QVSession* owner = nullptr;
  std::vector<std::string> inputs, results;
};
Run& TheRun() {
  static Run run;
  return run;
}

bool Owns(const QVSession* session, int handle) {
  const Run& run = TheRun();
  return session && session == run.owner && handle == run.handle;
}

// A new run's handle: a non-negative 32-bit value from the toolkit's random
// source, never the run's last one, so a page holding an ended run's handle
// does not reach the next. -1 when no random value could be drawn.
int DrawHandle(int previous) {
  for (int tries = 0; tries < 4; ++tries) {
    tarvok::OwnedBin r;
    if (KTO_Random(r.get(), 4) != 0 || r.view().size() != 4) return -1;
    const auto b = r.view();
    const int handle = int((uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])) &
                           0x7FFFFFFFu);
    if (handle != previous) return handle;
  }
  return -1;
}

void Reset(Run& run) {
  run.inputs.clear();
  run.results.clear();
  run.handle = -1;
  run.owner = nullptr;
}

// Each item, "\n", forty "-" and "\n".
std::string ConfirmationText(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + "\n" + std::string(kRuleLength, '-') + "\n";
  return text;
}

// What the dialog shows: every item in Base64, joined by "||".
std::string DialogText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += kItemJoin;
    text += sign::EncodeBytes(reinterpret_cast<const unsigned char*>(items[i].data()), items[i].size(), true);
  }
  return text;
}

std::vector<std::string> SplitJoined(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t at = text.find(kItemJoin, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

// Location 10: the service's signatures, paired item by item, wrapped as SignedData.
int SignMobileItems(QVSession* s, CertKeyDerData& r, int option) {
  Run& run = TheRun();
  const KTO_BIN* joined = r.pRelaySig;
  const std::string_view all =
      joined && joined->data ? std::string_view(reinterpret_cast<const char*>(joined->data), joined->length) : "";
  const std::vector<std::string> signatures = SplitJoined(all);
  if (all.empty() || signatures.size() < run.inputs.size()) {
    // No item is paired with a signature the service did not send.
    sign::FailSign(s, static_cast<int>(all.empty() ? 0 : signatures.size()),
                   "the signing service returned fewer signatures than items: " +
                       std::to_string(all.empty() ? 0 : signatures.size()) + " for " +
                       std::to_string(run.inputs.size()));
    return kFail;
  }
  KTO_BIN cert{static_cast<uint32_t>(r.nCertLen), r.pCert};
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    std::vector<unsigned char> sig = verify::DecodeBase64(signatures[i].c_str(), static_cast<int>(signatures[i].size()));
    // The process-wide PKCS#11 context stands in for the key the service holds.
    KTO_CMS_CTX ctx{};
    if (KTO_Cert_HashSignAlg(&ctx.digestId, &ctx.signAlgId, &cert) != 0) ctx.digestId = ctx.signAlgId = 3;
    ctx.keyContext = &ThePkcs11Context();
    ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hParentWnd));
    KTO_CMS_DATA content{};
    content.kind = KTO_CMS_KIND_MEMORY;
    content.data = KTO_BIN{static_cast<uint32_t>(run.inputs[i].size()),
                           reinterpret_cast<unsigned char*>(run.inputs[i].data())};
    KTO_CMS_DATA output{};
    output.kind = KTO_CMS_KIND_MEMORY;
    const int rc = KTO_SignDataPKCS1toPKCS7(&output, &ctx, nullptr, &cert, nullptr, nullptr, nullptr, nullptr, &content,
                                            0, (option & 0x200) ? 34 : 2,
                                            KTO_BIN{static_cast<uint32_t>(sig.size()), sig.data()});
    sign::SignOutput out;
    out.der.assign(output.data.data, output.data.data + output.data.length);
    KTO_BIN_Reset(&output.data);
    if (rc != 0) {
      const char* reason = KTO_GetErrReason(rc, 1);
      sign::FailSign(s, rc, reason ? reason : "");
      return kFail;
    }
    std::string text;
    if (option & 0x100) {
      text = sign::EncodeBytes(out.der.data(), out.der.size(), true);
    } else {
      KTO_BIN der{static_cast<uint32_t>(out.der.size()), out.der.data()};
      tarvok::OwnedBin hex;
      if (KTO_BinToStr(hex.get(), &der) == 0 && !hex.empty())
        text.assign(reinterpret_cast<const char*>(hex.get()->data), hex.get()->length);
    }
    if (text.empty()) {
      sign::FailSign(s, sign::kErrSign, "encoding");
      return kFail;
    }
    run.results.push_back(std::move(text));
  }
  return kOk;
}

// Step 8: each item signed with the chosen record, in list order.
int SignItems(QVSession* s, const char* gate, CertKeyDerData& r, int option) {
  Run& run = TheRun();
  if ((option & 0x100000) && SetCertLocation(gate, s->nLocation) < 0) {
    // Only remembered for the next call: a failure changes nothing here.
  }
  if (run.inputs.empty()) {
    sign::Fail(s, kErrNothingToSign);
    return kFail;
  }
  const bool token = s->nLocation == sign::kLocPKCS11 || s->nLocation == sign::kLocCloud;
  for (const auto& item : run.inputs) {
    sign::SignRequest req;
    req.session = s;
    req.record = &r;
    // Every medium but the token signs with the record's key, sign-option word 2.
    req.location = token ? s->nLocation : sign::kLocHard;
    req.signWord = token ? sign::SignOptionWord(option, false) : 2;
    req.plain = reinterpret_cast<const unsigned char*>(item.c_str());
    req.plainLength = item.size();
    sign::SignOutput out;
    if (sign::SignByLocation(req, out) != 0) return kFail;
    std::string text;
    if (sign::ResultText(s, out, &r, option & ~0x1000000, text) != 0) return kFail;
    run.results.push_back(std::move(text));
  }
  return kOk;
}

int MultiSignEx(QVSession* s, const char* gate, int handle, const char* caList, const char* serialFilter,
                const char* title, int option, int forcedLocation, int tries) {
  Run& run = TheRun();
  if (!Owns(s, handle)) {
    sign::Fail(s, kErrHandle);
    return kFail;
  }
  run.results.clear();
  if (option & 0x1) {
    const std::string confirmation = ConfirmationText(run.inputs);
    if (sign::SignInfo(s->hParentWnd, title && *title ? title : nullptr, confirmation.c_str()) == 0) {
      sign::Fail(s, sign::kErrConfirm);
      return kFail;
    }
  }
  const std::string shown = DialogText(run.inputs);
  sign::SignCall c{s,
                   gate,
                   caList,
                   serialFilter,
                   static_cast<unsigned>(forcedLocation),
                   reinterpret_cast<const unsigned char*>(shown.c_str()),
                   static_cast<int>(shown.size()),
                   nullptr,
                   option,
                   title,
                   tries,
                   nullptr,
                   nullptr,
                   2};
  sign::Secrets secrets;
  sign::Record rec;
  int selection = 0;
  if (sign::ChooseSigner(c, secrets, rec, selection) != 0) return kFail;
  // The medium stays open for the whole run and is let go however it ends.
  const sign::MediumHold hold(rec, s->nLocation);
  sign::PromptBegin();
  secrets.Wipe();
  sign::RewriteConfig();
  struct Ending {
    ~Ending() { sign::PromptEnd(); }
  } ending;
  if (selection != 0 || !rec) {
    rec.reset();
    return sign::SelectionFailure(s, selection, tries);
  }
  // The token copy as in a single signature, without identity verification.
  if ((option & (0x20 | 0x40)) && sign::CopyToToken(c, *rec) != 0) return kFail;
  if (s->nLocation == sign::kLocMobileService) return SignMobileItems(s, *rec, option);
  return SignItems(s, gate, *rec, option);
}

}  // namespace

void ForgetSession(const QVSession* session) {
  if (session && TheRun().owner == session) Reset(TheRun());
}

}  // namespace qvcs::multisign

using namespace qvcs;
using multisign::TheRun;

QVCS_API int QV_MultiSignInit(QVSession* session, int* handle) {
  return plat::Guarded(sign::kFail, [&] {
    // A run no session owns could never be used.
    if (!session) return sign::kFail;
    auto& run = TheRun();
    const int drawn = multisign::DrawHandle(run.handle);
    multisign::Reset(run);
    if (drawn < 0) return sign::kFail;
    run.owner = session;
    run.handle = drawn;
    if (handle) *handle = run.handle;
    return sign::kOk;
  });
}

QVCS_API int QV_SetMultiSignData(QVSession* session, int handle, const char* text, int* count) {
  if (count) *count = -1;
  return plat::Guarded(sign::kFail, [&] {
    auto& run = TheRun();
    if (!multisign::Owns(session, handle)) {
      if (session) sign::Fail(session, multisign::kErrHandle);
      return sign::kFail;
    }
    if (!text || !*text) {
      if (session) sign::Fail(session, multisign::kErrEmptyText);
      return sign::kOk;
    }
    run.inputs.emplace_back(text);
    if (count) *count = static_cast<int>(run.inputs.size());
    return sign::kOk;
  });
}

QVCS_API int QV_MultiSignEx(QVSession* session, const char* gateAddress, int handle, const char* caList,
                            const char* serialFilter, const char* title, int nOption, int, int forcedLocation,
                            int passwordTries) {
  if (!session) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    return multisign::MultiSignEx(session, gateAddress, handle, caList, serialFilter, title, nOption, forcedLocation,
                                  passwordTries);
  });
}

QVCS_API int QV_GetMultiSignedData(QVSession* session, int handle, int index, char** out) {
  if (out) *out = nullptr;
  return plat::Guarded(sign::kFail, [&] {
    auto& run = TheRun();
    int code = 0;
    if (!multisign::Owns(session, handle)) code = multisign::kErrHandle;
    else if (run.results.empty()) code = multisign::kErrNothingSigned;
    else if (index < 0 || static_cast<size_t>(index) >= run.results.size()) code = multisign::kErrIndex;
    int length = 0;
    if (code == 0 && (!out || sign::HandOut(run.results[static_cast<size_t>(index)], out, &length) != 0))
      code = sign::kErrNoMemory;
    if (code != 0) {
      if (session) sign::Fail(session, code);
      return sign::kFail;
    }
    return sign::kOk;
  });
}

QVCS_API int QV_MultiSignFinal(QVSession* session, int handle) {
  return plat::Guarded(sign::kFail, [&] {
    if (!multisign::Owns(session, handle)) {
      if (session) sign::Fail(session, multisign::kErrHandle);
      return sign::kFail;
    }
    multisign::Reset(TheRun());
    return sign::kOk;
  });
}
