#pragma once
// The read-only inspection commands.

#include <cstdint>
#include <string>

#include "app/records.hpp"

namespace tvx::app {

// Answers a FileValidation object, or "File not found: {}" / "Invalid file: {}".
Expected<Json, std::string> validate_file(const std::string& path);

// Answers an EpsgValidation object; never an error of its own.
Expected<Json, std::string> validate_epsg(std::uint16_t code);

}  // namespace tvx::app
