// The server's first record as the client splits and parses it: the limits of
// its message, chain and name lists, and malformed messages, as one table.
#include <NimbraSSL_QM.h>
#include <gtest/gtest.h>

#include <machine_fixture.h>
#include <test_pki.h>

#include <vector>

#include "zrssl_client/handshake.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first, so Put(b, 300, 3) adds 00 01 2C. Bits of v above
// those n bytes are dropped without notice.
void Put(Bytes& b, size_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// The length is three bytes and counts the body alone: Msg(14, {}) gives 0E 00 00 00.
Bytes Msg(uint8_t type, const Bytes& body) {
  Bytes m{type};
  Put(m, body.size(), 3);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
// By default the body is 2 + 32 + 1 + 32 + 3 = 70 bytes. The session id's length goes into a
// single byte, so sidLength must stay below 256 for the message to be well formed.
Bytes Hello(size_t sidLength = 32, uint8_t family = 2, uint8_t number = 2) {
  Bytes b{3, 0};
  b.insert(b.end(), 32, 0x11);
  b.push_back(uint8_t(sidLength));
  b.insert(b.end(), sidLength, 0x22);
  b.insert(b.end(), {family, number, 0});
  return Msg(2, b);
}
// Lengths nest: each certificate carries its own, and one more in front covers the whole list with
// those inner lengths included.
Bytes Chain(const Bytes& der, int count) {
  Bytes list;
  for (int i = 0; i < count; ++i) {
    Put(list, der.size(), 3);
    list.insert(list.end(), der.begin(), der.end());
  }
  Bytes body;
  Put(body, list.size(), 3);
  body.insert(body.end(), list.begin(), list.end());
  return Msg(11, body);
}
// Every name is an empty DER SEQUENCE of two bytes behind a two-byte length. At four bytes a name,
// 128 names make a list of 512 bytes.
Bytes Request(int names) {
  Bytes list;
  for (int i = 0; i < names; ++i) Put(list, 2, 2), list.insert(list.end(), {0x30, 0x00});
  Bytes body{1, 1};
  Put(body, list.size(), 2);
  body.insert(body.end(), list.begin(), list.end());
  return Msg(13, body);
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SslFirstFlight, LimitsAndMalformedMessages) {
  nimbra::test::TempDir dir;
  nimbra::test::TestCa ca(dir.path(), "/C=KR/O=Nimbra Test/CN=Flight CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const Bytes der = ca.cert().der;
  const Bytes done = Msg(14, {});
  // Limits are tested on both sides: five certificates and 128 names pass, six and 129 fail.
  const struct {
    const char* name;
    Bytes record;
    int code;
  } cases[] = {
      {"hello, five certificates, request of 128 names, done", Join({Hello(), Chain(der, 5), Request(128), done}), 0},
      {"six messages in one record", Join({Hello(), Chain(der, 1), Request(1), done, done, done}), -110},
      {"six certificates", Join({Hello(), Chain(der, 6), done}), -110},
      {"129 CA names", Join({Hello(), Chain(der, 1), Request(129), done}), -110},
      {"session id of length 0", Join({Hello(0), done}), -110},
      {"family 1 number 14", Join({Hello(32, 1, 14), done}), -110},
      {"family 2 number 9", Join({Hello(32, 2, 9), done}), -110},
      {"family 3", Join({Hello(32, 3, 1), done}), -110},
      {"a message longer than the record", Bytes{2, 0, 0, 200, 3, 0}, -110},
      {"a certificate that does not decode", Join({Hello(), Chain(Bytes{0x30, 0x01, 0x00}, 1), done}), -146},
      {"message type 99", Join({Hello(), Msg(99, {0}), done}), -147},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bytes are 2, so the value reads the same in either byte order and matches Hello's
    // default family and number.
    const uint16_t suite = 0x0202;
    const unsigned char version[2] = {3, 0};
    ZRSSL_CLIENT_CONFIG* cfg =
        ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, [](ZRSSL_DATA_LIST*) { return 1; });
    ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, nullptr, -1, nullptr, 0, nullptr);
    // Starts as true so that the check below proves the call cleared it.
    bool resume = true;
    EXPECT_EQ(zrssl::ProcessFirstFlight(ctx, c.record, false, &resume), c.code);
    if (c.code == 0) {
      EXPECT_FALSE(resume);
      EXPECT_EQ(ctx->cert_requested, 1);
    }
    ZRSSL_Free_SSL_Context(ctx);
    ZRSSL_Free_Client_Config(cfg);
  }
}

}  // namespace
