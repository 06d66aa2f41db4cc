// State and helpers shared by the files of the TLS module only.
#pragma once

#include <openssl/ssl.h>

namespace Ssl
{
extern char m_bun_path[128];
extern char m_crt_path[128];
extern char m_key_path[128];

// The two process-wide contexts; null before initialise.
SSL_CTX* defaultContext();
SSL_CTX* dtlsContext();
void setCertificateValid(bool valid);

void buildModuleDhGroups();
DH* tmpDhCallback(SSL* connection, int is_export, int key_length);
// The logging verify callback of set_verify and of new TLS contexts.
int verifyCallback(int preverified, X509_STORE_CTX* store_context);

// Records that the context trusts the system's paths only (createSSL_CTX).
void markDefaultTrust(SSL_CTX* context);

// Prints the formatted text and then a separate line break.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The reason text of the library's latest queued error, never null.
const char* lastErrorReason();
// The subject (or issuer) in one-line form, at most 256 characters.
void oneLineName(X509_NAME* name, char* buffer);
} // namespace Ssl
