// Internals of the session manager's message channel, for the white-box
// tests and the reply-line fuzz target.
#pragma once
#include <plat/base.h>

#include <cstdint>
#include <functional>
#include <string>

struct tagCOPYDATASTRUCT;

namespace util::tvn {

// The pauses of the channel (the 500 ms retry and start-up waits) go through
// here, so tests run the retry cases in test time. Null restores the real sleep.
void SetSleepForTests(std::function<void(DWORD)> sleep);

// Each reply line must arrive within this time (30 s, as the web API's own
// link waits); tests shorten it. 0 or less restores the 30 s.
constexpr int kLineWaitMs = 30000;
void SetLineWaitForTests(int ms);

// The copy-data text "kind$length$text" (text up to its first zero byte, at
// most 1,023 characters in all) or "NONE", and the SENDMESSAGE request.
std::string CopyDataText(const tagCOPYDATASTRUCT* cds);
std::string SendMessageRequest(int msg, int param, const tagCOPYDATASTRUCT* cds);

// One line from the socket (line feed not stored, a trailing CR of a
// non-empty line cut, at most max - 1 characters): its length, 0 when the
// peer closed with nothing or after exactly one byte, -1 on a receive error,
// when the line is not complete within the line wait, or when it was cut (the
// peer closed before its line feed, or it is longer) (buffer empty).
int readln(int sock, char* buffer, int max);
// Sends everything; the number of bytes sent, or the failing send's result.
int send2(int sock, const char* data, int len);
// The decimal value of a reply's second line (leading digits; none gives 0).
int ReplyNumber(const char* line);

// Connects (under the connect mutex, with its retries: 120 while the window exists, 5 after starting the program), sends the
// request and reads the reply: 0, the reply's number, -900, -904 or -905.
int SocketConnect(const char* ip, uint16_t port, const std::string& request);

}  // namespace util::tvn
