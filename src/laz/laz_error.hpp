/*
 * Error value carrying only a readable message for LAZ reading failures.
 */
#pragma once
#include <string>

namespace tvx::laz {

struct LazError {
  std::string message;
};

}  // namespace tvx::laz
