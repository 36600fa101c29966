// Small text helpers shared by the configuration and the parameter sets.
#ifndef NX_NXCORE_INC_CONFIG_TEXT_H_
#define NX_NXCORE_INC_CONFIG_TEXT_H_

#include <string>
#include <vector>

namespace nxcfg {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The text's integer value: when it begins with a digit or a minus sign it
// is converted like strtol with base 0 (decimal, 0x hexadecimal, leading 0
// octal), otherwise it is 0.
int StrtolLike(const std::string& text);

// Converts a text that begins with a digit or a minus sign; false for any
// other text.
bool ConvertNumber(const std::string& text, int& value);

// Exactly "0" or "false" give 0, exactly "1" or "true" give 1; false for
// any other text.
bool ConvertFlag(const std::string& text, unsigned short& value);

// The text without leading and trailing blanks (space, tab).
std::string Trim(const std::string& text);

// The items of a list separated by `separator`, each without surrounding
// blanks; an empty list has no items.
std::vector<std::string> SplitList(const std::string& list, char separator);

}  // namespace nxcfg

#endif  // NX_NXCORE_INC_CONFIG_TEXT_H_
