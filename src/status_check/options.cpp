/*
 * Turns the status check's command line into an Options value, and that into the service to ask.
 * One table, bound to the fields of a given Options, serves both the parsing and the usage
 * listing, so the two work from the same option names and help texts. The model and environment
 * texts are judged in a later step, before a service is made, and the last function words the
 * chosen service for the trace.
 */
#include "status_check/options.h"

#include <array>

#include "common/text.h"

namespace status_check {
namespace {

using plugin::OptionDefinition;
using plugin::OptionKind;

// In byte order of the names: the usage listing shows them in this order.
std::array<OptionDefinition, 9> statusCheckTable(Options &values) {
    // A row's pointers lead into `values`, so the table must not outlive it. Their order is text,
    // boolean, integer, the mark that the option was given, and secret. Three rows share
    // ServiceNamed, so any one of them sets it.
    return {{
        {"ambiente", OptionKind::Text, "Ambiente do serviço: producao (padrão) ou homologacao\n",
         &values.Ambiente, nullptr, nullptr, &values.ServiceNamed},
        {"certificate", OptionKind::Text,
         "Certificado no formato pkcs#12 (deve conter apenas chave privada e certificado)\n",
         &values.Certificate},
        {"contingencia", OptionKind::Boolean,
         "Consulta o autorizador de contingência do estado (SVC-AN ou SVC-RS), apenas NF-e\n",
         nullptr, &values.Contingencia, nullptr, &values.ServiceNamed},
        {"infocert", OptionKind::Boolean, "Mostra as informações extraídas do certificado\n",
         nullptr, &values.InfoCert},
        {"modelo", OptionKind::Text, "Modelo do documento: 55 (NF-e, padrão) ou 65 (NFC-e)\n",
         &values.Modelo, nullptr, nullptr, &values.ServiceNamed},
        {"password", OptionKind::Text, "Senha do certificado\n", nullptr, nullptr, nullptr, nullptr,
         &values.Password},
        {"uf", OptionKind::Text,
         "Sigla do estado: AC, AL, AM, AP, BA, CE, DF, GO, ES, MA, MG, MS, MT, PA, PB, PE, PI, "
         "PR, RJ, RN, RO, RR, RS, SC, SE, SP, TO\n",
         &values.Uf},
        {"verbose", OptionKind::Integer, "nível de verbose [0-9]", nullptr, nullptr,
         &values.Verbose},
        {"version", OptionKind::Boolean, "Mostra a versão do plugin\n", nullptr, &values.Version},
    }};
}

} // namespace

plugin::Reading<Options> parseOptions(std::span<const std::string_view> arguments) {
    return plugin::readWith<Options>(statusCheckTable, arguments);
}

std::string usageListing(std::string_view programName) {
    return plugin::listUsageWith<Options>(statusCheckTable, programName);
}

// The model is judged before the environment, so when both are wrong only the model is reported.
// Values must match exactly: "Producao" is refused, and so is an empty text.
common::Result<exchange::Service> chooseService(const Options &options) {
    using exchange::InvoiceModel;
    using exchange::ServiceEnvironment;
    auto model = InvoiceModel::Nfe;
    if (options.Modelo == "65")
        model = InvoiceModel::Nfce;
    else if (options.Modelo != "55")
        return common::fail("Erro - modelo desconhecido: " + common::quote(options.Modelo) +
                            " (use 55 para NF-e ou 65 para NFC-e)");
    auto environment = ServiceEnvironment::Production;
    if (options.Ambiente == "homologacao")
        environment = ServiceEnvironment::Homologation;
    else if (options.Ambiente != "producao")
        return common::fail("Erro - ambiente desconhecido: " + common::quote(options.Ambiente) +
                            " (use producao ou homologacao)");
    // Contingencia is handed on as read; its combination with the model is not judged here.
    return exchange::makeService(model, environment, options.Contingencia);
}

// NF-e in homologation without contingency gives "modelo 55, ambiente homologacao, " and then the
// URL.
std::string describeService(const exchange::Service &service,
                            const exchange::RequestInformation &request) {
    std::string text = service.Model == exchange::InvoiceModel::Nfce ? "modelo 65" : "modelo 55";
    text += service.Environment == exchange::ServiceEnvironment::Homologation
                ? ", ambiente homologacao"
                : ", ambiente producao";
    if (service.Contingency) {
        text += ", contingencia ";
        text += request.ContingencyAuthorizer;
    }
    text += ", ";
    text += request.Url;
    return text;
}

} // namespace status_check
