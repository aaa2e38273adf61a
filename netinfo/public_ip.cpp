#include "netinfo/public_ip.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "net/ip.h"

namespace kavro::netinfo {

namespace {

struct bodySink {
  std::string data;
  size_t max = 0;
  bool full = false;  // stopped reading at max on purpose
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<bodySink*>(userdata);
  size_t n = size * nmemb;
  size_t room = sink->max - std::min(sink->max, sink->data.size());
  if (n <= room) {
    sink->data.append(ptr, n);
    return n;
  }
  sink->data.append(ptr, room);
  sink->full = true;
  return 0;  // makes curl stop the transfer: the rest of the body is not wanted
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

// One GET of url. Success when the headers arrived and the body was read to its end or to
// the byte bound; the status is the caller's to judge.
Result<reply> fetch(const Ctx& ctx, const std::string& url, const PublicIPConfig& cfg) {
  globalInit();
  std::unique_ptr<CURL, easyDeleter> h(curl_easy_init());
  std::unique_ptr<CURLM, multiDeleter> m(curl_multi_init());
  if (!h || !m) return Error::New("curl init failed");
  std::unique_ptr<curl_slist, slistDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));

  Duration limit = cfg.Timeout;
  if (auto rem = ctx->Remaining()) limit = std::min(limit, *rem);
  // Rounded up, so that a transfer cut short by the caller's deadline ends after it.
  long ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  bodySink sink;
  sink.max = cfg.MaxBodyBytes;
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // libcurl reads http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY itself, but not the upper
  // case HTTP_PROXY, which the rest of the agent's HTTP clients honour.
  const char* lower = std::getenv("http_proxy");
  const char* upper = std::getenv("HTTP_PROXY");
  if (text::HasPrefix(text::ToLower(url), "http:") && (!lower || !*lower) && upper && *upper)
    curl_easy_setopt(e, CURLOPT_PROXY, upper);

  curl_multi_add_handle(m.get(), e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      finished = true;
      break;
    }
    if (ctx->Done()) break;
    // The context's descriptor wakes the wait when the caller gives up.
    curl_waitfd wfd{ctx->Fd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(m.get(), wfd.fd >= 0 ? &wfd : nullptr, wfd.fd >= 0 ? 1 : 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m.get(), e);
  if (!finished) return Error::Wrap("get " + url, ctx->Err() ? ctx->Err() : Error::New("transfer failed"));
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.full))
    return Error::New("get " + url + ": " + curl_easy_strerror(result));
  reply r;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
  r.body = std::move(sink.data);
  return r;
}

}  // namespace

PublicIPConfig& DefaultPublicIPConfig() {
  static PublicIPConfig cfg;
  return cfg;
}

std::string PublicAddressText(std::string_view s) {
  auto ip = net::ParseAddress(text::TrimSpace(s));
  if (!ip || !net::IsPublic(*ip)) return "";
  return net::ToText(net::Unmapped(*ip));
}

std::string ExtractPublicIP(std::string_view content_type, std::string_view body) {
  if (text::ToLower(content_type).find("application/json") != std::string::npos) {
    auto parsed = json::Parse(body);
    if (parsed && parsed->is_object()) {
      for (std::string_view key : {"ip", "ip_addr", "ipAddress", "address"}) {
        auto v = json::GetString(*parsed, key);
        if (!v) continue;
        if (auto addr = PublicAddressText(*v); !addr.empty()) return addr;
      }
    }
  }
  return PublicAddressText(body);
}

Result<std::string> DiscoverPublicIP(const Ctx& ctx) { return DiscoverPublicIP(ctx, DefaultPublicIPConfig()); }

Result<std::string> DiscoverPublicIP(const Ctx& ctx, const PublicIPConfig& cfg) {
  for (const auto& url : cfg.Endpoints) {
    // The transfer's own limit is cut to the caller's deadline, so it may expire a moment
    // before the context notices; both mean the caller has run out of time.
    auto left = ctx->Remaining();
    if (ctx->Done() || (left && *left <= Duration::zero())) break;
    auto r = fetch(ctx, url, cfg);
    if (!r || r->status < 200 || r->status > 299) continue;
    if (auto addr = ExtractPublicIP(r->content_type, r->body); !addr.empty()) return addr;
  }
  return Error::New("public ip lookup failed");
}

}  // namespace kavro::netinfo
