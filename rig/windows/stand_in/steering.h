#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The line between a scenario and the stand-ins of one simulated PC; rig/pc/steering.py is the
// other end. It is made of files, so that all of the PC's processes share it.
namespace stand_in {

using Json = nlohmann::json;

// What the scenario last set under this name, or `fallback`. Every call reads a file.
Json setting(const std::string& name, const Json& fallback = nullptr);

// Keeps a value under a setting's name, for this PC's other processes and for the scenario.
void keep(const std::string& name, const Json& value);

// Whether to fail now: true once for each time that the scenario armed the fault.
bool take_fault(const std::string& name);

// Tells the scenario what happened.
void report(const std::string& event, const Json& details = Json::object());

// The program did something that Windows would not put up with. Fails the scenario.
void report_violation(const std::string& what);

// The same, for `return refuse(E_INVALIDARG, "...")`.
template <typename Result>
Result refuse(Result result, const std::string& what) {
  report_violation(what);
  return result;
}

}  // namespace stand_in
