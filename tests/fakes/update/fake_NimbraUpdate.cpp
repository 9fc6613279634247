/*
 * Logs the three arguments joined by bars, nulls spelled out, then answers.
 */
#include "fake_script.h"

FAKE_EXPORT int SetUpdateInfo(const char* a, const char* b, const char* value) {
  fake::Log("SetUpdateInfo", std::string(a ? a : "(null)") + "|" + (b ? b : "(null)") + "|" + (value ? value : "(null)"));
  return fake::Answer("SetUpdateInfo", 0);
}
