#include "app/cli.hpp"

int main(int argc, char** argv) { return tvx::app::cli_main(argc, argv); }
