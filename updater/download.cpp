#include "updater/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/loop.h"
#include "core/text.h"
#include "http/client.h"
#include "updater/status.h"

namespace kavro::updater {

namespace {

// The package file as the transfer's callbacks (on the loop) fill it.
struct Sink {
  int fd = -1;
  std::string path;
  EVP_MD_CTX* md = nullptr;
  size_t written = 0;
  size_t max_bytes = 0;
  long bad_status = 0;  // a reply outside 2xx
  bool too_large = false;
  int write_errno = 0;
  CancelFn stop;

  ~Sink() {
    if (md) EVP_MD_CTX_free(md);
    if (fd >= 0) discard();
  }

  void discard() {
    ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
  }

  // The outcome once the transfer has ended: the verified file's path, or the error with the
  // file gone.
  Result<std::string> finish(const Result<http::Incoming>& reply, const std::string& want) {
    auto fail = [this](Error err) -> Result<std::string> {
      discard();
      return err;
    };
    if (write_errno != 0) return fail(ErrnoError("write package " + path, write_errno));
    if (too_large) return fail(Error::New("package too large"));
    if (bad_status != 0) return fail(Error::New("unexpected HTTP status " + std::to_string(bad_status)));
    if (!reply) return fail(reply.error());
    if (reply->status < 200 || reply->status > 299)
      return fail(Error::New("unexpected HTTP status " + std::to_string(reply->status)));
    if (::fsync(fd) != 0) return fail(ErrnoError("write package " + path, errno));
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return ErrnoError("write package " + path, err);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(md, digest, &digest_len);
    std::string got = text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
    if (want.empty() || got != want) {
      ::unlink(path.c_str());
      return Error::New("checksum mismatch: got " + got + " want " + want);
    }
    return path;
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

void DownloadPackage(const Ctx& ctx, const DownloadRequest& req, DownloadDone done) {
  auto answer = [&done](Error err) { loop::Post([done = std::move(done), err = std::move(err)] { done(err); }); };
  if (req.url.empty()) return answer(Error::New("missing package URL"));

  std::string path = req.dir + "/" + std::string(kPackagePrefix) + "XXXXXX" + std::string(kPackageSuffix);
  int fd = ::mkostemps(path.data(), static_cast<int>(kPackageSuffix.size()), O_CLOEXEC);
  if (fd < 0) return answer(ErrnoError("create package file in " + req.dir, errno));
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->path = path;
  sink->max_bytes = req.max_bytes;
  sink->md = EVP_MD_CTX_new();
  if (!sink->md || EVP_DigestInit_ex(sink->md, EVP_sha256(), nullptr) != 1) {
    sink->discard();
    return answer(Error::New("sha256: init failed"));
  }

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
  std::string want = text::ToLower(text::TrimSpace(req.sha256));
  http::Start(dctx, std::move(out),
              [sink, stop = stop, want = std::move(want), done = std::move(done)](Result<http::Incoming> reply) {
                stop();
                done(sink->finish(reply, want));
              });
}

}  // namespace kavro::updater
