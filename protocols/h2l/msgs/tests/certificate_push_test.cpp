/*
 * Checks the certificate-push record against certificates made outside the codec: one printed by
 * the openssl command-line tool, and Ed25519 ones built through the OpenSSL API to an exact DER
 * length. The fixture writes the tool's files into a fresh temporary directory. It loads the DER,
 * and the PEM that openssl prints back from that same DER, then removes the directory afterwards.
 * Tests wrap DER bytes as child 1 of a value, read it with deserialiseValue, and compare the
 * wrapper, the JSON text and the re-serialised bytes. The limit test pins the DER size bounds of
 * the setter, the writer and the reader.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/tests/h2l_test_support.h"

namespace
{
using namespace h2l_test;
namespace M = H2LProtocol::Messages;
namespace H2L = H2LProtocol::H2L;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// assertions in SetUp then reject.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A certificate made and printed by the openssl command-line tool.
class OpensslCertificate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing Xs in place, so afterwards the array holds the created
        // directory's name.
        char pattern[] = "/tmp/h2l_cert_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The chain stops at its first failing command, so one non-zero status covers them all.
        // PEM is printed again from the DER file so m_pem is exactly what openssl renders for the
        // bytes the tests feed in.
        const std::string make = "cd " + m_dir +
                                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                 " -keyout key.pem -out cert.pem -subj /CN=h2l-test -days 2 >/dev/null 2>&1"
                                 " && openssl x509 -in cert.pem -outform DER -out cert.der"
                                 " && openssl x509 -inform DER -in cert.der -out printed.pem";
        ASSERT_EQ(std::system(make.c_str()), 0);
        const std::string der = readFile(m_dir + "/cert.der");
        m_der.assign(der.begin(), der.end());
        m_pem = readFile(m_dir + "/printed.pem");
        ASSERT_FALSE(m_der.empty());
        ASSERT_NE(m_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    }
    void TearDown() override { (void)std::system(("rm -rf " + m_dir).c_str()); }

    std::string m_dir;
    ByteVector m_der;
    std::string m_pem;
};

TEST_F(OpensslCertificate, RoundTripsAndRendersThePemOpensslPrints)
{
    // A value holding one child of tag 1 that carries the full DER.
    const ByteVector value = child(1, m_der);
    M::CertificatePush read;
    read.deserialiseValue(value.data(), value.size());
    ASSERT_TRUE(read.getExternalMessage()->getX509Wrapper());
    EXPECT_EQ(read.toJson()["certificate"], m_pem);

    // Written again, from the record moved out of the reading TLV.
    std::unique_ptr<H2L::Certificate> record = std::move(read.getExternalMessage());
    M::CertificatePush push(record.release());
    EXPECT_EQ(push.getSerialisedSize(), value.size());
    // Expected outer header: two type bytes, then the value length as two big-endian bytes; a
    // 400-byte value gives 0x01 0x90.
    const ByteVector header = {0x00, 0x06, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
    EXPECT_EQ(serialise(push), concat({header, value}));
    EXPECT_EQ(static_cast<std::string>(push), nlohmann::json({{"certificate", m_pem}}).dump());
}

TEST_F(OpensslCertificate, GarbageDerReadsAsNoCertificate)
{
    ByteVector garbage = m_der;
    garbage.resize(garbage.size() / 2);
    // A half-length DER, a four-byte sequence that is not a certificate, and an empty child must
    // each leave the wrapper empty rather than throw.
    for (const ByteVector& bytes : {garbage, ByteVector{0x30, 0x03, 0x01, 0x02}, ByteVector{}})
    {
        const ByteVector value = child(1, bytes);
        M::CertificatePush read;
        read.deserialiseValue(value.data(), value.size());
        EXPECT_FALSE(read.getExternalMessage()->getX509Wrapper());
    }
    // A later good certificate replaces an earlier one; a later bad one empties it.
    const ByteVector twice = concat({child(1, m_der), child(1, garbage)});
    M::CertificatePush read;
    read.deserialiseValue(twice.data(), twice.size());
    EXPECT_FALSE(read.getExternalMessage()->getX509Wrapper());
}

// A self-signed Ed25519 certificate (fixed-size signature) whose DER is
// exactly `target` bytes, padded with a comment extension.
Ssl::X509Wrapper certificateOfDerSize(int target)
{
    // Starts with a comment 300 bytes short of the target and corrects it by the measured miss
    // each round; ASN.1 length fields can grow with content, so up to eight rounds are tried.
    // Example: target 65531 and a first DER of 65540 give a next comment of 65222 instead of
    // 65231.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    int padding = target - 300;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        X509* certificate = X509_new();
        // Version value 2 means X.509 v3, which extensions require.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("big"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        const std::string comment(static_cast<size_t>(padding), 'c');
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
        // Ed25519 signs without a separate digest, hence the null digest.
        X509_sign(certificate, key, nullptr);
        const int length = i2d_X509(certificate, nullptr);
        if (length == target)
        {
            EVP_PKEY_free(key);
            return Ssl::X509Wrapper(certificate);
        }
        X509_free(certificate);
        padding += target - length;
    }
    EVP_PKEY_free(key);
    // An empty wrapper means no attempt hit the size; the caller asserts on it.
    return Ssl::X509Wrapper();
}

TEST(H2LCertificateLimits, SetterAndWriterBounds)
{
    const char* text = "Certificate::certificate: serialised \"certificate\" cannot exceed MAX_MSG_LEN bytes as it "
                       "needs to fit in 1 message";
    // Sizes around the bounds: 65530 is the most the writer emits, 65531 the most the setter and
    // reader accept, and 65532 is one past that.
    Ssl::X509Wrapper fits = certificateOfDerSize(65531);
    Ssl::X509Wrapper over = certificateOfDerSize(65532);
    Ssl::X509Wrapper writable = certificateOfDerSize(65530);
    ASSERT_TRUE(fits && over && writable);

    H2L::Certificate record;
    record.setX509Wrapper(writable);
    // The rejected set throws with this exact text and must leave the earlier certificate in
    // place.
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { record.setX509Wrapper(over); }), text);
    EXPECT_EQ(record.getX509Wrapper().get(), writable.get()) << "the old certificate is kept";
    record.setX509Wrapper(fits);

    // The writer sends at most 65530 DER bytes.
    ByteVector out = {0x01};
    // A failing write leaves the buffer untouched, still only the one byte already there.
    EXPECT_THROW(M::TLV::serialiseX509(out, 1, fits), H2LExceptions::LengthExceeded);
    EXPECT_EQ(out.size(), 1u);
    M::TLV::serialiseX509(out, 1, writable);
    // One pre-existing byte, a four-byte child header, then the DER.
    EXPECT_EQ(out.size(), 1u + 4u + 65530u);

    // A received child of 65531 DER bytes passes the reading check too.
    ByteVector der(65531);
    // With a cursor into the preallocated buffer, i2d_X509 writes the DER there and returns its
    // length.
    unsigned char* cursor = der.data();
    ASSERT_EQ(i2d_X509(fits.get(), &cursor), 65531);
    const ByteVector value = child(1, der);
    M::CertificatePush read;
    read.deserialiseValue(value.data(), value.size());
    EXPECT_TRUE(read.getExternalMessage()->getX509Wrapper());
}
} // namespace
