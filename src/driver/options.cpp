#include "driver/options.h"

#include <array>

#include "common/text.h"

namespace driver {
namespace {

enum class Kind { Text, Boolean, Integer };

struct OptionInfo {
    std::string_view Name;
    Kind Type;
    std::string_view Usage;
};

// In byte order of the names: the usage listing shows them in this order.
constexpr std::array<OptionInfo, 6> optionTable{{
    {"certificate", Kind::Text,
     "Certificado no formato pkcs#12 (deve conter apenas chave privada e certificado)\n"},
    {"infocert", Kind::Boolean, "Mostra as informações extraídas do certificado\n"},
    {"password", Kind::Text, "Senha do certificado\n"},
    {"uf", Kind::Text,
     "Sigla do estado: AC, AL, AM, AP, BA, CE, DF, GO, ES, MA, MG, MS, MT, PA, PB, PE, PI, PR, "
     "RJ, RN, RO, RR, RS, SC, SE, SP, TO\n"},
    {"verbose", Kind::Integer, "nível de verbose [0-9]"},
    {"version", Kind::Boolean, "Mostra a versão do plugin\n"},
}};

const OptionInfo *findOption(std::string_view name) {
    for (const auto &option : optionTable)
        if (option.Name == name)
            return &option;
    return nullptr;
}

bool parseBoolean(std::string_view value, bool &out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == t)
            return out = true, true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == f)
            return out = false, true;
    return false;
}

OptionsReading failure(OptionsReading reading, std::string message) {
    reading.Failed = true;
    reading.Message = std::move(message);
    return reading;
}

} // namespace

OptionsReading parseOptions(std::span<const std::string> arguments) {
    OptionsReading reading;
    Options &values = reading.Values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-')
            break;
        std::string_view name = argument;
        name.remove_prefix(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty())
                break; // "--" ends the options and is itself consumed
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(std::move(reading), "bad flag syntax: " + argument);
        }
        std::string_view value;
        bool hasValue = false;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionInfo *option = findOption(name);
        if (option == nullptr) {
            if (name == "help" || name == "h")
                return failure(std::move(reading), "");
            return failure(std::move(reading),
                           "flag provided but not defined: -" + std::string(name));
        }
        if (option->Type == Kind::Boolean) {
            bool flag = true;
            if (hasValue && !parseBoolean(value, flag)) {
                return failure(std::move(reading), "invalid boolean value " + text::quote(value) +
                                                       " for -" + std::string(name) +
                                                       ": parseBool: parsing " +
                                                       text::quote(value) + ": invalid syntax");
            }
            (name == "infocert" ? values.InfoCert : values.Version) = flag;
            continue;
        }
        if (!hasValue) {
            // A text or integer option takes the next argument whatever it looks like.
            if (i + 1 >= arguments.size()) {
                return failure(std::move(reading), "flag needs an argument: -" + std::string(name));
            }
            value = arguments[++i];
        }
        if (option->Type == Kind::Integer) {
            std::int64_t level = 0;
            const auto error = text::parseInt64(value, true, level);
            if (error != text::IntError::None) {
                return failure(std::move(reading), "invalid value " + text::quote(value) +
                                                       " for flag -" + std::string(name) + ": " +
                                                       text::intErrorText(value, error));
            }
            values.Verbose = level;
        } else if (name == "certificate") {
            values.Certificate = value;
        } else if (name == "password") {
            values.Password = value;
        } else {
            values.Uf = value;
        }
    }
    return reading;
}

std::string usageListing(std::string_view programName) {
    std::string listing = "Usage of ";
    listing += programName;
    listing += ":\n";
    for (const auto &option : optionTable) {
        listing += "  -";
        listing += option.Name;
        if (option.Type == Kind::Text)
            listing += " string";
        if (option.Type == Kind::Integer)
            listing += " int";
        listing += "\n    \t";
        for (char c : option.Usage) {
            listing += c;
            if (c == '\n')
                listing += "    \t";
        }
        listing += '\n';
    }
    return listing;
}

} // namespace driver
