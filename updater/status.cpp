#include "updater/status.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>

#include "core/fs.h"
#include "core/text.h"

namespace kavro::updater {

std::string StatusFile::Encode() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["phase"] = Phase;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("target_version", TargetVersion);
  put("message", Message);
  put("reported_at", ReportedAt);
  put("package_path", PackagePath);
  put("log_path", LogPath);
  put("helper_pid", HelperPID);
  put("agent_pid", AgentPID);
  return json::Encode(j);
}

Result<StatusFile> ParseStatus(std::string_view raw) {
  auto j = json::Parse(text::ToValidUTF8(raw), kMaxStatusBytes * 3);
  if (!j) return Error::Wrap("decode update status", j.error());
  if (!j->is_object()) return Error::New("decode update status: not an object");
  StatusFile s;
  const std::pair<const char*, std::string*> members[] = {
      {"phase", &s.Phase},           {"target_version", &s.TargetVersion}, {"message", &s.Message},
      {"reported_at", &s.ReportedAt}, {"package_path", &s.PackagePath},     {"log_path", &s.LogPath},
      {"helper_pid", &s.HelperPID},   {"agent_pid", &s.AgentPID},
  };
  for (const auto& [key, dst] : members) {
    const json::Json* v = json::Get(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Error::New(std::string("decode update status: ") + key + " is not a text");
    *dst = v->get<std::string>();
  }
  if (s.Phase.empty()) return Error::New("decode update status: no phase");
  return s;
}

Result<std::optional<std::string>> ReadOwnFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ErrnoError("open " + path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return Error::New("read " + path + ": file exceeds " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Error WriteReplacing(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create " + path, errno);
  auto fail = [&](const std::string& step, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return ErrnoError(step, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmpl, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync " + tmpl, errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError("close " + tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError("rename " + tmpl + " " + path, err);
  }
  return Error();
}

std::string readLogExcerpt(const std::string& path, int lines) {
  if (text::TrimSpace(path).empty() || lines < 1) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  off_t start = st.st_size > static_cast<off_t>(kMaxLogTailBytes) ? st.st_size - static_cast<off_t>(kMaxLogTailBytes) : 0;
  std::string data;
  data.resize(kMaxLogTailBytes);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // A tail cut in the middle of a line starts at the next whole one.
  if (start > 0) {
    size_t nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  std::vector<std::string> kept;
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line(data.data() + pos, (nl == std::string::npos ? data.size() : nl) - pos);
    line = text::TrimSpace(line);  // also drops the "\r" of a "\r\n" ending
    if (!line.empty()) kept.emplace_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  size_t from = kept.size() > static_cast<size_t>(lines) ? kept.size() - static_cast<size_t>(lines) : 0;
  std::vector<std::string> last(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  return text::Join(last, "\n");
}

bool IsOwnPackagePath(const std::string& path, const std::string& dir) {
  if (path.empty() || fs::Dir(path) != dir) return false;
  std::string base = fs::Base(path);
  if (path != dir + "/" + base) return false;  // no "//", "/./" or trailing slash games
  return base.size() > kPackagePrefix.size() + kPackageSuffix.size() && text::HasPrefix(base, kPackagePrefix) &&
         text::HasSuffix(base, kPackageSuffix) && base.find('/') == std::string::npos;
}

bool RemoveOwnPackage(const std::string& path, const std::string& dir) {
  if (!IsOwnPackagePath(path, dir)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}


std::optional<bool> ProcessExists(std::string_view id) {
  id = text::TrimSpace(id);
  int pid = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size() || pid <= 0) return std::nullopt;
  // EPERM: there, owned by someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace kavro::updater
