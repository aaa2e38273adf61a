// libFuzzer target for the Tuya frame reader and the session's reply decoder: bytes from a
// device must never crash the agent, whatever they hold.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "logger/logger.h"
#include "tests/tuya/memory_conn.h"
#include "tuya/frame.h"
#include "tuya/session.h"

namespace {

const std::string kKey = "0123456789abcdef";

kavro::tuya::SessionHooks offlineHooks() {
  kavro::tuya::SessionHooks h;
  h.resolveDeviceIP = [](const kavro::Ctx&, const std::string&, std::function<void(std::string)> done) { done("192.0.2.1"); };
  h.dial = [](const kavro::Ctx&, const std::string&, kavro::tuya::DialDone done) {
    done(kavro::Error::New("no network while fuzzing"));
  };
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const kavro::tuya::SessionHooks hooks = [] {
    // Decode failures are logged; at fuzzing rates that output would drown the run.
    kavro::logger::SetDefault(kavro::logger::Logger::Text(open("/dev/null", O_WRONLY | O_CLOEXEC),
                                                          kavro::logger::Level::Error));
    return offlineHooks();
  }();
  for (const char* v : {"3.1", "3.3", "3.4", "3.5"}) {
    auto conn = std::make_shared<kavro::tuya::MemoryConn>(in);
    // Read frames until the stream runs dry or one fails, as a session's read loop does.
    for (int i = 0; i < 8; i++) {
      auto m = kavro::tuya::readFrame(conn, kKey, v);
      if (!m) break;
      auto c = kavro::tuya::newLocalClient("aa:bb:cc:dd:ee:ff", "192.0.2.1", "dev", kKey, v, hooks);
      if (c) (void)c->decodePayload(m->payload);
    }
    auto c = kavro::tuya::newLocalClient("aa:bb:cc:dd:ee:ff", "192.0.2.1", "dev", kKey, v, hooks);
    if (c) (void)c->decodePayload(in);
  }
  (void)kavro::tuya::unpack6699Message(in, kKey);
  return 0;
}
