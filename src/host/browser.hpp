#pragma once
// The browser front end: the converter page and the framework's bridge served
// on 127.0.0.1 at a free port, for machines without a display. Page calls come
// as HTTP POST, events and dialog requests go to the page over server-sent
// events.
//
// Nothing but the loopback interface is bound. A secret drawn afresh at every
// launch is part of the printed address; the document is served only to a
// request that carries it, the page's bridge carries it in every call, and the
// call, event and dialog endpoints refuse a request without it. The Host
// header must name the loopback address and port (a rebound DNS name does not
// pass), and a request that a browser marks as coming from another origin or
// site is refused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/vesko.hpp"

namespace tvx::host {

struct BrowserOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  // Called once the listener is up, with the page's address (secret included).
  std::function<void(const std::string& url)> on_ready;
  // Prints the address on standard output when true.
  bool print_url = true;
};

class BrowserFrontEnd final : public vesko::FrontEnd {
 public:
  explicit BrowserFrontEnd(BrowserOptions options = {});
  ~BrowserFrontEnd() override;
  // Serves until stop(); 0 after a stop, 1 when the listener cannot be set up.
  int run(vesko::App& app) override;
  // Ends run() from any thread: the listener and every open stream are closed.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// 32 bytes from the system's random source, as 64 lower-case hex digits; empty
// when the source fails.
std::string make_launch_secret();

}  // namespace tvx::host
