/*
 * Runs a small WebSocket server on the loopback interface that sends the same text to every
 * connected client. One thread accepts connections and starts a thread for each, which performs
 * the upgrade handshake, sends the optional greeting and then discards input. A socket enters
 * ready_ only after that, and broadcast() writes to the sockets listed there. lock_ guards ready_
 * and the list of threads, and closeAll() ends the connections and joins their threads.
 */
#include "broadcast_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velto::websocket::testing {

namespace {

// The fixed GUID that RFC 6455 has every server append to the client's key.
constexpr char kWebsocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string acceptKey(const std::string& key) {
  const std::string joined = key + kWebsocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 turns the 20-byte digest into 4 * 7 = 28 characters; the extra byte takes the
  // terminating NUL, which the returned length leaves out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// The value of header `name` (given in lower case) in a request, or "".
std::string header(const std::string& request, const std::string& name) {
  // Only the search uses the lower-cased copy. The value is cut from the original, because the
  // base64 key is case-sensitive.
  std::string lower(request);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line; together with the colon
  // it makes up the 3 added below.
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  std::size_t begin = at + name.size() + 3;
  const std::size_t end = request.find("\r\n", begin);
  while (begin < end && request[begin] == ' ') ++begin;
  return request.substr(begin, end - begin);
}

bool sendAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

BroadcastServer::~BroadcastServer() {
  // The flag is cleared before the listener is shut down, so that the accept loop, once woken,
  // sees it and ends. Joining that thread before closeAll() means no new reader can be added
  // during the clean-up.
  running_.store(false);
  if (listener_ != -1) {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  if (acceptor_.joinable()) acceptor_.join();
  closeAll();
}

bool BroadcastServer::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ == -1) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, which getsockname() then reports.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  // Set before the thread starts, or the accept loop could find it false and end at once.
  running_.store(true);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void BroadcastServer::acceptLoop() {
  while (running_.load()) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) continue;
    std::lock_guard<std::mutex> guard(lock_);
    readers_.emplace_back([this, fd] { serve(fd); });
  }
}

void BroadcastServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  // The request may arrive in pieces, so the whole text so far is searched for the blank line.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(header(request, "sec-websocket-key")) + "\r\n";
  const std::string protocol = header(request, "sec-websocket-protocol");
  // A client may offer several protocols separated by commas; the reply names just the first.
  if (!protocol.empty()) reply += "Sec-WebSocket-Protocol: " + protocol.substr(0, protocol.find(',')) + "\r\n";
  reply += "\r\n";
  if (!sendAll(fd, reply.data(), reply.size())) {
    ::close(fd);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Up to 125 bytes the length fits in the frame's second byte; a longer greeting is not sent.
  if (!greeting_.empty() && greeting_.size() < 126) {
    std::string frame{static_cast<char>(0x81), static_cast<char>(greeting_.size())};
    frame += greeting_;
    if (!sendAll(fd, frame.data(), frame.size())) {
      ::close(fd);
      return;
    }
  }
  {
    // Joining the list after the greeting keeps a broadcast from arriving before it or in its
    // middle. From here on closeAll() closes the descriptor, so this thread does not.
    std::lock_guard<std::mutex> guard(lock_);
    ready_.push_back(fd);
  }
  // Whatever the client sends (it sends nothing but control frames here) is thrown away,
  // until closeAll() shuts the socket.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Counts clients past the handshake, including those that have since disconnected, as only
// closeAll() empties the list.
std::size_t BroadcastServer::connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_.size();
}

std::size_t BroadcastServer::broadcast(const std::string& text) {
  char frame[4 + 65536];
  std::size_t header = 2;
  frame[0] = static_cast<char>(0x81);  // final fragment, text
  if (text.size() < 126) {
    frame[1] = static_cast<char>(text.size());
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes are written as 1 and 44.
    frame[1] = 126;
    frame[2] = static_cast<char>(text.size() >> 8);
    frame[3] = static_cast<char>(text.size() & 0xff);
    header = 4;
  }
  const std::size_t length = std::min(text.size(), std::size_t{65535});
  std::memcpy(frame + header, text.data(), length);
  // Held during all the sends, so that two broadcasts cannot mix their frames on one socket.
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t sent = 0;
  for (const int fd : ready_) sent += sendAll(fd, frame, header + length) ? 1 : 0;
  return sent;
}

void BroadcastServer::closeAll() {
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const int fd : ready_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since one of them may be waiting for
    // it to enter ready_.
    readers.swap(readers_);
  }
  for (std::thread& reader : readers) reader.join();
  std::lock_guard<std::mutex> guard(lock_);
  // Closed only after the joins, so no reader can still be receiving on a descriptor number that
  // has been reused.
  for (const int fd : ready_) ::close(fd);
  ready_.clear();
}

}  // namespace velto::websocket::testing
