// libFuzzer target for what the LAN side reads from outside: discovery datagrams from any
// host on the LAN, cache.json and devices.json from disk, and `ip` output. The first byte
// picks the reader; none may crash or hang, whatever the rest holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netinfo/interfaces.h"
#include "tuya/arp.h"
#include "tuya/cache.h"
#include "tuya/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro::tuya;
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
    case 1: {
      // As the listener does: cut to the read buffer, then parse on each port.
      if (in.size() > kDiscoveryBufferSize) in.resize(kDiscoveryBufferSize);
      for (int port : discoveryPorts) {
        auto r = parseDiscoveryMessage(in, port, UDPAddr{"192.168.1.2", 6666});
        if (r.accepted && (r.packet.IP.empty() || r.packet.GwID.empty())) __builtin_trap();
      }
      break;
    }
    case 2:
      (void)ParseDeviceCache(in);
      break;
    case 3:
      (void)ParseCloudDevices(in);
      break;
    default:
      (void)kavro::netinfo::InterfacesFromIpAddrJSON(in);
      (void)ParseARPTable(in);
      break;
  }
  return 0;
}
