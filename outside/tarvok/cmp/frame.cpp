/*
 * Carries CMP messages in HTTP/1.x POST requests and answers over a connected socket, accepting
 * only answers that declare their length. A request is built whole in memory, and SendAll writes
 * bytes out. ReceiveAnswer reads from the socket until the head is complete, while SplitAnswer
 * starts from an answer already in memory; both rely on HeadEnd and ParseHead, so the same head
 * checks apply. No state is kept between calls.
 */
#include "cmp/frame.h"

#include <tarvok/cmp.h>

#include <plat/secure.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace tarvok::cmp {
namespace {

// Copies nothing: the text is valid only while the bytes under v are.
std::string_view AsText(plat::ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ParseDecimal(std::string_view s, size_t& out) {
  // Twelve digits bound the input. The digit check matters because from_chars would accept "12x"
  // as 12 and stop.
  if (s.empty() || s.size() > 12) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

// Position just past the empty line that ends the head, or 0.
size_t HeadEnd(plat::ByteView v) {
  // The shortest match ends at index 3 and gives 4, so 0 can't be mistaken for a position.
  for (size_t i = 3; i < v.size(); ++i)
    if (v[i - 3] == '\r' && v[i - 2] == '\n' && v[i - 1] == '\r' && v[i] == '\n') return i + 1;
  return 0;
}

}  // namespace

std::vector<uint8_t> BuildRequest(std::string_view host, plat::ByteView body) {
  std::string head = "POST /pkix/ HTTP/1.1\r\nHost: ";
  head.append(host);
  head += "\r\nContent-Type: application/pkixcmp\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Expects the head up to and including its empty line. Fields of out are filled along the way, so
// out.status is already set when KTO_ERR_CMP_HTTP_STATUS is returned.
int ParseHead(plat::ByteView head, HttpHead& out) {
  out = HttpHead{};
  plat::ByteReader r(head);
  plat::ByteView line;
  if (!r.Until('\n', line)) return KTO_ERR_CMP_FRAME;
  std::string_view status = Trim(AsText(line));
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ') return KTO_ERR_CMP_FRAME;
  size_t code = 0;
  // In "HTTP/1.1 200 OK" the code sits at 9 to 11 and a space at 12. The reason may be absent, but
  // "HTTP/1.1 2000" is refused.
  if (!ParseDecimal(status.substr(9, 3), code) || (status.size() > 12 && status[12] != ' ')) return KTO_ERR_CMP_FRAME;
  out.status = static_cast<int>(code);
  // HTTP/1.0 closes by default and later minor versions stay open; a Connection field below can
  // override either.
  out.close = status[7] == '0';
  bool haveLength = false, pkixcmp = false;
  while (true) {
    if (!r.Until('\n', line)) return KTO_ERR_CMP_FRAME;
    std::string_view field = AsText(line);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return KTO_ERR_CMP_FRAME;
    std::string_view name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
    if (EqualNoCase(name, "Content-Length")) {
      size_t n = 0;
      if (!ParseDecimal(value, n)) return KTO_ERR_CMP_FRAME;
      // A repeated length is tolerated only if equal: 120 twice passes, 120 then 121 leaves the
      // body's end ambiguous.
      if (haveLength && n != out.contentLength) return KTO_ERR_CMP_FRAME;
      haveLength = true;
      out.contentLength = n;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      // A transfer coding such as chunked would put framing bytes inside the body, which is
      // counted here purely by Content-Length.
      return KTO_ERR_CMP_FRAME;
    } else if (EqualNoCase(name, "Content-Type")) {
      std::string_view type = value.substr(0, value.find(';'));
      pkixcmp = EqualNoCase(Trim(type), "application/pkixcmp");
    } else if (EqualNoCase(name, "Connection")) {
      if (EqualNoCase(value, "close")) out.close = true;
      if (EqualNoCase(value, "keep-alive")) out.close = false;
    }
  }
  if (!r.empty()) return KTO_ERR_CMP_FRAME;
  // Tested before length and type, so an HTML error page is reported as an HTTP error, not as a
  // malformed answer.
  if (out.status != 200) return KTO_ERR_CMP_HTTP_STATUS;
  if (!haveLength) return KTO_ERR_CMP_FRAME;
  // Must precede success, since ReceiveAnswer reserves this many bytes.
  if (out.contentLength > KTO_CMP_MAX_ANSWER) return KTO_ERR_CMP_TOO_LARGE;
  if (!pkixcmp) return KTO_ERR_CMP_FRAME;
  return 0;
}

int SplitAnswer(plat::ByteView whole, HttpHead& head, plat::ByteView& body) {
  size_t end = HeadEnd(whole.first(std::min(whole.size(), kMaxHead)));
  if (!end) return KTO_ERR_CMP_FRAME;
  if (int rc = ParseHead(whole.first(end), head)) return rc;
  // Both missing and surplus bytes fail. On success body is a view into whole, not a copy.
  if (whole.size() - end != head.contentLength) return KTO_ERR_CMP_FRAME;
  body = whole.subspan(end);
  return 0;
}

int SendAll(int fd, plat::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part: if 600 of 1000 bytes go out, the next round starts at offset 600.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KTO_ERR_CMP_SEND;
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Appends what arrives next (at most limit bytes). 0, or RECEIVE when the
// peer ended, failed or stayed silent for the time-out.
template <class Buffer>
int ReadSome(int fd, int timeoutMs, Buffer& into, size_t limit) {
  // A signal during poll or recv restarts the wait with the full time-out.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return KTO_ERR_CMP_RECEIVE;
    uint8_t chunk[4096];
    size_t want = std::min(limit, sizeof chunk);
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KTO_ERR_CMP_RECEIVE;
    into.insert(into.end(), chunk, chunk + n);
    return 0;
  }
}

}  // namespace

int ReceiveAnswer(int fd, int timeoutMs, HttpHead& head, std::vector<uint8_t>& body) {
  // What was read may hold the body's first bytes: wiped on every way out.
  plat::SecureBytes buf;
  buf.reserve(kMaxHead);
  size_t end = 0;
  // Byte by byte would be slow; reading past the head is fine, the rest
  // belongs to the body (nothing is pipelined on this connection).
  while (!(end = HeadEnd(buf))) {
    if (buf.size() >= kMaxHead) return KTO_ERR_CMP_FRAME;
    // The limit keeps buf within its reserved size, and the check above keeps it nonzero; a
    // zero-byte recv would look like a closed peer.
    if (int rc = ReadSome(fd, timeoutMs, buf, kMaxHead - buf.size())) return rc;
  }
  if (int rc = ParseHead(plat::ByteView(buf).first(end), head)) return rc;
  if (buf.size() - end > head.contentLength) return KTO_ERR_CMP_FRAME;
  body.clear();
  body.reserve(head.contentLength);  // no reallocation leaves a copy behind
  body.assign(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.end());
  // Asks for just the missing bytes, so body can't outgrow its reservation. With length 0 the loop
  // is skipped; on failure body keeps the part received.
  while (body.size() < head.contentLength)
    if (int rc = ReadSome(fd, timeoutMs, body, head.contentLength - body.size())) return rc;
  return 0;
}

}  // namespace tarvok::cmp
