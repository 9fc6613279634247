/*
 * Gives the card code one way to report failure and to hand back what C libraries allocate. A
 * listing creates a Driver, which loads the module and connects through it, then holds returned
 * buffers in DriverBufs that free through that same module, so the buffers must go before the
 * Driver does. The standard card's connection and PIN live inside its own library, where Release
 * and Refresh replace them. Fail answers -1, so a caller can report and return in one statement.
 */
#include "iccard/card_common.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <Tarvok.h>
#include <plat/user.h>

#include <cstring>

#include "binding/binding.h"
#include "usb/usb_text.h"

namespace certmng::iccard {

int Fail(int code, const char* detail, int* errCode, char* errMsg) {
  qvCertMng_SetErrCodeMsg(code, detail, errCode, errMsg);
  return -1;
}

int FailWrongPin(int tries, int* errCode, char* errMsg) {
  std::string left = std::to_string(tries);
  // The local string keeps the digits alive during the call; 0 tries gives no detail, 3 gives "3".
  return Fail(CERTMNG_ERR_WRONG_PIN, tries != 0 ? left.c_str() : nullptr, errCode, errMsg);
}

void Release() {
  ZRSC_DisconnectCard();
  ZRSC_SetPassword("");
}

void Refresh(const char* pin) {
  Release();
  ZRSC_ConnectCard();  // a failure shows in the operation that follows
  ZRSC_SetPassword(pin ? pin : "");
}

void CardBuf::Reset() {
  if (p) ZRSC_Free(p);
  p = nullptr;
  len = 0;
}

Driver::Driver(char* message) {
  h_ = ZRSCLoadLibrary(message);
  // Any answer but 0 unloads the driver, also the -10 for a module without a connect function.
  if (h_ && ZR_ConnectCard(h_) != 0) Unload();
}

void Driver::Unload() {
  if (h_) ZRSCUnloadLibrary(h_);
  h_ = 0;
}

void DriverBuf::Reset() {
  if (p) ZRC_Free(h, p);
  p = nullptr;
  len = 0;
}

void Progress::Show(int textId) {
  Close();
  std::string text = Text(textId);
  window_ = qvCertMng_Show_Info(CurrentLanguage(), GetForegroundWindow(), text.c_str());
}

std::string Text(int textId, const char* detail) {
  char out[usb::kTextSize] = "";
  usb::LoadText(textId, detail, out);
  return out;
}

bool Ask(int textId) {
  std::string question = Text(textId), caption = Text(1216);
  return MessageBoxA(0, question.c_str(), caption.c_str(), MB_YESNO | MB_SYSTEMMODAL) == IDYES;
}

bool IsPem(const unsigned char* data, int length) { return data && length > 0 && KTO_IsPemType(data, length) == 1; }

namespace {

std::optional<std::string> NameOf(std::span<const uint8_t> der, bool subject) {
  if (der.empty()) return std::nullopt;
  KTO_BIN bin{static_cast<uint32_t>(der.size()), const_cast<uint8_t*>(der.data())};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &bin, KTO_PDU_CERTIFICATE) != 0 || !pdu) return std::nullopt;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, subject ? c->subject : c->issuer, &text);
  // The name points into the decoded certificate, so its text is extracted before this frees it.
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  std::optional<std::string> out;
  if (rc == 0 && text) out = text;
  KTO_MemFree(text);
  return out;
}

}  // namespace

std::optional<std::string> SubjectOf(std::span<const uint8_t> der) { return NameOf(der, true); }
std::optional<std::string> IssuerOf(std::span<const uint8_t> der) { return NameOf(der, false); }

}  // namespace certmng::iccard
