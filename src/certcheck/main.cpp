#include "certcheck/certificate_run.h"
#include "certcheck/expiry.h"
#include "common/process.h"
#include "driver/reporting.h"

namespace {

// Before any other object of the program is made, and so before the password is copied
// anywhere the program owns or any file is opened: the standard descriptors valid, out of core
// files and other processes' reach, and a failed allocation ending with the check's line rather
// than an abort.
struct Start {
    Start() {
        process::openStandardDescriptors();
        process::keepMemoryPrivate();
        driver::endOnOutOfMemory("UNKNOWN - memória insuficiente: ", certcheck::StatusUnknown);
    }
};
[[gnu::init_priority(101)]] const Start start;

} // namespace

int main(int argc, char **argv) {
    certcheck::runCertificateCheck(argc, argv);
}
