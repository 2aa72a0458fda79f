/*
 * Turns the error code expat stopped with into a message and the body offset whose line it names.
 * parseResponse comes here only when no handler recorded a failure of its own and the root was not
 * closed. Cases that recognise nothing specific break out of the switch and end in expat's own
 * text.
 */
#include "exchange/expat_messages.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "exchange/xml_syntax.h"

namespace exchange {
namespace {

using common::decodeRune;

// The offset whose line a fault at `at` is reported on: in character data the end of the run
// (as the prolog scanner reports it), inside markup the fault itself.
std::size_t faultLineOffset(std::string_view body, std::size_t at) {
    // Both searches include the byte at the offset itself, so a fault on a '<' counts as markup.
    // In "<a>x?y</a>" with the fault at 4, lt is 0 and gt is 2: that is text, and the result is 6,
    // the next '<'.
    const std::size_t lt = body.rfind('<', at);
    const std::size_t gt = body.rfind('>', at);
    const bool inText = gt != std::string_view::npos && (lt == std::string_view::npos || gt > lt);
    if (!inText)
        return at;
    const std::size_t next = body.find('<', at);
    return next == std::string_view::npos ? body.size() : next;
}

} // namespace

common::Error expatError(std::string_view body, std::size_t at, XML_Error code,
                         std::string_view openElement) {
    switch (code) {
    // Truncated input is reported at the end of the body, not where expat's unfinished token
    // began.
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
        return syntaxError(body, body.size(), "unexpected EOF");
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
        return syntaxError(body, body.size(), "unexpected EOF in CDATA section");
    case XML_ERROR_PARTIAL_CHAR:
        return syntaxError(body, body.size(), "invalid UTF-8");
    case XML_ERROR_TAG_MISMATCH: {
        // expat points at the end tag's name.
        std::size_t nameEnd = at;
        while (nameEnd < body.size() && !isXmlSpace(body[nameEnd]) && body[nameEnd] != '>') {
            ++nameEnd;
        }
        const std::string_view closing = body.substr(at, nameEnd - at);
        const std::string_view open = openElement;
        const std::size_t gt = body.find('>', nameEnd);
        // An end tag may span lines; the line named is that of its '>', if it has one.
        const std::size_t lineOffset = gt == std::string_view::npos ? nameEnd : gt;
        const QName openName = splitName(open);
        const QName closingName = splitName(closing);
        // Same local name, different prefix: show the prefixes, or the message makes no sense.
        const bool samelocal = openName.Local == closingName.Local;
        return syntaxError(body, lineOffset,
                           "element <" + std::string(samelocal ? open : openName.Local) +
                               "> closed by </" +
                               std::string(samelocal ? closing : closingName.Local) + ">");
    }
    case XML_ERROR_INVALID_TOKEN: {
        char32_t rune = 0;
        // Clamped because substr throws when the start lies past the end.
        const std::size_t len = decodeRune(body.substr(std::min(at, body.size())), rune);
        if (at < body.size() && len == 0) {
            return syntaxError(body, faultLineOffset(body, at), "invalid UTF-8");
        }
        if (len != 0 && !isXmlChar(rune)) {
            return syntaxError(body, faultLineOffset(body, at), illegalCharacterText(rune));
        }
        // A character XML allows, only in the wrong place, keeps expat's text.
        break;
    }
    case XML_ERROR_UNDEFINED_ENTITY: {
        const std::size_t semicolon = body.find(';', at);
        // The name is quoted with both delimiters: '&' at 10 and ';' at 14 give five characters.
        if (at < body.size() && body[at] == '&' && semicolon != std::string_view::npos) {
            return syntaxError(
                body, at, "undefined entity " + std::string(body.substr(at, semicolon - at + 1)));
        }
        break;
    }
    default:
        break;
    }
    // XML_ErrorString returns null for a code it has no text for.
    const XML_LChar *text = XML_ErrorString(code);
    return syntaxError(body, at, text != nullptr ? text : "malformed XML");
}

} // namespace exchange
