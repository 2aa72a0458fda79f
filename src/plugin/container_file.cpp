/*
 * Reads the container file, trying the running executable's directory before the name as given.
 * The executable's path is read from /proc/self/exe once, during static initialisation, and kept
 * for the life of the process; executableDirectory derives the directory from it through
 * cleanPath.
 */
#include "plugin/container_file.h"

#include <climits>
#include <vector>

#include <unistd.h>

#include "common/file.h"

namespace plugin {

namespace {

std::string readExecutablePath() {
    std::string path(PATH_MAX, '\0');
    for (;;) {
        // readlink adds no terminator and cuts a long target without an error, so a result that
        // fills the buffer may be incomplete: it is read again at twice the size.
        const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

const std::string &executablePath() {
    // Initialised on the first call; a failed read is kept as well, as an empty path.
    static const std::string path = readExecutablePath();
    return path;
}

// Read while the process starts, before anything could change what the link shows.
[[maybe_unused]] const std::string &executablePathAtStart = executablePath();

} // namespace

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> elements;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view element = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            // ".." removes the element before it, so "/a/b/../c" becomes "/a/c". With nothing to
            // remove it is dropped under a root but kept in a relative path, so "../../x" stays
            // unchanged.
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            continue;
        }
        elements.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += '/';
        out += elements[i];
    }
    return out.empty() ? "." : out;
}

std::string executableDirectory() {
    const std::string &path = executablePath();
    if (path.empty())
        return ".";
    const std::size_t slash = path.rfind('/');
    // The slash stays in the substring so that an executable directly under the root, such as
    // "/tool", yields "/" and not an empty path, which cleanPath would turn into ".".
    return cleanPath(slash == std::string::npos ? std::string_view()
                                                : std::string_view(path).substr(0, slash + 1));
}

common::Result<asn1::Bytes> getPkcs12Data(const std::string &name) {
    // Any failure here, not just a missing file, leads to the second attempt, whose error is the
    // one returned.
    if (auto beside =
            common::readRegularFile(executableDirectory() + "/" + name, MaxContainerBytes);
        beside)
        return beside;
    return common::readRegularFile(name, MaxContainerBytes);
}

} // namespace plugin
