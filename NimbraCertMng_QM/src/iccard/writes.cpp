// IC card writes and deletes: a vendor driver that reaches a card first (not
// for the court applet), else the standard IC card. A certificate replaced on
// the card is read first and written back when the new one cannot be written;
// a pair that cannot be read is not deleted, and a put-back that fails is
// reported as such, since the card then no longer holds the user's key.
#include <NimbraCertMng_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "binding/binding.h"
#include "iccard/card_common.h"
#include "iccard/driver_shim.h"
#include "iccard/entry_fill.h"

namespace certmng::iccard {
namespace {

struct Input {
  const unsigned char *cert, *key, *kmCert, *kmKey, *random;
  int certLen, keyLen, kmCertLen, kmKeyLen, randomLen;
  bool Signing() const { return cert && certLen && key && keyLen; }
  bool SigningPositive() const { return Signing() && certLen > 0 && keyLen > 0; }
  bool Km() const { return kmCert && kmCertLen && kmKey && kmKeyLen; }
};

// The PIN of a standard-card write or delete, set in the IC card library.
// 0, or 106 reported with the card released.
int SetPin(const char* given, plat::SecureString* pin, int* errCode, char* errMsg) {
  if (given && *given) {
    pin->assign(given, strnlen(given, kPinSize - 1));
    ZRSC_SetPassword(pin->c_str());
    return 0;
  }
  pin->assign(kPinSize, '\0');
  if (ZRSC_GetPassword2(CurrentLanguage(), pin->data()) != 0) {
    Release();
    return Fail(CERTMNG_ERR_PIN_CANCELLED, nullptr, errCode, errMsg);
  }
  pin->resize(strnlen(pin->data(), kPinSize - 1));
  return 0;
}

// The successful end: the PIN used goes back to the caller's buffer.
int Done(char* callerPin, plat::SecureString& pin, Progress& progress) {
  Release();
  if (callerPin) plat::FillField(std::span(callerPin, pin.size() + 1), pin.c_str());
  plat::Wipe(pin.data(), pin.size());
  progress.Close();
  return 0;
}

// What an applet of the standard card held before it is overwritten.
struct OldPairs {
  CardBuf cert, key, random, kmCert, kmKey;
  bool signing = false, km = false;
  bool kmRead = false;  // the key-management read answered (a pair or none)
};

void ReadOld(int kind, const char* pin, OldPairs* o) {
  Refresh(pin);
  o->signing = ZRSC_GetCertKeyByIndexWRAP(0, kind, &o->cert.p, &o->cert.len, &o->key.p, &o->key.len, &o->random.p,
                                          &o->random.len) == 0 &&
               o->cert.Present() && o->key.Present();
  Refresh(pin);
  o->kmRead = ZRSC_GetCertKeyByIndexKmWRAP(0, kind, &o->kmCert.p, &o->kmCert.len, &o->kmKey.p, &o->kmKey.len) == 0;
  o->km = o->kmRead && o->kmCert.Present() && o->kmKey.Present() && o->kmCert.p[0] != 0;
}

// Puts back what a failed write removed: the old signing pair when it was
// deleted for the new one, and the old key-management pair. False when a
// put-back failed.
bool Restore(int kind, const char* pin, const OldPairs& o, bool signingDeleted) {
  bool ok = true;
  if (signingDeleted && o.signing) {
    Refresh(pin);
    auto cert = TrimPadding(o.cert.view());
    ok = ZRSC_PutCertKeyWRAP(kind, 0, cert.data(), static_cast<int>(cert.size()), o.key.p, o.key.len,
                             o.random.Present() ? o.random.p : nullptr, o.random.Present() ? o.random.len : 0) == 0;
  }
  if (o.km) {
    Refresh(pin);
    ok = ZRSC_PutCertKeyKmWRAP(kind, 0, o.kmCert.p, o.kmCert.len, o.kmKey.p, o.kmKey.len) == 0 && ok;
  }
  return ok;
}

// The index of the driver's set stored under dn among count sets, or -1.
int IndexOfDn(HMODULE h, int count, const char* dn) {
  for (int i = 0; i < count; ++i) {
    char* name = nullptr;
    if (ZR_GetCertDN(h, i, &name) != 0) continue;
    DriverBuf owned(h);
    owned.p = reinterpret_cast<unsigned char*>(name);
    if (name && std::strcmp(name, dn) == 0) return i;
  }
  return -1;
}

// A vendor set read whole: what one put writes back as it was.
struct WholeSet {
  DriverBuf cert, key, random, kmCert, kmKey;
  explicit WholeSet(HMODULE h) : cert(h), key(h), random(h), kmCert(h), kmKey(h) {}
  void Reset() {
    for (DriverBuf* b : {&cert, &key, &random, &kmCert, &kmKey}) b->Reset();
  }
  // whole: the key-management read is required. Otherwise a driver without
  // it (-16) is read as far as it goes: a set it cannot hold a random value
  // or key-management pair in loses none by being put back without them.
  bool Read(HMODULE h, int index, bool whole) {
    Reset();
    if (index < 0) return false;
    int r = ZR_GetCertKeyByIndex2(h, index, &cert.p, &cert.len, &key.p, &key.len, &random.p, &random.len, &kmCert.p,
                                  &kmCert.len, &kmKey.p, &kmKey.len);
    if (r == -16 && !whole) {
      Reset();
      DriverBuf further(h);
      r = ZR_KISAGetCertKeyByIndex(h, index, &cert.p, &cert.len, &key.p, &key.len, &random.p, &random.len, &further.p,
                                   &further.len);
      if (r == -16) {
        Reset();
        r = ZR_GetCertKeyByIndex(h, index, &cert.p, &cert.len, &key.p, &key.len);
      }
    }
    return r == 0 && cert.Present() && key.Present();
  }
  bool Same(const WholeSet& o) const {
    auto eq = [](const DriverBuf& a, const DriverBuf& b) { return std::ranges::equal(a.view(), b.view()); };
    return eq(cert, o.cert) && eq(key, o.key) && eq(random, o.random) && eq(kmCert, o.kmCert) && eq(kmKey, o.kmKey);
  }
  // The signing pair goes back alone first (with the driver's plain put when
  // it has no random value): a key-management write that fails again then
  // takes nothing with it. False when any part failed.
  bool PutBack(HMODULE h, const char* dn) const {
    int r = -11;
    if (random.Present())
      r = ZR_PutCertKey2(h, dn, cert.p, cert.len, key.p, key.len, random.p, random.len, nullptr, 0, nullptr, 0);
    if (r == -11) r = ZR_PutCertKey(h, dn, cert.p, cert.len, key.p, key.len);
    if (r != 0) return false;
    return !kmCert.Present() || !kmKey.Present() ||
           ZR_KISAPutCertKeyKm(h, dn, kmCert.p, kmCert.len, kmKey.p, kmKey.len, nullptr, 0, nullptr, 0) == 0;
  }
};

// After a failed write over kept: the card holds kept under dn again. A set
// the write changed or took (the shim's undo deletes the whole set) is
// replaced by kept; false when that could not be done or not be told.
bool PutBackUnlessKept(HMODULE h, const char* dn, const WholeSet& kept, bool whole) {
  int count = 0;
  if (ZR_GetCertListNumber(h, &count) != 0) return false;
  const int index = IndexOfDn(h, count, dn);
  WholeSet now(h);
  if (index >= 0 && now.Read(h, index, whole) && now.Same(kept)) return true;
  if (index >= 0 && ZR_DeleteCertKeyByDN(h, dn) != 0) return false;
  return kept.PutBack(h, dn);
}

int PutVendor(const Driver& driver, const char* dn, const Input& in, int overwrite, int* errCode, char* errMsg) {
  HMODULE h = driver.get();
  int count = 0;
  if (ZR_GetCertListNumber(h, &count) != 0) return Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  Progress progress;
  progress.Show(10185);
  DriverBuf oldCert(h), oldKey(h);
  const bool had = ZR_GetCertKeyByDN(h, dn, &oldCert.p, &oldCert.len, &oldKey.p, &oldKey.len) == 0 &&
                   oldCert.Present() && oldKey.Present();
  // The write replaces a set of this name: one that could not be read could
  // not be put back, so it is left as it is.
  if (!had && IndexOfDn(h, count, dn) >= 0) return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
  // The set is read whole (signing pair, random value, key-management pair)
  // before anything is written, so that a failed write puts all of it back.
  // The driver's put writes a signing pair under the name whatever it is
  // given, so a key-management pair alone would leave the set's signing pair
  // without its key: the set's own signing pair (with its random value) goes
  // into the same put instead, and such a set must be read with its
  // key-management pair.
  const bool kmAlone = !in.Signing() && in.Km();
  WholeSet kept(h);
  if (had && !kept.Read(h, IndexOfDn(h, count, dn), kmAlone))
    return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
  if (had && overwrite == 0) {
    if (!Ask(10178)) return Fail(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, errCode, errMsg);
    // A key-management pair alone replaces no signing pair: the set under the
    // name stays, and the pair is written into it as with overwrite 1.
    if (in.Signing() && ZR_DeleteCertKeyByDN(h, dn) != 0)
      return Fail(CERTMNG_ERR_ICCARD_DELETE, nullptr, errCode, errMsg);
  }
  int r;
  if (kmAlone && had) {
    r = ZR_PutCertKey2(h, dn, kept.cert.p, kept.cert.len, kept.key.p, kept.key.len,
                       kept.random.Present() ? kept.random.p : nullptr, kept.random.Present() ? kept.random.len : 0,
                       in.kmCert, in.kmCertLen, in.kmKey, in.kmKeyLen);
  } else {
    r = ZR_PutCertKey2(h, dn, in.cert, in.certLen, in.key, in.keyLen, in.random, in.randomLen, in.kmCert, in.kmCertLen,
                       in.kmKey, in.kmKeyLen);
  }
  // A driver without the key-management write takes the signing pair alone;
  // for a key-management pair alone that would store nothing of it (the
  // shim looked everything up first, so nothing was written).
  if (r == -11 && kmAlone) return Fail(CERTMNG_ERR_ICCARD_KM_WRITE, nullptr, errCode, errMsg);
  if (r == -11) r = ZR_PutCertKey(h, dn, in.cert, in.certLen, in.key, in.keyLen);
  if (r != 0) {
    if (had && !PutBackUnlessKept(h, dn, kept, kmAlone))
      return Fail(CERTMNG_ERR_ICCARD_PUT_BACK, nullptr, errCode, errMsg);
    return Fail(r == kCardFull ? CERTMNG_ERR_ICCARD_FULL : CERTMNG_ERR_ICCARD_WRITE, nullptr, errCode, errMsg);
  }
  return 0;
}

int PutStandard(char* callerPin, const Input& in, int overwrite, int* errCode, char* errMsg) {
  if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
  if (IsPem(in.cert, in.certLen) || IsPem(in.kmCert, in.kmCertLen)) {
    Release();
    return Fail(CERTMNG_ERR_ICCARD_PEM, nullptr, errCode, errMsg);
  }
  plat::SecureString pin;
  if (SetPin(callerPin, &pin, errCode, errMsg) != 0) return -1;
  auto issuer = in.cert && in.certLen > 0 ? IssuerOf({in.cert, size_t(in.certLen)}) : std::nullopt;
  if (!issuer) {
    Release();
    return Fail(CERTMNG_ERR_CERT_DECODE, nullptr, errCode, errMsg);
  }
  int kind = ZRSC_CheckCertIssuer(issuer->c_str());
  if (kind == 0) {
    int chosen = 0;
    qvCertMng_Select_CertType(CurrentLanguage(), GetForegroundWindow(), &chosen);
    kind = chosen;
  }
  int total = 0, npki = 0, gpki = 0;
  if (int rc = ZRSC_GetCertListNumberWRAP(&kind, &total, &npki, &gpki); rc != 0) {
    Release();
    return rc == kWrongPinResult ? FailWrongPin(total, errCode, errMsg)
                                 : Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  }
  OldPairs old;
  bool signingDeleted = false;
  if (total == 1) {
    // A key-management pair alone replaces only the card's key-management
    // pair: it is asked about when the card holds one, never for the signing
    // pair that stays.
    const bool kmAlone = !in.Signing() && in.Km();
    if (overwrite == 0 && !kmAlone && !Ask(10186)) {
      Release();
      return Fail(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, errCode, errMsg);
    }
    ReadOld(kind, pin.c_str(), &old);
    // What could not be read could not be put back: it is not deleted.
    if (in.Signing() && !old.signing) {
      Release();
      return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
    }
    // An empty key-management set reads as a failed read; one that holds a
    // pair the read could not take would be written over with no question
    // and nothing to put back: such a write is refused, the card untouched.
    if (in.Km() && !old.kmRead) {
      int held = 0;
      Refresh(pin.c_str());
      if (ZRSC_HoldsCertKeyKmWRAP(kind, &held) != 0 || held) {
        Release();
        return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
      }
    }
    if (overwrite == 0 && kmAlone && old.km && !Ask(10186)) {
      Release();
      return Fail(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, errCode, errMsg);
    }
    Refresh(pin.c_str());
    if (in.Signing()) {
      if (ZRSC_DeleteCertKeyByIndexWRAP(kind, 0) != 0) {
        Release();
        return Fail(CERTMNG_ERR_ICCARD_DELETE, nullptr, errCode, errMsg);
      }
      signingDeleted = true;
    }
    if (old.kmRead) {
      Refresh(pin.c_str());
      ZRSC_DeleteCertKeyByIndexKmWRAP(kind, 0);
    }
  }
  Refresh(pin.c_str());
  Progress progress;
  progress.Show(10185);
  auto failed = [&](int code) {
    if (!Restore(kind, pin.c_str(), old, signingDeleted)) code = CERTMNG_ERR_ICCARD_PUT_BACK;
    progress.Close();
    Release();
    return Fail(code, nullptr, errCode, errMsg);
  };
  if (in.SigningPositive() &&
      ZRSC_PutCertKeyWRAP(kind, 0, in.cert, in.certLen, in.key, in.keyLen, in.random, in.randomLen) != 0)
    return failed(CERTMNG_ERR_ICCARD_WRITE);
  if (in.Km()) {
    Refresh(pin.c_str());
    if (ZRSC_PutCertKeyKmWRAP(kind, 0, in.kmCert, in.kmCertLen, in.kmKey, in.kmKeyLen) != 0)
      return failed(CERTMNG_ERR_ICCARD_KM_WRITE);
  }
  return Done(callerPin, pin, progress);
}

int PutCourt(char* callerPin, const Input& in, int overwrite, int* errCode, char* errMsg) {
  if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
  if (IsPem(in.cert, in.certLen)) {
    Release();
    return Fail(CERTMNG_ERR_ICCARD_PEM, nullptr, errCode, errMsg);
  }
  int total = 0;
  if (int rc = ZRSC_GetCertListNumber4Court(&total); rc != 0) {
    Release();
    return rc == kWrongPinResult ? FailWrongPin(total, errCode, errMsg)
                                 : Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  }
  CardBuf oldCert, oldKey, oldRandom;
  bool deleted = false;
  if (total == 1) {
    if (overwrite == 0 && !Ask(10187)) {
      Release();
      return Fail(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, errCode, errMsg);
    }
    Refresh("");
    const bool read = ZRSC_GetCertKey4CourtByIndex(0, &oldCert.p, &oldCert.len, &oldKey.p, &oldKey.len, &oldRandom.p,
                                                   &oldRandom.len) == 0;
    Refresh("");
    if (in.Signing()) {
      // What could not be read could not be put back: it is not deleted.
      if (!read || !oldCert.Present() || !oldKey.Present()) {
        Release();
        return Fail(CERTMNG_ERR_ICCARD_READ, nullptr, errCode, errMsg);
      }
      if (ZRSC_DeleteCertKey4CourtByIndex(0) != 0) {
        Release();
        return Fail(CERTMNG_ERR_ICCARD_DELETE, nullptr, errCode, errMsg);
      }
      deleted = true;
    }
  }
  Refresh("");
  Progress progress;
  progress.Show(10188);
  if (in.SigningPositive() &&
      ZRSC_PutCertKey4Court(0, in.cert, in.certLen, in.key, in.keyLen, in.random, in.randomLen) != 0) {
    int code = CERTMNG_ERR_ICCARD_WRITE;
    if (deleted) {
      Refresh("");
      auto cert = TrimPadding(oldCert.view());
      if (ZRSC_PutCertKey4Court(0, cert.data(), static_cast<int>(cert.size()), oldKey.p, oldKey.len,
                                oldRandom.Present() ? oldRandom.p : nullptr,
                                oldRandom.Present() ? oldRandom.len : 0) != 0)
        code = CERTMNG_ERR_ICCARD_PUT_BACK;
    }
    progress.Close();
    Release();
    return Fail(code, nullptr, errCode, errMsg);
  }
  Release();
  if (callerPin) callerPin[0] = 0;
  progress.Close();
  return 0;
}

int StoreOnCard(bool court, char* pin, const char* dn, const Input& in, int overwrite, int* errCode, char* errMsg) {
  if (!dn || (!in.Signing() && !in.Km())) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  if (court) return PutCourt(pin, in, overwrite, errCode, errMsg);
  char message[1024] = "";  // the loader's message is not the caller's here
  Driver driver(message);
  if (driver) return PutVendor(driver, dn, in, overwrite, errCode, errMsg);
  return PutStandard(pin, in, overwrite, errCode, errMsg);  // its writes take no DN
}

int DeleteVendor(const Driver& driver, const char* subject, int* errCode, char* errMsg) {
  HMODULE h = driver.get();
  int count = 0;
  if (ZR_GetCertListNumber(h, &count) != 0) return Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  Progress progress;
  progress.Show(10189);
  if (!subject) {
    // Without a subject every certificate goes, the highest index first so
    // that the indexes still to come stay valid.
    for (int i = count - 1; i >= 0; --i)
      if (ZR_DeleteCertKeyByIndex(h, i) != 0) return Fail(CERTMNG_ERR_ICCARD_DELETE, nullptr, errCode, errMsg);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    char* dn = nullptr;
    if (ZR_GetCertDN(h, i, &dn) != 0) return Fail(CERTMNG_ERR_ICCARD_NO_CERT_NAME, nullptr, errCode, errMsg);
    DriverBuf owned(h);
    owned.p = reinterpret_cast<unsigned char*>(dn);
    if (dn && std::strcmp(dn, subject) == 0) {
      owned.Reset();
      if (ZR_DeleteCertKeyByIndex(h, i) != 0) return Fail(CERTMNG_ERR_ICCARD_DELETE, nullptr, errCode, errMsg);
      return 0;
    }
  }
  return Fail(CERTMNG_ERR_DELETE_FAILED, subject, errCode, errMsg);
}

// The signing pair of one kind read for comparison, with its key-management certificate.
struct Found {
  CardBuf cert, key, random, kmCert, kmKey;
  void Reset() {
    for (CardBuf* b : {&cert, &key, &random, &kmCert, &kmKey}) b->Reset();
  }
};

bool ReadKind(int kind, const char* pin, Found* f) {
  if (ZRSC_GetCertKeyByIndexWRAP(0, kind, &f->cert.p, &f->cert.len, &f->key.p, &f->key.len, &f->random.p,
                                 &f->random.len) != 0)
    return false;
  Refresh(pin);
  ZRSC_GetCertKeyByIndexKmWRAP(0, kind, &f->kmCert.p, &f->kmCert.len, &f->kmKey.p, &f->kmKey.len);
  return true;
}

// The count of one kind, whose VERIFY reports the tries left: 0 with *held
// 1 when the kind holds a set, -1003 with *tries when the card refused the
// PIN, else the count's failure.
int CountKind(int kind, bool* held, int* tries) {
  int flag = kind, total = 0, npki = 0, gpki = 0;
  const int rc = ZRSC_GetCertListNumberWRAP(&flag, &total, &npki, &gpki);
  *held = rc == 0 && total > 0;
  *tries = rc == kWrongPinResult ? total : 0;
  return rc;
}

int DeleteStandard(char* callerPin, const char* subject, const char* issuer, int* errCode, char* errMsg) {
  if (ZRSC_ConnectCard() != 0) return Fail(CERTMNG_ERR_ICCARD_CONNECT, nullptr, errCode, errMsg);
  plat::SecureString pin;
  if (SetPin(callerPin, &pin, errCode, errMsg) != 0) return -1;
  int kind = ZRSC_CheckCertIssuer(issuer ? issuer : "");
  Progress progress;
  progress.Show(10189);
  auto closeDown = [&](int code, const char* detail = nullptr) {
    progress.Close();
    Release();
    return Fail(code, detail, errCode, errMsg);
  };
  // The card counts every VERIFY it refuses: after a refusal no further one
  // goes out with that PIN, and the delete ends with the tries left. Each
  // kind is first counted, whose VERIFY reports them.
  auto wrongPin = [&](int tries) {
    progress.Close();
    Release();
    return FailWrongPin(tries, errCode, errMsg);
  };
  bool held = false;
  int tries = 0;
  Found f;
  if (subject) {
    if (kind == 0) kind = 1;
    int rc = CountKind(kind, &held, &tries);
    if (rc == kWrongPinResult) return wrongPin(tries);
    bool match = false;
    if (rc == 0 && held) {
      Refresh(pin.c_str());
      if (ReadKind(kind, pin.c_str(), &f)) {
        auto dn = SubjectOf(TrimPadding(f.cert.view()));
        match = dn && *dn == subject;
      }
    }
    if (!match) {
      f.Reset();
      kind = kind == 1 ? 2 : 1;
      Refresh(pin.c_str());
      rc = CountKind(kind, &held, &tries);
      if (rc == kWrongPinResult) return wrongPin(tries);
      // A kind whose applet the card lacks (its selection fails) or whose
      // set is empty holds no certificate: the subject is on none.
      if ((rc == 0 && !held) || rc == ZRSC_ERR_CARD_READ_ERROR) return closeDown(CERTMNG_ERR_DELETE_FAILED, subject);
      if (rc != 0) return closeDown(CERTMNG_ERR_ICCARD_READ);
      Refresh(pin.c_str());
      if (ZRSC_GetCertKeyByIndexWRAP(0, kind, &f.cert.p, &f.cert.len, &f.key.p, &f.key.len, &f.random.p,
                                     &f.random.len) != 0)
        return closeDown(CERTMNG_ERR_ICCARD_READ);
      Refresh(pin.c_str());
      ZRSC_GetCertKeyByIndexKmWRAP(0, kind, &f.kmCert.p, &f.kmCert.len, &f.kmKey.p, &f.kmKey.len);
      auto dn = SubjectOf(TrimPadding(f.cert.view()));
      if (!dn) return closeDown(CERTMNG_ERR_CERT_DECODE);
      if (*dn != subject) return closeDown(CERTMNG_ERR_DELETE_FAILED, subject);
    }
  } else if (kind == 1 || kind == 2) {
    if (CountKind(kind, &held, &tries) == kWrongPinResult) return wrongPin(tries);
  }
  Refresh(pin.c_str());
  if (ZRSC_DeleteCertKeyByIndexWRAP(kind, 0) != 0) return closeDown(CERTMNG_ERR_ICCARD_DELETE);
  if (f.kmCert.Present()) {
    Refresh(pin.c_str());
    if (ZRSC_DeleteCertKeyByIndexKmWRAP(kind, 0) != 0) return closeDown(CERTMNG_ERR_ICCARD_DELETE);
  }
  return Done(callerPin, pin, progress);
}

}  // namespace
}  // namespace certmng::iccard

using namespace certmng::iccard;

CERTMNG_API int ZRQV_PutCertKeyToICCard(char* pin, const char* dn, const unsigned char* cert, int certLen,
                                        const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                        int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                        const unsigned char* random, int randomLen, int overwrite, int* errCode,
                                        char* errMsg) {
  return plat::Guarded(-1, [&] {
    Input in{cert, key, kmCert, kmKey, random, certLen, keyLen, kmCertLen, kmKeyLen, randomLen};
    return StoreOnCard(false, pin, dn, in, overwrite, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_PutCertKeyToICCard4Court(char* pin, const char* dn, const unsigned char* cert, int certLen,
                                              const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                              int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                              const unsigned char* random, int randomLen, int overwrite, int* errCode,
                                              char* errMsg) {
  return plat::Guarded(-1, [&] {
    Input in{cert, key, kmCert, kmKey, random, certLen, keyLen, kmCertLen, kmKeyLen, randomLen};
    return StoreOnCard(true, pin, dn, in, overwrite, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromICCard(char* pin, const char* subject, const char* issuer, int* errCode,
                                             char* errMsg) {
  return plat::Guarded(-1, [&] {
    char message[1024] = "";
    Driver driver(message);
    if (driver) return DeleteVendor(driver, subject, errCode, errMsg);
    return DeleteStandard(pin, subject, issuer, errCode, errMsg);
  });
}
