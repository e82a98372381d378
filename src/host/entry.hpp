#pragma once
// The program's entry with its front ends: `tervanolix` opens the desktop
// window when a display can be opened and serves the page in a browser
// otherwise; `tervanolix --browser` always serves it in a browser; anything
// else is the command line (`tervanolix invoke ...`).

namespace tvx::host {

int host_main(int argc, char** argv);

}  // namespace tvx::host
