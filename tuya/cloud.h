// The Tuya cloud OpenAPI client: request signing, one signed request through the agent's HTTP
// client, and the token request. A client is built for one call and used by one task; it
// holds the project's access secret and, once fetched, an access token: neither ever goes
// into an error text or a log line.
//
// Requests never block: each is a transfer of the agent's HTTP client, and its outcome comes
// back on the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::tuya {

// The OpenAPI data centres.
inline constexpr std::string_view kTuyaCloudUS = "https://openapi.tuyaus.com";
inline constexpr std::string_view kTuyaCloudEU = "https://openapi.tuyaeu.com";
inline constexpr std::string_view kTuyaCloudCN = "https://openapi.tuyacn.com";
inline constexpr std::string_view kTuyaCloudIN = "https://openapi.tuyain.com";

inline constexpr Duration kCloudTimeout = std::chrono::seconds(10);
// A page of 50 devices is a few tens of KiB; a reply beyond this is not the cloud's.
inline constexpr size_t kMaxCloudReplyBytes = 1 << 20;

struct CloudEndpoints {
  std::string us = std::string(kTuyaCloudUS);
  std::string eu = std::string(kTuyaCloudEU);
  std::string cn = std::string(kTuyaCloudCN);
  std::string in = std::string(kTuyaCloudIN);
};

// How requests travel: the agent's HTTP client with this overall limit per request.
struct CloudTransport {
  Duration timeout = kCloudTimeout;
  size_t max_reply_bytes = kMaxCloudReplyBytes;
  std::string ca_file;  // certificate authorities to trust instead of the system's (tests)
  std::vector<std::string> connect_to;  // where a data centre's host is reached instead (tests)
  // Unix time in milliseconds, the "t" of every request.
  std::function<int64_t()> unixMillis;
};

// What the cloud calls use, replaceable as a whole by tests; empty members get the defaults.
struct CloudSettings {
  CloudEndpoints endpoints;
  CloudTransport transport;
};
CloudSettings DefaultCloudSettings();
void SetDefaultCloudSettings(CloudSettings settings);

// The data centre of a region key compared exactly: "eu", "cn" and "in" select theirs, any
// other text the US one.
std::string regionBaseURL(const CloudEndpoints& endpoints, std::string_view region);

class CloudClient {
 public:
  std::string BaseURL;  // scheme and host, with or without a trailing "/"
  std::string ClientID;
  std::string Secret;
  std::string AccessToken;  // empty until a token request succeeded
  CloudTransport HTTPClient;

  // HMAC-SHA256 under Secret of ClientID + AccessToken + timestamp + string to sign, as 64
  // upper-case hexadecimal digits. The string to sign is the upper-case method, the SHA-256 of
  // the body in hexadecimal, the signed-header block (lines "name:value\n" for the names listed
  // in headers["Signature-Headers"], split at ":"; empty without it) and the path with a
  // leading "/", joined with "\n".
  std::string CalculateSignature(std::string_view method, std::string_view path, std::string_view body,
                                 int64_t timestamp, const std::map<std::string, std::string>& headers = {}) const;

  // One signed request; done runs once on the loop with the reply body whatever the HTTP
  // status, or the transport's error. The signature covers path exactly as given.
  using BodyDone = std::function<void(Result<std::string> body)>;
  void DoRequest(std::string_view method, std::string_view path, BodyDone done) const;
  void DoRequest(std::string_view method, std::string_view path, std::string_view body, BodyDone done) const;

  // The same request for a path whose query carries escaped values: the cloud checks the
  // signature over the query with its keys in alphabetical order and its values unescaped, so
  // the request goes out as path and is signed as signedPath (that form of it).
  void DoRequest(std::string_view method, std::string_view path, std::string_view signedPath, std::string_view body,
                 BodyDone done) const;

  // The account's devices, every page of them, as the cloud lists them; done runs once on the
  // loop.
  using DevicesDone = std::function<void(Result<json::Json> devices)>;
  void GetDevices(DevicesDone done) const;
};

// A client without token, with the transport of DefaultCloudSettings().
CloudClient NewCloudClient(std::string baseURL, std::string clientID, std::string secret);

// The constructor the synchronisation builds its client with; NewCloudClient unless replaced.
using NewCloudClientFn = std::function<CloudClient(const std::string& baseURL, const std::string& clientID,
                                                   const std::string& secret)>;
NewCloudClientFn& newCloudClientHook();

inline constexpr std::string_view kTokenPath = "/v1.0/token?grant_type=1";

// The token reply: {"result": {"access_token": text}, "success": bool, "msg": text}. Members
// absent or null take their zero value; members of another type fail the decoding.
struct TokenReply {
  std::string AccessToken;
  bool Success = false;
  std::string Msg;
};
Result<TokenReply> ParseTokenReply(std::string_view body);

// One page of the device list reply: {"result": {"devices": [objects], "has_more": bool,
// "last_row_key": text}, "success": bool, "msg": text}.
struct DevicePage {
  json::Json Devices = json::Json::array();
  bool HasMore = false;
  std::string LastRowKey;
  bool Success = false;
  std::string Msg;
};
Result<DevicePage> ParseDevicePage(std::string_view body);

// Query-component escaping: unreserved characters as they are, everything else %XX.
std::string QueryEscape(std::string_view s);

}  // namespace kavro::tuya
