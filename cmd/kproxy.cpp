#include "cmd/kproxy.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <ostream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/http/status.hpp>

#include "cmd/agent.h"
#include "cmd/kproxy_state.h"
#include "config/config.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/client.h"

namespace kavro::cmd {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(5);

std::string apiBase() {
  std::string addr = config::Global().GetString("api.addr");
  if (addr.empty()) addr = ":8743";
  if (addr.front() == ':') return "http://127.0.0.1" + addr;
  return "http://" + addr;
}

std::string statusLine(long code) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(code)));
  return std::to_string(code) + (reason.empty() ? "" : " " + std::string(reason.data(), reason.size()));
}

// One run: the state it renders, the stream and the interrupts, and the exit status once known.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(const KproxyOptions& opts, std::ostream& out, std::ostream& err, std::string base, std::string token)
      : opts_(opts), out_(out), err_(err), base_(std::move(base)), token_(std::move(token)), state_(opts.json) {}

  // The start call, then (unless its reply ends the run) the stream and the interrupts, all on
  // the loop; the caller waits for the status.
  void Begin(const std::string& upstream) {
    json::OrderedJson body = json::OrderedJson::object();
    body["replace_existing"] = true;
    body["source_dev"] = opts_.source_dev;
    body["source_ip"] = opts_.source_ip;
    body["ttl"] = opts_.ttl;
    body["upstream"] = upstream;
    http::Outgoing req = call("POST", "/kproxy/start");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::Encode(body);
    http::Start(Background(), std::move(req), [self = shared_from_this()](Result<http::Incoming> reply) {
      if (!reply) {
        self->err_ << "Error contacting agent API: " << reply.error().text() << "\n";
        return self->finish(1);
      }
      if (reply->status >= 400 && reply->status != 422) {
        self->err_ << "API Error: " << reply->body << "\n";
        return self->finish(1);
      }
      auto decoded = json::Parse(reply->body);
      json::Json obj = decoded && decoded->is_object() ? *decoded : json::Json::object();
      if (const json::Json* data = json::Get(obj, "data"); data && data->is_object()) {
        auto v = self->state_.Render(*data, self->out_);
        if (v.over) return self->finish(v.status);
      }
      self->watch();
    });
  }

  int Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return status_.has_value(); });
    return *status_;
  }

 private:
  http::Outgoing call(const std::string& method, const std::string& path) {
    http::Outgoing req;
    req.method = method;
    req.url = base_ + path;
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    if (method != "GET" || path != "/kproxy/stream") req.timeout = kCallLimit;
    return req;
  }

  // The stream and the interrupts, on the loop.
  void watch() {
    http::Outgoing req = call("GET", "/kproxy/stream");
    auto self = shared_from_this();
    req.on_head = [self](const http::Incoming& head) {
      self->head_seen_ = true;
      if (head.status != 200) {
        self->err_ << "Error streaming from API: " << statusLine(head.status) << "\n";
        self->finish(1);
      }
    };
    req.on_data = [self](std::string_view data) {
      self->consume(data);
      return true;
    };
    stream_ = http::Start(ctx_, std::move(req), [self](Result<http::Incoming> r) {
      if (self->finished()) return;
      if (!r) {
        if (!self->head_seen_) self->err_ << "Error connecting to stream: " << r.error().text() << "\n";
        else self->err_ << "Stream error: " << r.error().text() << "\n";
        return self->finish(1);
      }
      self->finish(0);  // the stream ended cleanly
    });
    watchSignals();
  }

  bool finished() {
    std::lock_guard l(mu_);
    return status_.has_value();
  }

  // On the loop.
  void finish(int status) {
    // The signal watch holds this run: closing its descriptor hands the pending read back to
    // the loop's queue, so nothing of the run is left parked in the reactor as the process ends.
    if (signals_) {
      boost::system::error_code ec;
      signals_->close(ec);
    }
    stream_.reset();  // its callbacks hold this run
    out_.flush();
    err_.flush();
    std::lock_guard l(mu_);
    if (status_) return;
    status_ = status;
    cancel_();
    cv_.notify_all();
  }

  void consume(std::string_view data) {
    if (finished()) return;
    auto r = reader_.Feed(data, state_, out_);
    if (r.too_long) return tooLong();
    if (r.over) finish(r.status);
  }

  void tooLong() {
    err_ << "Stream error: stream line longer than " << KproxyStreamReader::kMaxLine << " bytes\n";
    finish(1);
  }

  // SIGINT and SIGTERM, read from the loop: the first stops the session, a second one ends the
  // run at once.
  void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    signals_.emplace(loop::IO(), fd);
    readSignal();
  }

  void readSignal() {
    auto self = shared_from_this();
    signals_->async_read_some(boost::asio::buffer(&info_, sizeof info_), [self](const boost::system::error_code& ec, size_t n) {
      if (ec || n != sizeof self->info_) return;
      self->onSignal();
      self->readSignal();
    });
  }

  void onSignal() {
    if (finished()) return;
    if (++interrupts_ > 1) {
      err_ << "\n[forcing] Second Ctrl+C received, exiting immediately\n";
      return finish(130);
    }
    err_ << "\n[stopping] Ctrl+C received, stopping kproxy session...\n";
    err_.flush();
    auto self = shared_from_this();
    http::Start(Background(), call("DELETE", "/kproxy"), [self](Result<http::Incoming> r) {
      Error err = r.error();
      if (r && r->status >= 400) err = Error::New("stop request failed: " + std::string(text::TrimSpace(r->body)));
      if (!err) return;  // the stream now brings the snapshot without a session
      self->err_ << "Failed to stop kproxy cleanly: " << err.text() << "\n";
      self->finish(1);
    });
  }

  const KproxyOptions opts_;
  std::ostream& out_;
  std::ostream& err_;
  std::string base_, token_;
  KproxyCLIState state_;  // loop
  KproxyStreamReader reader_;
  bool head_seen_ = false;
  int interrupts_ = 0;
  signalfd_siginfo info_{};
  std::optional<boost::asio::posix::stream_descriptor> signals_;
  std::shared_ptr<http::Transfer> stream_;
  Ctx ctx_;
  CancelFn cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;

 public:
  void Init() { std::tie(ctx_, cancel_) = WithCancel(Background()); }
};

}  // namespace

int RunKproxy(const std::string& upstream, const KproxyOptions& opts, std::ostream& out, std::ostream& err) {
  auto token = identity::GetOrCreateToken(AgentTokenStore());
  if (!token) {
    err << "Error loading agent token: " << token.error().text() << "\n";
    return 1;
  }
  auto run = std::make_shared<Run>(opts, out, err, apiBase(), *token);
  run->Init();
  run->Begin(upstream);
  int status = run->Wait();
  out.flush();
  err.flush();
  return status;
}

}  // namespace kavro::cmd
