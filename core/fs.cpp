#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kavro::fs {

namespace {
Error pathError(const std::string& op, const std::string& path, int err) {
  Error e = ErrnoError(op + " " + path, err);
  if (err == ENOENT) return Error::WithCause(e.text(), ErrNotExist());
  return e;
}
}  // namespace

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error::New("read " + path + ": file exceeds " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) < 0 && errno != EINVAL) {
    int err = errno;
    ::close(fd);
    return pathError("sync", path, err);
  }
  if (::close(fd) < 0) return pathError("close", path, errno);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return ErrnoError("rename " + from + " " + to, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  if (Error e = WriteFile(tmp, data, mode)) return e;
  if (Error e = Rename(tmp, path)) {
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return ErrnoError("mkdir " + path, errno);
  return Error();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return Error();
}

std::string Dir(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  std::string d = path.substr(0, pos);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

}  // namespace kavro::fs
