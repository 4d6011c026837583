// Raw loopback clients for the benchmarks: a TCP connection with time
// limits and a minimal HTTP/2 client that writes its frames by hand, for
// loads no well-behaved client library sends (a flood of opened and reset
// streams, windows that stay closed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::bench {

using std::chrono::milliseconds;

// A TCP connection to 127.0.0.1 with send and receive time limits; -1 when
// the connection fails.
inline int Connect(uint16_t port, milliseconds limit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval t{static_cast<time_t>(limit.count() / 1000),
            static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// ---------------------------------------------------------------------------
// A minimal HTTP/2 client connection: frames written by hand (HPACK literals
// without indexing or Huffman coding), the peer's flow-control windows
// respected, its SETTINGS and PINGs acknowledged. Nothing it receives is
// kept; an observer, when given, sees the kind of every frame that arrives
// on a stream.

class H2 {
 public:
  // Called on the connection's reading thread with a frame's type, flags and
  // stream id, for the HEADERS, DATA and RST_STREAM frames of streams.
  using Observer = std::function<void(uint8_t type, uint8_t flags, uint32_t stream)>;

  // `window` is the receive window this side announces for each stream.
  // With `replenish`, the connection's receive window is given back as data
  // arrives (else the peer may send 64 KiB in all).
  H2(uint16_t port, uint32_t window, Observer observer = nullptr, bool replenish = false)
      : observer_(std::move(observer)), replenish_(replenish) {
    fd_ = Connect(port, milliseconds(2000));
    if (fd_ < 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    Setting(&settings, 0x4, window);  // SETTINGS_INITIAL_WINDOW_SIZE
    out += Frame(0x4, 0, 0, settings);
    Write(out);
    reader_ = std::thread([this] { Read(); });
  }
  ~H2() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !broken_; }
  // How long a write may wait for the peer to read (2 s unless set).
  void set_send_limit(milliseconds limit) {
    timeval t{static_cast<time_t>(limit.count() / 1000),
              static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  bool goaway() const { return goaway_; }
  // Streams the peer has reset.
  int resets() const { return resets_; }

  // Opens a gRPC call of `path`; gives the stream id.
  uint32_t Open(const std::string& path, bool flush = true) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = next_id_;
      next_id_ += 2;
      send_windows_[id] = peer_initial_window_;
    }
    std::string block;
    Literal(&block, ":method", "POST");
    Literal(&block, ":scheme", "http");
    Literal(&block, ":path", path);
    Literal(&block, ":authority", "127.0.0.1");
    Literal(&block, "content-type", "application/grpc");
    Literal(&block, "te", "trailers");
    pending_ += Frame(0x1, 0x4, id, block);  // HEADERS, END_HEADERS
    if (flush) Flush();
    return id;
  }

  void Reset(uint32_t id, bool flush = true) {
    std::string code = {0, 0, 0, 0x8};  // CANCEL
    pending_ += Frame(0x3, 0, id, code);
    {
      std::lock_guard<std::mutex> lock(mu_);
      send_windows_.erase(id);
    }
    if (flush) Flush();
  }

  // Ends this side of the stream (an empty DATA frame with END_STREAM).
  void End(uint32_t id, bool flush = true) {
    pending_ += Frame(0x0, 0x1, id, "");
    if (flush) Flush();
  }

  // Sends up to `n` bytes of `data` on the stream as far as the windows allow
  // now; gives the number sent.
  std::size_t Data(uint32_t id, const char* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
      std::size_t chunk;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = send_windows_.find(id);
        if (it == send_windows_.end()) break;
        int64_t allowed =
            std::min<int64_t>({it->second, conn_window_, static_cast<int64_t>(peer_max_frame_),
                               static_cast<int64_t>(n - sent)});
        if (allowed <= 0) break;
        chunk = static_cast<std::size_t>(allowed);
        it->second -= static_cast<int64_t>(chunk);
        conn_window_ -= static_cast<int64_t>(chunk);
      }
      pending_ += Frame(0x0, 0, id, std::string(data + sent, chunk));
      sent += chunk;
    }
    Flush();
    return sent;
  }

  void Flush() {
    if (!pending_.empty()) Write(pending_);
    pending_.clear();
  }

 private:
  static void Setting(std::string* out, uint16_t id, uint32_t value) {
    out->push_back(static_cast<char>(id >> 8));
    out->push_back(static_cast<char>(id));
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(value >> s));
  }
  static void Int7(std::string* out, std::size_t v) {
    if (v < 127) {
      out->push_back(static_cast<char>(v));
      return;
    }
    out->push_back(0x7f);
    v -= 127;
    while (v >= 128) {
      out->push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
  }
  static void Literal(std::string* out, const std::string& name, const std::string& value) {
    out->push_back(0x00);  // literal without indexing, new name
    Int7(out, name.size());
    *out += name;
    Int7(out, value.size());
    *out += value;
  }
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream,
                           const std::string& payload) {
    std::string f;
    const std::size_t n = payload.size();
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(stream >> s));
    return f + payload;
  }

  void Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (broken_ || !SendAll(fd_, bytes)) broken_ = true;
  }

  bool ReadExact(char* buf, std::size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, buf, n, 0);
      if (r == 0) return false;
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void Read() {
    std::vector<char> payload;
    for (;;) {
      unsigned char head[9];
      if (!ReadExact(reinterpret_cast<char*>(head), 9)) break;
      const std::size_t len = (head[0] << 16) | (head[1] << 8) | head[2];
      const uint8_t type = head[3], flags = head[4];
      const uint32_t stream =
          ((head[5] & 0x7fu) << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
      payload.resize(len);
      if (len > 0 && !ReadExact(payload.data(), len)) break;
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      if (type == 0x4 && !(flags & 0x1)) {  // SETTINGS
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (std::size_t i = 0; i + 6 <= len; i += 6) {
            const uint16_t id = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
            const uint32_t v =
                (uint32_t{p[i + 2]} << 24) | (p[i + 3] << 16) | (p[i + 4] << 8) | p[i + 5];
            if (id == 0x4) {
              const int64_t delta = static_cast<int64_t>(v) - peer_initial_window_;
              for (auto& [sid, w] : send_windows_) w += delta;
              peer_initial_window_ = v;
            } else if (id == 0x5) {
              peer_max_frame_ = v;
            }
          }
        }
        Write(Frame(0x4, 0x1, 0, ""));
      } else if (type == 0x8 && len == 4) {  // WINDOW_UPDATE
        const int64_t inc = ((p[0] & 0x7f) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        std::lock_guard<std::mutex> lock(mu_);
        if (stream == 0) {
          conn_window_ += inc;
        } else if (auto it = send_windows_.find(stream); it != send_windows_.end()) {
          it->second += inc;
        }
      } else if (type == 0x6 && !(flags & 0x1)) {  // PING
        Write(Frame(0x6, 0x1, 0, std::string(payload.begin(), payload.end())));
      }
      if (stream != 0 && observer_ && (type == 0x0 || type == 0x1 || type == 0x3)) {
        observer_(type, flags, stream);
      }
      if (type == 0x0 && replenish_ && len > 0) {  // DATA: give the window back
        unread_ += len;
        if (unread_ >= 16384) {
          std::string inc;
          for (int sh = 24; sh >= 0; sh -= 8) inc.push_back(static_cast<char>(unread_ >> sh));
          Write(Frame(0x8, 0, 0, inc));
          unread_ = 0;
        }
      } else if (type == 0x3) {  // RST_STREAM
        ++resets_;
        std::lock_guard<std::mutex> lock(mu_);
        send_windows_.erase(stream);
      } else if (type == 0x7) {  // GOAWAY
        goaway_ = true;
      }
    }
    broken_ = true;
  }

  const Observer observer_;
  const bool replenish_;
  std::size_t unread_ = 0;  // the reading thread only
  int fd_ = -1;
  std::thread reader_;
  std::mutex write_mu_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> goaway_{false};
  std::atomic<int> resets_{0};
  std::string pending_;  // the attack's own thread only

  std::mutex mu_;
  uint32_t next_id_ = 1;                      // guarded by mu_
  int64_t peer_initial_window_ = 65535;       // guarded by mu_
  uint32_t peer_max_frame_ = 16384;           // guarded by mu_
  int64_t conn_window_ = 65535;               // guarded by mu_
  std::map<uint32_t, int64_t> send_windows_;  // guarded by mu_
};

// A gRPC message: the five-byte prefix and the bytes.
inline std::string GrpcMessage(const std::string& bytes) {
  std::string out(5, '\0');
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + bytes;
}

}  // namespace ostrel::bench
