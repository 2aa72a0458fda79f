#include "exchange/states.h"

#include <array>

#include "common/text.h"
#include "exchange/envelope.h"
#include "settings.h"

namespace exchange {
namespace {

// The shared virtual authorizer serves sixteen states (CE since 2022, PA since 2019); RS has its
// own host on the same path. The national virtual authorizer serves MA alone.
constexpr std::string_view svrsPath = "/ws/NfeStatusServico/NfeStatusServico4.asmx";
constexpr std::string_view svanPath = "/NFeStatusServico4/NFeStatusServico4.asmx";

struct RowSpec {
    std::string_view Uf;
    std::string_view Code;
    const char *Host;
    std::string_view Path;
};

std::array<RowSpec, 27> stateTable() {
    using namespace config;
    return {{
        {"AC", "12", HostSVRS, svrsPath},
        {"AL", "27", HostSVRS, svrsPath},
        {"AM", "13", HostAM, "/services2/services/NfeStatusServico4"},
        {"AP", "16", HostSVRS, svrsPath},
        {"BA", "29", HostBA, "/webservices/NFeStatusServico4/NFeStatusServico4.asmx"},
        {"CE", "23", HostSVRS, svrsPath},
        {"DF", "53", HostSVRS, svrsPath},
        {"ES", "32", HostSVRS, svrsPath},
        {"GO", "52", HostGO, "/nfe/services/NFeStatusServico4?wsdl"},
        {"MA", "21", HostSVAN, svanPath},
        {"MG", "31", HostMG, "/nfe2/services/NFeStatusServico4"},
        {"MS", "50", HostMS, "/ws/NFeStatusServico4"},
        {"MT", "51", HostMT, "/nfews/v2/services/NfeStatusServico4?wsdl"},
        {"PA", "15", HostSVRS, svrsPath},
        {"PB", "25", HostSVRS, svrsPath},
        {"PE", "26", HostPE, "/nfe-service/services/NFeStatusServico4"},
        {"PI", "22", HostSVRS, svrsPath},
        {"PR", "41", HostPR, "/nfe/NFeStatusServico4?wsdl"},
        {"RJ", "33", HostSVRS, svrsPath},
        {"RN", "24", HostSVRS, svrsPath},
        {"RO", "11", HostSVRS, svrsPath},
        {"RR", "14", HostSVRS, svrsPath},
        {"RS", "43", HostRS, svrsPath},
        {"SC", "42", HostSVRS, svrsPath},
        {"SE", "28", HostSVRS, svrsPath},
        {"SP", "35", HostSP, "/ws/nfestatusservico4.asmx"},
        {"TO", "17", HostSVRS, svrsPath},
    }};
}

} // namespace

common::Result<StateRow> findState(std::string_view uf) {
    for (const auto &row : stateTable()) {
        if (row.Uf == uf) {
            std::string url = "https://";
            url += row.Host;
            url += row.Path;
            return StateRow{row.Uf, row.Code, std::move(url)};
        }
    }
    // Quoted so that the line stays one line whatever the user typed.
    return common::fail("Erro - UF desconhecida: " + common::quote(uf) +
                        " (use a sigla de um estado, em letras maiúsculas)");
}

common::Result<RequestInformation> getRequestInformation(std::string_view uf) {
    NFE_ASSIGN_OR_RETURN(auto row, findState(uf));
    return RequestInformation{buildEnvelope(row.Code), std::move(row.Url)};
}

} // namespace exchange
