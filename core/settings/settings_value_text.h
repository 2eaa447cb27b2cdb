#pragma once

#include <string>
#include <string_view>

namespace tidedesk {

// Numbers and strings as the settings reader describes them in its messages and as the settings
// writer writes them.

// A float as the reader's messages show it: always with a decimal point ("2001.0"), "NaN",
// "inf" and "-inf".
std::string float_for_message(double value);

// A float as a TOML value that reads back to the same value: the shortest positional form for
// magnitudes from 1e-7 up to 1e21, with ".0" on integral values so that they read back as floats,
// and the shortest exponent form outside that range ("1e300", "1.5e-130").
std::string float_for_toml(double value);

// A TOML basic string: in double quotes, with quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);

}  // namespace tidedesk
