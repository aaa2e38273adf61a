// Tuya LAN discovery. Devices announce themselves with UDP broadcasts on ports 6666 (55AA in
// clear), 6667 (55AA, AES-ECB) and 7000 (6699, AES-GCM) and answer discovery requests sent to
// those ports. A run listens on the three ports for a fixed window, sends requests on every
// scannable interface at the start and then periodically, drops repeats, merges what one
// device says on several ports into one record and fills gaps from the cloud device list and
// the neighbour table.
//
// A run is an operation on the loop: its listeners read asynchronously, its window and request
// period are timers of a TimeSource, and it starts no thread. Sockets are reached through two
// replaceable hooks (listenPacketHook, dialUDPHook) so tests can feed datagrams without any
// network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "netinfo/interfaces.h"
#include "tuya/arp.h"

namespace kavro::tuya {

// One device as heard. JSON members are those of the device broadcast.
struct DiscoveryPacket {
  std::string IP;       // "ip": the broadcast's, else the datagram's source address
  std::string GwID;     // "gwId"
  std::string ID;       // "id" (left out when empty)
  int64_t Active = 0;   // "active"
  int64_t Ability = 0;  // "ability"
  bool Encrypt = false;  // "encrypt"
  std::string Product;  // "productKey"
  std::string Version;  // "version"
  std::string Name;     // "name" (left out when empty)
  json::Json Token;     // "token" (left out when null)
  std::string MAC;      // "mac" (left out when empty)
  std::string From;     // "from" (left out when empty); "app" marks a request, not a device
  int Port = 0;         // the UDP port the datagram arrived on; not in JSON

  bool operator==(const DiscoveryPacket&) const = default;
};

json::OrderedJson ToJSON(const DiscoveryPacket& p);
// Decodes a device broadcast. Member names match case-insensitively; a member of the wrong
// type is an error, a null one leaves the field alone.
Result<DiscoveryPacket> DiscoveryPacketFromJSON(std::string_view text);

// Ports listened on and sent to, in this order.
inline constexpr int discoveryPorts[3] = {6666, 6667, 7000};
// Datagrams are read into a buffer of this size; longer ones are cut.
inline constexpr size_t kDiscoveryBufferSize = 4096;

// ---- socket hooks -----------------------------------------------------------------------------

struct UDPAddr {
  std::string ip;  // empty when unknown
  int port = 0;
  std::string String() const;  // "ip:port"
};

// Used on the loop only.
class discoveryListener {
 public:
  using ReadDone = std::function<void(Error err, size_t n, UDPAddr src)>;
  virtual ~discoveryListener() = default;
  // Ends the pending read, if any: its done still runs, later, with an error.
  virtual void Close() = 0;
  // Reads one datagram into buf (cut to its size; buf outlives the read); done runs on the
  // loop with its length and source, or the error. One read at a time.
  virtual void AsyncReadFrom(std::string& buf, ReadDone done) = 0;
};

class packetConn {
 public:
  virtual ~packetConn() = default;
  // Binds exclusively (no address reuse): while one run holds a port no other can open it.
  virtual Result<std::unique_ptr<discoveryListener>> ListenUDP(const std::string& network, const UDPAddr& local) = 0;
};

class udpConn {
 public:
  virtual ~udpConn() = default;
  virtual Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // Sends without waiting: a full send buffer is an error.
  virtual Error Write(std::string_view data, size_t* n) = 0;
};

using ListenPacketFn = std::function<std::shared_ptr<packetConn>()>;
// network "udp4", local (address, port 0), remote (broadcast address, port); the socket may
// send to a broadcast address.
using DialUDPFn = std::function<Result<std::unique_ptr<udpConn>>(const std::string& network, const UDPAddr& local,
                                                                 const UDPAddr& remote)>;
// Set at start to the system sockets; read at every run.
ListenPacketFn& listenPacketHook();
DialUDPFn& dialUDPHook();
std::shared_ptr<packetConn> defaultListenPacket();
Result<std::unique_ptr<udpConn>> defaultDialUDP(const std::string& network, const UDPAddr& local,
                                                const UDPAddr& remote);

// ---- a run ----------------------------------------------------------------------------------

// Cloud device records (JSON objects) by device id.
using CloudDevices = std::map<std::string, json::Json>;

struct DiscoveryRunOptions {
  Duration window = std::chrono::seconds(8);
  // Requests go out at the start and then at this period while the run lasts.
  Duration request_interval = std::chrono::seconds(6);
  // The clock of the window, the request period and repeat detection; the system's when null.
  TimeSource* time = nullptr;
};

using DiscoveryDone = std::function<void(Result<std::vector<DiscoveryPacket>>)>;

// Starts a run on the loop: it listens for the whole window and then calls done on the loop
// with the devices heard, ordered by gateway id. When nothing was heard it fails with the first
// listener error, else the first request error, and otherwise returns an empty list. A ctx that
// ends first ends the run at once with ctx's error; every listener is closed before done runs.
void StartDiscovery(const DiscoveryRunOptions& opts, std::vector<netinfo::NetworkInterface> interfaces,
                    CloudDevices cloud, ARPTable arp, const Ctx& ctx, DiscoveryDone done);

// ---- the pieces of a run ----------------------------------------------------------------------

std::vector<Error> sendDiscoveryRequests(const std::vector<netinfo::NetworkInterface>& interfaces);
Result<std::string> buildDiscoveryRequestPayloadForPort(std::string_view address, int port);
Result<std::string> build55AADiscoveryRequestPayload(std::string_view address, bool encrypted);
Result<std::string> build6699DiscoveryRequestPayload(std::string_view address);

struct ParsedDiscovery {
  DiscoveryPacket packet;
  bool accepted = false;
};
ParsedDiscovery parseDiscoveryMessage(std::string_view datagram, int port, const UDPAddr& source);
// The JSON text a datagram carries, in any of the three forms, or why it carries none.
Result<std::string> decodeDiscoveryPacket(std::string_view datagram);
Result<std::string> decode55AADiscoveryPacket(std::string_view datagram);
Result<std::string> decode6699DiscoveryPacket(std::string_view datagram);
bool isJSONPayload(std::string_view bytes);

using SeenTimes = std::map<std::string, Clock::time_point>;
bool isRecentDuplicatePacket(SeenTimes& seen, Clock::time_point now, const DiscoveryPacket& packet);
void storeDiscoveryPacket(std::map<std::string, DiscoveryPacket>& devices, DiscoveryPacket packet);
DiscoveryPacket mergeDiscoveryPackets(DiscoveryPacket stored, const DiscoveryPacket& incoming);
DiscoveryPacket enrichDiscoveryPacket(const CloudDevices& cloud, const ARPTable& arp, DiscoveryPacket packet);

// The plain text of a JSON value: "" for null, texts as they are, true/false, numbers in the
// shortest general form (3.3, 1.234567e+06); objects and arrays as compact JSON.
std::string plainTextForm(const json::Json& value);
// plainTextForm of obj[key] (absent counts as null) with blanks around removed.
std::string stringifyField(const json::Json* value);

}  // namespace kavro::tuya
