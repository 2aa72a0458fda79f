#include <gtest/gtest.h>

#include "plugin/reporting.h"

namespace {

TEST(TraceRecord, LocalDateTimePrefixThenMessageAndEmptyLine) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(plugin::traceRecord("UF: SP", t), "2026/01/05 07:03:09 UF: SP\n\n");
    // Messages with newlines continue without a prefix.
    EXPECT_EQ(plugin::traceRecord("REQUEST:\n<a/>", t), "2026/01/05 07:03:09 REQUEST:\n<a/>\n\n");
}

} // namespace
