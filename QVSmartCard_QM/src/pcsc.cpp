// PC/SC in pcsc-lite's own types (its DWORD is unsigned long, its
// SCARD_IO_REQUEST two unsigned longs); no platform header is included here.
#include "pcsc.h"

#include <winscard.h>
#include <reader.h>  // SCARD_ATTR_ATR_STRING

#include <cstring>

#include "module_shim.h"

namespace zrsc::pcsc {
namespace {

constexpr const char* kLibraryName = "Winscard.dll";
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr size_t kListSize = 2000;
constexpr size_t kAnswerSize = 2000;

// The connection record, filled with zero bytes at the start of every connect.
struct Connection {
  SCARD_IO_REQUEST pci;
  SCARDCONTEXT context;
  SCARDHANDLE card;
  DWORD protocol;         // requested before connecting, in use after
  DWORD active_protocol;  // as the connect call returned it
  char reader[200];
};

uint32_t g_library = 0;
// True while g_library holds a reference taken by LoadLibrary, so that FreeLibrary gives back only
// what was taken here.
bool g_loaded_here = false;
Connection g_conn;

// Looks the function up afresh at each call, so no pointer outlives the library. A missing library
// and a missing export both give null, which each caller tests; the cast is unchecked, so F must
// match the real signature.
template <class F>
F Entry(const char* name) {
  if (!g_library) return nullptr;
  return reinterpret_cast<F>(mod::Proc(g_library, name));
}

using EstablishFn = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
using ReleaseFn = LONG (*)(SCARDCONTEXT);
using ListFn = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
using ConnectFn = LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
using DisconnectFn = LONG (*)(SCARDHANDLE, DWORD);
using StatusFn = LONG (*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using TransmitFn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
using GetAttribFn = LONG (*)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);

bool Establish(SCARDCONTEXT& ctx) {
  auto fn = Entry<EstablishFn>("SCardEstablishContext");
  return fn && fn(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS;
}

void Release(SCARDCONTEXT ctx) {
  if (auto fn = Entry<ReleaseFn>("SCardReleaseContext")) fn(ctx);
}

bool Connect(SCARDCONTEXT ctx, const char* reader, DWORD share, DWORD protocols, SCARDHANDLE& card, DWORD& active) {
  auto fn = Entry<ConnectFn>("SCardConnectA");
  return fn && fn(ctx, reader, share, protocols, &card, &active) == SCARD_S_SUCCESS;
}

void DisconnectHandle(SCARDHANDLE card, DWORD disposition) {
  if (auto fn = Entry<DisconnectFn>("SCardDisconnect")) fn(card, disposition);
}

// All reader names of a context, each as PC/SC gives it.
bool AllReaders(SCARDCONTEXT ctx, std::vector<std::string>& names) {
  auto fn = Entry<ListFn>("SCardListReadersA");
  if (!fn) return false;
  char buf[kListSize] = {};
  DWORD len = sizeof buf;
  if (fn(ctx, nullptr, buf, &len) != SCARD_S_SUCCESS) return false;
  if (len > sizeof buf) len = sizeof buf;
  // A multi-string: names with their zero bytes, walked while two bytes remain.
  plat::ByteReader in(buf, len);
  // For A, 0, B, 0, 0 the loop takes A and B and stops at the last byte; a list of one zero byte
  // gives no names and still returns true.
  while (in.remaining() >= 2) {
    plat::ByteView name;
    if (!in.Until(0, name) || name.empty()) break;
    names.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
  }
  return true;
}

void KeepReaderName(const std::string& name) {
  size_t n = std::min(name.size(), sizeof g_conn.reader - 1);
  std::memcpy(g_conn.reader, name.data(), n);
  g_conn.reader[n] = 0;
}

class PcscChannel : public Channel {
 public:
  bool Transmit(plat::ByteView command, plat::SecureBytes& answer) override {
    answer.clear();
    auto fn = Entry<TransmitFn>("SCardTransmit");
    if (!fn) return false;
    // By now protocol holds the one protocol in use; the T0 and T1 mask it held before the connect
    // would not name a single one.
    g_conn.pci.dwProtocol = g_conn.protocol;
    g_conn.pci.cbPciLength = sizeof(SCARD_IO_REQUEST);
    plat::SecureBytes buf(kAnswerSize);
    DWORD len = kAnswerSize;
    if (fn(g_conn.card, &g_conn.pci, command.data(), DWORD(command.size()), nullptr, buf.data(), &len) != SCARD_S_SUCCESS)
      return false;
    // The returned length is held to the buffer size, as it sets the end of the range copied next.
    if (len > kAnswerSize) len = kAnswerSize;
    answer.assign(buf.begin(), buf.begin() + long(len));
    return true;
  }
};

}  // namespace

// Prefers a system Winscard already loaded in the process and takes no reference on it.
// g_loaded_here is left alone on that path: after an earlier load by this function the library is
// found here again, and the flag must stay true for the one reference to be freed.
bool LoadLibrary() {
  if (uint32_t h = mod::SystemHandleOf(kLibraryName)) {
    g_library = h;
    return true;
  }
  g_library = mod::LoadSystem(kLibraryName);
  if (!g_library) return false;
  g_loaded_here = true;
  return true;
}

bool FreeLibrary() {
  bool ok = true;
  if (g_library && g_loaded_here) {
    ok = mod::Free(g_library);
    g_library = 0;
  }
  g_loaded_here = false;
  return ok;
}

bool LibraryLoaded() { return g_library != 0; }

namespace {
void DisconnectWith(DWORD disposition);
}  // namespace

// A connection still open is let go before the record is zeroed: forgetting
// it would keep the card held exclusively until the process ends.
void ClearConnection() {
  DisconnectWith(SCARD_LEAVE_CARD);
  std::memset(&g_conn, 0, sizeof g_conn);
}

// Lists readers whose card accepts a shared connection, using a context of its own so that the
// record in g_conn is not touched. False also means that no reader qualified.
bool ListReaders(std::vector<std::string>& out) {
  out.clear();
  SCARDCONTEXT ctx = 0;
  if (!Establish(ctx)) return false;
  std::vector<std::string> all;
  if (!AllReaders(ctx, all)) {
    Release(ctx);
    return false;
  }
  for (const auto& name : all) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    if (!Connect(ctx, name.c_str(), SCARD_SHARE_SHARED, kProtocols, card, active)) continue;  // no card, or busy
    // One usable reader more than kMaxReaders fails the whole call with an empty list, not a
    // shortened one; the card and context are still let go first.
    if (out.size() == kMaxReaders) {
      DisconnectHandle(card, SCARD_UNPOWER_CARD);
      Release(ctx);
      out.clear();
      return false;
    }
    out.push_back(name);
    DisconnectHandle(card, SCARD_UNPOWER_CARD);
  }
  Release(ctx);
  return !out.empty();
}

// Opens the named reader exclusively and keeps the connection in g_conn for Transmit, CheckCard
// and GetAtr. On failure the context is released and set to 0, so that a later disconnect does not
// release it twice.
bool ConnectReader(const std::string& name) {
  ClearConnection();
  g_conn.protocol = kProtocols;
  if (!Establish(g_conn.context)) return false;
  if (!Connect(g_conn.context, name.c_str(), SCARD_SHARE_EXCLUSIVE, g_conn.protocol, g_conn.card, g_conn.active_protocol)) {
    Release(g_conn.context);
    g_conn.context = 0;
    return false;
  }
  KeepReaderName(name);
  g_conn.protocol = g_conn.active_protocol;
  return true;
}

// Finds the first reader that accepts a shared trial connection, then opens it exclusively. The
// trial must be closed before that, because an exclusive connect fails while another connection to
// the card is open. If the exclusive connect fails, no further reader is tried.
bool ConnectFirstReader() {
  ClearConnection();
  g_conn.protocol = kProtocols;
  if (!Establish(g_conn.context)) return false;
  std::vector<std::string> all;
  if (!AllReaders(g_conn.context, all)) {
    Release(g_conn.context);
    g_conn.context = 0;
    return false;
  }
  const std::string* chosen = nullptr;
  for (const auto& name : all) {
    SCARDHANDLE trial = 0;
    DWORD active = 0;
    if (Connect(g_conn.context, name.c_str(), SCARD_SHARE_SHARED, g_conn.protocol, trial, active)) {
      DisconnectHandle(trial, SCARD_UNPOWER_CARD);
      chosen = &name;
      break;
    }
  }
  if (chosen) {
    // Recorded before the exclusive connect, so the name stays in the record even if that fails;
    // ConnectReader records it only after success.
    KeepReaderName(*chosen);
    if (Connect(g_conn.context, chosen->c_str(), SCARD_SHARE_EXCLUSIVE, g_conn.protocol, g_conn.card, g_conn.active_protocol)) {
      g_conn.protocol = g_conn.active_protocol;
      return true;
    }
  }
  Release(g_conn.context);
  g_conn.context = 0;
  return false;
}

bool CheckCard() {
  auto fn = Entry<StatusFn>("SCardStatusA");
  if (!fn) return false;
  char names[200];
  DWORD names_len = sizeof names, state = 0, protocol = 0;
  BYTE atr[32];
  DWORD atr_len = sizeof atr;
  if (fn(g_conn.card, names, &names_len, &state, &protocol, atr, &atr_len) != SCARD_S_SUCCESS) return false;
  return (state & SCARD_ABSENT) == 0;
}

// On entry len is the capacity, on success the ATR's length; a failure leaves it unchanged.
bool GetAtr(uint8_t* buf, size_t& len) {
  auto fn = Entry<GetAttribFn>("SCardGetAttrib");
  if (!fn) return false;
  DWORD n = DWORD(len);
  if (fn(g_conn.card, SCARD_ATTR_ATR_STRING, buf, &n) != SCARD_S_SUCCESS) return false;
  len = n;
  return true;
}

namespace {
// Closes the card before the context it was opened under. Both handles become 0 even without a
// library, so a second call finds nothing to close.
void DisconnectWith(DWORD disposition) {
  if (g_library) {
    if (g_conn.card) DisconnectHandle(g_conn.card, disposition);
    if (g_conn.context) Release(g_conn.context);
  }
  g_conn.card = 0;
  g_conn.context = 0;
}
}  // namespace

void Disconnect() { DisconnectWith(SCARD_UNPOWER_CARD); }
void Disconnect2() { DisconnectWith(SCARD_LEAVE_CARD); }

// One object serves all connections, since the channel has no fields and works on g_conn.
Channel& Card() {
  static PcscChannel channel;
  return channel;
}

}  // namespace zrsc::pcsc

namespace zrsc {

namespace {
struct AtrRow {
  uint8_t prefix[13];
  int kind;
};
// ICCARD_ATR_TABLE: the first row whose 13 bytes begin the ATR decides.
constexpr AtrRow kAtrTable[] = {
    {{0x3B, 0x2A, 0x00, 0x80, 0x65, 0xA2, 0x01, 0x02, 0x01, 0x31, 0x72, 0xD6, 0x43}, 1},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x48, 0x59, 0x85, 0x83, 0x07, 0x90, 0x00}, 2},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x48, 0x46, 0x34, 0x83, 0x07, 0x90, 0x00}, 3},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x31, 0x5A, 0x52, 0x01, 0x83, 0x07, 0x90, 0x00}, 4},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x4B, 0x46, 0x02, 0x83, 0x07, 0x90, 0x00}, 5},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x48, 0x46, 0x37, 0x83, 0x03, 0x90, 0x00}, 6},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x49, 0x46, 0x10, 0x83, 0x07, 0x90, 0x00}, 6},
    {{0x3B, 0x69, 0x00, 0x00, 0x80, 0x63, 0x5A, 0x52, 0x04, 0x83, 0x07, 0x90, 0x00}, 6},
};
}  // namespace

CardInfo& Info() {
  static CardInfo info;
  return info;
}

// Compares 13 bytes of atr, so a shorter ATR must sit in a buffer at least that long; 0 means no
// row matched.
int KindOfAtr(const uint8_t* atr) {
  for (const auto& row : kAtrTable)
    if (std::memcmp(atr, row.prefix, sizeof row.prefix) == 0) return row.kind;
  return 0;
}

void ReadAtrAndKind() {
  CardInfo& c = Info();
  std::memset(c.atr, 0, sizeof c.atr);
  c.atr_len = sizeof c.atr;
  // A failed read may have written part of the buffer, so it is zeroed again; no row begins with a
  // zero byte, so the kind becomes 0.
  if (!pcsc::GetAtr(c.atr, c.atr_len)) std::memset(c.atr, 0, sizeof c.atr);
  c.kind = KindOfAtr(c.atr);
}

}  // namespace zrsc
