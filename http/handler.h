// What a request handler sees of HTTP: a decoded request and a reply writer. Handlers know
// nothing about sockets, so they are tested without a server. A handler that must outlive its
// call (an event stream, a proxied reply) detaches its reply and completes it later; one that
// reads a large body as it arrives gets a body reader instead of the body. Nothing here waits:
// whatever must wait for the connection takes a callback that runs on the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::http {

// The body of a request as it arrives, for routes that stream it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Delivers the next piece of the body to fn on the loop: data, empty data at its end, or an
  // error (a broken or malformed body, the client gone). One read at a time.
  virtual void Read(std::function<void(const Error&, std::string_view data)> fn) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // path only, undecoded, without the query
  std::string query;   // the text after '?', if any
  // Header names in lower case; the first value of each.
  std::map<std::string, std::string> headers;
  // Every header field as received, names as written, in order (repeated fields included).
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // whole, unless the route streams it
  std::shared_ptr<BodyReader> body_reader;  // set instead of body for streaming routes
  std::string remote_addr;                  // "ip:port"
  unsigned version = 11;                    // 10 or 11
  // Ends when the client goes away, when the reply is complete, or when the server stops
  // waiting.
  Ctx ctx;

  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

// A reply that lives on after its handler returned. A call made on the loop acts at once; one
// made from another thread is carried out on the loop, after that thread's earlier calls, and
// returns without waiting for it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // One more field of a name that may repeat (Set-Cookie).
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // The same for a body the caller is done with: taken over without a copy when nothing else
  // is waiting to go out.
  virtual bool WriteOwned(std::string data) = 0;
  // Appends data and sends it as Flush(done) does, without a copy where the connection can take
  // it as it lies: the caller keeps data unchanged until done has run.
  virtual void WriteBorrowed(std::string_view data, std::function<void(bool ok)> done) {
    Write(data);
    Flush(std::move(done));
  }
  // Sends what was written so far. done, when given, runs on the loop once the data has been
  // handed to the connection (true) or can no longer be (false): a producer that waits for it
  // never holds more than one piece in memory.
  virtual void Flush(std::function<void(bool ok)> done = {}) = 0;
  // Completes the reply (the connection then carries the next request); later calls do nothing.
  virtual void End() = 0;
  // Gives up on a reply that cannot be completed (its source broke mid-way): what was written
  // goes out, then the connection closes without the reply's end (no last chunk, short of its
  // length), so the client never takes it for whole. Later calls do nothing.
  virtual void Abort() = 0;
  // Ends when the client goes away or the server stops waiting for the reply.
  virtual const Ctx& Context() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void DelHeader(const std::string& name) = 0;
  // Adds one more field of a name that may repeat (Set-Cookie).
  virtual void AddHeader(const std::string& name, const std::string& value) { SetHeader(name, value); }
  // Sends the status line and headers (once; implied as 200 by the first Write).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; false once the client is gone. Off the loop the data is queued for the
  // loop, and the answer is what is known so far.
  virtual bool Write(std::string_view data) = 0;
  // Pushes what was written so far to the client (for event streams); never waits for it to go
  // out. A producer that must not run ahead of the client detaches and uses
  // ResponseStream::Flush(done).
  virtual bool Flush() = 0;
  // Keeps the reply open after the handler returns; the stream completes it. Null where the
  // writer cannot (writers of tests).
  virtual std::shared_ptr<ResponseStream> Detach() { return nullptr; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace kavro::http
