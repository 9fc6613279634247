// The transport to the session manager: connecting (with the retry budgets of
// each variant), sending a request and reading its answer over TCP.
#pragma once
#include "tvn_link/answer.h"

namespace qvcs::tvn {

// Each answer line must arrive within this time (the blocking connect
// budget); a silent session manager then ends the exchange with -905. The
// lines after the first share one such wait, so a peer that trickles its
// answer ends the exchange the same way.
constexpr int kLineWaitMs = 30000;

// One line from a socket, a byte at a time: its length (LF not stored, a
// final CR removed, text NUL terminated), 0 at an orderly close with nothing
// read, -1 on an error, when waitMs passes, or for a line the peer's close cut
// before its LF or longer than size (buffer empty).
int readln(int sock, char* buf, int size, int waitMs = kLineWaitMs);
// readln on a non-blocking socket: while the answer is not there it empties
// the queue of the window that was in front when the read began; until
// message 1100 arrives there, keys, mouse clicks and the wheel are dropped
// undispatched. Bounded by waitMs like readln.
int readlnNB(int sock, char* buf, int size, int waitMs = kLineWaitMs);
// Sends the whole buffer: the total, 0 for a send of nothing, or the
// negative result of the failed send.
int send2(int sock, const char* data, int length);

int SocketConnect(int useType, const char* ip, int port, const char* request, const AnswerTargets& targets);
// SocketConnect that keeps the page's window painted while it waits.
int SocketConnectNB(int useType, const char* ip, int port, const char* request, const AnswerTargets& targets);
int SocketConnect2(int useType, const char* ip, int port, const char* request);

// Test seams: the pause between connect tries is divided by this (never the
// number of tries), and the answer-line wait can be shortened.
void SetRetryPauseDivisor(int divisor);
void SetLineWaitMs(int ms);
int RetryPauseDivisor();
int LineWaitMs();

}  // namespace qvcs::tvn
