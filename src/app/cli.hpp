#pragma once
// The command-line front end: `tervanolix invoke COMMAND [ARGS-JSON|-]` runs
// one command exactly as a page call would and prints, one JSON line each,
// every event sent meanwhile ({"event":NAME,"payload":PAYLOAD}) and then the
// answer ({"result":VALUE} or {"error":TEXT}).

#include <cstdio>
#include <string>

#include "framework/vesko.hpp"

namespace tvx::app {

class CliFrontEnd final : public vesko::FrontEnd {
 public:
  CliFrontEnd(std::string command, vesko::Json args, std::FILE* out = stdout)
      : command_(std::move(command)), args_(std::move(args)), out_(out) {}
  // 0 for a result, 1 for an error answer or an answer that could not be
  // printed. When `out` fails before the answer (a closed pipe), the running
  // job is given up and the process ends at once with status 1, leaving no
  // temporary file and the output path as it was; a job that had saved its
  // output by then is not given up, and its answer is awaited (status 1).
  int run(vesko::App& app) override;

 private:
  std::string command_;
  vesko::Json args_;
  std::FILE* out_;
};

// The program's main: parses the command line, runs the CLI front end. Usage
// errors print the usage on standard error and answer 2.
int cli_main(int argc, char** argv);

}  // namespace tvx::app
