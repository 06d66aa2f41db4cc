// Tokens verified per second: load, verify (RS256 with a 2048-bit key
// against a parsed certificate; HS256 with key bytes), read "sub" and "exp";
// beside libjwt's jwt_decode (key in the form it takes) and jwt_get_grant on
// the same tokens.
#include <benchmark/benchmark.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "protocols/jwt/jwt.h"
#include "protocols/jwt/string_text_writer.h"

namespace
{
// Shared inputs for all four benchmarks: a fresh 2048-bit RSA key, a certificate carrying its
// public half, the same public key as PEM text, a 32-byte HMAC key, and one token signed each way.
struct Fixture
{
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string publicPem;
    // All 32 bytes hold the same value; the same bytes sign the HMAC token and are handed to both
    // verifiers.
    std::vector<uint8_t> hmacKey = std::vector<uint8_t>(32, 0x5a);
    std::string rsaToken;
    std::string hmacToken;

    Fixture()
    {
        // The certificate is signed with its own key and valid from now for 86400 seconds (one
        // day), so it is current whenever the benchmarks run; version value 2 makes it an X.509 v3
        // certificate.
        key = EVP_RSA_gen(2048);
        certificate = X509_new();
        X509_set_version(certificate, 2);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_sign(certificate, key, EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        // libjwt's jwt_decode takes the key as PEM bytes rather than as a certificate, so the
        // public key is written out once to a memory BIO and copied into publicPem.
        PEM_write_bio_PUBKEY(out, key);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        publicPem.assign(data, static_cast<size_t>(length));
        BIO_free(out);
        // Both tokens come from the same claim set and differ only in how they are signed, so the
        // RSA and HMAC runs parse identical payloads.
        rsaToken = make([&](Jwt::Jwt& t) { t.sign(key, 256); });
        hmacToken = make([&](Jwt::Jwt& t) { t.sign(hmacKey.data(), hmacKey.size(), 256); });
    }

    // Builds a token with fixed claims, lets the caller's functor sign it, and serialises it to a
    // string that both libraries then load.
    template <typename Sign>
    static std::string make(Sign sign)
    {
        Jwt::Jwt token;
        token.setSubject("ann@example.com");
        token.setIssuer("conference-1");
        token.setJwtId("6f1c1d1e-0c1b-4b51-9d38-3a8a0f2d9a11");
        token.setExpiration(2100000000);
        token.setNotBefore(1700000000);
        token.setIssuedAt(1700000000);
        sign(token);
        StringTextWriter out;
        token.write(out);
        return out.getString();
    }
};

const Fixture& fixture()
{
    // Built once on first use and kept for the whole process, so key generation and signing stay
    // outside every timed loop.
    static const Fixture* shared = new Fixture();
    return *shared;
}

void BM_Ours_RS256(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state)
    {
        Jwt::Jwt token;
        // A new token is loaded for every iteration, so each measured item covers parsing plus the
        // signature check against the certificate; the second step runs only if loading succeeds.
        bool ok = token.load(f.rsaToken) && token.attemptVerify(f.certificate);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(token.getSubject());
        benchmark::DoNotOptimize(token.getExpiration());
        if (!ok)
            state.SkipWithError("not verified");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Libjwt_RS256(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state)
    {
        jwt_t* token = nullptr;
        // Decoding and verifying happen in one call, which makes this the counterpart of load plus
        // attemptVerify in BM_Ours_RS256.
        const int result = jwt_decode(&token, f.rsaToken.c_str(),
                                      reinterpret_cast<const unsigned char*>(f.publicPem.data()),
                                      static_cast<int>(f.publicPem.size()));
        if (result != 0)
        {
            state.SkipWithError("not verified");
            break;
        }
        // Reading "sub" and "exp" matches the getSubject and getExpiration reads in the other
        // benchmarks; the token is freed each iteration, so the free is timed too.
        benchmark::DoNotOptimize(jwt_get_grant(token, "sub"));
        benchmark::DoNotOptimize(jwt_get_grant_int(token, "exp"));
        jwt_free(token);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Ours_HS256(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state)
    {
        Jwt::Jwt token;
        // The HMAC check takes raw key bytes, the same bytes libjwt receives in BM_Libjwt_HS256.
        bool ok = token.load(f.hmacToken) && token.attemptVerify(f.hmacKey.data(), f.hmacKey.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(token.getSubject());
        benchmark::DoNotOptimize(token.getExpiration());
        if (!ok)
            state.SkipWithError("not verified");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Libjwt_HS256(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state)
    {
        jwt_t* token = nullptr;
        const int result = jwt_decode(&token, f.hmacToken.c_str(), f.hmacKey.data(), static_cast<int>(f.hmacKey.size()));
        if (result != 0)
        {
            state.SkipWithError("not verified");
            break;
        }
        benchmark::DoNotOptimize(jwt_get_grant(token, "sub"));
        benchmark::DoNotOptimize(jwt_get_grant_int(token, "exp"));
        jwt_free(token);
    }
    state.SetItemsProcessed(state.iterations());
}

// SetItemsProcessed in each benchmark makes items_per_second read as tokens verified per second.
BENCHMARK(BM_Ours_RS256);
BENCHMARK(BM_Libjwt_RS256);
BENCHMARK(BM_Ours_HS256);
BENCHMARK(BM_Libjwt_HS256);
} // namespace
