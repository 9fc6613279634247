/*
 * Lists the certificates of a standard IC card, or of its court applet, into a SmartCardCertList,
 * optionally keeping just those a Filter accepts. A listing gets the pairs from the card or, for
 * the filtered forms with a reused PIN, from the server's session cache files. The raw bytes stay
 * in CardSet or Cached owners while PairView merely points at them, so an owner must live until
 * FillStandardEntry has run. Connecting and settling the PIN come before the count and the reads,
 * and nCount is set once the entries are filled.
 */
#include "iccard/standard_listing.h"

#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <vector>

#include "binding/binding.h"
#include "iccard/card_common.h"
#include "iccard/entry_fill.h"

namespace certmng::iccard {

// Any nonzero answer counts as acceptance. The listings trim the card's padding from the
// certificate before they ask.
bool Filter::Accepts(const unsigned char* der, int length) const {
  return qvCertMng_IsAcceptableCert(mode, names, text, der, length) != 0;
}

namespace {

constexpr const char kCacheCert[] = "_nimbracc_.dat";
constexpr const char kCacheKey[] = "_nimbrack_.dat";

// A buffer of the session cache, given back with KTO_MemFree.
struct CacheBuf {
  unsigned char* p = nullptr;
  unsigned int len = 0;
  CacheBuf() = default;
  // Two owners of one p would both free it, so copying is ruled out.
  CacheBuf(const CacheBuf&) = delete;
  CacheBuf& operator=(const CacheBuf&) = delete;
  ~CacheBuf() { Reset(); }
  // Wiping needs p and len as loaded, so both are cleared last. A later Reset, the destructor's
  // included, then finds null and does nothing.
  void Reset() {
    if (p) {
      plat::Wipe(p, len);
      KTO_MemFree(p);
    }
    p = nullptr;
    len = 0;
  }
  // A null p gives an empty span even when len was set.
  std::span<const uint8_t> view() const { return {p, p ? len : 0}; }
};

// One signing pair as read, with its key-management pair.
struct CardSet {
  CardBuf cert, key, random, kmCert, kmKey;
  // Tells a key-management read that answered from one that failed or was not made.
  bool kmRead = false;
  PairView View() const { return {cert.view(), key.view(), random.view(), kmCert.view(), kmKey.view(), kmRead}; }
};

// The certificate and key of the session cache, with the random value out of the key.
struct Cached {
  CacheBuf cert, key;
  plat::SecureBytes random;
  // The cache holds no key-management pair, hence the two empty spans and false.
  PairView View() const { return {cert.view(), key.view(), {random.data(), random.size()}, {}, {}, false}; }
};

// Both cache files of the server's session, or false (the card is read then).
bool LoadCache(const char* server, const char* password, Cached* c) {
  if (qvCertMng_loadCacheData(server, kCacheCert, &c->cert.p, &c->cert.len) != 0 || !c->cert.p) return false;
  if (qvCertMng_loadCacheData(server, kCacheKey, &c->key.p, &c->key.len) != 0 || !c->key.p) return false;
  // A cached item that does not fit the list's field is not taken: the card has it too.
  if (c->cert.len > sizeof SmartCardCertList{}.certDER[0] || c->key.len > sizeof SmartCardCertList{}.keyDER[0])
    return false;
  // Without a password the key cannot be decoded here, and the entry goes on with an empty random
  // value.
  if (password && *password) {
    KTO_BIN key{c->key.len, c->key.p};
    KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
    KTO_ENC_PRIVKEY_INFO info{};
    // A key that does not decode or has no random value still leaves the cache usable; random just
    // stays empty.
    if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &key, &pw) == 0 && info.vidRandom && info.vidRandom->data &&
        info.vidRandom->length > 0)
      c->random.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
    // The random value has been copied out by now, so the decoded structure can be released,
    // whether or not decoding succeeded.
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    if (c->random.size() > sizeof SmartCardCertList{}.extraDER[0]) return false;
  }
  return true;
}

// The PIN of a standard-card listing, set in the IC card library. 0, or the
// failure reported (the card released).
int FindPin(SmartCardCertList* list, const Reuse& r, plat::SecureString* pin, bool* reused, int* errCode,
            char* errMsg) {
  pin->assign(kPinSize, '\0');
  if (r.reusePin == 1 && r.pin) {
    // An empty caller buffer means the user is asked and the answer is written back for the next
    // call. The buffer must take up to kPinSize bytes: at most kPinSize - 1 characters and the
    // terminator. reused stays false.
    if (!*r.pin) {
      int rc = r.prompt && *r.prompt ? ZRSC_GetPassword3(CurrentLanguage(), pin->data(), r.prompt, r.banner)
                                     : ZRSC_GetPassword2(CurrentLanguage(), pin->data());
      if (rc != 0) {
        Release();
        return Fail(CERTMNG_ERR_PIN_CANCELLED, nullptr, errCode, errMsg);
      }
      // The buffer was presized for the library to write into; this cuts it to the characters
      // entered.
      pin->resize(strnlen(pin->data(), kPinSize - 1));
      plat::FillField(std::span(r.pin, pin->size() + 1), pin->c_str());
      ZRSC_SetPassword(pin->c_str());
      return 0;
    }
    pin->assign(r.pin, strnlen(r.pin, kPinSize - 1));
    *reused = true;
    int tries = -1;
    if (ZRSC_VerifyPinWithRC(pin->c_str(), &tries) != 0) {
      Release();
      return FailWrongPin(tries, errCode, errMsg);
    }
    Refresh(pin->c_str());
    return 0;
  }
  if (list->szCardPIN[0]) {
    // strnlen keeps the read inside the field should it hold no terminator.
    pin->assign(list->szCardPIN, strnlen(list->szCardPIN, sizeof list->szCardPIN));
    ZRSC_SetPassword(pin->c_str());
    return 0;
  }
  if (ZRSC_GetPassword2(CurrentLanguage(), pin->data()) != 0) {
    Release();
    return Fail(CERTMNG_ERR_PIN_CANCELLED, nullptr, errCode, errMsg);
  }
  pin->resize(strnlen(pin->data(), kPinSize - 1));
  return 0;
}

// The successful end of a standard listing: the PIN used handed back.
int Finish(SmartCardCertList* list, Progress& progress, const plat::SecureString& pin, int total) {
  progress.Close();
  Release();
  plat::FillField(list->szCardPIN, pin.c_str());
  list->nCount = total;
  return 0;
}

}  // namespace

int ListStandardCard(SmartCardCertList* list, const Filter* filter, const Reuse& reuse, int* errCode, char* errMsg) {
  if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
  list->bCardConnected = 1;
  plat::SecureString pin;
  bool reused = false;
  if (FindPin(list, reuse, &pin, &reused, errCode, errMsg) != 0) return -1;

  Progress progress;
  int certflag = 0, total = 0, npki = 0, gpki = 0;
  ZRSC_Determine_ICCard_Applet(&certflag);
  if (int rc = ZRSC_GetCertListNumberWRAP(&certflag, &total, &npki, &gpki); rc != 0) {
    Release();
    // On a wrong PIN the count call leaves the tries left in total, not a number of certificates.
    return rc == kWrongPinResult ? FailWrongPin(total, errCode, errMsg)
                                 : Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  }
  // An empty card is reported through Fail, yet the call returns 0 with nCount 0.
  if (total == 0) {
    Fail(CERTMNG_ERR_ICCARD_NO_CERT, nullptr, errCode, errMsg);
    Release();
    list->nCount = 0;
    return 0;
  }
  auto closeDown = [&](int code) {
    progress.Close();
    Release();
    return Fail(code, nullptr, errCode, errMsg);
  };

  // The certificates to offer to the filter and to fill, in entry order.
  std::vector<PairView> views;
  Cached cached;
  // Declared outside the branches because views points into these buffers; declared inside, they
  // would be freed before the entries are filled.
  CardSet sets[2];
  // The cache serves only a filtered listing whose PIN came from the caller and was verified in
  // FindPin. A PIN just typed in leads to the card.
  if (filter && reuse.reusePin == 1 && reused && reuse.server && *reuse.server &&
      LoadCache(reuse.server, reuse.password, &cached)) {
    views.push_back(cached.View());
  } else {
    // LoadCache can fail after the certificate was loaded, so what it left is wiped and freed
    // first.
    cached.cert.Reset();
    cached.key.Reset();
    progress.Show(10182);
    // A certflag of 3 means both kinds: kinds is {1, 2} and n is 2. With certflag 2 the array is
    // {2, 2} but n is 1, so kind 2 is read once.
    const int kinds[2] = {certflag == 3 ? 1 : certflag, 2};
    const int n = certflag == 3 ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      Refresh(pin.c_str());
      CardSet& s = sets[i];
      if (ZRSC_GetCertKeyByIndexWRAP(0, kinds[i], &s.cert.p, &s.cert.len, &s.key.p, &s.key.len, &s.random.p,
                                     &s.random.len) != 0)
        return closeDown(CERTMNG_ERR_ICCARD_READ);
    }
    for (int i = 0; i < n; ++i) {
      if (filter && i == 1 && gpki == 0) continue;
      Refresh(pin.c_str());
      CardSet& s = sets[i];
      // Unlike a failed signing read, a failure here does not end the listing; it is only recorded
      // in kmRead.
      s.kmRead = ZRSC_GetCertKeyByIndexKmWRAP(0, kinds[i], &s.kmCert.p, &s.kmCert.len, &s.kmKey.p, &s.kmKey.len) == 0;
    }
    for (int i = 0; i < n; ++i) views.push_back(sets[i].View());
  }

  if (filter) {
    std::vector<PairView> accepted;
    // v is a copy, so trimming narrows the view and leaves the card's buffer as read.
    for (auto v : views) {
      v.cert = TrimPadding(v.cert);
      if (filter->Accepts(v.cert.data(), static_cast<int>(v.cert.size()))) accepted.push_back(v);
    }
    if (accepted.empty()) return closeDown(CERTMNG_ERR_ICCARD_NOT_ACCEPTABLE);
    views = std::move(accepted);
  }
  // Entries are numbered after filtering: if the first of two pairs is refused, the second becomes
  // entry 0.
  for (size_t e = 0; e < views.size(); ++e)
    if (int code = FillStandardEntry(list, static_cast<int>(e), views[e]); code != 0) return closeDown(code);
  return Finish(list, progress, pin, static_cast<int>(views.size()));
}

int ListCourt(SmartCardCertList* list, int* errCode, char* errMsg) {
  list->nCount = 0;
  if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
  list->bCardConnected = 1;
  int total = 0;
  if (int rc = ZRSC_GetCertListNumber4Court(&total); rc != 0) {
    Release();
    return rc == kWrongPinResult ? FailWrongPin(total, errCode, errMsg)
                                 : Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  }
  // Exactly one set is expected; any other count is reported but returns 0 with nCount still 0.
  if (total != 1) {
    Fail(CERTMNG_ERR_ICCARD_NO_CERT, nullptr, errCode, errMsg);
    Release();
    return 0;
  }
  Refresh("");
  CardSet s;
  if (ZRSC_GetCertKey4CourtByIndex(0, &s.cert.p, &s.cert.len, &s.key.p, &s.key.len, &s.random.p, &s.random.len) != 0) {
    Release();
    return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
  }
  Refresh("");
  // The code is kept so that the card is released before a failure is reported.
  int code = FillStandardEntry(list, 0, s.View());
  Release();
  if (code != 0) return Fail(code, nullptr, errCode, errMsg);
  list->szCardPIN[0] = 0;
  list->nCount = 1;
  return 0;
}

int ListAcceptableCourt(SmartCardCertList* list, const Filter& filter, const Reuse& r, int* errCode, char* errMsg) {
  list->nCount = 0;
  plat::SecureString pin;
  Cached cached;
  bool fromCache = false;
  if (r.reusePin == 1) {
    if (r.pin && *r.pin) {
      Release();
      pin.assign(r.pin, strnlen(r.pin, kPinSize - 1));
    }
    if (r.server && *r.server) fromCache = LoadCache(r.server, r.password, &cached);
  }
  Progress progress;
  CardSet s;
  auto closeDown = [&](int code) {
    progress.Close();
    Release();
    return Fail(code, nullptr, errCode, errMsg);
  };
  // With both cache files loaded the card is neither connected nor read, and bCardConnected is
  // left as it was.
  if (!fromCache) {
    if (qvCertMng_CheckPCSC() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
    if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
    list->bCardConnected = 1;
    int total = 0;
    if (int rc = ZRSC_GetCertListNumber4Court(&total); rc != 0) {
      if (rc == kWrongPinResult) {
        Release();
        return FailWrongPin(total, errCode, errMsg);
      }
      return closeDown(CERTMNG_ERR_ICCARD_COUNT);
    }
    // Unlike in ListCourt, an empty applet ends the call as a failure here.
    if (total < 1) return closeDown(CERTMNG_ERR_ICCARD_NO_CERT);
    progress.Show(10184);
    Refresh(pin.c_str());
    if (ZRSC_GetCertKey4CourtByIndex(0, &s.cert.p, &s.cert.len, &s.key.p, &s.key.len, &s.random.p, &s.random.len) != 0)
      return closeDown(CERTMNG_ERR_ICCARD_READ);
    // The pair is in memory now; filtering and filling work on s alone.
    Release();
  }
  PairView v = fromCache ? cached.View() : s.View();
  v.kmRead = false;
  v.cert = TrimPadding(v.cert);
  if (!filter.Accepts(v.cert.data(), static_cast<int>(v.cert.size())))
    return closeDown(CERTMNG_ERR_ICCARD_NOT_ACCEPTABLE);
  if (int code = FillStandardEntry(list, 0, v); code != 0) return closeDown(code);
  progress.Close();
  Release();
  // Hands back the caller's PIN, or an empty one when none was given.
  plat::FillField(list->szCardPIN, pin.c_str());
  list->nCount = 1;
  return 0;
}

}  // namespace certmng::iccard
