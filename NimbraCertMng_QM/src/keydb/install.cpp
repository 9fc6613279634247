// Installing an issued certificate: certificates without a key go into their
// file; a user certificate joins the key its request left in the key file,
// in the key database or, with the key, on the IC card. A card attempt that
// fails is told to the user and replaced by the key-database installation.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/binding.h"
#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/protect.h"
#include "keydb/record_file.h"
#include "keydb/records.h"

namespace certmng::keydb {

namespace {

constexpr int kWaitText = 10185, kFullQuestion = 20193, kFallbackText = 20192;
constexpr int kInstallErrorCaption = 1216, kInstallNoticeCaption = 1424;
constexpr int kKeyDatabase = 0, kIcCard = 2;
constexpr int kCardFull = -1007;
constexpr int kDeleteOnly = 1, kEntryDeleted = 2;
constexpr size_t kDnSlot = 4096;
// A driver's count is never trusted for more slots than a card can hold.
constexpr int kMaxCardEntries = 256;

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The key-database writes of one attempt: direct, or through the elevated
// servers when the process may not write itself.
class Writes {
 public:
  static std::unique_ptr<Writes> Open() {
    bool bridged = CheckVista(1) == 1;
    std::unique_ptr<Writes> w(new Writes(bridged));
    if (bridged && !w->broker_.Ensure()) return nullptr;
    return w;
  }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;

  int WriteCert(int type, const char* nick, const char* pem, const char* password, int bank) {
    return bridged_ ? ZRQV30_Write_Cert4Vista(type, nick, pem, 1, password, bank, &code_, text_)
                    : ZRQV30_Write_Cert(type, nick, pem, 1, password, bank, &code_, text_);
  }
  int DeleteKey(const char* nick, int bank) {
    return bridged_ ? ZRQV30_Delete_Key4Vista(nick, bank, &code_, text_) : ZRQV30_Delete_Key(nick, bank, nullptr, nullptr);
  }
  // The entry as one change; cert may be null (the key record alone).
  int Pair(const Record* cert, const Record& key, int bank) {
    const auto* c = cert ? reinterpret_cast<const KeyDBCertRecord*>(cert->data()) : nullptr;
    const auto* k = reinterpret_cast<const KeyDBKeyRecord*>(key.data());
    return bridged_ ? ZRQV30_Write_Pair_Block4Vista(c, k, ZRQV30_PAIR_DROP_OTHER_KEYS, bank, &code_, text_)
                    : ZRQV30_Write_Pair_Block(c, k, ZRQV30_PAIR_DROP_OTHER_KEYS, bank, &code_, text_);
  }

 private:
  explicit Writes(bool bridged) : bridged_(bridged) {}
  bool bridged_;
  qvuac::BridgeSession broker_;
  int code_ = 0;
  char text_[1024] = "";
};

// How an attempt ended: with the call's answer, or failed (the next attempt stores into the key database).
struct Outcome {
  bool done;
  int result;
};
constexpr Outcome Done(int r) { return {true, r}; }
constexpr Outcome kFailed{false, -1};

struct Card {
  HMODULE h = 0;
  ~Card() {
    if (h) ZRSCUnloadLibrary(h);
  }
};
// The DN of every card entry in slots of 4,096 characters; false when one cannot be read.
bool CardDns(HMODULE h, std::vector<std::array<char, kDnSlot>>& slots) {
  int n = 0;
  if (ZR_GetCertListNumber(h, &n) != 0 || n < 1 || n > kMaxCardEntries) return false;
  slots.assign(size_t(n), {});
  for (int i = 0; i < n; ++i) {
    char* dn = nullptr;
    int rc = ZR_GetCertDN(h, i, &dn);
    if (rc == 0 && dn) std::memcpy(slots[i].data(), dn, strnlen(dn, kDnSlot - 1));
    if (dn) ZRC_Free(h, dn);
    if (rc != 0 || !dn) return false;
  }
  return true;
}

// A nick name that names a key record by its key id alone.
std::string OwnKeyName(const std::array<uint8_t, 16>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "key ";
  for (uint8_t b : id) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

Outcome ToCard(Writes& w, int type, const std::string& pem, const char* password, int bank,
               const std::array<uint8_t, 16>& id, const std::string& keyText) {
  InfoWindow wait = qvCertMng_Show_Info(CurrentLanguage(), GetForegroundWindow(), nimbra::texts::Load(kWaitText).c_str());
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (qvCertMng_GetCertInfoFromPEM(pem.c_str(), info.get()) != 0) return Done(-1);
  std::string dn(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
  char message[256] = "";
  Card card{ZRSCLoadLibrary(message)};
  int count = 0;
  if (!card.h || ZR_ConnectCard(card.h) != 0 || ZR_GetCertListNumber(card.h, &count) != 0) return kFailed;
  std::string certText = pem;
  if (type == 5) certText = password ? EncryptCert(pem, password) : std::string();
  if (certText.empty() || certText.size() >= kCertPemField) return kFailed;
  for (;;) {
    int r = ZR_PutCertKey(card.h, dn.c_str(), reinterpret_cast<const unsigned char*>(certText.data()),
                          int(certText.size()), reinterpret_cast<const unsigned char*>(keyText.data()),
                          int(keyText.size()));
    if (r == 0) {
      // The key now lives on the card and its record leaves the key database. A delete finds a
      // record by nick name, and an entry stored under the page's nick name keeps its own key
      // there: the record is named after its own key id first (a name only a record of this
      // key could carry), so the delete takes this key's record and never another entry's.
      const std::string own = OwnKeyName(id);
      if (w.Pair(nullptr, BuildKey(id.data(), own, keyText), bank) == 0) w.DeleteKey(own.c_str(), bank);
      return Done(0);
    }
    if (r != kCardFull || !AskYesNo(nimbra::texts::Load(kFullQuestion), kInstallErrorCaption)) return kFailed;
    std::vector<std::array<char, kDnSlot>> slots;
    if (!CardDns(card.h, slots)) return kFailed;
    char chosen[kDnSlot] = "";
    if (qvCertMng_Import_Cert(CurrentLanguage(), 0, kDeleteOnly, reinterpret_cast<char(*)[kDnSlot]>(slots.data()),
                              int(slots.size()), chosen) != kEntryDeleted)
      return kFailed;
    chosen[kDnSlot - 1] = 0;
    if (ZR_DeleteCertKeyByDN(card.h, chosen) != 0) return kFailed;
  }
}

Outcome Attempt(int type, int choice, const std::string& pem, const char* nick, const char* password, int bank) {
  auto w = Writes::Open();
  if (!w) return Done(-1);
  if (type == 1 || type == 3 || type == 4)
    return Done(w->WriteCert(type, nick, pem.c_str(), nullptr, bank) == 0 ? 0 : -1);
  if (type != 2 && type != 5) return Done(-1);
  auto id = KeyIdOf(pem);
  if (!id || std::strlen(nick) >= kNickField) return Done(-1);
  Text byId(ZRQV30_Read_Key(reinterpret_cast<const char*>(id->data()), 1, bank, nullptr, nullptr));
  if (!byId) return Done(-1);
  if (choice == kKeyDatabase) {
    // The key its request left joins the certificate in one change of both
    // files, which also drops the keys earlier requests left under this nick
    // name: they go only with the new pair whole, never before it.
    std::string stored = pem;
    if (type == 5) stored = password ? EncryptCert(pem, password) : std::string();
    plat::SecureBytes issuer;
    if (stored.empty() || stored.size() >= kCertPemField || !IssuerField(pem, issuer)) return Done(-1);
    const Record cert = BuildCert(nick, issuer, stored);
    return Done(w->Pair(&cert, BuildKey(id->data(), nick, byId.get()), bank));
  }
  if (choice == kIcCard) return ToCard(*w, type, pem, password, bank, *id, byId.get());
  return kFailed;
}

int Install(int type, int choice, const char* pem, const char* nick, const char* password, int bank) {
  if (!pem || !nick) return -1;
  std::string cert(pem, strnlen(pem, kCertPemField));
  for (;;) {
    Outcome o = Attempt(type, choice, cert, nick, password, bank);
    if (o.done) return o.result;
    Notify(nimbra::texts::Load(kFallbackText), kInstallNoticeCaption);
    choice = kKeyDatabase;
  }
}

}  // namespace

}  // namespace certmng::keydb

CERTMNG_API int ZRQV30_Install_Certificate(int type, int choice, const char* pem, const char* nick,
                                           const char* password, int bank) {
  return plat::Guarded(-1, [&] { return certmng::keydb::Install(type, choice, pem, nick, password, bank); });
}
