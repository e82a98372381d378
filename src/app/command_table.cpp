#include "app/command_table.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "app/args.hpp"
#include "app/commands/classify.hpp"
#include "app/commands/convert.hpp"
#include "app/commands/validation.hpp"
#include "app/records.hpp"
#include "app/serve_url.hpp"

namespace tvx::app {

namespace {

// An argument under `key` of the call's JSON object, read with `reader`;
// `record` names the keys of the record it holds. A missing key is an error.
template <class Reader>
struct Required {
  std::string_view key;
  Reader reader;
  const RecordKeys* record = nullptr;

  auto read(const vesko::Invoke& call) const { return read_arg(call, key, reader); }
  void add_key(RecordKeys& keys) const { keys.keys.push_back({std::string(key), record}); }
};

// As Required, but a missing or null key reads as not given (nullopt).
template <class Reader>
struct Optional {
  std::string_view key;
  Reader reader;
  const RecordKeys* record = nullptr;

  auto read(const vesko::Invoke& call) const { return read_optional_arg(call, key, reader); }
  void add_key(RecordKeys& keys) const { keys.keys.push_back({std::string(key), record}); }
};

// An argument the framework supplies instead of the call's JSON object (the
// application handle, managed state); it reads no key.
template <class Get>
struct FromCall {
  Get get;

  auto read(const vesko::Invoke& call) const { return get(call); }
  void add_key(RecordKeys&) const {}
};

Expected<std::reference_wrapper<const vesko::AppHandle>, std::string> app_handle(
    const vesko::Invoke& call) {
  return std::cref(call.app);
}

// Reads argument I and the ones after it, then runs the body with every value.
template <std::size_t I = 0, class Args, class Body, class... Values>
Expected<vesko::Json, std::string> read_then_run(const vesko::Invoke& call, const Args& args,
                                                 const Body& body, Values&&... values) {
  if constexpr (I == std::tuple_size_v<Args>) {
    return std::invoke(body, std::move(values)...);
  } else {
    auto value = std::get<I>(args).read(call);
    if (!value) return unexpected(std::move(value.error()));
    return read_then_run<I + 1>(call, args, body, std::move(values)..., std::move(*value));
  }
}

template <class Body, class... Args>
Command command(std::string_view name, Runs runs, std::tuple<Args...> args, Body body) {
  RecordKeys keys;
  std::apply([&](const auto&... arg) { (arg.add_key(keys), ...); }, args);
  return Command{name, runs, std::move(keys),
                 [args = std::move(args), body](const vesko::Invoke& call) {
                   return read_then_run(call, args, body);
                 }};
}

template <class... Args>
std::tuple<Args...> reads(Args... args) {
  return {std::move(args)...};
}

template <class Reader>
Required<Reader> required(std::string_view key, Reader reader, const RecordKeys* record = nullptr) {
  return {key, reader, record};
}

template <class Reader>
Optional<Reader> optional(std::string_view key, Reader reader, const RecordKeys* record = nullptr) {
  return {key, reader, record};
}

template <class Get>
FromCall<Get> from_call(Get get) {
  return {get};
}

std::array<Command, 7> make_commands() {
  return {
      command("convert_file", Runs::Job,
              reads(from_call(app_handle), required("inputPath", read_string),
                    optional("outputPath", read_string),
                    optional("crs", read_crs_options, &crs_options_keys())),
              convert_file),
      command("cancel_conversion", Runs::Task, reads(required("inputPath", read_string)),
              cancel_conversion),
      command("validate_file", Runs::Task, reads(required("path", read_string)), validate_file),
      command("validate_epsg", Runs::Task, reads(required("code", read_u16)), validate_epsg),
      command("classify_from_model", Runs::Job,
              reads(from_call(app_handle),
                    required("input", read_classify_request, &classify_request_keys())),
              classify_from_model),
      command("cancel_classification", Runs::Task, reads(required("inputPath", read_string)),
              cancel_classification),
      // Answered inside the handler; the state is looked up before `path` is read.
      command("get_file_serve_url", Runs::InHandler,
              reads(from_call(managed_file_server_state), required("path", read_string)),
              get_file_serve_url_command),
  };
}

}  // namespace

std::span<const Command> commands() {
  static const std::array<Command, 7> table = make_commands();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace tvx::app
