#pragma once
// The one error type of the LAS layer. LAZ decoding and file-system failures
// reach callers wrapped in it, carrying their own text.

#include <string>

namespace tvx::las {

struct LasError {
  std::string message;
};

}  // namespace tvx::las
