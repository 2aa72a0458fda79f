/*
 * Decides whether the email, DNS, URI and IP names of a leaf are acceptable under the constraints
 * of one authority. checkNameConstraints sorts the authority's subtrees by kind, then hands each
 * such name with a matcher for its kind to checkName, which tries the excluded subtrees before the
 * permitted ones. Emails and URIs are reduced to a host and end in the same label-by-label
 * comparison as DNS names, except where a constraint names a whole mailbox. One comparison counter
 * runs across all names of the leaf, so the work is bounded per call and not per name.
 */
#include "x509/name_constraints.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "common/text.h"

namespace x509 {
namespace {

constexpr const char *NoSanText =
    "x509: issuer has name constraints but leaf doesn't have a SAN extension";
// Ends in a colon and a blank because checkName appends the kind of name, the quoted name and the
// reason.
constexpr const char *NotAuthorizedText =
    "x509: a root or intermediate certificate is not authorized to sign for this name: ";
// Generic on purpose: running out of comparisons says nothing about the certificate's names,
// only that the check gave up, and this is the fixed text alert rules match for that case.
constexpr const char *TooManyComparisonsText = "x509: unknown error";

// Bounds the work one pathological authority or certificate can cause.
constexpr std::size_t MaxConstraintComparisons = 250000;

// Folds ASCII letters alone and ignores the locale; other bytes must be identical, and strings of
// different length are unequal.
bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        return lower(x) == lower(y);
    });
}

// The labels of a domain name, last label first; nothing for an absolute name, an empty label
// or a character outside printable ASCII.
std::optional<std::vector<std::string_view>> reverseLabels(std::string_view domain) {
    // The labels are views into domain, so they live no longer than its storage. An empty domain
    // yields an empty list, which is distinct from the nullopt of a malformed one.
    std::vector<std::string_view> labels;
    while (!domain.empty()) {
        const std::size_t dot = domain.rfind('.');
        if (dot == std::string_view::npos) {
            labels.push_back(domain);
            domain = {};
        } else {
            labels.push_back(domain.substr(dot + 1));
            domain = domain.substr(0, dot);
            // With a dot in front, as in ".com", the rest is now empty and the loop is about to
            // stop. The empty first label is recorded here so that the check below rejects the
            // name.
            if (dot == 0)
                labels.emplace_back();
        }
    }
    for (const std::string_view label : labels) {
        // A trailing dot shows up here as well: "example.com." gives an empty label first, which
        // is how absolute names are refused.
        if (label.empty())
            return std::nullopt;
        for (const char c : label) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 33 || byte > 126)
                return std::nullopt;
        }
    }
    return labels;
}

// Local owns its text because unescaping changes it, while Domain is a view into the parsed
// string, which must outlive the mailbox.
struct Mailbox {
    std::string Local; // unquoted, unescaped
    std::string_view Domain;
};

// An RFC 2821 mailbox: a dot-atom or quoted local part, "@", and a domain. Escapes are taken
// outside quotes too, and a space inside quotes, as real certificates carry them.
std::optional<Mailbox> parseMailbox(std::string_view in) {
    if (in.empty())
        return std::nullopt;
    Mailbox mailbox;
    // A quoted local part is stored without its quotes and escapes, so "\"a b\"@example.com" gives
    // the local part a b. The dot rules of the other branch do not apply to it.
    if (in.front() == '"') {
        in.remove_prefix(1);
        for (;;) {
            if (in.empty())
                return std::nullopt;
            const auto c = static_cast<unsigned char>(in.front());
            in.remove_prefix(1);
            if (c == '"')
                break;
            if (c == '\\') {
                if (in.empty())
                    return std::nullopt;
                const auto escaped = static_cast<unsigned char>(in.front());
                // An escape admits quote and backslash as well, but not NUL, line feed, carriage
                // return or bytes above 127.
                if (escaped == 11 || escaped == 12 || (escaped >= 1 && escaped <= 9) ||
                    (escaped >= 14 && escaped <= 127)) {
                    mailbox.Local.push_back(static_cast<char>(escaped));
                    in.remove_prefix(1);
                    continue;
                }
                return std::nullopt;
            }
            // The gaps in these ranges are deliberate stops: 34 and 92 are the quote and backslash
            // handled above, and NUL, tab, line feed, carriage return and bytes above 127 are
            // refused unescaped.
            if (c == 11 || c == 12 || c == 32 || c == 33 || c == 127 || (c >= 1 && c <= 8) ||
                (c >= 14 && c <= 31) || (c >= 35 && c <= 91) || (c >= 93 && c <= 126)) {
                mailbox.Local.push_back(static_cast<char>(c));
                continue;
            }
            return std::nullopt;
        }
    } else {
        static constexpr std::string_view atomSymbols = "!#$%&'*+-/=?^_`{|}~.";
        while (!in.empty()) {
            char c = in.front();
            // The escaped character skips the atom test below and is kept as it is, but it still
            // counts for the dot rules after the loop.
            if (c == '\\') {
                in.remove_prefix(1);
                if (in.empty())
                    return std::nullopt;
                mailbox.Local.push_back(in.front());
                in.remove_prefix(1);
                continue;
            }
            const bool atext = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                               (c >= 'A' && c <= 'Z') ||
                               atomSymbols.find(c) != std::string_view::npos;
            // The first character outside the atom set ends the local part without an error here;
            // the test for "@" after both branches decides whether it was a valid end.
            if (!atext)
                break;
            mailbox.Local.push_back(c);
            in.remove_prefix(1);
        }
        const std::string &local = mailbox.Local;
        if (local.empty() || local.front() == '.' || local.back() == '.' ||
            local.find("..") != std::string::npos) {
            return std::nullopt;
        }
    }
    if (in.empty() || in.front() != '@')
        return std::nullopt;
    in.remove_prefix(1);
    // Run for validation alone; the labels are thrown away and matchDomain splits the domain again
    // when a constraint needs it.
    if (!reverseLabels(in))
        return std::nullopt;
    mailbox.Domain = in;
    return mailbox;
}

// A domain matches a constraint naming it or a parent domain, on label boundaries; a leading
// "." in the constraint asks for a proper subdomain. The empty constraint matches everything.
common::Result<bool> matchDomain(std::string_view domain, std::string_view constraint) {
    // Tested before the domain is parsed, and it also keeps the call to front() below valid.
    if (constraint.empty())
        return true;
    const auto domainLabels = reverseLabels(domain);
    if (!domainLabels) {
        return common::fail("x509: internal error: cannot parse domain " + common::quote(domain));
    }
    bool subdomainsOnly = false;
    if (constraint.front() == '.') {
        subdomainsOnly = true;
        constraint.remove_prefix(1);
    }
    const auto constraintLabels = reverseLabels(constraint);
    if (!constraintLabels) {
        return common::fail("x509: internal error: cannot parse domain " +
                            common::quote(constraint));
    }
    if (domainLabels->size() < constraintLabels->size() ||
        (subdomainsOnly && domainLabels->size() == constraintLabels->size())) {
        return false;
    }
    for (std::size_t i = 0; i < constraintLabels->size(); ++i) {
        if (!equalFold((*constraintLabels)[i], (*domainLabels)[i]))
            return false;
    }
    return true;
}

// A constraint with "@" names one mailbox; otherwise it is a domain for the mailbox's domain.
common::Result<bool> matchEmail(const Mailbox &mailbox, std::string_view constraint) {
    if (constraint.find('@') != std::string_view::npos) {
        const auto wanted = parseMailbox(constraint);
        if (!wanted) {
            return common::fail("x509: internal error: cannot parse constraint " +
                                common::quote(constraint));
        }
        return mailbox.Local == wanted->Local && equalFold(mailbox.Domain, wanted->Domain);
    }
    return matchDomain(mailbox.Domain, constraint);
}

// The host of a URI's authority ("scheme://user@host:port/path"); empty when there is none.
std::string_view uriHost(std::string_view uri) {
    // The fragment goes first, so that a colon, slash or "@" inside it cannot be taken for part of
    // the scheme or authority.
    uri = uri.substr(0, uri.find('#'));
    bool hasScheme = false;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        const char c = uri[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            continue;
        // Only a colon after at least one valid scheme character ends a scheme; any other
        // character stops the scan and leaves the URI whole.
        if (c == ':' && i > 0) {
            hasScheme = true;
            uri.remove_prefix(i + 1);
        }
        break;
    }
    uri = uri.substr(0, uri.find('?'));
    if (!uri.starts_with("//") || (!hasScheme && uri.starts_with("///")))
        return {};
    uri.remove_prefix(2);
    const std::string_view authority = uri.substr(0, uri.find('/'));
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

bool isIpAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer has
    // room for either family, and its content is not used.
    const std::string copy(text);
    unsigned char buffer[16];
    return inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// RFC 5280 4.2.1.10: URI constraints apply to the host, which must be a domain name.
common::Result<bool> matchUri(std::string_view uri, std::string_view constraint) {
    std::string_view host = uriHost(uri);
    if (host.empty()) {
        return common::fail("URI with empty host (" + common::quote(uri) +
                            ") cannot be matched against constraints");
    }
    // One colon outside brackets separates a port, which is dropped without being examined. Two or
    // more look like a bare IPv6 address and are an error.
    if (!host.starts_with('[') && host.find(':') != std::string_view::npos) {
        const std::size_t colon = host.find(':');
        if (host.find(':', colon + 1) != std::string_view::npos) {
            return common::fail("address " + std::string(host) + ": too many colons in address");
        }
        host = host.substr(0, colon);
    }
    if (host.starts_with('[') || isIpAddress(host)) {
        return common::fail("URI with IP (" + common::quote(uri) +
                            ") cannot be matched against constraints");
    }
    return matchDomain(host, constraint);
}

// An address lies in a constraint's network (address followed by mask, same family).
bool matchIp(asn1::View address, asn1::View constraint) {
    // Four address bytes need an 8-byte constraint and sixteen a 32-byte one, so the families
    // never match each other, not even for an IPv4 address mapped into IPv6.
    if (constraint.size() != 2 * address.size())
        return false;
    const asn1::View network = constraint.first(address.size());
    const asn1::View mask = constraint.subspan(address.size());
    for (std::size_t i = 0; i < address.size(); ++i) {
        if ((address[i] & mask[i]) != (network[i] & mask[i]))
            return false;
    }
    return true;
}

std::string hexText(asn1::View bytes) {
    std::string out;
    // Two hex digits and the terminator.
    char buffer[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

bool isMappedV4(asn1::View address) {
    return address.size() == 16 &&
           std::all_of(address.begin(), address.begin() + 10,
                       [](std::uint8_t b) { return b == 0; }) &&
           address[10] == 0xFF && address[11] == 0xFF;
}

// Dotted decimal for IPv4 (also when mapped into IPv6), else RFC 5952 text.
std::string ipText(asn1::View address) {
    if (address.empty())
        return "<nil>";
    if (address.size() == 4 || isMappedV4(address)) {
        const asn1::View v4 = address.last(4);
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
               "." + std::to_string(v4[3]);
    }
    if (address.size() != 16)
        return "?" + hexText(address);
    // The longest run of two or more zero groups becomes "::".
    int runStart = -1, runEnd = -1;
    for (int i = 0; i < 16; i += 2) {
        int j = i;
        while (j < 16 && address[j] == 0 && address[j + 1] == 0)
            j += 2;
        // The strict comparison keeps the first of several runs of equal length. Positions are
        // byte offsets, so a group counts as two.
        if (j > i && j - i > runEnd - runStart) {
            runStart = i;
            runEnd = j;
            i = j;
        }
    }
    // A single zero group spans two bytes and is written as 0, not shortened.
    if (runEnd - runStart <= 2)
        runStart = runEnd = -1;
    std::string out;
    char buffer[8];
    for (int i = 0; i < 16; i += 2) {
        // The "::" also serves as the separator for the group after the run, which is printed in
        // this same pass. For 2001:db8:0:0:0:0:0:1 the run is bytes 4 to 14, so i jumps to 14 and
        // the text is 2001:db8::1. A run reaching byte 16 leaves nothing to print.
        if (i == runStart) {
            out += "::";
            i = runEnd;
            if (i >= 16)
                break;
        } else if (i > 0) {
            out += ':';
        }
        std::snprintf(buffer, sizeof buffer, "%x", (address[i] << 8) | address[i + 1]);
        out += buffer;
    }
    return out;
}

// A network as "address/prefix length", or "address/mask in hex" when the mask is not a prefix.
std::string networkText(asn1::View constraint) {
    asn1::View address = constraint.first(constraint.size() / 2);
    asn1::View mask = constraint.subspan(constraint.size() / 2);
    if (isMappedV4(address))
        address = address.last(4);
    if (address.size() != 4 && address.size() != 16)
        return "<nil>";
    // A mapped address was cut to its last four bytes above, so its mask must be cut the same way.
    if (mask.size() == 16 && address.size() == 4)
        mask = mask.last(4);
    if (mask.size() != 4 && mask.size() != 16)
        return "<nil>";
    if (mask.size() == 4 && address.size() != 4)
        return "<nil>";
    int ones = 0;
    bool prefix = true;
    for (std::size_t i = 0; i < mask.size() && prefix; ++i) {
        std::uint8_t v = mask[i];
        if (v == 0xFF) {
            ones += 8;
            continue;
        }
        while (v & 0x80) {
            ++ones;
            v = static_cast<std::uint8_t>(v << 1);
        }
        prefix = v == 0 && std::all_of(mask.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       mask.end(), [](std::uint8_t b) { return b == 0; });
        break;
    }
    return ipText(address) + "/" + (prefix ? std::to_string(ones) : hexText(mask));
}

// The constraints of one name kind, split by subtree list.
struct KindConstraints {
    // These point into the NameConstraints given to constraintsOf, which must outlive them.
    std::vector<const asn1::Bytes *> Permitted;
    std::vector<const asn1::Bytes *> Excluded;
};

KindConstraints constraintsOf(const NameConstraints &constraints, GeneralNameKind kind) {
    KindConstraints out;
    for (const GeneralSubtree &tree : constraints.Permitted) {
        if (tree.Base.Kind == kind)
            out.Permitted.push_back(&tree.Base.Value);
    }
    for (const GeneralSubtree &tree : constraints.Excluded) {
        if (tree.Base.Kind == kind)
            out.Excluded.push_back(&tree.Base.Value);
    }
    return out;
}

// One name against the constraints of its kind: inside no excluded subtree, and inside a
// permitted one when any are listed. Every constraint looked at counts as a comparison.
template <class Match, class Show>
common::Result<void> checkName(std::size_t &comparisons, std::string_view kind,
                               std::string_view name, const KindConstraints &constraints,
                               Match match, Show show) {
    // The whole list is charged before any matching, and the counter carries over from earlier
    // names. With 100 excluded and 150 permitted subtrees, 1000 names reach exactly 250000 and
    // pass; the next name goes over.
    comparisons += constraints.Excluded.size();
    if (comparisons > MaxConstraintComparisons)
        return common::fail(TooManyComparisonsText);
    for (const asn1::Bytes *constraint : constraints.Excluded) {
        NFE_ASSIGN_OR_RETURN_WITH(NotAuthorizedText, const bool matched, match(*constraint));
        if (matched) {
            return common::fail(NotAuthorizedText + std::string(kind) + " " + common::quote(name) +
                                " is excluded by constraint " + common::quote(show(*constraint)));
        }
    }
    comparisons += constraints.Permitted.size();
    if (comparisons > MaxConstraintComparisons)
        return common::fail(TooManyComparisonsText);
    // Starting at true lets a kind without permitted subtrees through. Otherwise the loop
    // overwrites it, and it ends false only if no constraint matched.
    bool permitted = true;
    for (const asn1::Bytes *constraint : constraints.Permitted) {
        NFE_ASSIGN_OR_RETURN_WITH(NotAuthorizedText, permitted, match(*constraint));
        if (permitted)
            break;
    }
    if (!permitted) {
        return common::fail(NotAuthorizedText + std::string(kind) + " " + common::quote(name) +
                            " is not permitted by any constraint");
    }
    return {};
}

} // namespace

// Keep this in step with the cases of the switch in checkNameConstraints, which passes over other
// kinds.
bool isCheckedNameKind(GeneralNameKind kind) {
    return kind == GeneralNameKind::Rfc822Name || kind == GeneralNameKind::DnsName ||
           kind == GeneralNameKind::Uri || kind == GeneralNameKind::IpAddress;
}

common::Result<void> checkNameConstraints(const Certificate &authority, const Certificate &leaf) {
    // Comes before the constraints are looked at, so a leaf without the extension fails even if
    // the authority's lists are empty.
    if (!leaf.HasSubjectAltName)
        return common::fail(NoSanText);
    const NameConstraints &all = authority.Constraints;
    const KindConstraints emails = constraintsOf(all, GeneralNameKind::Rfc822Name);
    const KindConstraints domains = constraintsOf(all, GeneralNameKind::DnsName);
    const KindConstraints uris = constraintsOf(all, GeneralNameKind::Uri);
    const KindConstraints networks = constraintsOf(all, GeneralNameKind::IpAddress);
    // Gives checkName the constraint as text for its message; networks use networkText instead
    // because their bytes are not text.
    const auto asText = [](const asn1::Bytes &constraint) {
        return std::string(common::asText(constraint));
    };

    // Shared by all calls of checkName below; resetting it per name would lift the bound on the
    // total work.
    std::size_t comparisons = 0;
    for (const GeneralName &entry : leaf.SubjectAltNames) {
        const std::string_view name = common::asText(entry.Value);
        common::Result<void> checked;
        switch (entry.Kind) {
        // The braces keep mailbox in a scope of its own, since a switch may not jump past its
        // initialisation to a later label.
        case GeneralNameKind::Rfc822Name: {
            // Parsed once per name, outside the matcher. A malformed mailbox is therefore an error
            // even when the authority has no email constraints, and the same goes for DNS names
            // below.
            const auto mailbox = parseMailbox(name);
            if (!mailbox)
                return common::fail("x509: cannot parse rfc822Name " + common::quote(name));
            checked = checkName(
                comparisons, "email address", name, emails,
                [&](const asn1::Bytes &c) { return matchEmail(*mailbox, common::asText(c)); },
                asText);
            break;
        }
        case GeneralNameKind::DnsName:
            if (!reverseLabels(name))
                return common::fail("x509: cannot parse dnsName " + common::quote(name));
            checked = checkName(
                comparisons, "DNS name", name, domains,
                [&](const asn1::Bytes &c) { return matchDomain(name, common::asText(c)); }, asText);
            break;
        case GeneralNameKind::Uri:
            // A URI is taken apart only inside the matcher, so one without a usable host is an
            // error only when there is a URI constraint to compare it with.
            checked = checkName(
                comparisons, "URI", name, uris,
                [&](const asn1::Bytes &c) { return matchUri(name, common::asText(c)); }, asText);
            break;
        case GeneralNameKind::IpAddress:
            // The temporary string from ipText lives until the call returns, long enough for the
            // view checkName takes. matchIp cannot fail, so its bool is wrapped to fit the result
            // type that checkName expects.
            checked = checkName(
                comparisons, "IP address", ipText(entry.Value), networks,
                [&](const asn1::Bytes &c) { return common::Result<bool>(matchIp(entry.Value, c)); },
                [](const asn1::Bytes &c) { return networkText(c); });
            break;
        default:
            break; // other kinds are not constrained
        }
        NFE_TRY(checked);
    }
    return {};
}

} // namespace x509
