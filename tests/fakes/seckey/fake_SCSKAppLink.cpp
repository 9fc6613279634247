/*
 * Logs each call before anything else happens and answers 1, except that the load result and the
 * typed text come from the shared script helpers.
 */
#include "fake_vendor.h"

FAKE_EXPORT int LoadSCSK() {
  fake::Log("LoadSCSK");
  return fake::Answer("LoadSCSK", 1);
}
FAKE_EXPORT int InitEditSCSK(HWND edit) {
  fake::Log("InitEditSCSK", fake::Id(edit));
  return 1;
}
FAKE_EXPORT int GetEditTextSCSK(HWND edit, char* out, int size) {
  fake::Log("GetEditTextSCSK", fake::Id(edit) + " " + std::to_string(size));
  fake::OutText("GetEditTextSCSK", out, size_t(size));
  return 1;
}
FAKE_EXPORT int UnloadEditSCSK(HWND edit) {
  fake::Log("UnloadEditSCSK", fake::Id(edit));
  return 1;
}
