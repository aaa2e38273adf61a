#include "api/backup.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "core/thread.h"
#include "logger/logger.h"
#include "socket/catalogue.h"

namespace kavro::api {

namespace {

// Reply bodies are not wanted; a server that sends a long one is cut off after this much.
constexpr size_t kMaxDiscardedReplyBytes = 64 << 10;

Error defaultRun(const Ctx& ctx, const std::vector<std::string>& argv, std::string* output) {
  process::Command cmd;
  cmd.argv = argv;
  cmd.output = process::Output::Combined;
  process::RunResult res;
  Error err = process::Run(ctx, cmd, &res);
  if (output) *output = std::move(res.output);
  return err;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct ReadState {
  int fd;
  int err = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* st = static_cast<ReadState*>(p);
  for (;;) {
    ssize_t r = ::read(st->fd, buf, size * n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    st->err = errno;
    return CURL_READFUNC_ABORT;
  }
}

struct DiscardState {
  size_t total = 0;
  bool cut = false;
};

size_t discardReply(char*, size_t size, size_t n, void* p) {
  auto* st = static_cast<DiscardState*>(p);
  st->total += size * n;
  if (st->total > kMaxDiscardedReplyBytes) {
    st->cut = true;
    return 0;
  }
  return size * n;
}

int abortOnDone(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Context*>(p)->Done() ? 1 : 0;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

UploadOutcome UploadFile(const Ctx& ctx, const std::string& url, int fd, int64_t size, Duration timeout) {
  initCurl();
  UploadOutcome out;
  // The URL is never part of an error text: upload URLs commonly carry a signature.
  CURLU* u = curl_url();
  if (!u) {
    out.create_error = Error::New("parse url: out of memory");
    return out;
  }
  CURLUcode urc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (urc != CURLUE_OK) {
    out.create_error = Error::New("parse url: " + lowerFirst(curl_url_strerror(urc)));
    curl_url_cleanup(u);
    return out;
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) scheme_text = scheme;
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    out.transport_error = Error::New("unsupported protocol scheme \"" + scheme_text + "\"");
    curl_url_cleanup(u);
    return out;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    out.create_error = Error::New("create request: curl initialisation failed");
    curl_url_cleanup(u);
    return out;
  }

  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (auto rem = ctx->Remaining()) {
    long rem_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count());
    timeout_ms = std::min(timeout_ms, std::max(rem_ms, 1L));
  }
  ReadState rs{fd};
  DiscardState ds;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/gzip");
  // Servers that do not answer "100 Continue" would otherwise stall the upload for a second.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_CURLU, u);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &rs);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortOnDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, ctx.get());

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ds.cut && status != 0)) {
    out.status = status;
  } else {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    text = lowerFirst(std::move(text));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) out.transport_error = ctx->Err();
    else if (rc == CURLE_OPERATION_TIMEDOUT) out.transport_error = Error::WithCause(text, ErrDeadlineExceeded());
    else if (rs.err != 0) out.transport_error = ErrnoError("read archive", rs.err);
    else out.transport_error = Error::New(text);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  curl_url_cleanup(u);
  return out;
}

std::shared_ptr<Backups> Backups::New(std::shared_ptr<socket::Sender> sender, std::string token, BackupOptions opts) {
  return std::shared_ptr<Backups>(new Backups(std::move(sender), std::move(token), std::move(opts)));
}

Backups::Backups(std::shared_ptr<socket::Sender> sender, std::string token, BackupOptions opts)
    : sender_(std::move(sender)), token_(std::move(token)), opts_(std::move(opts)) {
  if (!opts_.run) opts_.run = defaultRun;
}

void Backups::handleBackupStart(Request& r, ResponseWriter& w) {
  if (r.method != "POST") {
    sendMethodNotAllowed(w);
    return;
  }
  // A JSON null decodes into an empty request, as in every lenient decoder.
  json::Json body = json::Json::object();
  if (text::TrimSpace(r.body) != "null") {
    auto decoded = DecodeBody(r);
    if (!decoded) {
      sendError(w, 400, "invalid_request", "Invalid request body");
      return;
    }
    body = std::move(*decoded);
  }
  auto url = BodyString(body, "url");
  if (!url) {
    sendError(w, 400, "invalid_request", "Invalid request body");
    return;
  }
  if (url->empty()) {
    sendError(w, 400, "missing_url", "Missing url parameter");
    return;
  }
  if (!manager_.TryStart()) {
    sendError(w, 409, "backup_running", "Backup already running");
    return;
  }
  auto self = shared_from_this();
  std::string target = *url;
  if (!SpawnThread("backup", [self, target] { self->performBackup(target); })) {
    Error err = Error::New("start backup task: no thread available");
    logger::Error("Failed to start backup task", {{"error", err}});
    manager_.Complete(err);
    sendError(w, 500, "internal_error", "Failed to start backup");
    return;
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = "Backup generation and upload started";
  reply["status"] = "queued";
  sendJSON(w, 202, reply);
}

void Backups::finish(const Error& status_err, const std::string& event_err) {
  manager_.Complete(status_err);
  notifyBackupCompleted(!status_err, event_err);
}

void Backups::performBackup(const std::string& url) {
  logger::Info("Starting backup process");
  const std::string& path = opts_.archive_path;

  std::string output;
  if (Error err = opts_.run(Background(), {"sysupgrade", "-k", "-b", path}, &output)) {
    logger::Error("Failed to generate backup archive", {{"error", err}, {"output", output}});
    finish(Error::Wrap("generation failed", err), "Generation failed: " + err.text());
    return;
  }
  Outcome out = uploadArchive(url);
  // The archive goes before the job is reported done: a job accepted right after must not
  // lose the archive it is writing at the same path.
  fs::Remove(path);
  finish(out.status_error, out.event_error);
}

Backups::Outcome Backups::uploadArchive(const std::string& url) {
  const std::string& path = opts_.archive_path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = ErrnoError("open " + path, errno);
    logger::Error("Failed to open backup archive for upload", {{"error", err}});
    return {Error::Wrap("open archive failed", err), "Open archive failed: " + err.text()};
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = ErrnoError("stat " + path, errno);
    logger::Error("Failed to stat backup archive", {{"error", err}});
    return {Error::Wrap("stat archive failed", err), "Stat archive failed: " + err.text()};
  }

  auto [ctx, cancel] = WithTimeout(Background(), opts_.upload_timeout);
  UploadOutcome up = UploadFile(ctx, url, fd, static_cast<int64_t>(st.st_size), opts_.upload_timeout);
  cancel();
  if (up.create_error) {
    logger::Error("Failed to create HTTP request for upload", {{"error", up.create_error}});
    return {Error::Wrap("create upload request failed", up.create_error),
            "Create upload request failed: " + up.create_error.text()};
  }
  if (up.transport_error) {
    logger::Error("Failed to upload backup archive", {{"error", up.transport_error}});
    return {Error::Wrap("upload failed", up.transport_error), "Upload failed: " + up.transport_error.text()};
  }
  if (up.status < 200 || up.status > 299) {
    logger::Error("Upload returned non-success status", {{"status", up.status}});
    std::string code = std::to_string(up.status);
    return {Error::New("upload returned status " + code), "Upload returned status " + code};
  }
  logger::Info("Backup process completed successfully");
  return {};
}

void Backups::notifyBackupCompleted(bool success, const std::string& error) {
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

}  // namespace kavro::api
