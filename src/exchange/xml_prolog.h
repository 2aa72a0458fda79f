// What precedes the root element of the answer, read by hand: expat would refuse text there, and
// an XML declaration that is not at the very start of the body (after stray text, say).
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace exchange {

// Passes over everything before the root element (text, the declaration, processing
// instructions, comments, CDATA sections, a document type declaration), checking the text as
// XML characters in UTF-8 and the declaration's version (1.0) and encoding (UTF-8). Returns the
// offset of the root's '<', or the failure in the answer reader's words: "EOF" for a body without
// an element, a syntax error for an end tag or an unfinished construct.
common::Result<std::size_t> skipProlog(std::string_view body);

} // namespace exchange
