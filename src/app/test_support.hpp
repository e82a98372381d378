#pragma once
// Calls into an application the way a page does, for the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/vesko.hpp"

namespace tvx::app::testing_support {

// A call made and not yet necessarily answered.
class PendingCall {
 public:
  PendingCall(vesko::App& app, const std::string& cmd, vesko::Json args) : cmd_(cmd) {
    auto box = box_;
    vesko::Responder responder([box](std::optional<vesko::Answer> a) {
      std::lock_guard lock(box->mutex);
      box->answer = std::move(a);
      box->done = true;
      box->cv.notify_all();
    });
    app.invoke(cmd, std::move(args), vesko::InvokeAccess{}, std::move(responder));
  }

  // Waits for the answer (nullopt: dropped unanswered); a call not answered
  // within 30 seconds fails the test.
  std::optional<vesko::Answer> wait() const {
    std::unique_lock lock(box_->mutex);
    bool done = box_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return box_->done; });
    EXPECT_TRUE(done) << cmd_ << " was not answered";
    return box_->answer;
  }

 private:
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<vesko::Answer> answer;
  };
  std::string cmd_;
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// Invokes cmd on app and waits for its answer (nullopt: dropped unanswered).
inline std::optional<vesko::Answer> call(vesko::App& app, const std::string& cmd,
                                         vesko::Json args) {
  return PendingCall(app, cmd, std::move(args)).wait();
}

// A classify_from_model request with every key present, nothing drawn and the
// default class codes.
inline vesko::Json empty_classify_request() {
  using vesko::Json;
  return {{"inputPath", "in.copc.laz"},
          {"outputPath", "out.copc.laz"},
          {"poles", Json::array()},
          {"primaryWires", Json::array()},
          {"secondaryWires", Json::array()},
          {"telecomWires", Json::array()},
          {"underbuiltWires", Json::array()},
          {"guyWires", Json::array()},
          {"serviceWires", Json::array()},
          {"crossarms", Json::array()},
          {"classes", {1, 2, 3, 4, 5, 6, 7, 8}}};
}

}  // namespace tvx::app::testing_support
