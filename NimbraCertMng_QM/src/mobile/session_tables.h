// The two process-wide phone session tables (phone transfer: kind 9, mobile
// relay: kind 10), five rows each. Row 0 holds the session set last, row 1 is
// the default row ("127.0.0.0"), rows 2-4 are only searched and cleared. The
// page sets them through SetMPhoneDataEx; the phone operations read them.
#pragma once
#include <array>
#include <optional>
#include <string>

namespace certmng::mobile {

constexpr int kKindTransfer = 9;
constexpr int kKindRelay = 10;
constexpr char kDefaultAddress[] = "127.0.0.0";

struct SessionRow {
  char address[128];
  char dataA[128];
  char dataB[128];
  char dataC[128];
  char message[1024];
};

using SessionTable = std::array<SessionRow, 5>;

// The kind's table, or null for another kind.
SessionTable* TableOf(int kind);

// The key rule: "127.0.0.0" as it is; with `decode`, a ";;" key decoded by the
// utility library; a key of four ":" parts as it is; any other with ":" and the
// browser's process id appended. Empty when the key cannot be decoded or does
// not fit the address column.
std::optional<std::string> SessionKey(const char* key, bool decode);

// The row of the kind whose address equals the key (case ignored), or -1.
int FindRow(const char* key, int kind);

// The row the phone transfer reads: row 0 of the kind-9 table, or the default
// row when row 0 has neither dataA nor dataB.
const SessionRow& TransferRow();

}  // namespace certmng::mobile
