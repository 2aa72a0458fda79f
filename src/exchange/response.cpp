#include "exchange/response.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <expat.h>

#include "common/owned.h"
#include "common/text.h"
#include "exchange/expat_messages.h"
#include "exchange/xml_prolog.h"
#include "exchange/xml_syntax.h"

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
    const std::string_view open = reader.Open.empty() ? std::string_view{} : reader.Open.back();
    return std::unexpected(expatError(body, at, XML_GetErrorCode(parser.get()), open));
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
