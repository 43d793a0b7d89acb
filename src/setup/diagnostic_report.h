#pragma once

#include <istream>
#include <string>

// The connection log that users copy for support. Stateless; any thread.
namespace pelmar {

// The report of one "V1" history text, or empty when the text is malformed in any way: a partial
// report is never given.
std::string diagnostic_report(std::istream& in);

// The live history's report joined with that of the saved failure snapshot. Never throws; empty
// when there is nothing to report.
std::string connection_log_text();

}  // namespace pelmar
