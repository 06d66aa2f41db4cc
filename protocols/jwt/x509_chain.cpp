/*
 * Keeps counted references on OpenSSL certificates as one leaf plus an ordered list of further
 * certificates. The first appended certificate becomes the leaf and later ones go to the list.
 * Copying duplicates the pointers and then adds one reference per certificate through
 * takeReferences, so each copy releases only its own references in clear.
 */
#include "protocols/jwt/x509_chain.h"

#include <openssl/x509.h>

namespace Jwt
{
namespace
{
void takeReferences(const X509Chain& chain)
{
    if (chain.getCertificate() != nullptr)
    {
        X509_up_ref(chain.getCertificate());
    }
    for (X509* certificate : chain.getChain())
    {
        X509_up_ref(certificate);
    }
}
} // namespace

X509Chain::X509Chain(const X509Chain& other) : m_leaf(other.m_leaf), m_chain(other.m_chain)
{
    // The pointers were copied first, so the references are taken on what this object now holds.
    takeReferences(*this);
}

X509Chain& X509Chain::operator=(const X509Chain& other)
{
    if (this != &other)
    {
        // References on the source first, so a shared certificate survives.
        takeReferences(other);
        clear();
        m_leaf = other.m_leaf;
        m_chain = other.m_chain;
    }
    return *this;
}

X509Chain::~X509Chain()
{
    clear();
}

void X509Chain::clear()
{
    X509_free(m_leaf);
    m_leaf = nullptr;
    for (X509* certificate : m_chain)
    {
        X509_free(certificate);
    }
    m_chain.clear();
}

void X509Chain::appendCertificate(X509* certificate)
{
    // Takes a reference of its own, so the caller keeps and still releases the reference it passed
    // in.
    X509_up_ref(certificate);
    if (m_leaf == nullptr)
    {
        m_leaf = certificate;
    }
    else
    {
        m_chain.push_back(certificate);
    }
}

size_t X509Chain::enumerateChain(X509Enumerator& enumerator) const
{
    for (X509* certificate : m_chain)
    {
        enumerator.onCertificate(certificate);
    }
    return m_chain.size();
}
} // namespace Jwt
