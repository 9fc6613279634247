// The PKI core's socket layer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "machine_fixture.h"
#include "tsp/sockets.h"

namespace {

using namespace oskel::net;

// Checks how the socket layer fails: on a closed port, a bad address, a short buffer or a peer
// that does not read, with the right code and text and no descriptor left behind. The count from
// /proc/self/fd includes the two dot entries and the directory's own descriptor, so only the
// difference between two counts means anything.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(Sockets, AClosedPortLeavesNoDescriptorOpen) {
  int port = nimbra::test::PickFreePort();
  int before = OpenDescriptors();
  EXPECT_EQ(KTO_ConnectT("127.0.0.1", port, 2, 0), -1);
  EXPECT_EQ(KTO_ConnectT("127.0.0.1", port, 0, 0), -1);  // blocking connect
  EXPECT_EQ(OpenDescriptors(), before);
  char err[128] = "";
  int s = kto_client_open_port(nullptr, nullptr, err);
  ASSERT_GE(s, 0);
  EXPECT_EQ(kto_client_connect(err, s, "127.0.0.1", port, 1, 0, sizeof err), kConnectFailed);
  EXPECT_NE(std::string(err).find("socket pending error: ["), std::string::npos) << err;
  EXPECT_EQ(kto_client_connect(err, s, nullptr, port, 1, 0, sizeof err), kBadAddress);
  EXPECT_STREQ(err, "Server IP is NULL.");
  KTO_Close_Sock(s);
}

TEST(Sockets, NamesAndBufferSizes) {
  char addr[64], err[128];
  struct Case {
    const char* host;
    unsigned size;
    const char* address;  // null: fails with error
    const char* error;
  } cases[] = {
      {"10.0.0.1", 64, "10.0.0.1", nullptr},
      {"10.0.0.1", 8, nullptr, "ZRQV_GetHostByName: too small buf size (bufLen)"},
      {"localhost", 15, nullptr, "too small buf size (bufLen)"},
      {"localhost", 16, "127.0.0.1", nullptr},
      {"no-such-host.invalid", 64, nullptr, "HOST_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    err[0] = 0;
    char* r = kto_getHostByName_r(c.host, addr, err, c.size, sizeof err);
    if (c.address) {
      ASSERT_EQ(r, addr);
      EXPECT_STREQ(addr, c.address);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_STREQ(err, c.error);
    }
  }
  EXPECT_EQ(kto_getHostByName_r(nullptr, addr, err, sizeof addr, sizeof err), nullptr);
  char tiny[8];
  // Eight bytes hold seven characters and the terminator.
  EXPECT_STREQ(kto_local_getSockErrStr("error : connect()", tiny, sizeof tiny), "error :");  // cut, terminated
  EXPECT_STREQ(kto_local_getSockErrStr("x", nullptr, 10), "");
  PortOptions bad;
  bad.error_size = sizeof err;
  EXPECT_EQ(kto_client_open_port(&bad, "300.1.2.3", err), kBadAddress);
  EXPECT_STREQ(err, "error: bad ip");
}

TEST(Sockets, AnUnwritableSocketTimesOutWithoutSending) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string chunk(65536, 'x');
  // The other end does not read, so sending goes on until the buffers are full and send fails.
  while (send(sv[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  // Zero means that the wait ran out, as opposed to an error.
  EXPECT_EQ(writable_timeo(sv[0], 0), 0);
  EXPECT_EQ(KTO_SendDataT(sv[0], 0, "abc", 3, 1), -1);
  tarvok::OwnedBin in;
  EXPECT_EQ(KTO_ReadDataT(sv[1] + 1000, in.get(), 1), -1);  // not a descriptor: the wait fails
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
