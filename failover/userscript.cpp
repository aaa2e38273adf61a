#include "failover/userscript.h"

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"

namespace kavro::failover {

void RunUserScript(const Ctx& ctx, const std::string& type, const std::string& iface, const std::string& device,
                   const std::string& pathIn, const System& sys, TimeSource& time, DoneFn done) {
  auto finish = [&done](Error e) { loop::Post([done = std::move(done), e] { done(e); }); };
  std::string path(text::TrimSpace(pathIn));
  if (path.empty()) return finish({});
  auto st = sys.statFile(path);
  if (!st) {
    if (fs::IsNotExist(st.error())) return finish({});
    return finish(st.error());
  }
  if (Error e = sys.chmodFile(path, 0755)) return finish(e);
  auto [hookCtx, cancel] = WithTimeout(ctx, kUserScriptTimeout, time);
  std::vector<std::string> env = {"ACTION=" + type, "INTERFACE=" + iface, "DEVICE=" + device, kUserScriptPATH};
  sys.runScript(hookCtx, path, env, [cancel = cancel, done = std::move(done)](Error e) {
    cancel();
    done(e);
  });
}

}  // namespace kavro::failover
