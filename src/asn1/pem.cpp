/*
 * Finds PEM blocks in a text, turns Base64 into bytes and writes bytes back out as PEM. The scan
 * moves one shrinking view, rest, through the text: it finds a BEGIN line, passes any header
 * lines, locates the END line and decodes what lies between. Only a block that decoded or was
 * already known is passed over as a whole; after a failure the scan resumes inside it. Decoding
 * works in two buffers of the caller, so their contents change from block to block.
 */
#include "asn1/pem.h"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/evp.h>

namespace asn1 {
namespace {

// One line without its line ending and trailing blanks, and the text after it.
std::pair<std::string_view, std::string_view> splitLine(std::string_view text) {
    const std::size_t newline = text.find('\n');
    std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view rest =
        newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    // A '\r' belongs to the line ending only before '\n', so a last line without '\n' keeps it. It
    // goes before the blanks do: "abc \r\n" becomes "abc".
    if (newline != std::string_view::npos && end > 0 && text[end - 1] == '\r')
        --end;
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return {line, rest};
}

} // namespace

bool decodeBase64(std::string_view text, std::string &scratch, asn1::Bytes &out) {
    // Dropping characters can only shorten the text, so its full size is room enough and neither
    // path below checks for space.
    scratch.resize(text.size());
    char *const start = scratch.data();
    char *end = start;
    if (text.find(' ') == std::string_view::npos && text.find('\t') == std::string_view::npos &&
        text.find('\r') == std::string_view::npos) {
        // The usual PEM text: only line breaks to drop (this path saves a fifth of a system
        // store's loading work).
        while (!text.empty()) {
            // The last line may lack '\n': find then gives npos, and the two min calls hold the
            // copy and the advance to what is left.
            const std::size_t newline = std::min(text.find('\n'), text.size());
            end = std::copy_n(text.data(), newline, end);
            text.remove_prefix(std::min(newline + 1, text.size()));
        }
    } else {
        for (const char c : text) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                *end++ = c;
        }
    }
    const std::string_view clean(start, static_cast<std::size_t>(end - start));
    if (clean.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    // At most two are counted. "A===" has padding 2 and its first '=' at index 1, below 4 - 2, so
    // the next test refuses it; "QQ==" has it at 2 and passes.
    while (padding < 2 && padding < clean.size() && clean[clean.size() - 1 - padding] == '=') {
        ++padding;
    }
    // EVP_DecodeBlock takes '=' anywhere; padding belongs only at the very end.
    if (clean.find('=') < clean.size() - padding)
        return false;
    out.resize(clean.size() / 4 * 3);
    if (clean.empty())
        return true;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts three bytes for each four characters, padding included: "QQ==" gives
    // 3, and taking off 2 leaves the one real byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

void forEachCertificateBlock(std::string_view text, std::string &scratch, asn1::Bytes &der,
                             const CertificateVisit &visit) {
    forEachCertificateBlock(text, scratch, der, visit, [](std::string_view) { return false; });
}

void forEachCertificateBlock(std::string_view text, std::string &scratch, asn1::Bytes &der,
                             const CertificateVisit &visit, const KnownCertificateText &known) {
    static constexpr std::string_view Begin = "-----BEGIN ";
    static constexpr std::string_view End = "-----END ";
    static constexpr std::string_view Dashes = "-----";
    std::string_view rest = text;
    for (;;) {
        // A block starts at the beginning of the text or of a line.
        if (rest.starts_with(Begin)) {
            rest.remove_prefix(Begin.size());
        } else {
            const std::size_t at = rest.find("\n-----BEGIN ");
            if (at == std::string_view::npos)
                return;
            rest.remove_prefix(at + 1 + Begin.size());
        }
        const auto [typeLine, afterType] = splitLine(rest);
        // The BEGIN line is now behind, so no continue below can meet the same block again, and
        // rest stays at the start of a line, where the next BEGIN may stand.
        rest = afterType;
        if (!typeLine.ends_with(Dashes))
            continue;
        const std::string_view type = typeLine.substr(0, typeLine.size() - Dashes.size());

        // Header lines ("Proc-Type: 4,ENCRYPTED") come before the Base64 text.
        bool headers = false;
        for (;;) {
            if (rest.empty())
                return;
            const auto [line, next] = splitLine(rest);
            if (line.find(':') == std::string_view::npos)
                break;
            headers = true;
            rest = next;
        }

        std::size_t endAt = 0;
        std::size_t trailerAt = End.size();
        // Without headers the END line may follow at once: the body is empty, and a certificate is
        // visited with an empty DER. Otherwise END must come after a line break: for
        // "AAAA\n-----END " endAt is 4 and trailerAt is 4 + 1 + 9 = 14.
        if (headers || !rest.starts_with(End)) {
            endAt = rest.find("\n-----END ");
            if (endAt == std::string_view::npos)
                continue;
            trailerAt = endAt + 1 + End.size();
        }
        // The end line repeats the type and carries nothing after its dashes.
        const std::string_view trailer = rest.substr(trailerAt);
        const std::size_t trailerLength = type.size() + Dashes.size();
        if (trailer.size() < trailerLength)
            continue;
        if (!trailer.starts_with(type) || trailer.substr(type.size(), Dashes.size()) != Dashes) {
            continue;
        }
        if (!splitLine(trailer.substr(trailerLength)).first.empty())
            continue;
        const std::string_view base64 = rest.substr(0, endAt);
        const bool certificate = type == "CERTIFICATE" && !headers;
        if (certificate && known(base64)) {
            rest = splitLine(trailer).second;
            continue;
        }
        // Until this succeeds rest stays at the body. When a block lacks its END line, the search
        // above stops at a later block's END, and the BEGIN line caught in between is not Base64;
        // resuming in the body still finds that later block.
        if (!decodeBase64(base64, scratch, der))
            continue;
        rest = splitLine(trailer).second;
        if (certificate)
            visit(asn1::View(der), base64);
    }
}

void appendPemBlock(common::Secret &out, std::string_view label,
                    const std::vector<std::string> &headers, std::span<const std::uint8_t> bytes) {
    out.append("-----BEGIN ");
    out.append(label);
    out.append("-----\n");
    for (const std::string &header : headers) {
        out.append(header);
        out.append("\n");
    }
    if (!headers.empty())
        out.append("\n");
    // 48 bytes make exactly one 64-character line.
    constexpr std::size_t LineBytes = 48;
    // The extra place takes the NUL that EVP_EncodeBlock writes after the characters; the length
    // it returns leaves that out.
    std::array<unsigned char, 64 + 1> line{};
    // 48 is a multiple of 3, so only the last line can need '='. 100 bytes go out as 48, 48 and 4,
    // in lines of 64, 64 and 8 characters.
    for (std::size_t at = 0; at < bytes.size(); at += LineBytes) {
        const std::size_t take = std::min(LineBytes, bytes.size() - at);
        const int length = EVP_EncodeBlock(line.data(), bytes.data() + at, static_cast<int>(take));
        out.append(std::span<const std::uint8_t>(line.data(), static_cast<std::size_t>(length)));
        out.append("\n");
    }
    out.append("-----END ");
    out.append(label);
    out.append("-----\n");
}

std::string pemBlock(std::string_view label, const std::vector<std::string> &headers,
                     std::span<const std::uint8_t> bytes) {
    common::Secret out;
    appendPemBlock(out, label, headers, bytes);
    return std::string(out.text());
}

} // namespace asn1
