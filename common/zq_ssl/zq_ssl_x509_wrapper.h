// A value holding one counted reference to a certificate, or none.
#pragma once

#include <openssl/x509.h>

// One more reference on a non-null certificate; released with X509_free.
void referenceX509(X509* certificate);

namespace Ssl
{
class X509Wrapper
{
public:
    X509Wrapper() = default;
    // Takes over the caller's reference.
    explicit X509Wrapper(X509* certificate) : m_certificate(certificate) {}
    // A wrapper with a reference of its own; the caller keeps theirs.
    static X509Wrapper reference(X509* certificate);

    X509Wrapper(const X509Wrapper& other);
    X509Wrapper(X509Wrapper&& other) noexcept;
    X509Wrapper& operator=(X509Wrapper other) noexcept;
    ~X509Wrapper();

    X509* get() const { return m_certificate; }
    explicit operator bool() const { return m_certificate != nullptr; }

private:
    X509* m_certificate = nullptr;
};
} // namespace Ssl
