#include "core/error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace kavro {

struct Error::Rep {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), Error()});
  return e;
}

Error Error::Wrap(std::string_view step, const Error& cause) {
  if (!cause) return Error();
  std::string text(step);
  text += ": ";
  text += cause.text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), cause});
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return rep_ ? rep_->cause : none;
}

bool Error::Is(const Error& target) const {
  if (!target) return !*this;
  for (const Error* e = this; *e; e = &e->rep_->cause) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

std::string ErrnoText(int err) {
  char buf[256];
#ifdef KAVRO_HAVE_GNU_STRERROR_R
  // glibc's form: the text may be a static string rather than buf.
  std::string s = strerror_r(err, buf, sizeof buf);
#else
  // The POSIX form (musl): 0 and the text in buf, or an error number. (Held in an int, so that
  // glibc's form, a pointer, cannot build here.)
  int failed = strerror_r(err, buf, sizeof buf);
  std::string s = failed == 0 ? std::string(buf) : "unknown error " + std::to_string(err);
#endif
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error ErrnoError(std::string_view step, int err) {
  std::string text(step);
  if (!text.empty()) text += ": ";
  text += ErrnoText(err);
  return Error::New(std::move(text));
}

}  // namespace kavro
