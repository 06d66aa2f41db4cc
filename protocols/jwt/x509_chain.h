// The certificate chain a token carries in its "x5c" header: a leaf and the
// further certificates, one counted reference held on each.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <vector>

namespace Jwt
{
class X509Enumerator
{
public:
    virtual ~X509Enumerator() = default;
    // One certificate, borrowed.
    virtual void onCertificate(X509* certificate) = 0;
};

class X509Chain
{
public:
    X509Chain() = default;
    X509Chain(const X509Chain& other);
    X509Chain& operator=(const X509Chain& other);
    ~X509Chain();

    // Releases every certificate.
    void clear();
    // Takes its own reference: the leaf when there is none yet, else appended.
    void appendCertificate(X509* certificate);
    // The leaf, borrowed; null when empty.
    X509* getCertificate() const { return m_leaf; }
    // The further certificates, borrowed, in order.
    const std::vector<X509*>& getChain() const { return m_chain; }
    // Calls onCertificate for each further certificate (never the leaf);
    // returns how many there are.
    size_t enumerateChain(X509Enumerator& enumerator) const;

private:
    X509* m_leaf = nullptr;
    std::vector<X509*> m_chain;
};
} // namespace Jwt
