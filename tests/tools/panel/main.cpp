// kavro-panel-standin: the panel's real-time service in miniature, on loopback.
//
//   kavro-panel-standin [--port N] [--app-key KEY] [--tls-cert FILE --tls-key FILE]
//
// Prints "listening port=N url=URL" and "echo url=URL" (a GET answers with a public-looking
// address, as the public-address echo services do) first, then one line per connection, subscription,
// received frame and close. Commands on standard input, one per line:
//   push CHANNEL EVENT DATA   server event; DATA is JSON (an object, or a JSON text of one)
//   ping                      "pusher:ping" to every connection
//   drop                      closes every connection without a close frame
// Ends on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/text.h"
#include "tests/tools/panel/panel_standin.h"

using namespace kavro;

namespace {

std::mutex out_mu;

void println(const std::string& s) {
  std::lock_guard l(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage(const char* msg) {
  std::fprintf(stderr, "kavro-panel-standin: %s\nusage: kavro-panel-standin [--port N] [--app-key KEY] "
                       "[--tls-cert FILE --tls-key FILE]\n", msg);
  return 2;
}

void commands(panelstandin::Standin* s) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto trimmed = std::string(text::TrimSpace(line));
    if (trimmed.empty()) continue;
    if (trimmed == "ping") {
      s->SendPing();
    } else if (trimmed == "drop") {
      s->DropAll();
    } else if (text::HasPrefix(trimmed, "push ")) {
      std::string_view rest = text::TrimSpace(std::string_view(trimmed).substr(5));
      auto next = [&rest] {
        auto sp = rest.find_first_of(" \t");
        std::string word(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view{} : text::TrimSpace(rest.substr(sp));
        return word;
      };
      std::string channel = next(), event = next();
      if (channel.empty() || event.empty() || rest.empty()) {
        println("error: push CHANNEL EVENT DATA");
        continue;
      }
      auto data = json::Parse(rest);
      if (!data.ok()) {
        println("error: data: " + data.error().text());
        continue;
      }
      s->Push(channel, event, *data);
      println("pushed channel=" + channel + " event=" + event);
    } else {
      println("error: unknown command (push, ping, drop)");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  panelstandin::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--port") {
      if (!(v = value())) return usage("--port needs a value");
      auto n = text::ParseInt(v);
      if (!n || *n < 0 || *n > 65535) return usage("--port must be 0-65535");
      opts.port = static_cast<uint16_t>(*n);
    } else if (a == "--app-key") {
      if (!(v = value())) return usage("--app-key needs a value");
      opts.app_key = v;
    } else if (a == "--tls-cert") {
      if (!(v = value())) return usage("--tls-cert needs a value");
      opts.tls_cert_file = v;
    } else if (a == "--tls-key") {
      if (!(v = value())) return usage("--tls-key needs a value");
      opts.tls_key_file = v;
    } else if (a == "-h" || a == "--help") {
      return usage("a Pusher protocol 7 server on 127.0.0.1 for trying the agent");
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty()) return usage("--tls-cert and --tls-key go together");

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  panelstandin::Standin standin(opts);
  standin.SetLineSink(println);
  if (Error err = standin.Start()) {
    std::fprintf(stderr, "kavro-panel-standin: %s\n", err.text().c_str());
    return 1;
  }
  println("listening port=" + std::to_string(standin.Port()) + " url=" + standin.URL());
  println("echo url=" + standin.EchoURL());
  std::thread([s = &standin] { commands(s); }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  standin.Stop();
  return 0;
}
