// The reader of message module files (the .mc subset of vlt/message.h).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vlt/types.h"

namespace vlt::internal {

struct MessageText {
  DWORD language;
  std::u16string text;  // as a message table stores it: "\r\n" after each line
};

// Per message id, its texts in the order of the file.
using MessageTexts = std::unordered_map<DWORD, std::vector<MessageText>>;

struct MessageFileError {
  size_t line = 0;  // 1-based line of the fault
  std::string reason;
};

// Reads CONTENT, the whole file. False with ERROR filled for a bad file.
bool ParseMessageFile(std::string_view content, MessageTexts* messages, MessageFileError* error);

}  // namespace vlt::internal
