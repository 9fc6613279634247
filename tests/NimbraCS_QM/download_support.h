// What the download suites share: the configured signer of signed downloads,
// and the outcome a download posts to the waiting thread.
#pragma once
#include <gtest/gtest.h>

#include <plat/registry.h>
#include <plat/user.h>

#include <string>

namespace cstest {

// The machine-wide expected signer (subject and issuer DN texts).
inline void SetExpectedSigner(const std::string& subject, const std::string& issuer) {
  HKEY key = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraCS", 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr));
  RegSetValueExA(key, "SignerSubjectDN", 0, REG_SZ, reinterpret_cast<const BYTE*>(subject.c_str()),
                 DWORD(subject.size() + 1));
  RegSetValueExA(key, "SignerIssuerDN", 0, REG_SZ, reinterpret_cast<const BYTE*>(issuer.c_str()),
                 DWORD(issuer.size() + 1));
  RegCloseKey(key);
}

// The download message (1073-1078) waiting for this thread, or 0.
inline UINT NextDownloadMessage() {
  MSG msg{};
  return PeekMessageA(&msg, 0, 1073, 1078, PM_REMOVE) ? msg.message : 0;
}

}  // namespace cstest
