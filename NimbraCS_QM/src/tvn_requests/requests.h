// The requests to the session manager and what their answers fill in the
// session: key lookups, session end, the tray icon, random values.
#pragma once
#include <NimbraCS_QM.h>
#include <tarvok/common.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace qvcs {

// Fresh zeroed key buffers from the toolkit allocator, codes 255: 0, or 122
// when a buffer cannot be had (none kept then).
int InitCipherSpec(QVCipherSpec* spec);
// Wipes and frees the five key buffers: 0, -800 without a record.
int FreeCipherSpec(QVCipherSpec* spec);

// A key request (blocking): "SEARCH_ENC" requests fill specDec and the three
// secret fields, every other one specEnc. 0 or a negative code (stored).
int getSessionInfo(QVSession* session, const char* request, const char* gateAddress);
// getSessionInfo over the connect that keeps the page's window painted.
int getSessionInfo_NB(QVSession* session, const char* request, const char* gateAddress);
// Stores the chosen certificate and its password (encrypted under specDec's
// key) for the server: 0, -1 (toolkit failure, -1300 stored) or the session
// manager's code (stored).
int SetSessionInfo(QVSession* session, const char* gateAddress, const char* subject, const char* issuer, int location,
                   const char* password);
// Opens the session's secrets under specDec's key into the outputs that the
// location calls for; every other output is reset. 0.
int GetDecryptedPassword(QVSession* session, KTO_BIN* password, KTO_BIN* icCardPin, KTO_BIN* randKey);

// The key requests of block encryption: the threaded worker's and the
// non-threaded call's forms.
enum class KeyVariant { Threaded, NonThreaded };
// The security-option text of the SECOPTION line.
std::string SecOptionText(const QVSession& session);
// The whole key request for the session's method and modes.
std::string KeyRequestText(const QVSession& session, KeyVariant variant);
// Renews specEnc where the method asks for fresh keys and sends the key
// request when keys are needed: 0 when none was needed, else the result of
// the lookup (blocking for the threaded form, pumping for the other).
int FetchSessionKeys(QVSession* session, KeyVariant variant);

// The session-end exchange: 0 or a negative code (stored with kind 1).
int EndSessionRequest(QVSession* session, const char* request, const char* gateAddress);
// Asks the session manager to show (or hide) its tray icon.
int ShowTrayIcon(int visible);

// Requests are lines: a value with CR, LF or NUL would end its line and start
// one of the sender's choosing. True when value holds none of them.
bool IsOneLine(std::string_view value);
// 0 when every value is one line; else the argument error -851, stored in the
// session and returned, and no request is sent.
int RefuseLineBreaks(QVSession* session, std::initializer_list<std::string_view> values);

// A server as the session manager names it: the gate address, then ":" and
// the browser's process id when withPid.
std::string ServerName(const QVSession& session, const char* gateAddress, bool withPid);

// Where the session manager listens: 127.0.0.1 and 3303 (the host port the
// machine serves it on); a test may name another port, 0 the fixed one again.
int TvnPort();
void SetTvnPortForTest(int port);

}  // namespace qvcs
