// The buffer capacities of a record that ZRQV_InitCertKeyDerData makes, which
// every fetch copies into.
#pragma once

namespace nimui {

inline constexpr int kRecordCertBuffer = 4096, kRecordKeyBuffer = 2048;

}  // namespace nimui
