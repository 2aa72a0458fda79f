// Build tool: lays out certificates as OpenSSL's hash-directory look-up reads them. Each PEM
// certificate of the input files is written alone to OUTDIR/<subject hash>.<n>, n counting
// from 0 among those of the same hash, as c_rehash names its links.
//
//   nfe_hash_directory OUTDIR FILE.pem...
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR FILE.pem...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    std::map<unsigned long, int> taken;
    for (int i = 2; i < argc; ++i) {
        FILE *in = std::fopen(argv[i], "r");
        if (in == nullptr) {
            std::perror(argv[i]);
            return 1;
        }
        int count = 0;
        while (X509 *certificate = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
            char name[32];
            const unsigned long hash = X509_subject_name_hash(certificate);
            std::snprintf(name, sizeof name, "%08lx.%d", hash, taken[hash]++);
            FILE *file = std::fopen((out / name).c_str(), "w");
            if (file == nullptr || PEM_write_X509(file, certificate) != 1 ||
                std::fclose(file) != 0) {
                std::perror((out / name).c_str());
                return 1;
            }
            X509_free(certificate);
            ++count;
        }
        std::fclose(in);
        if (count == 0) {
            std::fprintf(stderr, "%s: no certificate\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
