// Decimal texts of numbers sent to the Redis server as command or script
// arguments: sorted-set scores, instants, counts.
//
// The server reads these with its own number parsers, and Lua scripts compare
// instants as texts, so the layout is fixed:
//
//   i64_to_string:  "-" for a negative value, then the digits; no leading
//                   zeros, no blanks, no "+". 0 is "0"; INT64_MIN is
//                   "-9223372036854775808".
//   f64_to_string:  the shortest plain decimal that reads back as the same
//                   double: never exponent form, no trailing zeros, no "."
//                   for a whole value. 1e16 is "10000000000000000", a
//                   priority-0 pending score (10^16 + a due time) is its 17
//                   digits, 0.5 is "0.5", 1e-7 is "0.0000001", -0.0 is "-0".
//                   Not finite: "inf", "-inf" and "nan" ("inf" and "-inf" are
//                   the server's own score texts for the infinities).
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

std::string i64_to_string(int64_t value);
std::string f64_to_string(double value);

}  // namespace tarvel
