#include "common/process.h"
#include "exchange/credentials_file.h"
#include "plugin/reporting.h"
#include "settings.h"
#include "status_check/run.h"

// The end-to-end tests build a copy whose transfer gives up sooner.
#ifndef NFE_TRANSFER_TIMEOUT_SECONDS
#define NFE_TRANSFER_TIMEOUT_SECONDS config::TransferTimeout
#endif

namespace {

// Before any other object of the program is made, and so before the password is copied
// anywhere the program owns or any file is opened.
[[gnu::init_priority(101)]] const plugin::ProcessStart
    start("Erro - memória insuficiente: ", "Erro - falha interna", plugin::State::Critical,
          exchange::removePendingCredentialsFile);

} // namespace

int main(int argc, char **argv) {
    plugin::end(status_check::run(argc, argv, NFE_TRANSFER_TIMEOUT_SECONDS));
}
