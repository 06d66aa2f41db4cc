/*
 * Counted ownership for X509Wrapper: a copy takes a new reference, a move hands the pointer over
 * and leaves the source empty, assignment swaps with a by-value argument, and destruction drops
 * one reference.
 */
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"

#include <utility>

void referenceX509(X509* certificate)
{
    X509_up_ref(certificate);
}

namespace Ssl
{
X509Wrapper X509Wrapper::reference(X509* certificate)
{
    if (certificate != nullptr)
        referenceX509(certificate);
    return X509Wrapper(certificate);
}

X509Wrapper::X509Wrapper(const X509Wrapper& other) : m_certificate(other.m_certificate)
{
    if (m_certificate != nullptr)
        referenceX509(m_certificate);
}

X509Wrapper::X509Wrapper(X509Wrapper&& other) noexcept : m_certificate(std::exchange(other.m_certificate, nullptr))
{
}

// Copy-and-swap: the by-value argument receives the old certificate and releases it when it is
// destroyed.
X509Wrapper& X509Wrapper::operator=(X509Wrapper other) noexcept
{
    std::swap(m_certificate, other.m_certificate);
    return *this;
}

X509Wrapper::~X509Wrapper()
{
    // X509_free accepts null, so empty and moved-from wrappers release nothing.
    X509_free(m_certificate);
}
} // namespace Ssl
