#include "cert_check/run.h"
#include "plugin/reporting.h"

namespace {

// Before any other object of the program is made, and so before the password is copied
// anywhere the program owns or any file is opened.
[[gnu::init_priority(101)]] const plugin::ProcessStart
    start("UNKNOWN - memória insuficiente: ", "UNKNOWN - falha interna", plugin::State::Unknown);

} // namespace

int main(int argc, char **argv) {
    plugin::end(cert_check::runCertificateCheck(argc, argv));
}
