/*
 * Small stateless helpers for classifying XML characters, splitting names and wording errors;
 * syntaxError gets its line number from lineAt, which counts afresh from the start of the body on
 * each call.
 */
#include "exchange/xml_syntax.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace exchange {

bool isXmlChar(char32_t r) {
    // Left out are the other control characters below 0x20, the surrogates 0xD800 to 0xDFFF, and
    // 0xFFFE and 0xFFFF.
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
           (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

QName splitName(std::string_view name) {
    const std::size_t colon = name.find(':');
    // 'a:b' splits into 'a' and 'b', while ':b', 'a:' and 'a:b:c' stay whole as the local part.
    // Both parts are views into the caller's text.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
        name.find(':', colon + 1) != std::string_view::npos) {
        return {{}, name};
    }
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// Lines are counted by LF alone, whatever expat makes of CR.
std::size_t lineAt(std::string_view body, std::size_t offset) {
    offset = std::min(offset, body.size());
    return 1 + static_cast<std::size_t>(std::count(
                   body.begin(), body.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

common::Error syntaxError(std::string_view body, std::size_t offset, std::string_view message) {
    return common::Error{"XML syntax error on line " + std::to_string(lineAt(body, offset)) + ": " +
                         std::string(message)};
}

std::string illegalCharacterText(char32_t rune) {
    // The fixed words take 25 characters and the largest code point, 10FFFF, takes 6 digits, so
    // with the final NUL the 32 bytes are just enough.
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "illegal character code U+%04X",
                  static_cast<unsigned>(rune));
    return buf.data();
}

} // namespace exchange
