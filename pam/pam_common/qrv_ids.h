#pragma once
// Fixed user and group ids of the management shell.

namespace qrv {

constexpr int QRV_UID = 1000;
constexpr int QRV_GID = 1000;
constexpr int ADMIN_UID = 0;
constexpr int CRYPTO_UID = 1;
constexpr int APPADMIN_UID = 2;
constexpr int AUDIT_UID = 3;
constexpr int API_UID = 4;
constexpr int ERROR_UID = -1;

}  // namespace qrv
