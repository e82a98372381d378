#pragma once
// Number texts that appear in messages, progress texts and debug forms.
// Two styles are used throughout the system:
//  - display: shortest text that reads back to the same double, never in
//    exponent form ("1", "0.5", "0.0000001", "100000000000000000000");
//  - debug: like display but a whole number keeps ".0", and magnitudes below
//    1e-4 or from 1e16 on use exponent form ("1.0", "1.5e-5", "1e20").

#include <cstdint>
#include <string>

namespace tvx {

std::string format_display(double value);
std::string format_debug(double value);
std::string format_display(float value);
std::string format_debug(float value);

// A fixed number of decimals, rounded half to even on the exact binary value
// (as printf does): format_fixed(2.5, 0) == "2".
std::string format_fixed(double value, int decimals);

}  // namespace tvx
