#include "tuya/cloud.h"

#include <mutex>

#include "core/timefmt.h"
#include "core/text.h"
#include "http/client.h"
#include "tuya/crypto.h"

namespace kavro::tuya {
namespace {

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

CloudSettings& processSettings() {
  static CloudSettings s;
  return s;
}

CloudTransport withDefaults(CloudTransport t) {
  if (t.timeout <= Duration::zero()) t.timeout = kCloudTimeout;
  if (t.max_reply_bytes == 0) t.max_reply_bytes = kMaxCloudReplyBytes;
  if (!t.unixMillis) {
    t.unixMillis = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
    };
  }
  return t;
}

// Reply decoding errors never quote the reply: a broken reply may hold a token or a key.
Error decodeError(const Error& parse) {
  const std::string& t = parse.text();
  size_t cut = t.find("; last read");
  return Error::New(cut == std::string::npos ? t : t.substr(0, cut));
}

Error typeError(std::string_view member, std::string_view want) {
  return Error::New("json: member " + std::string(member) + ": expected " + std::string(want));
}

// A text member: absent or null gives "", another type an error.
Error readText(const json::Json& obj, std::string_view key, std::string* out) {
  const json::Json* v = json::Get(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return typeError(key, "string");
  *out = v->get<std::string>();
  return Error();
}

Error readBool(const json::Json& obj, std::string_view key, bool* out) {
  const json::Json* v = json::Get(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return typeError(key, "bool");
  *out = v->get<bool>();
  return Error();
}

// The reply as a JSON object.
Result<json::Json> replyObject(std::string_view body) {
  auto parsed = json::Parse(body, kMaxCloudReplyBytes);
  if (!parsed) return decodeError(parsed.error());
  if (!parsed->is_object()) return Error::New("json: reply is not an object");
  return parsed;
}

}  // namespace

CloudSettings DefaultCloudSettings() {
  std::lock_guard<std::mutex> lock(settingsMu());
  CloudSettings s = processSettings();
  s.transport = withDefaults(std::move(s.transport));
  return s;
}

void SetDefaultCloudSettings(CloudSettings settings) {
  std::lock_guard<std::mutex> lock(settingsMu());
  processSettings() = std::move(settings);
}

std::string regionBaseURL(const CloudEndpoints& endpoints, std::string_view region) {
  if (region == "eu") return endpoints.eu;
  if (region == "cn") return endpoints.cn;
  if (region == "in") return endpoints.in;
  return endpoints.us;
}

std::string CloudClient::CalculateSignature(std::string_view method, std::string_view path, std::string_view body,
                                            int64_t timestamp,
                                            const std::map<std::string, std::string>& headers) const {
  std::string signedHeaders;
  if (auto it = headers.find("Signature-Headers"); it != headers.end() && !it->second.empty()) {
    for (const auto& name : text::Split(it->second, ':')) {
      auto h = headers.find(name);
      if (h == headers.end()) continue;
      signedHeaders += name + ":" + h->second + "\n";
    }
  }
  std::string stringToSign = text::ToUpper(method);
  stringToSign += "\n";
  stringToSign += text::HexEncode(SHA256(body));
  stringToSign += "\n";
  stringToSign += signedHeaders;
  stringToSign += "\n";
  if (!text::HasPrefix(path, "/")) stringToSign += "/";
  stringToSign += path;

  std::string message = ClientID + AccessToken + std::to_string(timestamp) + stringToSign;
  return text::ToUpper(text::HexEncode(computeSHA256HMAC(Secret, message)));
}

void CloudClient::DoRequest(std::string_view method, std::string_view path, BodyDone done) const {
  DoRequest(method, path, path, {}, std::move(done));
}

void CloudClient::DoRequest(std::string_view method, std::string_view path, std::string_view body,
                            BodyDone done) const {
  DoRequest(method, path, path, body, std::move(done));
}

void CloudClient::DoRequest(std::string_view method, std::string_view path, std::string_view signedPath,
                            std::string_view body, BodyDone done) const {
  CloudTransport transport = withDefaults(HTTPClient);
  http::Outgoing req;
  req.method = std::string(method);
  // BaseURL without trailing "/", then one "/", then the path without leading "/".
  std::string_view base = BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  req.url = std::string(base) + "/" + std::string(rel);
  req.body = std::string(body);

  int64_t t = transport.unixMillis();
  req.headers = {{"client_id", ClientID},
                 {"t", std::to_string(t)},
                 {"sign_method", "HMAC-SHA256"},
                 {"mode", "cors"}};
  if (!AccessToken.empty()) req.headers.emplace_back("access_token", AccessToken);
  req.headers.emplace_back("sign", CalculateSignature(method, signedPath, body, t));

  req.timeout = transport.timeout;
  req.connect_timeout = transport.timeout;
  req.max_reply_bytes = transport.max_reply_bytes;
  req.ca_file = transport.ca_file;
  req.connect_to = transport.connect_to;
  // Only the time-out bounds a request.
  http::Start(Background(), std::move(req),
              [limit = transport.max_reply_bytes, done = std::move(done)](Result<http::Incoming> reply) {
                if (!reply) return done(reply.error());
                if (reply->truncated)
                  return done(Error::New("read response body: more than " + std::to_string(limit) + " bytes"));
                done(std::move(reply->body));
              });
}

CloudClient NewCloudClient(std::string baseURL, std::string clientID, std::string secret) {
  CloudClient c;
  c.BaseURL = std::move(baseURL);
  c.ClientID = std::move(clientID);
  c.Secret = std::move(secret);
  c.HTTPClient = DefaultCloudSettings().transport;
  return c;
}

NewCloudClientFn& newCloudClientHook() {
  static NewCloudClientFn hook = NewCloudClient;
  return hook;
}

Result<TokenReply> ParseTokenReply(std::string_view body) {
  auto obj = replyObject(body);
  if (!obj) return obj.error();
  TokenReply r;
  if (Error err = readBool(*obj, "success", &r.Success)) return err;
  if (Error err = readText(*obj, "msg", &r.Msg)) return err;
  const json::Json* result = json::Get(*obj, "result");
  if (result && !result->is_null()) {
    if (!result->is_object()) return typeError("result", "object");
    if (Error err = readText(*result, "access_token", &r.AccessToken)) return err;
  }
  return r;
}

Result<DevicePage> ParseDevicePage(std::string_view body) {
  auto obj = replyObject(body);
  if (!obj) return obj.error();
  DevicePage p;
  if (Error err = readBool(*obj, "success", &p.Success)) return err;
  if (Error err = readText(*obj, "msg", &p.Msg)) return err;
  const json::Json* result = json::Get(*obj, "result");
  if (!result || result->is_null()) return p;
  if (!result->is_object()) return typeError("result", "object");
  if (Error err = readBool(*result, "has_more", &p.HasMore)) return err;
  if (Error err = readText(*result, "last_row_key", &p.LastRowKey)) return err;
  const json::Json* devices = json::Get(*result, "devices");
  if (!devices || devices->is_null()) return p;
  if (!devices->is_array()) return typeError("devices", "array");
  for (const auto& d : *devices) {
    if (!d.is_object()) return typeError("devices", "array of objects");
  }
  p.Devices = *devices;
  return p;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace kavro::tuya
