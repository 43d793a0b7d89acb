#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace rig {

using Operations = std::map<std::string, std::function<nlohmann::json(const nlohmann::json&)>>;

// Answers each line {"operation": name, ...} of standard input with {"result"} or {"error"}.
inline void serve(const Operations& operations) {
  for (std::string line; std::getline(std::cin, line);) {
    nlohmann::json reply;
    try {
      const auto request = nlohmann::json::parse(line);
      reply["result"] = operations.at(request.at("operation"))(request);
    } catch (const std::exception& error) {
      reply = {{"error", error.what()}};
    }
    // The other end reads a line at a time, so each goes at once.
    std::cout << reply.dump() << '\n' << std::flush;
  }
}

}  // namespace rig
