#include <QMRLib.h>

#include <zrqv_viewer_log.h>

#include <cstring>

#include "qmjSmime/downloads.h"
#include "qmjSmime/engine_state.h"
#include "qmjUtil/mime_codec.h"

namespace qmj {
EngineState& Engine() {
  static EngineState state;
  return state;
}
}  // namespace qmj

static_assert(sizeof(tarvok::OwnedBin) == sizeof(KTO_BIN), "a recipient's buffers keep the KTO_BIN layout");
static_assert(sizeof(QmjHeapBytes) == sizeof(void*), "heap buffers are plain pointers");

CSMIME::CSMIME() { qmj::Engine().current = this; }

CSMIME::~CSMIME() {
  ClearSignerInfos();
  ClearRecipientInfos();
  BannerPath.reset();
  ErrorPagePath.reset();
  PwdImagePath.reset();
  CertVerifyReq.reset();
  // The download folders this mail used go with their last user: up to three
  // fetched files each, which no later mail of another version would use.
  for (const DownloadUse& use : DownloadsUsed) qmj::LeaveDownloadFolder(use.dir, use.users);
  CSMIME* self = this;
  qmj::Engine().current.compare_exchange_strong(self, nullptr);
  // The lists' storage and the strings go with the members, ResultMessage first.
}

void CSMIME::AddSignerInfo(SignerInfo info) { SignerInfos.push_back(std::move(info)); }
void CSMIME::AddRecipientInfo(RecipientInfo info) { RecipientInfos.push_back(std::move(info)); }

SignerInfo* CSMIME::FindSignerInfo(const char* issuer, const char* serial) {
  if (!issuer || !serial) return nullptr;
  for (auto& s : SignerInfos)
    if (std::strcmp(s.Issuer, issuer) == 0 && std::strcmp(s.Serial, serial) == 0) return &s;
  return nullptr;
}

RecipientInfo* CSMIME::FindRecipientInfo(const char* issuer, const char* serial) {
  if (!issuer || !serial) return nullptr;
  for (auto& r : RecipientInfos)
    if (std::strcmp(r.Issuer, issuer) == 0 && std::strcmp(r.Serial, serial) == 0) {
      ZRQV_VLOG(ZRQV_LOG_TRACE, "[CSMIME] FindRecipientInfo found issuer=%s serial=%s", issuer, serial);
      return &r;
    }
  return nullptr;
}

SignerInfo* CSMIME::SignerInfoAt(int index) {
  if (index < 0 || size_t(index) >= SignerInfos.size()) return nullptr;
  return &SignerInfos[size_t(index)];
}

RecipientInfo* CSMIME::RecipientInfoAt(int index) {
  if (index < 0 || size_t(index) >= RecipientInfos.size()) return nullptr;
  return &RecipientInfos[size_t(index)];
}

void CSMIME::ClearSignerInfos() { SignerInfos.clear(); }
// Each entry's certificate and key go through the toolkit's wiping reset.
void CSMIME::ClearRecipientInfos() { RecipientInfos.clear(); }

std::string CSMIME::DecodeHeaderValue(const std::string& value) { return qmj::DecodeWordsText(value); }
