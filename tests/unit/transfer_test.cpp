#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include <unistd.h>

#include <curl/curl.h>

#include "exchange/response.h"
#include "exchange/transfer.h"
#include "fixtures/environment.h"
#include "settings.h"

namespace {
// Makes every allocation of this program fail while set, to show what the write callback does
// when it cannot store a chunk.
bool failAllocations = false;
} // namespace

void *operator new(std::size_t size) {
    if (failAllocations)
        throw std::bad_alloc();
    if (void *block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
// GoogleTest 1.16 allocates with the nothrow form and frees with the plain delete below, so
// that form must come from malloc too.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return failAllocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}
// The pair is malloc and free underneath; the compiler only sees free behind a delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *block) noexcept {
    std::free(block);
}
void operator delete(void *block, std::size_t) noexcept {
    std::free(block);
}
#pragma GCC diagnostic pop

using exchange::renameResultElement;
using exchange::writeBody;

namespace {

const std::string Old = "nfeStatusServicoNFResult";
const std::string New = "nfeResultMsg";

TEST(ResultRename, FirstTwoOccurrencesOfEachChunk) {
    struct Case {
        std::string chunk;
        std::string want;
    };
    const Case cases[] = {
        {"<" + Old + " xmlns=\"x\"><a/></" + Old + ">",
         "<" + New + " xmlns=\"x\"><a/></" + New + ">"},
        {Old + "|" + Old + "|" + Old, New + "|" + New + "|" + Old},
        {Old + Old + Old, New + New + Old},
        {"<a b=\"" + Old + "\">" + Old + "</a>", "<a b=\"" + New + "\">" + New + "</a>"},
        {"NfeStatusServicoNFResult nfeStatusServicoNF2Result",
         "NfeStatusServicoNFResult nfeStatusServicoNF2Result"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(renameResultElement(c.chunk), c.want) << c.chunk;
    }
}

std::size_t deliver(std::string &body, std::string chunk) {
    return writeBody(chunk.data(), 1, chunk.size(), &body);
}

TEST(WriteCallback, TakesEveryChunkAndRenamesWithinEach) {
    std::string body;
    // An empty chunk before anything arrived: 0 of 0 bytes taken is neither an error nor a pause.
    EXPECT_EQ(deliver(body, ""), 0u);
    EXPECT_TRUE(body.empty());

    const std::string first = "<Envelope><Body><" + Old +
                              "><retConsStatServ><cStat>107</cStat>"
                              "</retConsStatServ></nfeStatusServico";
    EXPECT_EQ(deliver(body, first), first.size());
    EXPECT_EQ(deliver(body, ""), 0u);
    EXPECT_EQ(deliver(body, "NFResult></Body></Envelope>"), 27u);
    EXPECT_EQ(body, "<Envelope><Body><" + New +
                        "><retConsStatServ><cStat>107</cStat></retConsStatServ></" + Old +
                        "></Body></Envelope>");

    // The end tag split across chunks keeps the old name, so the reader sees mismatched tags.
    exchange::Result record;
    auto parsed = exchange::parseResponse(body, record);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text,
              "XML syntax error on line 1: element <nfeResultMsg> closed by </" + Old + ">");
}

TEST(WriteCallback, RefusesAChunkThatWouldPassTheBound) {
    static_assert(config::MaxAnswerBytes >= 10000);
    std::string body;
    std::string filler(10000, ' ');
    while (body.size() + filler.size() + New.size() <= config::MaxAnswerBytes)
        ASSERT_EQ(deliver(body, filler), filler.size());
    // The bound is on the body as kept: a chunk that the rename shortens to fit is taken whole.
    filler.resize(config::MaxAnswerBytes - body.size() - New.size());
    const std::string last = filler + Old;
    EXPECT_EQ(deliver(body, last), last.size());
    EXPECT_EQ(body.size(), config::MaxAnswerBytes);
    EXPECT_TRUE(body.ends_with(New));

    // One byte more is refused whole (a short count: libcurl's write error), the body unchanged;
    // an empty chunk is still no error.
    EXPECT_EQ(deliver(body, "x"), 0u);
    EXPECT_EQ(deliver(body, ""), 0u);
    EXPECT_EQ(body.size(), config::MaxAnswerBytes);
    EXPECT_TRUE(body.ends_with(New));
}

TEST(WriteCallback, AllocationFailureRefusesTheChunkInsteadOfThrowing) {
    std::string body = "<Envelope>";
    std::string chunk(4096, 'x');
    failAllocations = true;
    const std::size_t taken = writeBody(chunk.data(), 1, chunk.size(), &body);
    failAllocations = false;
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(body, "<Envelope>");
    EXPECT_EQ(deliver(body, "<Body/>"), 7u);
    EXPECT_EQ(body, "<Envelope><Body/>");
}

// libcurl's account as `curl -v` writes it: its texts (the TLS handshake's among them) and the
// header lines both ways, every line prefixed; the body and the raw TLS records never.
TEST(VerboseAccount, TextsAndHeaderLinesOnly) {
    struct Case {
        curl_infotype type;
        std::string data;
        std::string want;
    };
    const Case cases[] = {
        {CURLINFO_TEXT, "TLSv1.3 (OUT), TLS handshake, Client hello (1):\n",
         "* TLSv1.3 (OUT), TLS handshake, Client hello (1):\n"},
        {CURLINFO_TEXT, "OpenSSL/3.0.19: error:0A00018A:SSL routines::dh key too small\n",
         "* OpenSSL/3.0.19: error:0A00018A:SSL routines::dh key too small\n"},
        {CURLINFO_TEXT, "a text without its line end", "* a text without its line end"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", "< HTTP/1.1 200 OK\r\n"},
        {CURLINFO_HEADER_OUT, "POST /ws HTTP/1.1\r\nHost: h\r\n\r\n",
         "> POST /ws HTTP/1.1\r\n> Host: h\r\n> \r\n"},
        {CURLINFO_DATA_OUT, "<soap/>", ""},
        {CURLINFO_DATA_IN, "<soap/>", ""},
        {CURLINFO_SSL_DATA_OUT, std::string("\x16\x03\x01\x00\x05", 5), ""},
        {CURLINFO_SSL_DATA_IN, std::string("\x15\x03\x03\x00\x02", 5), ""},
        {CURLINFO_TEXT, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(exchange::verboseText(c.type, c.data), c.want) << c.type << " " << c.data;
    }
}

// A real libcurl transfer without any network: a file:// URL runs the same handle, options and
// callback as the HTTPS exchange.
class FileTransfer : public ::testing::Test {
protected:
    exchange::TransferOutcome fetch(const std::string &name, std::int64_t verbosity) {
        auto made = exchange::createTransfer();
        EXPECT_TRUE(made.has_value());
        transfer = std::move(*made);
        {
            // The settings go out of scope before the transfer: libcurl must use the copies.
            exchange::TransferSettings settings{"file://" + dir + "/" + name,
                                                dir + "/nfe000000001",
                                                "secret",
                                                "<soap/>",
                                                verbosity,
                                                0,
                                                ""};
            EXPECT_TRUE(exchange::configureTransfer(transfer, settings).has_value());
        }
        return exchange::doRequest(transfer.Handle.get());
    }
    fixtures::TempDir scratch;
    const std::string dir = scratch.Path;
    exchange::Transfer transfer;
};

TEST_F(FileTransfer, CollectsTheRenamedBody) {
    std::ofstream(dir + "/answer.xml") << "<" << Old << ">107</" << Old << "><" << Old << "/>";
    for (std::int64_t verbosity : {2, 3}) {
        testing::internal::CaptureStderr();
        const auto before = std::chrono::steady_clock::now();
        const auto outcome = fetch("answer.xml", verbosity);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(outcome.Status.has_value());
        EXPECT_EQ(outcome.Body, "<" + New + ">107</" + New + "><" + Old + "/>");
        // libcurl's own account ("* ..." lines) only above level 2.
        EXPECT_EQ(diagnostics.find("* ") != std::string::npos, verbosity > 2) << diagnostics;
        // The handle's own measure of this transfer: some time, and no more than it took.
        const double total = exchange::totalTime(transfer.Handle.get());
        EXPECT_GT(total, 0.0);
        EXPECT_LE(total, wall.count());
    }
}

TEST_F(FileTransfer, FailureCarriesLibcurlsDescription) {
    const auto outcome = fetch("missing.xml", 0);
    ASSERT_FALSE(outcome.Status.has_value());
    EXPECT_EQ(outcome.Status.error().text,
              std::string("curl: ") + curl_easy_strerror(CURLE_FILE_COULDNT_READ_FILE));
    EXPECT_TRUE(outcome.Body.empty());
}

TEST(TransferReadOuts, DefaultsWhenLibcurlCannotAnswer) {
    EXPECT_EQ(exchange::responseCode(nullptr), -1);
    EXPECT_EQ(exchange::totalTime(nullptr), 0.0);
}

} // namespace
