// Base64 decoding of PEM text, against OpenSSL's EVP_DecodeBlock under the rules the store has
// always read its files by: the same texts accepted, the same bytes out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "asn1/pem.h"

namespace {

// Blanks and line breaks dropped, a length in fours, '=' only as one or two at the very end,
// then OpenSSL's decoder.
bool decodeWithOpenSsl(std::string_view text, asn1::Bytes &out) {
    std::string clean;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean += c;
    }
    if (clean.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < clean.size() && clean[clean.size() - 1 - padding] == '=')
        ++padding;
    if (clean.find('=') < clean.size() - padding)
        return false;
    out.assign(clean.size() / 4 * 3, 0);
    if (clean.empty())
        return true;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

void expectAsOpenSsl(std::string_view text) {
    asn1::Bytes expected, decoded;
    std::string scratch;
    const bool accepted = decodeWithOpenSsl(text, expected);
    ASSERT_EQ(asn1::decodeBase64(text, scratch, decoded), accepted) << '"' << text << '"';
    if (accepted) {
        EXPECT_EQ(decoded, expected) << '"' << text << '"';
    }
}

TEST(DecodeBase64, AsOpenSslReadsIt) {
    for (const char *text : {
             "",
             "c2Vjb25k",
             "c2Vjb25kIQ==",
             "c2Vjb25kIQ=",
             "c2Vjb25kIQ",
             "c2Vj\nb25k\n",
             "c2Vj\r\nb25k \t",
             "  c2Vjb25k",
             "c2Vj=b25k",
             "c2Vjb25kIQ===",
             "====",
             "A===",
             "c2Vjb25k----",
             "c2Vjb25k-",
             "c2Vjb2--",
             "----",
             "--------",
             "c2Vjbw==----",
             "c2Vj-b25k",
             "c2Vjb2*k",
             "c2Vjb25k\x80",
             "QR==",
             "QRS=",
             "////",
             "++++",
             "\f\v\f\v",
         }) {
        expectAsOpenSsl(text);
    }
    // Short texts over an alphabet of every kind of character, drawn the same way every run.
    const std::string_view alphabet = "AZaz09+/=-* \t\r\n\x80\xff\f";
    std::mt19937 draw(7292);
    for (int i = 0; i < 50000; ++i) {
        std::string text(draw() % 17, ' ');
        for (char &c : text)
            c = alphabet[draw() % alphabet.size()];
        expectAsOpenSsl(text);
    }
    // And every byte value in each place of a group.
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t place = 0; place < 8; ++place) {
            std::string text = "c2Vjb25k";
            text[place] = static_cast<char>(byte);
            expectAsOpenSsl(text);
        }
    }
}

} // namespace
