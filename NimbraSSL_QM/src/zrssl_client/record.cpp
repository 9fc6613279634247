// Records over the caller's socket: sends and receives with a time-out, whole
// writes and exact reads, alerts, and the protection of records once the
// handshake has switched it on (MAC without sequence number, zero padding and
// a length byte, the block cipher of the suite).
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/digest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "context.h"

namespace zrssl {
namespace {

using Clock = std::chrono::steady_clock;

// Switches the socket to non-blocking mode for one scope, and back.
class NonBlocking {
 public:
  // If the flags cannot be read, flags_ stays negative: ok() is then false and the destructor
  // leaves the socket alone.
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    ok_ = flags_ >= 0 && fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~NonBlocking() {
    if (flags_ >= 0) {
      // Callers judge a failed send or receive by errno after this object is gone, so the fcntl
      // call must not disturb it.
      int saved = errno;
      fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK);
      errno = saved;
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_, flags_;
  bool ok_ = false;
};

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Gives select's result: positive when the socket is ready, 0 after the time-out, -1 on failure. A
// descriptor of FD_SETSIZE or more is refused, because FD_SET would write outside the set.
int WaitFor(int fd, bool write, int seconds) {
  if (fd >= FD_SETSIZE) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{seconds, 0};
  return select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
}

// Maps a suite's block_code to the cipher numbers for the two directions, which may differ.
struct CipherRow {
  uint8_t code;
  int protect, open;
};
// Code 34 protects with 21 and opens with 12, as the cipher table has it.
constexpr CipherRow kCiphers[] = {{21, 9, 9},   {31, 8, 8},   {32, 21, 21}, {33, 12, 12},
                                  {34, 21, 12}, {35, 31, 31}, {36, 1, 1},   {37, 1, 1}};

// Room a record's payload takes on when protected: the MAC, padding to a
// block, its length byte and the cipher's own padding block.
constexpr size_t kProtectionRoom = 20 + 15 + 1 + 16;
// Sizes the MAC buffers and splits the digest scratch: the inner digest starts at 0, the outer one
// at 20.
constexpr size_t kMacMax = 20;

// The MAC of a record into mac (secret.size() bytes) through a kept digest
// engine, its two digests held in scratch: false for an unknown hash code or a
// secret longer than the digest.
bool MacThrough(tarvok::KeptDigest& engine, plat::SecureBytes& scratch, uint8_t hashCode,
                std::span<const uint8_t> secret, uint8_t type, std::span<const uint8_t> payload, uint8_t* mac) {
  int digest;
  size_t pad;
  // The hash code picks the digest and how many pad bytes follow the secret; code 1, for example,
  // takes digest 2 with 48 of them.
  switch (hashCode) {
    case 1: digest = 2, pad = 48; break;
    case 11: digest = 3, pad = 40; break;
    case 21: digest = 4, pad = 40; break;
    default: return false;
  }
  static constexpr auto kPads = [] {
    std::array<std::array<uint8_t, 48>, 2> p{};
    p[0].fill(0x36);
    p[1].fill(0x5c);
    return p;
  }();
  // The length goes in high byte first, so 300 payload bytes are hashed as 01 2C after the type.
  const uint8_t head[3] = {type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  if (!engine.Start(digest)) return false;
  const size_t size = engine.Size();
  // The secret's length is also the length of the MAC handed out, so it may not exceed the digest.
  if (secret.empty() || secret.size() > size) return false;
  scratch.resize(2 * kMacMax);  // kept between records: no allocation after the first
  uint8_t* inner = scratch.data();
  // The inner digest covers secret, 0x36 pad, type, length and payload. The outer one covers
  // secret, 0x5c pad and the inner digest, so the same engine is started twice.
  engine.Update(secret);
  engine.Update({kPads[0].data(), pad});
  engine.Update(head);
  engine.Update(payload);
  if (!engine.Finish(inner) || !engine.Start(digest)) return false;
  engine.Update(secret);
  engine.Update({kPads[1].data(), pad});
  engine.Update({inner, size});
  if (!engine.Finish(inner + kMacMax)) return false;
  std::memcpy(mac, inner + kMacMax, secret.size());
  return true;
}

// The direction's cipher keyed for cipher and key; keyed again only when
// either changed since the last record.
bool KeyedFor(RecordDirection& d, int cipher, std::span<const uint8_t> key, bool encrypt) {
  // Holds the cipher number in its first byte and the key after it, which is why the sizes differ
  // by one.
  plat::SecureBytes& was = d.keyed_with;
  if (d.cipher.Keyed() && was.size() == key.size() + 1 && was[0] == cipher &&
      std::memcmp(was.data() + 1, key.data(), key.size()) == 0)
    return true;
  // Forgotten before the new keying, so that a failure cannot leave a note that matches on the
  // next record.
  was.clear();
  if (d.cipher.Key(cipher, key, encrypt) != 0) return false;
  was.push_back(static_cast<uint8_t>(cipher));
  was.insert(was.end(), key.begin(), key.end());
  return true;
}

}  // namespace

// Returns the code it stores, so callers can record and return an error in one statement. A later
// call overwrites an earlier error.
int Fail(ZRSSL_CONTEXT* ctx, int code) {
  ctx->error = code;
  return code;
}

// Sends what the socket takes, possibly less than n. A time-out of 0 means a plain send in the
// socket's own mode.
long SendTimeout(int fd, const uint8_t* p, size_t n, int flags, int timeout) {
  // A peer that has closed then shows as an error return instead of raising SIGPIPE in the host
  // process.
  flags |= MSG_NOSIGNAL;
  if (timeout == 0) return ::send(fd, p, n, flags);
  auto deadline = Clock::now() + std::chrono::seconds(timeout);
  NonBlocking nb(fd);
  if (!nb.ok()) return -1;
  long r = ::send(fd, p, n, flags);
  while (r < 0 && WouldBlock()) {
    int ready = WaitFor(fd, true, timeout);
    if (ready < 0) return -1;
    // Nothing was sent in either case. EINTR and 0 both tell WriteAll that there was no progress
    // but no fatal error, and it then checks its own deadline.
    if (ready == 0) {
      if (Clock::now() >= deadline) {
        errno = EINTR;
        return -1;
      }
      return 0;
    }
    r = ::send(fd, p, n, flags);
    // Pauses when select reported room but the send still found none, so the loop does not spin.
    if (r < 0 && WouldBlock()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

// Waits at most once and then tries once more, so it may give fewer than n bytes, or 0 when the
// peer has closed.
long RecvTimeout(int fd, uint8_t* p, size_t n, int flags, int timeout) {
  if (timeout == 0) return ::recv(fd, p, n, flags);
  NonBlocking nb(fd);
  if (!nb.ok()) return -1;
  long r = ::recv(fd, p, n, flags);
  if (r < 0 && WouldBlock()) {
    int ready = WaitFor(fd, false, timeout);
    if (ready <= 0) {
      // select sets no errno when it times out, so the time-out is marked here for the caller.
      if (ready == 0) errno = EWOULDBLOCK;
      return -1;
    }
    r = ::recv(fd, p, n, flags);
  }
  return r;
}

// Returns the bytes written, which is fewer than n when the deadline passes, or -1 on a real
// error. With a time-out of 0 there is no deadline.
long WriteAll(int fd, int timeout, const uint8_t* p, size_t n) {
  // A peer that never reads would keep the interrupted send going for ever:
  // the whole write ends at the time-out's deadline.
  auto deadline = Clock::now() + std::chrono::seconds(timeout);
  size_t done = 0;
  while (done < n) {
    long r = SendTimeout(fd, p + done, n - done, 0, timeout);
    // EINTR covers both a signal and SendTimeout's own time-out; the loop goes on from the bytes
    // already sent.
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) done += static_cast<size_t>(r);
    if (done < n && timeout > 0 && Clock::now() >= deadline) break;
  }
  return static_cast<long>(done);
}

namespace {

// n bytes, or fewer when the peer closes: all of them before the deadline (a
// peer that drips a byte at a time gets no fresh time-out per byte), or -1.
long ReadExactlyBefore(int fd, Clock::time_point deadline, uint8_t* p, size_t n) {
  NonBlocking nb(fd);
  if (!nb.ok()) return -1;
  size_t done = 0;
  while (done < n) {
    const long r = ::recv(fd, p + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    // The peer has closed: the short count goes back, and ReadRecord sees that it differs from
    // what it asked for.
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (!WouldBlock()) return -1;
    // Rounded up, so that a remaining 0.4 ms is waited for as 1 ms and not taken as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    pollfd wait{fd, POLLIN, 0};
    // The cap keeps the value within poll's int argument. A longer wait is made of several rounds,
    // each working out the remaining time anew.
    if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000000))) < 0 && errno != EINTR) return -1;
  }
  return static_cast<long>(done);
}

// With a time-out of 0 the reads block without limit and the deadline is ignored. Otherwise a
// given deadline is shared with the caller's other reads, and without one a new time-out starts
// here.
long ReadExactlyWithin(int fd, int timeout, std::optional<Clock::time_point> deadline, uint8_t* p, size_t n) {
  if (timeout == 0) {
    size_t done = 0;
    while (done < n) {
      const long r = ::recv(fd, p + done, n - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }
  return ReadExactlyBefore(fd, deadline ? *deadline : Clock::now() + std::chrono::seconds(timeout), p, n);
}

}  // namespace

long ReadExactly(int fd, int timeout, uint8_t* p, size_t n) { return ReadExactlyWithin(fd, timeout, {}, p, n); }

ZRSSL_RECORD MakeRecord(const ZRSSL_CONTEXT* ctx, uint8_t type, std::span<const uint8_t> payload) {
  ZRSSL_RECORD rec;
  rec.type = type;
  rec.version[0] = ctx->version_major;
  rec.version[1] = ctx->version_minor;
  // Reserved before the copy so that ProtectRecord can append MAC, padding and cipher block
  // without moving the payload.
  rec.payload.reserve(payload.size() + kProtectionRoom);
  rec.payload.assign(payload.begin(), payload.end());
  rec.length[0] = static_cast<uint8_t>(payload.size() >> 8);
  rec.length[1] = static_cast<uint8_t>(payload.size());
  return rec;
}

// Returns 1 on success, not 0. The record goes out as it stands, so any protection has to be
// applied beforehand.
int WriteRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec) {
  // The header has two length bytes, so a larger payload could not be described.
  if (rec.payload.size() > 0xFFFF) return Fail(ctx, kMalformed);
  plat::SecureBytes buf;
  buf.reserve(5 + rec.payload.size());
  buf.insert(buf.end(), {rec.type, rec.version[0], rec.version[1], rec.length[0], rec.length[1]});
  buf.insert(buf.end(), rec.payload.begin(), rec.payload.end());
  long n = WriteAll(ctx->socket, ctx->timeout, buf.data(), buf.size());
  // A partial write counts as a failure too, since the peer would be left with half a record.
  if (n != static_cast<long>(buf.size())) return Fail(ctx, kWrite);
  return 1;
}

bool ReadRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec) {
  // One time-out for the whole record, its header and its payload.
  const auto deadline = Clock::now() + std::chrono::seconds(ctx->timeout > 0 ? ctx->timeout : 0);
  const int fd = ctx->socket, timeout = ctx->timeout;
  uint8_t head[5];
  // The type is read alone, so that a peer speaking something else is refused without waiting for
  // the other four header bytes.
  if (ReadExactlyWithin(fd, timeout, deadline, head, 1) != 1) return Fail(ctx, kRead), false;
  if (head[0] < 20 || head[0] > 23) return Fail(ctx, kMalformed), false;
  if (ReadExactlyWithin(fd, timeout, deadline, head + 1, 4) != 4) return Fail(ctx, kRead), false;
  // High byte first: 01 2C is 300. The value can reach 65535, and scratch must have room for that.
  size_t length = static_cast<size_t>(head[3]) << 8 | head[4];
  if (length == 0) return Fail(ctx, kRead), false;
  if (ReadExactlyWithin(fd, timeout, deadline, ctx->scratch, length) != static_cast<long>(length))
    return Fail(ctx, kRead), false;
  rec.type = head[0];
  std::memcpy(rec.version, head + 1, 2);
  std::memcpy(rec.length, head + 3, 2);
  rec.payload.assign(ctx->scratch, ctx->scratch + length);
  plat::Wipe(ctx->scratch, length);
  if (ctx->decrypt_on && OpenRecord(ctx, rec) != 0) return false;
  return true;
}

// The alert's code is stored last and so replaces an error from the write itself; description 40
// leaves -140.
void SendAlert(ZRSSL_CONTEXT* ctx, uint8_t level, uint8_t description) {
  const uint8_t body[2] = {level, description};
  ZRSSL_RECORD rec = MakeRecord(ctx, 21, body);
  WriteRecord(ctx, rec);
  ctx->error = -(100 + description);
}

// Digests the parts in order as if they were joined; the result is empty when the engine fails.
plat::SecureBytes Hash(int digest, std::initializer_list<std::span<const uint8_t>> parts) {
  tarvok::KeptDigest engine;
  if (!engine.Start(digest)) return {};
  for (auto p : parts) engine.Update(p);
  plat::SecureBytes out(engine.Size());
  if (!engine.Finish(out.data())) return {};
  return out;
}

// Gives 0 for an unknown code, which both callers report as kCrypto. Code 34 gives 21 for
// protecting and 12 for opening.
int RecordCipher(uint8_t blockCode, bool protect) {
  for (const auto& row : kCiphers)
    if (row.code == blockCode) return protect ? row.protect : row.open;
  return 0;
}

int ProtectRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec) {
  // Callers may pass a record before encryption starts; it then stays as it is.
  if (!ctx->encrypt_on) return 0;
  const auto& s = ctx->suite;
  RecordDirection& d = ctx->sending;
  if (s.mac_length > sizeof ctx->client_mac || s.key_length > sizeof ctx->client_key ||
      s.iv_length > sizeof ctx->client_iv)
    return Fail(ctx, kEncrypt);
  uint8_t mac[kMacMax];
  // The MAC is taken over the bare payload, so it must come before MAC and padding are appended.
  if (!MacThrough(d.digest, d.scratch, s.hash_code, {ctx->client_mac, s.mac_length}, rec.type, rec.payload, mac))
    return Fail(ctx, kEncrypt);
  const size_t bs = s.block_size ? s.block_size : 1;
  // Fills payload, MAC, padding and length byte to whole blocks. With 36 payload bytes, a 20-byte
  // MAC and blocks of 8, 57 leaves 1 over, so 7 zeros make 64; 35 bytes make 56 and need none. A
  // block size of 0 counts as 1 and gives no padding.
  const size_t pad = (bs - (rec.payload.size() + s.mac_length + 1) % bs) % bs;
  plat::SecureBytes& plain = rec.payload;  // protected in place
  plain.insert(plain.end(), mac, mac + s.mac_length);
  plain.insert(plain.end(), pad, 0);
  plain.push_back(static_cast<uint8_t>(pad));
  const int cipher = RecordCipher(s.block_code, true);
  if (!cipher) return Fail(ctx, kCrypto);
  if (!KeyedFor(d, cipher, {ctx->client_key, s.key_length}, true)) return Fail(ctx, kEncrypt);
  const size_t plainLength = plain.size();
  // The output can outgrow the input by a block, so room is made first. The pointers for the run
  // are taken after this, since resizing may move the buffer.
  plain.resize(plainLength + d.cipher.Block());
  const long n = d.cipher.Run({ctx->client_iv, s.iv_length}, {plain.data(), plainLength}, plain.data(), true);
  if (n <= 0 || n > 0xFFFF) return Fail(ctx, kEncrypt);
  plain.resize(static_cast<size_t>(n));
  // The header must now give the protected length, not the payload's.
  rec.length[0] = static_cast<uint8_t>(n >> 8);
  rec.length[1] = static_cast<uint8_t>(n);
  return 0;
}

int OpenRecord(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec) {
  if (!ctx->decrypt_on) return 0;
  const auto& s = ctx->suite;
  RecordDirection& d = ctx->receiving;
  const int cipher = RecordCipher(s.block_code, false);
  if (!cipher) return Fail(ctx, kCrypto);
  if (s.mac_length > sizeof ctx->server_mac || s.key_length > sizeof ctx->server_key ||
      s.iv_length > sizeof ctx->server_iv || !KeyedFor(d, cipher, {ctx->server_key, s.key_length}, false))
    return Fail(ctx, kDecryptEmpty);
  const size_t received = rec.payload.size();
  // Decrypted in place: the plain bytes never outnumber the cipher bytes.
  const long n = d.cipher.Run({ctx->server_iv, s.iv_length}, rec.payload, rec.payload.data(), true);
  if (n <= 0) return Fail(ctx, kDecryptEmpty);
  const uint8_t* out = rec.payload.data();
  // The last plain byte tells the padding length. For 64 bytes ending in 7 with a 20-byte MAC, 64
  // - (7 + 20 + 1) leaves 36 payload bytes, with the MAC right behind them.
  const long plainLength = n - (out[n - 1] + s.mac_length + 1);
  // A padding byte too large for the record makes the result negative, which must be caught before
  // it is used as a length. An empty payload is allowed.
  if (plainLength < 0 || plainLength > static_cast<long>(received)) return Fail(ctx, kCrypto);
  const std::span<const uint8_t> plain(out, static_cast<size_t>(plainLength));
  uint8_t mac[kMacMax], got[kMacMax];
  std::memcpy(got, out + plainLength, s.mac_length);
  // Computed over the stripped payload and its length, matching what ProtectRecord hashed.
  const bool made = MacThrough(d.digest, d.scratch, s.hash_code, {ctx->server_mac, s.mac_length}, rec.type, plain, mac);
  rec.payload.resize(static_cast<size_t>(plainLength));
  rec.length[0] = static_cast<uint8_t>(plainLength >> 8);
  rec.length[1] = static_cast<uint8_t>(plainLength);
  // The comparison takes the same time wherever the bytes differ. By now the payload is already
  // decrypted and cut, so a caller must not use it when this fails.
  if (!made || !plat::EqualConstantTime(mac, s.mac_length, got, s.mac_length)) return Fail(ctx, kMacMismatch);
  return 0;
}

}  // namespace zrssl
