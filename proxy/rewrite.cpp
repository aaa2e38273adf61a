#include "proxy/rewrite.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/text.h"

namespace kavro::proxy {

namespace {

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// True when the text at pos could carry on the host name a match ended on.
bool continuesHost(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  char c = text[pos];
  if (isHostChar(c)) return true;
  return c == ':' && pos + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + 1]));
}

// Looks for needle starting in [from, stop) of s (stop clipped to s's end), reading no further
// than the needle's length past stop: a search stays within the step that makes it. memmem
// skips ahead by the needle where a plain find stops at every first character.
size_t findBefore(std::string_view s, std::string_view needle, size_t from, size_t stop) {
  if (from >= s.size()) return std::string::npos;
  size_t end = stop >= s.size() ? s.size() : std::min(s.size(), stop + needle.size() - 1);
  if (end - from < needle.size()) return std::string::npos;
  const void* hit = ::memmem(s.data() + from, end - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : std::string::npos;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string Target::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Target::String() const {
  std::string s = scheme + "://" + host + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

Result<Target> ParseTarget(std::string_view raw) {
  std::string upstream(text::TrimSpace(raw));
  if (upstream.empty()) return Error::New("target is required");
  if (upstream.find("://") == std::string::npos) upstream = "http://" + upstream;

  // libcurl judges whether the text is a URL at all; the parts are taken as written.
  CURLU* u = curl_url();
  if (!u) return Error::New("parse url: out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, upstream.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_NO_HOST) return Error::New("invalid upstream " + text::Quote(upstream) + ": missing host");
  if (rc != CURLUE_OK) return Error::New("parse " + text::Quote(upstream) + ": " + lowerFirst(curl_url_strerror(rc)));

  Target t;
  size_t sep = upstream.find("://");
  t.scheme = text::ToLower(upstream.substr(0, sep));
  if (t.scheme.empty()) t.scheme = "http";
  std::string_view rest = std::string_view(upstream).substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  t.host = std::string(authority);
  if (t.host.empty()) return Error::New("invalid upstream " + text::Quote(upstream) + ": missing host");
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  auto q = tail.find('?');
  t.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(tail.substr(q + 1));
  return t;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string JoinQuery(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "&" + std::string(b);
}

std::optional<std::string> RetargetURL(std::string_view url, const Target& target) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  return target.scheme + "://" + target.host + std::string(tail);
}

std::string ExternalBase(std::string_view forwarded_host, std::string_view host, std::string_view forwarded_proto,
                         int port) {
  std::string h(text::TrimSpace(forwarded_host));
  if (h.empty()) h = std::string(text::TrimSpace(host));
  std::string proto(text::TrimSpace(forwarded_proto));
  if (proto.empty()) proto = "http";
  if (h.empty()) h = "127.0.0.1:" + std::to_string(port);
  return proto + "://" + h;
}

std::string ReplaceURLs(std::string_view input, const Target& target, std::string_view rawBase, int port) {
  std::string text(input);
  URLReplacer r(text, target, rawBase, port);
  while (!r.Step(std::string::npos)) {
  }
  return text;
}

URLReplacer::URLReplacer(std::string& text, const Target& target, std::string_view rawBase, int port)
    : text_(text), size_(text.size()), base_(text::TrimSpace(rawBase)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  if (base_.empty()) base_ = "http://127.0.0.1:" + std::to_string(port);
  if (target.host.find(':') != std::string::npos) hosts_.push_back(target.host);
  hosts_.push_back(target.Hostname());
}

void URLReplacer::Scan::Advance(std::string_view text, size_t stop) {
  // A few kilobytes at a time: the next link is usually near, and a search reads (and a
  // checking build inspects) all the bytes it is given, not only those up to its find.
  constexpr size_t kWindow = 4 << 10;
  stop = std::min(stop, text.size());
  while (!hit && at < stop) {
    size_t end = stop - at > kWindow ? at + kWindow : stop;
    size_t pos = findBefore(text, needle, at, end);
    if (pos != std::string::npos) {
      at = pos;
      hit = true;
    } else {
      at = end;
    }
  }
}

// How long the link to the device (or the marker) at pos is; 0 when there is none.
size_t URLReplacer::matchAt(size_t pos) const {
  std::string_view text = text_;
  std::string_view rest = text.substr(pos);
  if (text::HasPrefix(rest, kReplacementMarker)) return kReplacementMarker.size();
  size_t scheme = text::HasPrefix(rest, "http://") ? 7 : text::HasPrefix(rest, "https://") ? 8 : 0;
  if (scheme == 0) return 0;
  for (const auto& h : hosts_) {
    if (text::HasPrefix(rest.substr(scheme), h) && !continuesHost(text, pos + scheme + h.size())) {
      return scheme + h.size();
    }
  }
  return 0;
}

bool URLReplacer::Step(size_t budget) {
  switch (phase_) {
    case Phase::Search: return search(budget);
    case Phase::Shrink: return shrink(budget);
    case Phase::Grow: return grow(budget);
    case Phase::Rebuild: return rebuild(budget);
    case Phase::Done: return true;
  }
  return true;
}

// One pass over the text: every link starts with "http", the marker with itself. The base put
// in is never searched again.
bool URLReplacer::search(size_t budget) {
  std::string_view text = text_;
  size_t start = std::min(link_.at, marker_.at);
  size_t stop = budget >= size_ - std::min(start, size_) ? size_ : start + budget;
  for (;;) {
    link_.Advance(text, stop);
    marker_.Advance(text, stop);
    size_t pos = std::min(link_.hit ? link_.at : std::string::npos, marker_.hit ? marker_.at : std::string::npos);
    if (pos >= stop) {
      if (stop < size_) return false;  // the rest is the next steps'
      break;
    }
    size_t len = matchAt(pos);
    if (len > 0) {
      found_.emplace_back(pos, len);
      if (!changed_ && text.substr(pos, len) != base_) changed_ = true;
    }
    size_t after = pos + std::max<size_t>(len, 1);
    for (Scan* sc : {&link_, &marker_}) {
      if (sc->at < after) {
        sc->at = after;
        sc->hit = false;
      }
    }
  }
  if (!changed_) {
    phase_ = Phase::Done;
    return true;
  }
  bool grows = false, shrinks = false;
  for (const auto& f : found_) {
    grows |= base_.size() > f.second;
    shrinks |= base_.size() < f.second;
  }
  if (grows && shrinks) {
    size_t size = size_;
    for (const auto& f : found_) size = size - f.second + base_.size();
    out_.reserve(size);
    phase_ = Phase::Rebuild;
  } else if (grows) {
    size_t size = size_;
    for (const auto& f : found_) size = size - f.second + base_.size();
    if (size > text_.capacity()) {
      // Exactly the room the result takes (a string's own growth may take twice what it had).
      std::string bigger;
      bigger.reserve(size);
      bigger.append(text_);
      text_.swap(bigger);
    }
    text_.resize(size);
    delta_ = static_cast<ptrdiff_t>(size - size_);
    at_ = found_.size();
    phase_ = Phase::Grow;
  } else {
    phase_ = Phase::Shrink;
  }
  return false;  // the rewrite is the next steps'
}

bool URLReplacer::move(size_t from, size_t to, ptrdiff_t delta, bool backward, size_t& budget) {
  size_t n = std::min(to - from - moved_, budget);
  budget -= n;
  if (delta != 0 && n > 0) {
    size_t src = backward ? to - moved_ - n : from + moved_;
    std::memmove(text_.data() + static_cast<ptrdiff_t>(src) + delta, text_.data() + src, n);
  }
  moved_ += n;
  return moved_ == to - from;
}

// Every link the same length as the base or longer: each piece of text moves towards the front
// (or stays), onto bytes already read.
bool URLReplacer::shrink(size_t budget) {
  while (budget > 0) {
    size_t from = at_ == 0 ? 0 : found_[at_ - 1].first + found_[at_ - 1].second;
    size_t to = at_ < found_.size() ? found_[at_].first : size_;
    if (!move(from, to, delta_, false, budget)) return false;
    moved_ = 0;
    if (at_ == found_.size()) {
      text_.resize(static_cast<size_t>(static_cast<ptrdiff_t>(size_) + delta_));
      phase_ = Phase::Done;
      return true;
    }
    std::memcpy(text_.data() + static_cast<ptrdiff_t>(to) + delta_, base_.data(), base_.size());
    delta_ += static_cast<ptrdiff_t>(base_.size()) - static_cast<ptrdiff_t>(found_[at_].second);
    budget -= std::min(budget, base_.size());
    ++at_;
  }
  return false;
}

// Every link the same length as the base or shorter: the text has its new size already, and
// each piece moves towards the back, from the last on, onto bytes already read.
bool URLReplacer::grow(size_t budget) {
  while (budget > 0) {
    size_t from = at_ == 0 ? 0 : found_[at_ - 1].first + found_[at_ - 1].second;
    size_t to = at_ < found_.size() ? found_[at_].first : size_;
    if (!move(from, to, delta_, true, budget)) return false;
    moved_ = 0;
    if (at_ == 0) {
      phase_ = Phase::Done;
      return true;
    }
    --at_;
    delta_ -= static_cast<ptrdiff_t>(base_.size()) - static_cast<ptrdiff_t>(found_[at_].second);
    std::memcpy(text_.data() + static_cast<ptrdiff_t>(found_[at_].first) + delta_, base_.data(), base_.size());
    budget -= std::min(budget, base_.size());
  }
  return false;
}

// Links both longer and shorter than the base: the new text is built beside the old.
bool URLReplacer::rebuild(size_t budget) {
  while (budget > 0) {
    size_t from = at_ == 0 ? 0 : found_[at_ - 1].first + found_[at_ - 1].second;
    size_t to = at_ < found_.size() ? found_[at_].first : size_;
    size_t n = std::min(to - from - moved_, budget);
    out_.append(text_, from + moved_, n);
    moved_ += n;
    budget -= n;
    if (from + moved_ < to) return false;
    moved_ = 0;
    if (at_ == found_.size()) {
      text_.swap(out_);
      out_ = std::string();
      phase_ = Phase::Done;
      return true;
    }
    out_.append(base_);
    budget -= std::min(budget, base_.size());
    ++at_;
  }
  return false;
}

std::string RelaxCookie(std::string_view cookie) {
  std::string out;
  out.reserve(cookie.size());
  size_t i = 0;
  while (i < cookie.size()) {
    if (cookie[i] == ';') {
      size_t j = i + 1;
      while (j < cookie.size() && std::isspace(static_cast<unsigned char>(cookie[j]))) ++j;
      std::string_view word = cookie.substr(j);
      auto starts = [&](std::string_view w) { return word.size() >= w.size() && text::EqualFold(word.substr(0, w.size()), w); };
      if (starts("secure")) {
        i = j + 6;
        continue;
      }
      if (starts("httponly")) {
        i = j + 8;
        continue;
      }
    }
    out += cookie[i++];
  }
  return out;
}

bool IsHopByHop(std::string_view name, const std::vector<std::string>& connection_tokens) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto h : kHop) {
    if (text::EqualFold(name, h)) return true;
  }
  for (const auto& t : connection_tokens) {
    if (text::EqualFold(name, t)) return true;
  }
  return false;
}

}  // namespace kavro::proxy
