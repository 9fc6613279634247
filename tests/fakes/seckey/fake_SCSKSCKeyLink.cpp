// The on-screen keypad: writes the scripted text into the caller's buffer.
#include "fake_vendor.h"

FAKE_EXPORT int SCSK_Create(HWND, char* text, const char* title, int a, int b, int c, int d, int e, int f) {
  fake::Log("SCSK_Create", fake::S(title) + " " + std::to_string(a) + " " + std::to_string(b + c + d + e) + " " +
                               std::to_string(f) + " had=" + fake::S(text));
  fake::OutText("SCSK_Create", text, 256);
  return fake::Answer("SCSK_Create", 1);
}
