#include "host/entry.hpp"

int main(int argc, char** argv) { return tvx::host::host_main(argc, argv); }
