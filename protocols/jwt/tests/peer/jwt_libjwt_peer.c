/* The other library's side of the token comparison.
 *
 *   jwt_libjwt_peer encode ALG KEYFILE [sub=TEXT] [exp=N] [nbf=N]...
 *       prints the compact token (KEYFILE "-" for alg none)
 *   jwt_libjwt_peer decode KEYFILE TOKEN
 *       prints "ok sub=<sub> exp=<exp> nbf=<nbf> alg=<alg>" or "fail <code>"
 *       (KEYFILE "-" decodes without a key)
 */
#include <jwt.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char* readFile(const char* path, size_t* length)
{
    /* Reads at most 65536 bytes into a heap buffer the caller frees; longer files are cut at that
       size. */
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    unsigned char* data = malloc(65536);
    *length = fread(data, 1, 65536, file);
    fclose(file);
    return data;
}

static int encode(int argc, char** argv)
{
    /* The algorithm name comes from argv[2], the key file from argv[3], and the claims from
       argv[4] onward. */
    jwt_alg_t alg = jwt_str_alg(argv[2]);
    size_t keyLength = 0;
    unsigned char* key = NULL;
    /* "-" leaves the key null with length 0, as alg none needs. */
    if (strcmp(argv[3], "-") != 0)
    {
        key = readFile(argv[3], &keyLength);
        if (!key)
            return 2;
    }
    jwt_t* token = NULL;
    if (jwt_new(&token) != 0)
        return 2;
    for (int i = 4; i < argc; ++i)
    {
        char* equals = strchr(argv[i], '=');
        if (!equals)
            return 2;
        *equals = '\0';
        /* exp, nbf and iat are added as base-10 integers; every other claim is added as a string. */
        if (strcmp(argv[i], "exp") == 0 || strcmp(argv[i], "nbf") == 0 || strcmp(argv[i], "iat") == 0)
            jwt_add_grant_int(token, argv[i], strtol(equals + 1, NULL, 10));
        else
            jwt_add_grant(token, argv[i], equals + 1);
    }
    /* Exit code 2 marks bad arguments or setup, 3 a library failure. */
    if (jwt_set_alg(token, alg, key, (int)keyLength) != 0)
    {
        fprintf(stderr, "jwt_set_alg failed\n");
        return 3;
    }
    char* text = jwt_encode_str(token);
    if (!text)
    {
        fprintf(stderr, "jwt_encode_str failed: %d\n", errno);
        return 3;
    }
    printf("%s\n", text);
    free(text);
    jwt_free(token);
    free(key);
    return 0;
}

static int decode(char** argv)
{
    size_t keyLength = 0;
    unsigned char* key = NULL;
    if (strcmp(argv[2], "-") != 0)
    {
        key = readFile(argv[2], &keyLength);
        if (!key)
            return 2;
    }
    jwt_t* token = NULL;
    int result = jwt_decode(&token, argv[3], key, (int)keyLength);
    /* A refused token still exits 0; the outcome is the printed fail line carrying libjwt's error
       code. */
    if (result != 0)
    {
        printf("fail %d\n", result);
        free(key);
        return 0;
    }
    /* A missing sub prints as empty. */
    const char* sub = jwt_get_grant(token, "sub");
    printf("ok sub=%s exp=%ld nbf=%ld alg=%s\n", sub ? sub : "", jwt_get_grant_int(token, "exp"),
           jwt_get_grant_int(token, "nbf"), jwt_alg_str(jwt_get_alg(token)));
    jwt_free(token);
    free(key);
    return 0;
}

int main(int argc, char** argv)
{
    /* encode needs four or more arguments and decode exactly four; anything else prints usage and
       exits 2. */
    if (argc >= 4 && strcmp(argv[1], "encode") == 0)
        return encode(argc, argv);
    if (argc == 4 && strcmp(argv[1], "decode") == 0)
        return decode(argv);
    fprintf(stderr, "usage: %s encode ALG KEYFILE [name=value]... | decode KEYFILE TOKEN\n", argv[0]);
    return 2;
}
