/*
 * Steps through an XML answer from its first byte to the '<' of its root element, so that the real
 * parser can start there. A single loop finds the next '<', checks the text before it, and picks a
 * branch by the characters that follow; each branch moves one offset past its construct or ends
 * the scan with an error. Nothing is copied or changed, and no state survives a call. Syntax
 * errors carry a line number worked out from an offset in the body, so the helpers that raise them
 * take the whole body and not just a slice.
 */
#include "exchange/xml_prolog.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/text.h"
#include "exchange/xml_syntax.h"

namespace exchange {
namespace {

using common::decodeRune;

// A run of character data is checked as a whole once it ends, so a fault in it is reported on
// the line where the run ends.
common::Result<void> checkText(std::string_view body, std::size_t from, std::size_t to) {
    std::string_view text = body.substr(from, to - from);
    char32_t rune = 0;
    while (!text.empty()) {
        const std::size_t len = decodeRune(text, rune);
        // The text is not empty inside the loop, so a length of 0 can only mean bytes that do not
        // decode.
        if (len == 0)
            return std::unexpected(syntaxError(body, to, "invalid UTF-8"));
        if (!isXmlChar(rune)) {
            return std::unexpected(syntaxError(body, to, illegalCharacterText(rune)));
        }
        text.remove_prefix(len);
    }
    return {};
}

// The value of a pseudo-attribute (version="1.0") in an XML declaration; empty when absent.
std::string_view pseudoAttribute(std::string_view content, std::string_view name) {
    // In ' version="1.0"' the name is found at 1, '=' stands at 8 and the quotes at 9 and 13,
    // which gives the 3 characters from 10. A match that turns out not to be an attribute does not
    // end the search: it resumes one character further on.
    for (std::size_t at = content.find(name); at != std::string_view::npos;
         at = content.find(name, at + 1)) {
        // The name must start the content or follow white space, so the tail of a longer name, as
        // in 'myversion="2"', does not count.
        if (at > 0 && !isXmlSpace(content[at - 1]))
            continue;
        std::size_t i = at + name.size();
        while (i < content.size() && isXmlSpace(content[i]))
            ++i;
        if (i >= content.size() || content[i] != '=')
            continue;
        ++i;
        while (i < content.size() && isXmlSpace(content[i]))
            ++i;
        if (i >= content.size() || (content[i] != '"' && content[i] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside.
        const std::size_t close = content.find(content[i], i + 1);
        if (close == std::string_view::npos)
            continue;
        return content.substr(i + 1, close - i - 1);
    }
    return {};
}

bool isUtf8Label(std::string_view encoding) {
    constexpr std::string_view utf8 = "utf-8";
    // Only ASCII capitals are folded, whatever the locale, and the lengths must agree: "UTF-8" and
    // "Utf-8" match, "utf8" does not.
    return std::ranges::equal(encoding, utf8, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The reader has no converters: a body must be UTF-8, and only XML 1.0 is read.
common::Result<void> checkDeclaration(std::string_view content) {
    const std::string_view version = pseudoAttribute(content, "version");
    // An absent version passes, and so does an empty one, since pseudoAttribute returns the same
    // empty view for both.
    if (!version.empty() && version != "1.0") {
        return common::fail("xml: unsupported version " + common::quote(version) +
                            "; only version 1.0 is supported");
    }
    const std::string_view encoding = pseudoAttribute(content, "encoding");
    if (!encoding.empty() && !isUtf8Label(encoding)) {
        return common::fail("xml: encoding " + common::quote(encoding) +
                            " declared but no converter is available");
    }
    return {};
}

// Skips a declaration such as <!DOCTYPE ...>, with its internal subset, quoted literals and
// comments; returns the offset after its closing '>'.
std::optional<std::size_t> skipDeclaration(std::string_view body, std::size_t pos) {
    // Counts the '<' still open inside the declaration. In '<!DOCTYPE a [<!ELEMENT a ANY>]>' the
    // inner '<' raises it to 1 and the first '>' brings it back to 0, so only the last '>' ends
    // the declaration.
    int depth = 0;
    char quote = 0;
    for (; pos < body.size(); ++pos) {
        const char c = body[pos];
        // Inside a literal nothing but its own quote counts, so a '>' in an entity's value closes
        // nothing.
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            if (depth == 0)
                return pos + 1;
            --depth;
        } else if (body.substr(pos).starts_with("<!--")) {
            // A comment is passed over whole, because an apostrophe in it would otherwise open a
            // literal. This test has to come before the one for a plain '<', which would match the
            // comment's start too.
            const std::size_t end = body.find("-->", pos + 4);
            if (end == std::string_view::npos)
                return std::nullopt;
            // Stops on the comment's '>', and the loop's own increment then steps past it.
            pos = end + 2;
        } else if (c == '<') {
            ++depth;
        }
    }
    return std::nullopt;
}

} // namespace

common::Result<std::size_t> skipProlog(std::string_view body) {
    constexpr auto npos = std::string_view::npos;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lt = body.find('<', pos);
        const std::size_t textEnd = lt == npos ? body.size() : lt;
        // The text is checked before the end of the body is considered, so a body of bad bytes
        // without any '<' reports those bytes and not "EOF".
        NFE_TRY(checkText(body, pos, textEnd));
        if (lt == npos)
            return common::fail("EOF");
        const std::string_view rest = body.substr(lt);
        if (rest.starts_with("<?")) {
            // The search starts after the opening '<?', so its question mark cannot serve as part
            // of the closing '?>' as well.
            const std::size_t end = body.find("?>", lt + 2);
            if (end == npos)
                return std::unexpected(syntaxError(body, body.size(), "unexpected EOF"));
            const std::string_view content = body.substr(lt + 2, end - lt - 2);
            std::size_t targetEnd = 0;
            while (targetEnd < content.size() && !isXmlSpace(content[targetEnd]))
                ++targetEnd;
            if (targetEnd == 0) {
                return std::unexpected(syntaxError(body, lt + 2, "expected target name after <?"));
            }
            // The target must be exactly "xml": 'xml-stylesheet' is passed over like any other
            // instruction. A declaration is accepted at any place before the root and checked each
            // time one appears.
            if (content.substr(0, targetEnd) == "xml")
                NFE_TRY(checkDeclaration(content.substr(targetEnd)));
            pos = end + 2;
        } else if (rest.starts_with("<!--")) {
            const std::size_t end = body.find("-->", lt + 4);
            if (end == npos)
                return std::unexpected(syntaxError(body, body.size(), "unexpected EOF"));
            pos = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t end = body.find("]]>", lt + 9);
            if (end == npos) {
                return std::unexpected(
                    syntaxError(body, body.size(), "unexpected EOF in CDATA section"));
            }
            NFE_TRY(checkText(body, lt + 9, end));
            pos = end + 3;
        } else if (rest.starts_with("<!")) {
            // Comments and CDATA sections also begin with '<!', so this branch is right only after
            // both have been ruled out.
            const auto end = skipDeclaration(body, lt + 2);
            if (!end)
                return std::unexpected(syntaxError(body, body.size(), "unexpected EOF"));
            pos = *end;
        } else if (rest.starts_with("</")) {
            std::size_t nameEnd = lt + 2;
            while (nameEnd < body.size() && !isXmlSpace(body[nameEnd]) && body[nameEnd] != '>' &&
                   body[nameEnd] != '<') {
                ++nameEnd;
            }
            const std::size_t gt = body.find('>', nameEnd);
            if (gt == npos)
                return std::unexpected(syntaxError(body, body.size(), "unexpected EOF"));
            // Only the local part is reported: '</a:b>' gives 'unexpected end element </b>', on
            // the line of its '>'.
            const QName name = splitName(body.substr(lt + 2, nameEnd - lt - 2));
            return std::unexpected(
                syntaxError(body, gt, "unexpected end element </" + std::string(name.Local) + ">"));
        } else {
            // The '<' is not consumed and what follows it is not examined; that is left to whoever
            // reads on from this offset.
            return lt;
        }
    }
}

} // namespace exchange
