// Inside the HTTP server: the listener's state and one connection's session. Everything here
// runs on the loop, except the reply writer's public calls, which handlers make from wherever
// they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.h"

namespace kavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Sockets bound to the loop's own executor type: no type-erased executor on the hot path.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

class Session;

struct Server::State : std::enable_shared_from_this<Server::State> {
  std::string addr;
  Router router;
  Limits limits;
  TimeSource* time;
  std::function<void(const Error&)> serve_failed;

  // Loop only.
  std::optional<Acceptor> acceptor;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unique_ptr<Timer> accept_backoff;
  // Connections whose descriptor reaches this make room by closing those still reading a
  // request (0: no bound known).
  int descriptor_bound = 0;
  size_t peak_sessions = 0;  // most connections at once since the server was last idle
  size_t alive = 0;          // session objects not yet destroyed

  // Shared with the threads that stop the server and ask for its port.
  mutable std::mutex mu;
  uint16_t port = 0;
  bool stopping = false;
  std::atomic<size_t> active{0};  // requests in flight (streams included)
  std::atomic<bool> stopping_flag{false};  // stopping, readable without the lock
  std::atomic<bool> destroyed{false};      // the Server is going: no handler may start
  std::atomic<bool> closing{false};  // replies are each connection's last
  std::atomic<size_t> open{0};

  Ctx base;  // parent of every request's context
  CancelFn cancel_base;

  State(std::string a, Router r, Options o);
  ~State();

  // Opens, binds and listens on the first of eps that works, then accepts (loop only);
  // success without listening once the server is stopping.
  Error listenOn(const std::vector<tcp::endpoint>& eps);
  void accept();
  void acceptFailed(const boost::system::error_code& ec);
  void closeIdle();
  void endOpenEnded();
  // Closes up to n connections still reading a request, those that have waited longest first;
  // how many it closed.
  size_t evictReaders(size_t n);
  void abortAll();
  void sessionEnded(Session* s);
  void sessionGone();
  void requestBegan();
  void requestEnded();

  // A Shutdown waiting for the requests in flight (loop only).
  struct Stop {
    Ctx ctx;
    uint64_t reg = 0;
    std::function<void(Error)> done;
  };
  std::vector<std::shared_ptr<Stop>> stops;
  // The requests in flight are done: every waiting Shutdown completes.
  void drained();
  // st's context ended first: every request ends now and st completes with its error.
  void stopExpired(const std::shared_ptr<Stop>& st);
  // False once the Server is gone: the handler must not run.
  bool handlerBegan();
};

class Reply;

// One piece of output: a head and a body, sent together; done learns whether it went out.
struct Out {
  std::string head;
  std::string body;
  std::function<void(bool ok)> done;
  bool last = false;  // completes the reply
  bool abort = false;  // the reply broke: the connection closes once this is out
  const Reply* from = nullptr;  // the reply it belongs to: a failed send breaks it
  // Goes out between head and body, where it lies: its owner keeps it so until done has run.
  std::string_view borrowed = {};
  // Goes out after borrowed: a flushed body, moved here whole rather than copied into a chunk.
  std::string owned = {};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> srv, Socket sock);
  ~Session();
  void Start();
  // Drops the connection now: pending operations fail, the request's context ends.
  void Close();
  // Waiting for a request head and holding no byte of one.
  bool Idle() const;
  // Ends the request's context when its reply is an open-ended stream (the server stops).
  void EndOpenEnded();
  // Still reading a request head or body: since when (the first that waits longest), or
  // nothing once a handler has the request.
  std::optional<Clock::time_point> ReadingSince() const;
  void Send(Out out);
  // The running handler threw: nothing can complete its reply.
  void HandlerFailed();
  // Hands the connection over (protocol upgrades); the session ends without closing it.
  std::optional<std::pair<tcp::socket, std::string>> TakeOver();
  // The streamed request body: the next piece to fn.
  void ReadBody(std::function<void(const Error&, std::string_view)> fn);

 private:
  enum class Phase { Head, Body, Handler, Closed };
  void readHead();
  void waitHead();
  void onHeadReadable(beast::error_code ec);
  void parseHead();
  void armHeadTimer();
  void onHead(const beast::error_code& ec);
  void onBody(const beast::error_code& ec);
  void dispatch();
  void watch();
  void onWatch(const beast::error_code& ec, size_t n);
  void peerGone();
  void writeNext();
  void onWritten(const beast::error_code& ec);
  void replyComplete();
  void next();
  void refuse(unsigned status, std::string_view text);
  void lingerClose();
  void drainThenClose(std::shared_ptr<size_t> drained);
  void endRequest();

  std::shared_ptr<Server::State> srv_;
  Socket sock_;
  std::string remote_;
  // Allocated as bytes arrive, sized to them, and freed once a request leaves it empty: a
  // connection that waits holds no buffer.
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  // Only requests with a body have one of these: on the heap, not in every connection.
  std::unique_ptr<bhttp::request_parser<bhttp::string_body>> whole_;
  std::unique_ptr<bhttp::request_parser<bhttp::buffer_body>> stream_;
  std::string piece_;  // the streamed body's read buffer
  std::unique_ptr<Timer> head_timer_;  // the head time-out, and the linger after a refusal
  Clock::time_point head_deadline_{};
  Clock::time_point head_start_{};
  bool head_timer_armed_ = false;
  Phase phase_ = Phase::Head;
  Dispatch dispatch_;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Reply> reply_;
  // The last request's records, reused for the next one when nothing else holds them.
  std::shared_ptr<Request> spare_req_;
  std::shared_ptr<Reply> spare_reply_;
  std::shared_ptr<Session> hold_;  // set while a request is in flight
  bool in_request_ = false;  // counted in the server's active requests
  bool reading_ = false;     // a head, body or watch read is pending
  bool watching_ = false;    // the pending read only watches for the client going away
  bool peer_gone_ = false;
  bool reply_done_ = false;
  bool keep_alive_ = false;
  bool handed_over_ = false;
  bool body_unread_ = false;  // the request's body was left on the connection
  std::list<Out> out_;  // a list: an empty deque holds two allocations
  bool writing_ = false;
};

}  // namespace kavro::http
