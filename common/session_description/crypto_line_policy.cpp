// A crypto line as a libsrtp2 policy for the RTP layer.
#include "common/session_description/media_description.h"
#include "common/session_description/session_description_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
const char* const kErrorNames[] = {
    "srtp_err_status_ok",          "srtp_err_status_fail",         "srtp_err_status_bad_param",
    "srtp_err_status_alloc_fail",  "srtp_err_status_dealloc_fail", "srtp_err_status_init_fail",
    "srtp_err_status_terminus",    "srtp_err_status_auth_fail",    "srtp_err_status_cipher_fail",
    "srtp_err_status_replay_fail", "srtp_err_status_replay_old",   "srtp_err_status_algo_fail",
    "srtp_err_status_no_such_op",  "srtp_err_status_no_ctx",       "srtp_err_status_cant_check",
    "srtp_err_status_key_expired", "srtp_err_status_socket_err",   "srtp_err_status_signal_err",
    "srtp_err_status_nonce_bad",   "srtp_err_status_read_fail",    "srtp_err_status_write_fail",
    "srtp_err_status_parse_err",   "srtp_err_status_encode_err",   "srtp_err_status_semaphore_err",
    "srtp_err_status_pfkey_err",
};
constexpr uint32_t kErrorNameCount = sizeof(kErrorNames) / sizeof(kErrorNames[0]);

// The crypto policy of one direction. libsrtp2 leaves a policy it cannot
// make zeroed, which would neither encrypt nor authenticate: such a profile
// is refused instead. NULL_SHA1_32, which the packaged library does not
// make, is HMAC-SHA1 without a cipher, with a 32-bit tag on RTP (SRTCP keeps
// its 80-bit tag).
bool setCryptoPolicy(srtp_crypto_policy_t* policy, srtp_profile_t profile, bool rtcp)
{
    srtp_err_status_t status = rtcp ? srtp_crypto_policy_set_from_profile_for_rtcp(policy, profile)
                                    : srtp_crypto_policy_set_from_profile_for_rtp(policy, profile);
    if (status == srtp_err_status_ok)
        return true;
    if (profile != srtp_profile_null_sha1_32)
        return false;
    srtp_crypto_policy_set_null_cipher_hmac_sha1_80(policy);
    if (!rtcp)
        policy->auth_tag_len = 4;
    return true;
}
}  // namespace

srtp_policy_t* MediaDescription::CryptoLine::createPolicy(srtp_ssrc_type_t ssrcType, std::string* reason) const
{
    if (!isValid(reason))
        return nullptr;

    srtp_policy_t* policy = static_cast<srtp_policy_t*>(std::calloc(1, sizeof(srtp_policy_t)));
    ZQ_FATAL_ASSERT(policy != nullptr);
    policy->ssrc.type = ssrcType;
    policy->ssrc.value = 0;
    if (profile == srtp_profile_reserved)
        return policy;

    uint32_t length = getKeySaltLength();
    if (length > MAX_KEY_SALT_LENGTH)
        length = MAX_KEY_SALT_LENGTH;
    unsigned char* key = new (std::nothrow) unsigned char[MAX_KEY_SALT_LENGTH];
    if (key == nullptr)
    {
        std::free(policy);
        if (reason != nullptr)
            *reason = "Out of memory for the SRTP key";
        return nullptr;
    }
    std::memset(key, 0, MAX_KEY_SALT_LENGTH);
    std::memcpy(key, keySalt, length);
    policy->key = key;

    srtp_profile_t rtpProfile = profile;
    srtp_profile_t rtcpProfile = profile;
    if (profile == srtp_profile_aes128_cm_sha1_80)
    {
        rtpProfile = unencryptedSrtp ? srtp_profile_null_sha1_80 : srtp_profile_aes128_cm_sha1_80;
        rtcpProfile = unencryptedSrtcp ? srtp_profile_null_sha1_80 : srtp_profile_aes128_cm_sha1_80;
    }
    else if (profile == srtp_profile_aes128_cm_sha1_32)
    {
        rtpProfile = unencryptedSrtp ? srtp_profile_null_sha1_32 : srtp_profile_aes128_cm_sha1_32;
        rtcpProfile = unencryptedSrtcp ? srtp_profile_null_sha1_32 : srtp_profile_aes128_cm_sha1_32;
    }
    // The NULL-cipher profiles still authenticate: packets without a valid
    // tag must never be accepted.
    if (!setCryptoPolicy(&policy->rtp, rtpProfile, false) || !setCryptoPolicy(&policy->rtcp, rtcpProfile, true))
    {
        releasePolicy(policy);
        if (reason != nullptr)
            *reason = "SRTP profile not supported by libsrtp2";
        return nullptr;
    }
    return policy;
}

void MediaDescription::CryptoLine::releasePolicy(srtp_policy_t* policy)
{
    if (policy == nullptr)
        return;
    if (policy->key != nullptr)
    {
        // Keys do not outlive the policy in freed memory.
        volatile unsigned char* key = policy->key;
        for (uint32_t i = 0; i < MAX_KEY_SALT_LENGTH; ++i)
            key[i] = 0;
    }
    delete[] policy->key;
    std::free(policy);
}

const char* MediaDescription::CryptoLine::srtp_error(srtp_err_status_t status)
{
    uint32_t index = static_cast<uint32_t>(status);
    return index < kErrorNameCount ? kErrorNames[index] : "";
}
