#pragma once
// What a classification runs on: the feature model with its class codes, the
// progress record it reports, and the sink it reports through.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/run_stop.hpp"

namespace tvx::classify {

// The error text of a cancelled run.
inline constexpr const char* kCancelled = "Classification cancelled";

// How many points pass between two looks at the cancel flag while points are
// read: often enough to stop within a few milliseconds, rarely enough to cost
// nothing measurable.
inline constexpr std::uint64_t kCancelCheckPoints = 4096;

// Payload of "classification-progress": file, percent, status, message.
struct ClassificationProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::string status;
  std::optional<std::string> message;
};

// A model point: longitude and latitude in degrees, height in metres (WGS84).
using ModelPoint = std::array<double, 3>;
using ModelPolyline = std::vector<ModelPoint>;
using ModelPolylineList = std::vector<ModelPolyline>;

// LAS class codes of the feature kinds.
struct ClassificationCodes {
  std::uint8_t poles = 0;
  std::uint8_t primary_wires = 0;
  std::uint8_t secondary_wires = 0;
  std::uint8_t telecom_wires = 0;
  std::uint8_t underbuilt_wires = 0;
  std::uint8_t guy_wires = 0;
  std::uint8_t service_wires = 0;
  std::uint8_t crossarms = 0;

  bool operator==(const ClassificationCodes&) const = default;
};

struct ClassificationModel {
  ModelPolylineList poles;
  ModelPolylineList primary_wires;
  ModelPolylineList secondary_wires;
  ModelPolylineList telecom_wires;
  ModelPolylineList underbuilt_wires;
  ModelPolylineList guy_wires;
  ModelPolylineList service_wires;
  ModelPolylineList crossarms;
  ClassificationCodes classes;

  bool operator==(const ClassificationModel&) const = default;
};

// Releases a model; the pipeline lets go of the lists once it has projected them.
inline void drop_classification_model(ClassificationModel model) { (void)model; }

// Where a classification reports its progress, and whether its job was cancelled.
class ClassificationSink {
 public:
  virtual ~ClassificationSink() = default;
  virtual void report_classification(ClassificationProgress progress) const = 0;
  virtual bool is_cancelled() const = 0;
  // The job's stop, which the run's commit asks in one step with its rename,
  // so that a cancel answered before the commit is never missed.
  virtual RunStop& run_stop() const = 0;
};

// Sends one progress record through the sink.
inline void send_progress(const ClassificationSink& sink, const std::string& file,
                          std::uint32_t percent, const std::string& status,
                          std::optional<std::string> message) {
  ClassificationProgress p;
  p.file = file;
  p.percent = percent;
  p.status = status;
  p.message = std::move(message);
  sink.report_classification(std::move(p));
}

}  // namespace tvx::classify
