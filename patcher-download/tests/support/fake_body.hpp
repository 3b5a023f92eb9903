#pragma once
// A scripted response body for tests of the readers: chunks, silences and a
// final end or error.

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "patcher-download/io/body_source.hpp"

namespace download_test {

class FakeBody final : public patcher_download::BodySource {
 public:
  struct Step {
    std::string data;
    std::chrono::milliseconds silence{0};  // waited before the data
  };
  explicit FakeBody(std::deque<Step> steps) : steps_(std::move(steps)) {}
  static std::unique_ptr<FakeBody> of(std::string body, std::size_t piece = 7) {
    std::deque<Step> steps;
    for (std::size_t i = 0; i < body.size(); i += piece) steps.push_back({body.substr(i, piece)});
    return std::make_unique<FakeBody>(std::move(steps));
  }

  patcher_download::BodyItem next(std::chrono::milliseconds wait) override {
    using patcher_download::BodyItem;
    if (steps_.empty()) return BodyItem{BodyItem::Kind::End, nullptr, {}};
    auto& step = steps_.front();
    if (step.silence.count() > 0) {
      const auto slept = std::min(wait, step.silence);
      std::this_thread::sleep_for(slept);
      step.silence -= slept;
      return BodyItem{BodyItem::Kind::Pending, nullptr, {}};
    }
    if (on_data) on_data(handed_++);
    auto buffer = std::make_shared<const patcher_download::ByteVector>(step.data.begin(), step.data.end());
    steps_.pop_front();
    return BodyItem{BodyItem::Kind::Data, std::move(buffer), {}};
  }

  // Called with the index of each data step as the reader pulls it.
  std::function<void(std::size_t)> on_data;

 private:
  std::deque<Step> steps_;
  std::size_t handed_ = 0;
};

}  // namespace download_test
