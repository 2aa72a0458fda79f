#include "exchange/response.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <expat.h>

#include "common/owned.h"
#include "common/text.h"

namespace exchange {
namespace {

constexpr std::string_view RootName = "Envelope";
// Where the status answer sits below the root, matched by local name.
constexpr std::array<std::string_view, 3> AnswerPath{"Body", "nfeResultMsg", "retConsStatServ"};
// The root is depth 1, so the fields are children of the last path element.
constexpr int FieldDepth = static_cast<int>(AnswerPath.size()) + 2;
constexpr std::string_view XmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Each field of Message with the element that fills it; exactly one member pointer is set.
struct FieldTarget {
    std::string_view Element;
    std::int64_t Message::*Integer;
    std::string Message::*Text;
};
constexpr std::array<FieldTarget, 7> Fields{{
    {"tpAmb", &Message::TpAmb, nullptr},
    {"verAplic", nullptr, &Message::VerAplic},
    {"cStat", &Message::CStat, nullptr},
    {"xMotivo", nullptr, &Message::XMotivo},
    {"cUF", &Message::CUF, nullptr},
    {"dhRecbto", nullptr, &Message::DhRecbto},
    {"tMed", &Message::TMed, nullptr},
}};

using common::decodeRune;

bool isXmlChar(char32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
           (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Unicode White_Space: an integer field may be padded with any of these.
bool isUnicodeSpace(char32_t r) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
           r == 0x205F || r == 0x3000;
}

std::string_view trimUnicodeSpace(std::string_view s) {
    char32_t rune = 0;
    while (!s.empty()) {
        const std::size_t len = decodeRune(s, rune);
        if (len == 0 || !isUnicodeSpace(rune))
            break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t len = decodeRune(s.substr(start), rune);
        if (len != s.size() - start || !isUnicodeSpace(rune))
            break;
        s.remove_suffix(len);
    }
    return s;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A qualified name split at its colon; a name with no usable prefix is all local part.
struct QName {
    std::string_view Prefix;
    std::string_view Local;
};

QName splitName(std::string_view name) {
    const std::size_t colon = name.find(':');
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

// A run of character data is checked as a whole once it ends, so a fault in it is reported on
// the line where the run ends.
common::Result<void> checkText(std::string_view body, std::size_t from, std::size_t to) {
    std::string_view text = body.substr(from, to - from);
    char32_t rune = 0;
    while (!text.empty()) {
        const std::size_t len = decodeRune(text, rune);
        if (len == 0)
            return std::unexpected(syntaxError(body, to, "invalid UTF-8"));
        if (!isXmlChar(rune)) {
            std::array<char, 32> buf{};
            std::snprintf(buf.data(), buf.size(), "illegal character code U+%04X",
                          static_cast<unsigned>(rune));
            return std::unexpected(syntaxError(body, to, buf.data()));
        }
        text.remove_prefix(len);
    }
    return {};
}

// The value of a pseudo-attribute (version="1.0") in an XML declaration; empty when absent.
std::string_view pseudoAttribute(std::string_view content, std::string_view name) {
    for (std::size_t at = content.find(name); at != std::string_view::npos;
         at = content.find(name, at + 1)) {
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
        const std::size_t close = content.find(content[i], i + 1);
        if (close == std::string_view::npos)
            continue;
        return content.substr(i + 1, close - i - 1);
    }
    return {};
}

bool isUtf8Label(std::string_view encoding) {
    constexpr std::string_view utf8 = "utf-8";
    return std::ranges::equal(encoding, utf8, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The reader has no converters: a body must be UTF-8, and only XML 1.0 is read.
common::Result<void> checkDeclaration(std::string_view content) {
    const std::string_view version = pseudoAttribute(content, "version");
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
    int depth = 0;
    char quote = 0;
    for (; pos < body.size(); ++pos) {
        const char c = body[pos];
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
            const std::size_t end = body.find("-->", pos + 4);
            if (end == std::string_view::npos)
                return std::nullopt;
            pos = end + 2;
        } else if (c == '<') {
            ++depth;
        }
    }
    return std::nullopt;
}

// Everything before the root element is passed over by hand: expat would refuse text there, and
// an XML declaration that is not at the very start of the body (after stray text, say). Returns
// the offset of the root's '<'.
common::Result<std::size_t> skipProlog(std::string_view body) {
    constexpr auto npos = std::string_view::npos;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lt = body.find('<', pos);
        const std::size_t textEnd = lt == npos ? body.size() : lt;
        NFE_TRY(checkText(body, pos, textEnd));
        if (lt == npos)
            return common::fail("EOF");
        const std::string_view rest = body.substr(lt);
        if (rest.starts_with("<?")) {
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
            const QName name = splitName(body.substr(lt + 2, nameEnd - lt - 2));
            return std::unexpected(
                syntaxError(body, gt, "unexpected end element </" + std::string(name.Local) + ">"));
        } else {
            return lt;
        }
    }
}

struct Reader {
    XML_Parser Parser = nullptr;
    Result *Record = nullptr;
    int Depth = 0;
    std::size_t Entered = 0; // how many elements of AnswerPath are open
    const FieldTarget *Current = nullptr;
    std::string Text;
    std::vector<std::string> Open; // names of the open elements, for the mismatch message
    std::optional<common::Error> Failure;
    bool RootClosed = false;
};

void stop(Reader &reader, common::Error error) {
    reader.Failure = std::move(error);
    XML_StopParser(reader.Parser, XML_FALSE);
}

// Without namespace processing expat leaves prefixes to us; the root is the first element, so
// only its own attributes can declare the namespace of its prefix. An undeclared prefix is
// accepted and resolves to no namespace.
std::string resolveNamespace(std::string_view prefix, const XML_Char **attributes) {
    if (prefix == "xml")
        return std::string(XmlNamespace);
    const std::string wanted = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (const XML_Char **attribute = attributes; *attribute != nullptr; attribute += 2) {
        if (wanted == attribute[0])
            return attribute[1];
    }
    return {};
}

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto &reader = *static_cast<Reader *>(data);
    if (reader.Failure || reader.RootClosed)
        return;
    ++reader.Depth;
    reader.Open.emplace_back(name);
    const QName qname = splitName(name);
    if (reader.Depth == 1) {
        if (qname.Local != RootName) {
            stop(reader, common::Error{"expected element type <" + std::string(RootName) +
                                       "> but have <" + std::string(qname.Local) + ">"});
            return;
        }
        reader.Record->XMLName = {resolveNamespace(qname.Prefix, attributes),
                                  std::string(qname.Local)};
        return;
    }
    if (reader.Entered < AnswerPath.size() &&
        reader.Depth == static_cast<int>(reader.Entered) + 2 &&
        qname.Local == AnswerPath[reader.Entered]) {
        ++reader.Entered;
        return;
    }
    if (reader.Entered == AnswerPath.size() && reader.Depth == FieldDepth) {
        for (const FieldTarget &field : Fields) {
            if (qname.Local == field.Element) {
                reader.Current = &field;
                reader.Text.clear();
            }
        }
    }
}

common::Result<void> storeField(const FieldTarget &field, const std::string &text, Message &msg) {
    if (field.Text != nullptr) {
        msg.*field.Text = text;
        return {};
    }
    if (text.empty()) {
        msg.*field.Integer = 0;
        return {};
    }
    NFE_ASSIGN_OR_RETURN(msg.*field.Integer, common::parseInt64(trimUnicodeSpace(text), false));
    return {};
}

void XMLCALL onEnd(void *data, const XML_Char *) {
    auto &reader = *static_cast<Reader *>(data);
    if (reader.Failure || reader.RootClosed)
        return;
    if (reader.Current != nullptr && reader.Depth == FieldDepth) {
        const FieldTarget &field = *reader.Current;
        reader.Current = nullptr;
        if (auto stored = storeField(field, reader.Text, reader.Record->Msg); !stored) {
            stop(reader, std::move(stored).error());
            return;
        }
    } else if (reader.Entered > 0 && reader.Depth == static_cast<int>(reader.Entered) + 1) {
        --reader.Entered;
    }
    reader.Open.pop_back();
    if (--reader.Depth == 0) {
        // Nothing after the root's end tag is read, not even to check that it is XML.
        reader.RootClosed = true;
        XML_StopParser(reader.Parser, XML_FALSE);
    }
}

void XMLCALL onText(void *data, const XML_Char *text, int length) {
    auto &reader = *static_cast<Reader *>(data);
    if (reader.Current != nullptr && reader.Depth == FieldDepth)
        reader.Text.append(text, static_cast<std::size_t>(length));
}

// The offset whose line a fault at `at` is reported on: in character data the end of the run
// (see checkText), inside markup the fault itself.
std::size_t faultLineOffset(std::string_view body, std::size_t at) {
    const std::size_t lt = body.rfind('<', at);
    const std::size_t gt = body.rfind('>', at);
    const bool inText = gt != std::string_view::npos && (lt == std::string_view::npos || gt > lt);
    if (!inText)
        return at;
    const std::size_t next = body.find('<', at);
    return next == std::string_view::npos ? body.size() : next;
}

// Turns expat's error into our message; `at` is the body offset expat points at.
common::Error expatError(std::string_view body, std::size_t at, XML_Error code,
                         const Reader &reader) {
    switch (code) {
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
        const std::string_view open = reader.Open.empty() ? std::string_view{} : reader.Open.back();
        const std::size_t gt = body.find('>', nameEnd);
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
        const std::size_t len = decodeRune(body.substr(std::min(at, body.size())), rune);
        if (at < body.size() && len == 0) {
            return syntaxError(body, faultLineOffset(body, at), "invalid UTF-8");
        }
        if (len != 0 && !isXmlChar(rune)) {
            std::array<char, 32> buf{};
            std::snprintf(buf.data(), buf.size(), "illegal character code U+%04X",
                          static_cast<unsigned>(rune));
            return syntaxError(body, faultLineOffset(body, at), buf.data());
        }
        break;
    }
    case XML_ERROR_UNDEFINED_ENTITY: {
        const std::size_t semicolon = body.find(';', at);
        if (at < body.size() && body[at] == '&' && semicolon != std::string_view::npos) {
            return syntaxError(
                body, at, "undefined entity " + std::string(body.substr(at, semicolon - at + 1)));
        }
        break;
    }
    default:
        break;
    }
    const XML_LChar *text = XML_ErrorString(code);
    return syntaxError(body, at, text != nullptr ? text : "malformed XML");
}

} // namespace

common::Result<void> parseResponse(std::string_view body, Result &record) {
    NFE_ASSIGN_OR_RETURN(auto rootStart, skipProlog(body));

    // The declaration has been checked already; expat only ever sees UTF-8 from the root on.
    common::Owned<XML_ParserStruct, XML_ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        return common::fail("xml: cannot create the reader");
    Reader reader;
    reader.Parser = parser.get();
    reader.Record = &record;
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);

    // expat takes lengths as int; feed an oversized body in pieces.
    constexpr std::size_t MaxPiece = std::size_t{1} << 30;
    const std::string_view rest = body.substr(rootStart);
    std::size_t fed = 0;
    XML_Status status = XML_STATUS_OK;
    do {
        const std::size_t piece = std::min(rest.size() - fed, MaxPiece);
        const bool last = fed + piece == rest.size();
        status = XML_Parse(parser.get(), rest.data() + fed, static_cast<int>(piece),
                           last ? XML_TRUE : XML_FALSE);
        fed += piece;
    } while (status == XML_STATUS_OK && fed < rest.size());

    if (reader.Failure)
        return std::unexpected(*reader.Failure);
    if (reader.RootClosed)
        return {};
    if (status == XML_STATUS_OK)
        return std::unexpected(syntaxError(body, body.size(), "unexpected EOF"));
        // expat 2.9 reports positions in 64 bits and deprecates the XML_Index form.
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 9)
    const std::int64_t index = XML_GetCurrentByteIndex64(parser.get());
#else
    const XML_Index index = XML_GetCurrentByteIndex(parser.get());
#endif
    const std::size_t at = rootStart + (index < 0 ? 0 : static_cast<std::size_t>(index));
    return std::unexpected(expatError(body, at, XML_GetErrorCode(parser.get()), reader));
}

std::string dumpRecord(const Result &record) {
    const Message &msg = record.Msg;
    return "exchange.Result{XMLName:exchange.XmlName{Space:" + common::quote(record.XMLName.Space) +
           ", Local:" + common::quote(record.XMLName.Local) +
           "}, Msg:exchange.Message{TpAmb:" + std::to_string(msg.TpAmb) +
           ", VerAplic:" + common::quote(msg.VerAplic) + ", CStat:" + std::to_string(msg.CStat) +
           ", XMotivo:" + common::quote(msg.XMotivo) + ", CUF:" + std::to_string(msg.CUF) +
           ", DhRecbto:" + common::quote(msg.DhRecbto) + ", TMed:" + std::to_string(msg.TMed) +
           "}}";
}

} // namespace exchange
