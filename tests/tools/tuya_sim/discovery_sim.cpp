#include "tests/tools/tuya_sim/discovery_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tuya/crypto.h"
#include "tuya/frame.h"
#include "tuya/udp.h"

namespace kavro::tuya::sim {

namespace {

// Devices announce with this command number.
constexpr uint32_t kCmdAnnounce = 0x13;

std::mutex logMu;

Error sendTo(const std::string& ip, int port, const std::string& data, bool broadcast) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return Error::New("sim: bad address " + ip);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("sim: socket", errno);
  int on = 1;
  if (broadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::close(fd);
  if (n < 0) return ErrnoError("sim: sendto " + ip + ":" + std::to_string(port), e);
  return Error();
}

}  // namespace

Result<std::string> AnnouncementDatagram(const json::Json& announcement, int port, uint32_t seq) {
  const std::string text = json::Encode(announcement);
  const std::string retcode(4, '\0');
  localMessage m;
  m.seq = seq;
  m.cmd = kCmdAnnounce;
  switch (port) {
    case 6666:
      m.payload = retcode + text;
      return pack55AAmessage("", m);
    case 6667: {
      auto ct = EncryptECB(udpDiscoveryKey(), text);
      if (!ct) return ct.error();
      m.payload = retcode + *ct;
      return pack55AAmessage("", m);
    }
    case 7000:
      m.prefix = kPrefix6699;
      m.payload = retcode + text;
      return pack6699Message(udpDiscoveryText, m);
    default:
      return Error::New("sim: no announcement form for port " + std::to_string(port));
  }
}

void DiscoverySimulator::logLine(const std::string& line) {
  if (!opts_.log) return;
  std::lock_guard<std::mutex> l(logMu);
  opts_.log(line);
}

Error DiscoverySimulator::Start(DiscoverySimOptions opts) {
  opts_ = std::move(opts);
  stop_ = false;
  for (int port : opts_.listen_ports) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("sim: socket", errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, opts_.bind_address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      ::close(fd);
      Stop();
      return ErrnoError("sim: bind port " + std::to_string(port), e);
    }
    fds_.push_back(fd);
  }
  for (size_t i = 0; i < fds_.size(); ++i) {
    int fd = fds_[i], port = opts_.listen_ports[i];
    tasks_.emplace_back([this, fd, port] { listenLoop(fd, port); });
  }
  if (!opts_.broadcast_address.empty()) tasks_.emplace_back([this] { announceLoop(); });
  return Error();
}

void DiscoverySimulator::Stop() {
  stop_ = true;
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

void DiscoverySimulator::announceLoop() {
  uint32_t seq = 0;
  while (!stop_) {
    for (const auto& dev : opts_.devices) {
      for (int port : opts_.broadcast_ports) {
        auto d = AnnouncementDatagram(dev, port, seq++);
        if (!d) {
          logLine("error " + d.error().text());
          continue;
        }
        Error e = sendTo(opts_.broadcast_address, port, *d, true);
        logLine(e ? "error " + e.text() : "announce port=" + std::to_string(port));
      }
    }
    for (auto waited = std::chrono::milliseconds(0); waited < opts_.broadcast_interval && !stop_;
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void DiscoverySimulator::listenLoop(int fd, int port) {
  std::string buf(kDiscoveryBufferSize, '\0');
  uint32_t seq = 0;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n <= 0) continue;
    auto payload = decodeDiscoveryPacket(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!payload) continue;
    auto req = json::Parse(*payload);
    if (!req || json::GetString(*req, "from").value_or("") != "app") continue;  // our own announcements
    std::string to = json::GetString(*req, "ip").value_or("");
    if (to.empty()) continue;
    for (const auto& dev : opts_.devices) {
      auto d = AnnouncementDatagram(dev, port, seq++);
      if (!d) continue;
      Error e = sendTo(to, port, *d, false);
      logLine(e ? "error " + e.text() : "answer port=" + std::to_string(port) + " to=" + to);
    }
  }
}

}  // namespace kavro::tuya::sim
