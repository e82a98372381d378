#pragma once
// The standard descriptors of a program started with some of them closed
// (`tervanolix --browser <&- 2>&-`).

namespace tvx::app {

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so
// that no descriptor the program makes later (the signal pipe, a socket, a
// file) takes a standard one's number and receives what is written to
// standard output or error, or is read as standard input. Call it first in
// main, before anything opens a descriptor. Answers false when one of them
// could not be filled.
bool fill_closed_standard_descriptors();

}  // namespace tvx::app
