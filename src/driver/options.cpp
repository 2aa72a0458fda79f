/*
 * Turns command-line arguments into an Options value and produces the usage listing from the same
 * option table. The table ties each option name to a kind and to a pointer into an Options object,
 * so reading an option writes straight into that object. parseOptions builds the table over its
 * own result and lets readOptions walk the arguments; the first failure ends the walk and travels
 * back as a flag and a message. The Options object must outlive the table that points into it.
 */
#include "driver/options.h"

#include <array>

#include "common/text.h"

namespace driver {
namespace {

// In byte order of the names: the usage listing shows them in this order.
std::array<OptionDefinition, 6> statusCheckTable(Options &values) {
    // Each row sets just the target pointer that matches its Kind: Text, then Flag, then Integer.
    // readOptions dereferences that pointer without a null check, so a new row must keep the two
    // in step.
    return {{
        {"certificate", OptionKind::Text,
         "Certificado no formato pkcs#12 (deve conter apenas chave privada e certificado)\n",
         &values.Certificate},
        {"infocert", OptionKind::Boolean, "Mostra as informações extraídas do certificado\n",
         nullptr, &values.InfoCert},
        {"password", OptionKind::Text, "Senha do certificado\n", &values.Password},
        {"uf", OptionKind::Text,
         "Sigla do estado: AC, AL, AM, AP, BA, CE, DF, GO, ES, MA, MG, MS, MT, PA, PB, PE, PI, "
         "PR, RJ, RN, RO, RR, RS, SC, SE, SP, TO\n",
         &values.Uf},
        {"verbose", OptionKind::Integer, "nível de verbose [0-9]", nullptr, nullptr,
         &values.Verbose},
        {"version", OptionKind::Boolean, "Mostra a versão do plugin\n", nullptr, &values.Version},
    }};
}

const OptionDefinition *findOption(std::span<const OptionDefinition> table, std::string_view name) {
    for (const auto &option : table)
        if (option.Name == name)
            return &option;
    return nullptr;
}

bool parseBoolean(std::string_view value, bool &out) {
    // Only these exact spellings count: "True" is accepted, "tRUE" is not. When nothing matches,
    // out keeps its earlier value.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == t)
            return out = true, true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == f)
            return out = false, true;
    return false;
}

ReadingFailure failure(std::string message) {
    return {true, std::move(message)};
}

} // namespace

ReadingFailure readOptions(std::span<const OptionDefinition> table,
                           std::span<const std::string> arguments) {
    // Reading stops without failure at the first argument that is not an option, including a lone
    // "-". A repeated option overwrites the earlier value.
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
        // Rejects forms such as "---uf", "-=x" and "--=x", which leave no usable name after one or
        // two dashes.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure("bad flag syntax: " + argument);
        std::string_view value;
        bool hasValue = false;
        // Splits at the first '=' only, so "-password=a=b" gives the value "a=b". "-uf=" counts as
        // having a value, an empty one, and does not take the next argument.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionDefinition *option = findOption(table, name);
        if (option == nullptr) {
            // Checked only after the table lookup fails, so a table may define its own "help" or
            // "h".
            if (name == "help" || name == "h")
                return failure("");
            return failure("flag provided but not defined: -" + std::string(name));
        }
        // A boolean never takes the next argument: in "-version false" the flag becomes true and
        // "false" ends the options. Turning it off needs "-version=false".
        if (option->Kind == OptionKind::Boolean) {
            bool flag = true;
            if (hasValue && !parseBoolean(value, flag)) {
                return failure("invalid boolean value " + text::quote(value) + " for -" +
                               std::string(name) + ": parseBool: parsing " + text::quote(value) +
                               ": invalid syntax");
            }
            *option->Flag = flag;
            continue;
        }
        if (!hasValue) {
            // A text or integer option takes the next argument whatever it looks like.
            if (i + 1 >= arguments.size())
                return failure("flag needs an argument: -" + std::string(name));
            // Advancing i here keeps the loop from reading the value as an option.
            value = arguments[++i];
        }
        if (option->Kind == OptionKind::Integer) {
            std::int64_t number = 0;
            const auto error = text::parseInt64(value, true, number);
            if (error != text::IntError::None) {
                return failure("invalid value " + text::quote(value) + " for flag -" +
                               std::string(name) + ": " + text::intErrorText(value, error));
            }
            *option->Integer = number;
        } else {
            *option->Text = value;
        }
    }
    return {};
}

std::string listUsage(std::string_view programName, std::span<const OptionDefinition> table) {
    std::string listing = "Usage of ";
    listing += programName;
    listing += ":\n";
    for (const auto &option : table) {
        listing += "  -";
        listing += option.Name;
        if (option.Kind == OptionKind::Text)
            listing += " string";
        if (option.Kind == OptionKind::Integer)
            listing += " int";
        listing += "\n    \t";
        // Indents the text after every line break in the usage string to match its first line.
        for (char c : option.Usage) {
            listing += c;
            if (c == '\n')
                listing += "    \t";
        }
        listing += '\n';
    }
    return listing;
}

OptionsReading parseOptions(std::span<const std::string> arguments) {
    OptionsReading reading;
    const auto table = statusCheckTable(reading.Values);
    // On failure, options read before the faulty one stay set in reading.Values.
    ReadingFailure failed = readOptions(table, arguments);
    reading.Failed = failed.Failed;
    reading.Message = std::move(failed.Message);
    return reading;
}

std::string usageListing(std::string_view programName) {
    // The table needs an object to point into, though listUsage reads only names, kinds and usage
    // texts.
    Options unused;
    return listUsage(programName, statusCheckTable(unused));
}

} // namespace driver
