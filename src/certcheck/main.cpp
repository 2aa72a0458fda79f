#include "certcheck/certificate_run.h"

int main(int argc, char **argv) {
    certcheck::runCertificateCheck(argc, argv);
}
