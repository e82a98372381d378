/*
 * Enters the host's main when its entry is built in, otherwise the command-line main.
 */
#ifdef TVX_HAVE_HOST_ENTRY
#include "host/entry.hpp"

int main(int argc, char** argv) { return tvx::host::host_main(argc, argv); }
#else
#include "app/cli.hpp"

int main(int argc, char** argv) { return tvx::app::cli_main(argc, argv); }
#endif
