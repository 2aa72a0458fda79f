#include "exchange/states.h"

#include <array>

#include "common/text.h"
#include "settings.h"

namespace exchange {
namespace {

struct Endpoint {
    const char *Host;
    std::string_view Path;
};

// One authorizer's status service for one model, in both environments.
struct Authorizer {
    Endpoint Production;
    Endpoint Homologation;
};

// The shared virtual authorizer (SVRS) serves sixteen states with NF-e (CE since 2022, PA since
// 2019) and nineteen with NFC-e; RS has its own hosts on the same path. The national virtual
// authorizer (SVAN) serves MA alone. Both are also the contingency authorizers: SVC-RS on the
// shared one's NF-e hosts, SVC-AN on the national one's since the two were unified.
constexpr std::string_view svrsPath = "/ws/NfeStatusServico/NfeStatusServico4.asmx";
constexpr std::string_view svanPath = "/NFeStatusServico4/NFeStatusServico4.asmx";

// Production NF-e keeps the addresses this check has always asked, "?wsdl" included where the
// authorizer published it so; the other services are asked at the addresses of the newest
// public tables, which have none.
namespace authorizer {
using namespace config;
constexpr Authorizer svrs{{HostSVRS, svrsPath}, {HostSVRSHomologation, svrsPath}};
constexpr Authorizer svrsNfce{{HostSVRSNfce, svrsPath}, {HostSVRSNfceHomologation, svrsPath}};
constexpr Authorizer svan{{HostSVAN, svanPath}, {HostSVANHomologation, svanPath}};
constexpr Authorizer am{{HostAM, "/services2/services/NfeStatusServico4"},
                        {HostAMHomologation, "/services2/services/NfeStatusServico4"}};
constexpr Authorizer amNfce{{HostAMNfce, "/nfce-services/services/NfeStatusServico4"},
                            {HostAMNfceHomologation, "/nfce-services/services/NfeStatusServico4"}};
constexpr Authorizer ba{
    {HostBA, "/webservices/NFeStatusServico4/NFeStatusServico4.asmx"},
    {HostBAHomologation, "/webservices/NFeStatusServico4/NFeStatusServico4.asmx"}};
constexpr Authorizer go{{HostGO, "/nfe/services/NFeStatusServico4?wsdl"},
                        {HostGOHomologation, "/nfe/services/NFeStatusServico4"}};
// GO's NFC-e is on its NF-e hosts.
constexpr Authorizer goNfce{{HostGO, "/nfe/services/NFeStatusServico4"},
                            {HostGOHomologation, "/nfe/services/NFeStatusServico4"}};
constexpr Authorizer mg{{HostMG, "/nfe2/services/NFeStatusServico4"},
                        {HostMGHomologation, "/nfe2/services/NFeStatusServico4"}};
constexpr Authorizer mgNfce{{HostMGNfce, "/nfce/services/NFeStatusServico4"},
                            {HostMGNfceHomologation, "/nfce/services/NFeStatusServico4"}};
constexpr Authorizer ms{{HostMS, "/ws/NFeStatusServico4"},
                        {HostMSHomologation, "/ws/NFeStatusServico4"}};
constexpr Authorizer msNfce{{HostMSNfce, "/ws/NFeStatusServico4"},
                            {HostMSNfceHomologation, "/ws/NFeStatusServico4"}};
constexpr Authorizer mt{{HostMT, "/nfews/v2/services/NfeStatusServico4?wsdl"},
                        {HostMTHomologation, "/nfews/v2/services/NfeStatusServico4"}};
// MT's homologation host serves both models, each on a path of its own.
constexpr Authorizer mtNfce{{HostMTNfce, "/nfcews/services/NfeStatusServico4"},
                            {HostMTHomologation, "/nfcews/services/NfeStatusServico4"}};
constexpr Authorizer pe{{HostPE, "/nfe-service/services/NFeStatusServico4"},
                        {HostPEHomologation, "/nfe-service/services/NFeStatusServico4"}};
constexpr Authorizer pr{{HostPR, "/nfe/NFeStatusServico4?wsdl"},
                        {HostPRHomologation, "/nfe/NFeStatusServico4"}};
constexpr Authorizer prNfce{{HostPRNfce, "/nfce/NFeStatusServico4"},
                            {HostPRNfceHomologation, "/nfce/NFeStatusServico4"}};
constexpr Authorizer rs{{HostRS, svrsPath}, {HostRSHomologation, svrsPath}};
constexpr Authorizer rsNfce{{HostRSNfce, svrsPath}, {HostRSNfceHomologation, svrsPath}};
constexpr Authorizer sp{{HostSP, "/ws/nfestatusservico4.asmx"},
                        {HostSPHomologation, "/ws/nfestatusservico4.asmx"}};
constexpr Authorizer spNfce{{HostSPNfce, "/ws/NFeStatusServico4.asmx"},
                            {HostSPNfceHomologation, "/ws/NFeStatusServico4.asmx"}};
} // namespace authorizer

// A state's contingency authorizer, by the name the authorizers give it.
struct Contingency {
    std::string_view Name;
    const Authorizer *Nfe;
};
constexpr Contingency svcAn{"SVC-AN", &authorizer::svan};
constexpr Contingency svcRs{"SVC-RS", &authorizer::svrs};

struct RowSpec {
    std::string_view Uf;
    std::string_view Code;
    const Authorizer *Nfe;
    const Authorizer *Nfce;
    const Contingency *Svc;
};

constexpr std::array<RowSpec, 27> stateTable() {
    using namespace authorizer;
    return {{
        {"AC", "12", &svrs, &svrsNfce, &svcAn}, {"AL", "27", &svrs, &svrsNfce, &svcAn},
        {"AM", "13", &am, &amNfce, &svcRs},     {"AP", "16", &svrs, &svrsNfce, &svcAn},
        {"BA", "29", &ba, &svrsNfce, &svcRs},   {"CE", "23", &svrs, &svrsNfce, &svcAn},
        {"DF", "53", &svrs, &svrsNfce, &svcAn}, {"ES", "32", &svrs, &svrsNfce, &svcAn},
        {"GO", "52", &go, &goNfce, &svcRs},     {"MA", "21", &svan, &svrsNfce, &svcRs},
        {"MG", "31", &mg, &mgNfce, &svcAn},     {"MS", "50", &ms, &msNfce, &svcRs},
        {"MT", "51", &mt, &mtNfce, &svcRs},     {"PA", "15", &svrs, &svrsNfce, &svcAn},
        {"PB", "25", &svrs, &svrsNfce, &svcAn}, {"PE", "26", &pe, &svrsNfce, &svcRs},
        {"PI", "22", &svrs, &svrsNfce, &svcAn}, {"PR", "41", &pr, &prNfce, &svcRs},
        {"RJ", "33", &svrs, &svrsNfce, &svcAn}, {"RN", "24", &svrs, &svrsNfce, &svcAn},
        {"RO", "11", &svrs, &svrsNfce, &svcAn}, {"RR", "14", &svrs, &svrsNfce, &svcAn},
        {"RS", "43", &rs, &rsNfce, &svcAn},     {"SC", "42", &svrs, &svrsNfce, &svcAn},
        {"SE", "28", &svrs, &svrsNfce, &svcAn}, {"SP", "35", &sp, &spNfce, &svcAn},
        {"TO", "17", &svrs, &svrsNfce, &svcAn},
    }};
}

const Endpoint &endpointOf(const RowSpec &row, const Service &service) {
    const Authorizer &asked = service.Contingency                   ? *row.Svc->Nfe
                              : service.Model == InvoiceModel::Nfce ? *row.Nfce
                                                                    : *row.Nfe;
    return service.Environment == ServiceEnvironment::Homologation ? asked.Homologation
                                                                   : asked.Production;
}

} // namespace

common::Result<Service> makeService(InvoiceModel model, ServiceEnvironment environment,
                                    bool contingency) {
    if (contingency && model == InvoiceModel::Nfce)
        return common::fail("Erro - não há autorizador de contingência (SVC) para a NFC-e: "
                            "-contingencia vale apenas para o modelo 55");
    return Service{model, environment, contingency};
}

common::Result<StateRow> findState(std::string_view uf, const Service &service) {
    NFE_TRY(makeService(service.Model, service.Environment, service.Contingency));
    for (const auto &row : stateTable()) {
        if (row.Uf == uf) {
            const Endpoint &endpoint = endpointOf(row, service);
            std::string url = "https://";
            url += endpoint.Host;
            url += endpoint.Path;
            return StateRow{row.Uf, row.Code, std::move(url), row.Svc->Name};
        }
    }
    // Quoted so that the line stays one line whatever the user typed.
    return common::fail("Erro - UF desconhecida: " + common::quote(uf) +
                        " (use a sigla de um estado, em letras maiúsculas)");
}

common::Result<RequestInformation> getRequestInformation(std::string_view uf,
                                                         const Service &service) {
    NFE_ASSIGN_OR_RETURN(auto row, findState(uf, service));
    return RequestInformation{buildEnvelope(row.Code, service.Environment), std::move(row.Url),
                              row.ContingencyAuthorizer};
}

} // namespace exchange
