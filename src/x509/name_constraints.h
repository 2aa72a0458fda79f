// Name constraints (RFC 5280 4.2.1.10): whether an authority may vouch for the names of a
// certificate it issued. Mailboxes, DNS names, URIs and IP addresses are checked; the subject
// alternative names are the names looked at.
#pragma once

#include "common/error.h"
#include "x509/certificate.h"

namespace x509 {

// The name kinds constraints are checked for. Another kind in a critical alternative-name or
// name-constraints extension means the extension is not handled.
bool isCheckedNameKind(GeneralNameKind kind);

// Every checked name of the leaf lies in no excluded subtree of the authority and, where the
// authority permits subtrees of its kind, in one of them. The leaf needs a subject alternative
// name extension.
common::Result<void> checkNameConstraints(const Certificate &authority, const Certificate &leaf);

} // namespace x509
