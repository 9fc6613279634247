// Readers and cards as pcsc-lite sees them (kept apart: pcsc-lite's types
// clash with the platform's).
#include "pcsc_census.h"

#include <winscard.h>

#include <vector>

namespace zrsc_test {
namespace {

// Asks twice: the first call only gives the length, the second fills the buffer. The names come
// back NUL-separated with an empty one at the end, so "A\0B\0\0" is read at offsets 0 and 2 and
// the loop stops at 4.
std::vector<std::string> ReaderNames(SCARDCONTEXT ctx) {
  std::vector<std::string> names;
  DWORD len = 0;
  if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return names;
  std::string buf(len, '\0');
  if (SCardListReaders(ctx, nullptr, buf.data(), &len) != SCARD_S_SUCCESS) return names;
  for (size_t i = 0; i < buf.size() && buf[i];) {
    std::string n(buf.c_str() + i);
    names.push_back(n);
    i += n.size() + 1;
  }
  return names;
}

// Readers pcscd knows, and how many hold a card.
bool CensusImpl(int& readers, int& cards, const std::string& only) {
  SCARDCONTEXT ctx = 0;
  readers = cards = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  auto names = ReaderNames(ctx);
  std::vector<SCARD_READERSTATE> st(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    st[i] = {};
    // Borrowed pointer: names must stay alive and unchanged until the status call is done.
    st[i].szReader = names[i].c_str();
    // With this state and a timeout of 0 the call reports the present state at once instead of
    // waiting for a change.
    st[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  // An empty list skips the call and counts as success with 0 readers and 0 cards.
  bool ok = st.empty() || SCardGetStatusChange(ctx, 0, st.data(), DWORD(st.size())) == SCARD_S_SUCCESS;
  // The reader count ignores the filter; only narrows the cards alone.
  readers = int(names.size());
  for (size_t i = 0; ok && i < st.size(); ++i)
    if ((st[i].dwEventState & SCARD_STATE_PRESENT) && (only.empty() || names[i] == only)) ++cards;
  SCardReleaseContext(ctx);
  return ok;
}

}  // namespace

bool Census(int& readers, int& cards, const std::string& only) { return CensusImpl(readers, cards, only); }

int CardsPresent() {
  int readers = 0, cards = 0;
  Census(readers, cards, {});
  return cards;
}

bool CardPresent(const std::string& reader) {
  int readers = 0, cards = 0;
  Census(readers, cards, reader);
  return cards == 1;
}

}  // namespace zrsc_test
