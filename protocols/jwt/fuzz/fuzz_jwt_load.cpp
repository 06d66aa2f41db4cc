// Compact tokens from outside: load, read every kind of claim, verify with
// key bytes and write a verified token back.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "protocols/jwt/jwt.h"
#include "protocols/jwt/string_text_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader's messages go to standard output; keep the run quiet.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Jwt::Jwt token;
    if (!token.load(reinterpret_cast<const char*>(data), size))
    {
        return 0;
    }
    (void)token.getSubject();
    (void)token.getExpiration();
    (void)token.getExpiration64();
    (void)token.getGenericBoolParameter("admin");
    (void)token.getGenericUInt32Parameter("nbf");
    const uint8_t key[] = {'k', 'e', 'y'};
    if (token.attemptVerify(key, sizeof(key)))
    {
        StringTextWriter out;
        token.write(out);
    }
    Jwt::X509Chain chain;
    token.getX509CertificateChain(chain);
    return 0;
}
