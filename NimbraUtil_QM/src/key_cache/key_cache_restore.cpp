// Restoring a cached certificate and key of a web session: from the cache
// files, from a USB token, from the IC card and from a PKCS#11 token.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pkcs11.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/crypt.h>
#include <plat/user.h>
#include <program_files.h>
#include <QVSmartCard_QM.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "card_key.h"
#include "lang_texts.h"
#include "key_cache.h"
#include "sysinfo.h"

namespace util::kcache {
namespace {

// Rebuilds a session's certificate and key into a CertKeyDerData record, reading them from cache
// files, a USB token, an IC card or a PKCS#11 token. GetCacheInfoPID ties this together: it opens
// the sealed record through the cached certificate's DNs, checks the key digest where a key file
// exists, and picks the reader by the stored location. The readers share Decrypt and Put, except
// that PKCS#11 yields key ids in place of keys. Negative codes tell the failing step, and some of
// them still hand a partly filled record to the caller. The exports without PID in their names use
// pid flag 1.
constexpr int kCertCap = 4096, kKeyCap = 2048, kRandomCap = 40;

// Refuses data over cap instead of cutting it, since a cut certificate or key is useless. The
// whole field is wiped first, so a shorter value leaves no tail of a longer one. len changes only
// on success.
bool Put(unsigned char* field, int cap, int32_t* len, std::span<const uint8_t> bytes) {
  if (!field || bytes.size() > static_cast<size_t>(cap)) return false;
  plat::Wipe(field, static_cast<size_t>(cap));
  std::memcpy(field, bytes.data(), bytes.size());
  *len = static_cast<int32_t>(bytes.size());
  return true;
}

// Borrows the caller's text: the result must not be reset or outlive password. Null becomes an
// empty text with a valid pointer.
KTO_BIN PasswordBin(const char* password) {
  KTO_BIN b{};
  b.data = reinterpret_cast<unsigned char*>(const_cast<char*>(password ? password : ""));
  b.length = static_cast<uint32_t>(password ? std::strlen(password) : 0);
  return b;
}

// The key decrypted into info (reset by the caller); the toolkit's code and
// text go to the outputs on failure.
int Decrypt(std::span<const uint8_t> encrypted, const char* password, KTO_ENC_PRIVKEY_INFO* info, int* errCode,
            char* errText) {
  tarvok::OwnedBin enc(encrypted);
  KTO_BIN pw = PasswordBin(password);
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(info, enc.get(), &pw);
  if (rc == 0 && info->privateKey && info->privateKey->data) return 0;
  // A decode that reports success without yielding a key counts as a failure, so callers may use
  // privateKey after a 0.
  if (rc == 0) rc = KTO_PKCS8_ERR_KEY;
  if (errCode) *errCode = rc;
  if (errText) {
    const char* why = KTO_PKCS8_GetErrorReason(rc, 1);
    // A caller that passes errText must provide 1024 characters.
    plat::FillField(std::span<char>(errText, 1024), why ? why : "");
  }
  return -1;
}

// Resets the decoded key on every way out of the scope, early returns included; the bytes must be
// copied with Put before that.
struct Info {
  KTO_ENC_PRIVKEY_INFO i{};
  ~Info() { KTO_PKCS8_ResetEncPrivKeyInfo(&i); }
};

// A missing value reads as empty, which callers take for "no random value".
std::span<const uint8_t> Bytes(const KTO_BIN* b) {
  return b && b->data ? std::span<const uint8_t>(b->data, b->length) : std::span<const uint8_t>();
}

// Stores the decrypted key, and its random value under checkRandom: 0, -4 or -5.
int StoreKey(CertKeyDerData* rec, std::span<const uint8_t> encrypted, const char* password, int checkRandom,
             int* errCode, char* errText) {
  Info info;
  if (Decrypt(encrypted, password, &info.i, errCode, errText) != 0) return -4;
  // The key is stored before the random value is looked at, so a record returned with -5 holds a
  // usable key.
  if (!Put(rec->pKey, kKeyCap, &rec->nKeyLen, Bytes(info.i.privateKey))) return -4;
  if (checkRandom == 1) {
    auto random = Bytes(info.i.vidRandom);
    if (random.empty()) return -5;
    if (!Put(rec->pRandom, kRandomCap, &rec->nRandomLen, random)) return -5;
  }
  return 0;
}

std::span<const uint8_t> View(const tarvok::OwnedBin& b) { return b.view(); }

// Returns 0, -1 when the files or the certificate cannot be had, -4 when a key cannot, and -5 when
// only the random value is lacking. The certificate is stored before any decryption, so it is in
// the record for -4 and -5.
int FromFiles(const char* xaddr, CertKeyDerData* rec, const char* password, int checkRandom, int pidFlag,
              int* errCode, char* errText) {
  tarvok::OwnedBin cert, key, kmCert, kmKey;
  if (loadCacheDataPID(xaddr, kCertFile, cert.get(), pidFlag) != 0 ||
      loadCacheDataPID(xaddr, kKeyFile, key.get(), pidFlag) != 0) {
    ZRQV_SetErrCodeMsg(ZRQV_ERR_FILE_OPEN, "", errCode, errText);
    return -1;
  }
  // The key-management pair is optional and counts only when both files are there and neither is
  // empty or begins with a zero byte. The emptiness tests must stay ahead of the [0] reads.
  bool km = loadCacheDataPID(xaddr, kKmCertFile, kmCert.get(), pidFlag) == 0 &&
            loadCacheDataPID(xaddr, kKmKeyFile, kmKey.get(), pidFlag) == 0 && !kmCert.empty() && !kmKey.empty() &&
            kmCert.view()[0] != 0 && kmKey.view()[0] != 0;
  if (!Put(rec->pCert, kCertCap, &rec->nCertLen, View(cert))) return -1;
  Info info;
  if (Decrypt(key.view(), password, &info.i, errCode, errText) != 0) return -4;
  if (!Put(rec->pKey, kKeyCap, &rec->nKeyLen, Bytes(info.i.privateKey))) return -4;
  if (km) {
    Info kmInfo;
    // Once the pair counts as present, it must open with the same password: a failure here fails
    // the whole restore rather than dropping the pair.
    if (Decrypt(kmKey.view(), password, &kmInfo.i, errCode, errText) != 0) return -4;
    if (!Put(rec->pKmCert, kCertCap, &rec->nKmCertLen, View(kmCert)) ||
        !Put(rec->pKmKey, kKeyCap, &rec->nKmKeyLen, Bytes(kmInfo.i.privateKey)))
      return -4;
  }
  // The random value is taken from the signing key, not the key-management key, and comes last so
  // that -5 means everything else is in place.
  if (checkRandom == 1) {
    auto random = Bytes(info.i.vidRandom);
    if (random.empty() || !Put(rec->pRandom, kRandomCap, &rec->nRandomLen, random)) return -5;
  }
  return 0;
}

bool SameNoCase(std::string_view a, std::string_view b) { return plat::CompareNoCase(a, b) == 0; }

// Picks the token entry by the DNs, or, when either DN is empty or null, takes entry 0 after
// checking the token's serial. Returns -2 for a failed listing, -6 for a wrong serial, -3 for no
// matching entry, and StoreKey's codes after that.
int FromToken(CertKeyDerData** out, char* subjectDN, char* issuerDN, const char* password, const char* caList,
              int location, char* pin, const char* serial, int checkRandom, int* errCode, char* errText) {
  plat::SecretRecord<USBTokenCertList> list;
  if (!list) return -1;
  if (ZRQV_GetAcceptableCertKeysFromUSBToken(1, nullptr, caList, list.get(), 0, pin, location, errCode, errText) !=
      0)
    return -2;
  int entry = -1;
  if (!subjectDN || !issuerDN || !subjectDN[0] || !issuerDN[0]) {
    // Without DNs the serial is the only proof that this is the session's token, so a null serial
    // is refused as well.
    std::array<char, 128> read{};
    if (ZRQV_ReadSerialFromUSBToken(read.data(), static_cast<int>(read.size()), location, errCode, errText) != 0 ||
        !serial || !SameNoCase(plat::FieldText(read.data(), read.size()), serial))
      return -6;
    if (list->nCount <= 0) return -3;
    // Reports the DNs found to the caller, whose buffers must hold 1024 characters each.
    if (subjectDN) plat::FillField(std::span<char>(subjectDN, 1024), plat::FieldText(list->szSubjectDN[0]));
    if (issuerDN) plat::FillField(std::span<char>(issuerDN, 1024), plat::FieldText(list->szIssuerDN[0]));
    entry = 0;
  } else {
    // At most four entries are looked at, whatever nCount says; the first match wins.
    for (int i = 0; i < list->nCount && i < 4; ++i)
      if (SameNoCase(plat::FieldText(list->szSubjectDN[i]), subjectDN) &&
          SameNoCase(plat::FieldText(list->szIssuerDN[i]), issuerDN)) {
        entry = i;
        break;
      }
    if (entry < 0) return -3;
  }
  OwnedCertKeyDerData rec;
  if (ZRQV_InitCertKeyDerData(CertKeyDerDataOut(rec)) != 0) return -1;
  // The listing's lengths are brought into range before they become unsigned: -1 gives 0 and 5000
  // gives 4096. Without this a negative length would turn into a huge span.
  auto certLen = static_cast<size_t>(std::clamp(list->nCertLen[entry], 0, kCertCap));
  auto keyLen = static_cast<size_t>(std::clamp(list->nKeyLen[entry], 0, kKeyCap));
  Put(rec->pCert, kCertCap, &rec->nCertLen, std::span<const uint8_t>(list->certDER[entry], certLen));
  int rc = StoreKey(rec.get(), std::span<const uint8_t>(list->keyDER[entry], keyLen), password, checkRandom, errCode,
                    errText);
  // On -4 the record is freed here and *out stays untouched, unlike the cache-file path, which
  // hands it over for -4 too.
  if (rc == 0 || rc == -5) *out = rec.release();
  return rc;
}

// The banner of the session's IC-card prompts, or "" when it names none.
std::string CardBanner(const char* xaddr, int pidFlag) {
  if (!xaddr || !xaddr[0]) return "";
  std::array<char, 260> pf{};
  GetProgramFilesDir(pf.data());
  std::array<char, 260> name{};
  // MakeSessionInfoEx returns 0 for a refused address as well, so the empty name is the sign to
  // look for.
  MakeSessionInfoEx(xaddr, name.data(), pidFlag);
  if (!pf[0] || !name[0]) return "";
  return zrqv::ProductDir(plat::FieldText(pf.data(), pf.size())) + "Download\\" +
         name.data() + "\\tarvokweb_big.bmp";
}

// The prompt text the card reader shows: text displayParam + 3084 of the language tables.
std::string CardPrompt(int displayParam) {
  // With displayParam 0, as GetCacheInfoPID passes it, this is text 3084.
  return nimbra::texts::Load(displayParam + 3084, 1024);
}

// Entry 0 of a card listing into a new record: 0, -2 (the card listed none),
// or -3 (key).
int FromCardEntry(SmartCardCertList* list, const char* password, CertKeyDerData** out, int* errCode,
                  char* errText) {
  if (list->nCount < 1) return -2;  // nothing to read a key from
  OwnedCertKeyDerData rec;
  if (ZRQV_InitCertKeyDerData(CertKeyDerDataOut(rec)) != 0) return -1;
  auto certLen = static_cast<size_t>(std::clamp(list->nCertLen[0], 0, kCertCap));
  auto keyLen = static_cast<size_t>(std::clamp(list->nKeyLen[0], 0, kKeyCap));
  Put(rec->pCert, kCertCap, &rec->nCertLen, std::span<const uint8_t>(list->certDER[0], certLen));
  Info info;
  // The court applet's key file carries zero fill after the key, which CardKeyElement takes off
  // before decoding; a key without such fill passes through as it is.
  if (Decrypt(util::CardKeyElement(std::span<const uint8_t>(list->keyDER[0], keyLen)), password, &info.i, errCode,
              errText) != 0 ||
      !Put(rec->pKey, kKeyCap, &rec->nKeyLen, Bytes(info.i.privateKey))) {
    *out = rec.release();  // the caller owns the record from its allocation on
    return -3;
  }
  // The random value comes from the card listing here, where StoreKey takes it from the decrypted
  // key, and its length is always recorded as 20.
  std::memcpy(rec->pRandom, list->extraDER[0], kRandomCap);
  rec->nRandomLen = 20;
  *out = rec.release();
  return 0;
}

// Its allocation may fail, which is why StartCardRestore tests the pointer before either restore
// uses the list.
struct CardList {
  plat::SecretRecord<SmartCardCertList> l;
};

// What both card restores begin with: the list was had (else reported) and
// the dialog's banner and prompt texts.
bool StartCardRestore(const CardList& list, const char* xaddr, int pidFlag, int displayParam, std::string& banner,
                      std::string& prompt, int* errCode, char* errText) {
  if (!list.l) {
    ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_MEMORY, "", errCode, errText);
    return false;
  }
  banner = CardBanner(xaddr, pidFlag);
  prompt = CardPrompt(displayParam);
  return true;
}

// The session manager is told a card prompt is under way for the whole read.
struct PromptBracket {
  PromptBracket() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr); }
  // Sent from the destructor so that every return, the failing ones included, ends the prompt the
  // session manager was told of.
  ~PromptBracket() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_END, 0, nullptr); }
};

}  // namespace

// Serves the locations that need no card prompt: 0, 1 and 9 from the cache files, 5 to 7 from a
// USB token. Others give -1, as the IC card (2) and PKCS#11 (8) have functions of their own.
int GetCertKeyFromCacheImpl(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                            const char* password, const char* caList, int location, char* pin, const char* serial,
                            int checkRandom, int pidFlag, int* errCode, char* errText) {
  if (!out) return -1;
  if (location == 0 || location == 1 || location == 9) {
    OwnedCertKeyDerData rec;
    if (ZRQV_InitCertKeyDerData(CertKeyDerDataOut(rec)) != 0) return -1;
    int rc = FromFiles(xaddr, rec.get(), password, checkRandom, pidFlag, errCode, errText);
    // The record is handed over for -4 and -5 too, so the caller must free *out after those codes;
    // for -4 it may hold nothing but the certificate.
    if (rc == 0 || rc == -5 || rc == -4) *out = rec.release();
    return rc;
  }
  if (location >= 5 && location <= 7)
    return FromToken(out, subjectDN, issuerDN, password, caList, location, pin, serial, checkRandom, errCode,
                     errText);
  return -1;
}

// Returns -1 without memory and -2 when the reading fails or the card lists nothing. On -3 the key
// did not open, but *out is set and belongs to the caller. out must not be null; the exports check
// that.
int GetICCardCertKeyFromCacheImpl(const char* xaddr, CertKeyDerData** out, int displayParam, const char* password,
                                  char* pin, const char* caList, int pidFlag, int* errCode, char* errText) {
  CardList list;
  std::string banner, prompt;
  if (!StartCardRestore(list, xaddr, pidFlag, displayParam, banner, prompt, errCode, errText)) return -1;
  int rc;
  {
    // The inner scope ends the prompt as soon as the card has been read, before the key is
    // decrypted.
    PromptBracket bracket;
    rc = ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, caList, list.l.get(), 1, password, pin, prompt.c_str(),
                                              banner.c_str(), xaddr, errCode, errText);
  }
  if (rc != 0) return -2;
  return FromCardEntry(list.l.get(), password, out, errCode, errText);
}

// Reopens the token with the provider and PIN from the sealed record, then finds the certificate
// by its DNs. The private key stays in the token, so the record gets the key id instead. Once
// ZRQV_OpenPKCS11 has succeeded, nothing here closes ctx, on failure either; that is left to the
// caller.
int GetPKCS11CertKeyFromCacheImpl(KTO_PKCS11_CTX* ctx, const char* xaddr, const char* subjectDN,
                                  const char* issuerDN, const char* caList, const char* seed, CertKeyDerData** out,
                                  int pidFlag) {
  if (!ctx || !out || !subjectDN || !issuerDN) return -1;
  OwnedCertKeyDerData rec;
  if (ZRQV_InitCertKeyDerData(CertKeyDerDataOut(rec)) != 0) return -1;
  tarvok::OwnedBin opened;
  // A null seed makes this use the table's, so it then works only in the process that saved the
  // record.
  if (loadSecInfoDataPID(xaddr, subjectDN, issuerDN, seed, opened.get(), pidFlag) != 0) return -1;
  plat::SecretRecord<SecInfoData> held;
  if (!held) return -1;
  SecInfoData& r = *held;
  // loadSecInfoDataPID has made sure that there are exactly this many bytes.
  std::memcpy(&r, opened.get()->data, sizeof r);
  if (!SameNoCase(plat::FieldText(r.subject), subjectDN) || !SameNoCase(plat::FieldText(r.issuer), issuerDN))
    return -1;
  // A context opened by its module path alone was saved as "path|": the path
  // is the provider then, since no configured entry has an empty info text.
  std::string_view provider = plat::FieldText(r.provider);
  // "path|" becomes "path", while "name|info" goes into szName whole.
  if (provider.ends_with('|')) provider.remove_suffix(1);
  plat::FillField(ctx->szName, provider, plat::Overflow::Cut, plat::Tail::Zero);
  plat::FillField(ctx->szPin, plat::FieldText(r.pin), plat::Overflow::Cut, plat::Tail::Zero);
  // The toolkit's code and text are asked for but go no further: this function has no error
  // outputs and reports every failure as -1.
  int code = 0;
  std::array<char, 1024> text{};
  if (ZRQV_OpenPKCS11(ctx, GetForegroundWindow(), &code, text.data()) != 0) return -1;
  auto list = std::make_unique<PKCS11CertList>();
  std::memset(list.get(), 0, sizeof *list);
  if (ZRQV_GetAcceptableCertKeysFromPKCS11(ctx, 1, nullptr, caList, list.get(), &code, text.data()) != 0) return -1;
  int entry = -1;
  // The loop stops after twelve entries even if nCount is larger.
  for (int i = 0; i < list->nCount && i < 12; ++i)
    if (SameNoCase(plat::FieldText(list->szSubjectDN[i]), subjectDN) &&
        SameNoCase(plat::FieldText(list->szIssuerDN[i]), issuerDN)) {
      entry = i;
      break;
    }
  if (entry < 0) return -1;
  // Clamps as in FromToken, so a negative length gives an empty span and an oversized one is cut
  // to cap.
  auto bytes = [](const unsigned char* p, int len, int cap) {
    return std::span<const uint8_t>(p, static_cast<size_t>(std::clamp(len, 0, cap)));
  };
  Put(rec->pCert, kCertCap, &rec->nCertLen, bytes(list->certDER[entry], list->nCertLen[entry], kCertCap));
  // The id is capped at 256 bytes, although the record's field takes 1024.
  Put(rec->pSignKeyId, 1024, &rec->nSignKeyIdLen, bytes(list->keyId[entry], list->nKeyIdLen[entry], 256));
  unsigned char* random = nullptr;
  int randomLen = 0;
  // The random value is optional: if the token gives none, the record goes out without it and the
  // result is still 0.
  if (ZRQV_GetRandomFromPKCS11(ctx, list->keyId[entry], std::clamp(list->nKeyIdLen[entry], 0, 256), &random,
                               &randomLen, &code, text.data()) == 0 &&
      random && randomLen > 0)
    Put(rec->pRandom, kRandomCap, &rec->nRandomLen, bytes(random, randomLen, kRandomCap));
  // Tested apart from the call's result, so a buffer handed out by a failing call is wiped and
  // freed as well.
  if (random) {
    plat::Wipe(random, static_cast<size_t>(std::max(randomLen, 0)));
    KTO_MemFree(random);
  }
  // The key-management certificate and its key id are set together or not at all, by the
  // certificate's length.
  if (list->nKmCertLen[entry] > 0) {
    Put(rec->pKmCert, kCertCap, &rec->nKmCertLen, bytes(list->kmCertDER[entry], list->nKmCertLen[entry], kCertCap));
    Put(rec->pKmKeyId, 1024, &rec->nKmKeyIdLen, bytes(list->kmKeyId[entry], list->nKmKeyIdLen[entry], 256));
  }
  *out = rec.release();
  return 0;
}


// ---- the court IC card ----

constexpr size_t kCourtPin = 8;

// Seals a fixed 8 bytes: "1234" is followed by four zero bytes, and a longer PIN is cut to eight
// characters. CryptProtectData ties the result to the current user, so another account cannot open
// it.
int SaveCourtPin(const char* xaddr, std::string_view pin, int pidFlag) {
  std::array<uint8_t, kCourtPin> padded{};
  std::memcpy(padded.data(), pin.data(), std::min(pin.size(), kCourtPin));
  DATA_BLOB in{static_cast<DWORD>(padded.size()), padded.data()}, sealed{};
  BOOL ok = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
  // Wiped before the result is tested, so the plain PIN is gone on the failing path too.
  plat::Wipe(padded.data(), padded.size());
  if (!ok) return -1;
  int rc = saveCacheDataPID(xaddr, kCourtPinFile, sealed.pbData, static_cast<int>(sealed.cbData), pidFlag);
  CryptMemFree(sealed.pbData);
  return rc;
}

// An empty result stands for every failure, from a missing file to one sealed by another user; the
// court restore then asks for the PIN if askPin is 1.
plat::SecureString LoadCourtPin(const char* xaddr, int pidFlag) {
  tarvok::OwnedBin sealed;
  if (loadCacheDataPID(xaddr, kCourtPinFile, sealed.get(), pidFlag) != 0) return {};
  DATA_BLOB in{sealed.get()->length, sealed.get()->data}, plain{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain)) return {};
  const char* p = reinterpret_cast<const char*>(plain.pbData);
  // Stops at the zero padding. A PIN of eight characters has no terminator, so the bound of 8 is
  // what ends it.
  plat::SecureString pin(p, strnlen(p, std::min<size_t>(plain.cbData, kCourtPin)));
  CryptMemFree(plain.pbData);
  return pin;
}

plat::SecureString CourtInitialPin() {
  auto value = RegSecret(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\TarvokWeb\\ICCard", "CourtInitialPin", 64);
  return value ? std::move(*value) : plat::SecureString("737373");
}

// As GetICCardCertKeyFromCacheImpl, but it settles the PIN first: the caller's, else the session's
// saved one, else one entered now if askPin is 1. Besides the negative codes it returns the
// positive 106, 107 and 145 when the PIN entry is refused.
int GetICCardCertKeyFromCache4CourtImpl(const char* xaddr, CertKeyDerData** out, int displayParam,
                                        const char* password, char* pin, const char* caList, int askPin, int pidFlag,
                                        int* errCode, char* errText) {
  CardList list;
  std::string banner, prompt;
  if (!StartCardRestore(list, xaddr, pidFlag, displayParam, banner, prompt, errCode, errText)) return -1;
  // Covers the whole function, so asking for the PIN counts as part of the prompt.
  PromptBracket bracket;
  // The PIN the reader gets: the caller's, the session's, or the one entered now.
  plat::SecretBuffer<129> cardPin;
  if (pin && pin[0]) {
    plat::FillField(cardPin.span(), plat::FieldText(pin, 128));
  } else {
    // Read with pid flag 1 whatever pidFlag says, and saved below the same way; the two must stay
    // alike or the PIN will not be found again.
    plat::SecureString cached = LoadCourtPin(xaddr, 1);
    plat::FillField(cardPin.span(), cached);
  }
  // With any other askPin an empty PIN is passed on to the reading call as it is.
  if (askPin == 1 && cardPin.empty()) {
    if (ZRSC_ConnectCard() != 0) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_ICCARD_CONNECT, "", errCode, errText);
      return -1;
    }
    plat::SecretBuffer<16> entered;
    // The common way out once the card is connected: it disconnects, clears the password the card
    // module holds, reports the code and returns it.
    auto refuse = [&](int code, const char* detail) {
      ZRSC_DisconnectCard();
      ZRSC_SetPassword("");
      ZRQV_SetErrCodeMsg(code, detail, errCode, errText);
      return code;
    };
    if (ZRSC_GetPassword4Court(ZRQV_GetLanguage(), entered.data()) != 0) return refuse(106, "");
    // Must come before the buffer is read as a C string, since an entry filling all 16 bytes would
    // have no end.
    entered.Terminate();
    if (ZRSC_VerifyPin(entered.data()) != 0) return refuse(107, "-1");
    const plat::SecureString initial = CourtInitialPin();
    // The card has accepted the PIN by now, but one still set to the initial value is refused with
    // 145 and not saved. Only a six-character entry can match, so a CourtInitialPin of another
    // length has no effect here.
    const bool isInitial = std::strlen(entered.data()) == 6 && initial == entered.data();
    if (isInitial) return refuse(145, "");
    // The PIN check's connection is closed before the certificate listing below starts.
    ZRSC_DisconnectCard();
    // The result is ignored: if saving fails, this restore goes on and the next one asks for the
    // PIN again.
    SaveCourtPin(xaddr, entered.data(), 1);
    plat::FillField(cardPin.span(), entered.data());
  }
  if (ZRQV_GetAcceptableCertKeysFromICCard4Court(1, nullptr, caList, list.l.get(), 1, password, cardPin.data(),
                                                 prompt.c_str(), banner.c_str(), xaddr, errCode, errText) != 0)
    return -2;
  return FromCardEntry(list.l.get(), password, out, errCode, errText);
}

}  // namespace util::kcache

using namespace util::kcache;

// *out may be set with a negative code too: after -5 for every location, and after -4 for the
// cache files. Callers should free it whenever it is set, so it should start as null.
UTIL_API int GetCertKeyFromCachePID(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                                    const char* password, const char* caList, int location, char* pin,
                                    const char* serial, int checkRandom, int pidFlag, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    return GetCertKeyFromCacheImpl(xaddr, out, subjectDN, issuerDN, password, caList, location, pin, serial,
                                   checkRandom, pidFlag, errCode, errText);
  });
}

UTIL_API int GetCertKeyFromCache(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                                 const char* password, const char* caList, int location, char* pin,
                                 const char* serial, int checkRandom, int* errCode, char* errText) {
  return GetCertKeyFromCachePID(xaddr, out, subjectDN, issuerDN, password, caList, location, pin, serial, checkRandom,
                                1, errCode, errText);
}

// The null test is made here because the function below writes through out without one.
UTIL_API int GetICCardCertKeyFromCachePID(const char* xaddr, CertKeyDerData** out, int displayParam,
                                          const char* password, char* pin, const char* caList, int /*reserved*/,
                                          int pidFlag, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    return GetICCardCertKeyFromCacheImpl(xaddr, out, displayParam, password, pin, caList, pidFlag, errCode, errText);
  });
}

UTIL_API int GetICCardCertKeyFromCache(const char* xaddr, CertKeyDerData** out, int displayParam,
                                       const char* password, char* pin, const char* caList, int reserved,
                                       int* errCode, char* errText) {
  return GetICCardCertKeyFromCachePID(xaddr, out, displayParam, password, pin, caList, reserved, 1, errCode, errText);
}

// ctx, out and both DNs are required; seed may be null, which selects the process's own seed for
// xaddr.
UTIL_API int GetPKCS11CertKeyFromCachePID(KTO_PKCS11_CTX* ctx, const char* xaddr, const char* subjectDN,
                                          const char* issuerDN, const char* caList, const char* seed,
                                          CertKeyDerData** out, int pidFlag) {
  return plat::Guarded(-1, [&] {
    return GetPKCS11CertKeyFromCacheImpl(ctx, xaddr, subjectDN, issuerDN, caList, seed, out, pidFlag);
  });
}

UTIL_API int GetPKCS11CertKeyFromCache(KTO_PKCS11_CTX* ctx, const char* xaddr, const char* subjectDN,
                                       const char* issuerDN, const char* caList, const char* seed,
                                       CertKeyDerData** out) {
  return GetPKCS11CertKeyFromCachePID(ctx, xaddr, subjectDN, issuerDN, caList, seed, out, 1);
}

// Restores whatever the session stored, with no DN, password or PIN from the caller. It needs the
// cached certificate for every location, since the record opens only with that certificate's DNs,
// and the seed from this process's table.
UTIL_API int GetCacheInfoPID(const char* xaddr, const char* caList, KTO_PKCS11_CTX* ctx, int* location,
                             CertKeyDerData** out, int pidFlag, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    if (!xaddr || !out) return -1;
    tarvok::OwnedBin cert;
    if (loadCacheDataPID(xaddr, kCertFile, cert.get(), pidFlag) != 0) return -1;
    std::string subject, issuer;
    if (!CertDNs(cert.get()->data, static_cast<int>(cert.get()->length), subject, issuer)) return -1;
    tarvok::OwnedBin opened;
    if (loadSecInfoDataPID(xaddr, subject.c_str(), issuer.c_str(), nullptr, opened.get(), pidFlag) != 0) return -1;
    plat::SecretRecord<SecInfoData> r;
    if (!r) return -1;
    std::memcpy(r.get(), opened.get()->data, sizeof *r);
    // Password and PIN are passed on as C strings below, so both are terminated whatever the
    // record holds.
    r->password[sizeof r->password - 1] = 0;
    r->pin[sizeof r->pin - 1] = 0;
    const int loc = r->location;
    // These locations have a key file whose digest the record holds. For location 8 the key stays
    // in the token, so there is no file to compare.
    if (loc == 0 || loc == 1 || loc == 2 || loc == 7 || loc == 9) {
      tarvok::OwnedBin key, kmKey;
      if (loadCacheDataPID(xaddr, kKeyFile, key.get(), pidFlag) != 0) return -1;
      // A missing file means the record was saved with the signing key's digest alone. If the file
      // was there at saving and has gone since, the digests differ and the restore fails.
      if (loadCacheDataPID(xaddr, kKmKeyFile, kmKey.get(), pidFlag) != 0) kmKey.Reset();
      if (verifySecInfoData(opened.get()->data, static_cast<int>(opened.get()->length), key.get()->data,
                            static_cast<int>(key.get()->length), kmKey.view(), subject.c_str(), issuer.c_str()) != 0)
        return -1;
    }
    int rc;
    switch (loc) {
      case 0:
      case 1:
      case 9:
        rc = GetCertKeyFromCacheImpl(xaddr, out, subject.data(), issuer.data(), r->password, caList, loc, nullptr,
                                     nullptr, 1, pidFlag, errCode, errText);
        if (rc == -5) rc = 0;  // a key without a random value still signs
        break;
      case 2:
        rc = GetICCardCertKeyFromCacheImpl(xaddr, out, 0, r->password, r->pin, caList, pidFlag, errCode, errText);
        break;
      case 7: {
        // FromToken may write up to 1024 characters into its DN buffers, which the strings' own
        // storage need not hold. As serial is null, an empty DN ends in -6 rather than taking
        // entry 0.
        std::array<char, 1024> sub{}, iss{};
        plat::FillField(sub, subject);
        plat::FillField(iss, issuer);
        rc = GetCertKeyFromCacheImpl(xaddr, out, sub.data(), iss.data(), r->password, caList, 7, r->pin, nullptr, 1,
                                     pidFlag, errCode, errText);
        break;
      }
      case 8:
        // Uses the caller's ctx; a null one gives -1.
        rc = GetPKCS11CertKeyFromCacheImpl(ctx, xaddr, subject.c_str(), issuer.c_str(), caList, nullptr, out,
                                           pidFlag);
        break;
      // Locations 5 and 6 end here too, although GetCertKeyFromCacheImpl can read them.
      default:
        rc = -1;
    }
    // All codes become -1, but *out may have been set on the way, as with -4 from the cache files
    // or -3 from the card, and is then the caller's to free. location is written only on success.
    if (rc != 0) return -1;
    if (location) *location = loc;
    return 0;
  });
}

UTIL_API int GetCacheInfo(const char* xaddr, const char* caList, KTO_PKCS11_CTX* ctx, int* location,
                          CertKeyDerData** out, int* errCode, char* errText) {
  return GetCacheInfoPID(xaddr, caList, ctx, location, out, 1, errCode, errText);
}

// pidFlag affects the banner's session name only; the saved PIN is kept under pid flag 1. The
// positive codes of a refused PIN entry pass through to the caller.
UTIL_API int GetICCardCertKeyFromCache4CourtPID(const char* xaddr, CertKeyDerData** out, int displayParam,
                                                const char* password, char* pin, const char* caList, int /*reserved*/,
                                                int askPin, int pidFlag, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    return GetICCardCertKeyFromCache4CourtImpl(xaddr, out, displayParam, password, pin, caList, askPin, pidFlag,
                                               errCode, errText);
  });
}

UTIL_API int GetICCardCertKeyFromCache4Court(const char* xaddr, CertKeyDerData** out, int displayParam,
                                             const char* password, char* pin, const char* caList, int reserved,
                                             int askPin, int* errCode, char* errText) {
  return GetICCardCertKeyFromCache4CourtPID(xaddr, out, displayParam, password, pin, caList, reserved, askPin, 1,
                                            errCode, errText);
}

// size is the whole buffer's, terminator included. The text is the PIN that the court restore
// refuses with 145.
UTIL_API int ZRQV_GetCourtInitialPin(char* out, int size) {
  return plat::Guarded(-1, [&] {
    if (!out || size <= 0) return -1;
    const plat::SecureString pin = CourtInitialPin();
    plat::FillField(std::span<char>(out, static_cast<size_t>(size)), pin);
    return 0;
  });
}
