// Numbers written as text for the brokerage and for the host's files. They always carry a
// decimal point: printf follows the host process's locale, and a host that set one with a
// decimal comma would make "412,500000" of a limit price, "0" of half a share, or shift the
// columns of a CSV row.
#pragma once

#include <string>

namespace kavory {

// `value` with `decimals` decimals (0 to 17), rounded as "%.*f" rounds in the "C" locale;
// "inf", "-inf", "nan" or "-nan" for values that are no number.
std::string fixedDecimals(double value, int decimals);

}  // namespace kavory
