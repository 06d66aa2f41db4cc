// Profile words of "srtp_configure" and the key material each profile needs.
#include "media/media_framework/grammar/mf_srtp_profile.h"

// The list is null-terminated so it can serve as a word list; its order gives the message values,
// SRTP_NONE being 1 and the last word 9.
const char* const mf_srtp_profile_words[] = {
    "SRTP_NONE",           "SRTP_AES_128_CM_SHA1_80", "SRTP_AES_128_CM_SHA1_32", "SRTP_AES_256_CM_SHA1_80",
    "SRTP_AES_256_CM_SHA1_32", "SRTP_AES_NULL_SHA1_80", "SRTP_AES_NULL_SHA1_32",   "SRTP_AEAD_AES_128_GCM",
    "SRTP_AEAD_AES_256_GCM",   nullptr};

zq_srtp_profile_t zq_srtp_profile_from_message(uint32_t message_value)
{
    // Message values 2..9 are the profiles 1..8 in the same order.
    if (message_value >= 2 && message_value <= 9)
        return zq_srtp_profile_t(message_value - 1);
    // Message values 0 (key not given), 1 (SRTP_NONE) and 10 (any other word) all end here.
    return SRTP_NONE;
}

uint32_t zq_srtp_profile_key_material_length(zq_srtp_profile_t profile)
{
    switch (profile) {
    case SRTP_AES_128_CM_SHA1_80:
    case SRTP_AES_128_CM_SHA1_32:
    case SRTP_AES_NULL_SHA1_80:
    case SRTP_AES_NULL_SHA1_32:
        // Master key plus salt in bytes: 16 + 14 = 30 for these profiles; the 256-bit ones use
        // 32-byte keys, and the GCM ones a 12-byte salt.
        return 16 + 14;
    case SRTP_AES_256_CM_SHA1_80:
    case SRTP_AES_256_CM_SHA1_32:
        return 32 + 14;
    case SRTP_AEAD_AES_128_GCM:
        return 16 + 12;
    case SRTP_AEAD_AES_256_GCM:
        return 32 + 12;
    case SRTP_NONE:
        break;
    }
    return 0;
}
