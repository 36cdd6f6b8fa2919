// stand-ins until start lands: the least `send_files` does, so that the share hand-over links
// and its tests run.

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop {

wisko_base::Task<Result<std::string>> Engine::send_files(std::vector<std::string> paths,
                                                         std::string device_id) {
  auto node = this->node();
  if (!node) co_return wisko_base::fail("engine not ready");
  auto addr = addr_for(device_id);
  auto to = WISKO_CO_TRY(std::move(addr));
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  auto sent = co_await node->send(std::move(files), std::move(to));
  auto id = WISKO_CO_TRY(std::move(sent));
  co_return wisko_core::hex16(id);
}

}  // namespace wisko_desktop
