// HAS-160 (TTAS.KO-12.0011/R2): the Korean digest that goes with KCDSA.
// Little-endian like MD5; 512-bit blocks; four rounds of twenty steps over
// the sixteen message words and four more derived per round.
#include "internal/hasher.h"

#include <array>

namespace tarvok {
namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Message word taken at each step of each round (16-19: the derived words).
constexpr uint8_t kOrder[4][20] = {
    {18, 0, 1, 2, 3, 19, 4, 5, 6, 7, 16, 8, 9, 10, 11, 17, 12, 13, 14, 15},
    {18, 3, 6, 9, 12, 19, 15, 2, 5, 8, 16, 11, 14, 1, 4, 17, 7, 10, 13, 0},
    {18, 12, 5, 14, 7, 19, 0, 9, 2, 11, 16, 4, 13, 6, 15, 17, 8, 1, 10, 3},
    {18, 7, 2, 13, 8, 19, 3, 14, 9, 4, 16, 15, 10, 5, 0, 17, 11, 6, 1, 12},
};
// The four words XORed into each derived word, per round.
constexpr uint8_t kDerive[4][4][4] = {
    {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}},
    {{3, 6, 9, 12}, {15, 2, 5, 8}, {11, 14, 1, 4}, {7, 10, 13, 0}},
    {{12, 5, 14, 7}, {0, 9, 2, 11}, {4, 13, 6, 15}, {8, 1, 10, 3}},
    {{7, 2, 13, 8}, {3, 14, 9, 4}, {15, 10, 5, 0}, {11, 6, 1, 12}},
};
constexpr int kRotA[20] = {5, 11, 7, 15, 6, 13, 8, 14, 7, 12, 9, 11, 8, 15, 6, 12, 9, 14, 5, 13};
constexpr int kRotB[4] = {10, 17, 25, 30};
constexpr uint32_t kConst[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};

class Has160 final : public Hasher {
 public:
  ~Has160() override {
    plat::Wipe(h_.data(), sizeof(h_));
    plat::Wipe(buf_.data(), buf_.size());
  }
  Has160() = default;
  Has160(const Has160&) = default;
  std::unique_ptr<Hasher> clone() const override { return std::make_unique<Has160>(*this); }
  void update(Bytes in) override {
    total_ += in.size();
    for (uint8_t b : in) {
      buf_[used_++] = b;
      if (used_ == 64) {
        compress(buf_.data());
        used_ = 0;
      }
    }
  }
  bool final(uint8_t* out) override {
    uint64_t bits = total_ * 8;
    uint8_t one = 0x80;
    update(Bytes(&one, 1));
    uint8_t zero = 0;
    while (used_ != 56) update(Bytes(&zero, 1));
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
    update(Bytes(len, 8));
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
    return true;
  }
  size_t size() const override { return 20; }
  size_t block() const override { return 64; }

 private:
  static uint32_t f(int round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
      case 0: return (x & y) | (~x & z);
      case 2: return y ^ (x | ~z);
      default: return x ^ y ^ z;
    }
  }
  void compress(const uint8_t* p) {
    uint32_t x[20];
    for (int i = 0; i < 16; ++i)
      x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k)
        x[16 + k] = x[kDerive[r][k][0]] ^ x[kDerive[r][k][1]] ^ x[kDerive[r][k][2]] ^ x[kDerive[r][k][3]];
      for (int s = 0; s < 20; ++s) {
        uint32_t t = rol(a, kRotA[s]) + f(r, b, c, d) + e + x[kOrder[r][s]] + kConst[r];
        e = d;
        d = c;
        c = rol(b, kRotB[r]);
        b = a;
        a = t;
      }
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    plat::Wipe(x, sizeof(x));
  }
  std::array<uint32_t, 5> h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

std::unique_ptr<Hasher> make_has160() { return std::make_unique<Has160>(); }

}  // namespace tarvok
