/*
 * Joins arriving fragments into one text, parses it as JSON when its last fragment is in, and
 * queues the message until take() hands over the whole queue and resets its byte count.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmar {

// Puts a socket's fragments together and holds its messages, within bounds. Not thread-safe.
class SocketInbox {
 public:
  explicit SocketInbox(std::size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

  void add(std::string_view fragment, bool endsMessage) {
    // Checked before appending, so an assembly stays within the limit even if its last fragment
    // never comes.
    require(assembly_.size() + fragment.size() <= maxMessageBytes_, "Account signal too large");
    assembly_ += fragment;
    if (!endsMessage) return;

    // Empties the assembly before parsing, so a text that fails to parse is not joined to the next
    // message.
    const std::string text = std::exchange(assembly_, {});
    Json message = parse(text);
    require(messages_.size() < kMaxMessages && bytes_ + text.size() <= kMaxBytes,
            "Signaling queue full");
    bytes_ += text.size();
    messages_.push_back(std::move(message));
  }

  std::vector<Json> take() {
    bytes_ = 0;
    return std::exchange(messages_, {});
  }

 private:
  static constexpr std::size_t kMaxMessages = 128;
  static constexpr std::size_t kMaxBytes = 4'194'304;

  Json parse(std::string_view text) const {
    try {
      return parse_json(text, maxMessageBytes_);
    } catch (const JsonError& error) {
      require(error.reason() != JsonError::Reason::tooDeep, "Signaling nesting exceeds bound");
      throw;
    }
  }

  std::size_t maxMessageBytes_;
  std::string assembly_;
  std::vector<Json> messages_;
  std::size_t bytes_ = 0;
};

}  // namespace pelmar
