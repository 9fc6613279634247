// The identify-data reader behind KTO_PKC_GetVIDInfo, apart for the fuzz target.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvok::pkc {

struct VidInfo {
  std::string realName;  // UTF-8 as the certificate holds it
  int digestId = 0;      // 0: an algorithm the toolkit does not know
  std::vector<uint8_t> vid;
};

// The DER of the identify data (the otherName's value); false when it does not read.
bool ParseIdentifyData(std::span<const uint8_t> der, VidInfo& out);

}  // namespace tarvok::pkc
