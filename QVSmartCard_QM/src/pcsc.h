// The PC/SC layer: the system's "Winscard.dll", taken from the system folder,
// its functions looked up at every use, and the one card connection of the
// process.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channel.h"

namespace zrsc::pcsc {

constexpr size_t kAtrSize = 20;
constexpr size_t kMaxReaders = 10;

bool LoadLibrary();    // smartcard_loadLibrary
bool FreeLibrary();    // frees only what this library loaded
bool LibraryLoaded();  // the handle is not null

// Readers that hold a card, in PC/SC order (a trial connect on each).
bool ListReaders(std::vector<std::string>& names);
bool ConnectReader(const std::string& name);  // exclusive
bool ConnectFirstReader();                    // trial shared, then exclusive
bool CheckCard();                             // presence on the open connection
// The ATR attribute into buf; len in (buffer size) and out (bytes).
bool GetAtr(uint8_t* buf, size_t& len);
void Disconnect();   // SCARD_UNPOWER_CARD, releases the context
void Disconnect2();  // SCARD_LEAVE_CARD
void ClearConnection();

// The open connection as a channel.
Channel& Card();

}  // namespace zrsc::pcsc

namespace zrsc {

// The card kind of the open connection and the ATR it was judged from.
struct CardInfo {
  uint8_t atr[pcsc::kAtrSize] = {};
  size_t atr_len = pcsc::kAtrSize;
  int kind = 0;  // ICCARD_TYPE, 0 unknown
};
CardInfo& Info();

// The kind whose 13 bytes begin the 20-byte ATR buffer, 0 when none.
int KindOfAtr(const uint8_t* atr20);
// Clears the ATR buffer, reads the ATR of the open connection and sets the kind.
void ReadAtrAndKind();

}  // namespace zrsc
