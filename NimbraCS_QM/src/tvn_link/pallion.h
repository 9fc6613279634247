// The browser-restart helper Pallion: TCP 127.0.0.1 port 15151, window class
// "PALLION" and title "Pallion", program Pallion.exe beside the session manager.
#pragma once
#include <NimbraCS_QM.h>

namespace qvcs::tvn {

constexpr int kPallionPort = 15151;
// Use types: 0 only asks whether to restart; 6 also asks the user when so.
constexpr int kPallionQuery = 0;
constexpr int kPallionAsk = 6;

// One exchange with the helper (started when neither its window nor a
// listener is there): 1 restart, 0 none, -3 the user declined, a transport
// code, or the helper's own refusal code. Message boxes are owned by the
// session's hParentWnd.
int SocketConnect_Pallion(int useType, const char* ip, int port, const QVSession* session, const char* request);

}  // namespace qvcs::tvn
