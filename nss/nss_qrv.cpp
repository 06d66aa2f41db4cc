// Name-service module "qrv": password and shadow entries, by name, of the
// management-shell users known only to the credential cache. Answered only
// for a few system programs.

#include "libcredcache/pam_cache_client.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/qrv_ids.h"
#include "pam/pam_common/user_keys.h"

#include <errno.h>
#include <nss.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr gid_t kAuditGid = 666;
constexpr long kLastChangeDay = 13571; // 2007-02-27
constexpr const char* kGecos = "default";
constexpr const char* kHome = "/home/default";
constexpr const char* kShell = "/usr/sbin/cli";
// The hash stays in the shadow entry; the password entry points there.
constexpr const char* kShadowMarker = "x";

bool program_answered()
{
    const char* name = program_invocation_short_name;
    if (name == nullptr) {
        return true;
    }
    for (const char* whole : {"sshd", "login", "server", "cli"}) {
        if (std::strcmp(name, whole) == 0) {
            return true;
        }
    }
    return std::strncmp(name, "nginx", 5) == 0;
}

// Hands out the next len bytes of the caller's buffer, or null when they are not there.
char* get_static(char** buffer, size_t* buflen, int len)
{
    if (*buffer == nullptr || len < 0 || static_cast<size_t>(len) > *buflen) {
        return nullptr;
    }
    char* chunk = *buffer;
    *buffer += len;
    *buflen -= static_cast<size_t>(len);
    return chunk;
}

// Copies text into the next chunk of the buffer; false when the buffer is too
// short. Allocates nothing, so nothing can be raised across the C interface.
bool put_text(char*& field, const char* text, char** buffer, size_t* buflen)
{
    const size_t size = std::strlen(text) + 1;
    field = size > static_cast<size_t>(INT_MAX) ? nullptr : get_static(buffer, buflen, static_cast<int>(size));
    if (field == nullptr) {
        return false;
    }
    std::memcpy(field, text, size);
    return true;
}

struct UserEntry {
    std::string hash;
    int uid = qrv::QRV_UID;
};

enum class Lookup { Found, NotFound, Unavailable };

Lookup find_user(const char* name, UserEntry& entry)
{
    try {
        PamCacheClient client;
        const auto image = client.get_cache_contents();
        if (!image) {
            return Lookup::Unavailable;
        }
        const auto record = image->get_child_optional(qrv::user_key(name));
        if (!record) {
            return Lookup::NotFound;
        }
        const auto hash = record->get_optional<std::string>("password");
        if (!hash) {
            return Lookup::NotFound;
        }
        entry.hash = *hash;
        try {
            const auto uid = record->get_optional<std::string>("uid");
            entry.uid = uid ? qrv::parse_int(*uid) : qrv::QRV_UID;
        } catch (const qrv::ValueError&) {
            entry.uid = qrv::QRV_UID;
        }
        return Lookup::Found;
    } catch (...) {
        return Lookup::NotFound;
    }
}

// The switch's answer for a look-up that did not find an entry.
nss_status not_found_status(Lookup lookup, int* errnop)
{
    if (lookup == Lookup::Unavailable) {
        *errnop = ENOENT;
        return NSS_STATUS_UNAVAIL;
    }
    return NSS_STATUS_NOTFOUND;
}

nss_status out_of_room(int* errnop)
{
    *errnop = ERANGE;
    return NSS_STATUS_TRYAGAIN;
}

} // namespace

extern "C" {

nss_status _nss_qrv_getpwnam_r(const char* name, passwd* result, char* buffer, size_t buflen, int* errnop)
{
    if (name == nullptr || !program_answered()) {
        return NSS_STATUS_NOTFOUND;
    }
    UserEntry entry;
    const Lookup lookup = find_user(name, entry);
    if (lookup != Lookup::Found) {
        return not_found_status(lookup, errnop);
    }
    if (!put_text(result->pw_name, name, &buffer, &buflen) ||
        !put_text(result->pw_passwd, kShadowMarker, &buffer, &buflen)) {
        return out_of_room(errnop);
    }
    result->pw_uid = static_cast<uid_t>(entry.uid);
    result->pw_gid = entry.uid == qrv::AUDIT_UID ? kAuditGid : static_cast<gid_t>(qrv::QRV_GID);
    if (!put_text(result->pw_gecos, kGecos, &buffer, &buflen) || !put_text(result->pw_dir, kHome, &buffer, &buflen) ||
        !put_text(result->pw_shell, kShell, &buffer, &buflen)) {
        return out_of_room(errnop);
    }
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_qrv_getspnam_r(const char* name, spwd* result, char* buffer, size_t buflen, int* errnop)
{
    if (name == nullptr || !program_answered()) {
        return NSS_STATUS_NOTFOUND;
    }
    // Password hashes go to root only, like the shadow file itself.
    if (geteuid() != 0) {
        *errnop = EACCES;
        return NSS_STATUS_UNAVAIL;
    }
    UserEntry entry;
    const Lookup lookup = find_user(name, entry);
    if (lookup != Lookup::Found) {
        return not_found_status(lookup, errnop);
    }
    if (!put_text(result->sp_namp, name, &buffer, &buflen) ||
        !put_text(result->sp_pwdp, entry.hash.c_str(), &buffer, &buflen)) {
        return out_of_room(errnop);
    }
    result->sp_lstchg = kLastChangeDay;
    result->sp_min = 0;
    result->sp_max = 99999;
    result->sp_warn = 7;
    result->sp_inact = -1;
    result->sp_expire = -1;
    result->sp_flag = ~0UL;
    return NSS_STATUS_SUCCESS;
}

} // extern "C"
