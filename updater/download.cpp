#include "updater/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/text.h"
#include "http/client.h"
#include "updater/status.h"

namespace kavro::updater {

namespace {

// What the transfer's callbacks (on the loop) leave for the waiting caller.
struct Sink {
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  size_t written = 0;
  size_t max_bytes = 0;
  long bad_status = 0;  // a reply outside 2xx
  bool too_large = false;
  int write_errno = 0;
  CancelFn stop;

  ~Sink() {
    if (md) EVP_MD_CTX_free(md);
  }

  bool take(std::string_view piece) {
    if (bad_status != 0 || too_large || write_errno != 0) return false;
    if (piece.size() > max_bytes - written) {
      too_large = true;
      stop();
      return false;
    }
    EVP_DigestUpdate(md, piece.data(), piece.size());
    written += piece.size();
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        stop();
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace

Result<std::string> DownloadPackage(const Ctx& ctx, const DownloadRequest& req) {
  if (req.url.empty()) return Error::New("missing package URL");

  std::string path = req.dir + "/" + std::string(kPackagePrefix) + "XXXXXX" + std::string(kPackageSuffix);
  int fd = ::mkostemps(path.data(), static_cast<int>(kPackageSuffix.size()), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create package file in " + req.dir, errno);
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->max_bytes = req.max_bytes;
  sink->md = EVP_MD_CTX_new();
  auto fail = [&](Error err) -> Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  if (!sink->md || EVP_DigestInit_ex(sink->md, EVP_sha256(), nullptr) != 1) return fail(Error::New("sha256: init failed"));

  auto [dctx, stop] = WithCancel(ctx);
  sink->stop = stop;
  http::Outgoing out;
  out.url = req.url;
  out.timeout = req.timeout;
  out.ca_file = req.ca_file;
  // Release assets commonly live behind a redirect to a storage host.
  out.follow_redirects = true;
  out.on_head = [sink](const http::Incoming& head) {
    if (head.status < 200 || head.status > 299) {
      sink->bad_status = head.status;
      sink->stop();
      return;
    }
    // A package announced as too large is refused before any of it is written.
    if (auto len = text::ParseInt(head.Header("Content-Length")); len && *len > static_cast<int64_t>(sink->max_bytes)) {
      sink->too_large = true;
      sink->stop();
    }
  };
  out.on_data = [sink](std::string_view piece) { return sink->take(piece); };
  auto reply = http::Do(dctx, std::move(out));
  stop();

  // The callbacks have run for good once Do returned.
  if (sink->write_errno != 0) return fail(ErrnoError("write package " + path, sink->write_errno));
  if (sink->too_large) return fail(Error::New("package too large"));
  if (sink->bad_status != 0) return fail(Error::New("unexpected HTTP status " + std::to_string(sink->bad_status)));
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return fail(Error::New("unexpected HTTP status " + std::to_string(reply->status)));
  if (::fsync(fd) != 0) return fail(ErrnoError("write package " + path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return ErrnoError("write package " + path, err);
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sink->md, md, &md_len);
  std::string got = text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), md_len));
  std::string want = text::ToLower(text::TrimSpace(req.sha256));
  if (want.empty() || got != want) {
    ::unlink(path.c_str());
    return Error::New("checksum mismatch: got " + got + " want " + want);
  }
  return path;
}

}  // namespace kavro::updater
