#include "app/cli.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/run.hpp"
#include "app/signals.hpp"
#include "app/unknown_keys.hpp"
#include "framework/json_input.hpp"
#include "framework/thread.hpp"

namespace tvx::app {

namespace {

// Large requests (a network model of many features) arrive this way: read
// them in blocks rather than a character at a time through the stream.
std::string read_standard_input() {
  std::string text;
  char block[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, stdin)) > 0) text.append(block, n);
  return text;
}

constexpr std::string_view kUsage =
    "Usage: tervanolix                  open the converter window (the page in a\n"
    "                                   browser when no display can be opened)\n"
    "       tervanolix --browser        serve the converter page to a web browser\n"
    "       tervanolix invoke COMMAND [ARGS-JSON|-]\n"
    "       tervanolix --help | --version\n"
    "\n"
    "invoke runs one command as the page would call it and waits for its answer.\n"
    "ARGS-JSON is the command's JSON arguments (default {}); - reads them from\n"
    "standard input. Every event sent meanwhile is printed as one JSON line\n"
    "{\"event\":NAME,\"payload\":PAYLOAD}, then the answer as {\"result\":VALUE}\n"
    "or {\"error\":TEXT}. Exit status: 0 for a result, 1 for an error answer,\n"
    "2 for a usage error.\n"
    "\n"
    "Commands: convert_file, cancel_conversion, validate_file, validate_epsg,\n"
    "classify_from_model, cancel_classification, get_file_serve_url.\n"
    "Argument keys a command does not know are ignored, with a warning on\n"
    "standard error. Ctrl-C or SIGTERM stops a running job, as does the close\n"
    "of standard output (exit status 1).\n";

std::string json_text(const vesko::Json& value) {
  return value.dump(-1, ' ', false, vesko::Json::error_handler_t::replace);
}

std::string json_line(const vesko::Json& value) { return json_text(value) + "\n"; }

int usage_error(std::string_view problem) {
  std::cerr << "tervanolix: " << problem << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int CliFrontEnd::run(vesko::App& app) {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool closed = false;  // nothing is printed after the answer
  // Standard output is gone (a closed pipe, a full disk): nobody learns what
  // the command does from here on.
  bool lost = false;
  std::optional<vesko::Answer> answer;

  // Called with `mutex` held.
  auto write = [&](const std::string& line) {
    if (lost) return;
    const bool whole = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
    if (std::fflush(out_) == 0 && whole) return;
    lost = true;
    answered.notify_all();
  };

  // The command line has no window to show; window "main" is the terminal.
  // The payload is written where it lies: a page's own event may carry any
  // value it sent, and a copy of it would cost as much again.
  auto sink = app.add_page_sink([&](const std::string& event, const vesko::Json& payload) {
    std::string line =
        "{\"event\":" + json_text(event) + ",\"payload\":" + json_text(payload) + "}\n";
    std::lock_guard lock(mutex);
    if (!closed) write(line);
  });

  // Outputs saved from here on are this command's.
  const std::uint64_t saved_before = saved_outputs();
  auto setup = app.run_setup();
  if (!setup) vesko::fatal(setup.error().message);

  vesko::Responder responder([&](std::optional<vesko::Answer> a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    done = true;
    // Events sent from here on belong after the answer: not printed.
    closed = true;
    answered.notify_all();
  });
  app.invoke(command_, std::move(args_), vesko::InvokeAccess{}, std::move(responder));

  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return done || lost; });
  if (!done) {
    // As a closed pipe would have ended the process before: the job is given
    // up, its temporary file removed and an older output left as it was;
    // only then is it said.
    lock.unlock();
    if (give_up_jobs() == saved_before) {
      std::fputs("tervanolix: standard output is closed; the command is given up\n", stderr);
      end_process_giving_up_jobs(1);
    }
    // The job had saved its output before its report failed: its work is
    // done and stays, and its answer is on the way.
    lock.lock();
    answered.wait(lock, [&] { return done; });
  }
  vesko::Json last = vesko::Json::object();
  int status = 0;
  if (!answer) {
    // The command's task ended by a fault (already reported on standard
    // error) and dropped the call; say so instead of waiting forever.
    last["error"] = "Command " + command_ + " ended without an answer";
    status = 1;
  } else if (answer->ok) {
    last["result"] = std::move(answer->value);
  } else {
    last["error"] = std::move(answer->value);
    status = 1;
  }
  write(json_line(last));
  if (lost) {
    std::fputs("tervanolix: standard output is closed; the answer could not be printed\n", stderr);
    status = 1;
  }
  lock.unlock();
  app.remove_page_sink(sink);
  return status;
}

int cli_main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "tervanolix " << TVX_VERSION << "\n";
    return 0;
  }
  if (args[0] != "invoke") return usage_error("unknown subcommand '" + std::string(args[0]) + "'");
  if (args.size() < 2) return usage_error("invoke needs a COMMAND");
  if (args.size() > 3) return usage_error("invoke takes at most COMMAND and ARGS-JSON");
  std::string command(args[1]);
  std::string text = "{}";
  if (args.size() == 3) {
    if (args[2] == "-") {
      text = read_standard_input();
    } else {
      text = std::string(args[2]);
    }
  }
  auto call_args = vesko::parse_json_input(text);
  if (!call_args) {
    if (call_args.error().kind == vesko::JsonInputError::Kind::NotJson) {
      return usage_error("ARGS-JSON is not valid JSON");
    }
    // Well-formed but refused, as a page's call would be: an answer.
    vesko::Json refused = vesko::Json::object();
    refused["error"] = std::move(call_args.error().message);
    std::cout << json_line(refused);
    return 1;
  }
  // Written in blocks: standard error is unbuffered, and a call may carry
  // hundreds of thousands of keys.
  std::string warnings;
  for (const auto& key : unknown_argument_keys(command, *call_args)) {
    warnings.append("tervanolix: warning: ")
        .append(command)
        .append(" ignores the unknown argument key \"")
        .append(key)
        .append("\"\n");
    if (warnings.size() >= (1u << 16)) {
      std::cerr << warnings;
      warnings.clear();
    }
  }
  std::cerr << warnings;

  // Ctrl-C or a SIGTERM during a job must not leave a partial output behind.
  end_cleanly_on_signals();
  CliFrontEnd front_end(std::move(command), std::move(*call_args));
  return run(front_end);
}

}  // namespace tvx::app
