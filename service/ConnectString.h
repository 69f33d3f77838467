// The attributes of an ODBC connect string, and the masking of its
// passwords wherever one is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One attribute: its name before the '=', its value after it up to the ';'
// that ends it (a braced value with its braces).
struct CConnectAttribute {
  size_t nStart;
  size_t nEquals;  // npos without '='
  size_t nEnd;
};

std::vector<CConnectAttribute> ParseConnectAttributes(std::u16string_view conn);
// The name without surrounding blanks, upper-cased.
std::u16string ConnectAttributeName(std::u16string_view conn, const CConnectAttribute& attribute);

// The text with the value of every password attribute (PWD, and any name
// ending in PWD or holding PASSWORD or PASSWD) replaced by asterisks; every
// other attribute as it stands. A text that is no connect string has none.
std::u16string MaskPasswords(std::u16string_view conn);
