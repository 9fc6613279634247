// The bounds of an extraction, read from the machine's settings, and the
// meter both extractors (the shim and the elevated broker) count with.
#include <plat/registry.h>
#include <plat/zip.h>

#include <algorithm>

namespace plat {
namespace {

constexpr char kUnzipSettingsKey[] = "SOFTWARE\\Brenmoor\\Unzip32";
constexpr uint64_t kUnzipMiB = uint64_t(1) << 20;

// A REG_DWORD under the key; absent, of another type or 0 gives fallback.
uint32_t UnzipSetting(HKEY key, const char* name, uint32_t fallback) {
  if (!key) return fallback;
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value || value == 0)
    return fallback;
  return value;
}

}  // namespace

ZipExtractLimits ZipReadExtractLimits() {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUnzipSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) key = 0;
  ZipExtractLimits limits;
  limits.max_entry_bytes = UnzipSetting(key, "MaxEntryMB", kZipDefaultMaxEntryMB) * kUnzipMiB;
  limits.max_total_bytes = UnzipSetting(key, "MaxTotalMB", kZipDefaultMaxTotalMB) * kUnzipMiB;
  limits.max_ratio = UnzipSetting(key, "MaxRatio", kZipDefaultMaxRatio);
  if (key) RegCloseKey(key);
  return limits;
}

uint64_t ZipExtractMeter::EntryBound(uint64_t compressed) const {
  // Small entries may compress far better than documents do (a page of
  // blanks); the ratio counts only past the first MiB.
  uint64_t by_ratio = compressed > UINT64_MAX / limits_.max_ratio ? UINT64_MAX : compressed * limits_.max_ratio;
  return std::min(limits_.max_entry_bytes, std::max(kUnzipMiB, by_ratio));
}

bool ZipExtractMeter::Admit(uint64_t declared, uint64_t compressed) {
  if (declared > EntryBound(compressed)) return false;
  declared_ += declared;
  return declared_ <= limits_.max_total_bytes;
}

void ZipExtractMeter::BeginEntry(uint64_t compressed) {
  entry_ = 0;
  entry_bound_ = EntryBound(compressed);
}

bool ZipExtractMeter::Add(uint64_t bytes) {
  entry_ += bytes;
  total_ += bytes;
  return entry_ <= entry_bound_ && total_ <= limits_.max_total_bytes;
}

}  // namespace plat
