#pragma once
// Calls into an application the way a page does, for the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "framework/vesko.hpp"

namespace tvx::app::testing_support {

// Invokes cmd on app and waits for its answer (nullopt: dropped unanswered).
inline std::optional<vesko::Answer> call(vesko::App& app, const std::string& cmd,
                                         vesko::Json args) {
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<vesko::Answer> answer;
  };
  auto box = std::make_shared<Box>();
  vesko::Responder responder([box](std::optional<vesko::Answer> a) {
    std::lock_guard lock(box->mutex);
    box->answer = std::move(a);
    box->done = true;
    box->cv.notify_all();
  });
  app.invoke(cmd, std::move(args), vesko::InvokeAccess{}, std::move(responder));
  std::unique_lock lock(box->mutex);
  bool done = box->cv.wait_for(lock, std::chrono::seconds(30), [&] { return box->done; });
  EXPECT_TRUE(done) << cmd << " was not answered";
  return box->answer;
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
