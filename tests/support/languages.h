// The Windows language identifiers the tests name, defined once: many test
// sources share one program, and each naming its own would clash when they
// are compiled together.
#pragma once
#include <plat/base.h>

namespace nimbra::test {

inline constexpr WORD kEnglish = 1033;  // English (United States)
inline constexpr WORD kKorean = 1042;

}  // namespace nimbra::test
