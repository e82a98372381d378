#include "app/dispatch.hpp"

#include <string_view>

#include "app/args.hpp"
#include "app/commands/classify.hpp"
#include "app/commands/convert.hpp"
#include "app/commands/validation.hpp"
#include "app/records.hpp"
#include "app/serve_url.hpp"

namespace tvx::app {

namespace {

enum class Command {
  ConvertFile,
  CancelConversion,
  ValidateFile,
  ValidateEpsg,
  ClassifyFromModel,
  CancelClassification,
  GetFileServeUrl,
};

// Exact, case-sensitive match of the whole name.
std::optional<Command> match_command(std::string_view name) {
  switch (name.size()) {
    case 12:
      if (name == "convert_file") return Command::ConvertFile;
      break;
    case 13:
      if (name == "validate_file") return Command::ValidateFile;
      if (name == "validate_epsg") return Command::ValidateEpsg;
      break;
    case 17:
      if (name == "cancel_conversion") return Command::CancelConversion;
      break;
    case 18:
      if (name == "get_file_serve_url") return Command::GetFileServeUrl;
      break;
    case 19:
      if (name == "classify_from_model") return Command::ClassifyFromModel;
      break;
    case 21:
      if (name == "cancel_classification") return Command::CancelClassification;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Reads the arguments in the order of the command table, then runs the body.
Expected<Json, std::string> run_command(Command command, const vesko::Invoke& call) {
  switch (command) {
    case Command::ConvertFile: {
      auto input_path = read_arg(call, "inputPath", read_string);
      if (!input_path) return unexpected(std::move(input_path.error()));
      auto output_path = read_optional_arg(call, "outputPath", read_string);
      if (!output_path) return unexpected(std::move(output_path.error()));
      auto crs = read_optional_arg(call, "crs", read_crs_options);
      if (!crs) return unexpected(std::move(crs.error()));
      return convert_file(call.app, *input_path, *output_path, *crs);
    }
    case Command::CancelConversion: {
      auto input_path = read_arg(call, "inputPath", read_string);
      if (!input_path) return unexpected(std::move(input_path.error()));
      return cancel_conversion(*input_path);
    }
    case Command::ValidateFile: {
      auto path = read_arg(call, "path", read_string);
      if (!path) return unexpected(std::move(path.error()));
      return validate_file(*path);
    }
    case Command::ValidateEpsg: {
      auto code = read_arg(call, "code", read_u16);
      if (!code) return unexpected(std::move(code.error()));
      return validate_epsg(*code);
    }
    case Command::ClassifyFromModel: {
      auto input = read_arg(call, "input", read_classify_request);
      if (!input) return unexpected(std::move(input.error()));
      return classify_from_model(call.app, std::move(*input));
    }
    case Command::CancelClassification: {
      auto input_path = read_arg(call, "inputPath", read_string);
      if (!input_path) return unexpected(std::move(input_path.error()));
      return cancel_classification(*input_path);
    }
    case Command::GetFileServeUrl:
      break;
  }
  return unexpected(std::string("Command ") + call.cmd + " not found");
}

void answer(const vesko::Invoke& call, Expected<Json, std::string> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(std::move(result.error()));
  }
}

}  // namespace

bool dispatch_command(vesko::Invoke invoke) {
  auto command = match_command(invoke.cmd);
  if (!command) return false;
  if (*command == Command::GetFileServeUrl) {
    answer(invoke, get_file_serve_url_command(invoke));
    return true;
  }
  vesko::AppHandle app = invoke.app;
  app.spawn(
      [command = *command, call = std::move(invoke)] { answer(call, run_command(command, call)); });
  return true;
}

}  // namespace tvx::app
