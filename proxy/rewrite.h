// What the LAN proxy changes on the way through, as pure functions of texts: the upstream base,
// the forwarded request's path, query and headers, the external base the client sees, cookies
// relaxed for plain HTTP, and absolute links to the device replaced by the external base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavro::proxy {

// The replacement marker: where the upstream's text carries it, it is replaced by the external
// base as links to the device are.
inline constexpr std::string_view kReplacementMarker = "___KAVRO_PROXY_REPL___";

// The upstream base: scheme, host (with its port when given, IPv6 in brackets), path and query.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written: "192.168.1.2:8080", "[fe80::1]:80", "device.lan"
  std::string path;    // "" or "/prefix"
  std::string query;   // without "?"
  // host without its port and brackets.
  std::string Hostname() const;
  // scheme "://" host path ["?" query]
  std::string String() const;
};

// Trims the upstream, puts "http://" in front when it names no scheme, and parses it.
// Errors: "target is required", "invalid upstream %q: missing host", or the URL parser's.
Result<Target> ParseTarget(std::string_view upstream);

// Joins the upstream's path and the request's with exactly one slash between them.
std::string JoinPath(std::string_view base, std::string_view path);
// Joins two queries with "&" when both are present.
std::string JoinQuery(std::string_view base, std::string_view query);

// An absolute URL with its scheme and host replaced by the target's (path and query kept);
// nullopt when the text does not parse as an absolute URL.
std::optional<std::string> RetargetURL(std::string_view url, const Target& target);

// The base the client reaches the device under: the forwarded host (else the Host) and the
// forwarded protocol, else "http://127.0.0.1:port".
std::string ExternalBase(std::string_view forwarded_host, std::string_view host, std::string_view forwarded_proto,
                         int port);

// Replaces absolute http and https links to the target's host (with its port first, then the
// bare host name) by base: only where the text after the match cannot continue the host name
// (a letter, a digit, "." or "-", or ":" and a digit), and the marker wherever it stands. The
// text is read once, left to right; what replaced a link is not read again. An empty base is
// "http://127.0.0.1:port".
std::string ReplaceURLs(std::string_view text, const Target& target, std::string_view base, int port);

// ReplaceURLs over a long text in steps, so that the loop serves others between them, and in
// the text's own memory where it can: when every link grows by the same sign (or not at all),
// the text is rewritten where it lies, and only a text whose links both grow and shrink is built
// anew. The text is read and changed by the steps alone until the last is done.
class URLReplacer {
 public:
  URLReplacer(std::string& text, const Target& target, std::string_view base, int port);
  // Does about budget bytes' worth of the work more; true once all of it is done and the text
  // holds the result.
  bool Step(size_t budget);
  // Whether the text changed (known once the search, the first steps, is done).
  bool Changed() const { return changed_; }
  size_t OriginalSize() const { return size_; }

 private:
  size_t matchAt(size_t pos) const;
  bool search(size_t budget);
  bool shrink(size_t budget);   // no link grows: front to back
  bool grow(size_t budget);     // no link shrinks: back to front
  bool rebuild(size_t budget);  // both: into a new text
  // A bounded part of the move of the text's [from, to) by delta; true once all of it moved.
  bool move(size_t from, size_t to, ptrdiff_t delta, bool backward, size_t& budget);

  std::string& text_;
  size_t size_;  // the text's size before
  std::string base_;
  std::vector<std::string> hosts_;  // with the port first, then the bare name
  std::vector<std::pair<size_t, size_t>> found_;  // position, length
  // Where the search for one needle stands: at its next occurrence (hit), or at the first
  // position not yet looked at.
  struct Scan {
    std::string_view needle;
    size_t at = 0;
    bool hit = false;
    // Looks on up to stop (a step's end), no further.
    void Advance(std::string_view text, size_t stop);
  };
  Scan link_{"http"}, marker_{kReplacementMarker};
  enum class Phase { Search, Shrink, Grow, Rebuild, Done } phase_ = Phase::Search;
  bool changed_ = false;
  size_t at_ = 0;        // the segment (text between links) being moved
  size_t moved_ = 0;     // bytes of it moved so far
  ptrdiff_t delta_ = 0;  // how far the segment moves
  std::string out_;      // the new text (rebuild)
};

// A Set-Cookie value without its Secure and HttpOnly attributes (each with the semicolon and
// the white space before it), any case.
std::string RelaxCookie(std::string_view cookie);

// Header names a proxy never forwards (hop-by-hop), compared without regard to case, plus the
// names listed in a Connection header.
bool IsHopByHop(std::string_view name, const std::vector<std::string>& connection_tokens);

}  // namespace kavro::proxy
