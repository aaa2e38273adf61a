#include "backup/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/fs.h"
#include "core/loop.h"
#include "core/process.h"
#include "http/client.h"
#include "logger/logger.h"
#include "socket/catalogue.h"

namespace kavro::backup {

namespace {

// Reply bodies are not wanted; a server that sends a long one is cut off after this much.
constexpr size_t kMaxDiscardedReplyBytes = 64 << 10;

void defaultRun(const Ctx& ctx, const std::vector<std::string>& argv, Options::RunDone done) {
  process::Command cmd;
  cmd.argv = argv;
  cmd.output = process::Output::Combined;
  process::RunAsync(ctx, cmd, process::kMaxOutput, [done = std::move(done)](Error err, process::RunResult res) {
    done(std::move(err), std::move(res.output));
  });
}

bool hostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' || c == '$' ||
         c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

// Whether url can be a request target at all, before anything is sent: "scheme://authority"
// followed by a path, query or fragment. The scheme itself is the client's to judge.
Error checkURL(std::string_view url) {
  auto bad = [](const char* why) { return Error::Wrap("parse url", Error::New(why)); };
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return bad("malformed input to a url function");
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("no scheme part in the url");
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))))
      return bad("bad scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad("no host part in the url");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("bad ipv6 address");
    std::string_view addr = authority.substr(1, close - 1);
    std::string_view zone;
    if (auto pct = addr.find('%'); pct != std::string_view::npos) {
      zone = addr.substr(pct + 1);
      addr = addr.substr(0, pct);
    }
    if (addr.find(':') == std::string_view::npos) return bad("bad ipv6 address");
    for (unsigned char c : addr) {
      if (!std::isxdigit(c) && c != ':' && c != '.') return bad("bad ipv6 address");
    }
    for (unsigned char c : zone) {
      if (!hostChar(c)) return bad("bad ipv6 address");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad("bad ipv6 address");
    host = authority.substr(0, close + 1);
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return bad("no host part in the url");
  if (host.front() != '[') {
    for (unsigned char c : host) {
      if (!hostChar(c)) return bad("bad hostname");
    }
  }
  if (port.size() > 5) return bad("port number was not a decimal number between 0 and 65535");
  long value = 0;
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return bad("port number was not a decimal number between 0 and 65535");
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return bad("port number was not a decimal number between 0 and 65535");
  return Error();
}

}  // namespace

void UploadFile(const Ctx& ctx, const std::string& url, int fd, int64_t size, Duration timeout, UploadDone done) {
  if (Error err = checkURL(url)) {
    loop::Post([done = std::move(done), err = std::move(err)] {
      UploadOutcome out;
      out.create_error = err;
      done(std::move(out));
    });
    return;
  }
  // The client reads the body on the loop, piece by piece, as the connection takes it.
  struct Source {
    int fd;
    int err = 0;
  };
  auto src = std::make_shared<Source>(Source{fd});
  http::Outgoing req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "application/gzip"}};
  req.body_source = [src](char* buf, size_t n) -> size_t {
    for (;;) {
      ssize_t r = ::read(src->fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      // Ends the body early: the transfer fails, and the read error is reported.
      src->err = errno;
      return 0;
    }
  };
  req.body_size = size;
  req.timeout = timeout;
  req.max_reply_bytes = kMaxDiscardedReplyBytes;
  http::Start(ctx, std::move(req), [src, done = std::move(done)](Result<http::Incoming> reply) {
    UploadOutcome out;
    if (src->err != 0) {
      out.transport_error = ErrnoError("read archive", src->err);
    } else if (!reply) {
      out.transport_error = reply.error();
    } else {
      out.status = reply->status;
    }
    done(std::move(out));
  });
}

std::shared_ptr<Jobs> Jobs::New(std::shared_ptr<socket::Sender> sender, std::string token, Options opts) {
  return std::shared_ptr<Jobs>(new Jobs(std::move(sender), std::move(token), std::move(opts)));
}

Jobs::Jobs(std::shared_ptr<socket::Sender> sender, std::string token, Options opts)
    : sender_(std::move(sender)), token_(std::move(token)), opts_(std::move(opts)) {
  if (!opts_.run) opts_.run = defaultRun;
}

bool Jobs::Start(const std::string& url) {
  if (!manager_.TryStart()) return false;
  performBackup(url);
  return true;
}

void Jobs::finish(const Error& status_err, const std::string& event_err) {
  manager_.Complete(status_err);
  notifyBackupCompleted(!status_err, event_err);
}

void Jobs::performBackup(const std::string& url, std::function<void()> done) {
  logger::Info("Starting backup process");
  auto [gen_ctx, gen_cancel] = WithTimeout(Background(), opts_.archive_timeout);
  opts_.run(gen_ctx, {"sysupgrade", "-k", "-b", opts_.archive_path},
            [self = shared_from_this(), url, gen_ctx = gen_ctx, gen_cancel = gen_cancel, done = std::move(done)](Error err, std::string output) {
              // Past the limit the tool was killed: the failure is the limit's, not the kill's.
              if (err && gen_ctx->Done()) err = gen_ctx->Err();
              gen_cancel();
              if (err) {
                logger::Error("Failed to generate backup archive", {{"error", err}, {"output", output}});
                self->finish(Error::Wrap("generation failed", err), "Generation failed: " + err.text());
                if (done) done();
                return;
              }
              self->uploadArchive(url, [self, done](Outcome out) {
                // The archive goes before the job is reported done: a job accepted right after
                // must not lose the archive it is writing at the same path.
                fs::Remove(self->opts_.archive_path);
                self->finish(out.status_error, out.event_error);
                if (done) done();
              });
            });
}

void Jobs::uploadArchive(const std::string& url, std::function<void(Outcome)> then) {
  const std::string& path = opts_.archive_path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = ErrnoError("open " + path, errno);
    logger::Error("Failed to open backup archive for upload", {{"error", err}});
    return then({Error::Wrap("open archive failed", err), "Open archive failed: " + err.text()});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = ErrnoError("stat " + path, errno);
    ::close(fd);
    logger::Error("Failed to stat backup archive", {{"error", err}});
    return then({Error::Wrap("stat archive failed", err), "Stat archive failed: " + err.text()});
  }

  auto [ctx, cancel] = WithTimeout(Background(), opts_.upload_timeout);
  UploadFile(ctx, url, fd, static_cast<int64_t>(st.st_size), opts_.upload_timeout,
             [fd, ctx = ctx, cancel = cancel, then = std::move(then)](UploadOutcome up) {
               ::close(fd);
               cancel();
               if (up.create_error) {
                 logger::Error("Failed to create HTTP request for upload", {{"error", up.create_error}});
                 return then({Error::Wrap("create upload request failed", up.create_error),
                              "Create upload request failed: " + up.create_error.text()});
               }
               if (up.transport_error) {
                 logger::Error("Failed to upload backup archive", {{"error", up.transport_error}});
                 return then(
                     {Error::Wrap("upload failed", up.transport_error), "Upload failed: " + up.transport_error.text()});
               }
               if (up.status < 200 || up.status > 299) {
                 logger::Error("Upload returned non-success status", {{"status", up.status}});
                 std::string code = std::to_string(up.status);
                 return then({Error::New("upload returned status " + code), "Upload returned status " + code});
               }
               logger::Info("Backup process completed successfully");
               then({});
             });
}

void Jobs::notifyBackupCompleted(bool success, const std::string& error) {
  if (!sender_) return;
  json::OrderedJson payload = json::OrderedJson::object();
  payload["type"] = std::string(panel::kTypeBackupCompleted);
  payload["token"] = token_;
  payload["success"] = success;
  if (!success) payload["error"] = error;
  auto [ctx, cancel] = WithTimeout(Background(), kBackupNotifyTimeout);
  Error err = sender_->SendMessage(ctx, payload);
  cancel();
  if (err) logger::Error("Failed to send backup completion notification", {{"error", err}});
}

}  // namespace kavro::backup
