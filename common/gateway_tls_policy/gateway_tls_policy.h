// The web gateway answers the TLS layer's policy questions itself (the use name
// is ignored) and reads only its FIPS switch from configuration. Linking this
// component replaces the configurable answers of zq_ssl.
#pragma once

extern "C" int zq_gateway_tls_policy_anchor;
