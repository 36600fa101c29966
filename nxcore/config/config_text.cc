/*
 * Turns configuration text into numbers, flags and lists, and strips blanks. The conversions
 * report success apart from the value, except StrtolLike, which drops the verdict of ConvertNumber
 * and yields 0 for text that is no number.
 */
#include "nxcore/inc/config_text.h"

#include <cstdlib>

namespace nxcfg {

int StrtolLike(const std::string& text) {
  int value = 0;
  ConvertNumber(text, value);
  return value;
}

bool ConvertNumber(const std::string& text, int& value) {
  if (text.empty() || !(IsDigit(text[0]) || text[0] == '-')) return false;
  // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8.
  value = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
  return true;
}

bool ConvertFlag(const std::string& text, unsigned short& value) {
  if (text == "0" || text == "false") {
    value = 0;
    return true;
  }
  if (text == "1" || text == "true") {
    value = 1;
    return true;
  }
  return false;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> SplitList(const std::string& list, char separator) {
  std::vector<std::string> items;
  size_t position = 0;
  while (position < list.size()) {
    size_t next = list.find(separator, position);
    if (next == std::string::npos) next = list.size();
    items.push_back(Trim(list.substr(position, next - position)));
    // Steps over the separator: "a,,b" gives three items, the middle one empty, while "a," gives
    // one.
    position = next + 1;
  }
  return items;
}

}  // namespace nxcfg
