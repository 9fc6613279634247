// MD2 (RFC 1319): OpenSSL 3 no longer carries it; Nettle does.
#include "internal/hasher.h"

#include <nettle/md2.h>

namespace tarvok {
namespace {

class Md2 final : public Hasher {
 public:
  Md2() { md2_init(&ctx_); }
  Md2(const Md2&) = default;
  ~Md2() override { plat::Wipe(&ctx_, sizeof(ctx_)); }
  std::unique_ptr<Hasher> clone() const override { return std::make_unique<Md2>(*this); }
  void update(Bytes in) override { md2_update(&ctx_, in.size(), in.data()); }
  bool final(uint8_t* out) override {
    md2_digest(&ctx_, MD2_DIGEST_SIZE, out);
    return true;
  }
  size_t size() const override { return MD2_DIGEST_SIZE; }
  size_t block() const override { return MD2_BLOCK_SIZE; }

 private:
  md2_ctx ctx_;
};

}  // namespace

std::unique_ptr<Hasher> make_md2() { return std::make_unique<Md2>(); }

}  // namespace tarvok
