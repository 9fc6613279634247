// The requests to the session manager and what their answers fill in the
// session: key lookups, session end, the tray icon, random values.
#pragma once
#include <NimbraCS_QM.h>

namespace qvcs {

// Fresh zeroed key buffers from the toolkit allocator, codes 255: 0, or 122
// when a buffer cannot be had (none kept then).
int InitCipherSpec(QVCipherSpec* spec);
// Wipes and frees the five key buffers: 0, -800 without a record.
int FreeCipherSpec(QVCipherSpec* spec);

// A key request (blocking): "SEARCH_ENC" requests fill specDec and the three
// secret fields, every other one specEnc. 0 or a negative code (stored).
int getSessionInfo(QVSession* session, const char* request, const char* gateAddress);
// The session-end exchange: 0 or a negative code (stored with kind 1).
int EndSessionRequest(QVSession* session, const char* request, const char* gateAddress);
// Asks the session manager to show (or hide) its tray icon.
int ShowTrayIcon(int visible);

// Where the session manager listens: 127.0.0.1 and 3303; a test may name
// another port.
int TvnPort();
void SetTvnPortForTest(int port);

}  // namespace qvcs
