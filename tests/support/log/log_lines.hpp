#pragma once
// Every line logged while the sink is added (wisko_base::log::add_sink), for tests that look for
// a line, count it or time it. Any thread.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisko_test {

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The lines that contain `text`, in order.
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t count(std::string_view text) { return with(text).size(); }
  // When each line containing `text` was logged, in order.
  std::vector<std::chrono::system_clock::time_point> times(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::system_clock::time_point> out;
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(at);
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.time, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines_;
};

}  // namespace wisko_test
