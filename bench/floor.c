/* The floor of a check: the least a libcurl client does for the same exchange. One POST of the
 * envelope with the check's headers, the client certificate and its key read from one PEM file,
 * the server trusted through the system's certificate directory alone (no bundle file). The
 * answer is read and thrown away; the exit status is 0 for an HTTP 200, 1 otherwise.
 *
 *   bench_floor URL PEM_FILE ENVELOPE_FILE CA_DIRECTORY [HEADER...]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

static size_t discard(char *data, size_t size, size_t count, void *userdata) {
    (void)data;
    (void)userdata;
    return size * count;
}

/* The whole file as a NUL-terminated text, or NULL. */
static char *readAll(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    size_t size = 0;
    size_t room = 4096;
    char *text = malloc(room);
    size_t n = 0;
    while (text != NULL && (n = fread(text + size, 1, room - size - 1, file)) > 0) {
        size += n;
        if (room - size - 1 == 0) {
            char *grown = realloc(text, room * 2);
            if (grown == NULL) {
                free(text);
                text = NULL;
                break;
            }
            text = grown;
            room *= 2;
        }
    }
    fclose(file);
    if (text != NULL)
        text[size] = '\0';
    return text;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fputs("usage: bench_floor URL PEM_FILE ENVELOPE_FILE CA_DIRECTORY [HEADER...]\n", stderr);
        return 64;
    }
    char *envelope = readAll(argv[3]);
    if (envelope == NULL) {
        perror(argv[3]);
        return 66;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *handle = curl_easy_init();
    struct curl_slist *headers = NULL;
    for (int i = 5; i < argc; ++i)
        headers = curl_slist_append(headers, argv[i]);
    if (handle == NULL || (argc > 5 && headers == NULL))
        return 70;
    curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
    curl_easy_setopt(handle, CURLOPT_SSLCERT, argv[2]);
    curl_easy_setopt(handle, CURLOPT_SSLKEY, argv[2]);
    curl_easy_setopt(handle, CURLOPT_CAINFO, NULL);
    curl_easy_setopt(handle, CURLOPT_CAPATH, argv[4]);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, envelope);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK)
        fprintf(stderr, "bench_floor: %s\n", curl_easy_strerror(code));
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    free(envelope);
    return code == CURLE_OK && status == 200 ? 0 : 1;
}
