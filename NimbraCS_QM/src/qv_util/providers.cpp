// PKCS#11 provider lists: the product's provider.tbl, the session's two
// lists, and the default provider told to the session manager.
#include <NimbraCertMng_QM.h>
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/ipc.h>
#include <plat/text.h>
#include <program_files.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qv_common/errors.h"
#include "qv_util/providers.h"

namespace qvcs {
namespace {

constexpr size_t kMaxProviders = 40;
constexpr size_t kNameLimit = 256;  // names this long or longer are skipped
// Tells the receiver what the message carries; the environment message in session_data.cpp uses 2
// through the same channel, so the values must stay distinct.
constexpr ULONG_PTR kDataP11Provider = 1;

}  // namespace

int SetPKCS11Provider(const char* name) {
  SetP11DefaultProvider(name);
  // The length leaves out the NUL: "abc" is sent as 3 bytes. No name is sent as length 0 with a
  // valid pointer.
  COPYDATASTRUCT cds{kDataP11Provider, name ? static_cast<DWORD>(strlen(name)) : 0, const_cast<char*>(name ? name : "")};
  ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds);
  return 0;
}

}  // namespace qvcs

using namespace qvcs;

// Turns the semicolon list into one name per line and replaces the whole table, so a null or empty
// list leaves an empty file.
QVCS_API int QV_SetProvider(QVSession* session, char* list) {
  return plat::Guarded(-1, [&] {
    std::string text;
    size_t count = 0;
    std::string_view rest = list ? list : "";
    while (count < kMaxProviders && !rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view name = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Skipped names do not count towards the forty: "A;;B" gives two lines, A and B. Names after
      // the fortieth accepted one are dropped.
      if (name.empty() || name.size() >= kNameLimit) continue;
      text.append(name).append("\n");
      ++count;
    }
    char dir[MAX_PATH] = {};
    GetProgramFilesDir(dir);
    const std::string path = zrqv::ProductDir(dir) + "conf\\provider.tbl";
    // The list is the old one or the new one: a write that fails midway
    // leaves the old file and fails the call.
    if (!PlatWriteFileWholeA(path.c_str(), text.data(), static_cast<DWORD>(text.size()))) {
      if (session) SetErrorCodeMsg(session, 0, -2003, nullptr);
      return -1;
    }
    return 0;
  });
}

QVCS_API int QV_SetProviders(QVSession* session, const char* text, int type) {
  return plat::Guarded(-1, [&] {
    if (!session) return -1;
    if (!text) {
      SetErrorCodeMsg(session, 0, -851, nullptr);
      return -1;
    }
    // Any type but 1 and 2 changes nothing and still returns 0; the getter answers such a type
    // with an empty string.
    char* target = type == 1 ? session->szProviders1 : type == 2 ? session->szProviders2 : nullptr;
    if (target) {
      // The size of szProviders1 serves for both lists, so the two fields must stay equally long.
      // Clearing first leaves no rest of a longer earlier list behind.
      memset(target, 0, sizeof session->szProviders1);
      plat::FillField(std::span<char>(target, sizeof session->szProviders1), text);
    }
    return 0;
  });
}

QVCS_API int QV_GetProviders(QVSession* session, int type, char* out, int size) {
  return plat::Guarded(-1, [&] {
    if (!session) return -1;
    if (!out || size < 1) {
      SetErrorCodeMsg(session, 0, -851, nullptr);
      return -1;
    }
    std::string_view src = type == 1   ? plat::FieldText(session->szProviders1)
                           : type == 2 ? plat::FieldText(session->szProviders2)
                                       : std::string_view();
    // A list that does not fit is cut, and the rest of the buffer is zeroed, so size must be the
    // buffer's true capacity. With size 1 the caller gets just an empty string.
    plat::FillField(std::span<char>(out, static_cast<size_t>(size)), src, plat::Overflow::Cut, plat::Tail::Zero);
    return 0;
  });
}
