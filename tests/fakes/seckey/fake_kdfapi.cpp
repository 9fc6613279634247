/*
 * Logs each call with the control id or state that matters, and takes the initialise and read
 * results and the typed text from the script helpers.
 */
#include "fake_vendor.h"

FAKE_EXPORT int kdfInitialize(HWND) {
  fake::Log("kdfInitialize");
  return fake::Answer("kdfInitialize", 1);
}
FAKE_EXPORT int kdfFree(HWND) {
  fake::Log("kdfFree");
  return 1;
}
FAKE_EXPORT int kdfAddEditCtrl(HWND edit, HWND) {
  fake::Log("kdfAddEditCtrl", fake::Id(edit));
  return 1;
}
FAKE_EXPORT int kdfDelEditCtrl(HWND edit, HWND) {
  fake::Log("kdfDelEditCtrl", fake::Id(edit));
  return 1;
}
FAKE_EXPORT int kdfNCActivate(HWND, BOOL active) {
  fake::Log("kdfNCActivate", std::to_string(active));
  return 1;
}
FAKE_EXPORT int kdfGetPassword(HWND edit, char* out, int size) {
  fake::Log("kdfGetPassword", fake::Id(edit) + " " + std::to_string(size));
  // The text goes out before the answer is chosen, so the two are scripted independently.
  fake::OutText("kdfGetPassword", out, size_t(size));
  return fake::Answer("kdfGetPassword", 0);
}
