// What the answer reader's two hand-written parts share, the scanner of what precedes the root
// element (xml_prolog) and the translator of expat's messages (expat_messages): XML's character
// classes, qualified names, and the syntax error's wording.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace exchange {

// A character that XML 1.0 allows in a document.
bool isXmlChar(char32_t r);

// XML's white space: space, tab, line feed, carriage return.
bool isXmlSpace(char c);

// A qualified name split at its colon; a name with no usable prefix is all local part.
struct QName {
    std::string_view Prefix;
    std::string_view Local;
};
QName splitName(std::string_view name);

// "XML syntax error on line N: message", the line being that of the body's offset.
common::Error syntaxError(std::string_view body, std::size_t offset, std::string_view message);

// "illegal character code U+XXXX" for a character XML does not allow.
std::string illegalCharacterText(char32_t rune);

} // namespace exchange
